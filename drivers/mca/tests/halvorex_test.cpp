// The machine-check driver on a Windows 98 machine in virtual time: its
// requests, the poll thread that the first event registration starts, the
// warranty window and the settings, with errors the tests put into the
// simulated processor's banks.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "halvorex_protocol.h"
#include "protocol.h"
#include "test_machine.h"

namespace {

using namespace halvorex;
using testing_machine::TestMachine;

class Halvorex : public ::testing::Test {
 protected:
  void Boot(const std::string& overrides = "") {
    testing_machine::Options options;
    options.virtual_clock = true;
    options.overrides = overrides;
    machine_ = std::make_unique<TestMachine>(options);
    const std::string system = machine_->dir() + "/C/WINDOWS/SYSTEM";
    std::filesystem::create_directories(system);
    std::filesystem::create_symlink(HALVOREX_FILE, system + "/HALVOREX.VXD");
    h_ = CreateFileA(kDevicePath9x, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  void Setting(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Halvorex\\Parameters", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  DWORD Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* bytes = nullptr) {
    DWORD n = 0xDEAD;
    BOOL ok = DeviceIoControl(h_, code, const_cast<void*>(in), in_size, out, out_size, &n, nullptr);
    if (bytes) *bytes = n;
    return ok ? 0 : GetLastError();
  }

  // Registers a new event; answers the handle the driver had before.
  DWORD Register() {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD ring0 = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(OpenVxDHandle(event)));
    EXPECT_NE(ring0, 0u);
    DWORD previous = 0xDEAD;
    EXPECT_EQ(Call(IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT, &ring0, 4, &previous, 4), 0u);
    CloseHandle(event);  // the driver's handle keeps the event
    // The poll thread sets itself up on its own: once machine time moves,
    // every thread of the machine has come to a wait, that one too.
    Sleep(1);
    return previous;
  }

  CpuInfoBlock Info() {
    DWORD index = 0, bytes = 0;
    CpuInfoBlock block{};
    EXPECT_EQ(Call(IOCTL_HALVOREX_GET_CPU_INFO, &index, 4, &block, sizeof block, &bytes), 0u);
    EXPECT_EQ(bytes, sizeof block);
    return block;
  }

  void Change(const std::string& key, const std::string& value, const std::string& device = "cpu0") {
    ASSERT_EQ(machine_->ChangeDevice(device, key, value), "");
  }

  std::unique_ptr<TestMachine> machine_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(Halvorex, RequestsWithBadBuffersAreRefused) {
  Boot();
  DWORD zero = 0, one = 1, out = 0;
  std::uint8_t block[64] = {};
  struct Case {
    const char* what;
    DWORD code;
    const void* in;
    DWORD in_size;
    void* out;
    DWORD out_size;
    DWORD error;
  } cases[] = {
      {"no input", IOCTL_HALVOREX_GET_CPU_INFO, nullptr, 0, block, 34, 87},
      {"short input", IOCTL_HALVOREX_GET_CPU_INFO, &zero, 3, block, 34, 87},
      {"processor 1", IOCTL_HALVOREX_GET_CPU_INFO, &one, 4, block, 34, 87},
      {"no output", IOCTL_HALVOREX_GET_CPU_INFO, &zero, 4, nullptr, 0, 87},
      {"33 bytes out", IOCTL_HALVOREX_GET_CPU_INFO, &zero, 4, block, 33, 122},
      {"whole", IOCTL_HALVOREX_GET_CPU_INFO, &zero, 4, block, 64, 0},
      {"registration without input", IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT, nullptr, 0, &out, 4, 87},
      {"registration, short output", IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT, &zero, 4, &out, 3, 122},
      {"another code", 0x80002004u, &zero, 4, block, 64, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call(c.code, c.in, c.in_size, c.out, c.out_size), c.error);
  }
  CpuInfoBlock before = Info();
  EXPECT_EQ(+before.status, kNotMonitored) << "no thread before the first registration";
  EXPECT_EQ(+before.supported, 0u);
}

TEST_F(Halvorex, TheFirstRegistrationStartsMonitoringAndASecondIsRefusedWithTheFirstHandle) {
  Boot();
  EXPECT_EQ(Register(), 0u);
  CpuInfoBlock info = Info();
  EXPECT_EQ(+info.supported, 1u);
  EXPECT_EQ(+info.monitoring, 1u);
  EXPECT_EQ(+info.status, kBelowThreshold);
  EXPECT_EQ(+info.poll_interval, 60);
  EXPECT_EQ(+info.window_length, 60);
  EXPECT_EQ(+info.threshold, 6);
  EXPECT_EQ(+info.polled, 1) << "the first poll, which counts nothing";
  // The default machine's processor has no serial-number feature.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(+info.serial[i], 0);
  const DWORD previous = Register();
  EXPECT_NE(previous, 0u);
  EXPECT_EQ(Register(), previous) << "the first handle stays";
  Sleep(90 * 1000);
  EXPECT_EQ(+Info().polled, 2) << "one thread, polling once a minute";
}

TEST_F(Halvorex, ErrorsInSixOfSixtyIntervalsReachTheThresholdAndAgeOut) {
  Boot();
  Register();
  Sleep(30 * 1000);  // half-way between two polls
  for (int i = 0; i < 5; ++i) {
    Change("machine_check", std::to_string(i % 5));
    Sleep(60 * 1000);
  }
  CpuInfoBlock info = Info();
  EXPECT_EQ(+info.window_errors, 5);
  EXPECT_EQ(+info.status, kBelowThreshold);
  Change("machine_check", "1:" + std::to_string(0x119 | (1ull << 60)));
  Sleep(60 * 1000);
  info = Info();
  EXPECT_EQ(+info.window_errors, 6);
  EXPECT_EQ(+info.total_errors, 6);
  EXPECT_EQ(+info.status, kThresholdReached);
  // A bank error of another kind than the cache hierarchy's is not counted.
  Change("machine_check", "2:" + std::to_string(0x0800 | (1ull << 60)));
  Sleep(60 * 1000);
  EXPECT_EQ(+Info().total_errors, 6);
  // The first error's slot comes round again 60 polls after it, quiet.
  Sleep(53 * 60 * 1000);
  EXPECT_EQ(+Info().status, kThresholdReached);
  Sleep(60 * 1000);
  info = Info();
  EXPECT_EQ(+info.window_errors, 5);
  EXPECT_EQ(+info.total_errors, 6);
  EXPECT_EQ(+info.status, kBelowThreshold);
}

TEST_F(Halvorex, ErrorsBeforeMonitoringAreClearedUnseen) {
  Boot();
  Change("machine_check", "0");
  Register();
  Sleep(90 * 1000);
  EXPECT_EQ(+Info().total_errors, 0);
}

TEST_F(Halvorex, ABankStillValidAfterTenReadsIsLeftForTheNextPoll) {
  Boot();
  Register();
  Sleep(30 * 1000);
  Change("machine_check_repeat", "15");
  Change("machine_check", "3");
  Sleep(60 * 1000);
  EXPECT_EQ(+Info().total_errors, 1);
  Sleep(60 * 1000);
  EXPECT_EQ(+Info().total_errors, 2) << "six reports were left after ten reads";
  Sleep(60 * 1000);
  EXPECT_EQ(+Info().total_errors, 2);
}

TEST_F(Halvorex, AnOverflowHalvesThePollInterval) {
  Boot();
  Register();
  Sleep(30 * 1000);
  Change("machine_check", "0");
  Change("machine_check", "0");  // a second error before the poll: overflow
  Sleep(60 * 1000);
  CpuInfoBlock info = Info();
  EXPECT_EQ(+info.poll_interval, 30);
  const int polled = info.polled;
  Sleep(5 * 60 * 1000);
  EXPECT_EQ(+Info().polled, polled + 10) << "every 30 seconds now";
}

TEST_F(Halvorex, SettingsComeFromTheRegistryAndTheWindowIsBounded) {
  Boot();
  Setting("PollInterval", 10);
  Setting("WarrantyThreshold", 0x10002);  // the low word
  Setting("NumberOfIntervalsForWarrantyCount", 500);
  Register();
  CpuInfoBlock info = Info();
  EXPECT_EQ(+info.poll_interval, 10);
  EXPECT_EQ(+info.threshold, 2);
  EXPECT_EQ(+info.window_length, 128) << "the window holds 128 intervals";
  Sleep(5 * 1000);
  for (int i = 0; i < 2; ++i) {
    Change("machine_check", "0");
    Sleep(10 * 1000);
  }
  EXPECT_EQ(+Info().status, kThresholdReached);
  // 128 polls later both error slots have left.
  Sleep(128 * 10 * 1000);
  EXPECT_EQ(+Info().window_errors, 0);
}

TEST_F(Halvorex, AProcessorThatDoesNotQualifyIsNotMonitored) {
  struct Case {
    const char* what;
    const char* processors;
  } cases[] = {
      {"a Pentium Pro", "processors: [{signature: 0x0619, features: 0x0000F9FF, speed_mhz: 200}]\n"},
      {"no MCA", "processors: [{signature: 0x0673, features: 0x0000B9FF, speed_mhz: 500}]\n"},
      {"L2 not enabled", "processors: [{signature: 0x0673, features: 0x0387FBFF, speed_mhz: 500, msrs: {0x11E: 0x21}}]\n"},
      {"another maker", "processors: [{manufacturer: AuthenticAMD, signature: 0x0673, features: 0x0387FBFF, "
                        "speed_mhz: 500}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boot(c.processors);
    Register();
    Sleep(120 * 1000);
    CpuInfoBlock info = Info();
    EXPECT_EQ(+info.supported, 0u);
    EXPECT_EQ(+info.status, kNotMonitored);
    EXPECT_EQ(+info.polled, 0);
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    machine_.reset();
  }
}

}  // namespace
