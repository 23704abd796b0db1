// The device-node and mouse driver's request protocol: its control codes,
// blocks and results. The results are the configuration manager's: 0 done,
// 3 for every size or reserved-field error, 19 when the node is not started,
// and what the configuration manager answered; an unknown code answers 50.
//
// Blocks are wire formats: byte-packed, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wexpod {

inline constexpr char kDevicePath[] = "\\\\.\\WEXPOD";
inline constexpr char kModulePrefix[] = "WEXPOD.VXD: ";

enum ControlCode : std::uint32_t {
    IOCTL_WEXPOD_GET_DEVNODE_INFO = 1,
    IOCTL_WEXPOD_GET_MOUSE_INFO = 2,
};

inline constexpr std::uint32_t kResultDone = 0;
inline constexpr std::uint32_t kResultInvalidPointer = 3;
inline constexpr std::uint32_t kResultNoSuchDevnode = 13;
inline constexpr std::uint32_t kResultNotStarted = 19;
inline constexpr std::uint32_t kResultNotSupported = 50;

inline constexpr std::size_t kDeviceIdSize = 128;
inline constexpr std::size_t kKeySize = 128;
inline constexpr std::size_t kResourcesSize = 213;  // the configuration record less its three reserved bytes

#pragma pack(push, 1)
struct DevnodeInfoRequest {
    char device_id[kDeviceIdSize];  // zero-terminated
    std::uint32_t reserved;         // must be 0
};
struct DevnodeInfoBlock {
    std::uint8_t resources[kResourcesSize];  // the allocated configuration; zero without one
    char key[kKeySize];                      // the node's registry key, at most 127 characters
    std::uint32_t status;                    // device node status flags
    std::uint32_t devnode;                   // the node's handle
};
struct MouseInfoBlock {
    std::uint32_t version;  // EAX of VMD_Get_Version
    std::uint8_t ah;        // VMD_Get_Mouse_Data: the mouse type
    std::uint8_t al;        // its interrupt
    std::uint32_t ecx;
    std::uint8_t dh;        // its buttons
    std::uint8_t dl;
};
#pragma pack(pop)
static_assert(sizeof(DevnodeInfoRequest) == 132);
static_assert(offsetof(DevnodeInfoRequest, reserved) == 128);
static_assert(sizeof(DevnodeInfoBlock) == 349);
static_assert(offsetof(DevnodeInfoBlock, key) == 213);
static_assert(offsetof(DevnodeInfoBlock, status) == 341);
static_assert(offsetof(DevnodeInfoBlock, devnode) == 345);
static_assert(sizeof(MouseInfoBlock) == 12);
static_assert(offsetof(MouseInfoBlock, ah) == 4);
static_assert(offsetof(MouseInfoBlock, al) == 5);
static_assert(offsetof(MouseInfoBlock, ecx) == 6);
static_assert(offsetof(MouseInfoBlock, dh) == 10);
static_assert(offsetof(MouseInfoBlock, dl) == 11);

}  // namespace wexpod
