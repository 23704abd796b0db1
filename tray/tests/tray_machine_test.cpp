// The tray program on a machine, started with the user's session: its icon
// in the notification area, its menu under a right click, and the settings
// broadcast it sends when Properties is chosen, as a person sees them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "named_pipe.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// The machine tool's output.
std::string Tool(const TestMachine& machine, const std::string& arguments) {
  std::string command = "MACHINE_DIR='" + machine.dir() + "' '" MACHINE_TOOL "' " + arguments + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

UINT g_settings = 0;
int g_heard = 0;
LPARAM g_lparam = 0;

LRESULT CALLBACK Listener(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_settings && g_settings != 0) {
    ++g_heard;
    g_lparam = lparam;
    return 0;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Runs this thread's messages for a while of the machine's time.
void Pump(DWORD ms) {
  DWORD start = GetTickCount();
  MSG msg;
  while (GetTickCount() - start < ms) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(20);
  }
}

// A machine with the tray program in its Run entry, restarted so that the
// user's session starts it.
void InstallAndRestart(TestMachine& machine, bool hide_icon) {
  GetTickCount();  // the machine runs from here on
  std::string program = machine.InstallBuilt("ZOPHIRET.EXE", "ZOPHIRET.EXE");
  // Written as an installer would, with rights the test's user may lack.
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n"
                     "\"ZOPHIRET\"=\"C:\\\\TESTS\\\\ZOPHIRET.EXE\"\n";
  if (hide_icon)
    text += "\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\TORVELIN\\Parameters]\n"
            "\"HideTaskbarIcon\"=dword:00000001\n";
  std::string file = machine.dir() + "/tray.reg";
  std::ofstream(file) << text;
  ASSERT_EQ(program, "C:\\TESTS\\ZOPHIRET.EXE");
  std::string imported = Tool(machine, "registry import '" + file + "'");
  EXPECT_EQ(imported.find("machine:"), std::string::npos) << imported;
  machine.Restart();
  GetTickCount();  // joins the machine again: the session has started
}

// Waits until the tool lists the icon (the program is still starting).
std::string TrayOnceUp(const TestMachine& machine) {
  std::string listed;
  for (int i = 0; i < 100; ++i) {
    listed = Tool(machine, "tray");
    if (listed.find("Orba Lis") != std::string::npos) break;
    Sleep(50);
  }
  return listed;
}

class TrayOnMachine : public ::testing::TestWithParam<const char*> {};

TEST_P(TrayOnMachine, ARightClickShowsTheMenuAndPropertiesAsksForTheSettingsSheet) {
  TestMachine machine{{.personality = GetParam()}};
  InstallAndRestart(machine, false);
  EXPECT_NE(TrayOnceUp(machine).find("100 window"), std::string::npos);
  g_settings = RegisterWindowMessageA("TORVELIN: Change settings");
  WNDCLASSA wc{};
  wc.lpfnWndProc = Listener;
  wc.lpszClassName = "TrayTestListener";
  RegisterClassA(&wc);
  HWND listener = CreateWindowExA(0, "TrayTestListener", "listener", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                  nullptr);
  ASSERT_NE(listener, nullptr);
  EXPECT_NE(Tool(machine, "tray click 100 right").find("clicked"), std::string::npos);
  std::string menu;
  for (int i = 0; i < 100 && menu.find("Properties") == std::string::npos; ++i) {
    Sleep(50);
    menu = Tool(machine, "menu");
  }
  EXPECT_NE(menu.find("101 \"Open\" enabled default"), std::string::npos) << menu;
  EXPECT_NE(menu.find("102 \"Diagnostics...\" grayed"), std::string::npos) << "no diagnostics agent: " << menu;
  EXPECT_NE(Tool(machine, "menu pick 102").find("grayed"), std::string::npos) << "a grayed item is not chosen";
  EXPECT_NE(Tool(machine, "menu pick 200").find("picked item 200"), std::string::npos);
  for (int i = 0; i < 100 && g_heard == 0; ++i) Pump(50);
  EXPECT_EQ(g_heard, 1);
  EXPECT_EQ(g_lparam, 515);
  EXPECT_NE(Tool(machine, "menu").find("no menu open"), std::string::npos);
  DestroyWindow(listener);
  UnregisterClassA("TrayTestListener", nullptr);
}

INSTANTIATE_TEST_SUITE_P(Platforms, TrayOnMachine, ::testing::Values("windows98", "nt4"));

TEST(TrayOnMachine, AUserWithoutRightsIsToldSoAndAHiddenIconStillClosesOnRequest) {
  TestMachine machine{{.personality = "nt4", .user_is_admin = false}};
  InstallAndRestart(machine, true);
  // Its channel answers while it runs, with no icon to show.
  CNamedPipe client(kTrayPipeName, kTrayPipeBufferSize);
  bool started = false;
  for (int i = 0; i < 100 && !(started = client.Start(FALSE)); ++i) Sleep(50);
  ASSERT_TRUE(started);
  EXPECT_NE(Tool(machine, "tray").find("no notification icons"), std::string::npos);
  EXPECT_EQ(Tool(machine, "objects").find("mutex IsAdminMutex"), std::string::npos) << "not an administrator";
  std::uint32_t close = kPipeCloseRequest;
  DWORD n = 0;
  ASSERT_TRUE(client.Write(&close, sizeof close, &n));
  client.Close();
  std::string status;
  for (int i = 0; i < 100; ++i) {
    status = Tool(machine, "status");
    if (status.find("ZOPHIRET") == std::string::npos) break;
    Sleep(50);
  }
  EXPECT_EQ(status.find("ZOPHIRET"), std::string::npos) << status;
}

}  // namespace
