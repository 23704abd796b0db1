// The SNMP agent's side of a test: a real snmptrapd on 127.0.0.1 whose
// output the test reads, the extension agent installed on a machine, the
// trap destinations and the agent's restart that reads them.
#pragma once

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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../vrnagent/vrnagent.h"
#include "test_machine.h"

// Runs a real snmptrapd beside a test machine and steers the machine's SNMP agent so that its
// traps arrive there. TrapReceiver starts the daemon on a free port and cuts its piped output into
// lines that WaitFor searches. The order of calls matters: install the extension agent, write the
// destinations with the receiver's port through SetText, then call RestartAgent, since the agent
// reads its configuration when it starts. Whether the agent is ready is judged by a named mutex
// that it holds while it serves.
extern char** environ;

namespace snmp_test {

using testing_machine::TestMachine;

// The built libraries are expected beside the test binary, so they are found whatever the working
// directory is.
inline std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// A UDP port on 127.0.0.1 that nothing uses now.
inline int FreeUdpPort() {
    // The address is bound with port 0, which makes the kernel pick a free port; getsockname then
    // tells which one, in network byte order.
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
        // Returning here leaves pid_ at 0 and fd_ at -1, so running() is false and the destructor
        // has no process or pipe to end.
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output and standard error share one pipe, so WaitFor sees the daemon's messages
        // as well as its traps.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string conf = dir_ + "/snmptrapd.conf", listen = "udp:127.0.0.1:" + std::to_string(port_);
        // With -f the daemon stays in the foreground, so pid_ is the process that SIGTERM must
        // reach. The bars in the format let a test search for one field: "|.101|" matches the
        // specific trap number and not digits elsewhere. The line break ends each trap as one
        // line.
        std::vector<std::string> args{"/usr/sbin/snmptrapd", "-f", "-C", "-c", conf, "-n", "-On", "-Lo", "-F",
                                      "TRAP %P|%N|%w|%q|%v\n", listen};
        // The pointers refer into the strings of `args`, which must not change or move until the
        // spawn is done.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"SNMP_PERSISTENT_DIR=" + dir_, "MIBS=", "PATH=/usr/sbin:/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // A pid_ of 0 marks a failed start and keeps the destructor from calling kill with 0,
        // which would signal the test's own process group.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        // The parent also closes its write end; while it stayed open, read would never report the
        // end of output after the daemon exits.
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
        // The daemon has been waited for by now, so it no longer uses the folder. The error code
        // keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    int port() const { return port_; }
    // Tells that the start succeeded, not that the daemon listens yet; for that, wait for its
    // first output.
    bool running() const { return pid_ > 0; }

    // The first line holding `needle` (what came before is kept in `seen`),
    // or "" when none came within the deadline.
    std::string WaitFor(const std::string& needle, int deadline_ms = 20000) {
        // One deadline covers the whole call, however many lines pass. Lines read are used up, so
        // successive waits must follow the order of arrival; lines after the match stay in buffer_
        // for the next call, as does a half-received one.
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

inline void SetText(const char* path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size includes the terminating zero: a text of 600 characters is stored as 601 bytes.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
    RegCloseKey(key);
}

// `machine install` of the extension agent: the library and its keys.
// `also`: further built libraries installed with it.
inline void InstallExtensionAgent(const TestMachine& machine, const std::vector<std::string>& also = {}) {
    std::string from = machine.dir() + "/install-from";
    std::filesystem::create_directories(from);
    // copy_file throws when the target exists, so this can run once for each machine.
    std::filesystem::copy_file(BuildBin() + "/VRNAGENT.DLL", from + "/VRNAGENT.DLL");
    for (const std::string& library : also) std::filesystem::copy_file(BuildBin() + "/" + library, from + "/" + library);
    std::string command = std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " install " + from + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// The command is taken by value because CreateProcessA wants a writable buffer. A failed start
// returns its error code in place of Finish's result, so compare with 0.
inline DWORD RunOnMachine(std::string command) {
    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return GetLastError();
    return TestMachine::Finish(info);
}

// Whether an SNMP agent has loaded the extension agent and serves its traps
// (without one, VRNAGENT.DLL refuses them).
inline bool AgentServes() {
    HANDLE agent = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, vrnagent::kAgentMutexName);
    if (agent == nullptr) return false;
    DWORD result = WaitForSingleObject(agent, 0);
    // A timeout means that another thread holds the mutex: the agent serves. The other two
    // results, free or left by an agent that died, make this thread the owner, and it must let go
    // or it would itself look like a serving agent.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(agent);
    CloseHandle(agent);
    return result == WAIT_TIMEOUT;
}

inline bool WaitUntilAgentServes() {
    // Up to 400 tries 50 ms apart, 20 seconds of Sleep in total.
    for (int i = 0; i < 400; ++i, Sleep(50))
        if (AgentServes()) return true;
    return false;
}

// Stops and starts the agent, as the SNMP settings page does, so that it
// reads the new configuration; returns once the new agent serves.
inline void RestartAgent(bool nt) {
    if (!nt) {
        ASSERT_EQ(RunOnMachine("C:\\WINDOWS\\SNMP.EXE -CLOSE"), 0u);
        STARTUPINFOA startup{sizeof startup};
        PROCESS_INFORMATION info{};
        char command[] = "C:\\WINDOWS\\SNMP.EXE";
        ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        ASSERT_TRUE(WaitUntilAgentServes());
        return;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "SNMP", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS status{};
    // The service may still be starting after boot, and a stop needs it running. `status` starts
    // zeroed, so a query that fails at once also fails the assertion below.
    for (int i = 0; i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_RUNNING; ++i)
        Sleep(50);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "started at boot";
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // ControlService can return before the service has ended, and it cannot be started again until
    // then. This also ensures that the mutex seen at the end is the new agent's.
    for (int i = 0; i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        Sleep(50);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_TRUE(WaitUntilAgentServes());
}

inline std::string MachineLog(const TestMachine& machine) {
    std::ifstream log(machine.dir() + "/machine.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
}

}  // namespace snmp_test
