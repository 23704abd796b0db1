/*
 * Runs one machine from a single epoll loop that owns the client connections, the processes and
 * the arena shared with the clients. Start takes the machine's lock, fills the arena's system
 * page, opens the socket and runs the start hooks; Run may follow only when it succeeds. Each
 * received message goes from Run through Serve, which catches exceptions, to OnMessage, which
 * checks it against the connection's kind and calls its handler from a table. The loop holds the
 * server lock except while it sleeps in epoll_wait, so other threads get their turn at the state
 * only then. Hooks let other code join in at start, at stop, at wakes and at the end of threads
 * and processes.
 */
#include "server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "../shared/system_page.h"
#include "connect.h"
#include "description.h"
#include "machine/network.h"
#include "mutex.h"

namespace server {

namespace {
// Set by the constructor and cleared by the destructor, so there can be one Server at a time.
// TheServer dereferences it unchecked and must be called only in between.
Server* g_server = nullptr;

// How long an auto-started server stays up with no client.
constexpr std::int64_t kIdleExitNs = 2'000'000'000;

static_assert(simpc::kMaxNetworkAdapters == arena::kMaxNetworkAdapters);

// The clients' NetBIOS and UUID calls read the adapters from the page.
void PublishAdapters(arena::SystemPage* page, const Config& config) {
    page->adapter_count = 0;
    if (!config.description) return;
    for (const simpc::NetworkAdapter& adapter : simpc::NetworkAdapters(*config.description)) {
        // Adapters beyond the page's fixed array are dropped, so the index below stays in range.
        if (page->adapter_count == arena::kMaxNetworkAdapters) break;
        arena::NetworkAdapterSlot& slot = page->adapters[page->adapter_count++];
        std::memcpy(slot.address, adapter.address.data(), sizeof slot.address);
        slot.netbios = adapter.netbios ? 1 : 0;
        slot.reserved = 0;
    }
}
}  // namespace

Server& TheServer() { return *g_server; }

namespace {
struct Hooks {
    StagedHooks<Server::StartHook> start;
    std::vector<Server::ThreadHook> thread_end;
    std::vector<Server::ProcessHook> process_end;
    std::vector<Server::RunningCheck> running;
    std::vector<Server::ObjectHook> wake;
    std::vector<Server::StopHook> stop;
};
// Built on first use, so a hook can be added from a static initializer, whatever order those run
// in.
Hooks& TheHooks() {
    static Hooks hooks;
    return hooks;
}
}  // namespace

void Server::AddStartHook(StartStage stage, StartHook hook) { TheHooks().start.Add(stage, std::move(hook)); }
void Server::AddStartHook(StartHook hook) { AddStartHook(StartStage::Late, std::move(hook)); }
void Server::AddThreadEndHook(ThreadHook hook) { TheHooks().thread_end.push_back(std::move(hook)); }
void Server::AddProcessEndHook(ProcessHook hook) { TheHooks().process_end.push_back(std::move(hook)); }

void Server::AddRunningCheck(RunningCheck check) { TheHooks().running.push_back(std::move(check)); }
void Server::AddWakeHook(ObjectHook hook) { TheHooks().wake.push_back(std::move(hook)); }
void Server::AddStopHook(StopHook hook) { TheHooks().stop.push_back(std::move(hook)); }

void RunWakeHooks(Object& object) {
    for (auto& hook : TheHooks().wake) hook(object);
}

std::mutex& ServerLock() {
    static std::mutex lock;
    return lock;
}

// Makes a sleeping epoll_wait return. Several calls before the loop reads the eventfd add up in
// its counter and cause one wake; before Start has made the descriptor, the call does nothing.
void WakeLoop() {
    if (g_server == nullptr || g_server->wake_fd() < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(g_server->wake_fd(), &one, sizeof one);
}

void RunThreadEndHooks(Thread& thread) {
    for (auto& hook : TheHooks().thread_end) hook(thread);
}

void RunProcessEndHooks(Process& process) {
    for (auto& hook : TheHooks().process_end) hook(process);
}

Server::Server(std::string machine_dir, Config config)
    : dir_(std::move(machine_dir)), config_(std::move(config)) {
    g_server = this;
}

Server::~Server() {
    for (auto& [fd, c] : connections_) ::close(fd);
    // A descriptor still below zero was never opened, so this also cleans up after a Start that
    // failed halfway.
    for (int fd : {listen_fd_, epoll_fd_, signal_fd_, arena_fd_, log_fd_, lock_fd_, wake_fd_})
        if (fd >= 0) ::close(fd);
    g_server = nullptr;
}

// Lines are dropped while there is no log file. The text goes out in one write to a file opened
// for appending, and a clock of 12345 ms is stamped as "[    12.345] ".
void Server::Log(const std::string& line) {
    if (log_fd_ < 0) return;
    std::uint64_t ms = clock_.Now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%6llu.%03llu] ", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000));
    std::string text = stamp + line + "\n";
    [[maybe_unused]] ssize_t written = ::write(log_fd_, text.data(), text.size());
}

bool Server::Start(std::string& error) {
    lock_fd_ = ::open((dir_ + "/server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        error = "cannot open " + dir_ + "/server.lock: " + std::strerror(errno);
        return false;
    }
    // Taken before the log and the arena are touched, so a second server for the same directory
    // gives up without disturbing the first. The lock lasts as long as the descriptor stays open.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = "busy";  // another server owns this machine
        return false;
    }
    // A failure here does not stop the start: Log checks the descriptor and stays silent.
    log_fd_ = ::open((dir_ + "/machine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0644);
    clock_.Init(config_.virtual_clock);

    // The arena sits at the same address here as in every client.
    arena_fd_ = ::memfd_create("arena", MFD_CLOEXEC);
    if (arena_fd_ < 0 || ::ftruncate(arena_fd_, arena::kSize) != 0) {
        error = std::string("cannot make the arena: ") + std::strerror(errno);
        return false;
    }
    void* base = ::mmap(arena::Linear(0), arena::kSize, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED_NOREPLACE, arena_fd_, 0);
    // Compared with the wanted address and not just MAP_FAILED, because a kernel that does not
    // know MAP_FIXED_NOREPLACE takes the address as a hint and may map elsewhere. Clients use the
    // same address, so any other is useless.
    if (base != arena::Linear(0)) {
        error = "cannot map the arena at its address";
        return false;
    }
    arena::SystemPage* page = arena::System();
    page->magic = arena::kSystemPageMagic;
    page->platform = config_.platform;
    page->major_version = config_.major;
    page->minor_version = config_.minor;
    page->build_number = config_.build;
    std::snprintf(page->csd_version, sizeof page->csd_version, "%s", config_.csd.c_str());
    page->processors = config_.processors;
    page->virtual_clock = config_.virtual_clock ? 1 : 0;
    page->language = config_.language;
    page->printer = config_.printer ? 1 : 0;
    PublishAdapters(page, config_);
    page->monotonic_base_ns = clock_.monotonic_base_ns();
    page->tick_offset_ms = 1000;
    if (config_.virtual_clock) {
        page->boot_filetime = config_.start_filetime;
    } else {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // A FILETIME counts 100 ns steps from 1601, and Unix time starts 11644473600 seconds
        // later. Unix time 0 thus becomes 116444736000000000.
        page->boot_filetime = (static_cast<std::uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
                              static_cast<std::uint64_t>(now.tv_nsec) / 100;
    }
    PublishClock();

    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    std::string name = machine::SocketName(dir_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace,
    // with no file to clean up. The length below counts just the bytes used, since trailing zeros
    // would become part of the name.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }

    // These signals must be blocked for the signalfd to receive them. Unblocked, SIGTERM would end
    // the server at once, without ending its processes or running the stop hooks.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal_fd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (int fd : {listen_fd_, signal_fd_, wake_fd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
    // Hooks run last, when the arena, the socket and the wake descriptor are ready for them. The
    // first one to return false ends the start, and its `error` goes to the caller.
    for (const auto& [stage, hook] : TheHooks().start)
        if (!hook(*this, error)) return false;
    Log("machine server started for " + dir_ + (config_.virtual_clock ? " (virtual time)" : ""));
    return true;
}

// Copies the clock into the system page, where clients can read it. It has to follow every jump of
// the virtual clock, or they would go on seeing the old time.
void Server::PublishClock() { arena::StoreVirtualMs(arena::System(), clock_.Now()); }

// Decides whether virtual time may jump. A thread that has ended, waits or is inside a driver does
// not count as running; the running checks can report other work that must hold time still.
bool Server::AnyThreadRunning() const {
    for (const auto& [id, process] : processes_)
        for (const auto& thread : process->threads)
            if (!thread->ended && thread->wait == nullptr && !thread->in_driver) return true;
    for (auto& check : TheHooks().running)
        if (check()) return true;
    return false;
}

// Stops the loop from reading this connection while it stays in the table. Messages that arrive
// meanwhile remain queued in the socket, and epoll reports them after ReturnConnection.
void Server::LendConnection(Connection& c) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr); }

void Server::ReturnConnection(Connection& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev);
}

// Returns on shutdown, on an epoll failure or, unless `persistent`, after two seconds with neither
// connections nor processes.
void Server::Run(bool persistent) {
    std::unique_lock lock(ServerLock());
    std::int64_t idle_since = MonotonicNs();
    epoll_event events[64];
    wire::Message message;  // reused, so that a request costs no allocation
    while (!shutdown_) {
        RunTimers();
        if (clock_.virtual_time()) {
            // Every thread waits: jump to the next deadline.
            bool any_thread = false;
            // With no threads at all, virtual time stands still instead of racing through the
            // remaining deadlines.
            for (const auto& [id, process] : processes_) any_thread |= !process->threads.empty();
            while (any_thread && !AnyThreadRunning()) {
                // No deadline means that just an outside event can wake a thread, so the loop goes
                // on to sleep in epoll_wait.
                auto next = clock_.NextDeadline();
                if (!next) break;
                clock_.AdvanceTo(*next);
                // Published before the timers run, so a thread they wake already reads the new
                // time. If the clock is at 1000 and the next deadline at 5000, it goes there with
                // no real delay.
                PublishClock();
                RunTimers();
            }
        }
        // A timer may have asked for the shutdown; without this check the loop could sleep on
        // regardless.
        if (shutdown_) break;

        // -1 sleeps until an event. Virtual time leaves it so, because its deadlines are not
        // reached by waiting.
        int timeout = -1;
        if (!clock_.virtual_time()) {
            if (auto next = clock_.NextDeadline()) {
                std::uint64_t now = clock_.Now();
                // The cap of 1000000 ms keeps the value within an int; after a longer wait is cut
                // short, the loop computes the rest anew. A deadline already past gives 0, which
                // polls without sleeping.
                timeout = *next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(*next - now, 1000000));
            }
        }
        if (!persistent && connections_.empty()) {
            std::int64_t idle = MonotonicNs() - idle_since;
            if (idle >= kIdleExitNs && processes_.empty()) break;
            // After 500 ms of idling this gives 1501 ms. The extra millisecond makes up for the
            // division rounding down, so the loop does not wake just short of the limit.
            int left = static_cast<int>((kIdleExitNs - idle) / 1000000) + 1;
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // Mutexes nobody waits for go back to their slots before we sleep.
        LetSlotsGo();
        lock.unlock();
        int n = ::epoll_wait(epoll_fd_, events, 64, timeout);
        // Other threads may have changed anything during the sleep, so connections are looked up
        // again by descriptor below instead of being remembered across it.
        lock.lock();
        // An interrupted wait leaves n at -1: the event loop below does nothing and the next round
        // starts.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listen_fd_) {
                Accept();
            } else if (fd == wake_fd_) {
                // Reading resets the eventfd's counter to zero. Left unread, it would make each
                // later epoll_wait return at once.
                std::uint64_t count;
                [[maybe_unused]] ssize_t got = ::read(wake_fd_, &count, sizeof count);
            } else if (fd == signal_fd_) {
                signalfd_siginfo info;
                bool stop = false;
                // Drains the queued signals, so that a stop request behind a SIGCHLD is seen in
                // the same round.
                while (::read(signal_fd_, &info, sizeof info) == sizeof info)
                    stop |= info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT;
                ReapChildren();
                if (stop) shutdown_ = true;
            } else if (Connection* c = FindConnection(fd)) {
                // A peer that has hung up may have left messages behind, so a readable socket is
                // read first. The connection ends once there is nothing to read or the receive
                // fails.
                if ((events[i].events & EPOLLIN) != 0 && wire::Receive(fd, message)) {
                    Serve(*c, message);
                    // Serve catches what a handler throws, so this is reached after a failed
                    // request too. A handler that keeps a descriptor must not leave it in this
                    // vector.
                    wire::CloseAll(message.fds);
                } else {
                    Guarded("the end of a connection", [&] { Disconnect(fd); });
                }
            }
        }
        // Renewed each round while anyone is connected, so the idle time counts from the last
        // disconnection.
        if (!connections_.empty()) idle_since = MonotonicNs();
    }
    // Shutting down ends the machine's processes with it.
    for (auto& [id, process] : std::map(processes_)) {
        // The loop walks a copy of the map, so ending a process may change the real one. The test
        // on the pid matters: kill with 0 would signal the server's own process group.
        if (process->linux_pid > 0) ::kill(process->linux_pid, SIGKILL);
        EndProcess(*process, 0);
    }
    for (auto& hook : TheHooks().stop) hook(*this);
    Log("machine server stopped");
}

