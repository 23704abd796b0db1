#include <gtest/gtest.h>

#include "cmos.h"
#include "machine.h"
#include "pci.h"
#include "test_machine.h"

namespace simpc {
namespace {

std::unique_ptr<Machine> Make(const std::string& yaml) {
    auto loaded = MachineDescription::Parse(yaml, "m.yaml");
    EXPECT_TRUE(loaded.ok()) << loaded.error;
    if (!loaded.ok()) return nullptr;
    auto created = Machine::Create(loaded.description);
    EXPECT_TRUE(created.machine) << created.error;
    return std::move(created.machine);
}

TEST(Machine, DispatchesInterruptsByAxThenAh) {
    auto m = Make(test::MinimalYaml());
    ASSERT_TRUE(m);
    m->OnInterrupt(0x16, 0xF000, [](BiosCall& c) { c.regs.set_bx(1); }, 0xFF00);
    m->OnInterrupt(0x16, 0xF001, [](BiosCall& c) { c.regs.set_bx(2); });
    BiosRegisters r;
    r.eax = 0xF005;
    m->Interrupt(0x16, r);
    EXPECT_EQ(r.bx(), 1);
    r.eax = 0xF001;
    m->Interrupt(0x16, r);
    EXPECT_EQ(r.bx(), 2);
    r.eax = 0xE5FF;
    m->Interrupt(0x15, r);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ah(), kBiosUnsupported);
}

TEST(Machine, UnclaimedPortsFloatHigh) {
    auto m = Make(test::MinimalYaml());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->In(0x2F8, 1), 0xFFu);
    EXPECT_EQ(m->In(0x2F8, 4), 0xFFFFFFFFu);
    m->Out(0x2F8, 1, 0x12);  // ignored
}

}  // namespace
}  // namespace simpc
