// Machine facts the server publishes in the shared arena, so that clients
// read the clock and the personality without a round trip.
#pragma once

#include <atomic>
#include <cstdint>

#include "arena.h"

namespace arena {

inline constexpr std::uint32_t kMaxNetworkAdapters = 8;
inline constexpr std::uint32_t kSentBuckets = 512;

struct NetworkAdapterSlot {
    std::uint8_t address[6];
    std::uint8_t netbios;  // 1: listed by the NetBIOS adapter enumeration
    std::uint8_t reserved;
};

struct SystemPage {
    std::uint32_t magic;
    std::uint32_t platform;  // 1 Windows 9x, 2 Windows NT
    std::uint32_t major_version;
    std::uint32_t minor_version;
    std::uint32_t build_number;
    char csd_version[128];
    std::uint32_t processors;
    std::uint32_t virtual_clock;  // 1: the clock moves only when every thread waits
    // Machine time in milliseconds since the server started.
    std::uint64_t virtual_ms;            // virtual clock: written by the server
    std::int64_t monotonic_base_ns;      // real clock: CLOCK_MONOTONIC at machine time 0
    std::uint64_t boot_filetime;         // UTC FILETIME at machine time 0
    std::uint32_t tick_offset_ms;        // GetTickCount at machine time 0
    std::uint32_t language;              // the system's language id (LANGID)
    std::uint32_t adapter_count;         // network adapters, at most kMaxNetworkAdapters
    NetworkAdapterSlot adapters[kMaxNetworkAdapters];
    std::uint32_t printer;               // 1: the machine has its printer
    // Moves on whenever a window changes other than by its own thread (another
    // thread or process, or the end of another thread): a thread that keeps
    // its own windows' data drops it when this moves. Garbage here costs only
    // a refill.
    std::uint32_t window_epoch;
    // The mice the system sees (GetSystemMetrics): 1 when there is one, and
    // the buttons of the one it counts.
    std::uint32_t mouse_present;
    std::uint32_t mouse_buttons;
    // Moves on whenever a message is sent to a thread of the bucket
    // (SentBucket): a thread holding posted messages it took ahead asks the
    // server for sent ones first only when its bucket moved. Garbage here
    // costs a round trip, or delays a sent message until the thread has run
    // the few posted ones it holds.
    std::uint32_t sent_sequence[kSentBuckets];
    // Moves on before any write to the registry store is made, whoever
    // makes it: a process that keeps registry answers drops them when this
    // moves. Garbage here costs only a refill.
    std::uint32_t registry_epoch;
    // Moves on when the simulated PC changes (the tool's change, a scenario
    // event); with the machine time of the scenario's next event, before
    // which nothing else changes what the inventory answers.
    std::uint32_t hardware_epoch;
    alignas(8) std::uint64_t hardware_deadline_ms;
};

inline constexpr std::uint32_t kSystemPageMagic = 0x4D534850;  // "PHSM"

static_assert(sizeof(SystemPage) <= kSystemPageSize);

inline SystemPage* System() { return static_cast<SystemPage*>(Linear(kSystemPageOffset)); }

// The virtual clock is read and written as one 64-bit quantity.
inline std::uint64_t LoadVirtualMs(SystemPage* page) {
    return std::atomic_ref<std::uint64_t>(page->virtual_ms).load(std::memory_order_acquire);
}

inline void StoreVirtualMs(SystemPage* page, std::uint64_t ms) {
    std::atomic_ref<std::uint64_t>(page->virtual_ms).store(ms, std::memory_order_release);
}

inline std::uint32_t LoadWindowEpoch(SystemPage* page) {
    return std::atomic_ref<std::uint32_t>(page->window_epoch).load(std::memory_order_acquire);
}

inline void BumpWindowEpoch(SystemPage* page) {
    std::atomic_ref<std::uint32_t>(page->window_epoch).fetch_add(1, std::memory_order_acq_rel);
}

inline std::uint32_t SentBucket(std::uint32_t thread_id) { return (thread_id * 2654435761u) >> 23; }
static_assert(kSentBuckets == 1u << (32 - 23));

inline std::uint32_t LoadSentSequence(SystemPage* page, std::uint32_t thread_id) {
    return std::atomic_ref<std::uint32_t>(page->sent_sequence[SentBucket(thread_id)]).load(std::memory_order_acquire);
}

inline void BumpSentSequence(SystemPage* page, std::uint32_t thread_id) {
    std::atomic_ref<std::uint32_t>(page->sent_sequence[SentBucket(thread_id)]).fetch_add(1, std::memory_order_acq_rel);
}

inline std::uint32_t LoadEpoch(const std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(std::memory_order_acquire);
}

// Adds one to what the word holds, garbage included, so that it always moves.
inline void BumpEpoch(std::uint32_t& word) {
    std::atomic_ref<std::uint32_t>(word).fetch_add(1, std::memory_order_acq_rel);
}

inline std::uint64_t LoadHardwareDeadline(SystemPage* page) {
    return std::atomic_ref<std::uint64_t>(page->hardware_deadline_ms).load(std::memory_order_acquire);
}

inline void StoreHardwareDeadline(SystemPage* page, std::uint64_t ms) {
    std::atomic_ref<std::uint64_t>(page->hardware_deadline_ms).store(ms, std::memory_order_release);
}

}  // namespace arena