namespace {

std::string What(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

// Picks the Windows error for a failed request. A length_error counts as lack of memory, because a
// size too large for a container raises it.
std::uint32_t ErrorOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return 8;  // ERROR_NOT_ENOUGH_MEMORY
    } catch (const std::length_error&) {
        return 8;
    } catch (...) {
        return 31;  // ERROR_GEN_FAILURE
    }
}

}  // namespace

// The work stops where it throws and is not retried; the exception ends here, so the loop and its
// remaining events go on.
void Server::Guarded(const char* what, const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        Log(std::string("failure in ") + what + ": " + What(std::current_exception()));
    }
}

void Server::RunTimers() {
    // A timer that throws is logged; the ones due after it still run.
    for (bool finished = false; !finished;) Guarded("a timer", [&] {
        // `finished` is set only if RunDue returns normally; otherwise it is called again for the
        // timers still due. This needs RunDue to remove a timer before calling it, or one that
        // throws would repeat forever.
        clock_.RunDue();
        finished = true;
    });
}

void Server::Serve(Connection& c, wire::Message& message) {
    // A request that throws fails alone: it is logged and answered with an
    // error unless it answered already (or waits, or a ring-0 thread has it).
    int fd = c.fd;
    // Copied before the request runs, because the handler may destroy the connection and the log
    // line below still needs the pid.
    pid_t peer = c.peer_pid;
    std::uint64_t replies = c.replies;
    try {
        OnMessage(c, message);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        Log(std::string("request ") + proto::CodeName(message.header.code) + " from pid " + std::to_string(peer) +
            " failed: " + What(failure));
        Connection* still = FindConnection(fd);
        // The address is compared first, since `c` may already be freed and its reply count
        // unreadable. A changed count means the client has its answer.
        if (still != &c || c.replies != replies) return;
        // Such a thread gets its reply later. An error sent now would leave that later reply to be
        // taken as the answer to its next request.
        if (c.thread != nullptr && (c.thread->wait != nullptr || c.thread->in_driver)) return;
        std::uint32_t error = ErrorOf(failure);
        wire::Send(c.fd, message.header.code, proto::kReply, {wire::AsBytes(error)});
    }
}

