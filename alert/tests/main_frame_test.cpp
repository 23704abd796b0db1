// The main frame and its poll threads, on a machine in virtual time: the
// threads' first waits and periods, poll-now, the clamped poll values, the
// requests the frame refuses and its stop with the threads joined.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "alert_settings.h"
#include "main_frame.h"
#include "program_globals.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Seconds since the frame was made, per family pass; the events in order.
std::mutex g_lock;
std::map<int, std::vector<DWORD>> g_passes;
std::vector<std::string> g_events;
DWORD g_start = 0;
bool g_supported = true;
DWORD g_pass_ms = 0;  // how long a pass takes

void Event(const std::string& text) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_events.push_back(text);
}

class CTestFrame : public CMainFrame {
 public:
  ~CTestFrame() override { Event("frame deleted"); }
  BOOL IsFamilySupported(int) override { return g_supported; }
  void DetectFamily(int family) override {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_passes[family].push_back((GetTickCount() - g_start) / 1000);
    }
    if (g_pass_ms != 0) {
      Sleep(g_pass_ms);
      Event("pass done");
    }
  }
};

void SetPollValue(const char* name, DWORD minutes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAlertServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            0);
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minutes), sizeof minutes);
  RegCloseKey(key);
}

DWORD PollValue(const char* name) {
  HKEY key = nullptr;
  DWORD value = 0, size = sizeof value;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAlertServiceKey, 0, KEY_READ, &key) != 0) return 0;
  RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return value;
}

// Answers what came to this thread's windows.
void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

class Frame : public ::testing::Test {
 protected:
  explicit Frame(const Options& options = {.virtual_clock = true}) : machine(options) {
    g_passes.clear();
    g_events.clear();
    g_supported = true;
    g_pass_ms = 0;
  }

  CTestFrame* Make() {
    g_start = GetTickCount();
    auto* frame = new CTestFrame;
    EXPECT_TRUE(frame->IsCreated());
    return frame;
  }

  // The machine's time runs on while this thread waits.
  static void RunFor(DWORD seconds) { Sleep(seconds * 1000); }

  std::map<int, std::vector<DWORD>> Passes() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_passes;
  }

  TestMachine machine;
};

TEST_F(Frame, EachFamilyPollsAfterItsFirstWaitThenAtItsPeriod) {
  SetPollValue("CPUThermalPollFreq", 0);  // clamped to 1 and written back
  SetPollValue("DrivePollFreq", 2);
  SetPollValue("ECCMemoryPollFreq", 3);
  SetPollValue("MonitorPollFreq", 4);
  SetPollValue("CPUCRCPollFreq", 5);
  SetPollValue("BatteryPollFreq", 801);  // clamped to 800
  SetPollValue("PCCardPollFreq", 7);
  CTestFrame* frame = Make();
  RunFor(15 * 60 + 30);
  struct Row {
    int family;
    std::vector<DWORD> seconds;
  };
  const Row rows[] = {
      {kCpuThermal, {60, 120, 180, 240, 300, 360, 420, 480, 540, 600, 660, 720, 780, 840, 900}},
      {kIdeDrives, {180, 300, 420, 540, 660, 780, 900}},
      {kScsiDrives, {180, 300, 420, 540, 660, 780, 900}},
      {kEccMemory, {60, 240, 420, 600, 780}},
      {kMemoryConfig, {180}},
      {kMonitors, {180, 420, 660, 900}},
      {kCpuErrors, {180, 480, 780}},
      {kHood, {180}},
      {kBatteries, {120}},
      {kPcCards, {60, 480, 900}},
  };
  auto passes = Passes();
  for (const Row& row : rows) {
    SCOPED_TRACE(PollFamilyOf(row.family).event_name);
    EXPECT_EQ(passes[row.family], row.seconds);
  }
  EXPECT_EQ(PollValue("CPUThermalPollFreq"), 1u);
  EXPECT_EQ(PollValue("BatteryPollFreq"), 800u);
  EXPECT_EQ(PollValue("DrivePollFreq"), 2u);
  frame->DestroyWindow();
}

TEST_F(Frame, PollNowCutsTheWaitOfTheFamilyItNames) {
  CTestFrame* frame = Make();
  RunFor(10);
  // Reasons 3 and 12 name no family.
  for (WPARAM reason : {WPARAM{3}, WPARAM{12}, WPARAM{0}}) frame->SendMessage(g_uPollNowMessage, reason);
  RunFor(1);
  EXPECT_TRUE(Passes().empty());
  frame->SendMessage(g_uPollNowMessage, 2);   // processor temperature
  frame->SendMessage(g_uPollNowMessage, 8);   // memory configuration: its one pass
  RunFor(1);
  auto passes = Passes();
  EXPECT_EQ(passes[kCpuThermal], (std::vector<DWORD>{11}));
  EXPECT_EQ(passes[kMemoryConfig], (std::vector<DWORD>{11}));
  // Then the period (1 minute) counts from that pass; memory configuration
  // has had its one pass.
  RunFor(60);
  frame->SendMessage(g_uPollNowMessage, 8);
  RunFor(1);
  passes = Passes();
  EXPECT_EQ(passes[kCpuThermal], (std::vector<DWORD>{11, 71}));
  EXPECT_EQ(passes[kMemoryConfig], (std::vector<DWORD>{11}));
  frame->DestroyWindow();
}

