// The machine server: the state that is system-wide on the real platform,
// served to client processes over one socket connection per thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "clock.h"
#include "config.h"
#include "object.h"
#include "protocol.h"
#include "start_order.h"
#include "wire.h"

namespace server {

struct Connection;

// A thread blocked in the server: a wait on objects, a sleep, or a suspended
// thread's first hello, or a wait for messages (and objects, for
// MsgWaitForMultipleObjects). The reply goes out when it ends.
struct WaitBlock {
    enum class Kind { Wait, Sleep, Start, Message };
    Kind kind = Kind::Wait;
    Thread* thread = nullptr;
    std::vector<std::shared_ptr<Object>> objects;
    bool wait_all = false;
    Clock::TimerId timer = 0;
    // Message waits (queue.cpp): whether the messages it waits for are there
    // (ends a wait for any object as WAIT_OBJECT_0 + the objects' count, and
    // is needed besides the objects of a wait for all), and the reply that
    // ends it with its WAIT_ result (error: the thread was terminated).
    std::function<bool()> ready;
    std::function<void(Connection&, std::uint32_t result, std::uint32_t error)> finish;
};

struct Thread : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Thread;
    Thread() : Object(kType) {}
    ~Thread() override;
    bool Waitable() const override { return true; }
    bool Signaled(const Thread&) const override { return ended; }
    std::string Describe() const override;

    std::uint32_t id = 0;
    std::shared_ptr<Process> process;
    Connection* connection = nullptr;
    pid_t linux_tid = 0;
    bool ended = false;
    std::uint32_t exit_code = 259;  // STILL_ACTIVE
    bool exit_code_given = false;   // by ExitThread or TerminateThread
    std::uint32_t suspend_count = 0;
    std::uint32_t affinity = 0;
    std::unique_ptr<WaitBlock> wait;       // set while blocked in the server
    // Mutexes this thread owns whose state the server holds (mutex.h): each
    // lives until released, abandoned or let go to its slot.
    std::vector<std::shared_ptr<struct Mutex>> owned;
    bool in_driver = false;                // a ring-0 thread serves its request
};

struct Process : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Process;
    Process() : Object(kType) {}
    bool Waitable() const override { return true; }
    bool Signaled(const Thread&) const override { return ended; }
    std::string Describe() const override;

    std::uint32_t id = 0;
    std::uint32_t parent_id = 0;
    pid_t linux_pid = 0;
    bool spawned = false;          // the server started it (and reaps it)
    bool reaped = false;
    // A thread of it went without an exit code: the program is leaving as a
    // whole, and its code is the one the reap gives.
    bool leaving = false;
    bool connected = false;        // its process connection arrived
    std::string image;             // Windows path of the executable
    proto::Account account = proto::Account::User;
    bool ended = false;
    std::uint32_t exit_code = 259;
    std::uint32_t affinity = 0;
    std::uint64_t requests = 0;    // made by its threads, for `machine status`
    std::map<proto::Code, std::uint64_t> requests_by_kind;  // kept when MACHINE_REQUEST_KINDS names a file
    HandleTable handles;
    std::vector<std::shared_ptr<Thread>> threads;  // live threads
    Connection* connection = nullptr;
};

struct Connection {
    enum class Kind { New, Process, Thread, Tool };
    int fd = -1;
    Kind kind = Kind::New;
    pid_t peer_pid = 0;
    std::shared_ptr<Process> process;
    std::shared_ptr<Thread> thread;
    std::uint64_t replies = 0;  // sent on it so far
};

class Server {
public:
    Server(std::string machine_dir, Config config);
    ~Server();

    // Sets up the arena, the socket and the log; false with a reason.
    bool Start(std::string& error);
    // Serves until shut down or, unless persistent, until idle.
    void Run(bool persistent);

    const Config& config() const { return config_; }
    const std::string& machine_dir() const { return dir_; }
    Clock& clock() { return clock_; }
    bool IsNt() const { return config_.platform == 2; }

    void Log(const std::string& line);

    // ---- replies ----
    template <class R>
    void Reply(Connection& c, std::uint32_t error, const typename R::Reply& reply = {},
               wire::Bytes data = {}, std::span<const int> fds = {}) {
        wire::Bytes fixed;
        if constexpr (!std::is_empty_v<typename R::Reply>) fixed = wire::AsBytes(reply);
        SendReply(c, proto::CodeOf<R>::value, error, fixed, data, fds);
    }
    template <class R>
    void Fail(Connection& c, std::uint32_t error) {
        Reply<R>(c, error);
    }

    // ---- objects and handles ----
    // The object a handle of the calling process names (with the pseudo
    // handles of the current process and thread); null when invalid.
    std::shared_ptr<Object> Lookup(Connection& c, std::uint32_t handle,
                                   std::uint32_t* access = nullptr);
    // The same, when it is an object of type T (T::kType); null otherwise.
    template <class T>
    std::shared_ptr<T> LookupAs(Connection& c, std::uint32_t handle, std::uint32_t* access = nullptr) {
        auto object = Lookup(c, handle, access);
        if (object == nullptr || object->type() != T::kType) return nullptr;
        return std::static_pointer_cast<T>(object);
    }
    std::uint32_t AddHandle(Process& process, std::shared_ptr<Object> object, std::uint32_t access,
                            bool inherit);
    // Whether the caller's account may open a named object.
    bool MayOpen(const Connection& c, const Object& object) const;
    // Whether a handle grants the rights a call needs (always on Windows 9x).
    bool Grants(std::uint32_t granted, std::uint32_t needed) const;