void Server::Accept() {
    for (;;) {
        // The listening socket does not block, so the loop takes in all waiting connections and
        // ends when accept4 finds none. Just a shortage of descriptors or memory pauses accepting.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting(errno);
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only the machine owner's processes may talk to the machine.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->peer_pid = cred.pid;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        connections_[fd] = std::move(c);
    }
}

void Server::PauseAccepting(int error) {
    // The listening socket stays readable while connections wait: stop
    // watching it until a connection closes, or the loop would spin.
    if (accept_paused_) return;
    accept_paused_ = true;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    Log(std::string("accept: out of file descriptors (") + std::strerror(error) + ") with " +
        std::to_string(connections_.size()) + " connections; new ones wait until one closes");
}

// Runs after each disconnection and does nothing unless accepting was paused. Clients that queued
// up meanwhile make the socket readable as soon as it is watched again.
void Server::ResumeAccepting() {
    if (!accept_paused_) return;
    accept_paused_ = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    Log("accept: accepting again");
}

Connection* Server::FindConnection(int fd) {
    auto it = connections_.find(fd);
    return it == connections_.end() ? nullptr : it->second.get();
}

namespace {

// Splits a payload into the fixed request struct and the bytes after it: a 12-byte struct in a
// 20-byte payload leaves 8 bytes of data. Those bytes still lie in the message, which Run reuses,
// so a handler must copy what it wants to keep.
template <class R>
void Dispatch(Connection& c, wire::Message& message) {
    R request{};
    // An empty struct has a sizeof of 1 in C++ but takes no bytes in the message.
    std::size_t fixed = std::is_empty_v<R> ? 0 : sizeof(R);
    if (message.payload.size() < fixed) {
        TheServer().Fail<R>(c, 87);
        return;
    }
    if (fixed != 0) std::memcpy(static_cast<void*>(&request), message.payload.data(), fixed);
    wire::Bytes data(message.payload.data() + fixed, message.payload.size() - fixed);
    On(c, request, data, message.fds);
}

using DispatchFn = void (*)(Connection&, wire::Message&);
// Indexed by the request's code, so the entries must stand in the order of proto::Code.
constexpr DispatchFn kDispatch[] = {
#define PROTOCOL_DISPATCH(name) &Dispatch<proto::name>,
    PROTOCOL_REQUESTS(PROTOCOL_DISPATCH)
#undef PROTOCOL_DISPATCH
};

bool IsHello(proto::Code code) {
    return code == proto::Code::HelloProcess || code == proto::Code::HelloThread ||
           code == proto::Code::HelloTool;
}

// A new request for the tool has to be listed here. Otherwise the tool would be cut off for
// sending it, while program threads could use it.
bool IsToolRequest(proto::Code code) {
    return code == proto::Code::ListProcesses || code == proto::Code::ListObjects ||
           code == proto::Code::Shutdown || code == proto::Code::MachineLog ||
           code == proto::Code::ListDevices || code == proto::Code::ChangeDevice ||
           code == proto::Code::DumpHardware ||
           code == proto::Code::RegistryExport || code == proto::Code::RegistryImport ||
           code == proto::Code::RegistryShow ||
           code == proto::Code::ListAllWindows || code == proto::Code::ToolMessage ||
           code == proto::Code::DescribeWindow ||
           code == proto::Code::ListServices || code == proto::Code::ToolService ||
           code == proto::Code::ListEvents || code == proto::Code::ScreenWindows ||
           code == proto::Code::ListTray || code == proto::Code::ListMenu;
}

}  // namespace

