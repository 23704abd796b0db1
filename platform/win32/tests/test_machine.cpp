/*
 * Gives each test a throwaway machine: a temporary directory with a machine.yaml in it, which
 * MACHINE_DIR makes this process use. Tests reach it through Windows calls made here, through
 * helper programs, or through a tool connection that greets the server before its real request.
 * The directory and MACHINE_DIR tie these paths together, and since the variable belongs to the
 * whole process, a newer machine takes over from an older one. This process's own connection is
 * dropped whenever the directory changes or the server is stopped, so that later calls do not go
 * on using the old one.
 */
#include "test_machine.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <yaml-cpp/yaml.h>

#include "connect.h"
#include "protocol.h"
#include "wire.h"

extern "C" void MachineTestDisconnect();
extern char** environ;

namespace testing_machine {

namespace {

// Greets the server, reads that answer, and only then asks for the shutdown. A failed connection
// counts as having nothing to stop.
void ShutdownServer(const std::string& dir) {
    std::string error;
    int fd = machine::Connect(dir, false, "", error);
    if (fd < 0) return;
    wire::Message reply;
    if (wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
        wire::Send(fd, proto::Code::Shutdown, proto::kRequest, {}))
        wire::Receive(fd, reply);
    wire::CloseAll(reply.fds);
    // The server is gone once its socket closes.
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::close(fd);
}

}  // namespace

std::string HelperPath() {
    char self[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. The
    // helper is expected beside the test program: /build/run gives /build/machine_test_helper.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/')) + "/machine_test_helper";
}

TestMachine::TestMachine(const Options& options) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/machine-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/C");
    YAML::Node root = YAML::LoadFile(std::string(MACHINES_DIR) + "/" + options.description);
    root["personality"] = options.personality;
    root["clock"] = options.virtual_clock ? "virtual" : "real";
    root["user"]["name"] = "Tester";
    root["user"]["administrator"] = options.user_is_admin;
    YAML::Node processors;
    // A YAML node is a reference, so without Clone each list entry would be the same node. With
    // processors = 2 the list gets two independent copies of the description's first processor.
    for (int i = 0; i < options.processors; ++i) processors.push_back(YAML::Clone(root["processors"][0]));
    root["processors"] = processors;
    root["snmp_agent"] = options.snmp_agent;
    if (!options.dmi) root.remove("dmi");
    if (!options.aol_agent) root.remove("aol");
    // Applied last, so an override wins over the options above. It replaces a whole top-level key
    // without merging: overriding "user" drops the name and administrator set here unless it
    // repeats them.
    if (!options.overrides.empty())
        for (const auto& entry : YAML::Load(options.overrides)) root[entry.first.as<std::string>()] = entry.second;
    std::ofstream yaml(dir_ + "/machine.yaml");
    yaml << YAML::Dump(root) << "\n";
    // Closed before anything can connect, so a server never reads a half-written description.
    yaml.close();
    ::setenv("MACHINE_DIR", dir_.c_str(), 1);
    MachineTestDisconnect();
}

TestMachine::~TestMachine() {
    MachineTestDisconnect();
    ShutdownServer(dir_);
    // The machine's programs may still be closing their files (a database
    // dropping its journal), and a removal that meets a file gone meanwhile
    // stops there. A folder left behind would let a later call of this
    // process (a library's shut-down at its exit) start a server on it that
    // nothing stops.
    std::error_code ignored;
    // The first try comes at once and later ones 10 ms apart, which bounds the sleeping to about a
    // second. The error_code overloads report failures without throwing, as a destructor must not
    // throw.
    for (int attempt = 0; attempt < 100 && std::filesystem::exists(dir_, ignored); ++attempt) {
        if (attempt > 0) ::usleep(10000);
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string TestMachine::InstallHelper() {
    std::filesystem::create_directories(dir_ + "/C/TESTS");
    std::string target = dir_ + "/C/TESTS/HELPER.EXE";
    if (!std::filesystem::exists(target)) std::filesystem::create_symlink(HelperPath(), target);
    // The machine's drive C: is the directory C under dir_, so this names the link made above.
    return "C:\\TESTS\\HELPER.EXE";
}

std::string TestMachine::InstallBuilt(const std::string& built_name, const std::string& name) {
    std::filesystem::create_directories(dir_ + "/C/TESTS");
    std::string target = dir_ + "/C/TESTS/" + name;
    std::string built = HelperPath();
    built = built.substr(0, built.rfind('/') + 1) + built_name;
    // An existing target is kept, so a second call with the same name but another built_name still
    // runs the first program.
    if (!std::filesystem::exists(target)) std::filesystem::create_symlink(built, target);
    return "C:\\TESTS\\" + name;
}

// Call it at most once per machine for a given nt: copy_file throws when its target already
// exists. The quilbrax_vxd path is used only when nt is false.
void TestMachine::InstallDriveStack(bool nt, const std::string& quilbrax_vxd) {
    const std::string system = dir_ + (nt ? "/C/WINNT/system32" : "/C/WINDOWS/SYSTEM");
    std::filesystem::create_directories(system + "/IOSUBSYS");
    std::filesystem::create_directories(system + "/drivers");
    std::string built = HelperPath();
    std::filesystem::copy_file(built.substr(0, built.rfind('/') + 1) + "VRNDMSC.DLL", system + "/VRNDMSC.DLL");
    if (nt) {
        // The temporary stream creates an empty file and closes it at the end of the statement;
        // only the file's presence matters here.
        std::ofstream{system + "/drivers/VRNClntMgmt.sys"};
    } else {
        std::filesystem::create_symlink(quilbrax_vxd, system + "/QUILBRAX.VXD");
        std::ofstream{system + "/IOSUBSYS/SMARTVSD.VXD"};
    }
}

// The server has exited once its lock is free: its socket closes a little
// before that, and a server started meanwhile would find it busy.
static void WaitForServerExit(const std::string& dir) {
    // Opened without O_CREAT, so a missing lock file means there is no server to wait for. The
    // exclusive flock then blocks until the holder lets go, and closing the descriptor gives the
    // lock up again.
    int lock = ::open((dir + "/server.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) return;
    ::flock(lock, LOCK_EX);
    ::close(lock);
}

// Only stops the server; the directory and its machine.yaml stay, and the next connection brings
// the machine up again from them.
void TestMachine::Restart() {
    MachineTestDisconnect();
    ShutdownServer(dir_);
    WaitForServerExit(dir_);
}

// Ends the server with SIGKILL, giving it no chance to tidy up, unlike Restart. The process id
// comes from the greeting's reply, where the structure follows a 4-byte status.
void TestMachine::KillServer() {
    std::string error;
    int fd = machine::Connect(dir_, false, "", error);
    if (fd < 0) return;
    wire::Message reply;
    // Zeroed so that an unread reply leaves server_pid at 0. The check before kill matters,
    // because kill with pid 0 would signal this process's whole group.
    proto::HelloTool::Reply hello{};
    if (wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
        reply.payload.size() >= 4 + sizeof hello)
        std::memcpy(&hello, reply.payload.data() + 4, sizeof hello);
    MachineTestDisconnect();
    if (hello.server_pid != 0) ::kill(static_cast<pid_t>(hello.server_pid), SIGKILL);
    // The server is gone once its socket closes.
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::close(fd);
    WaitForServerExit(dir_);
}

// The caller owns both returned handles and normally hands them to Finish. When the start fails
// they are null.
PROCESS_INFORMATION TestMachine::StartHelper(const std::string& arguments, DWORD flags) {
    std::string command = InstallHelper() + " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                        &info))
        std::fprintf(stderr, "CreateProcessA failed with %lu\n", GetLastError());
    return info;
}

// Runs the helper as a plain host process, without CreateProcessA, and waits for it. Returns its
// exit code, or -1 if it could not be spawned or was ended by a signal.
int TestMachine::RunExternal(const std::vector<std::string>& arguments, const std::string& account) {
    std::vector<std::string> args{HelperPath()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn; the
    // same holds for env and envp.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"MACHINE_DIR=" + dir_, "MACHINE_ACCOUNT=" + account};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // Inherited MACHINE_ variables are left out so that they cannot compete with the two set
        // above. Searching backwards from position 0 matches only at the start of the text.
        if (text.rfind("MACHINE_", 0) != 0) env.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double TestMachine::RequestsOfThisProcess() {
    std::string text;
    Tool(static_cast<int>(proto::Code::ListProcesses), "", text);
    // The trailing space keeps process 12 from matching process 123.
    std::string head = "process " + std::to_string(GetCurrentProcessId()) + " ";
    std::size_t line = text.find(head);
    std::size_t at = line == std::string::npos ? line : text.find(" requests ", line);
    // " requests " is 10 characters long, so the number starts at at + 10; stod stops at the first
    // character that is not part of it. The result is -1 when the process is not listed.
    return at == std::string::npos ? -1 : std::stod(text.substr(at + 10));
}

std::string TestMachine::ChangeDevice(const std::string& device, const std::string& key, const std::string& value) {
    // Each field ends in a zero byte, so "a", "b", "c" travel as 6 bytes.
    std::string data = device + '\0' + key + '\0' + value + '\0';
    std::string text;
    // An empty result means success, so a failure without text has to become "refused" to stay
    // distinguishable.
    if (Tool(static_cast<int>(proto::Code::ChangeDevice), data, text) == 0) return {};
    return text.empty() ? "refused" : text;
}

// Sends the fixed part followed by data, and splits the reply into a 4-byte status, which is
// returned, and the text after it. If the exchange breaks off, text is left untouched and
// ERROR_GEN_FAILURE comes back.
std::uint32_t TestMachine::Tool(int code, const std::string& data, std::string& text, const void* fixed,
                                std::size_t fixed_size) {
    GetTickCount();  // the machine runs once this process is on it
    std::string error;
    int fd = machine::Connect(dir_, false, "", error);
    if (fd < 0) return ERROR_GEN_FAILURE;
    wire::Message reply;
    wire::Bytes request(static_cast<const std::uint8_t*>(fixed), fixed_size);
    std::uint32_t status = ERROR_GEN_FAILURE;
    if (wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
        wire::Send(fd, static_cast<proto::Code>(code), proto::kRequest, {request, wire::AsBytes(data)}) &&
        wire::Receive(fd, reply) && reply.payload.size() >= 4) {
        std::memcpy(&status, reply.payload.data(), 4);
        text.assign(reinterpret_cast<const char*>(reply.payload.data() + 4), reply.payload.size() - 4);
        // A listing comes in a file: its text follows.
        for (int file : reply.fds) {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    wire::CloseAll(reply.fds);
    ::close(fd);
    return status;
}

// A mutex lets its owning thread take it again, so only a second thread can tell whether the
// caller holds it. The zero timeout yields WAIT_TIMEOUT at once if it is held.
DWORD OtherThreadTakes(const char* name) {
    struct Probe {
        static DWORD WINAPI Run(LPVOID name) {
            HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, static_cast<const char*>(name));
            DWORD got = WaitForSingleObject(m, 0);
            // An abandoned mutex also passes to the waiter, so both results need a release.
            if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) ReleaseMutex(m);
            CloseHandle(m);
            return got;
        }
    };
    HANDLE thread = CreateThread(nullptr, 0, Probe::Run, const_cast<char*>(name), 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD got = 0xDEAD;
    GetExitCodeThread(thread, &got);
    CloseHandle(thread);
    return got;
}

// Returns the milliseconds from the end of ours to the end of the helper: finishing at 120 and 150
// gives 30. It is near zero when the helper was done first.
double RaceWithHelper(const std::function<PROCESS_INFORMATION(const std::string& ready, const std::string& go)>& start,
                      const std::function<void()>& ours) {
    // Both events exist before the helper starts, so it can open them by name. They are
    // manual-reset, so go stays set even if the helper begins waiting late.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "race ready");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "race go");
    PROCESS_INFORMATION helper = start("race ready", "race go");
    WaitForSingleObject(ready, INFINITE);
    SetEvent(go);
    ours();
    auto done = std::chrono::steady_clock::now();
    WaitForSingleObject(helper.hProcess, INFINITE);
    double lag = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - done).count();
    TestMachine::Finish(helper);
    CloseHandle(go);
    CloseHandle(ready);
    return lag;
}

// Closes both handles, so call it once per process. The exit code must be read before that.
DWORD TestMachine::Finish(const PROCESS_INFORMATION& info) {
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

std::string Output(const std::string& command) {
    std::string text;
    FILE* out = ::popen((command + " 2>&1").c_str(), "r");
    if (out == nullptr) return text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    ::pclose(out);
    return text;
}

std::string InCodePage(const std::string& utf8, unsigned code_page) {
    std::string name = "CP" + std::to_string(code_page);
    iconv_t converter = ::iconv_open(name.c_str(), "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return utf8;
    // Sized at twice the input, then cut to what was written: "é" is 2 bytes in UTF-8, gets 4,
    // uses 1 in code page 1252, and leaves out_left at 3.
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size(), out_left = out.size();
    char* to = out.data();
    ::iconv(converter, &in, &in_left, &to, &out_left);
    ::iconv_close(converter);
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace testing_machine
