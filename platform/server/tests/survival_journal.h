// What the stress clients and the stress test share: the names of the
// objects they use and a journal in a mapping, one slot per client started.
#pragma once

#include <windows.h>

#include <string>

namespace survival {

inline constexpr int kMutexes = 3;
inline constexpr int kEvents = 2;
inline constexpr std::uint32_t kSlots = 64;
inline constexpr UINT kStressMessage = 0x0400 + 77;  // WM_USER + 77
inline constexpr char kJournalName[] = "survival journal";
inline constexpr char kStopName[] = "survival stop";

struct Slot {
    volatile LONG pid;      // the client's Linux process, once it runs
    volatile LONG steps;    // operations done
    volatile LONG written;  // registry values v0.. whose write answered success
    volatile LONG reserved;
};

struct Journal {
    Slot slots[kSlots];
};

// Shared by every client: they go when the last client does.
inline std::string ObjectName(const char* kind, int i) { return "survival " + std::string(kind) + " " + std::to_string(i); }
// One client's own.
inline std::string OwnName(std::uint32_t slot, const char* kind) {
    return "survival own " + std::string(kind) + " " + std::to_string(slot);
}
inline std::string WindowTitle(std::uint32_t slot) { return "survival client " + std::to_string(slot); }
inline std::string KeyPath(std::uint32_t slot) { return "SOFTWARE\\Survival\\client" + std::to_string(slot); }

}  // namespace survival
