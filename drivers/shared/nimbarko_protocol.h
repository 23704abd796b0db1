// The drive-failure-prediction driver's request protocol: its private
// control codes and blocks, and the published SMART requests it also
// serves (their structures as the SMART interface lays them out).
//
// Blocks are wire formats: byte-packed, little-endian, caller addresses as
// 32-bit linear addresses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbarko {

inline constexpr char kDevicePath[] = "\\\\.\\NIMBARKO";
inline constexpr char kModulePrefix[] = "NIMBARKO.VXD: ";

enum ControlCode : std::uint32_t {
    IOCTL_NIMBARKO_GET_VERSION = 0x01,
    IOCTL_NIMBARKO_SEND_COMMAND = 0x02,
    IOCTL_NIMBARKO_GET_DRIVE_LETTERS = 0x10,
    IOCTL_NIMBARKO_REGISTER_CONFIG_EVENT = 0x11,
    // The three SMART codes follow the Windows CTL_CODE layout: 0x00074080 is device type 7, read
    // access (0x4000) and function 0x20 shifted left by 2. The next two ask for read and write
    // access.
    SMART_GET_VERSION_CODE = 0x00074080,
    SMART_SEND_DRIVE_COMMAND_CODE = 0x0007C084,
    SMART_RCV_DRIVE_DATA_CODE = 0x0007C088,
};

// DfpStatus byte 0 (and bDriverError of DRIVERSTATUS).
enum Status : std::uint8_t {
    kDone = 0,
    kDriveError = 1,
    kBadFlagsOrBusy = 2,
    kBadCommand = 3,
    kBadBuffer = 4,
    kBadDrive = 5,
    // Values 6, 11, 12 and 14 have no name here. The numbers travel in the status byte, so they
    // stay explicit.
    kLockFailed = 7,
    kBadRegister = 8,
    kReservedNotZero = 9,
    kNoDriveOrNoInterrupt = 10,
    kInterruptHookFailed = 13,
    kChannelsSuspended = 15,
    kLostCount = 16,
};

// Command-block flags: the command reads 512 data bytes.
inline constexpr std::uint32_t kReadsData = 0x2;
// All ones means no event, so a test against 0 does not find it.
inline constexpr std::uint32_t kNoEvent = 0xFFFFFFFFu;

#pragma pack(push, 1)

struct TaskFile {
    std::uint8_t features, sector_count, sector_number, cylinder_low, cylinder_high, drive_head, command;
};

// Packing puts `capabilities` at offset 2, straight after the two version bytes; natural alignment
// would move it to 4.
struct VersionBlock {
    std::uint8_t version;
    std::uint8_t revision;
    std::uint32_t capabilities;
    std::uint8_t reserved6;
    std::uint8_t map01;
    std::uint8_t map23;
    std::uint8_t map45;
    std::uint8_t map67;
    std::uint8_t reserved11[13];
};

struct DfpStatus {
    std::uint8_t status;
    std::uint8_t error;
    std::uint8_t reserved[8];
};

struct CommandBlock {
    std::uint32_t flags;
    // An integer, not a pointer, so the block stays 36 bytes whatever the pointer width of the
    // build.
    std::uint32_t buffer;
    std::uint32_t length;
    TaskFile task_file;
    std::uint8_t drive;
    std::uint8_t reserved[16];
};

// One byte longer than TaskFile, so the two cannot be swapped: in CommandBlock it would push
// `drive` from 19 to 20.
struct IdeRegisters {
    std::uint8_t features, sector_count, sector_number, cylinder_low, cylinder_high, drive_head, command, reserved;
};

// Also 24 bytes like VersionBlock, but `capabilities` sits at 4 instead of 2, so size alone does
// not tell them apart.
struct GetVersionParams {
    std::uint8_t version;
    std::uint8_t revision;
    std::uint8_t reserved;
    std::uint8_t device_map;
    std::uint32_t capabilities;
    std::uint32_t reserved_dwords[4];
};

struct SendCmdIn {
    std::uint32_t buffer_size;
    IdeRegisters regs;
    std::uint8_t drive;
    std::uint8_t reserved[3];
    std::uint32_t reserved_dwords[4];
};

struct DriverStatus {
    std::uint8_t driver_error;
    // Under the SMART interface this is the drive's error register, meaningful when driver_error
    // is 1.
    std::uint8_t ide_error;
    std::uint8_t reserved[2];
    std::uint32_t reserved_dwords[2];
};

// Only the fixed header: returned data starts at offset 16, so a 512-byte sector takes 528 bytes
// in all.
struct SendCmdOut {
    std::uint32_t buffer_size;
    DriverStatus status;
};

#pragma pack(pop)

static_assert(sizeof(TaskFile) == 7);
static_assert(sizeof(VersionBlock) == 24);
static_assert(offsetof(VersionBlock, capabilities) == 2);
static_assert(offsetof(VersionBlock, map01) == 7);
static_assert(sizeof(DfpStatus) == 10);
static_assert(sizeof(CommandBlock) == 36);
static_assert(offsetof(CommandBlock, task_file) == 12);
static_assert(offsetof(CommandBlock, drive) == 19);
static_assert(sizeof(IdeRegisters) == 8);
static_assert(sizeof(GetVersionParams) == 24);
static_assert(sizeof(SendCmdIn) == 32);
static_assert(offsetof(SendCmdIn, drive) == 12);
static_assert(sizeof(DriverStatus) == 12);
static_assert(sizeof(SendCmdOut) == 16);

}  // namespace nimbarko
