// The program's system facts and process checks on machines of each kind.
#include <gtest/gtest.h>

#include "program_utilities.h"
#include "scripted_library.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// The caches are per process, and each test case runs in a process of its
// own: one personality per case.
TEST(ProgramUtilities, OsKindOnWindows98) {
  TestMachine machine;
  DWORD version = 0;
  EXPECT_EQ(CProbeScope().GetOsKind(&version), 2u);
  // Major version times 100 plus minor: Windows 98 is 4.10, so 410, and Windows 2000 is 5.0, so
  // 500.
  EXPECT_EQ(version, 410u);
  // 1 is VER_PLATFORM_WIN32_WINDOWS, the Windows 9x family.
  EXPECT_EQ(CProbeScope().GetPlatformId(), 1u);
  EXPECT_TRUE(CProbeScope().IsAdminMutexPresent()) << "always on Windows 9x";
}

TEST(ProgramUtilities, OsKindOnWindows2000) {
  TestMachine machine{{.personality = "windows2000"}};
  DWORD version = 0;
  EXPECT_EQ(CProbeScope().GetOsKind(&version), 5u);
  EXPECT_EQ(version, 500u);
}

TEST(ProgramUtilities, WithoutProcessSnapshotsOnNt4) {
  TestMachine machine{{.personality = "nt4"}};
  // With no process list to search, the two calls answer differently: not running, yet an id of 1,
  // where a search on Windows 98 gives 0 for a name it does not find. A caller cannot take 1 for a
  // real process id.
  EXPECT_FALSE(CProbeScope().IsProcessRunning("HELPER.EXE"));
  EXPECT_EQ(CProbeScope().FindProcessId("HELPER.EXE"), 1u);
  // Asked before and after the mutex is made, in one process: the answer must not be cached. The
  // handle stays open across the second question, since a mutex vanishes with its last handle.
  EXPECT_FALSE(CProbeScope().IsAdminMutexPresent());
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kAdminMutexName);
  EXPECT_TRUE(CProbeScope().IsAdminMutexPresent());
  CloseHandle(mutex);
}

TEST(ProgramUtilities, TheMachinesPrinterIsTheDefaultOne) {
  TestMachine machine;
  EXPECT_TRUE(CProbeScope().HasDefaultPrinter());
}

TEST(ProgramUtilities, NoDefaultPrinterOnAMachineWithout) {
  TestMachine machine{{.overrides = "printer: false\n"}};
  EXPECT_FALSE(CProbeScope().HasDefaultPrinter());
}

TEST(ProgramUtilities, ProcessesAreFoundByTheirWholeFileName) {
  TestMachine machine{{.personality = "windows98"}};
  // The long sleep keeps the helper alive through every check; it would outlast the test, so it is
  // terminated at the end.
  PROCESS_INFORMATION helper = machine.StartHelper("sleep 100000");
  ASSERT_NE(helper.hProcess, nullptr);
  CProbeScope probe;
  // Lower case here and upper case in the next check: the comparison ignores case.
  EXPECT_EQ(probe.FindProcessId("helper.exe"), helper.dwProcessId);
  EXPECT_TRUE(probe.IsProcessRunning("HELPER.EXE"));
  EXPECT_EQ(probe.FindProcessId("ELPER.EXE"), 0u) << "the end of another name is not the name";
  EXPECT_FALSE(probe.IsProcessRunning("ELPER.EXE"));
  TerminateProcess(helper.hProcess, 0);
  TestMachine::Finish(helper);
}

TEST(ProgramUtilities, FactsFromTheLibrary) {
  TestMachine machine;
  scripted::Bind();
  // A security record of zeros except for the two fields under test: byte 44, where 2 means a
  // portable, and the serial number text from byte 27.
  std::vector<uint8_t> security(249);
  security[44] = 2;
  scripted::PutText(security, 27, "VRN-4711");
  scripted::Set(14, 0, security);
  CProbeScope probe;
  EXPECT_TRUE(probe.IsPortableSystem());
  EXPECT_STREQ(probe.GetSystemSerialNumber(), "VRN-4711");
  std::time_t when = 0;
  // The record is the year in two bytes, low byte first, then month, day, hour, minute and second:
  // 0xCF, 0x07 is 0x07CF, 1999. A date that is refused gives status 7.
  scripted::Set(27, 0, {0xCF, 0x07, 13, 2, 10, 20, 30});
  EXPECT_EQ(probe.GetHoodRemovedTime(&when), 7u) << "month 13";
  scripted::Set(27, 0, {0x6B, 0x07, 1, 1, 0, 0, 0});
  EXPECT_EQ(probe.GetHoodRemovedTime(&when), 7u) << "year 1899";
  // The same date with month 5, 2 May 1999 10:20:30, is accepted, and gives the seconds that the
  // first row of the time table below expects.
  scripted::Set(27, 0, {0xCF, 0x07, 5, 2, 10, 20, 30});
  EXPECT_EQ(probe.GetHoodRemovedTime(&when), 0u);
  EXPECT_EQ(when, 925640430);
}

// The machine's local time (UTC on these machines) to seconds since 1970 and
// back; fields past their range carry over as a calendar does.
TEST(ProgramUtilities, MachineLocalTimesAndSecondsSince1970) {
  struct Case {
    const char* what;
    WORD year, month, day, hour, minute, second;
    bool valid;
    DWORD seconds;
  } cases[] = {
      {"2 May 1999 10:20:30", 1999, 5, 2, 10, 20, 30, true, 925640430},
      {"30 February is 2 March", 1999, 2, 30, 0, 0, 0, true, 920332800},
      {"hour 24 is the next day", 1999, 3, 1, 24, 0, 0, true, 920332800},
      {"a leap day", 2000, 2, 29, 12, 0, 0, true, 951825600},
      {"the start", 1970, 1, 1, 0, 0, 0, true, 0},
      {"the last second of 32 bits", 2106, 2, 7, 6, 28, 15, true, 0xFFFFFFFFu},
      {"one past 32 bits", 2106, 2, 7, 6, 28, 16, false, 0},
      {"before 1970", 1969, 12, 31, 23, 59, 59, false, 0},
      {"month 0", 1999, 0, 1, 0, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SYSTEMTIME local{};
    local.wYear = c.year;
    local.wMonth = c.month;
    local.wDay = c.day;
    local.wHour = c.hour;
    local.wMinute = c.minute;
    local.wSecond = c.second;
    // Neither 0 nor any expected result, so the 1970 row, which expects 0, passes only if the
    // function wrote its output.
    DWORD seconds = 12345;
    ASSERT_EQ(MachineLocalTimeToSeconds(local, &seconds), c.valid);
    // For a refused time only the return value is tested; what is left in the output is not fixed
    // here.
    if (c.valid) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
  SYSTEMTIME back{};
  ASSERT_TRUE(SecondsToMachineLocalTime(925640430, &back));
  EXPECT_EQ(back.wYear, 1999);
  EXPECT_EQ(back.wMonth, 5);
  EXPECT_EQ(back.wDay, 2);
  EXPECT_EQ(back.wHour, 10);
  EXPECT_EQ(back.wMinute, 20);
  EXPECT_EQ(back.wSecond, 30);
  // A leap day must come back as 29 February, not as 1 March.
  ASSERT_TRUE(SecondsToMachineLocalTime(951825600, &back));
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
}

}  // namespace
