// The delivery of an alert to its channels on the default Windows 98 machine
// and the NT machine: the broadcast at a window of another program, the trap
// at a real snmptrapd, the DMI library's calls (a recording stand-in), the
// local message at the program's own frame; which threads start, and the
// frame's stop that waits for them.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "alert_dispatch.h"
#include "delivery_fixture.h"
#include "fake_library_calls.h"
#include "main_frame.h"
#include "program_globals.h"
#include "snmp_test_support.h"

using namespace delivery_test;

namespace {

// One raised alert and the DMI call it should cause. The DMI event follows from the alert's type,
// not from its channel bits, so it has its own column here; where dmi is false, value is not read.
struct TypeCase {
  RaisedAlert alert;
  bool dmi;  // a DMI call with `value`
  DWORD value;
};

// The DMI value depends on the alert's parameters as well as its type. The IDE drive rows (c is 1)
// expect 0x10001, while the SCSI row of the same failure type (c is 2) expects 0. The memory bank
// and battery rows pass 1 or 0xFFFFFFFF through unchanged.
const TypeCase kTypes[] = {
    {{"IDE drive OK", 0, 15, kDriveCD, kDriveCD, 1, 0}, true, 0x10001},
    {{"IDE drive failure predicted", 1, 15, kDriveCD, kDriveCD, 1, 0}, true, 0x10001},
    {{"SCSI drive failure predicted", 1, 11, 0x10, 0x10, 2, PackedScsiAddress(0, 0, 3, 0)}, true, 0},
    {{"processor temperature normal", 2, 15, 0, 0, 0, 0}, true, 0},
    {{"processor temperature caution", 3, 15, 0, 0, 0, 0}, true, 0},
    {{"processor temperature critical", 4, 15, 0, 0, 0, 0}, true, 0},
    {{"cover removed", 5, 12, 915148800, 0, 0, 0}, true, 0},
    {{"SCSI status change", 6, 12, 0x8, 3u << 24 | 4, 4, PackedScsiAddress(0, 0, 3, 0)}, true, 0x10008},
    {{"memory errors normal", 7, 15, 1, 1, 0, 0}, true, 1},
    {{"memory errors excessive, unknown bank", 8, 15, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0}, true, 0xFFFFFFFF},
    {{"monitor OK", 9, 15, 0, 0, 0, 0}, true, 0},
    {{"monitor over temperature", 10, 15, 1u << 16 | 2, 1, 0, 0}, true, 1},
    {{"monitor fault", 11, 15, 4, 0, 0, 0}, true, 0},
    {{"processor errors normal", 14, 15, 1, 1, 0, 0}, false, 0},
    {{"processor errors excessive", 15, 15, 0, 0, 0, 0}, false, 0},
    {{"Ultra ATA errors", 16, 15, IdeDriveValue(0, 0x4), IdeDriveValue(0, 0x4), 1, 0}, false, 0},
    {{"battery OK", 17, 15, 0, 0, 0, 0}, false, 0},
    {{"battery degraded", 18, 15, 1, 1, 0, 0}, true, 1},
    {{"battery charge fault", 19, 15, 0, 0, 0, 0}, true, 0},
    {{"battery failed", 20, 15, 1, 1, 0, 0}, true, 1},
    {{"PC Card temperature safe", 21, 15, 1, 1, 0, 0}, true, 1},
    {{"PC Card temperature warning", 22, 15, 0, 0, 0, 0}, true, 0},
    {{"PC Card temperature critical", 23, 15, 1, 1, 0, 0}, true, 1},
};

TEST_P(Delivery, EachAlertTypeReachesTheChannelsOfItsFlags) {
  // A fatal assertion inside a helper leaves only that helper, so the macro is needed to end the
  // test here as well.
  ASSERT_NO_FATAL_FAILURE(StartWithTraps());
  std::vector<FakeDmiCall> dmi;
  for (const TypeCase& row : kTypes) {
    SCOPED_TRACE(row.alert.name);
    ASSERT_NO_FATAL_FAILURE(RaiseAndSee(row.alert));
    if (row.dmi) dmi.push_back({row.alert.type, row.value});
    // Waiting for the call before the next row is raised keeps the recorded calls in table order,
    // which the comparison by index at the end relies on. DMI threads of different types may
    // otherwise overlap. Rows without a DMI event leave the expected count as it was.
    EXPECT_TRUE(PumpUntil([&] { return calls->finished == static_cast<LONG>(dmi.size()); })) << calls->finished;
  }
  // The memory configuration change, sockets 2 and 5, with its text as b.
  char text[] = "Sockets 2 and 5 changed";
  // Parameter a is a bit mask of sockets: 0x24 has bits 2 and 5 set. Parameter b carries the
  // text's address in a DWORD, which works because pointers are 32 bits wide here.
  ASSERT_NO_FATAL_FAILURE(RaiseAndSee({"memory configuration change", ALERT_MEMORY_CONFIG_CHANGE, 15, 0x24,
                                       static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(text)), 0, 0},
                                      "Sockets 2 and 5 changed"));
  // The value is the lowest changed socket plus one, so sockets 2 and 5 give 3.
  dmi.push_back({ALERT_MEMORY_CONFIG_CHANGE, 3});