    // ---- waiting ----
    // Completes every wait that the object's new state satisfies.
    void WakeWaiters(Object& object);
    void Block(Thread& thread, std::unique_ptr<WaitBlock> block, std::uint32_t timeout_ms);
    void CompleteWait(Thread& thread, std::uint32_t result, std::uint32_t error = 0);
    // Ends a wait with no reply: out of every list it is in, its timer gone.
    std::unique_ptr<WaitBlock> CancelWait(Thread& thread);
    // Tries to satisfy a wait now; returns the WAIT_ result or WAIT_TIMEOUT.
    std::uint32_t TrySatisfy(WaitBlock& block);
    // The objects of a wait from request data (handles, at most `most`),
    // into `block`; 0 or the error (6, 5 without SYNCHRONIZE, 87).
    std::uint32_t CollectWaitObjects(Connection& c, wire::Bytes data, std::size_t most, WaitBlock& block);

    // ---- processes and threads ----
    std::uint32_t NewId() { return next_id_ += 4; }
    std::shared_ptr<Process> FindProcess(std::uint32_t id) const;
    std::shared_ptr<Thread> NewThreadRecord(const std::shared_ptr<Process>& process,
                                            bool suspended);
    void EndThread(Thread& thread, std::uint32_t exit_code);
    void EndProcess(Process& process, std::uint32_t exit_code);
    std::uint32_t ProcessorMask() const;
    const std::map<std::uint32_t, std::shared_ptr<Process>>& processes() const { return processes_; }
    // The thread of `id` while it lives, else null.
    Thread* FindLiveThread(std::uint32_t id) const;
    void AddProcess(const std::shared_ptr<Process>& process) { processes_[process->id] = process; }
    void OnChildExit(pid_t pid, int status);

    // Families of objects beyond the kernel's keep their own state and hear
    // of the machine's start and of each thread and process that ends.
    // Start hooks run stage by stage (start_order.h): a family that needs
    // another's state names a later stage. The stageless form runs last.
    using StartHook = std::function<bool(Server&, std::string& error)>;
    using ThreadHook = std::function<void(Thread&)>;
    using ProcessHook = std::function<void(Process&)>;
    static void AddStartHook(StartStage stage, StartHook hook);
    static void AddStartHook(StartHook hook);
    static void AddThreadEndHook(ThreadHook hook);
    static void AddProcessEndHook(ProcessHook hook);
    // Ring-0 threads: whether one runs (virtual time waits for it), the
    // objects whose state changed (their ring-0 waiters look again), and the
    // machine's stop, after its processes have ended.
    using RunningCheck = std::function<bool()>;
    using ObjectHook = std::function<void(Object&)>;
    using StopHook = std::function<void(Server&)>;
    static void AddRunningCheck(RunningCheck check);
    static void AddWakeHook(ObjectHook hook);
    static void AddStopHook(StopHook hook);

    // A connection whose request a ring-0 thread serves belongs to that
    // thread until it gives it back: the loop does not read it meanwhile.
    void LendConnection(Connection& c);
    void ReturnConnection(Connection& c);
    bool AnyThreadRunning() const;

    int arena_fd() const { return arena_fd_; }
    int wake_fd() const { return wake_fd_; }
    void RequestShutdown() { shutdown_ = true; }
    Connection* FindConnection(int fd);

private:
    void SendReply(Connection& c, proto::Code code, std::uint32_t error, wire::Bytes fixed,
                   wire::Bytes data, std::span<const int> fds);
    void Accept();
    void PauseAccepting(int error);
    void ResumeAccepting();
    void Serve(Connection& c, wire::Message& message);
    Connection* serving_ = nullptr;  // whose request runs
    void OnMessage(Connection& c, wire::Message& message);
    void RunTimers();
    // Runs `work`; what it throws is logged, and the server goes on.
    void Guarded(const char* what, const std::function<void()>& work);
    void Disconnect(int fd);
    void ReapChildren();
    void PublishClock();

    std::string dir_;
    Config config_;
    Clock clock_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int signal_fd_ = -1;
    int timer_fd_ = -1;
    int arena_fd_ = -1;
    int log_fd_ = -1;
    int lock_fd_ = -1;
    int wake_fd_ = -1;
    bool shutdown_ = false;
    bool accept_paused_ = false;  // out of descriptors: the listening socket is not watched
    std::uint32_t next_id_ = 0x40;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::map<std::uint32_t, std::shared_ptr<Process>> processes_;  // live processes
};

Server& TheServer();
// The server's one lock: the loop holds it while it serves, a ring-0 thread
// while it runs.
std::mutex& ServerLock();
// Wakes the loop from another thread (a ring-0 thread started, blocked or ended).
void WakeLoop();
void RunThreadEndHooks(Thread& thread);
void RunProcessEndHooks(Process& process);
void RunWakeHooks(Object& object);

// One handler per request, defined beside the object it serves.
#define PROTOCOL_HANDLER(name) \
    void On(Connection& c, const proto::name& request, wire::Bytes data, std::vector<int>& fds);
PROTOCOL_REQUESTS(PROTOCOL_HANDLER)
#undef PROTOCOL_HANDLER

// A name from request data: printable, at most MAX_PATH bytes.
bool ParseName(wire::Bytes data, std::string& name);

// A listing of the tool in a memory file that goes with the reply: a
// listing may be larger than a message. -1 when no file could be made.
int ListingFile(const std::string& text);

// Replies with `text` in such a file; error 8 when none could be made.
template <class R>
void ReplyListing(Connection& c, const std::string& text, const typename R::Reply& reply = {}) {
    Server& s = TheServer();
    int fd = ListingFile(text);
    if (fd < 0) return s.Fail<R>(c, 8);
    s.Reply<R>(c, 0, reply, {}, std::span<const int>(&fd, 1));
    ::close(fd);
}

}  // namespace server
