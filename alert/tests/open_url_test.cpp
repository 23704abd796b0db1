// The browser of the .htm association: the command built from the open
// command in its safe form, and a browser started on a machine that has one.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "open_url.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

constexpr char kUrl[] = "http://127.0.0.1:2301/DMIAGENT/ALRTDIAG.HTM";

// Sets (or, for nullptr, deletes) the default value of an HKEY_CLASSES_ROOT key.
void SetClass(const std::string& path, const char* text) {
  // Deletes the key itself and ignores the result, so a key that was never made does no harm: the
  // "emptyclass" row below asks for just that.
  if (text == nullptr) {
    RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
    return;
  }
  HKEY key = nullptr;
  // Creates the missing parent keys as well and opens a key that exists, so each row can write
  // over the one before. A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The length counts the terminating zero, as REG_SZ data must.
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), std::strlen(text) + 1);
  RegCloseKey(key);
}

// Reads the whole log afresh on each call, so a caller that polls sees lines added since; a file
// that does not exist yet gives an empty string.
std::string Log(const TestMachine& machine) {
  std::ifstream in(machine.dir() + "/machine.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HtmBrowser, TheCommandNamesTheAssociatedProgramByItsFullPathAndQuotesTheUrl) {
  TestMachine machine;
  struct Case {
    const char* what;
    const char* class_name;
    const char* open;
    const char* url;
    const char* command;  // nullptr: refused
  } cases[] = {
      {"quoted with a quoted %1", "htmlfile", "\"C:\\B\\b.exe\" \"%1\"", kUrl,
       "\"C:\\B\\b.exe\" \"http://127.0.0.1:2301/DMIAGENT/ALRTDIAG.HTM\""},
      {"bare with %1", "htmlfile", "C:\\B\\b.exe %1", "http://h/", "\"C:\\B\\b.exe\" \"http://h/\""},
      {"without %1", "htmlfile", "C:\\B\\b.exe", "http://h/", "\"C:\\B\\b.exe\" \"http://h/\""},
      {"arguments before %1 stay, after it go", "webpage", "\"C:\\Program Files\\B\\b.exe\" -nohome \"%1\" -x",
       "http://h/", "\"C:\\Program Files\\B\\b.exe\" -nohome \"http://h/\""},
      {"no full path", "htmlfile", "b.exe %1", "http://h/", nullptr},
      {"a variable for a path", "htmlfile", "%ProgramFiles%\\b.exe %1", "http://h/", nullptr},
      {"an open quote", "htmlfile", "\"C:\\B\\b.exe %1", "http://h/", nullptr},
      {"a class that is a path", "..\\htmlfile", "C:\\B\\b.exe %1", "http://h/", nullptr},
      {"no open command", "emptyclass", nullptr, "http://h/", nullptr},
      {"a quote in the URL", "htmlfile", "C:\\B\\b.exe %1", "http://h/\" -evil", nullptr},
      {"longer than 260 characters", "htmlfile", "C:\\B\\b.exe %1", nullptr, nullptr},
  };
  // 9 + 260 = 269 characters, past the limit of 260. The row with a null url takes this one.
  std::string long_url = "http://h/" + std::string(260, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetClass(".htm", c.class_name);
    SetClass(std::string(c.class_name) + "\\shell\\open\\command", c.open);
    // A starting value that no row expects: a refusal has to empty the output, not just return
    // false.
    std::string command = "unchanged";
    EXPECT_EQ(BuildBrowserCommand(c.url != nullptr ? c.url : long_url.c_str(), command), c.command != nullptr);
    EXPECT_EQ(command, c.command != nullptr ? c.command : "");
  }
  // Only the association goes. The htmlfile open command from the last row is still registered, so
  // the refusals below come from the missing .htm key alone.
  SetClass(".htm", nullptr);
  std::string command;
  EXPECT_FALSE(BuildBrowserCommand(kUrl, command)) << "no association";
  EXPECT_FALSE(OpenUrlWithHtmBrowser(kUrl));
}

TEST(HtmBrowser, AMachineWithABrowserOpensThePageThroughIt) {
  TestMachine machine{{.virtual_clock = true, .overrides = "browser: true\n"}};
  ASSERT_TRUE(OpenUrlWithHtmBrowser(kUrl));
  std::string line = "browser opens: \"C:\\Program Files\\Web Browser\\BROWSER.EXE\" \"" + std::string(kUrl) + "\"";
  // The started browser writes its line in its own time, after the call may have returned. The
  // wait ends when the line appears, or after 500 sleeps of 10 ms, 5 seconds.
  for (int i = 0; i < 500 && Log(machine).find(line) == std::string::npos; ++i) Sleep(10);
  std::string log = Log(machine);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Checks how the program was started, apart from what it received: the path is in quotes because
  // it contains blanks.
  EXPECT_NE(log.find("WinExec \"C:\\Program Files\\Web Browser\\BROWSER.EXE\""), std::string::npos) << log;
}

}  // namespace