  // The stop hands back the handles of the channel threads. Once they have been waited for, no DMI
  // call can still be added, so the record may be read.
  WaitAndClose(StopAlertDelivery());
  std::vector<FakeDmiCall> seen = DmiCalls();
  // A fatal check, because the loop below indexes seen by the length of dmi.
  ASSERT_EQ(seen.size(), dmi.size());
  for (std::size_t i = 0; i < dmi.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].type, dmi[i].type);
    EXPECT_EQ(seen[i].value, dmi[i].value);
  }
  EXPECT_EQ(g_local, local);
}

TEST_P(Delivery, AMissingLibraryDropsOnlyItsOwnDelivery) {
  ASSERT_NO_FATAL_FAILURE(StartWithTraps());

  // No DMI library: the trap and the local message still come.
  std::filesystem::remove(machine->dir() + "/C/TESTS/MOSKELAR.DLL");
  RaiseAlert(ALERT_CPU_THERMAL_CRITICAL, 15, 0, 0, 0, 0);
  EXPECT_NE(receiver->WaitFor("|6|.104|"), "") << receiver->seen();
  EXPECT_TRUE(PumpUntil([] { return g_local.size() == 1; }));
  WaitAndClose(StopAlertDelivery());
  // Checked after the threads have ended, so that a late call could not slip past.
  EXPECT_EQ(calls->started, 0);

  // No SNMP agent library: the DMI event and the local message still come.
  StartAlertDelivery();
  machine->InstallBuilt("FAKEDMI.DLL", "MOSKELAR.DLL");
  // The entry now names just the folder that holds the DMI library, which leaves the agent library
  // out of reach.
  snmp_test::SetText(kAppPathsEntry, "Path", "C:\\TESTS");
  RaiseAlert(ALERT_CPU_THERMAL_CAUTION, 15, 0, 0, 0, 0);
  // The local messages are not cleared by the restart: one came from the first half, so the second
  // makes two.
  EXPECT_TRUE(PumpUntil([&] { return calls->finished == 1 && g_local.size() == 2; }));
  EXPECT_EQ(DmiCalls().at(0).type, static_cast<DWORD>(ALERT_CPU_THERMAL_CAUTION));
}

TEST_P(Delivery, TheLocalMessageGoesOnlyToTheProgramsOwnFrame) {
  Start(true, false);
  // Another program's window that hangs in its procedure, and one that
  // would read the alert's private address.
  HWND hung = StartHearing("Hung listener", "unused");
  ASSERT_NE(hung, nullptr);
  // Posted rather than sent, since a send would block this thread for as long as the window hangs.
  PostMessageA(hung, RegisterWindowMessageA("test: slow"), INFINITE, 0);
  HWND prying = StartHearing("Prying listener", kLocalAlertMessageText);
  ASSERT_NE(prying, nullptr);
  RaiseAlert(ALERT_CPU_THERMAL_CAUTION, ALERT_CHANNEL_LOCAL, 0, 0, 0, 0);
  ASSERT_TRUE(PumpUntil([] { return g_local.size() == 1; }));
  std::vector<HANDLE> threads = StopAlertDelivery();
  for (HANDLE thread : threads) {
    // The hung window never answers, so a channel thread that sent its message to every window
    // would still be waiting after these ten seconds.
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "the local channel waits for the hung window";
    CloseHandle(thread);
  }
  // The listener registered for the local message's text, so an unchanged title shows that the
  // message did not reach it.
  EXPECT_EQ(Title(prying), "Prying listener");
}

