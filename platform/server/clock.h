// The machine clock: real time, or virtual time that moves only when every
// thread of the machine waits, straight to the next deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace server {

class Clock {
public:
    using TimerId = std::uint64_t;

    void Init(bool virtual_time);
    bool virtual_time() const { return virtual_; }

    // Machine time in milliseconds since the server started.
    std::uint64_t Now() const;

    TimerId Add(std::uint64_t deadline_ms, std::function<void()> fire);
    void Cancel(TimerId id);
    std::optional<std::uint64_t> NextDeadline() const;

    // Fires every timer that is due, in deadline order.
    void RunDue();
    // Virtual time only: moves the clock forward to `ms`.
    void AdvanceTo(std::uint64_t ms);

    std::int64_t monotonic_base_ns() const { return base_ns_; }

private:
    bool virtual_ = false;
    std::int64_t base_ns_ = 0;
    std::uint64_t virtual_ms_ = 0;
    TimerId next_id_ = 0;
    std::map<std::pair<std::uint64_t, TimerId>, std::function<void()>> timers_;
    std::map<TimerId, std::uint64_t> deadlines_;
};

std::int64_t MonotonicNs();

}  // namespace server
