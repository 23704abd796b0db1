/*
 * Hands out arena slots and moves each object's state between its fields and its slot. A new
 * object with a slot starts held by the server. LetSlotsGo writes the state back without the
 * server bit, and Hold sets the bit and loads the state again. The held list names the objects
 * LetSlotsGo visits, and a destroyed object's slot goes back for reuse with the bit set.
 */
#include "slotted.h"

#include <algorithm>

#include "sync_slots.h"

namespace server {

namespace {

// Slots free for new objects; slot 0 is never handed out.
struct Slots {
    std::vector<std::uint32_t> free;
    std::uint32_t next = 1;
    std::vector<Slotted*> held;  // objects whose state the server holds
};

Slots& TheSlots() {
    static Slots slots;
    return slots;
}

}  // namespace

Slotted::Slotted(proto::ObjectType type) : Object(type) {
    Slots& slots = TheSlots();
    if (!slots.free.empty()) {
        slot = slots.free.back();
        slots.free.pop_back();
    } else if (slots.next < arena::kSyncSlots) {
        slot = slots.next++;
    }
    if (slot == 0) return;
    // New: the server holds its state until the end of this request.
    arena::SyncSlot(slot).store(arena::kServerBit, std::memory_order_release);
    held = true;
    slots.held.push_back(this);
}

Slotted::~Slotted() {
    if (slot == 0) return;
    Slots& slots = TheSlots();
    if (held) std::erase(slots.held, this);
    arena::SyncSlot(slot).store(arena::kServerBit, std::memory_order_release);
    slots.free.push_back(slot);
}

void Slotted::Hold() {
    if (slot == 0 || held) return;
    std::uint64_t word = arena::SyncSlot(slot).fetch_or(arena::kServerBit, std::memory_order_acq_rel);
    held = true;
    // A failed Load leaves the object held but off the list, so LetSlotsGo never returns it to the
    // slot.
    if (Load(word & ~arena::kServerBit)) TheSlots().held.push_back(this);
}

std::uint32_t SlotOf(const Object& object) {
    switch (object.type()) {
    case proto::ObjectType::Event:
    case proto::ObjectType::Mutex:
    case proto::ObjectType::Semaphore: return static_cast<const Slotted&>(object).slot;
    default: return 0;
    }
}

void LetSlotsGo() {
    Slots& slots = TheSlots();
    if (slots.held.empty()) return;
    std::vector<std::shared_ptr<Object>> held;
    // The shared pointers keep the objects alive, and the separate list lets the loop below erase
    // from slots.held.
    for (Slotted* object : slots.held) held.push_back(object->shared_from_this());
    for (const auto& kept : held) {
        auto& object = static_cast<Slotted&>(*kept);
        std::uint64_t word = object.Word();
        if (!object.waiters.empty()) {
            arena::SyncSlot(object.slot).store(word | arena::kServerBit, std::memory_order_release);
            continue;
        }
        // The store comes last, because clearing the server bit opens the slot to clients.
        object.LetGo();
        object.held = false;
        std::erase(slots.held, &object);
        arena::SyncSlot(object.slot).store(word, std::memory_order_release);
    }
}

}  // namespace server
