// A monitor's temperature byte on a machine running the installed agent,
// from `machine change` to every end its alert goes to: the local alert, the
// "HARDWARE ALERT" broadcast at another program's window, the trap at a real
// snmptrapd, the DMI monitor event and, on NT, the event-log entry; once per
// change, and the return to normal once. In virtual time.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "road_fixture.h"

using namespace road_test;

namespace {

class MonitorRoad : public ::testing::TestWithParam<Road> {
 protected:
  MonitorRoad() : agent(GetParam()) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  AgentMachine agent;
};

INSTANTIATE_TEST_SUITE_P(Machines, MonitorRoad,
                         ::testing::Values(Road{"Windows98", "default.yaml", "windows98", "0x0409"},
                                           Road{"Nt4", "nt.yaml", "nt4", "0x0409"}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr DWORD kFirstPassMs = 181 * 1000;     // the family's first wait and its probe
constexpr DWORD kPollMs = 30 * 60 * 1000;      // `MonitorPollFreq`, 30 minutes
constexpr DWORD kMonitorThermal = 10, kMonitorOk = 9;

TEST_P(MonitorRoad, AnOverheatedMonitorReachesEveryEndOnce) {
  Sleep(kFirstPassMs);
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "every status byte normal";
  agent.Change("display0", "tmp", "2");
  Sleep(kPollMs);
  // Display 0, the temperature's bit (1).
  EXPECT_EQ(agent.ListenerTitle(), "a:1;") << agent.Log();
  ExpectTrap(agent, kMonitorThermal, 0);
  const std::string title = agent.LastAlert("AlertTitle");
  EXPECT_NE(title, "");
  EXPECT_TRUE(agent.DialogShown(title)) << agent.Log();
  const std::string events = agent.DmiEvents();
  EXPECT_EQ(Count(events, "class \"EventGeneration|Varnel^^Monitor Event|001\""), 1u) << events;
  std::string entries;
  if (agent.Nt()) {
    entries = agent.EventLog();
    EXPECT_EQ(Count(entries, "TORVELIN"), 1u) << entries;
  }

  Sleep(kPollMs);
  EXPECT_EQ(agent.ListenerTitle(), "a:1;") << "still hot: nothing again";
  EXPECT_EQ(agent.DmiEvents(), events);
  EXPECT_EQ(agent.receiver.WaitFor("|6|.110|", 1000), "") << "a second trap";
  if (agent.Nt()) {
    EXPECT_EQ(agent.EventLog(), entries);
  }

  agent.Change("display0", "tmp", "1");
  Sleep(kPollMs);
  EXPECT_EQ(agent.ListenerTitle(), "a:1;9:1;");
  ExpectTrap(agent, kMonitorOk, 0);
}

}  // namespace
