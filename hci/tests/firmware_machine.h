// A test machine with the library's main driver open, as the application
// object opens it: QUILBRAX.VXD on Windows 9x, the maker's NT driver on NT.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "firmware_calls.h"
#include "platform_version.h"
#include "quilbrax_protocol.h"
#include "test_machine.h"

// A machine of the personality with the main driver open, as the
// application object opens it.
class Firmware {
 public:
  Firmware(const char* personality, const std::string& overrides = "")
      : machine_{{.personality = personality, .overrides = overrides}} {
    std::string system = machine_.dir() + "/C/WINDOWS/SYSTEM";
    std::filesystem::create_directories(system);
    std::filesystem::create_symlink(QUILBRAX_FILE, system + "/QUILBRAX.VXD");
    // The maker's NT driver is there once its file is installed.
    std::filesystem::create_directories(machine_.dir() + "/C/WINNT/SYSTEM32/DRIVERS");
    std::ofstream{machine_.dir() + "/C/WINNT/SYSTEM32/DRIVERS/VRNClntMgmt.sys"};
    ReadPlatformVersion();
    nt_ = PlatformValue() == kPlatformNt;
    driver_ = nt_ ? CreateFileA("\\\\.\\VRNClntMgmt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)
                  : CreateFileA(quilbrax::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(driver_, INVALID_HANDLE_VALUE) << GetLastError();
    SetMainDriver(driver_);
  }
  ~Firmware() {
    SetMainDriver(INVALID_HANDLE_VALUE);
    if (driver_ != INVALID_HANDLE_VALUE) CloseHandle(driver_);
  }
  bool nt() const { return nt_; }
  HANDLE driver() const { return driver_; }
  testing_machine::TestMachine& machine() { return machine_; }

 private:
  testing_machine::TestMachine machine_;
  HANDLE driver_ = INVALID_HANDLE_VALUE;
  bool nt_ = false;
};
