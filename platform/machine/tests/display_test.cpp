/*
 * Builds 128-byte EDID blocks from plain monitor fields and checks the result byte by byte against
 * the layout a display driver would read. One complete set of fields serves as the base; the
 * failure cases each spoil a single field of it and expect a refusal with a message. The last test
 * goes through a Display, whose status bytes can change after the block is built and whose
 * checksum must then follow.
 */
#include <gtest/gtest.h>

#include "machine/display.h"

namespace simpc {
namespace {

EdidFields Monitor() {
    EdidFields f;
    f.maker = "VRN";
    f.product = 0x1100;
    f.serial = 0x01020304;
    f.week = 12;
    f.year = 1999;
    f.width_cm = 32;
    f.height_cm = 24;
    f.established = {{640, 480, 60}, {800, 600, 60}, {720, 400, 70}};
    f.standard = {{1024, 768, 85}, {1280, 1024, 60}};
    f.name = "P1100";
    f.serial_text = "CN12345678";
    f.limits = RangeLimits{50, 160, 30, 107, 230};
    f.status = std::array<std::uint8_t, 6>{1, 1, 1, 1, 1, 1};
    return f;
}

// Adds all the bytes modulo 256. The last byte of an EDID is chosen so that the result is 0, so a
// single changed byte shows up here.
int Sum(const EdidBlock& b) {
    int s = 0;
    for (auto v : b) s += v;
    return s & 0xFF;
}

TEST(Edid, BuiltFromFields) {
    EdidBlock b;
    std::string error;
    ASSERT_TRUE(BuildEdid(Monitor(), &b, &error)) << error;
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0xFF);
    // Three letters of five bits each, with A as 1, are packed high byte first: V is 22, R is 18
    // and N is 14.
    EXPECT_EQ(b[8] << 8 | b[9], (22 << 10) | (18 << 5) | 14) << "VRN";
    // The year is stored as an offset from 1990, so 1999 becomes 9. The next two bytes are the
    // EDID version and revision, 1.1.
    EXPECT_EQ(b[17], 9);
    EXPECT_EQ(b[18], 1);
    EXPECT_EQ(b[19], 1);
    // 640x480@60 is bit 13, 800x600@60 bit 8, 720x400@70 bit 15 of byte 35 x 256 + byte 36.
    EXPECT_EQ(b[35], 0xA1);
    EXPECT_EQ(b[36], 0x00);
    // A standard timing takes two bytes: width / 8 - 31, here 97, then the aspect ratio in the top
    // two bits with the refresh rate less 60 below it. 85 Hz gives 25, and 40h stands for 4:3.
    EXPECT_EQ(b[38], 1024 / 8 - 31);
    EXPECT_EQ(b[39], 0x40 | 25);
    EXPECT_EQ(b[41], 0x80) << "5:4 at 60 Hz";
    EXPECT_EQ(b[42], 0x01) << "empty slot";
    // Descriptors: name, serial text, limits, the maker's status descriptor.
    EXPECT_EQ(b[57], 0xFC);
    // A text shorter than its descriptor is ended by a newline, which is why six characters are
    // compared for a five-letter name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[59]), 6), "P1100\n");
    EXPECT_EQ(b[75], 0xFF);
    EXPECT_EQ(b[93], 0xFD);
    EXPECT_EQ(b[95], 50);
    // The highest pixel clock is stored in steps of 10 MHz, so 230 becomes 23.
    EXPECT_EQ(b[99], 23);
    EXPECT_EQ(b[111], 0x01);
    // The fourth descriptor starts at byte 108, and the status offsets count from there.
    for (int off : kMonitorStatusOffsets) EXPECT_EQ(b[108 + off], 1);
    EXPECT_EQ(Sum(b), 0);
}

TEST(Edid, UnusedDescriptorsAreDummies) {
    EdidFields f;
    f.name = "X";
    EdidBlock b;
    // The error pointer may be null when the caller does not want the message.
    ASSERT_TRUE(BuildEdid(f, &b, nullptr));
    EXPECT_EQ(b[57], 0xFC);
    EXPECT_EQ(b[75], 0x10);
    EXPECT_EQ(b[93], 0x10);
    EXPECT_EQ(b[111], 0x10);
}

// Why each row fails: a maker needs three capital letters, years start at 1990, 1600x1200 at 60 Hz
// has no established-timing bit, 1000:300 is none of the aspect ratios, and there are eight
// standard slots for nine modes.
TEST(Edid, FieldsThatCannotBeEncoded) {
    struct Row {
        const char* name;
        void (*change)(EdidFields&);
    } rows[] = {
        {"maker", [](EdidFields& f) { f.maker = "vr1"; }},
        {"year", [](EdidFields& f) { f.year = 1985; }},
        {"established", [](EdidFields& f) { f.established = {{1600, 1200, 60}}; }},
        {"standard aspect", [](EdidFields& f) { f.standard = {{1000, 300, 60}}; }},
        {"nine standard", [](EdidFields& f) { f.standard.assign(9, VideoMode{640, 480, 60}); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EdidFields f = Monitor();
        r.change(f);
        EdidBlock b;
        std::string error;
        EXPECT_FALSE(BuildEdid(f, &b, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Display, StatusBytesChangeWithTheChecksum) {
    DisplayConfig c;
    c.fields = Monitor();
    Display d(c);
    ASSERT_TRUE(d.SetStatusByte(kMonitorTemperature, 2));
    EdidBlock b = *d.Edid();
    EXPECT_EQ(b[108 + 11], 2);
    EXPECT_EQ(Sum(b), 0);
    // Six status bytes are numbered 0 to 5, so 6 is the first index out of range.
    EXPECT_FALSE(d.SetStatusByte(6, 2));
    d.SetPresent(false);
    // A display that is not present yields no block at all, rather than an empty one.
    EXPECT_FALSE(d.Edid());

    DisplayConfig plain;
    plain.fields.name = "plain";
    EXPECT_FALSE(Display(plain).SetStatusByte(0, 2)) << "no status descriptor";
}

}  // namespace
}  // namespace simpc
