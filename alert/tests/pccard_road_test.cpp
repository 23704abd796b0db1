// A PC Card that reaches a critical temperature on a machine running the
// installed agent: the alert reaches every end once, and its dialog's
// two-minute countdown powers off that slot and no other; OK before the
// end powers the slot off at once. In virtual time.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "road_fixture.h"

using namespace road_test;

namespace {

constexpr char kTwoCards[] = R"(pccard:
  - location: Left side, upper socket
    card: {manufacturer: Varnel, product: "56K Fax Modem PC Card", socket_type: 1, thermal: 2}
  - location: Left side, lower socket
    card: {manufacturer: Halbrecht, product: "Fast Ethernet CardBus", socket_type: 2, thermal: 2}
)";

class PcCardRoad : public ::testing::TestWithParam<Road> {
 protected:
  PcCardRoad() : agent(GetParam()) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  std::string Sockets() const { return MachineTool(agent.machine->dir(), "dump pccard"); }
  AgentMachine agent;
};

INSTANTIATE_TEST_SUITE_P(Machines, PcCardRoad,
                         ::testing::Values(Road{"Windows98", "default.yaml", "windows98", "0x0409", true,
                                                "{installed: true}", kTwoCards},
                                           Road{"Nt4", "nt.yaml", "nt4", "0x0409", true, "{installed: true}",
                                                kTwoCards}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr DWORD kPollMs = 60 * 1000;  // the family's first wait, then its default of a minute

TEST_P(PcCardRoad, TheCountdownPowersOffThatSlotAndOKPowersOffAtOnce) {
  Sleep(kPollMs + 1000);
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "both cards safe";
  agent.Change("pccard0", "thermal", "4");
  Sleep(kPollMs);
  EXPECT_EQ(agent.ListenerTitle(), "17:0;");
  ExpectTrap(agent, 23, 0);
  const std::string title = agent.LastAlert("AlertTitle");
  EXPECT_NE(title, "");
  ASSERT_TRUE(agent.DialogShown(title)) << agent.Log();
  EXPECT_NE(Sockets().find("pccard0: slot 1, width 5, location \"Left side, upper socket\", card \"Varnel\" "
                           "\"56K Fax Modem PC Card\", serial \"\", asset tag \"\", socket type 1, powered on"),
            std::string::npos)
      << Sockets();

  Sleep(125 * 1000);  // the countdown ends
  std::string sockets = Sockets();
  EXPECT_NE(sockets.find("socket type 1, powered off"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("socket type 2, powered on"), std::string::npos) << "the other slot stays on: " << sockets;
  // On Windows 9x the library asks the PC Card driver, which removes the
  // card's node; on NT it powers the slot off itself.
  const std::string by = agent.Nt() ? " by the PC Card library" : " by the configuration manager";
  EXPECT_EQ(Count(agent.Log(), "PC Card socket 0 powered off" + by), 1u) << agent.Log();
  EXPECT_EQ(Count(agent.Log(), "PC Card socket 1 powered"), 0u) << agent.Log();
  EXPECT_TRUE(agent.DialogShown(title)) << "the dialog stays open with its result";
  EXPECT_EQ(agent.ListenerTitle(), "17:0;") << "once";

  // The second card: OK before the countdown ends powers it off at once.
  agent.Change("pccard1", "thermal", "4");
  Sleep(kPollMs);
  EXPECT_EQ(agent.ListenerTitle(), "17:0;17:1;");
  ASSERT_EQ(WindowsTitled(title.c_str()), 2) << "one dialog per alert";
  // The newer dialog is the one still counting; OK on each: the first
  // powers its slot off again, the second its own at once.
  for (int i = 0; i < 2; ++i) {
    HWND dialog = FindWindowA(nullptr, title.c_str());
    ASSERT_NE(dialog, nullptr);
    SendMessageA(dialog, WM_COMMAND, IDOK, 0);
  }
  Sleep(1000);
  EXPECT_EQ(WindowsTitled(title.c_str()), 0);
  sockets = Sockets();
  EXPECT_EQ(Count(sockets, "powered off"), 2u) << sockets;
  EXPECT_EQ(Count(agent.Log(), "PC Card socket 1 powered off" + by), 1u) << agent.Log();
  Sleep(kPollMs * 3);
  EXPECT_EQ(agent.ListenerTitle(), "17:0;17:1;") << "nothing again while the state stays";
}

}  // namespace
