// The SNMP agent end to end: VRNAGENT.DLL queues a trap, the system's SNMP
// agent (SNMP.EXE, on Windows 98 a RunServices program, on NT the service
// "SNMP") takes it and sends it with Net-SNMP to the configured
// destination, a real snmptrapd on 127.0.0.1.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "snmp_test_support.h"
#include "test_machine.h"
#include "vrnagent.h"

using namespace snmp_test;
using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

void TrapsReachTheReceiver(const std::string& personality) {
    TrapReceiver receiver;
    ASSERT_TRUE(receiver.running());
    ASSERT_NE(receiver.WaitFor("NET-SNMP version"), "") << receiver.seen();
    Options options;
    options.personality = personality;
    options.snmp_agent = true;
    TestMachine machine(options);
    bool nt = personality == "nt4";
    GetTickCount();  // the machine starts, and with it the SNMP agent
    InstallExtensionAgent(machine);
    const char* traps = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration\\public";
    // A destination that does not resolve is skipped and logged; the next still gets the traps.
    SetText(traps, "1", "no-such-host.invalid");
    SetText(traps, "2", "127.0.0.1:" + std::to_string(receiver.port()));
    // Held across the restart, the library keeps the traps queued before
    // the new agent has loaded it.
    std::string library = "C:\\Program Files\\HwAgent\\VRNAGENT.DLL";
    HMODULE agent = LoadLibraryA(library.c_str());
    ASSERT_NE(agent, nullptr) << GetLastError();
    RestartAgent(nt);

    auto notify = reinterpret_cast<PFNSNMPEXTENSIONNOTIFY>(
        reinterpret_cast<void*>(GetProcAddress(agent, "SnmpExtensionNotify")));
    auto generic = reinterpret_cast<PFNVRNGENERICTRAP>(reinterpret_cast<void*>(GetProcAddress(agent, "VrnGenericTrap")));
    ASSERT_NE(notify, nullptr);
    ASSERT_NE(generic, nullptr);
    // An IDE failure prediction on drive index 1 with C: and D:.
    EXPECT_TRUE(notify(1, 0x0400000C));
    const char* change = "Socket 2 changed";
    EXPECT_TRUE(notify(12, static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(change))));
    EXPECT_TRUE(generic("This is a test trap."));

    std::string alert = receiver.WaitFor("|.101|");
    ASSERT_NE(alert, "") << receiver.seen() << MachineLog(machine);
    EXPECT_NE(alert.find("community public"), std::string::npos) << alert;
    EXPECT_NE(alert.find("|.1.3.6.1.4.1.49152.1|6|.101|"), std::string::npos) << alert;
    EXPECT_NE(alert.find(".1.3.6.1.4.1.49152.1.1.0 = INTEGER: 1"), std::string::npos) << alert;
    EXPECT_NE(alert.find(".1.3.6.1.4.1.49152.1.2.0 = Gauge32: 67108876"), std::string::npos) << alert;
    std::string memory = receiver.WaitFor("|.112|");
    EXPECT_NE(memory.find(".1.3.6.1.4.1.49152.1.3.0 = STRING: \"Socket 2 changed\""), std::string::npos)
        << memory;
    EXPECT_NE(memory.find(".1.3.6.1.4.1.49152.1.2.0 = Gauge32: 0"), std::string::npos) << memory;
    std::string test = receiver.WaitFor("|.1|");
    EXPECT_NE(test.find(".1.3.6.1.4.1.49152.1.3.0 = STRING: \"This is a test trap.\""), std::string::npos) << test;
    EXPECT_EQ(test.find("49152.1.1.0"), std::string::npos) << "a generic trap carries the text only";
    EXPECT_NE(MachineLog(machine).find("no-such-host.invalid\" (community public) skipped"), std::string::npos);
    FreeLibrary(agent);
}

TEST(SnmpAgent, TrapsReachTheReceiverFromTheDefaultWindows98Machine) { TrapsReachTheReceiver("windows98"); }

TEST(SnmpAgent, TrapsReachTheReceiverFromTheNtMachine) { TrapsReachTheReceiver("nt4"); }

}  // namespace
