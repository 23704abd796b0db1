// `machine install`: the deliverables land where the platform finds them,
// and the App Paths entries lead the programs to their libraries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "install.h"
#include "paths.h"
#include "test_machine.h"

namespace {

// Most tests here run the built tool as a child process on a folder of files, then check its exit
// code and text, the files under the machine's folder and the registry. The registry is read in
// the test's own process through the Win32 calls, so the tool and the test must meet in the same
// machine, which has to be started before the tool runs. The fixture holds that machine and the
// folder installed from; tests fill the folder, install, and read back. The text-building
// functions behind the registry entries and SYSTEM.INI are also called directly, with no machine
// at all.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Each test gets its own machine and its own source folder. The machine is a member, so it exists
// before SetUp and outlives TearDown, while the source folder is removed even when an ASSERT ends
// a test early.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // Called for its effect alone, the result is dropped. Without a running machine the tool
        // refuses to install, as the idle folder's test below shows.
        GetTickCount();  // the machine runs from here on
        // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable array
        // and not a literal.
        char pattern[] = "/tmp/install-from-XXXXXX";
        from_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(from_); }

    // Puts a built file into the folder installed from, under a deliverable's name.
    void Built(const std::string& file, const std::string& as) {
        // copy_file throws when the target exists, so a test that changes a deliverable has to
        // remove the earlier one first.
        std::filesystem::copy_file(BuildBin() + "/" + file, from_ + "/" + as);
    }
    // Runs the tool; its exit code, its output in `out`.
    int Run(const std::string& arguments, std::string* out = nullptr, std::string dir = "") {
        // An empty `dir` means the fixture's machine; only the test of an idle machine passes
        // another folder.
        if (dir.empty()) dir = machine_.dir();
        // The line goes through a shell: arguments are split at blanks, and standard error joins
        // standard output so that `out` holds the error messages too.
        std::string command = std::string(MACHINE_TOOL) + " --machine " + dir + " " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string text;
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        // pclose gives a wait status, not an exit code, hence the unpacking below; -1 stands for
        // an end that was no normal exit.
        int status = ::pclose(pipe);
        if (out != nullptr) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A null `name` reads the key's default value. A value that is absent or does not fit the
    // buffer gives "(none)", which then shows up in the failed comparison.
    std::string Value(HKEY key, const char* name) {
        char data[MAX_PATH] = {};
        DWORD size = sizeof data, type = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
            return "(none)";
        // A value of another type is reported but still returned; ASSERT would not compile here,
        // as it needs a function returning void.
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        return data;
    }

    // The personality decides the paths and keys expected below: C:\WINNT\SYSTEM32, a service
    // entry and no RunServices.
    testing_machine::TestMachine machine_{{.personality = "nt4"}};
    std::string from_;
};

TEST_F(Install, CopiesTheDeliverablesAndWritesTheirAppPaths) {
    Built("TSTMOD.DLL", "KAVRIM.DLL");
    Built("MODHOST.EXE", "TORVELIN.EXE");
    Built("TSTFAIL.DLL", "QUILBRAX.VXD");
    Built("TSTFAIL.DLL", "OTHER.DLL");  // not a deliverable
    Built("VRNPCCRD.DLL", "VRNPCCRD.DLL");
    std::string out;
    ASSERT_EQ(Run("install " + from_, &out), 0) << out;
    EXPECT_NE(out.find("C:\\Program Files\\HwAgent\\TORVELIN.EXE"), std::string::npos) << out;
    EXPECT_NE(out.find("C:\\WINNT\\SYSTEM32\\QUILBRAX.VXD"), std::string::npos) << "drivers in the system folder";
    EXPECT_NE(out.find("C:\\WINNT\\SYSTEM32\\VRNPCCRD.DLL"), std::string::npos) << "the maker's libraries too";
    EXPECT_EQ(out.find("OTHER.DLL"), std::string::npos);
    // Without a list from the build, absent deliverables do not fail the install: the exit code
    // above is 0 and they are only named. The next check makes sure that a file which was there is
    // not named among them.
    EXPECT_NE(out.find("so not installed: GRAVELUN.VXD"), std::string::npos) << "the absent ones named: " << out;
    EXPECT_EQ(out.find("so not installed: KAVRIM.DLL"), std::string::npos) << out;

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Torvelin.exe",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    // This value is used again below to load the library, so the folder is tested by use as well
    // as by its text.
    std::string folder = Value(key, "Path");
    EXPECT_EQ(folder, "C:\\Program Files\\HwAgent");
    // The default value is the program's full path, while "Path" holds just the folder.
    EXPECT_EQ(Value(key, nullptr), "C:\\Program Files\\HwAgent\\TORVELIN.EXE");
    RegCloseKey(key);
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KAVRIM.DLL",
                            0, KEY_READ, &key),
              ERROR_SUCCESS)
        << "App Paths are for programs";

    // What a program of the system does with them: the library from the folder.
    std::string library = folder + "\\KAVRIM.DLL";
    // Loading by the path built from the registry proves that the installed file is a whole,
    // loadable module and that the Windows path leads to it.
    HMODULE module = LoadLibraryA(library.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_GT(GetFileVersionInfoSizeA(library.c_str(), nullptr), 0u);
    FreeLibrary(module);
    // The second run finds every target already in place and must still end with 0.
    EXPECT_EQ(Run("install " + from_), 0) << "installing again replaces";
}

