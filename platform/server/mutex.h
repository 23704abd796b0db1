#pragma once

#include "slotted.h"

namespace server {

// A mutex's slot holds its owner, recursion count and abandonment
// (sync_slots.h), and while it has one handle in all the machine the sole
// bit, which lets the process of that handle park it at its close.
struct Mutex : Slotted {
    static constexpr proto::ObjectType kType = proto::ObjectType::Mutex;
    Mutex() : Slotted(kType) {}
    bool Waitable() const override { return true; }
    bool Signaled(const Thread& thread) const override;
    bool Acquire(Thread& thread) override;
    std::string Describe() const override;
    // The owner ended while holding it.
    void Abandon();
    // The sole bit follows the count of handles.
    void HandlesChanged() override { Hold(); }
    bool Reveal() override {
        Hold();
        return !reclaimed;
    }

    Thread* owner = nullptr;
    std::uint32_t count = 0;
    bool abandoned = false;
    // Parked and taken by the server: nameless, it stays in the server's
    // hands until its last handle goes, so its slot is not used again while
    // the parking process may still look at it.
    bool reclaimed = false;

protected:
    // An owner that is no live thread left it abandoned; parked by the
    // process of its one handle, it is gone.
    bool Load(std::uint64_t word) override;
    std::uint64_t Word() const override;
    void LetGo() override;
};

}  // namespace server
