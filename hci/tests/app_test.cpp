// KAVRIM.DLL loaded into real processes: its exports, the start-up's
// serialisation, the memory-error monitor's one owner, the shut-down's pulse
// and the self-reference.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "device_change.h"
#include "kavrim.h"
#include "kavrim_app.h"
#include "probe.h"
#include "shared_state.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Virtual time: the waits that must not end run out at once.
class Library : public ::testing::Test {
 protected:
  Library() {
    std::filesystem::create_directories(machine.dir() + "/C/WINDOWS/SYSTEM");
    std::filesystem::copy_file(BuildBin() + "/KAVRIM.DLL", machine.dir() + "/C/WINDOWS/SYSTEM/KAVRIM.DLL");
  }

  // Starts the helper as the program `windows_path` (a folder of C: and a
  // file name) with the arguments.
  PROCESS_INFORMATION StartAs(const std::string& windows_path, const std::string& arguments) {
    std::string linux_path = machine.dir() + "/C/" + windows_path.substr(3);
    for (char& ch : linux_path)
      if (ch == '\\') ch = '/';
    std::filesystem::create_directories(std::filesystem::path(linux_path).parent_path());
    std::filesystem::copy_file(BuildBin() + "/hci_test_helper", linux_path,
                               std::filesystem::copy_options::overwrite_existing);
    std::string command = windows_path + " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info))
        << GetLastError();
    return info;
  }

  // A process that has loaded the library and keeps it until Release().
  struct Loaded {
    PROCESS_INFORMATION process;
    HANDLE release;
    DWORD Release() {
      SetEvent(release);
      CloseHandle(release);
      return TestMachine::Finish(process);
    }
  };

  Loaded Load(const std::string& windows_path) {
    static int count = 0;
    std::string loaded = "loaded " + std::to_string(count);
    std::string release = "release " + std::to_string(count++);
    HANDLE loaded_event = CreateEventA(nullptr, TRUE, FALSE, loaded.c_str());
    Loaded result{StartAs(windows_path, "load \"" + loaded + "\" \"" + release + "\""),
                  CreateEventA(nullptr, TRUE, FALSE, release.c_str())};
    EXPECT_EQ(WaitForSingleObject(loaded_event, 2 * kInitializationWaitMs), WAIT_OBJECT_0);
    CloseHandle(loaded_event);
    return result;
  }

  // A process that holds the initialization mutex, as one inside its
  // start-up does.
  PROCESS_INFORMATION HoldInitialization() {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "holder ready");
    PROCESS_INFORMATION holder =
        machine.StartHelper("hold-mutex \"" + std::string(kInitializationMutexName) + "\" \"holder ready\"");
    EXPECT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    CloseHandle(ready);
    return holder;
  }

  // The library's shared data as every process sees it.
  SharedEccState Shared() {
    SharedEccState state{};
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "ModuleSharedData_KAVRIM.DLL");
    if (mapping == nullptr) return state;
    auto* view = static_cast<const SharedEccState*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (view != nullptr) state = *view;
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return state;
  }

  TestMachine machine{{.virtual_clock = true}};
};

TEST_F(Library, ExportsAreFoundByNameAndRemoveTheirArguments) {
  HMODULE library = LoadLibraryA("KAVRIM.DLL");
  ASSERT_NE(library, nullptr) << GetLastError();
  auto get_version = reinterpret_cast<PFN_CHCIGetVersion>(reinterpret_cast<void*>(GetProcAddress(library, "CHCIGetVersion")));
  auto request = reinterpret_cast<PFN_CHCIRequest>(reinterpret_cast<void*>(GetProcAddress(library, "CHCIRequest")));
  ASSERT_NE(get_version, nullptr);
  ASSERT_NE(request, nullptr);
  DWORD version = 0;
  EXPECT_EQ(get_version(&version), 0u);
  EXPECT_EQ(version, 0x00050001u);
  uint8_t ac_line = 0xEE;
  // Many calls through the exact types: a callee that left its arguments
  // would move the stack a little further each time.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(request(HCI_OP_GET, HCI_CLASS_AC_LINE, 0, 1, nullptr, &ac_line), 10u);
  EXPECT_EQ(request(5, 0, 0, 0, nullptr, &ac_line), 1u);
  EXPECT_EQ(ac_line, 0xEE);
  FreeLibrary(library);
}

