// Requests about devices and their drivers; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

// CreateFileA of "\\.\NAME". Data: NAME.
struct OpenDevice {
    std::uint32_t access;
    std::uint32_t flags;  // CreateFileA's flags and attributes
    struct Reply {
        std::uint32_t handle;
    };
};

// Input and output buffers travel whole, each way; addresses inside them
// are reached through callbacks (DeviceCallback) while the driver runs.
inline constexpr std::uint32_t kMaxIoBuffer = 60 * 1024;

// Data: the input buffer's bytes, then the output buffer's. The error of the
// reply is the driver's result; its data are the two buffers as the driver
// left them (none when the request was refused before the driver ran).
struct DeviceIoControl {
    std::uint32_t handle;
    std::uint32_t code;
    std::uint32_t in_address;
    std::uint32_t in_size;
    std::uint32_t out_address;
    std::uint32_t out_size;
    struct Reply {
        std::uint32_t bytes_returned;
    };
};

// A callback of DeviceIoControl: the caller reads (data of the answer) or
// writes (data of the callback) its own memory. The answer starts with a
// u32 status: 0 done, 1 the range is not the caller's.
struct DeviceCallback {
    std::uint32_t write;
    std::uint32_t address;
    std::uint32_t size;
};
inline constexpr std::uint32_t kMaxCallbackData = 64 * 1024;

// OpenVxDHandle (Windows 9x): a ring-0 handle of an event of the caller.
struct OpenVxDHandle {
    std::uint32_t handle;
    struct Reply {
        std::uint32_t ring0_handle;
    };
};

// Windows NT's DOS device names that programs define (DefineDosDeviceA):
// each name holds a stack of targets, the last defined on top. Data: the
// name, a zero, the target (define; remove with an exact match) and a zero.
// Query: the reply's data are the name's top target ("" and
// ERROR_FILE_NOT_FOUND when it has none); with an empty name, every
// defined name, each with its zero.
enum class DosDeviceOp : std::uint32_t { Define = 0, Remove = 1, RemoveExact = 2, Query = 3 };
struct DosDevice {
    DosDeviceOp op;
    std::uint32_t flags;  // DefineDosDeviceA's
    using Reply = Empty;
};

}  // namespace proto

#define PROTOCOL_DRIVERS(X) X(OpenDevice) X(DeviceIoControl) X(OpenVxDHandle) X(DosDevice)
