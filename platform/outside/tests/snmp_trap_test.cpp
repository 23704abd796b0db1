// The SNMP agent end to end: VRNAGENT.DLL queues a trap, the system's SNMP
// agent (SNMP.EXE, on Windows 98 a RunServices program, on NT the service
// "SNMP") takes it and sends it with Net-SNMP to the configured
// destination, a real snmptrapd on 127.0.0.1.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_machine.h"
#include "vrnagent.h"

extern char** environ;

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// A UDP port on 127.0.0.1 that nothing uses now.
int FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Debian's snmptrapd on 127.0.0.1 with a configuration of its own, its
// output read line by line; stopped with the test.
class TrapReceiver {
public:
    TrapReceiver() {
        char pattern[] = "/tmp/snmptrapd-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::ofstream(dir_ + "/snmptrapd.conf") << "disableAuthorization yes\n";
        port_ = FreeUdpPort();
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string conf = dir_ + "/snmptrapd.conf", listen = "udp:127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> args{"/usr/sbin/snmptrapd", "-f", "-C", "-c", conf, "-n", "-On", "-Lo", "-F",
                                      "TRAP %P|%N|%w|%q|%v\n", listen};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"SNMP_PERSISTENT_DIR=" + dir_, "MIBS=", "PATH=/usr/sbin:/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~TrapReceiver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // The first line holding `needle` (what came before is kept in `seen`),
    // or "" when none came within the deadline.
    std::string WaitFor(const std::string& needle, int deadline_ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        for (;;) {
            std::size_t newline;
            while ((newline = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                seen_ += line + "\n";
                if (line.find(needle) != std::string::npos) return line;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return "";
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    const std::string& seen() const { return seen_; }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = 0;
    int fd_ = -1;
    std::string buffer_, seen_;
};

void SetText(const char* path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
    RegCloseKey(key);
}

// `machine install` of the extension agent: the library and its keys.
void InstallExtensionAgent(const TestMachine& machine) {
    std::string from = machine.dir() + "/install-from";
    std::filesystem::create_directories(from);
    std::filesystem::copy_file(BuildBin() + "/VRNAGENT.DLL", from + "/VRNAGENT.DLL");
    std::string command = std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " install " + from + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

DWORD RunOnMachine(std::string command) {
    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return GetLastError();
    return TestMachine::Finish(info);
}

// Stops and starts the agent, as the SNMP settings page does, so that it
// reads the new configuration.
void RestartAgent(bool nt) {
    if (!nt) {
        ASSERT_EQ(RunOnMachine("C:\\WINDOWS\\SNMP.EXE -CLOSE"), 0u);
        STARTUPINFOA startup{sizeof startup};
        PROCESS_INFORMATION info{};
        char command[] = "C:\\WINDOWS\\SNMP.EXE";
        ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        return;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "SNMP", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS status{};
    for (int i = 0; i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_RUNNING; ++i)
        Sleep(50);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "started at boot";
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    for (int i = 0; i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        Sleep(50);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

std::string MachineLog(const TestMachine& machine) {
    std::ifstream log(machine.dir() + "/machine.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
}

void TrapsReachTheReceiver(const std::string& personality) {
    TrapReceiver receiver;
    ASSERT_TRUE(receiver.running());
    ASSERT_NE(receiver.WaitFor("NET-SNMP version"), "") << receiver.seen();
    Options options;
    options.personality = personality;
    options.snmp_agent = true;
    TestMachine machine(options);
    bool nt = personality == "nt4";
    GetTickCount();  // the machine starts, and with it the SNMP agent
    InstallExtensionAgent(machine);
    const char* traps = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration\\public";
    // A destination that does not resolve is skipped and logged; the next still gets the traps.
    SetText(traps, "1", "no-such-host.invalid");
    SetText(traps, "2", "127.0.0.1:" + std::to_string(receiver.port()));
    // Held across the restart, the library keeps the traps queued before
    // the new agent has loaded it.
    std::string library = "C:\\Program Files\\HwAgent\\VRNAGENT.DLL";
    HMODULE agent = LoadLibraryA(library.c_str());
    ASSERT_NE(agent, nullptr) << GetLastError();
    RestartAgent(nt);

    auto notify = reinterpret_cast<PFNSNMPEXTENSIONNOTIFY>(
        reinterpret_cast<void*>(GetProcAddress(agent, "SnmpExtensionNotify")));
    auto generic = reinterpret_cast<PFNVRNGENERICTRAP>(reinterpret_cast<void*>(GetProcAddress(agent, "VrnGenericTrap")));
    ASSERT_NE(notify, nullptr);
    ASSERT_NE(generic, nullptr);
    // An IDE failure prediction on drive index 1 with C: and D:.
    EXPECT_TRUE(notify(1, 0x0400000C));
    const char* change = "Socket 2 changed";
    EXPECT_TRUE(notify(12, static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(change))));
    EXPECT_TRUE(generic("This is a test trap."));

    std::string alert = receiver.WaitFor("|.101|");
    ASSERT_NE(alert, "") << receiver.seen() << MachineLog(machine);
    EXPECT_NE(alert.find("community public"), std::string::npos) << alert;
    EXPECT_NE(alert.find("|.1.3.6.1.4.1.49152.1|6|.101|"), std::string::npos) << alert;
    EXPECT_NE(alert.find(".1.3.6.1.4.1.49152.1.1.0 = INTEGER: 1"), std::string::npos) << alert;
    EXPECT_NE(alert.find(".1.3.6.1.4.1.49152.1.2.0 = Gauge32: 67108876"), std::string::npos) << alert;
    std::string memory = receiver.WaitFor("|.112|");
    EXPECT_NE(memory.find(".1.3.6.1.4.1.49152.1.3.0 = STRING: \"Socket 2 changed\""), std::string::npos)
        << memory;
    EXPECT_NE(memory.find(".1.3.6.1.4.1.49152.1.2.0 = Gauge32: 0"), std::string::npos) << memory;
    std::string test = receiver.WaitFor("|.1|");
    EXPECT_NE(test.find(".1.3.6.1.4.1.49152.1.3.0 = STRING: \"This is a test trap.\""), std::string::npos) << test;
    EXPECT_EQ(test.find("49152.1.1.0"), std::string::npos) << "a generic trap carries the text only";
    EXPECT_NE(MachineLog(machine).find("no-such-host.invalid\" (community public) skipped"), std::string::npos);
    FreeLibrary(agent);
}

TEST(SnmpAgent, TrapsReachTheReceiverFromTheDefaultWindows98Machine) { TrapsReachTheReceiver("windows98"); }

TEST(SnmpAgent, TrapsReachTheReceiverFromTheNtMachine) { TrapsReachTheReceiver("nt4"); }

}  // namespace
