#include "machine/scenario.h"

#include <utility>

namespace simpc {

void Scenario::Add(std::uint64_t at_ms, std::string what, Action action) {
    // multimap inserts after equal keys, keeping the order of the description.
    events_.emplace(at_ms, Event{std::move(what), std::move(action)});
}

std::vector<std::string> Scenario::ApplyDue(std::uint64_t now_ms) {
    std::vector<std::string> errors;
    // An action may add further events; take each due one off before running it.
    while (!events_.empty() && events_.begin()->first <= now_ms) {
        Event event = std::move(events_.begin()->second);
        events_.erase(events_.begin());
        std::string error = event.action ? event.action() : std::string();
        if (!error.empty()) errors.push_back(event.what + ": " + error);
    }
    return errors;
}

std::optional<std::uint64_t> Scenario::NextDeadline() const {
    if (events_.empty()) return std::nullopt;
    return events_.begin()->first;
}

}  // namespace simpc
