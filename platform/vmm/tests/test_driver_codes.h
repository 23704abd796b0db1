// The requests of the test drivers, shared by the drivers and the tests.
#pragma once

#include <cstdint>

namespace test_driver {

enum Code : std::uint32_t {
    kEcho = 0x100,         // out = in reversed
    kUppercaseAt = 0x101,  // in {address, length}: upper-cases the caller's bytes there
    kKeepEvent = 0x102,    // in: a ring-0 event handle to keep
    kSignalLater = 0x103,  // in: ms; a ring-0 thread sleeps that long, then signals the kept event
    kCallPeer = 0x104,     // in: bytes; the peer driver's answer through Directed_Sys_Control
    kFirmware = 0x105,     // out: FirmwareAnswer
    kWaitEvent = 0x106,    // in: time-out ms; out {result, ms waited}
};

inline constexpr std::uint32_t kPrivateMessage = 0x70000000u;

#pragma pack(push, 1)
struct UppercaseRequest {
    std::uint32_t address;
    std::uint32_t length;
};

// INT 15h E819h (serial number into DS:SI) run both ways: nested V86 with a
// translation buffer, and a protected-mode far call of the INT 15h entry.
struct FirmwareAnswer {
    std::uint32_t v86_eax, v86_flags;
    std::uint32_t pm_eax, pm_flags;
    char v86_text[32];
    char pm_text[32];
};
#pragma pack(pop)

}  // namespace test_driver
