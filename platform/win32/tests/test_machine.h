// A machine of its own for a test: a temporary machine folder with the
// default machine's description changed by the options, joined by the test
// process and shut down at the end.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_machine {

struct Options {
    std::string personality = "windows98";
    bool virtual_clock = false;
    bool user_is_admin = true;
    int processors = 1;
    // The default machines have the system's SNMP agent installed; test
    // machines only when they ask.
    bool snmp_agent = false;
    // So do they the DMI service layer; a test machine has it when it asks
    // here or gives its own `dmi` section in `overrides`.
    bool dmi = false;
    // And so do they the Alert on LAN agent: a test machine has it when it
    // asks here or gives its own `aol` section in `overrides`.
    bool aol_agent = false;
    // YAML whose top-level keys replace those of the default machine.
    std::string overrides;
    // The description the machine starts from, in machines/.
    std::string description = "default.yaml";
};

class TestMachine {
public:
    explicit TestMachine(const Options& options = {});
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::string& dir() const { return dir_; }

    // Puts the test helper program on the C: drive; returns its Windows path.
    std::string InstallHelper();

    // Puts a program built beside the tests on the C: drive as C:\TESTS\NAME;
    // returns its Windows path.
    std::string InstallBuilt(const std::string& built_name, const std::string& name);

    // The agent's pieces the drive classes use: the outside SCSI library
    // (VRNDMSC.DLL built beside the tests) and the main driver, the maker's
    // on Windows NT, `quilbrax_vxd` with the system's SMART driver on 9x.
    void InstallDriveStack(bool nt, const std::string& quilbrax_vxd);

    // Stops the machine as `machine stop` does (services hear of the
    // shutdown first); the next call starts it again on the same folder.
    void Restart();
    // Kills the machine's server outright; the next call starts it again.
    void KillServer();

    // Starts the helper on this machine with CreateProcessA.
    PROCESS_INFORMATION StartHelper(const std::string& arguments, DWORD flags = 0);

    // Runs the helper as a process started from outside the machine (as the
    // given account: "user" or "system") and returns its exit code.
    int RunExternal(const std::vector<std::string>& arguments, const std::string& account = "user");

    // A request of the machine tool: its error and the reply's text.
    std::uint32_t Tool(int code, const std::string& data, std::string& text, const void* fixed = nullptr,
                       std::size_t fixed_size = 0);

    // A `machine change DEVICE KEY=VALUE`: empty when taken, else the tool's
    // refusal.
    std::string ChangeDevice(const std::string& device, const std::string& key, const std::string& value);

    // The server requests this process's threads made so far (-1 when the
    // machine does not list it).
    double RequestsOfThisProcess();

    // Waits for a process handle and returns its exit code.
    static DWORD Finish(const PROCESS_INFORMATION& info);

private:
    std::string dir_;
};

// Runs `ours` while a helper process does its share at the same moment:
// `start` starts it with the names of two events, one it sets when ready and
// one it waits on to begin. Answers how long after `ours` the helper
// finished, in milliseconds (near 0: both were served in turn).
double RaceWithHelper(const std::function<PROCESS_INFORMATION(const std::string& ready, const std::string& go)>& start,
                      const std::function<void()>& ours);

// What another thread of this process gets from a zero wait on the mutex of
// `name`, opened anew (it releases what it took).
DWORD OtherThreadTakes(const char* name);

// Path of the helper program built beside the tests.
std::string HelperPath();

// UTF-8 text in a code page, as a program of a machine of that language has it.
std::string InCodePage(const std::string& utf8, unsigned code_page);

// What a shell command prints, its errors too.
std::string Output(const std::string& command);

}  // namespace testing_machine
