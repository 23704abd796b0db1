#include <gtest/gtest.h>

#include "default_machine.h"
#include "firmware_image.h"
#include "rom_services.h"

namespace simpc {
namespace {

using test::Word;

BiosRegisters E822(std::uint8_t bl, bool pattern = true) {
    BiosRegisters r;
    r.eax = 0xE822;
    r.ebx = bl;
    if (pattern) {
        r.set_bh(firmware::kRomPatternBh);
        r.ecx = firmware::kRomPatternCx;
        r.edx = firmware::kRomPatternDx;
    }
    return r;
}

TEST(RomServices, ImageServiceWritesTheFlashPartOnlyWithTheWritePathOpen) {
    auto m = test::DefaultMachine();  // a portable: the real-mode form 0Ah
    ASSERT_TRUE(m);
    BiosRegisters r = E822(3);
    m->Interrupt(0x15, r);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ah() & 1, 0);  // not write-protected

    // The flash part answers below 4 GB; its top is the F000h segment.
    std::array<std::uint8_t, 8> top{};
    ASSERT_TRUE(m->ReadPhysical(0xFFFFFFF5u, top));
    EXPECT_EQ(std::string(top.begin(), top.end()), "03/15/99");

    // The ROM-image block at 7000h, the data to write at 8000h.
    auto block = [&](std::uint16_t command, std::uint32_t offset, std::uint32_t length) {
        firmware::Bytes b;
        b.text("ROMIMAGE").u32(0x8000).u32(offset).u32(length).u16(command).u16(0xFFFF).zeros(25);
        b[48] = firmware::Checksum(std::span<const std::uint8_t>(b.data()).first(49), 48);
        ASSERT_TRUE(m->WritePhysical(0x7000, b.data()));
    };
    // The service with the block at 7000h.
    auto image_call = [&](std::uint16_t command, std::uint32_t offset, std::uint32_t length) {
        block(command, offset, length);
        BiosRegisters c = E822(0x0A);
        c.ecx = 0x7000;
        m->Interrupt(0x15, c);
        return c;
    };
    EXPECT_FALSE(image_call(0, 0, 0).carry());
    EXPECT_EQ(test::Dword(*m, 0x7000 + 16), 256u * 1024);
    EXPECT_EQ(Word(*m, 0x7000 + 22), 0);

    const std::uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(m->WritePhysical(0x8000, data));
    EXPECT_TRUE(image_call(3, 0x100, 4).carry()) << "written while the write path is closed";

    BiosRegisters open = E822(1);
    m->Interrupt(0x15, open);
    ASSERT_FALSE(open.carry());
    EXPECT_TRUE(image_call(3, 0x100, 4).carry()) << "written before sub-function 4 began an update";

