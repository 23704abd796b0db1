// `machine install`: the deliverables land where the platform finds them,
// and the App Paths entries lead the programs to their libraries.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "test_machine.h"

namespace {

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        GetTickCount();  // the machine runs from here on
        char pattern[] = "/tmp/install-from-XXXXXX";
        from_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(from_); }

    // Puts a built file into the folder installed from, under a deliverable's name.
    void Built(const std::string& file, const std::string& as) {
        std::filesystem::copy_file(BuildBin() + "/" + file, from_ + "/" + as);
    }
    // Runs the tool; its exit code, its output in `out`.
    int Run(const std::string& arguments, std::string* out = nullptr, std::string dir = "") {
        if (dir.empty()) dir = machine_.dir();
        std::string command = std::string(MACHINE_TOOL) + " --machine " + dir + " " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string text;
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        int status = ::pclose(pipe);
        if (out != nullptr) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Value(HKEY key, const char* name) {
        char data[MAX_PATH] = {};
        DWORD size = sizeof data, type = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
            return "(none)";
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        return data;
    }

    testing_machine::TestMachine machine_{{.personality = "nt4"}};
    std::string from_;
};

TEST_F(Install, CopiesTheDeliverablesAndWritesTheirAppPaths) {
    Built("TSTMOD.DLL", "KAVRIM.DLL");
    Built("MODHOST.EXE", "TORVELIN.EXE");
    Built("TSTFAIL.DLL", "QUILBRAX.VXD");
    Built("TSTFAIL.DLL", "OTHER.DLL");  // not a deliverable
    std::string out;
    ASSERT_EQ(Run("install " + from_, &out), 0) << out;
    EXPECT_NE(out.find("C:\\Program Files\\HwAgent\\TORVELIN.EXE"), std::string::npos) << out;
    EXPECT_NE(out.find("C:\\WINNT\\SYSTEM32\\QUILBRAX.VXD"), std::string::npos) << "drivers in the system folder";
    EXPECT_EQ(out.find("OTHER.DLL"), std::string::npos);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Torvelin.exe",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    std::string folder = Value(key, "Path");
    EXPECT_EQ(folder, "C:\\Program Files\\HwAgent");
    EXPECT_EQ(Value(key, nullptr), "C:\\Program Files\\HwAgent\\TORVELIN.EXE");
    RegCloseKey(key);
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KAVRIM.DLL",
                            0, KEY_READ, &key),
              ERROR_SUCCESS)
        << "App Paths are for programs";

    // What a program of the system does with them: the library from the folder.
    std::string library = folder + "\\KAVRIM.DLL";
    HMODULE module = LoadLibraryA(library.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_GT(GetFileVersionInfoSizeA(library.c_str(), nullptr), 0u);
    FreeLibrary(module);
    EXPECT_EQ(Run("install " + from_), 0) << "installing again replaces";
}

TEST_F(Install, RefusesAFolderWithoutDeliverablesAndAMachineThatIsNotRunning) {
    std::string out;
    EXPECT_EQ(Run("install " + from_, &out), 1);
    EXPECT_NE(out.find("no deliverable"), std::string::npos) << out;
    Built("TSTMOD.DLL", "KAVRIM.DLL");
    std::string idle = from_ + "/idle";  // a machine folder no server runs for
    std::filesystem::create_directories(idle + "/C");
    EXPECT_EQ(Run("install " + from_, &out, idle), 1);
    EXPECT_NE(out.find("start the machine first"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(idle + "/C/Program Files/HwAgent/KAVRIM.DLL"));
}

}  // namespace