// What the agent needs of each platform: the alert program's service (NT)
// or RunServices entry (9x), its event source, the extension agent's keys.
TEST_F(Install, RegistersTheServiceTheEventSourceAndTheExtensionAgent) {
    // Two deliverables are enough: the service and event source belong to the program, the
    // extension agent's keys to the library.
    Built("MODHOST.EXE", "TORVELIN.EXE");
    Built("VRNAGENT.DLL", "VRNAGENT.DLL");
    ASSERT_EQ(Run("install " + from_), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TORVELIN", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char image[MAX_PATH] = {};
    // The sizes are in and out values counted in bytes, so the string and the number each need
    // their own.
    DWORD size = sizeof image, type = 0, start = 0, start_size = sizeof start;
    EXPECT_EQ(RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(image), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    // Unquoted, Windows would split the command line at the blank and try C:\Program first.
    EXPECT_STREQ(image, "\"C:\\Program Files\\HwAgent\\TORVELIN.EXE\"") << "quoted: the path has a blank";
    EXPECT_EQ(RegQueryValueExA(key, "Start", nullptr, nullptr, reinterpret_cast<BYTE*>(&start), &start_size),
              ERROR_SUCCESS);
    EXPECT_EQ(start, static_cast<DWORD>(SERVICE_AUTO_START));
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TORVELIN", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    // The value does not hold the library's path but the path of another key under
    // HKEY_LOCAL_MACHINE. That key is opened next, and its "Pathname" names the library, so both
    // links of the chain are followed.
    std::string agent_key = Value(key, "LumoraAgent");
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, agent_key.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS) << agent_key;
    EXPECT_EQ(Value(key, "Pathname"), "C:\\Program Files\\HwAgent\\VRNAGENT.DLL");
    RegCloseKey(key);
    // Here the open has to fail: on NT the program starts as a service, and a RunServices entry as
    // well would be a second way to start it.
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS)
        << "RunServices is Windows 9x's";
}

// The text is built for 9x by passing false, so no machine is needed. Registry texts double the
// backslashes inside values but not in key names, which is why the value has four in the source
// and the key two.
TEST(InstallOn9x, TheAlertProgramRunsFromRunServices) {
    std::string text = install::RegistryText({"C:\\Program Files\\HwAgent\\TORVELIN.EXE"}, false);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\n"
                        "\"TORVELIN\"=\"C:\\\\Program Files\\\\HwAgent\\\\TORVELIN.EXE\"\n"),
              std::string::npos)
        << text;
    // The RunServices key cannot match by accident: after "Services" it has a closing bracket, not
    // a backslash and the program's name.
    EXPECT_EQ(text.find("Services\\TORVELIN"), std::string::npos) << "no service on 9x";
}

