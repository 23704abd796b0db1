// The Alert on LAN instrumentation as the DMI provider hosts it, over the
// machine's agent: `machine dmi read` shows the six groups with the
// agent's state, and a change of the state shows at the first read after
// the instrumentation's 2-second cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dmi_service.h"
#include "install.h"
#include "protocol.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// The guest's name for the library. SetUp copies the file to the matching place under the
// machine's C directory and registers this string, so the two paths have to change together.
constexpr char kLibrary[] = "C:\\Program Files\\HwAgent\\PELUSAR.DLL";

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Standard error is folded into the returned text, so a failed command explains itself in the
// assertion message. The status is what pclose gives, not a decoded exit code; 0 means the command
// ended normally with success.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

class AolThroughProvider : public testing::Test {
 protected:
  void SetUp() override {
    // CreateEventA opens the event if it already exists and makes it otherwise, so the wait works
    // whichever side comes first. Manual reset keeps it signalled for other waiters.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kDmiProviderReadyEvent);
    ASSERT_NE(ready, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    std::filesystem::path target = machine_.dir() + "/C/Program Files/HwAgent/PELUSAR.DLL";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(BuildBin() + "/PELUSAR.DLL", target,
                               std::filesystem::copy_options::overwrite_existing);
    // Registered with the very text `machine install` writes.
    std::string file = machine_.dir() + "/instrumentation.reg";
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before the import on the next line reads it.
    std::ofstream(file) << install::RegistryText({kLibrary}, false);
    ASSERT_EQ(std::system((Tool() + " registry import " + file).c_str()), 0);
  }
  std::string Tool() const { return std::string(MACHINE_TOOL) + " --machine " + machine_.dir(); }
  // `machine dmi read` of the Alert on LAN component.
  std::string ReadComponent() {
    // The component's id is not assumed: ids 1 to 8 are tried until the output begins with the
    // wanted heading. An id that answers something else, or fails, is passed over, and the exit
    // status counts only for the match.
    for (int id = 1; id <= 8; ++id) {
      int status = 0;
      std::string out = Shell(Tool() + " dmi read " + std::to_string(id), &status);
      if (out.rfind("component " + std::to_string(id) + " \"Alert on LAN\"", 0) == 0) {
        EXPECT_EQ(status, 0) << out;
        return out;
      }
    }
    // ADD_FAILURE does not stop the test; the empty string makes the caller's searches for rows
    // fail as well.
    ADD_FAILURE() << "no Alert on LAN component";
    return "";
  }
  void Change(const std::string& key, const std::string& value) {
    // ChangeDevice answers an empty string on success. The ASSERT leaves only this helper, so a
    // test goes on after a refused change, already marked as failed.
    ASSERT_EQ(machine_.ChangeDevice("aol", key, value), "");
  }

  TestMachine machine_{Options{.virtual_clock = true, .dmi = true, .aol_agent = true}};
};

TEST_F(AolThroughProvider, TheToolShowsTheGroupsLiveAndAChangeAfterTheCache) {
  std::string out = ReadComponent();
  // Each entry is looked for on its own, so the order of the output is not checked. The group 2
  // row stops after attribute 10 with no closing brace, which leaves its later attributes open;
  // its 65538 is 0x10002.
  const char* expected[] = {
      "group 1 \"ComponentID\"",
      "row {1=\"Intel Corporation\" 2=\"Alert on LAN\" 3=\"Version 1.0\" 4=\"\" 6=7}",
      "group 2 \"AOL Agent Configuration\"",
      "row {1=65538 2=\"PCI Fast Ethernet Adapter\" 3=\"00-A0-C9-E3-1D-4B\" 4=\"10.0.0.21\" 5=\"Alert on LAN 1.0\" "
      "6=\"AOLCLIENT0\" 7=1 8=3 9=2 10=5",
      "group 3 \"AOL Events\"",
      "row {1=4 2=\"Operating System Hung\" 3=0 4=0 5=0}",
      "group 4 \"AOL Event Destination\"",
      "row {1=\"10.0.0.2\" 2=162}",
      "group 5 \"AOL Client Capabilities\"",
      "row {1=1 2=\"Remote Power\" 3=\"Powers the computer on or off from the console\" 4=1 5=1}",
      "row {1=2 2=\"Remote Reset\" 3=\"Restarts the computer from the console\" 4=0 5=0}",
      "group 6 \"AOL Sub-Capabilities\"",
      "row {1=2 2=1 3=\"Power Down\" 4=\"Switches the computer off\"}",
  };
  for (const char* line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  Change("event.4.enabled", "true");
  Change("destination", "10.0.0.99");
  Change("capability.2.status", "true");
  // Three seconds outlast both the 2-second answers and the 1-second event state. A shorter sleep
  // could still show rows kept from the first read.
  Sleep(3000);
  out = ReadComponent();
  EXPECT_NE(out.find("row {1=4 2=\"Operating System Hung\" 3=1 4=0 5=0}"), std::string::npos) << out;
  EXPECT_NE(out.find("row {1=\"10.0.0.99\" 2=162}"), std::string::npos) << out;
  EXPECT_NE(out.find("row {1=2 2=\"Remote Reset\" 3=\"Restarts the computer from the console\" 4=1 5=0}"),
            std::string::npos)
      << out;
}

TEST_F(AolThroughProvider, AnAgentMethodThatFailsLeavesItsGroupWithoutRows) {
  // The faults are set before the first read; after one, kept answers could hide them.
  Change("fault.GetEventDestinationInfo", "0:5");
  Change("fault.GetFirstEventInfo", "0x80004005");
  std::string out = ReadComponent();
  // The heading of group 4 must be followed at once by that of group 5, which proves that no row
  // was printed between them. Searching for a missing row text would prove less.
  EXPECT_NE(out.find("group 4 \"AOL Event Destination\" class \"Intel|AOL Event Destination|001\"\n  group 5"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("group 3 \"AOL Events\" class \"Intel|AOL Events|001\"\n  group 4"), std::string::npos) << out;
  // Group 5 still has its rows, so the failures stay within the groups they belong to.
  EXPECT_NE(out.find("row {1=1 2=\"Remote Power\""), std::string::npos) << out;
}

}  // namespace
