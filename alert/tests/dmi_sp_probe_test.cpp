// The DMI service-provider probe against the machine's DMI service layer,
// on Windows 98 (the provider a process) and NT 4 (the provider the
// service WIN32SL), and against a management entry that never answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dmi_service.h"
#include "dmi_sp_probe.h"
#include "program_globals.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

struct ProbeCase {
  const char* name;
  const char* personality;
  const char* dmi;      // the description's DMI layer
  DWORD state;          // HasVendorComponent
  bool texts;           // description and version shown
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

bool ProviderReady() {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kDmiProviderReadyEvent);
  bool ok = ready != nullptr && WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0;
  if (ready != nullptr) CloseHandle(ready);
  return ok;
}

// The program's response event, as its start makes it.
struct ResponseEvent {
  ResponseEvent() { g_hDmiResponseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~ResponseEvent() {
    CloseHandle(g_hDmiResponseEvent);
    g_hDmiResponseEvent = nullptr;
  }
};

class DmiProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(DmiProbe, TellsTheProviderAndTheMakersComponent) {
  const ProbeCase& c = GetParam();
  Options options;
  options.personality = c.personality;
  options.virtual_clock = true;
  if (c.dmi != nullptr) options.overrides = std::string("dmi: ") + c.dmi;
  TestMachine machine(options);
  if (c.state != kDmiNotRegistered) {
    ASSERT_TRUE(ProviderReady());
  }
  ResponseEvent event;
  {
    CDmiSpProbe probe;
    EXPECT_EQ(probe.HasVendorComponent(), c.state);
    EXPECT_EQ(std::string(probe.GetDescription()), c.texts ? "DMI Service Provider 2.0 for Win32" : "");
    EXPECT_EQ(std::string(probe.GetVersion()), c.texts ? "DMI 2.0" : "");
    // Asked again, the walk gives the same answer.
    EXPECT_EQ(probe.HasVendorComponent(), c.state);
  }
}

const ProbeCase kCases[] = {
    {"NoLayer98", "windows98", nullptr, kDmiNotRegistered, false},
    {"NotRunning98", "windows98", "{installed: true, provider: false}", kDmiNotRegistered, false},
    {"WithoutComponent98", "windows98", "{installed: true, maker_component: false}", kDmiRegistered, true},
    {"WithComponent98", "windows98", "{installed: true}", kDmiVendorComponent, true},
    {"NoLayerNt", "nt4", nullptr, kDmiNotRegistered, false},
    {"NotRunningNt", "nt4", "{installed: true, provider: false}", kDmiNotRegistered, false},
    {"WithoutComponentNt", "nt4", "{installed: true, maker_component: false}", kDmiRegistered, true},
    {"WithComponentNt", "nt4", "{installed: true}", kDmiVendorComponent, true},
};

INSTANTIATE_TEST_SUITE_P(Machines, DmiProbe, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// A management entry that takes every block and never answers: each
// command costs its 4 s wait and the probe stays unregistered.
TEST(DmiProbeSilent, ARegistrationThatIsNeverAnsweredTimesOut) {
  TestMachine machine({.personality = "windows98", .virtual_clock = true,
                       .overrides = "dmi: {installed: true}"});
  ASSERT_TRUE(ProviderReady());
  const std::string folder = machine.dir() + "/C/SILENT";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(std::filesystem::canonical("/proc/self/exe").parent_path() / "SILENTDMI.DLL",
                             folder + "/DMIAPI32.DLL");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Win32sl.exe", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char path[] = "C:\\SILENT";
  RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
  RegCloseKey(key);
  ResponseEvent event;
  DWORD start = GetTickCount();
  {
    CDmiSpProbe probe;
    EXPECT_EQ(probe.HasVendorComponent(), static_cast<DWORD>(kDmiNotRegistered));
    EXPECT_EQ(std::string(probe.GetDescription()), "");
  }
  DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, kDmiResponseWait);
  EXPECT_LT(waited, 2 * kDmiResponseWait) << "one command, one wait";
}

}  // namespace
