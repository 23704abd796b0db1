/*
 * Keeps timers in two maps that must change together: one ordered by deadline and then id, the
 * other from id to deadline, so that a cancel can rebuild the first one's key. Nothing fires by
 * itself; the caller runs what is due once time has reached the next deadline.
 */
#include "clock.h"

#include <time.h>

namespace server {

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Clock::Init(bool virtual_time) {
    virtual_ = virtual_time;
    base_ns_ = MonotonicNs();
    virtual_ms_ = 0;
}

std::uint64_t Clock::Now() const {
    if (virtual_) return virtual_ms_;
    return static_cast<std::uint64_t>((MonotonicNs() - base_ns_) / 1000000);
}

Clock::TimerId Clock::Add(std::uint64_t deadline_ms, std::function<void()> fire) {
    // Ids only grow, so timers with equal deadlines fire in the order they were added.
    TimerId id = ++next_id_;
    timers_.emplace(std::make_pair(deadline_ms, id), std::move(fire));
    deadlines_[id] = deadline_ms;
    return id;
}

void Clock::Cancel(TimerId id) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    timers_.erase({it->second, id});
    deadlines_.erase(it);
}

std::optional<std::uint64_t> Clock::NextDeadline() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

void Clock::RunDue() {
    for (;;) {
        if (timers_.empty()) return;
        auto it = timers_.begin();
        // Read anew each turn, so a timer that a callback adds already due fires in this same
        // call.
        if (it->first.first > Now()) return;
        // Take the timer out before firing: the callback may add or cancel others.
        std::function<void()> fire = std::move(it->second);
        deadlines_.erase(it->first.second);
        timers_.erase(it);
        fire();
    }
}

void Clock::AdvanceTo(std::uint64_t ms) {
    if (virtual_ && ms > virtual_ms_) virtual_ms_ = ms;
}

}  // namespace server
