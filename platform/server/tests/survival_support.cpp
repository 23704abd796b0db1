/*
 * Prepares a test machine's files, starts and kills client processes on it, and observes the
 * server from outside. What is known about a process comes from the text of the tool's process
 * list, fetched anew for each question, so an answer can be stale by the time it is used. Kill
 * depends on that list to turn a machine process id into the Linux pid it signals. The server's
 * own pid comes from a separate raw connection, and its processor time from /proc.
 */
#include "survival_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "connect.h"
#include "protocol.h"
#include "wire.h"

namespace survival {

namespace fs = std::filesystem;

// Run once per machine directory: create_symlink throws when the link already exists.
void Install(testing_machine::TestMachine& machine) {
    std::string system = machine.dir() + "/C/WINDOWS/SYSTEM";
    fs::create_directories(system);
    fs::create_symlink(QUILBRAX_FILE, system + "/QUILBRAX.VXD");
    fs::create_directories(machine.dir() + "/C/TESTS");
    fs::create_symlink(SURVIVAL_CLIENT, machine.dir() + "/C/TESTS/SURVIVE.EXE");
}

PROCESS_INFORMATION StartClient(const std::string& arguments) {
    std::string command = "C:\\TESTS\\SURVIVE.EXE " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // A failure is only printed; info then stays zeroed, so callers check hProcess for null.
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        std::fprintf(stderr, "CreateProcessA failed with %lu\n", GetLastError());
    return info;
}

std::string Processes(testing_machine::TestMachine& machine) {
    std::string text;
    machine.Tool(static_cast<int>(proto::Code::ListProcesses), "", text);
    return text;
}

std::string Objects(testing_machine::TestMachine& machine) {
    std::string text;
    machine.Tool(static_cast<int>(proto::Code::ListObjects), "", text);
    return text;
}

bool Answers(testing_machine::TestMachine& machine) {
    std::string text;
    return machine.Tool(static_cast<int>(proto::Code::ListProcesses), "", text) == 0 && !text.empty();
}

namespace {

// The lines of one process in the tool's list: its own, then its threads'.
std::string ProcessEntry(const std::string& list, DWORD process_id) {
    // The trailing space keeps process 12 from matching the line of process 123.
    std::string head = "process " + std::to_string(process_id) + " ";
    std::size_t at = list.find(head);
    if (at == std::string::npos || (at != 0 && list[at - 1] != '\n')) return "";
    // Thread lines do not start with "process ", so they stay in the entry; the last entry runs to
    // the end of the list.
    std::size_t end = list.find("\nprocess ", at);
    return list.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

pid_t LinuxPid(testing_machine::TestMachine& machine, DWORD process_id) {
    std::string entry = ProcessEntry(Processes(machine), process_id);
    std::size_t at = entry.find(" linux ");
    // 7 is the length of " linux ", so atoi starts at the first digit.
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(entry.c_str() + at + 7));
}

bool WaitUntilWaiting(testing_machine::TestMachine& machine, DWORD process_id) {
    // 2000 rounds of 5 ms make the 10 s, plus the time the requests take.
    for (int i = 0; i < 2000; ++i) {
        if (ProcessEntry(Processes(machine), process_id).find("waiting on") != std::string::npos) return true;
        Sleep(5);
    }
    return false;
}

void Kill(testing_machine::TestMachine& machine, PROCESS_INFORMATION& info) {
    pid_t pid = LinuxPid(machine, info.dwProcessId);
    // The check matters: kill with pid 0 would signal the test's own process group.
    if (pid > 0) ::kill(pid, SIGKILL);
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    info = {};
}

std::string SocketNameOf(const std::string& dir) { return machine::SocketName(dir); }

pid_t ServerPid(testing_machine::TestMachine& machine) {
    std::string error;
    int fd = machine::Connect(machine.dir(), false, "", error);
    if (fd < 0) return 0;
    wire::Message reply;
    pid_t pid = 0;
    // The pid is bytes 4 to 7 of the payload, hence the minimum of 8.
    if (wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
        reply.payload.size() >= 8) {
        std::uint32_t got;
        std::memcpy(&got, reply.payload.data() + 4, 4);
        pid = static_cast<pid_t>(got);
    }
    wire::CloseAll(reply.fds);
    ::close(fd);
    return pid;
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the state, the first field after the name, is field 3 of stat.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both are in clock ticks: 150 + 50 at 100 ticks a second gives 2.0.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace survival
