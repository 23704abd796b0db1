/*
 * Puts the helper on the machine's C: drive as a symlink, made when the path does not exist yet
 * and reused by later calls, then starts it there. A failed start is reported and returns a zeroed
 * PROCESS_INFORMATION.
 */
#include "probe.h"

#include <gtest/gtest.h>

#include <filesystem>

PROCESS_INFORMATION StartHciHelper(testing_machine::TestMachine& machine, const std::string& arguments) {
  std::filesystem::path helper =
      std::filesystem::path(testing_machine::HelperPath()).parent_path() / "hci_test_helper";
  std::filesystem::create_directories(machine.dir() + "/C/TESTS");
  std::string target = machine.dir() + "/C/TESTS/HCIHELP.EXE";
  if (!std::filesystem::exists(target)) std::filesystem::create_symlink(helper, target);
  std::string command = "C:\\TESTS\\HCIHELP.EXE " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      << GetLastError();
  return info;
}
