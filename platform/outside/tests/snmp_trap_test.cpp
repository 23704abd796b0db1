// The SNMP agent end to end: VRNAGENT.DLL queues a trap, the system's SNMP
// agent (SNMP.EXE, on Windows 98 a RunServices program, on NT the service
// "SNMP") takes it and sends it with Net-SNMP to the configured
// destination, a real snmptrapd on 127.0.0.1.
#include <gtest/gtest.h>
#include <windows.h>

#include <win32_module.h>

#include <cstdint>
#include <functional>
#include <string>

#include "protocol.h"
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
    options.virtual_clock = true;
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

// Whether every thread of SNMP.EXE waits in the machine, as `machine status` shows them.
bool AgentThreadsWait(TestMachine& machine, std::string& text) {
    if (machine.Tool(static_cast<int>(proto::Code::ListProcesses), "", text) != 0) return false;
    std::size_t at = text.find("SNMP.EXE");
    if (at == std::string::npos) return false;
    std::size_t end = text.find("\nprocess ", at);
    std::string threads = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return threads.find(" thread ") != std::string::npos && threads.find(" running") == std::string::npos;
}

// The sender's thread waits for the next trap where the machine sees it
// wait, also once it has logged a skipped destination: a virtual clock
// goes on after a trap.
TEST(SnmpAgent, OnceATrapIsSentTheAgentLetsVirtualTimeGoOn) {
    TrapReceiver receiver;
    ASSERT_NE(receiver.WaitFor("NET-SNMP version"), "") << receiver.seen();
    Options options;
    options.snmp_agent = true;
    options.virtual_clock = true;
    TestMachine machine(options);
    GetTickCount();  // the machine starts, and with it the SNMP agent
    InstallExtensionAgent(machine);
    const char* traps = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration\\public";
    SetText(traps, "1", "127.0.0.1:0");  // no port: skipped, and said so in the log
    SetText(traps, "2", "127.0.0.1:" + std::to_string(receiver.port()));
    RestartAgent(false);
    HMODULE agent = LoadLibraryA("C:\\Program Files\\HwAgent\\VRNAGENT.DLL");
    ASSERT_NE(agent, nullptr) << GetLastError();
    auto generic = reinterpret_cast<PFNVRNGENERICTRAP>(reinterpret_cast<void*>(GetProcAddress(agent, "VrnGenericTrap")));
    ASSERT_NE(generic, nullptr);
    EXPECT_TRUE(generic("Once."));
    ASSERT_NE(receiver.WaitFor("|.1|"), "") << receiver.seen() << MachineLog(machine);
    EXPECT_NE(MachineLog(machine).find("\"127.0.0.1:0\" (community public) skipped"), std::string::npos);
    // The host's time bounds only how long the sender may take to go back to its wait.
    std::string text;
    bool waiting = false;
    for (int i = 0; i < 3000 && !(waiting = AgentThreadsWait(machine, text)); ++i) ::usleep(10000);
    ASSERT_TRUE(waiting) << text;
    const DWORD before = GetTickCount();
    Sleep(60000);
    EXPECT_GE(GetTickCount() - before, 60000u);
    FreeLibrary(agent);
}

TEST(SnmpAgent, TrapsReachTheReceiverFromTheNtMachine) { TrapsReachTheReceiver("nt4"); }

constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
constexpr char kLibrary[] = "C:\\Program Files\\HwAgent\\VRNAGENT.DLL";

// A machine whose SNMP agent serves the maker's extension agent, traps to `receiver`.
struct AgentMachine {
    TestMachine machine;
    HMODULE library = nullptr;
    PFNSNMPEXTENSIONNOTIFY notify = nullptr;
    PFNVRNGENERICTRAP generic = nullptr;

    AgentMachine(const std::string& personality, const TrapReceiver& receiver,
                 const std::function<void(TestMachine&)>& configure = {})
        : machine([&] {
              Options options;
              options.personality = personality;
              options.snmp_agent = true;
              options.virtual_clock = true;
              return options;
          }()) {
        GetTickCount();  // the machine starts
        InstallExtensionAgent(machine);
        SetText((std::string(kParameters) + "\\TrapConfiguration\\public").c_str(), "1",
                "127.0.0.1:" + std::to_string(receiver.port()));
        if (configure) configure(machine);
        RestartAgent(personality == "nt4");
        library = LoadLibraryA(kLibrary);
        notify = reinterpret_cast<PFNSNMPEXTENSIONNOTIFY>(
            reinterpret_cast<void*>(GetProcAddress(library, "SnmpExtensionNotify")));
        generic = reinterpret_cast<PFNVRNGENERICTRAP>(reinterpret_cast<void*>(GetProcAddress(library, "VrnGenericTrap")));
    }
    ~AgentMachine() {
        if (library != nullptr) FreeLibrary(library);
    }
    bool ok() const { return notify != nullptr && generic != nullptr; }
};

