// Ring-0 threads: a pool of server threads that run driver code under the
// server's lock, and the blocking services built on WaitUntil.
#include "kernel.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "host.h"
#include "state.h"

namespace vmm {
// What a ring-0 thread's job still held when it ended (a driver that threw
// under a section): given back, so the other threads do not wait for ever.
void ReleaseSections(const kernel::ThreadState& state);
}  // namespace vmm

namespace vmm::kernel {

namespace {

// One pooled thread and the job it serves. Run hands work over by filling in these fields under
// the server's lock and then notifying `wake`, so no separate queue is needed.
struct Worker {
    enum class Phase { Idle, Running, Blocked };
    Phase phase = Phase::Running;
    std::condition_variable wake;
    std::function<void()> job;
    Caller* caller = nullptr;
    ThreadState state;
};

// Workers live until the server ends (their threads are detached).
std::vector<Worker*>& Workers() {
    // Allocated once and never deleted: static destruction at exit must not take the list away
    // from detached threads that may still use it.
    static auto* workers = new std::vector<Worker*>;
    return *workers;
}

bool g_stopped = false;
BlockHook g_block_hook = nullptr;
thread_local Worker* t_worker = nullptr;
// Points at the unique_lock on WorkerMain's stack, so WaitUntil and Unlocked can give up that same
// lock from deep inside driver code. Null on a thread that is not in the pool.
thread_local std::unique_lock<std::mutex>* t_lock = nullptr;

// Ends a ring-0 thread's job from inside the driver (VMMTerminateThread).
struct ThreadEnd {};

// A ring-0 thread that finds the machine stopped waits for ever.
void ParkIfStopped(Worker& w, std::unique_lock<std::mutex>& lock) {
    while (g_stopped) w.wake.wait(lock);
}

// The waker sets Running, not the woken thread. AnyRunning is therefore true from this moment,
// with no gap before the thread is scheduled, and the waiter can tell a real wake-up from a
// spurious one by its phase.
void Wake(Worker& w) {
    if (w.phase != Worker::Phase::Blocked) return;
    w.phase = Worker::Phase::Running;
    w.wake.notify_one();
}

// Holds the lock for the whole loop and drops it only in condition waits and inside Unlocked, so
// driver jobs take turns instead of running side by side.
void WorkerMain(Worker* w) {
    std::unique_lock lock(host::Lock());
    t_worker = w;
    t_lock = &lock;
    for (;;) {
        while (!w->job) {
            // The server loop is told only on the change to Idle; a spurious wake-up finds the
            // phase already Idle and goes straight back to waiting.
            if (w->phase != Worker::Phase::Idle) {
                w->phase = Worker::Phase::Idle;
                host::WakeLoop();
            }
            w->wake.wait(lock);
        }
        ParkIfStopped(*w, lock);
        // The closure owns the Caller, so it is kept in a local that dies at the end of this pass,
        // after `w->caller` has been cleared.
        auto job = std::move(w->job);
        // A moved-from std::function has no defined content, so it is emptied explicitly for the
        // tests on `job`.
        w->job = nullptr;
        w->phase = Worker::Phase::Running;
        // Reset in place: the address of `state` stays the same from job to job and serves as the
        // owner's identity for sections and mutexes.
        w->state = {};
        // A ring-0 thread's own registers; a caller's call sets its own.
        w->state.client.cs = kRing0CodeSelector;
        w->state.client.ds = w->state.client.es = w->state.client.ss = kRing0DataSelector;
        // Driver code that throws fails its call (the job's own clean-up
        // answers the caller) and is logged; the thread serves on.
        try {
            job();
        } catch (const ThreadEnd&) {
        } catch (const std::exception& e) {
            host::Log(std::string("ring-0 thread: a driver call failed: ") + e.what());
        } catch (...) {
            host::Log("ring-0 thread: a driver call failed with an unknown exception");
        }
        // Must come before the next job, which would have the same state address and so would
        // appear to own whatever this one left held.
        ReleaseSections(w->state);
        w->caller = nullptr;
    }
}

}  // namespace

void Stop() { g_stopped = true; }

// Reuses an idle worker or adds one to the pool, which has no upper bound. After Stop the job is
// dropped without being run.
void Run(std::function<void()> job, Caller* caller) {
    if (g_stopped) return;
    Worker* w = nullptr;
    for (Worker* candidate : Workers())
        if (candidate->phase == Worker::Phase::Idle && !candidate->job) {
            w = candidate;
            break;
        }
    if (w == nullptr) {
        w = new Worker;
        Workers().push_back(w);
        // The new thread first waits for the server's lock, which our caller holds, so it finds
        // the job set below. A notify that comes before its wait is harmless, because WorkerMain
        // tests `job` before it waits.
        std::thread(WorkerMain, w).detach();
    }
    w->job = std::move(job);
    w->caller = caller;
    w->phase = Worker::Phase::Running;
    w->wake.notify_one();
}

// Also counts a thread inside Unlocked, and one that was woken but has not yet got the lock back.
bool AnyRunning() {
    for (Worker* w : Workers())
        if (w->phase == Worker::Phase::Running) return true;
    return false;
}

bool AnyBlocked() {
    for (Worker* w : Workers())
        if (w->phase == Worker::Phase::Blocked) return true;
    return false;
}

void SetBlockHook(BlockHook hook) { g_block_hook = hook; }

// There are no per-object wait queues: each waiter tests its own condition again and blocks once
// more if it is still false. Code that changes something waited for must call this afterwards.
void WakeAll() {
    for (Worker* w : Workers()) Wake(*w);
}

bool OnRing0Thread() { return t_worker != nullptr; }

Caller* CurrentCaller() { return t_worker ? t_worker->caller : nullptr; }
void SetCurrentCaller(Caller* caller) {
    if (t_worker) t_worker->caller = caller;
}

ThreadState& State() {
    static thread_local ThreadState outside;  // the server loop's own, for services it calls
    return t_worker ? t_worker->state : outside;
}

// The condition is tested before anything else, so a time-out of 0 is a plain poll. Off a ring-0
// thread there is nothing to block, and an unmet condition returns false at once.
bool WaitUntil(const std::function<bool()>& ready, std::uint32_t timeout_ms) {
    if (ready()) return true;
    if (timeout_ms == 0 || t_worker == nullptr) return false;
    Worker* w = t_worker;
    bool timed_out = false;
    std::uint64_t timer = 0;
    // The callback refers to `timed_out` on this stack, so a timer that has not fired must be
    // cancelled before returning. At machine time 5000 with a time-out of 20 it fires at 5020;
    // kInfinite sets no timer.
    if (timeout_ms != kInfinite)
        timer = host::AddTimer(host::Now() + timeout_ms, [w, &timed_out] {
            timed_out = true;
            Wake(*w);
        });
    if (g_block_hook) g_block_hook();
    w->phase = Worker::Phase::Blocked;
    host::WakeLoop();
    bool result = false;
    for (;;) {
        w->wake.wait(*t_lock);
        ParkIfStopped(*w, *t_lock);
        if (w->phase == Worker::Phase::Blocked) continue;  // spurious
        // Tested before the time-out, so a condition that comes true just as the timer fires still
        // counts as success.
        if (ready()) {
            result = true;
            break;
        }
        if (timed_out) break;
        // Woken for somebody else's change: count as blocked again and let the server loop look at
        // the new state.
        w->phase = Worker::Phase::Blocked;
        host::WakeLoop();
    }
    w->phase = Worker::Phase::Running;
    if (timer != 0 && !timed_out) host::CancelTimer(timer);
    return result;
}

Unlocked::Unlocked() {
    if (t_lock) t_lock->unlock();
}
Unlocked::~Unlocked() {
    if (t_lock == nullptr) return;
    // The machine may have been stopped while the lock was away, so the thread parks here before
    // it can return to driver code.
    t_lock->lock();
    ParkIfStopped(*t_worker, *t_lock);
}

}  // namespace vmm::kernel

