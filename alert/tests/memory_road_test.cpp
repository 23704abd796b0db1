// The memory families on a machine running the installed agent: correctable
// errors past the threshold on an ECC module, and a module swapped while the
// machine was off, each from the hardware to every end (the local alert, the
// "HARDWARE ALERT" broadcast at another program's window, the trap at a real
// snmptrapd, the DMI event and, on NT, the event-log entry), once. In virtual
// time.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "road_fixture.h"

using namespace road_test;

namespace {

class EccRoad : public ::testing::TestWithParam<Road> {
 protected:
  EccRoad() : agent(GetParam()) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  AgentMachine agent;
};

// The desktop's two ECC modules: five errors on the second module's bank,
// one per 20-second poll of the library's monitor, reach the threshold; the
// monitor's poll-now broadcast brings the alert at once.
TEST_P(EccRoad, ErrorsPastTheThresholdRaiseTheAlertOnceAtEveryEnd) {
  Sleep(61 * 1000);  // the family's first wait, its probe and a first pass
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "every module good";
  for (int k = 0; k < 5; ++k) {
    agent.Change("memory", "ecc_error", "1");
    Sleep(20500);
  }
  Sleep(1000);
  EXPECT_EQ(agent.ListenerTitle(), "8:1;");
  ExpectTrap(agent, 8, 1);
  const std::string title = agent.LastAlert("AlertTitle");
  EXPECT_EQ(title, "Notification of Correctable Memory Error");
  EXPECT_TRUE(agent.DialogShown(title)) << agent.Log();
  const std::string events = agent.DmiEvents();
  EXPECT_EQ(Count(events, "class \"EventGeneration|DMTF^^Physical Memory Array|001\""), 1u) << events;
  if (agent.Nt()) {
    const std::string entries = agent.EventLog();
    EXPECT_EQ(Count(entries, "error TORVELIN 800203EE \"1\" \"1C00A4F7\" \"DIMM\" \"64\""), 1u) << entries;
    EXPECT_EQ(Count(entries, "TORVELIN"), 1u) << entries;
  }
  // Further errors change no state: nothing again on any channel.
  const std::string log = agent.Log();
  for (int k = 0; k < 3; ++k) {
    agent.Change("memory", "ecc_error", "1");
    Sleep(20500);
  }
  EXPECT_EQ(agent.ListenerTitle(), "8:1;");
  EXPECT_EQ(agent.DmiEvents(), events);
  EXPECT_EQ(agent.receiver.WaitFor("|6|.108|", 1000), "") << "a second trap";
}

INSTANTIATE_TEST_SUITE_P(Desktops, EccRoad,
                         ::testing::Values(Road{"Desktop98", "desktop.yaml", "windows98", "0x0409"},
                                           Road{"DesktopNt", "desktop.yaml", "nt4", "0x0409"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class MemoryConfigRoad : public ::testing::TestWithParam<Road> {
 protected:
  MemoryConfigRoad() : agent(GetParam()) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  AgentMachine agent;
};

// The description is the hardware: a module swapped while the machine is
// off is a changed description at the next start.
void SwapModuleWhileOff(AgentMachine& agent, const std::string& from, const std::string& to) {
  agent.machine->Restart();
  const std::string file = agent.machine->dir() + "/machine.yaml";
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::string description = text.str();
  const std::size_t at = description.find(from);
  ASSERT_NE(at, std::string::npos) << description;
  description.replace(at, from.size(), to);
  std::ofstream(file, std::ios::trunc) << description;
  GetTickCount();  // the machine starts, the agent with it
  ASSERT_NE(AgentMachine::WaitForWindow("Torvelin"), nullptr) << agent.Log();
}

// The configuration is compared once, 180 seconds after the agent starts.
TEST_P(MemoryConfigRoad, AModuleSwappedWhileOffIsShownOnceAtEveryEnd) {
  Sleep(181 * 1000);
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "the modules as the agent first saw them";
  const std::string before = agent.DmiEvents();
  SwapModuleWhileOff(agent, "serial: 1C00A4F7", "serial: 1C00B123");
  // The other program hears the broadcast in the new session too.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "listener again");
  PROCESS_INFORMATION listener = agent.machine->StartHelper("hear \"Listener again\" \"listener again\" \"HARDWARE ALERT\"");
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  CloseHandle(ready);
  const HWND again = FindWindowA(nullptr, "Listener again");
  ASSERT_NE(again, nullptr);
  Sleep(181 * 1000);
  char heard[256] = {};
  GetWindowTextA(again, heard, sizeof heard);
  EXPECT_STREQ(heard, "c:2;") << "the second socket changed";
  const std::string trap = agent.receiver.WaitFor("|6|.112|");
  EXPECT_NE(trap.find(".1.3.6.1.4.1.49152.1.1.0 = INTEGER: 12"), std::string::npos) << agent.receiver.seen();
  const std::string title = agent.LastAlert("AlertTitle");
  EXPECT_EQ(title, "Notification of Memory Configuration Change");
  const std::string details = agent.LastAlert("AlertAssetInfo");
  EXPECT_NE(details.find("1C00A4F7"), std::string::npos) << details;
  EXPECT_NE(details.find("1C00B123"), std::string::npos) << details;
  EXPECT_TRUE(agent.DialogShown(title)) << agent.Log();
  const std::string events = agent.DmiEvents();
  EXPECT_EQ(Count(events, "class \"EventGeneration|Varnel^^Memory Configuration Event|001\""), 1u) << events;
  if (agent.Nt()) {
    const std::string entries = agent.EventLog();
    EXPECT_EQ(Count(entries, "TORVELIN"), 1u) << entries;
    EXPECT_NE(entries.find("1C00B123"), std::string::npos) << entries;
  }
  TerminateProcess(listener.hProcess, 0);
  testing_machine::TestMachine::Finish(listener);
}

INSTANTIATE_TEST_SUITE_P(Desktops, MemoryConfigRoad,
                         ::testing::Values(Road{"Desktop98", "desktop.yaml", "windows98", "0x0409"},
                                           Road{"DesktopNt", "desktop.yaml", "nt4", "0x0409"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
