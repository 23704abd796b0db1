// The shared arena: one block of memory mapped at the same linear address in
// the machine server and in every client process, as the Windows 9x shared
// arena is. It holds the simulated physical memory window (so that a linear
// address a driver hands out is readable by its caller), the system page the
// server publishes machine facts on, and the pages drivers map for callers.
#pragma once

#include <cstdint>

namespace arena {

inline constexpr std::uint32_t kBase = 0x80000000u;
inline constexpr std::uint32_t kSize = 64u << 20;

// Simulated physical memory 0 .. kPhysicalSize-1 lives at kBase + address:
// the first megabyte (BIOS data area, option ROMs, system ROM) and the
// extended memory that firmware tables may use.
inline constexpr std::uint32_t kPhysicalOffset = 0;
inline constexpr std::uint32_t kPhysicalSize = 16u << 20;

// One page of machine facts written by the server (clock, personality).
inline constexpr std::uint32_t kSystemPageOffset = kPhysicalSize;
inline constexpr std::uint32_t kSystemPageSize = 4096;

// Everything above belongs to the server's page allocator (driver mappings).
inline constexpr std::uint32_t kPoolOffset = kSystemPageOffset + 65536;
inline constexpr std::uint32_t kPoolSize = kSize - kPoolOffset;

inline void* Linear(std::uint32_t offset) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(kBase + offset));
}

}  // namespace arena
