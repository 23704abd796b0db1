#pragma once

#include "server.h"

namespace server {

// A mutex keeps its state in a slot of the shared arena while nobody waits
// for it (sync_slots.h); the server takes the state into these fields
// (Hold) before it reads or changes it, and gives it back when nobody waits
// (LetMutexesGo). Without a slot the fields alone are the state.
struct Mutex : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Mutex;
    Mutex();
    ~Mutex() override;
    bool Waitable() const override { return true; }
    bool Signaled(const Thread& thread) const override;
    bool Acquire(Thread& thread) override;
    std::string Describe() const override;
    // The owner ended while holding it.
    void Abandon();
    // Takes the state from the slot, checking what it reads: an owner that
    // is no live thread left it abandoned; a mutex parked by the process of
    // its one handle is gone (Reclaim).
    void Hold();
    // The sole bit follows the count of handles.
    void HandlesChanged() override { Hold(); }
    bool Reveal() override {
        Hold();
        return !reclaimed;
    }

    Thread* owner = nullptr;
    std::uint32_t count = 0;
    bool abandoned = false;
    std::uint32_t slot = 0;  // 0: none
    bool held = false;       // the fields are the state, the server bit is set
    // Parked and taken by the server: nameless, it stays in the server's
    // hands until its last handle goes, so its slot is not used again while
    // the parking process may still look at it.
    bool reclaimed = false;
};

// The slot a client may take `object` in without a request: 0 unless it is
// a mutex with one.
inline std::uint32_t SlotOf(const Object& object) {
    return object.type() == proto::ObjectType::Mutex ? static_cast<const Mutex&>(object).slot : 0;
}

// Gives every held mutex nobody waits for back to its slot; the server
// calls it before it sleeps.
void LetMutexesGo();

}  // namespace server
