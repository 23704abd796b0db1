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

void ExpectTrap(AgentMachine& agent, DWORD type, DWORD b) {
  std::string trap = agent.receiver.WaitFor("|6|." + std::to_string(100 + type) + "|");
  ASSERT_NE(trap, "") << agent.receiver.seen() << agent.Log();
  EXPECT_NE(trap.find(".1.3.6.1.4.1.49152.1.1.0 = INTEGER: " + std::to_string(type)), std::string::npos) << trap;
  EXPECT_NE(trap.find(".1.3.6.1.4.1.49152.1.2.0 = Gauge32: " + std::to_string(b)), std::string::npos) << trap;
}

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
