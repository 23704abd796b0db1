/*
 * Exercises the machine as a whole with small descriptions: interrupt dispatch, port reads, timed
 * scenario events, text dumps and moving the firmware to another memory image. The calls report
 * failure by their return value, as an error text, an empty dump or false, and the tests check
 * that side as well as success. For the scenario test a recording device is added after the
 * machine is made, so events are seen to find their device when they fire.
 */
#include <gtest/gtest.h>

#include "cmos.h"
#include "machine.h"
#include "pci.h"
#include "test_machine.h"
#include "shared/arena.h"

namespace simpc {
namespace {

// Parses and creates in two steps and returns nullptr if either fails, with the error already
// recorded, so callers assert on the pointer. The machine is a member of the result, so it has to
// be moved out explicitly.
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
    // The mask FF00h makes this handler answer for any AL with AH = F0h, as F005h & FF00h is
    // F000h. F001h fits both registrations, and there the exact one must win.
    m->OnInterrupt(0x16, 0xF000, [](BiosCall& c) { c.regs.set_bx(1); }, 0xFF00);
    m->OnInterrupt(0x16, 0xF001, [](BiosCall& c) { c.regs.set_bx(2); });
    BiosRegisters r;
    r.eax = 0xF005;
    m->Interrupt(0x16, r);
    EXPECT_EQ(r.bx(), 1);
    r.eax = 0xF001;
    m->Interrupt(0x16, r);
    EXPECT_EQ(r.bx(), 2);
    // No handler takes this value, so the machine itself answers with carry set and the
    // unsupported code in AH.
    r.eax = 0xE5FF;
    m->Interrupt(0x15, r);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ah(), kBiosUnsupported);
}

TEST(Machine, UnclaimedPortsFloatHigh) {
    auto m = Make(test::MinimalYaml());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->In(0x2F8, 1), 0xFFu);
    // The all-ones answer fills the width of the access: one byte gives FFh, four give FFFFFFFFh.
    EXPECT_EQ(m->In(0x2F8, 4), 0xFFFFFFFFu);
    m->Out(0x2F8, 1, 0x12);  // ignored
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

// A device that keeps a record of the changes it accepts. Keys other than "open" go to the base
// class, whose refusal supplies the error text that the scenario test expects.
class Switch : public Device {
public:
    std::string Name() const override { return "switch0"; }
    std::string Change(std::string_view key, std::string_view value) override {
        if (key != "open") return Device::Change(key, value);
        // Stored as a string of its own, since the view may not outlive the call.
        changes.emplace_back(value);
        return {};
    }
    std::vector<std::string> changes;
};

TEST(Machine, ScenarioEventsFireAtTheirMachineTime) {
    auto m = Make(test::MinimalYaml() + "clock: virtual\n"
                                        "scenario:\n"
                                        "  - {at: 90s, device: switch0, set: {open: true}}\n"
                                        "  - {at: 2m, device: switch0, set: {open: false, colour: red}}\n"
                                        "  - {at: 3m, device: drive9, set: {x: 1}}\n");
    ASSERT_TRUE(m);
    auto device = std::make_unique<Switch>();
    // Taken before ownership passes to the machine; afterwards the unique_ptr is empty and this is
    // the test's way to the record. It is valid as long as the machine keeps the device.
    Switch* toggle = device.get();
    m->AddDevice(std::move(device));

    // Machine time counts in milliseconds, so 90s is 90000. The next check stops one millisecond
    // short to show that the event does not fire early.
    EXPECT_EQ(m->NextEventTime(), 90000u);
    EXPECT_TRUE(m->AdvanceTo(89999).empty());
    EXPECT_TRUE(toggle->changes.empty());
    EXPECT_TRUE(m->AdvanceTo(90000).empty());
    EXPECT_EQ(toggle->changes, std::vector<std::string>{"true"});
    EXPECT_EQ(m->NextEventTime(), 120000u);

    // A change the device refuses, and a device that does not exist, are
    // reported with the event's line; the rest of the event still applies.
    auto errors = m->AdvanceTo(200000);
    // One step from 90000 to 200000 passes the events at 120000 and 180000. Both fire, and their
    // errors come back in time order.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("m.yaml:18: 'colour' cannot be changed on switch0"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("m.yaml:19: no device 'drive9'"), std::string::npos) << errors[1];
    EXPECT_EQ(toggle->changes, (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(m->Now(), 200000u);
    // The largest value means that no event is left.
    EXPECT_EQ(m->NextEventTime(), UINT64_MAX);
}

TEST(Machine, DumpsForTheTool) {
    auto m = Make(test::MinimalYaml());
    ASSERT_TRUE(m);
    // The processor starts at FFFF0h after a reset, and EAh is the opcode of a far jump.
    EXPECT_EQ(m->DumpPhysical(0xFFFF0, 16).substr(0, 13), "000FFFF0: EA ");
    // A range that runs past the end of memory is refused whole; the four bytes that do exist are
    // not dumped.
    EXPECT_EQ(m->DumpPhysical(arena::kPhysicalSize - 4, 8), "");
    EXPECT_EQ(m->DumpPci(0, 31, 0), "");
    EXPECT_NE(m->DumpCmos().find("extended bank\n00000000:"), std::string::npos);
    EXPECT_NE(m->DumpSmbios("/nonexistent/dir/x.bin"), "");
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

TEST(Machine, FirmwareMovesToAnotherImageAndKeepsCmos) {
    auto m = Make(test::MinimalYaml());
    ASSERT_TRUE(m);
    m->cmos().FirmwareWriteStandard(0x12, 0xF0);  // as a family records a drive type
    // The fill value marks memory that nobody wrote, so the check below can tell untouched bytes
    // from zeroed ones.
    std::vector<std::uint8_t> arena_image(arena::kPhysicalSize, 0xEE);
    ASSERT_TRUE(m->BuildFirmware(arena_image));
    // The machine works on the caller's own buffer and not on a copy, so the buffer must stay in
    // place while the machine uses it.
    EXPECT_EQ(m->Physical().data(), arena_image.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&arena_image[0xFFFF5]), 8), "03/15/99");
    EXPECT_EQ(arena_image[0x2000000 / 4], 0xEE);  // memory outside the firmware's areas is left alone
    EXPECT_EQ(m->cmos().Standard(0x12), 0xF0);
    EXPECT_TRUE(m->cmos().StandardChecksumValid());
    BiosRegisters r;
    r.eax = 0xE807;
    // The service must follow the move: the address it returns is looked up in the new image,
    // where an answer kept from the old one could miss the table.
    m->Interrupt(0x15, r);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&arena_image[r.es * 16u + r.bx()]), 4), "!SIT");

    std::vector<std::uint8_t> small(1024);
    // An image too small for the firmware's areas is refused with false.
    EXPECT_FALSE(m->BuildFirmware(small));
}

}  // namespace
}  // namespace simpc
