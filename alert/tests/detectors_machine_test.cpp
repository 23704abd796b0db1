// The detectors on the frame's poll threads with the real library on the
// simulated machines, in virtual time: a device changed with `machine change`
// is raised at the next poll, once.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_folder.h"
#include "alert_settings.h"
#include "library_binding.h"
#include "main_frame.h"
#include "protocol.h"
#include "raised_alerts.h"
#include "test_machine.h"

using raised::Alert;
using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

class CRecordingFrame : public CMainFrame {
 public:
  explicit CRecordingFrame(CPresenceProbes& probes) : CMainFrame(&raised::Record, probes) {}
};

struct Platform {
  const char* name;
  const char* description;
  const char* personality;
};

// The agent's pieces the drive classes use, the library in the agent's
// folder that its App Paths entry names, and the library bound as the
// program binds it.
class Agent : public ::testing::TestWithParam<Platform> {
 protected:
  Agent() : machine(MachineOptions(GetParam())) {
    machine.InstallDriveStack(std::string(GetParam().personality) == "nt4", QUILBRAX_FILE);
    std::filesystem::create_directories(machine.dir() + "/C/AGENT");
    std::filesystem::copy_file(BuildBin() + "/KAVRIM.DLL", machine.dir() + "/C/AGENT/KAVRIM.DLL");
    EXPECT_EQ(SetAgentAppPath(), 0);
    // The drives every minute, as an administrator may set them.
    DWORD minutes = 1;
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAlertServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, "DrivePollFreq", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minutes), sizeof minutes);
    RegCloseKey(key);
    EXPECT_EQ(LoadHciLibrary(library), HciBinding::kBound);
    raised::Take();
  }

  ~Agent() override {
    if (frame != nullptr) frame->DestroyWindow();
    SetPresenceProbes(nullptr);
    g_pfnCHCIRequest = nullptr;
    g_pfnCHCIGetVersion = nullptr;
    if (library != nullptr) FreeLibrary(library);
  }

  static Options MachineOptions(const Platform& platform) {
    Options options;
    options.description = platform.description;
    options.personality = platform.personality;
    options.virtual_clock = true;
    return options;
  }

  void Change(const std::string& device, const std::string& key, const std::string& value) {
    ASSERT_EQ(machine.ChangeDevice(device, key, value), "");
  }

  // The machine's time runs on while this thread waits.
  static void RunFor(DWORD seconds) { Sleep(seconds * 1000); }

  TestMachine machine;
  HMODULE library = nullptr;
  // Probes of the test's own: the program's are asked once per process.
  CDevicePresenceProbes probes;
  CMainFrame* frame = nullptr;
};

// C: of IDE drive 0.
constexpr DWORD kDiskC = 1u << 2;

class IdeAgent : public Agent {};

TEST_P(IdeAgent, AFailingDriveIsRaisedAtTheNextPollOnce) {
  frame = new CRecordingFrame(probes);
  // The local messages' default follows the probes: the processor
  // temperature, IDE drives with SMART, an Ultra DMA mode selected, the
  // monitor's two, memory configuration and the master bit.
  CAlertParameters parameters;
  parameters.Open();
  DWORD bits = 0;
  EXPECT_EQ(parameters.GetEnableLocalAlertMsgFlag(&bits), 0u);
  EXPECT_EQ(bits, 0x2E7u);
  RunFor(181);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{}) << "every drive well, the CD-ROM not monitored";
  // The memory modules as first seen are kept.
  HKEY memory = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kAlertServiceKey) + "\\MemoryInfo").c_str(), 0, KEY_READ,
                          &memory),
            ERROR_SUCCESS);
  RegCloseKey(memory);
  Change("ide0.master", "failing", "true");
  RunFor(60);
  EXPECT_EQ(raised::Take(), (std::vector<Alert>{{1, 15, kDiskC, kDiskC, 1, 0, ""}}));
  RunFor(180);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{}) << "the same state";
  // Taken out, the drive's SMART data cannot be read (status 1): no "drive
  // OK"; put back still failing, nothing new either.
  Change("ide0.master", "present", "false");
  RunFor(60);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{});
  Change("ide0.master", "present", "true");
  RunFor(60);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{});
  // The failing attribute (1, threshold 50) well again.
  Change("ide0.master", "attribute.1", "100");
  RunFor(60);
  EXPECT_EQ(raised::Take(), (std::vector<Alert>{{0, 15, kDiskC, kDiskC, 1, 0, ""}}));
}

TEST_P(IdeAgent, UltraAtaCrcErrorsAreRaisedAtTheNextPoll) {
  frame = new CRecordingFrame(probes);
  RunFor(181);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{});
  // Two counts of five bring the CRC attribute to its threshold.
  Change("ide0.master", "crc_errors", "5");
  Change("ide0.master", "crc_errors", "5");
  RunFor(60);
  EXPECT_EQ(raised::Take(), (std::vector<Alert>{{16, 15, kDiskC, kDiskC, 1, 0, ""}}));
  RunFor(120);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{});
}

INSTANTIATE_TEST_SUITE_P(Machines, IdeAgent,
                         ::testing::Values(Platform{"Windows98", "default.yaml", "windows98"},
                                           Platform{"Nt4", "nt.yaml", "nt4"}),
                         [](const auto& info) { return info.param.name; });

// The desktop's SCSI disk at adapter 0, target 0, letter E:.
class ScsiAgent : public Agent {};

constexpr DWORD kDiskE = 1u << 4;

TEST_P(ScsiAgent, AScsiDiskStatusChangeIsRaisedAtTheNextPollOnce) {
  frame = new CRecordingFrame(probes);
  RunFor(181);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{});
  Change("scsi0.0.0.0", "status", "8");
  RunFor(60);
  EXPECT_EQ(raised::Take(),
            (std::vector<Alert>{{1, 11, kDiskE, kDiskE, 2, 0, ""}, {6, 12, kDiskE, 8, 8, 0, ""}}));
  RunFor(120);
  EXPECT_EQ(raised::Take(), std::vector<Alert>{});
  Change("scsi0.0.0.0", "status", "2");
  RunFor(60);
  EXPECT_EQ(raised::Take(),
            (std::vector<Alert>{{0, 11, kDiskE, kDiskE, 2, 0, ""}, {6, 12, kDiskE, 2, 2, 0, ""}}));
}

INSTANTIATE_TEST_SUITE_P(Machines, ScsiAgent,
                         ::testing::Values(Platform{"Windows98", "desktop.yaml", "windows98"},
                                           Platform{"Nt4", "desktop.yaml", "nt4"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
