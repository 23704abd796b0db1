/*
 * Checks the SPD bytes that BuildSpd derives from a module's configuration, and how a MemorySystem
 * presents its sockets and latches correctable errors. Dimm() supplies one known 64 MB ECC module,
 * and the tests alter a copy of it where they need another case. The expected bytes are written
 * out by hand, so a changed layout shows up at its offset.
 */
#include <gtest/gtest.h>

#include "machine/memory_module.h"

namespace simpc {
namespace {

MemoryModuleConfig Dimm() {
    MemoryModuleConfig c;
    c.size_mb = 64;
    c.ecc = true;
    c.jedec = {0x7F, 0x7F, 0x98};
    c.part_number = "VRN64M72-10";
    c.serial = 0x0012A4F1;
    c.year = 1999;
    c.week = 23;
    return c;
}

TEST(Spd, BytesOfAPc100Dimm) {
    SpdBytes s = BuildSpd(Dimm());
    EXPECT_EQ(s[0], 128);
    EXPECT_EQ(s[2], 4);
    EXPECT_EQ(s[6], 72);
    EXPECT_EQ(s[9], 0xA0);
    EXPECT_EQ(s[11], 2) << "ECC";
    // Byte 31 gives the bank size in units of 4 MB: 64 / 4 = 16 = 10h.
    EXPECT_EQ(s[31], 0x10) << "one 64 MB bank";
    std::uint8_t sum = 0;
    for (int i = 0; i < 63; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
    EXPECT_EQ(s[63], sum);
    EXPECT_EQ(s[64], 0x7F);
    EXPECT_EQ(s[66], 0x98);
    // The 11 characters are padded with spaces to the field's 18.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[73]), 18), "VRN64M72-10       ");
    EXPECT_EQ(s[93], 0x99) << "BCD year";
    EXPECT_EQ(s[94], 0x23) << "BCD week";
    EXPECT_EQ(s[95], 0x00);
    EXPECT_EQ(s[96], 0x12);
    EXPECT_EQ(s[98], 0xF1);
    EXPECT_EQ(s[126], 100);
}

TEST(Spd, TwoBanksFrom128Mb) {
    MemoryModuleConfig c = Dimm();
    c.size_mb = 256;
    SpdBytes s = BuildSpd(c);
    EXPECT_EQ(s[5], 2);
    EXPECT_EQ(s[31], 0x20) << "128 MB per bank";
}

TEST(MemorySystem, EmptySocketsAndModulesWithoutSpd) {
    MemoryModuleConfig none = Dimm();
    none.spd = false;
    MemorySystem mem({Dimm(), MemoryModuleConfig{}, none}, {});
    EXPECT_TRUE(mem.Get(0)->Spd());
    EXPECT_FALSE(mem.Get(1)->Spd());
    EXPECT_FALSE(mem.Get(2)->Spd());
    EXPECT_EQ(mem.Get(3), nullptr);
}

TEST(MemorySystem, ErrorStatusIsLatchedUntilRead) {
    MemorySystem mem({Dimm(), Dimm()}, {});
    EXPECT_EQ(mem.TakeErrorStatus(), 0);
    ASSERT_TRUE(mem.ReportCorrectableError(1));
    ASSERT_TRUE(mem.ReportCorrectableError(1));
    // Both reports name module 1 and merge into one bit, 1 << 1 = 2; reading the status clears it.
    EXPECT_EQ(mem.TakeErrorStatus(), 0x0002);
    EXPECT_EQ(mem.TakeErrorStatus(), 0);
    EXPECT_FALSE(mem.ReportCorrectableError(5));

    MemorySystem whole({Dimm(), Dimm()}, MemoryErrorConfig{true, false});
    ASSERT_TRUE(whole.ReportCorrectableError(1));
    EXPECT_EQ(whole.TakeErrorStatus(), 0x00FF) << "no bank information";
}

}  // namespace
}  // namespace simpc
