// A scenario: hardware changes on a timeline in machine time. Given the
// machine clock's current time it applies every event that is due, in time
// order (events at the same time in the order they were added), and tells
// the next deadline, so that a virtual clock can jump straight to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simpc {

class Scenario {
public:
    // Changes hardware state; answers an error text, empty when done.
    using Action = std::function<std::string()>;

    void Add(std::uint64_t at_ms, std::string what, Action action);

    // Applies every event due at `now_ms` and forgets it; answers the
    // errors of the events that failed, each led by the event's text.
    std::vector<std::string> ApplyDue(std::uint64_t now_ms);

    // The machine time of the next event, nullopt when none is left.
    std::optional<std::uint64_t> NextDeadline() const;
    std::size_t Pending() const { return events_.size(); }

private:
    struct Event {
        std::string what;
        Action action;
    };
    std::multimap<std::uint64_t, Event> events_;
};

}  // namespace simpc
