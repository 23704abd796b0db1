// Waitable objects whose state lives in a slot of the shared arena
// (sync_slots.h) while the server does not hold it, so that a client takes,
// releases, sets and resets them there without a request. Before the server
// reads or changes the state it takes it from the slot (Hold), setting the
// slot's server bit; it gives it back after each request and before it
// sleeps (LetSlotsGo) unless anyone waits for the object, since a waiter
// must hear of every change. Without a slot the fields alone are the state.
#pragma once

#include "server.h"

namespace server {

struct Slotted : Object {
    explicit Slotted(proto::ObjectType type);
    ~Slotted() override;
    // Takes the state from the slot (Load) and keeps it until LetSlotsGo.
    void Hold();

    std::uint32_t slot = 0;  // 0: none
    bool held = false;       // the fields are the state, the server bit is set

protected:
    // Reads the state from `word`, checking it (a client may have written
    // anything): false when the object stays in the server's hands for good.
    virtual bool Load(std::uint64_t word) = 0;
    // The word of the state, without the server bit.
    virtual std::uint64_t Word() const = 0;
    // The slot is the state again.
    virtual void LetGo() {}

    friend void LetSlotsGo();
};

// The slot a client may use `object` in without a request (0: none).
std::uint32_t SlotOf(const Object& object);

// Gives every held object nobody waits for back to its slot.
void LetSlotsGo();

}  // namespace server