void Server::OnMessage(Connection& c, wire::Message& message) {
    auto code = message.header.code;
    bool allowed = false;
    // The range check also guards the table index used at the end.
    if (static_cast<std::size_t>(code) < static_cast<std::size_t>(proto::Code::Count) &&
        message.header.flags == proto::kRequest) {
        switch (c.kind) {
        case Connection::Kind::New: allowed = IsHello(code); break;
        case Connection::Kind::Tool: allowed = IsToolRequest(code); break;
        case Connection::Kind::Process:
            allowed = code == proto::Code::ExitProcess || code == proto::Code::MachineLog;
            break;
        case Connection::Kind::Thread:
            // The tool's requests are for the tool: a program of the machine
            // neither stops it nor changes its hardware. It may write the
            // log (OutputDebugStringA).
            allowed = !IsHello(code) && (!IsToolRequest(code) || code == proto::Code::MachineLog) &&
                      c.thread != nullptr && !c.thread->ended && c.thread->wait == nullptr;
            break;
        }
    }
    if (!allowed) {
        // A peer that breaks the protocol loses its connection, nothing else.
        Log(std::string("protocol error from pid ") + std::to_string(c.peer_pid) + ": " +
            proto::CodeName(code));
        // This destroys `c`, so nothing may touch it afterwards.
        Disconnect(c.fd);
        return;
    }
    if (c.kind == Connection::Kind::Thread) {
        ++c.thread->process->requests;
        // The environment is read once, at the first request of a thread connection; later changes
        // have no effect.
        static const bool kinds = ::getenv("MACHINE_REQUEST_KINDS") != nullptr;
        if (kinds) ++c.thread->process->requests_by_kind[code];
    }
    // Replies to others while this request runs (waiters it wakes) leave
    // the slots held: the request may change an object again after (a pulse).
    struct Serving {
        Connection*& now;
        Connection* outer;
        // Restores the outer value even when the handler throws, so `serving_` is not left
        // pointing at a connection that may be gone.
        ~Serving() { now = outer; }
    } serving{serving_, std::exchange(serving_, &c)};
    kDispatch[static_cast<std::size_t>(code)](c, message);
}

