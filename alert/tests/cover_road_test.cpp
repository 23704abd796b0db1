// The cover taken off a machine with the installed agent, from `machine
// change` and the next start to every end its alert goes to: the detector's own "HARDWARE
// ALERT" broadcast with the removal time, the trap at a real snmptrapd, the
// DMI event in the provider and, on NT, the event-log entry; no local
// message (its flags name none), and nothing again. The firmware keeps the
// removal over the restart; the library reads it from its copy of the
// firmware's tables, taken once per process, so the agent sees it at the
// start after the removal, as on the maker's PCs. In virtual time: the
// cover is looked at once, 180 seconds after the agent started.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "road_fixture.h"

using namespace road_test;

namespace {

// The program seeds its stamp from the firmware at the first opening of its
// settings after the library is bound (the first poll threads read theirs
// after 60 seconds); the cover's one look comes at 180 seconds.
constexpr DWORD kSeededMs = 90 * 1000;
constexpr DWORD kCoverPassMs = 181 * 1000;
constexpr DWORD kAlertHoodRemoved = 5;
// The cover was last off on 1 December 1998 at 09:00: a machine whose cover
// never came off has no removal time for the program to keep.
const char kOpenedBefore[] = "cover: {removed_stamp: 0x25814800}";

class CoverRoad : public ::testing::TestWithParam<Road> {
 protected:
  CoverRoad() : agent(GetParam()) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  AgentMachine agent;
};

TEST_P(CoverRoad, ARemovalReachesEveryEndOnce) {
  Sleep(kSeededMs);
  agent.Change("cover", "open", "true");
  ASSERT_EQ(agent.Boot(), "");
  Sleep(kCoverPassMs);

  // "5:" and the removal time in seconds, in hex: one broadcast.
  const std::string heard = agent.ListenerTitle();
  ASSERT_EQ(heard.rfind("5:", 0), 0u) << heard << agent.Log();
  EXPECT_EQ(Count(heard, ";"), 1u) << heard;
  const unsigned long seconds = std::strtoul(heard.c_str() + 2, nullptr, 16);
  EXPECT_GT(seconds, 0ul) << heard;

  std::string trap = agent.receiver.WaitFor("|6|." + std::to_string(100 + kAlertHoodRemoved) + "|");
  ASSERT_NE(trap, "") << agent.receiver.seen() << agent.Log();
  EXPECT_NE(trap.find(".1.3.6.1.4.1.49152.1.1.0 = INTEGER: 5"), std::string::npos) << trap;
  EXPECT_EQ(agent.receiver.WaitFor("|6|.1", 1000), "") << "a second trap";

  const std::string events = agent.DmiEvents();
  EXPECT_EQ(Count(events, "class \"EventGeneration|Varnel^^Hood Removal Event|001\""), 1u) << events;

  // No local message: nothing was shown or kept as the last alert.
  EXPECT_EQ(Count(agent.Log(), "title: "), 0u) << agent.Log();

  if (agent.Nt()) {
    const std::string entries = agent.EventLog();
    EXPECT_EQ(Count(entries, "TORVELIN 800203F2"), 1u) << entries;
    EXPECT_EQ(Count(entries, "TORVELIN"), 1u) << entries;
  }

  // Once per removal: the cover stays off, and the agent runs on.
  Sleep(3600 * 1000);
  EXPECT_EQ(agent.ListenerTitle(), heard);
  EXPECT_EQ(agent.DmiEvents(), events);
}

INSTANTIATE_TEST_SUITE_P(Machines, CoverRoad,
                         ::testing::Values(Road{"Windows98", "default.yaml", "windows98", "0x0409", true, "{installed: true}", kOpenedBefore},
                                           Road{"Nt4", "nt.yaml", "nt4", "0x0409", true, "{installed: true}", kOpenedBefore}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
