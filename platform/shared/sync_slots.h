// Slots in the shared arena, between the system page and the page pool,
// where a mutex, an event or a semaphore keeps its state while nobody waits
// for it: a thread takes a free mutex, takes it again and releases it, sets
// and resets an event, takes a set one, takes and releases a semaphore's
// count there by compare-and-swap, without a round trip. The server hands
// out the slots and owns them: while the server bit is set, the state is the
// server's and every operation goes to it (it sets the bit while anyone
// waits, so a release never slips past a sleeper). The server checks every value it reads from a slot: a client that
// writes garbage there gets wrong answers, the server and the rest do not.
#pragma once

#include <atomic>
#include <cstdint>

#include "arena.h"

namespace arena {

inline constexpr std::uint32_t kSyncSlotsOffset = kSystemPageOffset + kSystemPageSize;
inline constexpr std::uint32_t kSyncSlotsSize = kPoolOffset - kSyncSlotsOffset;
// Slot 0 is never handed out: a reply's slot 0 means "none".
inline constexpr std::uint32_t kSyncSlots = kSyncSlotsSize / sizeof(std::uint64_t);

static_assert(kSyncSlotsOffset % alignof(std::uint64_t) == 0);
static_assert(kSyncSlotsOffset + kSyncSlots * sizeof(std::uint64_t) <= kPoolOffset);

// A mutex's word: the owner's thread id (0: free), its recursion count,
// whether it was abandoned, and the server bit. The server sets the sole bit
// while the mutex has one handle in all the machine; the process that holds
// it may then park it when it closes that handle with the mutex free: the
// parked bit says the mutex is gone, though the server handle is kept. The
// process takes it back as a new mutex when it creates the name again (one
// compare-and-swap: the mutex is new, ownership as asked), or the server
// takes it when anyone else looks for the name (the name then goes). Both
// change the one word, so only one of them wins.
inline constexpr std::uint64_t kServerBit = 1ull << 63;
inline constexpr std::uint64_t kAbandonedBit = 1ull << 62;
inline constexpr std::uint64_t kParkedBit = 1ull << 61;
inline constexpr std::uint64_t kSoleBit = 1ull << 60;
inline constexpr std::uint32_t kMaxMutexCount = (1u << 28) - 1;

inline std::uint32_t MutexOwner(std::uint64_t word) { return static_cast<std::uint32_t>(word); }
inline std::uint32_t MutexCount(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32) & kMaxMutexCount; }
inline bool MutexAbandoned(std::uint64_t word) { return (word & kAbandonedBit) != 0; }
inline std::uint64_t MutexWord(std::uint32_t owner, std::uint32_t count, bool abandoned) {
    return (static_cast<std::uint64_t>(count & kMaxMutexCount) << 32) | owner | (abandoned ? kAbandonedBit : 0);
}

// An event's word: whether it is set, and whether it is manual reset (the
// server's to say; it keeps its own).
inline constexpr std::uint64_t kEventSet = 1;
inline constexpr std::uint64_t kEventManual = 2;

// A semaphore's word: its count, and its maximum (the server's to say).
inline constexpr std::uint32_t kMaxSemaphoreCount = 0x7FFFFFFF;
inline std::uint32_t SemaphoreCount(std::uint64_t word) { return static_cast<std::uint32_t>(word) & kMaxSemaphoreCount; }
inline std::uint32_t SemaphoreMaximum(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> 32) & kMaxSemaphoreCount;
}
inline std::uint64_t SemaphoreWord(std::uint32_t count, std::uint32_t maximum) {
    return (static_cast<std::uint64_t>(maximum & kMaxSemaphoreCount) << 32) | (count & kMaxSemaphoreCount);
}

inline std::atomic_ref<std::uint64_t> SyncSlot(std::uint32_t slot) {
    return std::atomic_ref<std::uint64_t>(static_cast<std::uint64_t*>(Linear(kSyncSlotsOffset))[slot]);
}

}  // namespace arena