// Each case gives a whole SYSTEM.INI before and after. In the second, the new line follows
// device=*vpicd and comes before [drivers]. In the third, section and file name match despite
// their case and the blanks around the equals sign, so no line is added and the old one keeps its
// spelling, though its line feeds become CR LF.
TEST(InstallOn9x, StaticDriversGetTheirDeviceLinesOnce) {
    struct Case {
        const char* name;
        const char* ini;
        const char* expected;
    } cases[] = {
        {"no file yet", "", "[386Enh]\r\ndevice=NIMBARKO.VXD\r\n"},
        {"other sections kept, the line goes at the section's end",
         "[boot]\r\nshell=Explorer.exe\r\n[386Enh]\r\ndevice=*vpicd\r\n[drivers]\r\nwave=mmdrv.dll\r\n",
         "[boot]\r\nshell=Explorer.exe\r\n[386Enh]\r\ndevice=*vpicd\r\ndevice=NIMBARKO.VXD\r\n[drivers]\r\n"
         "wave=mmdrv.dll\r\n"},
        {"already there, in another case", "[386ENH]\ndevice = nimbarko.vxd\n",
         "[386ENH]\r\ndevice = nimbarko.vxd\r\n"},
        {"no [386Enh] section", "[boot]\r\nshell=Explorer.exe\r\n",
         "[boot]\r\nshell=Explorer.exe\r\n[386Enh]\r\ndevice=NIMBARKO.VXD\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(install::WithStaticDrivers(c.ini, {"NIMBARKO.VXD"}), c.expected);
    }
}

// Both drivers have the same contents, so only the name tells the static one, which needs a line,
// from the dynamic one.
TEST(InstallOn9x, AStaticDriverIsListedInSystemIni) {
    testing_machine::TestMachine machine;
    GetTickCount();
    char pattern[] = "/tmp/install-from-XXXXXX";
    std::string from = ::mkdtemp(pattern);
    std::filesystem::copy_file(BuildBin() + "/TSTFAIL.DLL", from + "/NIMBARKO.VXD");
    std::filesystem::copy_file(BuildBin() + "/TSTFAIL.DLL", from + "/QUILBRAX.VXD");
    std::string command = std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " install " + from + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The second run reads the SYSTEM.INI the first one wrote and must recognise its own line.
    EXPECT_EQ(std::system(command.c_str()), 0) << "installed again";
    std::ifstream ini(machine.dir() + "/C/WINDOWS/SYSTEM.INI", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(ini)), {});
    // The whole file is compared, so a doubled line, a line for QUILBRAX.VXD or other line ends
    // would all fail.
    EXPECT_EQ(text, "[386Enh]\r\ndevice=NIMBARKO.VXD\r\n") << "once, and the dynamic driver not at all";
    std::filesystem::remove_all(from);
}

// The hardware library reads the drives through drivers the platform serves
// once their files are in place: the maker's NT driver, and on 9x the
// system's SMART driver in IOSUBSYS, where Windows loads it from.
TEST(InstallDrivers, TheLibrarysDriversAreInPlaceOnBothPlatforms) {
    struct Case {
        const char* personality;
        const char* file;
    };
    // The two platforms keep drivers in different folders, so each pairs with its own path.
    for (const Case& c : {Case{"nt4", "C:\\WINNT\\SYSTEM32\\DRIVERS\\VRNCLNTMGMT.SYS"},
                          Case{"windows98", "C:\\WINDOWS\\SYSTEM\\IOSUBSYS\\SMARTVSD.VXD"}}) {
        SCOPED_TRACE(c.personality);
        // Declared inside the loop, so one platform's machine is gone before the next one starts.
        testing_machine::TestMachine machine({.personality = c.personality});
        GetTickCount();
        char pattern[] = "/tmp/install-from-XXXXXX";
        std::string from = ::mkdtemp(pattern);
        // The source folder holds this library and nothing else, so the driver looked for below
        // cannot have been copied from there.
        std::filesystem::copy_file(BuildBin() + "/TSTMOD.DLL", from + "/KAVRIM.DLL");
        std::string command =
            std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " install " + from + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::string path;
        // The expected place is a Windows path; it is turned into the file under the machine's
        // folder before the disk is asked.
        paths::WindowsToLinux(machine.dir(), c.file, path);
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(std::system(command.c_str()), 0) << "installed again";
        std::filesystem::remove_all(from);
    }
}

// The two refusals are kept apart by their order: first the folder is empty on a running machine,
// then it holds a deliverable but the machine is idle. Each message can thus have one cause only.
TEST_F(Install, RefusesAFolderWithoutDeliverablesAndAMachineThatIsNotRunning) {
    std::string out;
    EXPECT_EQ(Run("install " + from_, &out), 1);
    EXPECT_NE(out.find("no deliverable"), std::string::npos) << out;
    Built("TSTMOD.DLL", "KAVRIM.DLL");
    // It lies inside the source folder, so TearDown removes it too.
    std::string idle = from_ + "/idle";  // a machine folder no server runs for
    std::filesystem::create_directories(idle + "/C");
    EXPECT_EQ(Run("install " + from_, &out, idle), 1);
    EXPECT_NE(out.find("start the machine first"), std::string::npos) << out;
    // The refusal has to come before the first copy, or a machine that never ran would be left
    // with part of an install.
    EXPECT_FALSE(std::filesystem::exists(idle + "/C/Program Files/HwAgent/KAVRIM.DLL"));
}

