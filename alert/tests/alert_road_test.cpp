// A failing drive on a machine running the installed agent, from `machine
// change` to every end: the local alert in the machine's language, the
// "HARDWARE ALERT" broadcast at another program's window, the trap at a real
// snmptrapd, the DMI event in the provider and, on NT, the event-log entry;
// nothing again while the drive stays as it is. In virtual time: the drives
// are polled every 120 minutes, the agent's default.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "road_fixture.h"

using namespace road_test;

namespace {

constexpr DWORD kDrivePollMs = 121 * 60 * 1000;

// The next drive poll, with the first waits of a fresh start behind it.
void NextPoll() { Sleep(kDrivePollMs); }

// Another poll with the state kept: no second alert on any channel.
void ExpectNothingAgain(AgentMachine& agent, const char* title) {
  int dialogs = WindowsTitled(title);
  std::string heard = agent.ListenerTitle(), log = agent.Log(), events = agent.DmiEvents();
  std::string entries = agent.Nt() ? agent.EventLog() : "";
  NextPoll();
  EXPECT_EQ(agent.ListenerTitle(), heard);
  EXPECT_EQ(Count(agent.Log(), "title: "), Count(log, "title: "));
  EXPECT_EQ(WindowsTitled(title), dialogs);
  EXPECT_EQ(agent.DmiEvents(), events);
  if (agent.Nt()) {
    EXPECT_EQ(agent.EventLog(), entries);
  }
  EXPECT_EQ(agent.receiver.WaitFor("|6|.1", 1000), "") << "a second trap";
}

struct Trap {
  DWORD type, b;
};

// One family's road: the change, and what each end shows of it.
struct Family {
  const char* name;
  const char* device;
  std::vector<std::pair<const char*, const char*>> changes;
  const char* heard;  // the listener's title: "type:a;" in hex per broadcast
  std::vector<Trap> traps;
  const char* title;      // its title in the machine's language
  const char* letters;    // in its message
  const char* model;      // in its details
  const char* dmi_class;  // nullptr: no DMI event
  const char* dmi_keys;
  std::vector<const char*> entries;  // NT: "ID strings..." per entry
};

struct Case {
  Road road;
  Family family;
};

class FamilyRoad : public ::testing::TestWithParam<Case> {
 protected:
  FamilyRoad() : agent(GetParam().road) {}
  void SetUp() override { ASSERT_EQ(agent.Start(), ""); }
  AgentMachine agent;
};

TEST_P(FamilyRoad, AChangedDriveReachesEveryEndOnce) {
  const Family& family = GetParam().family;
  NextPoll();
  EXPECT_EQ(agent.ListenerTitle(), "Hardware listener") << "every drive well";
  for (const auto& [key, value] : family.changes) agent.Change(family.device, key, value);
  NextPoll();
  EXPECT_EQ(agent.ListenerTitle(), family.heard);
  for (const Trap& trap : family.traps) ExpectTrap(agent, trap.type, trap.b);
  std::string title = agent.LastAlert("AlertTitle");
  EXPECT_EQ(title, family.title);
  EXPECT_TRUE(agent.DialogShown(title)) << agent.Log();
  EXPECT_NE(agent.LastAlert("AlertMsg").find(family.letters), std::string::npos) << agent.LastAlert("AlertMsg");
  EXPECT_NE(agent.LastAlert("AlertAssetInfo").find(family.model), std::string::npos)
      << agent.LastAlert("AlertAssetInfo");
  // The system's serial number, from the security settings.
  const char* serial = std::string(GetParam().road.description) == "desktop.yaml" ? "6X4417QB0207" : "8J29CPX40012";
  EXPECT_NE(agent.LastAlert("AlertAssetInfo").find(serial), std::string::npos) << agent.LastAlert("AlertAssetInfo");
  std::string events = agent.DmiEvents();
  if (family.dmi_class == nullptr) {
    EXPECT_EQ(events.find("event "), std::string::npos) << events;
  } else {
    EXPECT_EQ(Count(events, "class \"" + std::string(family.dmi_class) + "\""), 1u) << events;
    EXPECT_NE(events.find(family.dmi_keys), std::string::npos) << events;
  }
  if (agent.Nt()) {
    std::string entries = agent.EventLog();
    for (const char* entry : family.entries)
      EXPECT_NE(entries.find(entry), std::string::npos) << entry << "\n" << entries;
    EXPECT_EQ(Count(entries, "TORVELIN"), family.entries.size()) << entries;
  }
  ExpectNothingAgain(agent, family.title);
}

const Road kWindows98German{"Windows98", "default.yaml", "windows98", "0x0407"};
const Road kNt{"Nt4", "nt.yaml", "nt4", "0x0409"};
const Road kDesktop98{"Desktop98", "desktop.yaml", "windows98", "0x0409"};
const Road kDesktopNt{"DesktopNt", "desktop.yaml", "nt4", "0x0409"};

// C: is IDE drive 0, bit 2 of a; the desktop's SCSI disk E: is bit 4.
const Family kIdeFailure{"IdeFailure",
                         "ide0.master",
                         {{"attribute.1", "10"}},
                         "1:4;",
                         {{1, 4}},
                         "Notification Of Imminent SMART Hard Drive Failure",
                         "C:",
                         "HDD DK23BA-10",
                         "EventGeneration|DMTF^^Disks|001",
                         "keys {1=3 2=2}",
                         {"error TORVELIN 800203EB \"1736-1\" \"C:\" \"Disk Controller 0 Hard Drive 0\" \"HDD "
                          "DK23BA-10\" \"10056\" \"52F7H4A1\" \"00J2A0A1\" \"8J29CPX40012\""}};
const Family kUltraAta{"UltraAta",
                       "ide0.master",
                       {{"crc_errors", "5"}, {"crc_errors", "5"}},
                       "10:4;",
                       {{16, 4}},
                       "Notification of Ultra ATA CRC Data Transmission Errors",
                       "C:",
                       "HDD DK23BA-10",
                       nullptr,
                       "",
                       {"error TORVELIN 800203F5 \"1736-199\" \"C:\" \"Disk Controller 0 Hard Drive 0\" \"HDD "
                        "DK23BA-10\" \"10056\" \"52F7H4A1\" \"00J2A0A1\" \"8J29CPX40012\""}};
const Family kScsi{"ScsiStatus",
                   "scsi0.0.0.0",
                   {{"status", "8"}},
                   "1:10;",
                   {{6, 8}},
                   "Notification Of Imminent SMART Hard Drive Failure",
                   "E:",
                   "ST39140W",
                   "EventGeneration|DMTF^^Disks|001",
                   "keys {1=3 2=",
                   {"error TORVELIN 800203EB \"6636-0\" \"E:\" \"Bus 0, Device 0\" \"VRN ST39140W\" \"9100\" "
                    "\"LJA81234\" \"1498\" \"6X4417QB0207\"",
                    "error TORVELIN 800203EC \"8\" \"0\" \"0\" \"0\""}};

Family InGerman(Family family, const char* title) {
  family.title = title;
  return family;
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyRoad,
    ::testing::Values(Case{kWindows98German,
                           InGerman(kIdeFailure, "Warnung: Bevorstehender Ausfall einer SMART-Festplatte")},
                      Case{kNt, kIdeFailure},
                      Case{kWindows98German, InGerman(kUltraAta,
                                                      "Warnung: CRC-Fehler bei der Ultra ATA-Daten\xfc"
                                                      "bertragung")},
                      Case{kNt, kUltraAta}, Case{kDesktop98, kScsi}, Case{kDesktopNt, kScsi}),
    [](const auto& info) { return std::string(info.param.road.name) + info.param.family.name; });

// In real time, the poll-now broadcast brings the failure at once.
TEST(RealTimeRoad, AFailingDriveIsShownAndTrappedAtOnceWithThePollNowBroadcast) {
  AgentMachine agent(Road{"Windows98", "default.yaml", "windows98", "0x0409", false});
  ASSERT_EQ(agent.Start(), "");
  agent.Change("ide0.master", "attribute.1", "10");
  agent.PollDrivesNow();
  ExpectTrap(agent, 1, 4);
  for (int i = 0; i < 500 && agent.ListenerTitle() != "1:4;"; ++i) Sleep(10);
  EXPECT_EQ(agent.ListenerTitle(), "1:4;");
  std::string title = "Notification Of Imminent SMART Hard Drive Failure";
  for (int i = 0; i < 500 && !agent.DialogShown(title); ++i) Sleep(10);
  EXPECT_TRUE(agent.DialogShown(title)) << agent.Log();
  std::string events;
  for (int i = 0; i < 500 && (events = agent.DmiEvents()).find("event 1 ") == std::string::npos; ++i) Sleep(10);
  EXPECT_NE(events.find("keys {1=3 2=2}"), std::string::npos) << events;
}

// A service stop while a drive alert's DMI event waits on a busy DMI layer:
// the event gives up its retries, the stop ends in seconds, not the layer's
// five minutes, and the service manager sees a stop under way meanwhile.
TEST(ServiceStop, AStopDuringABusyDmiDeliveryEndsSoon) {
  AgentMachine agent(Road{"Nt4", "nt.yaml", "nt4", "0x0409", true, "{installed: true, busy: true}"});
  ASSERT_EQ(agent.Start(), "");
  agent.Change("ide0.master", "attribute.1", "10");
  agent.PollDrivesNow();
  std::string title = "Notification Of Imminent SMART Hard Drive Failure";
  for (int i = 0; i < 600 && !agent.DialogShown(title); ++i) Sleep(1000);
  ASSERT_TRUE(agent.DialogShown(title)) << agent.Log();
  Sleep(10000);  // the DMI event's registration retried meanwhile
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceA(manager, "TORVELIN", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  const DWORD start = GetTickCount();
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The frame may close, and the service stop, before the handler's return
  // reaches the manager; a stop still under way says how long until its next word.
  if (status.dwCurrentState == SERVICE_STOP_PENDING) {
    EXPECT_NE(status.dwWaitHint, 0u);
  } else {
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  }
  for (int i = 0; i < 4000 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
    Sleep(100);
    QueryServiceStatus(service, &status);
  }
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_LT(GetTickCount() - start, 35000u) << "the frame's bound at most, far from 300 s";
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  EXPECT_EQ(agent.DmiEvents().find("event "), std::string::npos) << "the busy layer took none";
}

}  // namespace
