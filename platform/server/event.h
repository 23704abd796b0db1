// Events: manual or auto reset, shared with the drivers' ring-0 handles.
// Whoever reads or changes `signaled` holds the event first (Hold).
#pragma once

#include "slotted.h"
#include "sync_slots.h"

namespace server {

struct Event : Slotted {
    static constexpr proto::ObjectType kType = proto::ObjectType::Event;
    Event() : Slotted(kType) {}
    bool Waitable() const override { return true; }
    bool Signaled(const Thread&) const override {
        const_cast<Event*>(this)->Hold();
        return signaled;
    }
    bool Acquire(Thread&) override {
        Hold();
        if (!manual_reset) signaled = false;
        return false;
    }
    std::string Describe() const override {
        bool set = slot != 0 && !held ? (arena::SyncSlot(slot).load() & arena::kEventSet) != 0 : signaled;
        return "event " + name() + (manual_reset ? " manual" : " auto") + (set ? " set" : "");
    }
    bool manual_reset = false;
    bool signaled = false;

protected:
    bool Load(std::uint64_t word) override {
        signaled = (word & arena::kEventSet) != 0;
        return true;
    }
    std::uint64_t Word() const override {
        return (signaled ? arena::kEventSet : 0) | (manual_reset ? arena::kEventManual : 0);
    }
};

}  // namespace server
