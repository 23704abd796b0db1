// The BIOS extension driver as a static driver of a Windows 98 machine: at
// the end of the start it loads the BIOS-services driver and hands the BIOS
// a data selector for its area, which the firmware keeps; its one request
// tells where the BIOS-services driver is.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "protocol.h"
#include "test_machine.h"

namespace {

constexpr DWORD IOCTL_TRUMEL_GET_BIOS_DRIVER = 1;

struct BiosDriverInfo {
  std::uint32_t ddb = 0xEEEEEEEE, handle = 0xEEEEEEEE;
};

class Trumel : public ::testing::Test {
 protected:
  // A machine with the driver in SYSTEM.INI, and the BIOS-services driver
  // beside it when `with_bios_driver`.
  void Boot(bool with_bios_driver, const std::string& overrides = "") {
    machine_ = std::make_unique<testing_machine::TestMachine>(
        testing_machine::Options{.personality = "windows98", .virtual_clock = true, .overrides = overrides});
    const std::string windows = machine_->dir() + "/C/WINDOWS";
    std::filesystem::create_directories(windows + "/SYSTEM");
    std::filesystem::create_symlink(TRUMEL_FILE, windows + "/SYSTEM/TRUMEL.VXD");
    if (with_bios_driver) std::filesystem::create_symlink(QUILBRAX_FILE, windows + "/SYSTEM/QUILBRAX.VXD");
    std::ofstream(windows + "/SYSTEM.INI") << "[386Enh]\r\ndevice=TRUMEL.VXD\r\n";
    GetTickCount();  // the machine starts
  }

  // The firmware's line `key VALUE` of `machine dump firmware`, as a number.
  long FirmwareValue(const std::string& key) {
    proto::DumpHardware request{proto::DumpKind::FirmwareEntry, 0, 0, 0};
    std::string text;
    EXPECT_EQ(machine_->Tool(static_cast<int>(proto::Code::DumpHardware), "", text, &request, sizeof request), 0u);
    const std::size_t at = text.find(key + " ");
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + key.size() + 1, nullptr, 16);
  }

  DWORD GetBiosDriver(BiosDriverInfo& info, DWORD out_size = sizeof(BiosDriverInfo)) {
    HANDLE driver = CreateFileA("\\\\.\\TRUMEL", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(driver, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD returned = 0;
    DWORD error = DeviceIoControl(driver, IOCTL_TRUMEL_GET_BIOS_DRIVER, nullptr, 0, &info, out_size, &returned,
                                  nullptr)
                      ? 0
                      : GetLastError();
    CloseHandle(driver);
    return error;
  }

  std::string Log() const {
    std::ifstream in(machine_->dir() + "/machine.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<testing_machine::TestMachine> machine_;
};

TEST_F(Trumel, HandsTheBiosASelectorAtTheStart) {
  Boot(true);
  BiosDriverInfo info;
  ASSERT_EQ(GetBiosDriver(info), 0u);
  EXPECT_NE(info.ddb, 0u);
  EXPECT_NE(info.handle, 0u);
  EXPECT_NE(FirmwareValue("extension-area"), 0);
  EXPECT_GT(FirmwareValue("extension-selector"), 0) << "the firmware keeps the selector it was given" << Log();
  // An output too short for the answer is refused, not overrun.
  BiosDriverInfo short_info;
  EXPECT_EQ(GetBiosDriver(short_info, 4), 122u);
  EXPECT_EQ(short_info.ddb, 0xEEEEEEEEu);
}

TEST_F(Trumel, WithoutTheBiosDriverTheStartGoesOn) {
  Boot(false);
  BiosDriverInfo info;
  ASSERT_EQ(GetBiosDriver(info), 0u);
  EXPECT_EQ(info.ddb, 0u);
  EXPECT_EQ(info.handle, 0u);
  EXPECT_EQ(FirmwareValue("extension-selector"), 0);
  EXPECT_NE(Log().find("TRUMEL.VXD: [Fail] TrumelInit->VXDLDR_LoadDevice"), std::string::npos) << Log();
}

// A BIOS that does not name its area gets no selector (and no second call).
TEST_F(Trumel, ABiosWithoutTheAreaGetsNoSelector) {
  YAML::Node machine = YAML::LoadFile(std::string(MACHINES_DIR) + "/default.yaml");
  YAML::Node overrides;
  overrides["bios"] = machine["bios"];
  overrides["bios"]["extension_area"] = false;
  Boot(true, YAML::Dump(overrides) + "\n");
  BiosDriverInfo info;
  ASSERT_EQ(GetBiosDriver(info), 0u);
  EXPECT_NE(info.ddb, 0u);
  EXPECT_EQ(FirmwareValue("extension-selector"), 0);
  EXPECT_NE(Log().find("TRUMEL.VXD: [Fail] GrantBiosSelector->E84Dh area"), std::string::npos) << Log();
}

}  // namespace
