// The order in which the server's families start. Hooks register from
// static initialisers, whose order across files is unspecified, so a family
// that needs another's state at start names a later stage than that one.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace server {

enum class StartStage {
    Registry,    // the machine's registry store
    Hardware,    // the simulated PC, built from the description
    SystemData,  // what the system writes from both: standard keys, device nodes
    Drivers,     // the drivers' boot
    Late,        // families that need everything above
};

// Hooks kept in stage order; within a stage, in the order they were added.
template <class Hook>
class StagedHooks {
public:
    using Entry = std::pair<StartStage, Hook>;

    void Add(StartStage stage, Hook hook) {
        auto at = std::upper_bound(hooks_.begin(), hooks_.end(), stage,
                                   [](StartStage s, const Entry& e) { return s < e.first; });
        hooks_.emplace(at, stage, std::move(hook));
    }
    typename std::vector<Entry>::const_iterator begin() const { return hooks_.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return hooks_.end(); }

private:
    std::vector<Entry> hooks_;
};

}  // namespace server