void Server::SendReply(Connection& c, proto::Code code, std::uint32_t error, wire::Bytes fixed,
                       wire::Bytes data, std::span<const int> fds) {
    // Counted before the send, so that if anything below throws, Serve sees that this request had
    // its answer and sends no second one.
    ++c.replies;
    // The caller's next take or release of an object nobody waits for finds
    // it in its slot, not still in the server's hands.
    if (serving_ == nullptr || serving_ == &c) LetSlotsGo();
    if (wire::Send(c.fd, code, proto::kReply, {wire::AsBytes(error), fixed, data}, fds)) return;
    // A reply that does not fit the frame still answers, with the error:
    // a caller never waits for a reply that went nowhere. A peer that is
    // gone is noticed by the loop.
    if (data.size() + fixed.size() > proto::kMaxMessage - 16) {
        Log(std::string("reply to ") + proto::CodeName(code) + " too large: " + std::to_string(data.size()) + " bytes");
        std::uint32_t too_large = 8;  // ERROR_NOT_ENOUGH_MEMORY
        wire::Send(c.fd, code, proto::kReply, {wire::AsBytes(too_large)});
    }
}

void Server::Disconnect(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    // Moved out of the table first, so lookups made while the thread or process ends no longer
    // find it, while the object itself lives until this function returns.
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    // Comes after the close, which frees the descriptor that a waiting client needs.
    ResumeAccepting();
    if (c->kind == Connection::Kind::Thread && c->thread != nullptr) {
        c->thread->connection = nullptr;
        if (!c->thread->ended) {
            auto& process = *c->thread->process;
            if (!c->thread->exit_code_given && process.spawned && !process.reaped) process.leaving = true;
            // 259 is STILL_ACTIVE, which would make an ended thread look alive to whoever asks for
            // its exit code. It becomes 0, while a code such as 3 is kept.
            EndThread(*c->thread, c->thread->exit_code == 259 ? 0 : c->thread->exit_code);
        }
    } else if (c->kind == Connection::Kind::Process && c->process != nullptr) {
        // The process connection lives as long as the process: it died.
        c->process->connection = nullptr;
        // A process the server started ends when it is reaped, with its code.
        if (!c->process->ended && (!c->process->spawned || c->process->reaped))
            EndProcess(*c->process, c->process->exit_code == 259 ? 0 : c->process->exit_code);
    }
}

