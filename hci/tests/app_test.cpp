// KAVRIM.DLL loaded into real processes: its exports, the start-up's
// serialisation, the memory-error monitor's one owner, the shut-down's pulse
// and the self-reference.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>

#include "device_change.h"
#include "devnode.h"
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
    // Both events exist before the helper looks for them.
    HANDLE loaded_event = CreateEventA(nullptr, TRUE, FALSE, loaded.c_str());
    HANDLE release_event = CreateEventA(nullptr, TRUE, FALSE, release.c_str());
    Loaded result{StartAs(windows_path, "load \"" + loaded + "\" \"" + release + "\""), release_event};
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

// The claim belongs to a live process: after the alert program dies
// without its shut-down, the next alert program runs the monitor.
TEST_F(Library, AClaimOfADeadAlertProgramIsTakenOverByTheNext) {
  Loaded other = Load("C:\\TESTS\\HOST.EXE");  // keeps the shared data
  Loaded crashing = Load("C:\\AGENT\\TORVELIN.EXE");
  EXPECT_EQ(Shared().monitor_active, 1u);
  ASSERT_TRUE(TerminateProcess(crashing.process.hProcess, 9));
  CloseHandle(crashing.release);
  EXPECT_EQ(TestMachine::Finish(crashing.process), 9u);

  Loaded next = Load("C:\\AGENT2\\TORVELIN.EXE");
  EXPECT_EQ(Shared().monitor_active, 1u);
  // It owns the monitor: its end gives the flag up.
  EXPECT_EQ(next.Release(), 0u);
  EXPECT_EQ(Shared().monitor_active, 0u);
  EXPECT_EQ(other.Release(), 0u);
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
  // A pulse reaches only the threads waiting at that moment: in virtual
  // time this sleep ends once every other thread waits, ours among them.
  Sleep(1);
  EXPECT_EQ(host.Release(), 0u);  // also shows that FreeLibrary left the library loaded
  ASSERT_EQ(WaitForSingleObject(changed, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(changed, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(changes.load(), 1);
  ours.Stop();
  CloseHandle(changed);
}

}  // namespace

namespace {

// A shut-down of another process: its device-change thread stops and
// pulses the shared event.
void PulseFromAnotherShutDown() {
  DeviceChangeThread other;
  ASSERT_TRUE(other.Start([] {}));
  Sleep(100);  // a pulse wakes only the threads that wait by then
  other.Stop();
}

// The application object's start-up on each platform, with the drivers a
// machine may have: each open that finds its driver keeps a handle, the
// opens of what is missing fail and start-up goes on; SMARTVSD stands in for
// the drive-failure driver only without it; on Windows NT the device-info
// message is registered only with the maker's driver.
TEST(ApplicationObject, OpensWhatDriversThereAreOnEveryPlatform) {
  // What a machine may have: the BIOS-services driver (loaded when opened),
  // the drive-failure and device-node drivers (static, in SYSTEM.INI), the
  // system's SMARTVSD, the maker's NT driver.
  enum Driver { kQuilbrax = 1, kNimbarko = 2, kWexpod = 4, kSmartVsd = 8, kClientManagement = 16 };
  struct Case {
    const char* personality;
    int installed;
    bool main, dfp, smart, devnode, vwin32, message;
  } const cases[] = {
      {"windows95", 0, false, false, false, false, true, true},
      {"windows98", 0, false, false, false, false, true, true},
      {"windows98", kQuilbrax | kNimbarko | kWexpod | kSmartVsd, true, true, false, true, true, true},
      {"windows95", kQuilbrax | kNimbarko | kWexpod, true, true, false, true, true, true},
      {"windows98", kQuilbrax | kSmartVsd, true, false, true, false, true, true},
      {"nt4", 0, false, false, false, false, false, false},
      {"nt4", kClientManagement, true, false, false, false, false, true},
      {"windows2000", kClientManagement, true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.personality) + " with drivers " + std::to_string(c.installed));
    testing_machine::TestMachine machine{{.personality = c.personality}};
    std::string system = machine.dir() + "/C/WINDOWS/SYSTEM";
    std::filesystem::create_directories(system + "/IOSUBSYS");
    std::ofstream ini(machine.dir() + "/C/WINDOWS/SYSTEM.INI");
    ini << "[386Enh]\ndevice=*vmm\n";
    if (c.installed & kQuilbrax) std::filesystem::create_symlink(QUILBRAX_FILE, system + "/QUILBRAX.VXD");
    // The drive-failure driver by a stand-in that only opens; the device-node driver itself.
    for (auto [driver, file, name] :
         {std::tuple{kNimbarko, "FAKE_NIMBARKO.VXD", "NIMBARKO"}, std::tuple{kWexpod, "WEXPOD.VXD", "WEXPOD"}}) {
      if (!(c.installed & driver)) continue;
      std::filesystem::copy_file(BuildBin() + "/" + file, system + "/" + name + ".VXD");
      ini << "device=" << name << ".VXD\n";
    }
    ini.close();
    if (c.installed & kSmartVsd) std::ofstream{system + "/IOSUBSYS/SMARTVSD.VXD"};
    if (c.installed & kClientManagement) {
      std::filesystem::create_directories(machine.dir() + "/C/WINNT/SYSTEM32/DRIVERS");
      std::ofstream{machine.dir() + "/C/WINNT/SYSTEM32/DRIVERS/VRNClntMgmt.sys"};
    }
    SharedEccState shared{};
    CKavrimApp app(&shared);
    EXPECT_EQ(&KavrimApp(), &app);
    EXPECT_TRUE(app.InitInstance());
    EXPECT_EQ(app.m_hMainDriver != INVALID_HANDLE_VALUE, c.main);
    EXPECT_EQ(app.m_hDfpDriver != INVALID_HANDLE_VALUE, c.dfp);
    EXPECT_EQ(app.m_hSmartDriver != INVALID_HANDLE_VALUE, c.smart);
    EXPECT_EQ(app.m_hDevNodeDriver != INVALID_HANDLE_VALUE, c.devnode);
    EXPECT_EQ(app.m_hVwin32 != INVALID_HANDLE_VALUE, c.vwin32);
    EXPECT_EQ(app.m_hMcaDriver, INVALID_HANDLE_VALUE);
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
    for (HANDLE driver : {app.m_hMainDriver, app.m_hDfpDriver, app.m_hSmartDriver, app.m_hDevNodeDriver,
                          app.m_hVwin32, app.m_hMcaDriver})
      EXPECT_EQ(driver, INVALID_HANDLE_VALUE);
    EXPECT_EQ(app.m_hEccMutex, nullptr);
    for (int slot = 0; slot < kSubsystemSlotCount; ++slot) EXPECT_EQ(app.m_pObjects[slot], nullptr) << slot;
    EXPECT_EQ(app.m_pEcc, nullptr);
  }
}

// Waits until the application object's device-change thread has run its
// turn: the outside SCSI library's mark is the last it sets.
bool TurnDone(CKavrimApp& app) {
  for (int i = 0; i < 500; ++i) {
    if (app.m_staleMarks->Take(StaleMarks::kScsiCache)) return true;
    Sleep(10);
  }
  return false;
}

// Another process's shut-down pulses the shared event: the families that
// describe devices go stale once per pulse and the thread waits again.
TEST(ApplicationObject, AnotherShutDownMakesTheDeviceFamiliesStaleOncePerPulse) {
  for (const char* personality : {"windows98", "nt4"}) {
    SCOPED_TRACE(personality);
    // Virtual time: a sleep ends only once every thread waits.
    testing_machine::TestMachine machine{{.personality = personality, .virtual_clock = true}};
    SharedEccState shared{};
    CKavrimApp app(&shared);
    app.InitInstance();
    for (int pulse = 0; pulse < 2; ++pulse) {
      SCOPED_TRACE(pulse);
      PulseFromAnotherShutDown();
      EXPECT_TRUE(TurnDone(app));
      for (auto family : {StaleMarks::kPointingDevices, StaleMarks::kKeyboards, StaleMarks::kUsbTopology,
                          StaleMarks::kIdeDrives}) {
        EXPECT_TRUE(app.m_staleMarks->Take(family)) << family;
        EXPECT_FALSE(app.m_staleMarks->Take(family)) << family;
      }
    }
    app.ExitInstance();
  }
}

// On Windows 9x a device change makes the next reader of the
// configuration-manager tree see the tree as it is now, and shut-down frees
// the tree.
TEST(ApplicationObject, ADeviceChangeRebuildsTheTreeAndShutDownFreesIt) {
  testing_machine::TestMachine machine{{.personality = "windows98", .virtual_clock = true}};
  SharedEccState shared{};
  CKavrimApp app(&shared);
  app.InitInstance();
  CDynConfig* config = nullptr;
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  CDynConfigEnum* node = config->GetNode(4);
  ASSERT_NE(node, nullptr);
  DWORD before = node->m_dwStatus;
  std::string path = std::string(kConfigManagerEnum) + "\\" + static_cast<const char*>(node->m_strDevnodeKey);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_DYN_DATA, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  DWORD after = before ^ 0x400;  // the device changed its state
  ASSERT_EQ(RegSetValueExA(key, "Status", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&after), sizeof after),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  EXPECT_EQ(config->GetNode(4)->m_dwStatus, before);  // nothing told the library yet

  PulseFromAnotherShutDown();
  ASSERT_TRUE(TurnDone(app));
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  EXPECT_EQ(config->GetNode(4)->m_dwStatus, after);
  EXPECT_EQ(config->GetBuildCount(), 2);

  app.ExitInstance();
  // A tree read after shut-down is a new one.
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  EXPECT_EQ(config->GetBuildCount(), 1);
  FreeDynConfig();
}

// With a machine-check driver present, start-up hands it the poll event
// (the driver signals what it got) and keeps the event; Windows NT never
// opens the driver for it.
TEST(ApplicationObject, HandsThePollEventToTheMachineCheckDriver) {
  for (const char* personality : {"windows98", "nt4"}) {
    SCOPED_TRACE(personality);
    testing_machine::TestMachine machine{{.personality = personality}};
    std::filesystem::create_directories(machine.dir() + "/C/WINDOWS/SYSTEM");
    std::filesystem::copy_file(BuildBin() + "/FAKEHALV.VXD", machine.dir() + "/C/WINDOWS/SYSTEM/HALVOREX.VXD");
    bool nine_x = std::string(personality) == "windows98";
    SharedEccState shared{};
    CKavrimApp app(&shared);
    app.InitInstance();
    EXPECT_EQ(app.m_hMcaDriver != INVALID_HANDLE_VALUE, nine_x);
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, kHalvorexPollEventName);
    EXPECT_EQ(event != nullptr, nine_x);
    if (event != nullptr) {
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
      CloseHandle(event);
    }
    app.ExitInstance();
    EXPECT_EQ(app.m_hMcaDriver, INVALID_HANDLE_VALUE);
  }
}

}  // namespace