// A program of the machine that runs while it is installed again keeps the
// file it started from; the new one is there for its next start.
TEST_F(Install, AFileInUseIsReplacedBesideTheRunningImage) {
    // A real Linux program is needed here because it is started below. Linux refuses to open a
    // running executable for writing, so overwriting it in place would fail.
    std::filesystem::copy_file("/bin/sleep", from_ + "/TORVELIN.EXE");
    Built("TSTMOD.DLL", "KAVRIM.DLL");
    ASSERT_EQ(Run("install " + from_), 0);
    const std::string program = machine_.dir() + "/C/Program Files/HwAgent/TORVELIN.EXE";
    const std::string library = machine_.dir() + "/C/Program Files/HwAgent/KAVRIM.DLL";
    // The running program, and a library held as a process holds a module.
    pid_t running = 0;
    char sleep_name[] = "sleep", seconds[] = "60";
    char* argv[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, nullptr), 0);
    // The descriptor stays with the file it opened, whatever the name points to later; that is how
    // the old contents are looked at after the install.
    int held = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Size is what tells the old library from the new one below, so the test would prove nothing
    // if the two were equally long.
    ASSERT_NE(std::filesystem::file_size(BuildBin() + "/TSTMOD.DLL"), std::filesystem::file_size(BuildBin() + "/TSTFAIL.DLL"));

    std::filesystem::remove(from_ + "/KAVRIM.DLL");
    Built("TSTFAIL.DLL", "KAVRIM.DLL");
    std::string out;
    EXPECT_EQ(Run("install " + from_, &out), 0) << out;
    EXPECT_NE(out.find("C:\\Program Files\\HwAgent\\TORVELIN.EXE (replaced)"), std::string::npos) << out;
    EXPECT_NE(out.find("take effect at"), std::string::npos) << "says when the new files count: " << out;
    struct stat old_image{};
    ASSERT_EQ(::fstat(held, &old_image), 0);
    // The same library is measured twice: through the descriptor it still has TSTMOD.DLL's size,
    // and by its path, next, TSTFAIL.DLL's. Writing into the old file would have changed both.
    EXPECT_EQ(static_cast<std::uintmax_t>(old_image.st_size), std::filesystem::file_size(BuildBin() + "/TSTMOD.DLL"))
        << "the old image is untouched";
    EXPECT_EQ(std::filesystem::file_size(library), std::filesystem::file_size(BuildBin() + "/TSTFAIL.DLL"));
    // Signal 0 delivers nothing and just asks whether the process can be signalled.
    EXPECT_EQ(::kill(running, 0), 0) << "the program still runs";
    ::close(held);
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    // Names holding ".installing" mark files on their way in; none may stay in the folder once the
    // tool has ended.
    for (const auto& entry : std::filesystem::directory_iterator(machine_.dir() + "/C/Program Files/HwAgent"))
        EXPECT_EQ(entry.path().filename().string().find(".installing"), std::string::npos)
            << "nothing left aside: " << entry.path();
}

// The build lists what it makes beside the tool; a deliverable of that list
// that is not there is named, and nothing is installed.
TEST_F(Install, ADeliverableTheBuildListsButDidNotMakeIsNamed) {
    // One of the three listed files is there. With a list, a missing file is an error with exit
    // code 1, unlike the installs above that have no list and just name what is absent.
    Built("TSTMOD.DLL", "KAVRIM.DLL");
    // The temporary stream is closed at the end of this statement, so the list is on disk before
    // the tool reads it.
    std::ofstream(from_ + "/deliverables.txt") << "KAVRIM.DLL\nTORVELIN.EXE\nVRNAGENT.DLL\n";
    std::string out;
    EXPECT_EQ(Run("install " + from_, &out), 1) << out;
    EXPECT_NE(out.find("TORVELIN.EXE"), std::string::npos) << out;
    EXPECT_NE(out.find("VRNAGENT.DLL"), std::string::npos) << out;
    // The library that was there must not have been copied either, so the list has to be checked
    // before any file is put in place.
    EXPECT_FALSE(std::filesystem::exists(machine_.dir() + "/C/Program Files/HwAgent/KAVRIM.DLL"))
        << "a half install is none";
    // With the two missing files added and the list unchanged, the same command succeeds.
    Built("MODHOST.EXE", "TORVELIN.EXE");
    Built("VRNAGENT.DLL", "VRNAGENT.DLL");
    EXPECT_EQ(Run("install " + from_, &out), 0) << out;
}

}  // namespace
