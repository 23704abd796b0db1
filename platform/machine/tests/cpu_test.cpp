/*
 * Reads the simulated processor as software would, through CPUID leaves and model-specific
 * registers. Cpuid and the register calls signal refusal through a result that tests false, so a
 * value is dereferenced only where one is expected. Each test builds its own Processor, because
 * the serial-number disable bit and the bank status live in it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "machine/cpu.h"

namespace simpc {
namespace {

TEST(Processor, VendorAndHighestLeaf) {
    Processor p(PentiumIiiConfig());
    // Leaf 0: highest leaf and "GenuineIntel" from EBX, EDX, ECX.
    CpuidRegs v = *p.Cpuid(0);
    // The thirteenth byte stays zero and ends the string after the three four-byte copies.
    char text[13] = {};
    std::memcpy(text, &v.ebx, 4);
    std::memcpy(text + 4, &v.edx, 4);
    std::memcpy(text + 8, &v.ecx, 4);
    EXPECT_STREQ(text, "GenuineIntel");
    EXPECT_EQ(v.eax, 3u);
    EXPECT_EQ(p.Cpuid(1)->eax, 0x673u);
}

TEST(Processor, LeavesBeyondTheHighestAnswerTheHighestStandardLeaf) {
    Processor p(PentiumIiiConfig());
    EXPECT_EQ(*p.Cpuid(7), *p.Cpuid(3));
    EXPECT_EQ(*p.Cpuid(0x80000004u), *p.Cpuid(3)) << "no extended leaves on this processor";
}

TEST(Processor, WithoutCpuidTheIdFlagDoesNotToggle) {
    ProcessorConfig c;
    c.cpuid = false;
    Processor p(c);
    EXPECT_FALSE(p.IdFlagToggles());
    EXPECT_FALSE(p.Cpuid(0));
}

TEST(Processor, DisablingTheSerialNumberHidesLeaf3UntilReset) {
    Processor p(PentiumIiiConfig());
    EXPECT_NE(p.Cpuid(1)->edx & (1u << 18), 0u);
    // Bit 21 turns the serial number off, which also clears its feature flag, bit 18 of leaf 1's
    // EDX.
    ASSERT_TRUE(p.WriteMsr(msr::kBblCrCtl, 1u << 21));
    EXPECT_EQ(p.Cpuid(1)->edx & (1u << 18), 0u);
    EXPECT_EQ(*p.Cpuid(3), CpuidRegs{});
    ASSERT_TRUE(p.WriteMsr(msr::kBblCrCtl, 0));
    EXPECT_EQ(*p.ReadMsr(msr::kBblCrCtl) & (1u << 21), 1u << 21) << "the disable bit is sticky";
}

TEST(Processor, MachineCheckBanks) {
    Processor p(PentiumIiiConfig());
    EXPECT_EQ(*p.ReadMsr(msr::kMcgCap) & 0xFF, 5u);
    EXPECT_EQ(*p.ReadMsr(msr::kBblCrCtl3) & 0x121, 0x121u);
    EXPECT_FALSE(p.ReadMsr(0x401 + 4 * 5)) << "bank 5 does not exist";
    EXPECT_FALSE(p.ReadMsr(0x1234));
    EXPECT_FALSE(p.WriteMsr(msr::kMcgCap, 0));

    // Banks have four registers each and the status registers start at 401h, so bank 1's is 405h.
    const std::uint32_t status1 = 0x401 + 4;
    ASSERT_TRUE(p.InjectMachineCheck(1, 0x0119));
    EXPECT_EQ(*p.ReadMsr(status1), msr::kStatusValid | 0x0119);
    // A second error before the first is cleared sets the overflow bit.
    ASSERT_TRUE(p.InjectMachineCheck(1, 0x0119));
    EXPECT_TRUE(*p.ReadMsr(status1) & msr::kStatusOverflow);
    EXPECT_FALSE(p.WriteMsr(status1, 1)) << "only zero may be written to a status";
    ASSERT_TRUE(p.WriteMsr(status1, 0));
    EXPECT_EQ(*p.ReadMsr(status1), 0u);
}

TEST(Processor, RepeatedReportsReloadTheStatusEachTimeItIsCleared) {
    Processor p(PentiumIiiConfig());
    const std::uint32_t status0 = 0x401;
    // Eleven reports are queued: ten clears load the second to the eleventh, which is still valid
    // when the loop ends.
    ASSERT_TRUE(p.InjectMachineCheck(0, 0x0119, 11));
    int reads = 0;
    while ((*p.ReadMsr(status0) & msr::kStatusValid) && reads < 10) {
        ++reads;
        ASSERT_TRUE(p.WriteMsr(status0, 0));
    }
    EXPECT_EQ(reads, 10);
    EXPECT_TRUE(*p.ReadMsr(status0) & msr::kStatusValid) << "the bank is still reporting";
    EXPECT_FALSE(p.InjectMachineCheck(9, 1));
}

}  // namespace
}  // namespace simpc