TEST_P(Delivery, ThreadsStartOnlyForTheChannelsThatDeliver) {
  Start(true, false);
  struct Row {
    const char* name;
    DWORD type, channels;
    // The machines differ by the event log, which gets a thread on NT alone. The cover's channels,
    // 12, are SNMP and event log; with the DMI event that makes two threads on Windows 98 and
    // three on NT.
    std::size_t threads_9x, threads_nt;
  };
  const Row rows[] = {
      {"event log only: NT only", ALERT_ULTRA_ATA_CRC, ALERT_CHANNEL_EVENTLOG, 0, 1},
      {"processor errors normal: no DMI thread", ALERT_CPU_CRC_NORMAL, 0, 0, 0},
      {"processor errors excessive: no DMI thread", ALERT_CPU_CRC_EXCESSIVE, 0, 0, 0},
      {"battery OK: no DMI thread", ALERT_BATTERY_OK, 0, 0, 0},
      {"cover: SNMP, event log (NT) and DMI", ALERT_HOOD_REMOVED, 12, 2, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row ends with a stop, and nothing is delivered after one until delivery is started
    // again.
    StartAlertDelivery();
    RaiseAlert(row.type, row.channels, 1, 1, 0, 0);
    std::vector<HANDLE> threads = StopAlertDelivery();
    EXPECT_EQ(threads.size(), Nt() ? row.threads_nt : row.threads_9x);
    WaitAndClose(threads);
  }
  EXPECT_EQ(calls->started, 1) << "only the cover's DMI event";
}

TEST_P(Delivery, OneDmiThreadPerTypeAtATime) {
  Start(true, false);
  // Holds each DMI call for ten seconds, long enough for the later alerts to be raised while the
  // first call is still running.
  calls->hold_ms = 10000;
  RaiseAlert(ALERT_DRIVE_FAILURE_PREDICTED, 0, 0x10, 0x10, 2, 0);  // SCSI: value 0
  RaiseAlert(ALERT_DRIVE_FAILURE_PREDICTED, 0, kDriveCD, kDriveCD, 1, 0);
  // Same type and value as the alert before it, which has not run yet, so it is dropped: four
  // alerts give three calls.
  RaiseAlert(ALERT_DRIVE_FAILURE_PREDICTED, 0, kDriveCD, kDriveCD, 1, 0);  // the same event waits already
  RaiseAlert(ALERT_CPU_THERMAL_CRITICAL, 0, 0, 0, 0, 0);
  DWORD start = GetTickCount();
  EXPECT_TRUE(PumpUntil([&] { return calls->finished == 3; }, 60000));
  // The two types ran side by side, the second drive after the first.
  EXPECT_LT(GetTickCount() - start, 30000u);
  EXPECT_EQ(calls->most_in_flight[ALERT_DRIVE_FAILURE_PREDICTED], 1);
  EXPECT_EQ(calls->most_in_flight[ALERT_CPU_THERMAL_CRITICAL], 1);
  // The first two began together, in either order; the second drive's last.
  std::vector<FakeDmiCall> seen = DmiCalls();
  ASSERT_EQ(seen.size(), 3u);
  // Sums hold for either order of the first two calls, types 1 and 4.
  EXPECT_EQ(seen[0].type + seen[1].type,
            static_cast<DWORD>(ALERT_DRIVE_FAILURE_PREDICTED + ALERT_CPU_THERMAL_CRITICAL));
  EXPECT_EQ(seen[0].value + seen[1].value, 0u);
  EXPECT_EQ(seen[2].type, static_cast<DWORD>(ALERT_DRIVE_FAILURE_PREDICTED));
  EXPECT_EQ(seen[2].value, 0x10001u);
}

TEST_P(Delivery, TheChangeTextOutlivesTheDetectorsBuffer) {
  Start(true, false);
  machine->InstallBuilt("FAKEAGENT.DLL", "VRNAGENT.DLL");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, kFakeAgentGo);
  char text[] = "Sockets 2 and 5 changed";
  RaiseAlert(ALERT_MEMORY_CONFIG_CHANGE, ALERT_CHANNEL_SNMP, 0x24,
             static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(text)), 0, 0);
  // The detector's buffer is reused as soon as RaiseAlert returns.
  std::memset(text, 'X', sizeof text - 1);
  SetEvent(go);
  WaitAndClose(StopAlertDelivery());
  CloseHandle(go);
  EXPECT_EQ(calls->agent_calls, 1);
  EXPECT_EQ(calls->agent_type, static_cast<DWORD>(ALERT_MEMORY_CONFIG_CHANGE));
  EXPECT_STREQ(calls->agent_text, "Sockets 2 and 5 changed");
}