// An extension agent that generates no traps answers its start with no
// event; the agent serves the others. Values too long for the agent are
// left out, and the log names them.
TEST(SnmpAgent, AnAgentWithoutTrapsAndOverLongValuesLeaveTheRestServed) {
    TrapReceiver receiver;
    ASSERT_NE(receiver.WaitFor("NET-SNMP version"), "") << receiver.seen();
    std::string agents = std::string(kParameters) + "\\ExtensionAgents";
    std::string traps = std::string(kParameters) + "\\TrapConfiguration\\public";
    std::string quiet;
    AgentMachine m("windows98", receiver, [&](TestMachine& machine) {
        quiet = machine.InstallBuilt("QUIETAGENT.DLL", "QUIETAGENT.DLL");
        SetText(agents.c_str(), "Quiet", "SOFTWARE\\Tests\\QuietAgent");
        SetText("SOFTWARE\\Tests\\QuietAgent", "Pathname", quiet);
        SetText(agents.c_str(), "Overlong", std::string(600, 'K'));
        SetText(traps.c_str(), "2", std::string(700, 'h'));
    });
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m.notify(1, 0x0400000C));
    EXPECT_NE(receiver.WaitFor("|.101|"), "") << receiver.seen() << MachineLog(m.machine);
    std::string log = MachineLog(m.machine);
    EXPECT_NE(log.find("extension agent Quiet loaded from " + quiet + " (it generates no traps)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("value \"Overlong\" of " + agents + " ignored: 601 bytes, longer than 511 bytes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("value \"2\" of " + traps + " ignored: 701 bytes"), std::string::npos) << log;
}

// Any program that loads the library can write the queue in its shared
// data: a head or count out of bounds empties it, and the agent neither
// reads past it nor stops serving.
TEST(SnmpAgent, AScribbledQueueIsEmptiedAndTheAgentServesOn) {
    TrapReceiver receiver;
    ASSERT_NE(receiver.WaitFor("NET-SNMP version"), "") << receiver.seen();
    AgentMachine m("nt4", receiver);
    ASSERT_TRUE(m.ok());
    auto section = reinterpret_cast<const ModuleSharedSection*>(
        reinterpret_cast<void*>(GetProcAddress(m.library, "ModuleSharedData")));
    ASSERT_NE(section, nullptr);
    auto* words = static_cast<DWORD*>(section->address);  // the head, then the count
    const struct {
        DWORD head, count;
    } scribbles[] = {{0x40000000, 3}, {5, 0xFFFFFFFF}, {vrnagent::kQueueLength, 0}, {0xFFFFFFFF, 65}};
    DWORD value = 0;
    for (const auto& scribble : scribbles) {
        SCOPED_TRACE(scribble.head);
        words[0] = scribble.head;
        words[1] = scribble.count;
        EXPECT_TRUE(m.notify(2, ++value));
        std::string trap = receiver.WaitFor("|.102|");
        EXPECT_NE(trap.find("Gauge32: " + std::to_string(value)), std::string::npos)
            << trap << receiver.seen() << MachineLog(m.machine);
    }
    EXPECT_TRUE(AgentServes());
    EXPECT_NE(MachineLog(m.machine).find("VRNAGENT: the trap queue was damaged"), std::string::npos);
}

// With no agent to send them, traps are refused: the agent stopped, or
// one killed while it served.
TEST(SnmpAgent, TrapsAreRefusedWithoutAnAgent) {
    TrapReceiver receiver;
    AgentMachine m("windows98", receiver);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(RunOnMachine("C:\\WINDOWS\\SNMP.EXE -CLOSE"), 0u);
    EXPECT_FALSE(AgentServes());
    EXPECT_FALSE(m.notify(1, 1));
    EXPECT_FALSE(m.generic("nobody sends this"));

    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION agent{};
    char command[] = "C:\\WINDOWS\\SNMP.EXE";
    ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &agent));
    ASSERT_TRUE(WaitUntilAgentServes());
    EXPECT_TRUE(m.notify(1, 2));
    TerminateProcess(agent.hProcess, 1);
    TestMachine::Finish(agent);
    EXPECT_FALSE(AgentServes());
    EXPECT_FALSE(m.notify(1, 3));
}

}  // namespace
