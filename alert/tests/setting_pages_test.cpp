// The Backup and Version pages' findings: the backup products each platform
// knows, and the version text from the library's version resource and the
// program file's date.
#include <gtest/gtest.h>
#include <utime.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "setting_sheet.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Runs the Backup and Version pages' static checks against a test machine whose state is set up
// first: registry keys, running processes, a service and a mutex for the backup check, a dated
// program file and an App Paths entry for the version text. The backup tests are tables that
// ExpectBackup walks, building a new machine for each row and taking its processes down
// afterwards. The helpers write to the registry without naming a machine, so the TestMachine is
// constructed before they are called.
void SetEnable(const char* key, DWORD enable) {
  HKEY smart = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &smart, nullptr), 0);
  RegSetValueExA(smart, "Enable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
  RegCloseKey(smart);
}

// A program of the machine running under `name`: the test helper, asleep.
PROCESS_INFORMATION RunProgram(TestMachine& machine, const char* name) {
  std::string helper = std::filesystem::path(testing_machine::HelperPath()).filename();
  std::string command = machine.InstallBuilt(helper, name) + " sleep 100000";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // EXPECT, not ASSERT, because gtest's ASSERT macros need a function returning void. The caller
  // owns the returned process and must end it, since the helper sleeps far longer than a test.
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  return info;
}

// A service of the machine that runs until stopped.
void RunService(TestMachine& machine, const char* name) {
  std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
  HKEY key = nullptr;
  std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  for (auto [value_name, value] : {std::pair{"Type", DWORD{SERVICE_WIN32_OWN_PROCESS}},
                                   std::pair{"Start", DWORD{SERVICE_DEMAND_START}}, std::pair{"ErrorControl", DWORD{1}}})
    RegSetValueExA(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  // The size counts the terminating null, as registry strings require.
  RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()), image.size() + 1);
  RegCloseKey(key);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(StartServiceA(service, 0, nullptr));
  // Running once it says so.
  SERVICE_STATUS status{};
  // StartServiceA can return while the service is still starting, so the state is polled, at most
  // 500 times with 10 ms between. A failed query ends the loop early and the check below then
  // reports the state.
  for (int i = 0; i < 500 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_RUNNING; ++i) Sleep(10);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

constexpr char kArcSolo[] = "Software\\Cheyenne\\ARCsolo\\CurrentVersion\\ASEngine\\SmartDrive";
constexpr char kCheyenneBackup[] = "Software\\Cheyenne\\Backup\\CurrentVersion\\CBEngine\\SmartDrive";
constexpr char kArcServe[] = "Software\\Cheyenne\\ARCserve\\CurrentVersion\\ASDM32\\SmartDrive";

// One row: what exists on the machine and whether a backup product should be found. Each key is
// paired with its "Enable" value; a null service or mutex means none is made.
struct BackupCase {
  const char* what;
  const char* personality;
  std::vector<std::pair<const char*, DWORD>> keys;
  std::vector<const char*> processes;
  const char* service;
  const char* mutex;
  bool detected;
};

// The program learns its platform once per process: a test for each.
void ExpectBackup(const std::vector<BackupCase>& cases) {
  for (const BackupCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows of one call must share a personality; a mixed table would judge later rows by the
    // first row's platform.
    TestMachine machine(Options{.personality = c.personality});
    for (const auto& [key, enable] : c.keys) SetEnable(key, enable);
    std::vector<PROCESS_INFORMATION> running;
    for (const char* name : c.processes) running.push_back(RunProgram(machine, name));
    if (c.service != nullptr) RunService(machine, c.service);
    // A named mutex lasts while a handle to it is open, so this one is held across the check and
    // closed before the next row, which may expect it absent.
    HANDLE mutex = c.mutex != nullptr ? CreateMutexA(nullptr, FALSE, c.mutex) : nullptr;
    EXPECT_EQ(CSettingBackupPage::IsProactiveBackupActive() != FALSE, c.detected);
    if (mutex != nullptr) CloseHandle(mutex);
    for (PROCESS_INFORMATION& process : running) {
      TerminateProcess(process.hProcess, 0);
      TestMachine::Finish(process);
    }
  }
}

