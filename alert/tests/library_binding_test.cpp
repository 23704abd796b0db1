// The App Paths loader and the library's binding, on a machine whose
// registry and C: drive each case lays out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library_binding.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// The built test modules lie beside the test binary. Resolving /proc/self/exe finds them from
// whatever directory the test was started in.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

constexpr char kEntry[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Probe.exe";

// The machine is a member, so each test starts with its own C: drive and registry and sees only
// the files and entries it lays out itself.
class AppPaths : public ::testing::Test {
 protected:
  // Copies a built module to a Windows path of the machine.
  void Put(const std::string& module, const std::string& windows_path) {
    // substr(3) drops the drive root, so the path must begin with one: "C:\ONE\TSTMOD.DLL" becomes
    // "ONE\TSTMOD.DLL", which lands in the machine's folder as C/ONE/TSTMOD.DLL.
    std::string linux_path = machine.dir() + "/C/" + windows_path.substr(3);
    for (char& ch : linux_path)
      if (ch == '\\') ch = '/';
    std::filesystem::create_directories(std::filesystem::path(linux_path).parent_path());
    std::filesystem::copy_file(BuildBin() + "/" + module, linux_path,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Size and type go to the registry as given, so a test can store a value without its terminating
  // zero or of another type than text.
  void SetPath(const void* data, DWORD size, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEntry, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    ASSERT_EQ(RegSetValueExA(key, "Path", 0, type, static_cast<const BYTE*>(data), size), 0);
    RegCloseKey(key);
  }
  // The added byte is the terminating zero. An empty text is therefore stored as one byte: a Path
  // value that exists but names no folder.
  void SetPath(const std::string& text) { SetPath(text.c_str(), static_cast<DWORD>(text.size() + 1)); }

  // A key without values is a different case from no key at all: the first lets the loader try the
  // system folder, the second loads nothing.
  void MakeEntryWithoutPath() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEntry, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    RegCloseKey(key);
  }

  // The Windows path of the module that loaded, "" for none; the module is
  // freed again.
  static std::string Loaded(HMODULE module) {
    // The file name has to be asked for before FreeLibrary, since the handle may mean nothing once
    // the last reference is gone.
    if (module == nullptr) return "";
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, sizeof path);
    FreeLibrary(module);
    return path;
  }

  TestMachine machine;
};

// One layout of registry and disk with the load expected from it. The library is put only into the
// holders, so the loaded path tells which folder was used.
struct PathCase {
  const char* name;
  const char* path;                    // nullptr: the entry has no Path value
  std::vector<const char*> holders;    // folders with the library
  const char* expected;                // the file that loads, "" for none
};

TEST_F(AppPaths, FoldersAreTriedInOrderAndTheSystemFolderOnlyWithoutAPath) {
  // In the first row only C:\TWO holds the library, so the search must pass C:\ONE, and the
  // backslash already given must not be doubled. In the last row the system folder holds the
  // library, yet nothing loads, because the Path named a folder.
  const PathCase cases[] = {
      {"second folder, backslash given", "C:\\ONE;C:\\TWO\\", {"C:\\TWO"}, "C:\\TWO\\TSTMOD.DLL"},
      {"first folder wins", "C:\\ONE;C:\\TWO", {"C:\\ONE", "C:\\TWO"}, "C:\\ONE\\TSTMOD.DLL"},
      {"leading separators", ";;C:\\ONE", {"C:\\ONE"}, "C:\\ONE\\TSTMOD.DLL"},
      {"empty Path: the system folder", "", {"C:\\WINDOWS\\SYSTEM"}, "C:\\WINDOWS\\SYSTEM\\TSTMOD.DLL"},
      {"no Path value: the system folder", nullptr, {"C:\\WINDOWS\\SYSTEM"}, "C:\\WINDOWS\\SYSTEM\\TSTMOD.DLL"},
      {"trailing separator, missing there: no other attempt", "C:\\ONE;", {"C:\\WINDOWS\\SYSTEM"}, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // In the system folder only the module is removed. The folder itself stays, as it belongs to
    // the machine and not to the row.
    for (const char* folder : {"ONE", "TWO", "WINDOWS/SYSTEM/TSTMOD.DLL"})
      std::filesystem::remove_all(machine.dir() + "/C/" + folder, ignored);
    // Creating a key that exists merely opens it. Without this delete, the row without a Path
    // value would still find the one stored by the row before.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEntry);
    if (c.path == nullptr)
      MakeEntryWithoutPath();
    else
      SetPath(c.path);
    for (const char* folder : c.holders) Put("TSTMOD.DLL", std::string(folder) + "\\TSTMOD.DLL");
    EXPECT_EQ(Loaded(LoadAppPathLibrary("Probe.exe", "TSTMOD.DLL")), c.expected);
  }
}

TEST_F(AppPaths, AMissingEntryLoadsNothing) {
  // The library waits in the system folder, so a loader that went there without an entry would be
  // noticed.
  Put("TSTMOD.DLL", "C:\\WINDOWS\\SYSTEM\\TSTMOD.DLL");
  EXPECT_EQ(Loaded(LoadAppPathLibrary("Probe.exe", "TSTMOD.DLL")), "");
}

TEST_F(AppPaths, APathWithoutTerminatorIsReadWithinItsSize) {
  // Stored as bytes (the type is not checked): no zero after the folder.
  const char folder[] = {'C', ':', '\\', 'O', 'N', 'E'};
  // sizeof gives six bytes, exactly C:\ONE. A reader that relied on a terminator would run on into
  // whatever follows the value.
  SetPath(folder, sizeof folder, REG_BINARY);
  Put("TSTMOD.DLL", "C:\\ONE\\TSTMOD.DLL");
  EXPECT_EQ(Loaded(LoadAppPathLibrary("Probe.exe", "TSTMOD.DLL")), "C:\\ONE\\TSTMOD.DLL");
}

TEST_F(AppPaths, ALibraryPlantedInTheCurrentFolderIsNotLoaded) {
  // An empty Path sends the loader to the system folder, where this test puts no library. The only
  // copy lies in the folder that becomes current, which a load by bare file name would search.
  SetPath("");
  Put("TSTMOD.DLL", "C:\\PLANTED\\TSTMOD.DLL");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir((machine.dir() + "/C/PLANTED").c_str()), 0);
  HMODULE module = LoadAppPathLibrary("Probe.exe", "TSTMOD.DLL");
  // The current folder belongs to the whole process, so it is put back before the result is judged
  // and before later tests run.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(Loaded(module), "");
}

TEST_F(AppPaths, TheLibraryIsBoundWithItsVersion) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Torvelin.exe",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const char folder[] = "C:\\Program Files\\HwAgent";
  ASSERT_EQ(RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof folder), 0);
  RegCloseKey(key);

  HMODULE module = nullptr;
  // The entry is already there but its folder holds no library, so this is the result for a file
  // that cannot be loaded.
  EXPECT_EQ(LoadHciLibrary(module), HciBinding::kNotLoaded) << "nothing installed yet";

  // A library without the two entry points is no hardware library.
  Put("TSTMOD.DLL", "C:\\Program Files\\HwAgent\\KAVRIM.DLL");
  EXPECT_EQ(LoadHciLibrary(module), HciBinding::kMissingEntry);
  // The module comes back loaded even when its entry points are missing. It has to be freed before
  // the next file takes its name, because Windows answers a second load of a loaded path with the
  // module already in memory.
  FreeLibrary(module);
  std::filesystem::remove(machine.dir() + "/C/Program Files/HwAgent/KAVRIM.DLL");

  Put("FAKEOLD.DLL", "C:\\Program Files\\HwAgent\\KAVRIM.DLL");
  ASSERT_EQ(LoadHciLibrary(module), HciBinding::kBound);
  EXPECT_FALSE(HciVersionMatches()) << "an older interface";
  FreeLibrary(module);
  std::filesystem::remove(machine.dir() + "/C/Program Files/HwAgent/KAVRIM.DLL");

  Put("FAKEHCI.DLL", "C:\\Program Files\\HwAgent\\KAVRIM.DLL");
  ASSERT_EQ(LoadHciLibrary(module), HciBinding::kBound);
  EXPECT_TRUE(HciVersionMatches());
  // The fake's CHCIRequest answers 10 to everything, so this shows that the pointer leads into the
  // library just loaded. The call must come before FreeLibrary, which takes the code away.
  EXPECT_EQ(g_pfnCHCIRequest(0, 0, 0, 0, nullptr, nullptr), 10u);
  FreeLibrary(module);
}

// A user without administrator rights reads the entry (its key is opened
// for reading only) and binds the library.
TEST(AppPathsOnNt, AUserWithoutAdministratorRightsBinds) {
  Options options;
  options.personality = "nt4";
  options.user_is_admin = false;
  TestMachine machine(options);
  std::string folder = machine.dir() + "/C/AGENT";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(BuildBin() + "/TSTMOD.DLL", folder + "/TSTMOD.DLL");
  // The entry is written by a separate program running as "system", because the user of this test
  // has no right to create it.
  ASSERT_EQ(machine.RunExternal({"reg-set", "HKLM", kEntry, "Path", "C:\\AGENT"}, "system"), 0);
  HKEY key = nullptr;
  // This confirms that the user really is limited. If full access were granted here, the load
  // below would prove nothing about opening the key for reading only.
  ASSERT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEntry, 0, KEY_ALL_ACCESS, &key), 0) << "the user may not write it";
  HMODULE module = LoadAppPathLibrary("Probe.exe", "TSTMOD.DLL");
  ASSERT_NE(module, nullptr);
  FreeLibrary(module);
}

}  // namespace
