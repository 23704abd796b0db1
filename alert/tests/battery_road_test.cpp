// A battery fault on a machine running the installed agent, from `machine
// change` to every end of its alert: the local alert, the "HARDWARE ALERT"
// broadcast at another program's window, the trap at a real snmptrapd, the
// DMI battery event and, on NT, the event-log entry; once per change, and
// the way back to a good battery once too. In virtual time: the battery
// family first looks after two minutes, then every ten.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "road_fixture.h"

using namespace road_test;

namespace {

constexpr DWORD kFirstPollMs = 121 * 1000;
constexpr DWORD kPollMs = 10 * 60 * 1000;  // BatteryPollFreq's default
constexpr char kBatteryEvent[] = "class \"EventGeneration|DMTF^^Portable Battery|001\"";

class BatteryRoad : public ::testing::TestWithParam<Road> {
 protected:
  BatteryRoad() : agent(GetParam()) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  AgentMachine agent;
};

INSTANTIATE_TEST_SUITE_P(Machines, BatteryRoad,
                         ::testing::Values(Road{"Windows98", "default.yaml", "windows98", "0x0409"},
                                           Road{"Nt4", "nt.yaml", "nt4", "0x0409"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BatteryRoad, AFaultReachesEveryEndOncePerChange) {
  Sleep(kFirstPollMs);
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "a good battery";
  const struct {
    const char* key;
    const char* value;
    DWORD type;
    const char* heard;  // the broadcasts so far
    const char* title;  // the local alert's, "" for none
  } steps[] = {
      {"failed", "true", 20, "14:0;", "Notification of Battery Failure"},
      {"failed", "false", 17, "14:0;11:0;", ""},
      {"charge_fault", "true", 19, "14:0;11:0;13:0;", "Notification of Battery Charge Fault"},
  };
  std::size_t events = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + "=" + step.value);
    agent.Change("battery0", step.key, step.value);
    Sleep(kPollMs);
    EXPECT_EQ(agent.ListenerTitle(), step.heard) << agent.Log();
    ExpectTrap(agent, step.type, 0);
    if (*step.title != '\0') {
      EXPECT_EQ(agent.LastAlert("AlertTitle"), step.title);
      EXPECT_TRUE(agent.DialogShown(step.title)) << agent.Log();
    }
    // The DMI library and the event log take the battery faults, not the
    // good battery.
    if (step.type != 17) ++events;
    EXPECT_EQ(Count(agent.DmiEvents(), kBatteryEvent), events) << agent.DmiEvents();
    if (agent.Nt()) {
      const std::string entries = agent.EventLog();
      EXPECT_EQ(Count(entries, "TORVELIN"), events) << entries;
    }
  }
  Sleep(2 * kPollMs);
  EXPECT_EQ(agent.ListenerTitle(), steps[2].heard) << "the fault stays: nothing again";
  EXPECT_EQ(agent.receiver.WaitFor("|6|.119|", 1000), "") << "a second trap";
}

}  // namespace
