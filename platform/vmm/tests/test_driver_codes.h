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
    kReadSetting = 0x107,  // in: a value name; out: its data under kSettingsKey (ring-0 registry)
    kDeviceList = 0x108,   // out: the dynamically loaded modules' names, blank separated
    kLowPages = 0x109,     // out: LowPagesAnswer; the pages stay until kFreePages
    kFreePages = 0x10A,    // in: the linear address of kLowPages
    kSerialized = 0x10B,   // holds a VMM mutex for 100 ms; out: the most holders seen at once
    kClientDs = 0x10C,     // out: {the client's DS, its descriptor's access byte}
    kSerialInto = 0x10D,   // in UppercaseRequest: the firmware writes the serial number there through a selector
    kEndThread = 0x10E,    // VMMTerminateThread under the call
    kThrow = 0x10F,        // in: a count the driver allocates 4 KB blocks of, unchecked (it throws)
    kDevnodeWalk = 0x110,  // out: DevnodeStep per node, depth first through CONFIGMG's child and sibling calls
};

inline constexpr std::uint32_t kPrivateMessage = 0x70000000u;
inline constexpr char kSettingsKey[] = "System\\CurrentControlSet\\Services\\TestVxd\\Parameters";

#pragma pack(push, 1)
// Two pages below 1 MB filled with 'Z', as the caller sees them.
struct LowPagesAnswer {
    std::uint32_t linear;
    std::uint32_t physical;
    std::uint32_t mapped;           // _MapPhysToLinear of the physical address
    std::uint32_t pages_held;       // the VMM's count while they are held
};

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
// One node of the configuration manager's walk.
struct DevnodeStep {
    std::uint32_t node, parent, child, sibling;  // 0: none
    std::uint32_t status, problem;
    std::uint32_t parent_result;                 // Get_Parent's result
};
#pragma pack(pop)

}  // namespace test_driver
