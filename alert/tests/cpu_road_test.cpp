// The processor families on a machine running the installed agent: the
// processor temperature the firmware reports, and correctable cache errors
// in the processor's machine-check banks, each from `machine change` to
// every end (the local alert, the "HARDWARE ALERT" broadcast at another
// program's window, the trap at a real snmptrapd, the DMI event and, on NT,
// the event-log entry), once per change; a critical temperature is told
// again at every poll while it lasts. In virtual time.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "road_fixture.h"

using namespace road_test;

namespace {

class ProcessorRoad : public ::testing::TestWithParam<Road> {
 protected:
  ProcessorRoad() : agent(GetParam()) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  AgentMachine agent;
};

INSTANTIATE_TEST_SUITE_P(Machines, ProcessorRoad,
                         ::testing::Values(Road{"Windows98", "default.yaml", "windows98", "0x0409"},
                                           Road{"Nt4", "nt.yaml", "nt4", "0x0409"}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr DWORD kThermalPollMs = 60 * 1000;  // the family's first wait, then its default of a minute

// Caution once, critical at every poll while it lasts, normal once.
TEST_P(ProcessorRoad, TheTemperatureStateReachesEveryEndOncePerChangeAndCriticalRepeats) {
  Sleep(kThermalPollMs + 1000);
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "a normal temperature";
  agent.Change("thermal", "state", "1");
  Sleep(kThermalPollMs);
  EXPECT_EQ(agent.ListenerTitle(), "3:0;");
  ExpectTrap(agent, 3, 0);
  const std::string title = agent.LastAlert("AlertTitle");
  EXPECT_EQ(title, "Notification of Unsafe Internal Temperature");
  EXPECT_TRUE(agent.DialogShown(title)) << agent.Log();
  Sleep(kThermalPollMs);
  EXPECT_EQ(agent.ListenerTitle(), "3:0;") << "caution again: nothing new";

  agent.Change("thermal", "state", "2");
  Sleep(kThermalPollMs);
  const std::string critical = agent.ListenerTitle();
  EXPECT_EQ(critical.rfind("3:0;4:0;", 0), 0u) << critical;
  ExpectTrap(agent, 4, 0);
  Sleep(3 * kThermalPollMs);
  const std::string later = agent.ListenerTitle();
  EXPECT_GE(Count(later, "4:0;"), Count(critical, "4:0;") + 3) << later << ": once a poll at least";
  EXPECT_EQ(WindowsTitled(title.c_str()), 1) << "one temperature dialog at a time";

  agent.Change("thermal", "state", "0");
  Sleep(kThermalPollMs);
  const std::string normal = agent.ListenerTitle();
  EXPECT_EQ(Count(normal, "2:0;"), 1u) << normal;
  ExpectTrap(agent, 2, 0);
  Sleep(2 * kThermalPollMs);
  EXPECT_EQ(agent.ListenerTitle(), normal) << "normal stays normal";
  // One DMI processor event and, on NT, one event-log entry per alert.
  const std::string events = agent.DmiEvents();
  EXPECT_EQ(Count(events, "class \"EventGeneration|DMTF^^Processor|001\""), Count(normal, ";")) << events << normal;
  if (agent.Nt()) {
    const std::string entries = agent.EventLog();
    EXPECT_EQ(Count(entries, "TORVELIN"), Count(normal, ";")) << entries << normal;
  }
}

// Sixty reports of a cache error in bank 0: the driver's polls take ten a
// time, so six intervals in a row have errors, the warranty threshold.
TEST_P(ProcessorRoad, ExcessiveCacheErrorsReachEveryEndOnce) {
  Sleep(181 * 1000);  // the family's first wait and its probe
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "no errors";
  agent.Change("cpu0", "machine_check_repeat", "59");
  agent.Change("cpu0", "machine_check", "0");
  Sleep(30 * 60 * 1000);  // the family polls every 30 minutes
  EXPECT_EQ(agent.ListenerTitle(), "f:0;");
  ExpectTrap(agent, 15, 0);
  const std::string title = agent.LastAlert("AlertTitle");
  EXPECT_EQ(title, "Notification of Pentium II Fault Prediction");
  EXPECT_TRUE(agent.DialogShown(title)) << agent.Log();
  // The DMI event library has no event for the processor-error alerts.
  const std::string events = agent.DmiEvents();
  EXPECT_EQ(events.find("event "), std::string::npos) << events;
  std::string entries;
  if (agent.Nt()) {
    entries = agent.EventLog();
    EXPECT_EQ(Count(entries, "TORVELIN"), 1u) << entries;
  }
  Sleep(30 * 60 * 1000);
  EXPECT_EQ(agent.ListenerTitle(), "f:0;") << "the threshold still reached: nothing again";
  EXPECT_EQ(agent.DmiEvents(), events);
  EXPECT_EQ(agent.receiver.WaitFor("|6|.115|", 1000), "") << "a second trap";
  if (agent.Nt()) {
    EXPECT_EQ(agent.EventLog(), entries);
  }
  // An hour without errors: the error intervals have left the window.
  Sleep(60 * 60 * 1000);
  EXPECT_EQ(agent.ListenerTitle(), "f:0;e:0;");
  ExpectTrap(agent, 14, 0);
}

}  // namespace