TEST_F(Library, ASecondProcessWaitsForTheFirstOnesStartUp) {
  PROCESS_INFORMATION holder = HoldInitialization();

  HANDLE loaded = CreateEventA(nullptr, TRUE, FALSE, "loaded");
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "release");
  PROCESS_INFORMATION second = StartAs("C:\\TESTS\\HOST.EXE", "load loaded release");
  EXPECT_EQ(WaitForSingleObject(loaded, 5000), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(holder.hProcess, 1));  // its start-up ends, here by its death
  EXPECT_EQ(WaitForSingleObject(loaded, 20000), WAIT_OBJECT_0);
  SetEvent(release);
  EXPECT_EQ(TestMachine::Finish(second), 0u);
  TestMachine::Finish(holder);
  CloseHandle(loaded);
  CloseHandle(release);
}

TEST_F(Library, AHungStartUpDoesNotKeepTheLibraryOutForEver) {
  PROCESS_INFORMATION holder = HoldInitialization();
  DWORD before = GetTickCount();
  Loaded second = Load("C:\\TESTS\\HOST.EXE");
  EXPECT_GE(GetTickCount() - before, kInitializationWaitMs);
  EXPECT_EQ(second.Release(), 0u);
  TerminateProcess(holder.hProcess, 1);
  TestMachine::Finish(holder);
}

TEST_F(Library, OnlyTheAlertProgramsProcessStartsTheMonitorAndOnlyOnce) {
  Loaded other = Load("C:\\TORVELIN\\ZOPHIRET.EXE");  // the word in a folder name only
  EXPECT_EQ(Shared().monitor_active, 0u);
  for (uint8_t state : Shared().module_state) EXPECT_EQ(state, kModuleNotMonitored);

  Loaded alert = Load("C:\\AGENT\\TORVELIN.EXE");
  EXPECT_EQ(Shared().monitor_active, 1u);
  Loaded second_alert = Load("C:\\AGENT2\\TORVELIN.EXE");
  // The second did not take the monitor over, so its end leaves the flag.
  EXPECT_EQ(second_alert.Release(), 0u);
  EXPECT_EQ(Shared().monitor_active, 1u);
  EXPECT_EQ(other.Release(), 0u);
  EXPECT_EQ(Shared().monitor_active, 1u);

  EXPECT_EQ(alert.Release(), 0u);
  EXPECT_EQ(Shared().monitor_active, 0u);
}

TEST_F(Library, AShutDownPulsesTheOtherProcessesOnce) {
  std::atomic<int> changes{0};
  DeviceChangeThread ours;  // as another process's library waits
  HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(ours.Start([&] {
    ++changes;
    SetEvent(changed);
  }));
  Loaded host = Load("C:\\TESTS\\HOST.EXE");
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(host.Release(), 0u);  // also shows that FreeLibrary left the library loaded
  ASSERT_EQ(WaitForSingleObject(changed, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(changed, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(changes.load(), 1);
  ours.Stop();
  CloseHandle(changed);
}

}  // namespace

namespace {

// The application object's start-up on each platform while no driver of
// the system exists: every open fails, start-up goes on, and on Windows NT
// the device-info message is registered only with the maker's driver.
TEST(ApplicationObject, StartsUpWithoutDriversOnEveryPlatform) {
  struct Case {
    const char* personality;
    bool message;
  } const cases[] = {{"windows95", true}, {"windows98", true}, {"nt4", false}, {"windows2000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.personality);
    testing_machine::TestMachine machine{{.personality = c.personality}};
    SharedEccState shared{};
    CKavrimApp app(&shared);
    EXPECT_TRUE(app.InitInstance());
    for (HANDLE driver : {app.m_hMainDriver, app.m_hDfpDriver, app.m_hSmartDriver, app.m_hDevNodeDriver,
                          app.m_hVwin32, app.m_hMcaDriver})
      EXPECT_EQ(driver, INVALID_HANDLE_VALUE);
    if (c.message) {
      EXPECT_NE(app.m_nDeviceInfoMessage, 0u);
      EXPECT_EQ(app.m_nDeviceInfoMessage, RegisterWindowMessageA(kDeviceInfoMessageName));
    } else {
      EXPECT_EQ(app.m_nDeviceInfoMessage, 0u);
    }
    EXPECT_NE(app.m_hEccMutex, nullptr);
    EXPECT_FALSE(app.OwnsEccMonitor());  // not the alert program
    for (int slot = 0; slot < kSubsystemSlotCount; ++slot) EXPECT_NE(app.m_pObjects[slot], nullptr) << slot;
    EXPECT_NE(app.m_pEcc, nullptr);

    app.ExitInstance();
    EXPECT_EQ(app.m_hEccMutex, nullptr);
    for (int slot = 0; slot < kSubsystemSlotCount; ++slot) EXPECT_EQ(app.m_pObjects[slot], nullptr) << slot;
    EXPECT_EQ(app.m_pEcc, nullptr);
  }
}

}  // namespace