// Several exits can arrive as one SIGCHLD, so this collects children until waitpid has no more to
// give.
void Server::ReapChildren() {
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        OnChildExit(pid, status);
    }
}

// Handles are looked up in the calling thread's own process, so other kinds of connection find
// nothing. The shared pointer keeps the object alive for the caller even if the handle is closed
// meanwhile.
std::shared_ptr<Object> Server::Lookup(Connection& c, std::uint32_t handle, std::uint32_t* access) {
    if (c.thread == nullptr) return nullptr;
    Process& process = *c.thread->process;
    if (handle == 0xFFFFFFFFu) {  // GetCurrentProcess()
        if (access) *access = 0x001F0FFF;
        return c.thread->process;
    }
    if (handle == 0xFFFFFFFEu) {  // GetCurrentThread()
        if (access) *access = 0x001F03FF;
        return c.thread;
    }
    const HandleEntry* entry = process.handles.Get(handle);
    if (entry == nullptr) return nullptr;
    if (access) *access = entry->access;
    return entry->object;
}

std::uint32_t Server::AddHandle(Process& process, std::shared_ptr<Object> object,
                                std::uint32_t access, bool inherit) {
    // Worked out in a statement of its own, because it needs the object's type before the object
    // is moved into the table.
    std::uint32_t rights = MapGenericRights(object->type(), access);
    return process.handles.Add(std::move(object), rights, inherit);
}

// On NT, an object with a restricting DACL opens for the system account, for an administrator user
// or for the account that created it. That path reads `c.thread`, so the connection must belong to
// a thread.
bool Server::MayOpen(const Connection& c, const Object& object) const {
    if (!IsNt() || object.security.null_dacl) return true;
    proto::Account account = c.thread->process->account;
    if (account == proto::Account::System) return true;
    // The logged-on user: an administrator opens anything, and any account
    // opens what it created.
    if (config_.user_is_admin) return true;
    return object.security.creator_account == account;
}

Thread* Server::FindLiveThread(std::uint32_t id) const {
    for (const auto& [pid, process] : processes_)
        for (const auto& thread : process->threads)
            if (thread->id == id) return thread->ended ? nullptr : thread.get();
    return nullptr;
}

// All the needed bits must be granted: 0x3 satisfies 0x2, but 0x1 does not satisfy 0x3. Off NT,
// access is not checked.
bool Server::Grants(std::uint32_t granted, std::uint32_t needed) const {
    return !IsNt() || (granted & needed) == needed;
}

// Accepts up to 260 bytes, including none at all, and refuses a zero byte inside the name. In that
// last case `name` has already been overwritten, so callers must not use it after false.
bool ParseName(wire::Bytes data, std::string& name) {
    if (data.size() > 260) return false;
    name.assign(reinterpret_cast<const char*>(data.data()), data.size());
    for (char ch : name)
        if (ch == '\0') return false;
    return true;
}

}  // namespace server