// Each reason wakes its own family and no other: one reason per second,
// long before any first wait ends.
TEST_F(Frame, EachPollNowReasonWakesItsOwnFamily) {
  const std::pair<WPARAM, int> reasons[] = {
      {1, kIdeDrives}, {2, kCpuThermal},    {4, kScsiDrives}, {5, kEccMemory},  {6, kHood},
      {7, kMonitors},  {8, kMemoryConfig}, {9, kCpuErrors},  {10, kBatteries}, {11, kPcCards},
  };
  CTestFrame* frame = Make();
  RunFor(10);
  std::map<int, std::vector<DWORD>> expected;
  DWORD second = 10;
  for (const auto& [reason, family] : reasons) {
    frame->SendMessage(g_uPollNowMessage, reason);
    expected[family].push_back(second++);
    RunFor(1);
  }
  EXPECT_EQ(Passes(), expected);
  frame->DestroyWindow();
}

TEST_F(Frame, AnAbsentFamilyEndsAfterItsFirstWaitAndIgnoresPollNow) {
  g_supported = false;
  CTestFrame* frame = Make();
  RunFor(200);
  frame->SendMessage(g_uPollNowMessage, 2);
  RunFor(120);
  auto passes = Passes();
  EXPECT_TRUE(passes[kCpuThermal].empty());
  // The two one-pass families have no probe.
  EXPECT_EQ(passes[kMemoryConfig], (std::vector<DWORD>{180}));
  EXPECT_EQ(passes[kHood], (std::vector<DWORD>{180}));
  frame->DestroyWindow();
}

TEST_F(Frame, TheFrameGoesOnlyAfterItsThreadsHaveLeftTheirPasses) {
  g_pass_ms = 30000;
  CTestFrame* frame = Make();
  RunFor(61);  // processor temperature, ECC and PC Card are inside their passes
  frame->DestroyWindow();
  std::lock_guard<std::mutex> hold(g_lock);
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back(), "frame deleted");
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "pass done"), 3);
}

TEST_F(Frame, AFrameClosedAtOnceStopsEvenTheThreadsThatHaveNotWaitedYet) {
  // Most threads have not opened the terminate event yet when it is set.
  Make()->DestroyWindow();
  RunFor(200);
  EXPECT_TRUE(Passes().empty());
  std::lock_guard<std::mutex> hold(g_lock);
  EXPECT_EQ(g_events, (std::vector<std::string>{"frame deleted"}));
}

TEST_F(Frame, AlertWindowClosedClearsItsGuardAndIgnoresAForgedUnit) {
  CTestFrame* frame = Make();
  struct Row {
    WPARAM kind;
    LPARAM unit;
    int word;
    DWORD before, after;
  };
  const Row rows[] = {
      {1, 0, 0, 1, 0},
      {2, 0x4, 1, 0x6, 0x2},
      {8, 0x1, 7, 0x3, 0x2},
      {5, 5, 4, 0x0000FF01, 0x00000001},  // unit 5 shares the byte of unit 1
      {6, 2, 5, 0x00FF0000, 0},
      {6, 9, 5, 0x0000FF00, 0x0000FF00},  // beyond the eight dialogs: nothing
      {7, 1, 6, 0x1, 0x1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.kind) + "/" + std::to_string(row.unit));
    frame->m_dwGuards[row.word] = row.before;
    frame->SendMessage(WM_ALERT_WINDOW_CLOSED, row.kind, row.unit);
    EXPECT_EQ(frame->m_dwGuards[row.word], row.after);
  }
  frame->DestroyWindow();
}

TEST_F(Frame, PowerEventsLeaveTheFrameRunning) {
  CTestFrame* frame = Make();
  for (WPARAM event = 0; event <= 9; ++event) EXPECT_EQ(frame->SendMessage(WM_POWERBROADCAST, event), 0);
  EXPECT_TRUE(IsWindow(frame->m_hWnd));
  frame->DestroyWindow();
}

// Close and settings requests from another process, by the sender's rights.
class FrameRequests : public ::testing::TestWithParam<bool> {};

TEST_P(FrameRequests, CloseFromAnotherUserIsHeardOnlyFromAnAdministrator) {
  bool admin = GetParam();
  // The agent runs as the system account; the sender as the user.
  ::setenv("MACHINE_ACCOUNT", "system", 1);
  TestMachine machine({.personality = "nt4", .virtual_clock = true, .user_is_admin = admin});
  g_supported = true;
  g_pass_ms = 0;
  auto* frame = new CTestFrame;
  HWND hwnd = frame->m_hWnd;
  g_hMainWnd = hwnd;
  EXPECT_EQ(machine.RunExternal({"post-broadcast", "TORVELIN: Close", "0", "0"}, "user"), 0);
  Pump();
  EXPECT_EQ(IsWindow(hwnd) != FALSE, !admin);
  // The system account is always heard.
  if (IsWindow(hwnd)) {
    EXPECT_EQ(machine.RunExternal({"post-broadcast", "TORVELIN: Close", "0", "0"}, "system"), 0);
    Pump();
    EXPECT_FALSE(IsWindow(hwnd));
  }
  g_hMainWnd = nullptr;
  ::unsetenv("MACHINE_ACCOUNT");
}

INSTANTIATE_TEST_SUITE_P(Rights, FrameRequests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Administrator" : "PlainUser"; });

}  // namespace
