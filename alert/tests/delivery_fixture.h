// A machine on which the test process delivers alerts as the alert program
// does: its own window stands for the program's frame, another program's
// window hears the broadcast, and (when asked) the system's SNMP agent
// sends the traps to a real snmptrapd on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alert_dispatch.h"
#include "fake_library_calls.h"
#include "main_frame.h"
#include "program_globals.h"
#include "snmp_test_support.h"
#include "test_machine.h"

namespace delivery_test {

inline constexpr char kAgentFolder[] = "C:\\Program Files\\HwAgent";
inline constexpr char kAppPathsEntry[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Torvelin.exe";
inline constexpr DWORD kDriveCD = IdeDriveValue(1, 0xC);  // IDE index 1 with C: and D:

struct LocalMessage {
  DWORD type, a, c, d;
  bool operator==(const LocalMessage&) const = default;
};
inline std::vector<LocalMessage> g_local;

// The program's frame as the local channel sees it: a window of this
// process that notes each "TORVELIN ALERT".
inline LRESULT CALLBACK FrameProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == RegisterWindowMessageA(kLocalAlertMessageText)) {
    auto* info = reinterpret_cast<const LocalAlertInfo*>(lparam);
    g_local.push_back({static_cast<DWORD>(wparam), info->a, info->c, info->d});
    return 0;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

inline void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// Answers this thread's windows until `done`; false when it never was.
template <class Done>
bool PumpUntil(Done done, DWORD within_ms = 10000) {
  for (DWORD round = 0; round < within_ms / 5; ++round) {
    Pump();
    if (done()) return true;
    Sleep(5);
  }
  return false;
}

inline void WaitAndClose(const std::vector<HANDLE>& threads) {
  for (HANDLE thread : threads) {
    while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) Pump();
    CloseHandle(thread);
  }
}

inline std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
  return text;
}

// One alert as a detector raises it.
struct RaisedAlert {
  const char* name;
  DWORD type, channels, a, b, c, d;
};

