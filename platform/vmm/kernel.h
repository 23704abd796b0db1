// The ring-0 threads of the machine server and how they block. Each runs
// under the server's lock; a wait gives the lock up until the thing waited
// for changes (WakeAll) or its time-out passes on the machine clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "vmm.h"

namespace vmm::kernel {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Whose memory a caller address names while a ring-0 thread serves a call.
class Caller {
public:
    virtual ~Caller() = default;
    // Copies between the caller's memory and `buffer`; false when the
    // caller cannot reach the range (or is gone).
    virtual bool Copy(bool write, std::uint32_t address, void* buffer, std::uint32_t size) = 0;
};

// Runs `job` on a ring-0 thread. The lock must be held. `caller` (owned by
// the job's closure, may be null for ring 0) stays valid while it runs.
void Run(std::function<void()> job, Caller* caller = nullptr);
// Whether any ring-0 thread runs (not blocked, not idle).
bool AnyRunning();
// Whether a ring-0 thread waits for something.
bool AnyBlocked();
// Called under the lock each time a ring-0 thread starts to wait (a family
// of services that keeps time for waiters starts its clock).
using BlockHook = void (*)();
void SetBlockHook(BlockHook hook);
// Wakes every blocked ring-0 wait to look at its condition again.
void WakeAll();
// On a ring-0 thread: blocks until `ready()` (called under the lock) is
// true or `timeout_ms` of machine time pass. True when ready.
bool WaitUntil(const std::function<bool()>& ready, std::uint32_t timeout_ms);
bool OnRing0Thread();
// The caller of the call the current ring-0 thread serves (null: ring 0).
Caller* CurrentCaller();
void SetCurrentCaller(Caller* caller);

// The machine stops: ring-0 threads never run again (the server is going).
void Stop();

// Gives the lock up for the scope (a ring-0 thread talking to its caller);
// the thread still counts as running.
class Unlocked {
public:
    Unlocked();
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
};

// Per ring-0 thread state that the services keep (client registers, nested
// execution, sections held); reset between jobs.
struct ThreadState;
ThreadState& State();

}  // namespace vmm::kernel
