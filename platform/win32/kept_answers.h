// Server answers a process keeps while nothing they depend on changed. The
// server moves a word of the system page before it changes what such
// answers come from; an answer is kept only when the word stood still from
// before the request to after its reply, and all kept answers go when the
// word has moved. A word a client fills with garbage only makes the others
// ask again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client.h"

namespace win32 {

struct KeptAnswer {
    DWORD error = 0;
    std::string reply;  // the reply's fixed part
    std::string data;
};

class KeptAnswers {
public:
    using Word = std::uint32_t arena::SystemPage::*;
    explicit KeptAnswers(Word word) : word_(word) {}

    // What an answer about to be asked for may be kept against; `handle`
    // is the handle the request names.
    struct Mark {
        std::uint32_t join = 0;  // 0: on no machine, nothing is kept
        std::uint32_t epoch = 0;
        std::uint32_t handle = 0;
        std::uint32_t forgets = 0;
    };
    Mark Now(std::uint32_t handle);
    // The epoch now, 0 join when on no machine.
    Mark Epoch() const;
    // `owner` names what the answer is about (a handle's key, or the way
    // it was opened), `key` the question.
    bool Find(const std::string& owner, const std::string& key, KeptAnswer& out);
    void Keep(const Mark& before, const std::string& owner, const std::string& key, KeptAnswer answer);
    // Drops what was kept under the handle itself, and refuses answers
    // asked for before: the handle was closed, or is a new one.
    void Forget(std::uint32_t handle);
    static std::string HandleOwner(std::uint32_t handle);

private:
    using Answers = std::unordered_map<std::string, KeptAnswer>;
    // Drops everything when the join or the epoch moved.
    void Refresh(std::uint32_t join, std::uint32_t epoch);
    std::uint32_t Load() const;
    void Drop(Answers& answers);

    Word word_;
    std::mutex mutex_;
    std::uint32_t join_ = 0;
    std::uint32_t epoch_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, Answers> owners_;
    std::unordered_map<std::uint32_t, std::uint32_t> forgets_;
};

// The machine's inventory text (QueryInventory), kept until the simulated
// PC changes or its scenario's next event is due.
DWORD InventoryText(std::string& text);

}  // namespace win32