    // Sub-function 4 begins an update on an erased copy; 5 makes it the ROM.
    auto sub = [&](std::uint8_t bl) {
        BiosRegisters s = E822(bl);
        m->Interrupt(0x15, s);
        EXPECT_FALSE(s.carry()) << int(bl);
    };
    std::array<std::uint8_t, 4> back{}, before{};
    ASSERT_TRUE(m->ReadPhysical(0xFFFC0100u, before));
    sub(4);
    EXPECT_FALSE(image_call(3, 0x100, 4).carry());
    ASSERT_TRUE(m->ReadPhysical(0xFFFC0100u, back));
    EXPECT_EQ(back, before) << "the ROM changed before the update ended";
    sub(5);
    ASSERT_TRUE(m->ReadPhysical(0xFFFC0100u, back));
    EXPECT_EQ(back, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // What the update did not send is erased, as the firmware erased the part.
    ASSERT_TRUE(m->ReadPhysical(0xFFFFFFF5u, top));
    EXPECT_EQ(top, (std::array<std::uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // A failed update is dropped by the next 4: nothing reaches the ROM.
    sub(4);
    const std::uint8_t other[4] = {9, 9, 9, 9};
    ASSERT_TRUE(m->WritePhysical(0x8000, other));
    image_call(3, 0x100, 4);
    sub(4);
    sub(5);
    ASSERT_TRUE(m->ReadPhysical(0xFFFC0100u, back));
    EXPECT_EQ(back, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

    BiosRegisters wrong = E822(1, false);
    m->Interrupt(0x15, wrong);
    EXPECT_TRUE(wrong.carry());
    // The desktop form of the service is not this machine's.
    r = E822(0x0B);
    r.ecx = 0x7000;
    m->Interrupt(0x15, r);
    EXPECT_TRUE(r.carry());
}

TEST(RomServices, RecordStoreHoldsTheSetupItems) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    // Walk the ids with commands 0 and 1.
    auto command = [&](std::uint16_t cmd, std::uint16_t id, std::uint16_t op, std::uint32_t length) {
        firmware::Bytes b;
        b.u16(cmd).u16(id).u16(op).u32(0x9000).u32(length).u16(0xFFFF);
        EXPECT_TRUE(m->WritePhysical(0x7000, b.data()));
        BiosRegisters r;
        r.eax = 0xE851;
        r.ecx = 0x7000;
        m->Interrupt(0x15, r);
        return r;
    };
    std::vector<std::uint16_t> ids;
    BiosRegisters r = command(0, 0, 0, 0);
    while (!r.carry() && ids.size() < 20) {
        ids.push_back(Word(*m, 0x7002));
        r = command(1, ids.back(), 0, 0);
    }
    EXPECT_EQ(Word(*m, 0x7002), 0xFFFF);
    ASSERT_EQ(ids.size(), 9u);  // the names block and eight settings

    r = command(3, ids[0], 0, 20);  // information of the first record
    ASSERT_FALSE(r.carry());
    EXPECT_EQ(Word(*m, 0x9000), firmware::kRecordNames);
    const std::uint32_t names_size = test::Dword(*m, 0x9004);
    r = command(3, ids[0], 3, names_size);
    ASSERT_FALSE(r.carry());
    std::vector<std::string> names;
    for (std::uint32_t at = 0x9002; at < 0x9000 + names_size; at += static_cast<std::uint32_t>(names.back().size()) + 1) {
        names.emplace_back(reinterpret_cast<const char*>(&m->Physical()[at]));
    }
    // "Cover Lock": name, current choice 0, choices Unlock and Lock.
    r = command(3, ids[7], 3, 64);
    ASSERT_FALSE(r.carry());
    EXPECT_EQ(names.at(Word(*m, 0x9000)), "Cover Lock");
    EXPECT_EQ(names.at(Word(*m, 0x9000 + 2 * (Word(*m, 0x9002) + 2))), "Unlock");

    r = command(3, ids[0], 3, names_size - 1);  // a buffer too short
    EXPECT_TRUE(r.carry());
    r = command(3, 0x7777, 0, 20);
    EXPECT_TRUE(r.carry());
}

TEST(RomServices, ExtendedSettingAreaReadsAndWrites) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    const auto& layout = m->FirmwareLayout();
    test::FlatBuffer buffer(2048);
    buffer.memory[0] = 0x5A;
    BiosRegisters r;
    r.eax = 0xE846;
    r.ebx = 1;
    r.ecx = 1;
    r.edx = layout.erb;
    r.edi = buffer.base;
    m->Interrupt(0x15, r, buffer.addressing);
    ASSERT_FALSE(r.carry());
    EXPECT_EQ(test::Byte(*m, layout.erb), 0x5A);

    r = {};
    r.eax = 0xE846;
    r.ecx = 0;  // the length query
    r.edx = layout.erb;
    m->Interrupt(0x15, r, buffer.addressing);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ecx, layout.erb_length);

    r.eax = 0xE846;
    r.edx = 0x12345;  // not the area's address
    m->Interrupt(0x15, r, buffer.addressing);
    EXPECT_TRUE(r.carry());
}

}  // namespace
}  // namespace simpc