// An enabled ARCsolo key decides alone: with it at 1, a running CBENGINE.EXE is ignored even
// though its own key is 1. With it at 0, the same engine and key are detected.
TEST(BackupPage, TheProductsOfWindows9xAreKnownByTheirProcessesAndKeys) {
  ExpectBackup({
      {"nothing", "windows98", {}, {}, nullptr, nullptr, false},
      {"the SMART client's process", "windows98", {}, {"BEDFPSVC.EXE"}, nullptr, nullptr, true},
      {"ARCsolo enabled: only its engine counts", "windows98", {{kArcSolo, 1}, {kCheyenneBackup, 1}}, {"CBENGINE.EXE"},
       nullptr, nullptr, false},
      {"ARCsolo's engine", "windows98", {{kArcSolo, 1}}, {"ASENGINE.EXE"}, nullptr, nullptr, true},
      {"ARCsolo off, the backup engine", "windows98", {{kArcSolo, 0}, {kCheyenneBackup, 1}}, {"CBENGINE.EXE"}, nullptr,
       nullptr, true},
      {"an engine without its key", "windows98", {}, {"CBENGINE.EXE"}, nullptr, nullptr, false},
  });
}

// BEDFPSVC.EXE as a plain process counts on 9x but not here, and ARCserve needs both its enabled
// key and its mutex.
TEST(BackupPage, TheProductsOfWindowsNtAreKnownByTheirServicesKeysAndMutex) {
  ExpectBackup({
      {"nothing", "nt4", {}, {}, nullptr, nullptr, false},
      {"the SMART client's other service", "nt4", {}, {}, "SMARTClient", nullptr, true},
      {"the SMART client's process on NT", "nt4", {}, {"BEDFPSVC.EXE"}, nullptr, nullptr, false},
      {"ARCserve with its mutex", "nt4", {{kArcServe, 1}}, {}, nullptr, "ASDM32Mutex", true},
      {"ARCserve without", "nt4", {{kArcServe, 1}}, {}, nullptr, nullptr, false},
  });
}

// The program file, last written on 22 August 2003 at noon (UTC).
std::string ProgramFile(TestMachine& machine) {
  std::string file = machine.dir() + "/C/TESTS/TORVELIN.EXE";
  std::filesystem::create_directories(machine.dir() + "/C/TESTS");
  // The temporary stream closes at the end of this statement, so the later time stamp is not
  // overwritten by a delayed write.
  std::ofstream(file) << "program";
  utimbuf times{1061553600, 1061553600};
  ::utime(file.c_str(), &times);
  return "C:\\TESTS\\TORVELIN.EXE";
}

// Creating an existing key just opens it, so each call replaces the folder set before.
void SetAppPath(const char* folder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Torvelin.exe",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), std::strlen(folder) + 1);
  RegCloseKey(key);
}

TEST(VersionPage, TheLibrarysProductVersionThroughTheShortPathAndTheProgramsDate) {
  TestMachine machine;
  std::string program = ProgramFile(machine);
  // Without a library version only the number drops out; the two spaces before the date stay.
  EXPECT_EQ(std::string(CSettingVersionPage::VersionText(program.c_str())), "Version  8-22-2003") << "no App Paths entry";

  std::filesystem::create_directories(machine.dir() + "/C/Program Files/HwAgent");
  std::filesystem::create_symlink(KAVRIM_FILE, machine.dir() + "/C/Program Files/HwAgent/KAVRIM.DLL");
  SetAppPath("C:\\Program Files\\HwAgent");
  EXPECT_EQ(std::string(CSettingVersionPage::VersionText(program.c_str())), "Version 5.1  8-22-2003");
  SetAppPath("C:\\Program Files\\HwAgent\\;C:\\WINDOWS");
  EXPECT_EQ(std::string(CSettingVersionPage::VersionText(program.c_str())), "Version 5.1  8-22-2003")
      << "the first of a list, its backslash not doubled";
  // KAVRIM.DLL still lies in the earlier folder, so this also shows that the version is looked up
  // anew on each call.
  SetAppPath("C:\\Program Files\\Elsewhere");
  EXPECT_EQ(std::string(CSettingVersionPage::VersionText(program.c_str())), "Version  8-22-2003") << "no library there";
  EXPECT_EQ(std::string(CSettingVersionPage::VersionText("C:\\TESTS\\NONE.EXE")), "Version") << "no program file";
}

}  // namespace
