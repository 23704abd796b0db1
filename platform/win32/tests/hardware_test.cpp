// The simulated PC inside a running machine: its firmware in the arena, its
// scenario on the machine clock, and the tool's view of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "arena.h"
#include "protocol.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

std::string DumpCmos(TestMachine& machine) {
    proto::DumpHardware request{proto::DumpKind::Cmos, 0, 0, 0};
    std::string text;
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", text, &request, sizeof request), 0u);
    return text;
}

// The row of a hex dump that starts at `offset`.
std::string Row(const std::string& dump, unsigned offset) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X:", offset);
    auto at = dump.find(prefix);
    if (at == std::string::npos) std::snprintf(prefix, sizeof prefix, "%08x:", offset), at = dump.find(prefix);
    return at == std::string::npos ? "" : dump.substr(at, dump.find('\n', at) - at);
}

TEST(Hardware, TheFirmwareLivesInTheArena) {
    TestMachine machine;
    GetTickCount();  // joins the machine
    const auto* rom = static_cast<const char*>(arena::Linear(0xFFFF5));
    EXPECT_EQ(std::string(rom, 8).find('/'), 2u) << "the ROM date at FFFF5h";
    // The SMBIOS entry point lies on a paragraph between F0000h and FFFFFh.
    bool found = false;
    for (std::uint32_t at = 0xF0000; at < 0x100000 && !found; at += 16)
        found = std::memcmp(arena::Linear(at), "_SM_", 4) == 0;
    EXPECT_TRUE(found);
}

TEST(Hardware, AScenarioEventFiresAtItsMachineTime) {
    Options options;
    options.virtual_clock = true;
    options.overrides = "scenario:\n  - {at: 60s, device: cmos, set: {standard.80: 0x5A}}\n";
    TestMachine machine(options);
    GetTickCount();
    Sleep(59000);
    EXPECT_EQ(Row(DumpCmos(machine), 0x50).find("5A"), std::string::npos);
    Sleep(2000);
    EXPECT_NE(Row(DumpCmos(machine), 0x50).substr(0, 14).find("5A"), std::string::npos) << DumpCmos(machine);
}

// `machine dump ide DEVICE`: the three sectors as the drive answers them
// now; a device that is no IDE drive is refused.
TEST(Hardware, TheToolDumpsAnIdeDrive) {
    TestMachine machine;
    proto::DumpHardware request{proto::DumpKind::Ide, 0, 0, 0};
    std::string text;
    ASSERT_EQ(machine.Tool(static_cast<int>(proto::Code::DumpHardware), "ide0.master", text, &request, sizeof request),
              0u);
    EXPECT_EQ(text.find("IDENTIFY DEVICE\n"), 0u) << text;
    EXPECT_NE(text.find("SMART READ THRESHOLDS\n"), std::string::npos);
    std::string changed;
    ASSERT_EQ(machine.Tool(static_cast<int>(proto::Code::ChangeDevice), std::string("ide0.master") + '\0' + "attribute.5.value" + '\0' + "30" + '\0',
                           changed),
              0u)
        << changed;
    ASSERT_EQ(machine.Tool(static_cast<int>(proto::Code::DumpHardware), "ide0.master", text, &request, sizeof request),
              0u);
    // Attribute 5 is the fourth entry: bytes 2 + 36 on, its value at 41 (row 20h, column 9).
    EXPECT_EQ(Row(text.substr(text.find("SMART READ DATA")), 0x20).substr(9 + 3 * 9 + 1, 2), "1E") << text;
    EXPECT_NE(machine.Tool(static_cast<int>(proto::Code::DumpHardware), "cover", text, &request, sizeof request), 0u);
    EXPECT_NE(machine.Tool(static_cast<int>(proto::Code::DumpHardware), "ide3.slave", text, &request, sizeof request),
              0u);
}

TEST(Hardware, TheToolChangesADevice) {
    TestMachine machine;
    std::string text;
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::ListDevices), "", text), 0u);
    EXPECT_NE(text.find("cover\n"), std::string::npos) << text;
    std::string change("cover\0open\0true\0", 16);
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::ChangeDevice), change, text), 0u) << text;
    std::string bad("nosuch\0open\0true\0", 17);
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::ChangeDevice), bad, text), 87u);
    EXPECT_FALSE(text.empty());
}

}  // namespace
