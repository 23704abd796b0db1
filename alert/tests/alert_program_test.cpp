// TORVELIN.EXE as a process of the machine, in virtual time: one instance
// only, /C and /L from other processes, the library refused with message
// 7001, a logoff that leaves it running, and the service layer on both
// platforms.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_folder.h"
#include "protocol.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

constexpr char kAgent[] = "C:\\AGENT\\TORVELIN.EXE";
constexpr char kTermination[] = "TORVELIN_SERVICE_TERMINATION";

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

class AlertProgram : public ::testing::Test {
 protected:
  explicit AlertProgram(const Options& options = {.virtual_clock = true}) : machine(options) {}

  // The program and, under the library's name, `library` in the agent's
  // folder, which its App Paths entry names.
  void Install(const char* library = "FAKEHCI.DLL") {
    std::string folder = machine.dir() + "/C/AGENT";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(BuildBin() + "/TORVELIN.EXE", folder + "/TORVELIN.EXE",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(folder + "/KAVRIM.DLL");
    if (library != nullptr) std::filesystem::copy_file(BuildBin() + "/" + library, folder + "/KAVRIM.DLL");
    ASSERT_EQ(SetAgentAppPath(), 0);
  }

  PROCESS_INFORMATION Start(const std::string& arguments) {
    std::string command = std::string(kAgent) + " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info));
    return info;
  }

  // Runs an instance to its end; its exit code.
  DWORD Run(const std::string& arguments) { return TestMachine::Finish(Start(arguments)); }

  // The frame's window, once the running instance (`process`; null: the
  // service's) has made it.
  static HWND WaitForFrame(HANDLE process) {
    for (int i = 0; i < 600; ++i) {
      if (HWND window = FindWindowA(nullptr, "Torvelin")) return window;
      if (process == nullptr) Sleep(1000);
      else if (WaitForSingleObject(process, 1000) == WAIT_OBJECT_0) return nullptr;
    }
    return nullptr;
  }

  static bool Exists(const char* event) {
    HANDLE handle = OpenEventA(SYNCHRONIZE, FALSE, event);
    if (handle == nullptr) return false;
    CloseHandle(handle);
    return true;
  }

  std::string Log() const {
    std::ifstream in(machine.dir() + "/machine.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TestMachine machine;
};

TEST_F(AlertProgram, OneInstanceRunsAndOtherRunsOnlyAskIt) {
  Install();
  PROCESS_INFORMATION agent = Start("/D debug");
  HWND frame = WaitForFrame(agent.hProcess);
  ASSERT_NE(frame, nullptr);
  // A second instance ends and leaves the first alone: no termination
  // event is made, let alone set.
  EXPECT_EQ(Run("-d DEBUG"), 0u);
  EXPECT_FALSE(Exists(kTermination));
  EXPECT_TRUE(IsWindow(frame));
  // /L asks the running one for its settings and ends at once.
  EXPECT_EQ(Run("/L"), 0u);
  EXPECT_TRUE(IsWindow(frame));
  EXPECT_EQ(WaitForSingleObject(agent.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // /C closes it, its poll threads joined.
  EXPECT_EQ(Run("/c"), 0u);
  EXPECT_EQ(TestMachine::Finish(agent), 0u);
  EXPECT_FALSE(IsWindow(frame));
}

TEST_F(AlertProgram, ALogoffLeavesTheAgentRunning) {
  Install();
  PROCESS_INFORMATION agent = Start("/D debug");
  HWND frame = WaitForFrame(agent.hProcess);
  ASSERT_NE(frame, nullptr);
  std::string text;
  proto::ToolMessage end{proto::kBroadcastWindow, WM_ENDSESSION, TRUE, 0, 1, 5000};
  machine.Tool(static_cast<int>(proto::Code::ToolMessage), "", text, &end, sizeof end);
  EXPECT_EQ(WaitForSingleObject(agent.hProcess, 300000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(IsWindow(frame));
  EXPECT_EQ(Run("/C"), 0u);
  EXPECT_EQ(TestMachine::Finish(agent), 0u);
}

TEST_F(AlertProgram, TheLibraryIsRefusedWithMessage7001WhenMissingOrOfAnotherVersion) {
  struct Row {
    const char* name;
    const char* library;
    bool message;
  };
  const Row rows[] = {
      {"missing", nullptr, true},
      {"another version", "FAKEOLD.DLL", true},
      {"without the entry points: no message", "TSTMOD.DLL", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Install(row.library);
    std::size_t before = Log().size();
    PROCESS_INFORMATION agent = Start("/D debug");
    if (row.message) {
      // The message box waits for its OK, as a person at the machine gives it.
      HWND box = nullptr;
      for (int i = 0; i < 1000 && box == nullptr; ++i) {
        box = FindWindowA("#32770", "Torvelin");
        if (box == nullptr) Sleep(10);
      }
      ASSERT_NE(box, nullptr);
      PostMessageA(box, WM_KEYDOWN, VK_RETURN, 0);
    }
    EXPECT_EQ(TestMachine::Finish(agent), 0u);
    std::string added = Log().substr(before);
    EXPECT_EQ(added.find("ERROR: KAVRIM.DLL could not be loaded.") != std::string::npos, row.message) << added;
    EXPECT_FALSE(Exists("EVENT: TORVELIN IS ALREADY RUNNING"));
  }
}

// ---- the service layer ----------------------------------------------------

class AlertService : public AlertProgram {
 protected:
  AlertService() : AlertProgram({.personality = "nt4", .virtual_clock = true}) {}

  // The service's key as the installer writes it.
  void InstallService() {
    Install();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TORVELIN", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    auto set = [&](const char* name, DWORD value) {
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    };
    set("Type", SERVICE_WIN32_OWN_PROCESS);
    set("Start", SERVICE_DEMAND_START);
    set("ErrorControl", 1);
    RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kAgent), sizeof kAgent);
    RegSetValueExA(key, "ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>("LocalSystem"), 12);
    RegCloseKey(key);
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    service = OpenServiceA(manager, "TORVELIN", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
  }

  ~AlertService() override {
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
  }

  SERVICE_STATUS Status() {
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    return status;
  }

  // Polls, in virtual time, until the service reads `state`.
  DWORD WaitForState(DWORD state) {
    for (int i = 0; i < 1200 && Status().dwCurrentState != state; ++i) Sleep(100);
    return Status().dwCurrentState;
  }

  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
};

TEST_F(AlertService, StartsAsAServiceRunsItsFrameAndStopsOnAStop) {
  InstallService();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  ASSERT_EQ(WaitForState(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status = Status();
  EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(status.dwCheckPoint, 0u);
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  HWND frame = WaitForFrame(nullptr);
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The handler has run: the stop is under way, or already done when the
  // frame closed before the handler's return reached the manager.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED)
      << status.dwCurrentState;
  EXPECT_EQ(WaitForState(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(IsWindow(frame));
}

TEST_F(AlertService, AStopDuringStartUpStopsTheServiceOnceTheFrameIsThere) {
  InstallService();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  // Running is reported before the main thread has seen it and made its
  // frame; whether the frame is there by now depends on which of the two
  // threads ran first, so the stop is sent at once either way.
  ASSERT_EQ(WaitForState(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitForState(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(FindWindowA(nullptr, "Torvelin"), nullptr);
}

TEST_F(AlertService, ASecondStartOfTheProgramLeavesTheServiceRunning) {
  InstallService();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  ASSERT_EQ(WaitForState(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_NE(WaitForFrame(nullptr), nullptr);
  EXPECT_EQ(Run(""), 0u);
  Sleep(5000);
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(WaitForState(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(AlertService, TheMachinesStopEndsTheServiceCleanly) {
  InstallService();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  ASSERT_EQ(WaitForState(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_NE(WaitForFrame(nullptr), nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  service = manager = nullptr;
  machine.Restart();
  EXPECT_NE(Log().find("TORVELIN.EXE ended, exit code 0"), std::string::npos) << Log();
}

TEST_F(AlertProgram, OnWindows9xItIsAServiceProcessThatCEnds) {
  Install();
  PROCESS_INFORMATION agent = Start("");
  ASSERT_NE(WaitForFrame(agent.hProcess), nullptr);
  EXPECT_TRUE(Exists(kTermination));
  EXPECT_EQ(Run("/C"), 0u);
  EXPECT_EQ(TestMachine::Finish(agent), 0u);
}

}  // namespace