namespace vmm {

using kernel::State;
using kernel::WaitUntil;
using kernel::WakeAll;

// ---- sections ----------------------------------------------------------------

namespace {
// One section for the whole machine, known by its owner's state address; the nesting depth is in
// that state's `critical`.
const kernel::ThreadState* g_critical_owner = nullptr;
// Shared by mutexes and semaphores, so the two kinds draw their handles from one sequence.
std::uint32_t g_next_handle = 0x100;

struct MutexRecord {
    const kernel::ThreadState* owner = nullptr;
    std::uint32_t depth = 0;
};
std::map<std::uint32_t, MutexRecord>& Mutexes() {
    static std::map<std::uint32_t, MutexRecord> m;
    return m;
}
std::map<std::uint32_t, std::int32_t>& Semaphores() {
    static std::map<std::uint32_t, std::int32_t> m;
    return m;
}
std::vector<kernel::ThreadState*>& IdWaiters() {
    static std::vector<kernel::ThreadState*> v;
    return v;
}
}  // namespace

// Gives everything up whatever its nesting depth, and wakes the waiters once at the end, only if
// something was freed.
void ReleaseSections(const kernel::ThreadState& state) {
    bool released = false;
    if (g_critical_owner == &state) {
        g_critical_owner = nullptr;
        released = true;
    }
    for (auto& [handle, mutex] : Mutexes())
        if (mutex.owner == &state) {
            mutex = {};
            released = true;
        }
    if (released) WakeAll();
}

// The owner passes its own test, so nested entry does not block; three entries need three calls to
// End_Critical_Section before others get in.
void Begin_Critical_Section(std::uint32_t) {
    auto& me = State();
    WaitUntil([&] { return g_critical_owner == nullptr || g_critical_owner == &me; }, kernel::kInfinite);
    g_critical_owner = &me;
    ++me.critical;
}

void End_Critical_Section() {
    auto& me = State();
    // An End without a Begin is ignored; otherwise the unsigned depth would wrap.
    if (me.critical == 0) return;
    if (--me.critical == 0) {
        g_critical_owner = nullptr;
        WakeAll();
    }
}

void _EnterMustComplete() { ++State().must_complete; }
void _LeaveMustComplete() {
    if (State().must_complete > 0) --State().must_complete;
}
bool InCriticalSection() { return State().critical > 0; }
bool InMustComplete() { return State().must_complete > 0; }

MUTEXHANDLE _CreateMutex(std::uint32_t, std::uint32_t) {
    MUTEXHANDLE h = g_next_handle++;
    Mutexes()[h] = {};
    return h;
}

bool _DestroyMutex(MUTEXHANDLE mutex) { return Mutexes().erase(mutex) != 0; }

void _EnterMutex(MUTEXHANDLE mutex, std::uint32_t) {
    auto& me = State();
    WaitUntil(
        [&] {
            auto it = Mutexes().find(mutex);
            return it == Mutexes().end() || it->second.owner == nullptr || it->second.owner == &me;
        },
        kernel::kInfinite);
    // Looked up again, because the mutex may have been destroyed while this thread was blocked and
    // an earlier iterator would then be stale.
    auto it = Mutexes().find(mutex);
    if (it == Mutexes().end()) return;  // destroyed: nothing to hold
    it->second.owner = &me;
    ++it->second.depth;
}

void _LeaveMutex(MUTEXHANDLE mutex) {
    auto it = Mutexes().find(mutex);
    // A thread that does not own the mutex cannot release it. For the owner, depth 2 drops to 1
    // and the mutex stays held.
    if (it == Mutexes().end() || it->second.owner != &State()) return;
    if (--it->second.depth == 0) {
        it->second.owner = nullptr;
        WakeAll();
    }
}

SEMHANDLE Create_Semaphore(std::int32_t count) {
    SEMHANDLE h = g_next_handle++;
    Semaphores()[h] = count;
    return h;
}

void Destroy_Semaphore(SEMHANDLE semaphore) {
    Semaphores().erase(semaphore);
    // The entry is erased first, so the woken waiters find the handle gone and stop waiting.
    WakeAll();
}

void Wait_Semaphore(SEMHANDLE semaphore, std::uint32_t) {
    WaitUntil(
        [&] {
            auto it = Semaphores().find(semaphore);
            return it == Semaphores().end() || it->second > 0;
        },
        kernel::kInfinite);
    // The lock is held from the successful test to this decrement. With two waiters and one
    // signal, the first takes the count from 1 to 0 and the second finds 0 and blocks again.
    auto it = Semaphores().find(semaphore);
    if (it != Semaphores().end()) --it->second;
}

void Signal_Semaphore(SEMHANDLE semaphore) {
    auto it = Semaphores().find(semaphore);
    if (it == Semaphores().end()) return;
    ++it->second;
    WakeAll();
}

// A signal is not remembered: only one sent after the thread has joined IdWaiters ends its wait.
void _BlockOnID(std::uint32_t id, std::uint32_t) {
    auto& me = State();
    me.blocked_id = id;
    me.id_signalled = false;
    IdWaiters().push_back(&me);
    WaitUntil([&] { return me.id_signalled; }, kernel::kInfinite);
    std::erase(IdWaiters(), &me);
    me.blocked_id = 0;
}

// Releases every thread waiting on this id, not just the first.
void _SignalID(std::uint32_t id) {
    bool any = false;
    for (auto* waiter : IdWaiters())
        if (waiter->blocked_id == id) any = waiter->id_signalled = true;
    if (any) WakeAll();
}

// ---- interrupts -----------------------------------------------------------------

void Cli() { State().interrupts = false; }
void Sti() { State().interrupts = true; }
bool InterruptsEnabled() { return State().interrupts; }

// ---- time ------------------------------------------------------------------------

std::uint32_t Get_System_Time() { return static_cast<std::uint32_t>(host::Now()); }
std::uint32_t Get_Last_Updated_System_Time() { return Get_System_Time(); }

void Time_Slice_Sleep(std::uint32_t ms) {
    if (ms == 0) return;
    // The condition is never true, so the timer ends the sleep and other threads run meanwhile.
    WaitUntil([] { return false; }, ms);
}

void VTD_Delay(std::uint32_t microseconds) {
    // The machine clock counts milliseconds: short delays add up until one
    // is due, so a polling loop still sees time pass.
    auto& me = State();
    // With 700 microseconds carried over, a delay of 600 makes 1300: it sleeps 1 ms and carries
    // 300. The sum is 64-bit so that a large delay cannot overflow it.
    std::uint64_t total = std::uint64_t(me.delay_us) + microseconds;
    me.delay_us = static_cast<std::uint32_t>(total % 1000);
    if (total >= 1000) Time_Slice_Sleep(static_cast<std::uint32_t>(total / 1000));
}

// ---- debug output -----------------------------------------------------------------

void Out_Debug_String(const char* text) {
    if (text == nullptr) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    host::Log(line);
}

// ---- ring-0 threads ------------------------------------------------------------------

void VMMTerminateThread() { throw kernel::ThreadEnd{}; }

}  // namespace vmm
