// The application object's help routing and the service layer's calls on
// other services, in this process on a machine in virtual time.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "alert_app.h"
#include "program_globals.h"
#include "service_helper.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

std::string Log(const TestMachine& machine) {
  std::ifstream in(machine.dir() + "/machine.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AlertApp, HelpGoesToThePlatformWhileTheTrayProgramsPipeIsAbsent) {
  TestMachine machine;
  CAlertApp app;
  app.WinHelp(0x1234, HELP_CONTEXT);
  EXPECT_NE(Log(machine).find("WinHelp \"Orbdoc3.hlp\" command 1 data 4660"), std::string::npos) << Log(machine);
}

HelpRequest g_forwarded{};
HANDLE g_forwardedEvent = nullptr;

void WINAPI RecordHelp(void* message, CNamedPipe* connection) {
  if (connection->LastCount() >= sizeof g_forwarded) std::memcpy(&g_forwarded, message, sizeof g_forwarded);
  SetEvent(g_forwardedEvent);
}

TEST(AlertApp, HelpGoesToTheTrayProgramsPipeWhileItServes) {
  for (const char* personality : {"windows98", "nt4"}) {
    SCOPED_TRACE(personality);
    TestMachine machine({.personality = personality, .virtual_clock = true});
    g_forwarded = {};
    g_forwardedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CNamedPipe tray(kTrayPipeName, kTrayPipeBufferSize);
    tray.SetCallback(RecordHelp);
    ASSERT_TRUE(tray.Start(TRUE));
    CAlertApp app;
    app.WinHelp(0x1234, HELP_CONTEXT);
    ASSERT_EQ(WaitForSingleObject(g_forwardedEvent, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(g_forwarded.type, 0u);
    EXPECT_EQ(g_forwarded.data, 0x1234u);
    EXPECT_EQ(g_forwarded.command, static_cast<std::uint32_t>(HELP_CONTEXT));
    EXPECT_STREQ(g_forwarded.file, "Orbdoc3.hlp");
    EXPECT_EQ(Log(machine).find("WinHelp \"Orbdoc3.hlp\""), std::string::npos) << "not shown by the service itself";
    tray.Close();
    CloseHandle(g_forwardedEvent);
  }
}

TEST(ServiceHelper, OtherServicesAreStartedAndStoppedAndOneThatHangsIsGivenUpAfterAMinute) {
  TestMachine machine({.personality = "nt4", .virtual_clock = true});
  std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE") + " pending";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\SlowSvc", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  for (auto [name, value] : {std::pair{"Type", DWORD{SERVICE_WIN32_OWN_PROCESS}},
                             std::pair{"Start", DWORD{SERVICE_DEMAND_START}}, std::pair{"ErrorControl", DWORD{1}}})
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()), image.size() + 1);
  RegCloseKey(key);
  HANDLE go = CreateEventA(nullptr, TRUE, TRUE, "svc go");
  HANDLE may_stop = CreateEventA(nullptr, TRUE, FALSE, "svc may stop");

  CServiceHelper helper("TORVELIN");
  EXPECT_EQ(helper.StartOtherService("SlowSvc"), 0u);
  EXPECT_TRUE(helper.IsServiceRunning("SlowSvc"));
  // It stays stop-pending until told: the helper gives up after a minute.
  DWORD start = GetTickCount();
  EXPECT_EQ(helper.StopOtherService("SlowSvc"), 0u);
  DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 60000u);
  EXPECT_LE(waited, 62000u);
  EXPECT_FALSE(helper.IsServiceRunning("SlowSvc"));
  SetEvent(may_stop);
  EXPECT_EQ(helper.StopOtherService("NoSuchService"), 5u);
  EXPECT_EQ(helper.StartOtherService("NoSuchService"), 5u);
  CloseHandle(go);
  CloseHandle(may_stop);
}

DWORD WINAPI RunTheService(LPVOID helper) {
  static_cast<CServiceHelper*>(helper)->RunService();
  return 0;
}

CServiceHelper* g_stopping = nullptr;
HANDLE g_stoppingThread = nullptr;

// The program closes at once: the service reports its stop while the
// handler that asked for it has yet to make its own report.
void CloseBeforeTheHandlerReports() {
  g_stopping->Stop();
  WaitForSingleObject(g_stoppingThread, 10000);
}

// A stop whose service ends before its handler reports, and a control that
// comes after the end: the service stays stopped.
TEST(ServiceHelper, AStopThatEndsTheServiceBeforeItsHandlerReportsLeavesItStopped) {
  TestMachine machine({.virtual_clock = true});
  CServiceHelper helper("LATETEST");
  g_stopping = &helper;
  g_stoppingThread = CreateThread(nullptr, 0, RunTheService, &helper, 0, nullptr);
  ASSERT_TRUE(helper.WaitForServiceStart());
  for (int i = 0; i < 100 && helper.Status().dwCurrentState != SERVICE_RUNNING; ++i) Sleep(10);
  ASSERT_EQ(helper.Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  g_pfnStopCallback = CloseBeforeTheHandlerReports;
  helper.ServiceCtrlHandler(SERVICE_CONTROL_STOP);
  ASSERT_EQ(WaitForSingleObject(g_stoppingThread, 0), WAIT_OBJECT_0);
  EXPECT_EQ(helper.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(helper.Status().dwCheckPoint, 0u);
  helper.ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE);
  helper.ServiceCtrlHandler(SERVICE_CONTROL_SHUTDOWN);
  EXPECT_EQ(helper.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  g_pfnStopCallback = nullptr;
  CloseHandle(g_stoppingThread);
}

// While a stop is pending, the service layer reports its progress every
// second with a wait hint that covers the next report, for as long as the
// stop's bound; then its stop shows as hung. In virtual time.
TEST(ServiceHelper, AStopPendingReportsRisingCheckPointsWithAWaitHintForABoundedTime) {
  TestMachine machine({.virtual_clock = true});
  CServiceHelper helper("STOPTEST");
  HANDLE service = CreateThread(nullptr, 0, RunTheService, &helper, 0, nullptr);
  ASSERT_TRUE(helper.WaitForServiceStart());
  for (int i = 0; i < 100 && helper.Status().dwCurrentState != SERVICE_RUNNING; ++i) Sleep(10);
  ASSERT_EQ(helper.Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  g_pfnStopCallback = nullptr;  // the program closes on its own time
  helper.ServiceCtrlHandler(SERVICE_CONTROL_STOP);
  SERVICE_STATUS status = helper.Status();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(status.dwWaitHint, kStopWaitHintMs);
  DWORD last = status.dwCheckPoint;
  // Looked at halfway between two reports, never at the instant of one.
  Sleep(kStopReportMs / 2);
  for (int second = 0; second < 10; ++second) {
    Sleep(kStopReportMs);
    status = helper.Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_GT(status.dwCheckPoint, last) << "second " << second;
    EXPECT_EQ(status.dwWaitHint, kStopWaitHintMs);
    last = status.dwCheckPoint;
  }
  // Past the bound the check point stands still.
  Sleep(kStopBoundMs);
  DWORD frozen = helper.Status().dwCheckPoint;
  Sleep(5 * kStopReportMs);
  EXPECT_EQ(helper.Status().dwCheckPoint, frozen);
  helper.Stop();
  EXPECT_EQ(WaitForSingleObject(service, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(helper.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseHandle(service);
}

}  // namespace