TEST_P(Delivery, TheDmiLibraryComesFromTheAppPathsFoldersOrTheSystemFolderOnly) {
  Start(true, false);
  char system[MAX_PATH] = {};
  // More than three characters are needed for the skip past the drive prefix below.
  ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 3u);
  std::string system_folder = system + 3;  // what follows "C:\"
  std::replace(system_folder.begin(), system_folder.end(), '\\', '/');
  const std::string entry = kAppPathsEntry;
  struct Row {
    const char* name;
    const char* path;  // nullptr: no App Paths entry
    const char* folder;  // where the library lies, below C:
    bool current;        // the program's current folder is that folder
    LONG calls;
  };
  // In the second and third rows the library lies in the system folder both times. An entry with
  // an empty Path lets it be found there; without any entry it is not loaded at all.
  const Row rows[] = {
      {"the entry's folder", "C:\\TESTS", "TESTS", false, 1},
      {"an empty Path: the system folder", "", nullptr, false, 1},
      {"no entry: nothing", nullptr, nullptr, false, 0},
      {"an empty Path, the library only in the current folder", "", "PLANTED", true, 0},
  };
  std::filesystem::remove(machine->dir() + "/C/TESTS/MOSKELAR.DLL");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the entry left by the setup or the previous row; otherwise the row without an entry
    // would still find a Path.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, entry.c_str());
    if (row.path != nullptr) snmp_test::SetText(entry.c_str(), "Path", row.path);
    std::string folder = machine->dir() + "/C/" + (row.folder != nullptr ? row.folder : system_folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(snmp_test::BuildBin() + "/FAKEDMI.DLL", folder + "/MOSKELAR.DLL");
    std::string previous = std::filesystem::current_path();
    if (row.current) std::filesystem::current_path(folder);
    // The counter runs on over all rows, so each row compares the increase.
    LONG before = calls->started;
    StartAlertDelivery();
    RaiseAlert(ALERT_CPU_THERMAL_CAUTION, 0, 0, 0, 0, 0);
    WaitAndClose(StopAlertDelivery());
    // Restored after the wait, because the library is looked up while the alert is being delivered
    // and the current folder must stay in place until then.
    std::filesystem::current_path(previous);
    // Removed so that the next row cannot find this copy, and because copy_file fails if the
    // target already exists.
    std::filesystem::remove(folder + "/MOSKELAR.DLL");
    EXPECT_EQ(calls->started - before, row.calls);
  }
}

class CIdleFrame : public CMainFrame {
 public:
  BOOL IsFamilySupported(int) override { return FALSE; }
};

TEST_P(Delivery, TheFrameStopsOnlyAfterTheChannelThreadsHaveLeft) {
  Start(true, false);
  // The fixture's window gives way to the program's real frame, whose handle then takes its place
  // as the main window.
  DestroyWindow(g_hMainWnd);
  calls->hold_ms = 20000;
  auto* frame = new CIdleFrame;
  ASSERT_TRUE(frame->IsCreated());
  g_hMainWnd = frame->m_hWnd;
  // Its local message reaches the frame while the frame waits at its stop.
  RaiseAlert(ALERT_CPU_THERMAL_CRITICAL, 15, 0, 0, 0, 0);
  DWORD start = GetTickCount();
  // Does not return until the channel threads have ended, here about 20 seconds because of the
  // held DMI call. The frame pointer is not used after this.
  frame->DestroyWindow();
  DWORD took = GetTickCount() - start;
  g_hMainWnd = nullptr;
  EXPECT_EQ(calls->started, 1);
  EXPECT_EQ(calls->finished, 1);
  // One second below the hold, as the call may begin before the clock is read and the tick count
  // is coarse.
  EXPECT_GE(took, 19000u);
  // The upper bound catches a deadlock between the waiting frame and the thread that delivers its
  // local message.
  EXPECT_LT(took, 60000u);
  // After the stop nothing starts.
  RaiseAlert(ALERT_CPU_THERMAL_CRITICAL, 15, 0, 0, 0, 0);
  // An empty list means that the late alert started no thread.
  EXPECT_TRUE(StopAlertDelivery().empty());
  EXPECT_EQ(calls->started, 1);
}

// The parameter is a C string, so it is turned into std::string to compare text and not addresses.
// The names are plain letters because the framework does not accept spaces or punctuation in them.
INSTANTIATE_TEST_SUITE_P(Machines, Delivery, ::testing::Values("windows98", "nt4"),
                         [](const auto& info) { return std::string(info.param) == "nt4" ? "Nt" : "Windows98"; });

TEST(DmiEventValue, TheTypesWithoutAValueSendNothing) {
  struct Row {
    DWORD type, a, b, c, d;
    // Without a value no DMI event is sent, which differs from an event with value 0.
    std::optional<DWORD> value;
  };
  // In the second row 0x81 is sockets 0 and 7; the lowest counts, giving 1. Bit 9 in the first row
  // lies outside sockets 0 to 7 and gives 9.
  const Row rows[] = {
      {ALERT_MEMORY_CONFIG_CHANGE, 0x200, 0, 0, 0, 9},  // none of sockets 0 to 7
      {ALERT_MEMORY_CONFIG_CHANGE, 0x81, 0, 0, 0, 1},
      {13, 1, 1, 0, 0, std::nullopt},
      {ALERT_ULTRA_ATA_CRC, 1, 1, 1, 0, std::nullopt},
      {ALERT_BATTERY_OK, 1, 1, 0, 0, std::nullopt},
      {24, 1, 1, 0, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(DmiEventValue(row.type, row.a, row.b, row.c, row.d), row.value);
  }
}

}  // namespace
