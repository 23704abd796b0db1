#include "client.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>

#include "connect.h"
#include "files.h"
#include "paths.h"
#include "window_cache.h"

namespace win32 {

namespace {

struct ProcessState {
    std::mutex lock;
    bool connected = false;
    bool failed = false;
    int fd = -1;
    std::uint32_t id = 0;
    std::uint32_t main_token = 0;  // the first thread takes the thread record made for it
    std::uint32_t platform = 1;
    std::uint32_t own_sender_rights = 0;
    std::string machine_dir;
};

std::atomic<std::uint32_t> g_join{0};     // 0: on no machine
std::atomic<std::uint32_t> g_joins{0};    // stays so far

ProcessState& State() {
    static ProcessState* state = new ProcessState;  // lives until the process ends
    return *state;
}

// Set once this thread's connection is destroyed (its thread-locals go at
// thread exit): a call made after that fails instead of touching it.
thread_local bool t_connection_gone = false;

// The connection of one thread; closing it tells the server the thread ended.
struct ThreadConnection {
    int fd = -1;
    std::uint32_t id = 0;
    bool failed = false;
    wire::Message message;  // reused: a call costs no allocation
    ~ThreadConnection() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        t_connection_gone = true;
    }
};

thread_local ThreadConnection t_connection;
thread_local std::uint32_t t_start_token = 0;  // set by CreateThread's trampoline

// TerminateThread of a running thread arrives as this signal.
int TerminateSignal() { return SIGRTMIN + 3; }

void OnTerminateSignal(int) {
    // TerminateThread of a running thread: the server already ended it.
    if (t_connection.fd >= 0) {
        ::close(t_connection.fd);
        t_connection.fd = -1;
    }
    ::pthread_exit(nullptr);
}

std::string LinuxImagePath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Reserve the arena's address before anything else can take it.
__attribute__((constructor(101))) void ReserveArena() {
    ::mmap(arena::Linear(0), arena::kSize, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
}

bool ConnectProcessLocked(ProcessState& s) {
    if (s.connected) return true;
    if (s.failed) return false;
    s.machine_dir = machine::MachineDir();
    Dl_info info{};
    std::string near = ::dladdr(reinterpret_cast<void*>(&ConnectProcessLocked), &info) != 0 &&
                               info.dli_fname != nullptr
                           ? info.dli_fname
                           : LinuxImagePath();
    std::string error;
    int fd = machine::Connect(s.machine_dir, true, machine::ServerPath(near), error);
    if (fd < 0) {
        std::fprintf(stderr, "win32: %s\n", error.c_str());
        s.failed = true;
        return false;
    }
    proto::HelloProcess hello{};
    hello.linux_pid = static_cast<std::uint32_t>(::getpid());
    if (const char* token = ::getenv("MACHINE_PROCESS_TOKEN")) hello.token = std::strtoul(token, nullptr, 10);
    const char* account = ::getenv("MACHINE_ACCOUNT");
    hello.account = account != nullptr && std::strcmp(account, "system") == 0 ? proto::Account::System
                                                                              : proto::Account::User;
    std::string image = paths::LinuxToWindows(s.machine_dir, LinuxImagePath());
    wire::Message reply;
    if (!wire::Send(fd, proto::Code::HelloProcess, proto::kRequest,
                    {wire::AsBytes(hello), wire::AsBytes(image)}) ||
        !wire::Receive(fd, reply) || reply.payload.size() < 4 + sizeof(proto::HelloProcess::Reply) ||
        reply.fds.size() != 1) {
        std::fprintf(stderr, "win32: the machine server refused this process\n");
        wire::CloseAll(reply.fds);
        ::close(fd);
        s.failed = true;
        return false;
    }
    std::uint32_t status;
    proto::HelloProcess::Reply r;
    std::memcpy(&status, reply.payload.data(), 4);
    std::memcpy(&r, reply.payload.data() + 4, sizeof r);
    void* base = ::mmap(arena::Linear(0), r.arena_size, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, reply.fds[0], 0);
    wire::CloseAll(reply.fds);
    if (status != 0 || base != arena::Linear(0)) {
        std::fprintf(stderr, "win32: cannot join the machine (status %u)\n", status);
        ::close(fd);
        s.failed = true;
        return false;
    }
    s.fd = fd;
    s.id = r.process_id;
    s.main_token = r.main_thread_token;
    s.platform = r.platform;
    s.own_sender_rights = r.own_sender_rights;
    s.connected = true;
    g_join.store(++g_joins, std::memory_order_release);
    // Our own children get tokens of their own.
    ::unsetenv("MACHINE_PROCESS_TOKEN");
    files::SetStandardEnvironment(s.platform == 2);
    struct sigaction action{};
    action.sa_handler = OnTerminateSignal;
    ::sigaction(TerminateSignal(), &action, nullptr);
    return true;
}

bool ConnectThread() {
    if (t_connection_gone) return false;
    if (t_connection.fd >= 0) return true;
    if (t_connection.failed || !EnsureProcess()) return false;
    ProcessState& s = State();
    std::uint32_t token = t_start_token;
    if (token == 0) {
        std::lock_guard guard(s.lock);
        token = s.main_token;
        s.main_token = 0;
    }
    std::string error;
    int fd = machine::Connect(s.machine_dir, false, "", error);
    proto::HelloThread hello{s.id, token, static_cast<std::uint32_t>(::syscall(SYS_gettid))};
    wire::Message reply;
    if (fd < 0 || !wire::Send(fd, proto::Code::HelloThread, proto::kRequest, {wire::AsBytes(hello)}) ||
        !wire::Receive(fd, reply) || reply.payload.size() < 4 + sizeof(proto::HelloThread::Reply)) {
        if (fd >= 0) ::close(fd);
        t_connection.failed = true;
        return false;
    }
    std::uint32_t status;
    proto::HelloThread::Reply r;
    std::memcpy(&status, reply.payload.data(), 4);
    std::memcpy(&r, reply.payload.data() + 4, sizeof r);
    if (status != 0) {
        ::close(fd);
        t_connection.failed = true;
        return false;
    }
    t_connection.fd = fd;
    t_connection.id = r.thread_id;
    return true;
}

// A process the server started joins its machine at once, so that its
// first thread is the one the server made for it.
__attribute__((constructor(102))) void JoinIfStarted() {
    if (::getenv("MACHINE_PROCESS_TOKEN") != nullptr) ConnectThread();
}

}  // namespace

bool EnsureProcess() {
    ProcessState& s = State();
    std::lock_guard guard(s.lock);
    return ConnectProcessLocked(s);
}

bool ProcessConnected() {
    ProcessState& s = State();
    std::lock_guard guard(s.lock);
    return s.connected;
}

std::uint32_t ProcessId() {
    EnsureProcess();
    return State().id;
}

const std::string& MachineDir() {
    EnsureProcess();
    return State().machine_dir;
}

arena::SystemPage* Page() {
    EnsureProcess();
    return arena::System();
}

bool IsNt() {
    EnsureProcess();
    return State().platform == 2;
}

std::uint32_t JoinGeneration() { return g_join.load(std::memory_order_acquire); }

std::uint32_t OwnSenderRights() {
    EnsureProcess();
    return State().own_sender_rights;
}

std::uint32_t ThreadId() {
    if (!ConnectThread()) return 0;
    return t_connection.id;
}

void SetStartToken(std::uint32_t token) { t_start_token = token; }

DWORD CallRaw(proto::Code code, wire::Bytes fixed, wire::Bytes data, void* reply,
              std::size_t reply_size, std::string* out, std::vector<int>* fds) {
    if (!ConnectThread()) return ERROR_GEN_FAILURE;
    int fd = t_connection.fd;
    wire::Message& message = t_connection.message;
    bool ok = wire::Send(fd, code, proto::kRequest, {fixed, data}) && wire::Receive(fd, message);
    // A driver serving the request may ask for this process's memory first.
    while (ok && message.header.code == code && ServeCallback(fd, message)) {
        wire::CloseAll(message.fds);
        ok = wire::Receive(fd, message);
    }
    if (!ok || message.header.code != code || message.header.flags != proto::kReply ||
        message.payload.size() < 4) {
        wire::CloseAll(message.fds);
        return ERROR_GEN_FAILURE;
    }
    std::uint32_t status;
    std::memcpy(&status, message.payload.data(), 4);
    if (status == proto::kThreadTerminated) {
        wire::CloseAll(message.fds);
        EndThisThread(0);
    }
    std::size_t at = 4;
    if (reply != nullptr && reply_size > 0) {
        if (message.payload.size() >= at + reply_size) {
            std::memcpy(reply, message.payload.data() + at, reply_size);
            at += reply_size;
        } else if (status == 0) {
            wire::CloseAll(message.fds);
            return ERROR_GEN_FAILURE;
        }
    } else if (status == 0) {
        at = std::min(message.payload.size(), at + reply_size);
    }
    if (out != nullptr && message.payload.size() > at)
        out->assign(reinterpret_cast<const char*>(message.payload.data() + at), message.payload.size() - at);
    if (fds != nullptr) fds->swap(message.fds);
    wire::CloseAll(message.fds);
    return status;
}

proto::ObjectAttributes Attributes(const SECURITY_ATTRIBUTES* attributes, DWORD access) {
    proto::ObjectAttributes a{};
    a.access = access;
    if (attributes != nullptr) {
        a.inherit = attributes->bInheritHandle ? 1 : 0;
        auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
        // A present DACL that is NULL opens the object to everyone; a real
        // ACL is taken as the default security.
        if (sd != nullptr && (sd->Control & SE_DACL_PRESENT) != 0 && sd->Dacl == nullptr) a.null_dacl = 1;
    }
    return a;
}

void EndThisThread(DWORD exit_code) {
    (void)exit_code;
    if (t_connection.fd >= 0) {
        ::close(t_connection.fd);
        t_connection.fd = -1;
    }
    ::pthread_exit(nullptr);
}

}  // namespace win32

// Tests run several machines one after the other in one process: this
// drops the process's connection so the next call joins $MACHINE_DIR anew.
// Only the calling thread may be on the machine when it is called.
extern "C" WIN32_EXPORT void MachineTestDisconnect() {
    using namespace win32;
    ProcessState& s = State();
    std::lock_guard guard(s.lock);
    g_join.store(0, std::memory_order_release);
    cache::Reset();
    if (t_connection.fd >= 0) ::close(t_connection.fd);
    t_connection.fd = -1;
    t_connection.id = 0;
    t_connection.failed = false;
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.connected = false;
    s.failed = false;
    s.id = 0;
    s.main_token = 0;
    ::mmap(arena::Linear(0), arena::kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
           -1, 0);
}