class Delivery : public ::testing::TestWithParam<const char*> {
 protected:
  // `fake_dmi`: the recording DMI library in C:\TESTS, found before the
  // agent's folder.
  void Start(bool virtual_clock, bool snmp_agent, const std::string& overrides = "", bool fake_dmi = true) {
    machine = std::make_unique<testing_machine::TestMachine>(testing_machine::Options{
        .personality = GetParam(), .virtual_clock = virtual_clock, .snmp_agent = snmp_agent, .overrides = overrides});
    g_OsVersion.dwOSVersionInfoSize = sizeof g_OsVersion;
    ASSERT_TRUE(GetVersionExA(&g_OsVersion));
    snmp_test::SetText(kAppPathsEntry, "Path", std::string("C:\\TESTS;") + kAgentFolder);
    if (fake_dmi) machine->InstallBuilt("FAKEDMI.DLL", "MOSKELAR.DLL");
    calls = OpenFakeLibraryCalls(&mapping);
    ASSERT_NE(calls, nullptr);
    WNDCLASSA wc{};
    wc.lpfnWndProc = FrameProc;
    wc.lpszClassName = "TestAlertFrame";
    RegisterClassA(&wc);
    g_hMainWnd = CreateWindowExA(0, "TestAlertFrame", "Torvelin", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(g_hMainWnd, nullptr);
    g_local.clear();
    StartAlertDelivery();
  }

  // A machine with the SNMP agent and its extension, whose traps go to
  // `receiver`; `libraries` are installed with the extension.
  void StartWithTraps(const std::string& overrides = "", bool fake_dmi = true,
                      const std::vector<std::string>& libraries = {}) {
    receiver = std::make_unique<snmp_test::TrapReceiver>();
    ASSERT_TRUE(receiver->running());
    ASSERT_NE(receiver->WaitFor("NET-SNMP version"), "") << receiver->seen();
    Start(true, true, overrides, fake_dmi);
    snmp_test::InstallExtensionAgent(*machine, libraries);
    snmp_test::SetText("SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration\\public", "1",
                       "127.0.0.1:" + std::to_string(receiver->port()));
    // Held by the test: the traps wait in the agent library's shared data
    // while the restarted agent loads it.
    agent = LoadLibraryA((std::string(kAgentFolder) + "\\VRNAGENT.DLL").c_str());
    ASSERT_NE(agent, nullptr);
    snmp_test::RestartAgent(Nt());
    listener = StartHearing("Hardware listener", kHardwareAlertMessageText);
    ASSERT_NE(listener, nullptr);
  }

  void TearDown() override {
    if (agent != nullptr) FreeLibrary(agent);
    WaitAndClose(StopAlertDelivery());
    if (g_hMainWnd != nullptr) DestroyWindow(g_hMainWnd);
    g_hMainWnd = nullptr;
    if (calls != nullptr) UnmapViewOfFile(calls);
    if (mapping != nullptr) CloseHandle(mapping);
    for (const PROCESS_INFORMATION& process : processes) TerminateProcess(process.hProcess, 0);
    for (const PROCESS_INFORMATION& process : processes) testing_machine::TestMachine::Finish(process);
  }

  bool Nt() const { return std::string(GetParam()) == "nt4"; }

  // A window of another process that notes each `message` in its title.
  HWND StartHearing(const std::string& title, const char* message) {
    std::string ready = title + " ready";
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
    processes.push_back(machine->StartHelper("hear \"" + title + "\" \"" + ready + "\" \"" + message + "\""));
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    CloseHandle(event);
    return FindWindowA(nullptr, title.c_str());
  }

  static std::string Title(HWND hwnd) {
    char text[4096] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    return text;
  }

  // Raises `alert` and waits for what its flags promise: the broadcast at
  // the listener, the local message at the frame, the trap at the receiver.
  void RaiseAndSee(const RaisedAlert& alert, const char* trap_text = nullptr) {
    RaiseAlert(alert.type, alert.channels, alert.a, alert.b, alert.c, alert.d);
    // The detector's buffer is reused as soon as RaiseAlert has returned.
    if (trap_text != nullptr)
      std::memset(reinterpret_cast<char*>(static_cast<std::uintptr_t>(alert.b)), 'X', std::strlen(trap_text));
    if (alert.channels & ALERT_CHANNEL_BROADCAST) heard += Hex(alert.type) + ":" + Hex(alert.a) + ";";
    if (alert.channels & ALERT_CHANNEL_LOCAL) local.push_back({alert.type, alert.a, alert.c, alert.d});
    EXPECT_TRUE(PumpUntil([&] { return Title(listener) == heard; })) << Title(listener);
    EXPECT_TRUE(PumpUntil([&] { return g_local.size() == local.size(); })) << g_local.size();
    if (alert.channels & ALERT_CHANNEL_SNMP) {
      std::string trap = receiver->WaitFor("|6|." + std::to_string(100 + alert.type) + "|");
      ASSERT_NE(trap, "") << receiver->seen() << snmp_test::MachineLog(*machine);
      EXPECT_NE(trap.find("49152.1.1.0 = INTEGER: " + std::to_string(alert.type)), std::string::npos) << trap;
      DWORD value = trap_text != nullptr ? 0 : alert.b;
      EXPECT_NE(trap.find("49152.1.2.0 = Gauge32: " + std::to_string(value)), std::string::npos) << trap;
      if (trap_text != nullptr) {
        EXPECT_NE(trap.find("49152.1.3.0 = STRING: \"" + std::string(trap_text) + "\""), std::string::npos) << trap;
      }
    }
  }

  std::vector<FakeDmiCall> DmiCalls() const {
    LONG count = std::min<LONG>(calls->started, 256);
    return {calls->calls, calls->calls + count};
  }

  std::unique_ptr<testing_machine::TestMachine> machine;
  HANDLE mapping = nullptr;
  FakeLibraryCalls* calls = nullptr;
  std::vector<PROCESS_INFORMATION> processes;
  std::unique_ptr<snmp_test::TrapReceiver> receiver;
  HMODULE agent = nullptr;
  HWND listener = nullptr;
  std::string heard;               // what the listener's title should be
  std::vector<LocalMessage> local;  // what the frame should have seen
};

}  // namespace delivery_test
