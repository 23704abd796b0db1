// The tray program's answers on its channel and its administrator check.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin_helper_app.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

std::string Log(const TestMachine& machine) {
  std::ifstream in(machine.dir() + "/machine.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GetVersionExA fails unless the size field is filled in first. The record is shared by the
// process, so a test calls this after its TestMachine is made, to hold that machine's platform.
void ReadVersion() {
  g_TrayOsVersion.dwOSVersionInfoSize = sizeof g_TrayOsVersion;
  GetVersionExA(&g_TrayOsVersion);
}

// A length below sizeof(HelpRequest) gives a request that breaks off partway, as 100 does for
// "cut.hlp". It must not exceed that size, since the bytes are copied from the local structure.
std::vector<std::uint8_t> Help(const char* file, std::size_t length) {
  HelpRequest request{kPipeHelpRequest, 7, 1, {}};
  std::snprintf(request.file, sizeof request.file, "%s", file);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&request);
  return {bytes, bytes + length};
}

// The type sits in byte 0, the keyword at 8 and the array name at 208. The zero fill ends both
// texts and leaves the one at 108 empty.
std::vector<std::uint8_t> Report(const char* keyword) {
  std::vector<std::uint8_t> bytes(300, 0);
  bytes[0] = kPipeWmiReportRequest;
  std::memcpy(bytes.data() + 8, keyword, std::strlen(keyword));
  std::memcpy(bytes.data() + 208, "items", 5);
  return bytes;
}

// The reply messages a client reads, each of the size it expects (a byte
// pipe may hand two messages over in one read).
std::vector<std::string> Replies(CNamedPipe& client, const std::vector<std::string>& expected) {
  // A failed read ends the list early, so the caller's comparison fails. With nothing expected
  // there is no read, and the test does not wait for a reply that is not due.
  std::vector<std::string> out;
  for (const std::string& message : expected) {
    char buffer[1024] = {};
    DWORD n = 0;
    if (!client.Read(buffer, static_cast<DWORD>(message.size()), &n)) break;
    out.emplace_back(buffer, n);
  }
  return out;
}

// The number's four bytes as they lie in memory: U32(6) is 06 00 00 00.
std::string U32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class TrayRequests : public ::testing::TestWithParam<const char*> {};

TEST_P(TrayRequests, EachRequestIsAnsweredAsItsTypeSaysAndAnythingElseIsLeftAlone) {
  TestMachine machine{{.personality = GetParam(), .virtual_clock = true}};
  ReadVersion();
  CNamedPipe server(kTrayPipeName, kTrayPipeBufferSize);
  server.SetCallback(OnPipeRequest);
  ASSERT_TRUE(server.Start(TRUE));
  // Created before the first request, so the test already holds the named event when the close
  // request sets it.
  HANDLE close_event = CreateEventA(nullptr, FALSE, FALSE, kTrayCloseEventName);
  std::string admin_reply = U32(1) + std::string("\x01\0\0\0", 4);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> request;
    std::vector<std::string> expected;
    bool closes;
  };
  // A report is answered by two messages, a length that counts the closing NUL and then the text:
  // "false" has 5 letters, so 6 is sent. Two bytes of a close request are too few for its type and
  // must not close the program.
  const Case cases[] = {
      {"help", Help("whole.hlp", sizeof(HelpRequest)), {}, false},
      {"help cut short", Help("cut.hlp", 100), {}, false},
      {"administrator query", {1, 0, 0, 0, 9, 9}, {admin_reply}, false},
      {"WMI there?", Report("IsWmiAvailable"), {U32(6), std::string("false", 6)}, false},
      {"WMI version", Report("GetWmiVersion"), {U32(2), std::string("1", 2)}, false},
      {"WMI version text", Report("GetWmiVersionString"), {U32(10), std::string("\"0.0.0.0\"", 10)}, false},
      {"a class", Report("Win32_Service"), {U32(2), std::string(" ", 2)}, false},
      {"unknown type", {0x4D, 0, 0, 0}, {}, false},
      {"two bytes", {2, 0}, {}, false},
      {"close", {2, 0, 0, 0}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CNamedPipe client(kTrayPipeName, kTrayPipeBufferSize);
    int tries = 0;
    while (!client.Start(FALSE) && ++tries < 50) Sleep(20);
    DWORD n = 0;
    ASSERT_TRUE(client.Write(c.request.data(), static_cast<DWORD>(c.request.size()), &n));
    EXPECT_EQ(Replies(client, c.expected), c.expected);
    client.Close();
    // The close event is auto-reset: it tells one waiter once.
    Sleep(100);
    // The zero timeout only asks for the state, and a successful wait also resets the event for
    // the next row.
    EXPECT_EQ(WaitForSingleObject(close_event, 0) == WAIT_OBJECT_0, c.closes);
  }
  server.Close();
  std::string log = Log(machine);
  // Command 1 and data 7 are the third and second fields that Help() fills in.
  EXPECT_NE(log.find("WinHelp \"whole.hlp\" command 1 data 7"), std::string::npos) << log;
  EXPECT_EQ(log.find("cut.hlp"), std::string::npos) << "a request cut short is no help call";
  CloseHandle(close_event);
}

INSTANTIATE_TEST_SUITE_P(Platforms, TrayRequests, ::testing::Values("windows98", "nt4"));

TEST(TrayAdministrator, TheUsersGroupDecidesOnNtAndEveryoneIsOneOn9x) {
  struct Case {
    const char* personality;
    bool admin;
    BOOL expected;
  };
  for (const Case& c : {Case{"windows98", false, TRUE}, Case{"nt4", true, TRUE}, Case{"nt4", false, FALSE}}) {
    SCOPED_TRACE(std::string(c.personality) + (c.admin ? " administrator" : " user"));
    TestMachine machine{{.personality = c.personality, .user_is_admin = c.admin}};
    // Read again in each round, or the record would keep the platform of the row before.
    ReadVersion();
    EXPECT_EQ(IsUserAdministrator(), c.expected);
  }
}

}  // namespace
