// The EDID readers and the panel's synthesised timings, on blocks built
// here byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "edid.h"

namespace {

using Block = std::array<BYTE, kEdidSize>;

// Builds a block with a header, maker and version but no timings or texts; the checksum byte stays
// zero. The maker's letters are packed five bits each, high byte first: "VRN" is 22, 18, 14, which
// gives 0x5A4E.
Block Edid(const char* maker, BYTE version, BYTE revision) {
  Block b{};
  std::memcpy(b.data(), kEdidHeader, 8);
  WORD w = static_cast<WORD>((maker[0] - 0x40) << 10 | (maker[1] - 0x40) << 5 | (maker[2] - 0x40));
  b[8] = static_cast<BYTE>(w >> 8);
  b[9] = static_cast<BYTE>(w);
  b[18] = version;
  b[19] = revision;
  // 01h 01h marks a standard timing slot as unused; zeros would not.
  for (int s = 0; s < 8; ++s) b[38 + 2 * s] = b[39 + 2 * s] = 0x01;
  // Tag 10h is a dummy descriptor, so a reader finds no name, serial or limits until a test writes
  // one.
  for (int d = 0; d < 4; ++d) b[54 + 18 * d + 3] = 0x10;
  return b;
}

// Descriptors count from 1 here and are 18 bytes each from byte 54. The text takes the 13 bytes
// from offset 5, padded with blanks or cut to fit.
void Text(Block& b, int descriptor, BYTE tag, const char* text) {
  BYTE* d = &b[54 + 18 * (descriptor - 1)];
  d[3] = tag;
  std::memset(d + 5, ' ', 13);
  std::memcpy(d + 5, text, std::min<std::size_t>(std::strlen(text), 13));
}

EdidView View(const Block& b) { return EdidView(b.data(), kEdidSize); }

std::string Serial(const EdidIdentity& id) { return std::string(reinterpret_cast<const char*>(id.serial), strnlen(reinterpret_cast<const char*>(id.serial), 16)); }

// The name descriptor counts only from revision 1 on; an old block gets "Unknown Model" even if it
// has one. Without a descriptor in a newer block the name stays empty and name_built is false,
// which leaves the choice to the caller.
TEST(EdidName, PrefixesAndSources) {
  struct Case {
    const char* what;
    const char* maker;
    BYTE revision;
    const char* text;  // nullptr: no name descriptor
    bool built;
    const char* name;
  } cases[] = {
      {"the maker's monitor", "VRN", 1, "P1100\n", true, "Varnel P1100"},
      {"already prefixed, other case", "VRN", 3, "VARNEL P1100\n", true, "VARNEL P1100"},
      {"the other prefixed maker", "QZW", 1, "P920\n", true, "QZ P920"},
      {"another maker", "ABC", 1, "Flat 17\n", true, "Flat 17"},
      {"no name descriptor keeps the caller's", "VRN", 1, nullptr, false, ""},
      {"an old block of another maker", "ABC", 0, "ignored", true, "Unknown Model"},
      {"an old block of the maker", "VRN", 0, nullptr, true, "Varnel Unknown Model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block b = Edid(c.maker, 1, c.revision);
    if (c.text != nullptr) Text(b, 2, kTagName, c.text);
    EdidIdentity id = DecodeEdidIdentity(View(b));
    EXPECT_EQ(id.name_built, c.built);
    EXPECT_STREQ(id.name, c.name);
  }
}

TEST(EdidSerial, TheFourForms) {
  struct Case {
    const char* what;
    const char* maker;
    BYTE revision, week, year, b12, b13, b14, b15, b23;
    const char* text;  // a serial descriptor
    std::string serial;
  } cases[] = {
      // Year byte 6, week 5: "6", "05", the part code, bytes 15..12 raw.
      {"old block", "ABC", 0, 5, 6, 'a', 'b', 'c', 'd', 0, nullptr, std::string("605XXXXXdcba")},
      {"serial descriptor", "ABC", 3, 0, 9, 0, 0, 0, 0, 0, "SN12345\n", "SN12345"},
      {"the maker's, made in 2000", "VRN", 3, 7, 10, 0, 0, 0, 0, 0, nullptr, ""},
      // N = 01234: the twelve characters Y WW L0 L1 N0 N1 L2 L3 N2 N3 N4.
      {"the maker's twelve", "VRN", 3, 7, 12, 0x0A, 0x46, 0x04, 0xD2, 0x03,
       nullptr, std::string("207") + "C" + "A" + "01" + "I" + "C" + "234"},
      // N = 99123 begins with 99: L0 L1 Y WW L2 L3 N2 N3 N4.
      {"the maker's ten", "VRN", 3, 7, 12, 0x0A, 0x47, 0x83, 0x33, 0x03,
       nullptr, std::string("CA207") + "I" + "C" + "123"},
      // N = 98000 begins with 98: L2 lowered by 16.
      {"the maker's ten, 98", "QZW", 3, 52, 13, 0x0A, 0x47, 0x7E, 0xD0, 0x03,
       nullptr, std::string("CA352") + "9" + "C" + "000"},
      // N = 131071 has six digits: its last five, 31071.
      {"a number past five digits", "VRN", 3, 1, 11, 0x00, 0x01, 0xFF, 0xFF, 0x01,
       nullptr, std::string("101") + "A@" + "31" + "@@" + "071"},
      {"another maker without a descriptor", "ABC", 3, 1, 20, 1, 2, 3, 4, 5, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block b = Edid(c.maker, 1, c.revision);
    b[16] = c.week, b[17] = c.year, b[12] = c.b12, b[13] = c.b13, b[14] = c.b14, b[15] = c.b15, b[23] = c.b23;
    if (c.text != nullptr) Text(b, 3, kTagSerial, c.text);
    EXPECT_EQ(Serial(DecodeEdidIdentity(View(b))), c.serial);
  }
}

TEST(EdidSerial, LongSerialMakerTakesFourteenBytes) {
  Block b = Edid("PHL", 1, 3);
  // Pins the packed maker id, 16, 8 and 12 in five bits each, since the longer serial depends on
  // it.
  ASSERT_EQ(b[8] << 8 | b[9], 0x410C);
  Text(b, 1, kTagSerial, "ABCDEFGHIJKLM");
  // The 13 characters end at byte 71, so the fourteenth is byte 72, which already belongs to
  // descriptor 2.
  b[54 + 18] = 'N';  // the next descriptor's first byte
  EXPECT_EQ(Serial(DecodeEdidIdentity(View(b))), "ABCDEFGHIJKLMN");
}

TEST(EdidDate, WeekOfTheYear) {
  // Weeks start on the Sunday on or before 1 January. In 1999 that is 27 December 1998, and 21
  // weeks later is 23 May. The year is simply 1990 plus the byte, so week 1 of 1997 gives 29
  // December together with 1997.
  struct Case {
    BYTE week, year;
    WORD y;
    BYTE month, day;
  } cases[] = {
      {1, 7, 1997, 12, 29},  // 1 January 1997 is a Wednesday: the Sunday before
      {22, 9, 1999, 5, 23},
      {0, 10, 2000, 12, 26},  // week 0 counts as week 1
  };
  for (const Case& c : cases) {
    Block b = Edid("VRN", 1, 1);
    b[16] = c.week, b[17] = c.year;
    EdidIdentity id = DecodeEdidIdentity(View(b));
    EXPECT_EQ(id.year, c.y);
    EXPECT_EQ(+id.month, c.month) << +c.week << "/" << +c.year;
    EXPECT_EQ(+id.day, c.day) << +c.week << "/" << +c.year;
  }
}

TEST(EdidBestMode, EstablishedManufacturerAndStandard) {
  struct Case {
    const char* what;
    BYTE b35, b36, b37;
    // A standard timing's first byte is width / 8 - 31; the second has the aspect in its top two
    // bits and the refresh less 60 below. D1 40 is (209 + 31) * 8 = 1920 wide, 4:3, so 1440 high,
    // at 60 Hz; 61 4F is 1024 x 768 at 75 Hz.
    std::vector<std::array<BYTE, 2>> standard;
    EdidMode best;
  } cases[] = {
      {"720 x 400 only", 0x80, 0x00, 0, {}, {720, 400, 70}},
      {"the lowest bit is the largest", 0x21, 0x08, 0, {}, {1024, 768, 60}},
      {"manufacturer's timing", 0x21, 0x00, 0x80, {}, {1152, 870, 75}},
      {"manufacturer's timing below a larger mode", 0x00, 0x01, 0x80, {}, {1280, 1024, 75}},
      {"standard 1920 x 1440", 0x21, 0x00, 0, {{0xD1, 0x40}, {0x01, 0x01}}, {1920, 1440, 60}},
      {"equal size, higher refresh", 0x00, 0x08, 0, {{0x61, 0x4F}}, {1024, 768, 75}},
      {"a slot with one 01h byte is empty", 0x20, 0x00, 0, {{0xD1, 0x01}}, {640, 480, 60}},
      {"nothing", 0, 0, 0, {}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block b = Edid("VRN", 1, 1);
    b[35] = c.b35, b[36] = c.b36, b[37] = c.b37;
    // Slots the case does not give keep the 01h 01h from Edid.
    for (std::size_t s = 0; s < c.standard.size(); ++s) b[38 + 2 * s] = c.standard[s][0], b[39 + 2 * s] = c.standard[s][1];
    EXPECT_EQ(DecodeBestMode(View(b)), c.best);
  }
}

TEST(EdidLimits, RangeDescriptorAndStatusBytes) {
  Block b = Edid("VRN", 1, 1);
  BYTE* limits = &b[54 + 18 * 2];  // descriptor 3
  limits[3] = kTagLimits;
  // The limits are packed with the vertical minimum lowest: 70, 30, 120 and 50 are 46, 1E, 78 and
  // 32 in hex. The pixel clock counts in steps of 10 MHz, so 11 is 110.
  limits[5] = 50, limits[6] = 120, limits[7] = 30, limits[8] = 70, limits[9] = 11;
  EXPECT_EQ(GetEdidRangeLimits(View(b)), 0x461E7832u);
  EXPECT_EQ(GetEdidMaxPixelClock(View(b)), 110);
  // FFh means that no clock is given and reads as 0.
  limits[9] = 0xFF;
  EXPECT_EQ(GetEdidMaxPixelClock(View(b)), 0);
  BYTE* status = &b[54 + 18 * 3];
  status[3] = kTagStatus;
  status[11] = 2;
  EXPECT_EQ(GetEdidDescriptorByte(View(b), kTagStatus, 11), 2);
  // A descriptor has offsets 0 to 17, so 18 would already be the byte after it.
  EXPECT_EQ(GetEdidDescriptorByte(View(b), kTagStatus, 18), 0) << "outside the descriptor";
  b[19] = 0;  // version 1.0: none of them
  EXPECT_EQ(GetEdidRangeLimits(View(b)), 0u);
  EXPECT_EQ(GetEdidMaxPixelClock(View(b)), 0);
  EXPECT_EQ(GetEdidDescriptorByte(View(b), kTagStatus, 11), 0);
}

TEST(EdidName, EmptyNameTest) {
  Block b = Edid("VRN", 1, 0);
  EXPECT_TRUE(IsEdidNameEmpty(View(b)));
  // A descriptor holding just a newline and blanks counts as empty, like a missing one.
  Text(b, 1, kTagName, "\n");
  EXPECT_TRUE(IsEdidNameEmpty(View(b)));
  Text(b, 1, kTagName, "X");
  EXPECT_FALSE(IsEdidNameEmpty(View(b))) << "the version is not tested";
}

struct PanelCase {
  const char* what;
  std::vector<EdidMode> modes;
  bool built;
  BYTE b35, b36;
  std::vector<std::array<BYTE, 2>> slots;  // the rest 01h 01h
  // What DecodeBestMode reads back from the finished block. It can differ from the modes put in,
  // because a slot holds an aspect and six bits of refresh.
  EdidMode best;
};

TEST(PanelTimings, FromTheModesGdiLists) {
  std::vector<EdidMode> many;
  for (int i = 0; i < 300; ++i) many.push_back({640, 480, 60});
  many.push_back({800, 600, 60});  // the 301st is not looked at
  std::vector<EdidMode> extra;
  // Nine widths from 1400 to 1464, two more than the seven that are taken.
  for (int w = 0; w < 9; ++w) extra.push_back({1400 + 8 * w, 1050, 60});
  // 56 Hz lies 4 below the base of 60, and in six bits that wraps to 3Ch, so the slot reads back
  // as 120 Hz. The seventh appended width, 1448, comes back 1086 high and not 1050, since only the
  // 4:3 aspect is stored.
  const PanelCase cases[] = {
      {"two fixed modes", {{640, 480, 60}, {800, 600, 60}}, true, 0x21, 0x00, {{0x31, 0x40}, {0x45, 0x40}}, {800, 600, 60}},
      {"a mode that is no fixed row", {{1400, 1050, 60}}, true, 0, 0, {{0x90, 0x40}}, {1400, 1050, 60}},
      {"below 60 Hz", {{800, 600, 56}}, true, 0x02, 0x00, {{0x45, 0x7C}}, {800, 600, 120}},
      {"only the first 250", many, true, 0x20, 0x00, {{0x31, 0x40}}, {640, 480, 60}},
      {"at most seven appended", extra, true, 0, 0,
       {{0x90, 0x40}, {0x91, 0x40}, {0x92, 0x40}, {0x93, 0x40}, {0x94, 0x40}, {0x95, 0x40}, {0x96, 0x40}},
       {1448, 1086, 60}},
      {"no modes", {}, false, 0, 0, {}, {0, 0, 0}},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.what);
    Block b{};
    DisplayModeRow table[kDisplayModeRows];
    EXPECT_EQ(SynthesisePanelTimings(c.modes, b.data(), table), c.built);
    // The header is written even when there are no modes and the function returns false.
    EXPECT_TRUE(HasEdidHeader(b.data()));
    EXPECT_EQ(b[35], c.b35);
    EXPECT_EQ(b[36], c.b36);
    if (!c.built) continue;
    EXPECT_EQ(b[18], 1);
    EXPECT_EQ(b[19], 1);
    for (std::size_t s = 0; s < 8; ++s) {
      std::array<BYTE, 2> want = s < c.slots.size() ? c.slots[s] : std::array<BYTE, 2>{0x01, 0x01};
      EXPECT_EQ(b[38 + 2 * s], want[0]) << s;
      EXPECT_EQ(b[39 + 2 * s], want[1]) << s;
    }
    EXPECT_EQ(DecodeBestMode(View(b)), c.best);
  }
}

TEST(PanelTimings, RefreshRangesOfEachResolution) {
  Block b{};
  DisplayModeRow table[kDisplayModeRows];
  // The modes go in unsorted and the table comes out ordered by size, so 640 x 480 is row 0. Each
  // 800 x 600 row carries the range over all refresh rates of that size, 60 to 75, and not its own
  // rate.
  ASSERT_TRUE(SynthesisePanelTimings({{800, 600, 75}, {640, 480, 60}, {800, 600, 60}, {800, 600, 72}}, b.data(), table));
  EXPECT_EQ(table[0].width, 640);
  EXPECT_EQ(table[0].min_refresh, 60);
  EXPECT_EQ(table[0].max_refresh, 60);
  for (int r = 1; r <= 3; ++r) {
    EXPECT_EQ(table[r].width, 800);
    EXPECT_EQ(table[r].min_refresh, 60);
    EXPECT_EQ(table[r].max_refresh, 75);
  }
  // Four modes fill rows 0 to 3; the first row after them must be marked unused.
  EXPECT_EQ(table[4].supported, 0);
  EXPECT_EQ(table[4].min_refresh, 0);
}

}  // namespace
