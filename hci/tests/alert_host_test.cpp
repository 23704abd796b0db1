// Only the alert program's own file name makes a process the alert host.
#include <gtest/gtest.h>

#include "alert_host.h"

namespace {

TEST(AlertHost, TheFileNameDecidesNotTheFolders) {
  struct Case {
    const char* path;
    bool host;
  } const cases[] = {
      {"C:\\Program Files\\Varnel\\TORVELIN.EXE", true},
      {"C:\\AGENT\\torvelin.exe", true},
      {"C:\\AGENT\\TorVelinD.exe", true},
      {"TORVELIN.EXE", true},
      {"C:\\TORVELIN\\ZOPHIRET.EXE", false},  // the install folder carries the word
      {"C:\\Program Files\\Torvelin Agent\\DMIHOST.EXE", false},
      {"C:\\WINDOWS\\TORVELIN/..\\EXPLORER.EXE", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    EXPECT_EQ(IsAlertHostPath(c.path), c.host);
  }
}

}  // namespace
