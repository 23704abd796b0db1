// GetMessageSender: a window procedure learns which process and thread a
// message came from and with which rights; and the help and message-box
// calls of a headless machine leave their line in the machine log.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_machine.h"
#include "win32_sender.h"

using testing_machine::TestMachine;

namespace {

UINT g_probe = 0;
MESSAGE_SENDER g_seen{};
BOOL g_got = FALSE;

LRESULT CALLBACK Recorder(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == g_probe) {
    g_got = GetMessageSender(&g_seen);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

HWND MakeRecorder() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = Recorder;
  wc.lpszClassName = "SenderRecorder";
  RegisterClassA(&wc);
  return CreateWindowExA(0, "SenderRecorder", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

std::string MachineLog(const TestMachine& machine) {
  std::ifstream in(machine.dir() + "/machine.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MessageSender, NamesThePostingProcessAndItsRights) {
  ::setenv("MACHINE_ACCOUNT", "system", 1);
  TestMachine machine({.personality = "nt4", .virtual_clock = true, .user_is_admin = false});
  g_probe = RegisterWindowMessageA("sender probe");
  HWND window = MakeRecorder();
  ASSERT_NE(window, nullptr);
  MESSAGE_SENDER outside{};
  EXPECT_FALSE(GetMessageSender(&outside));  // not in a window procedure

  struct Row {
    const char* account;
    DWORD rights;
  };
  const Row rows[] = {{"user", 0}, {"system", SENDER_SYSTEM_ACCOUNT | SENDER_ADMINISTRATOR | SENDER_SAME_ACCOUNT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.account);
    g_got = FALSE;
    g_seen = {};
    EXPECT_EQ(machine.RunExternal({"post-broadcast", "sender probe", "0", "0"}, row.account), 0);
    Pump();
    EXPECT_TRUE(g_got);
    EXPECT_NE(g_seen.dwProcessId, 0u);
    EXPECT_NE(g_seen.dwProcessId, GetCurrentProcessId());
    EXPECT_EQ(g_seen.dwRights, row.rights);
  }
  // A message of this thread to its own window is its own.
  g_got = FALSE;
  SendMessageA(window, g_probe, 0, 0);
  EXPECT_TRUE(g_got);
  EXPECT_EQ(g_seen.dwProcessId, GetCurrentProcessId());
  EXPECT_EQ(g_seen.dwThreadId, GetCurrentThreadId());
  DestroyWindow(window);
  ::unsetenv("MACHINE_ACCOUNT");
}

TEST(HeadlessCalls, HelpIsWrittenToTheMachineLog) {
  TestMachine machine;
  EXPECT_TRUE(WinHelpA(nullptr, "Orbdoc3.hlp", HELP_CONTEXT, 1234));
  std::string log = MachineLog(machine);
  EXPECT_NE(log.find("WinHelp \"Orbdoc3.hlp\" command 1 data 1234"), std::string::npos) << log;
}

}  // namespace
