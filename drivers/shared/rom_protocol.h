// The system ROM requests of the BIOS-services driver: control codes of
// functions 901h-90Eh, their request blocks (the caller's OUTPUT buffer,
// which must be exactly the block's size) and the status byte that starts
// every block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilbrax {

constexpr uint32_t RomCode(uint32_t function) { return 0x80002407u + 4 * (function - 0x901); }

enum RomControlCode : uint32_t {
  IOCTL_ROM_VERSION = RomCode(0x901),
  IOCTL_ROM_READ = RomCode(0x902),
  IOCTL_ROM_WRITE = RomCode(0x903),
  IOCTL_ROM_SIZE = RomCode(0x904),
  IOCTL_ROM_READ_ERB = RomCode(0x905),
  IOCTL_ROM_WRITE_ERB = RomCode(0x906),
  IOCTL_ROM_PROTECTION = RomCode(0x907),
  IOCTL_ROM_ERB_LENGTH = RomCode(0x908),
  IOCTL_ROM_CONTROL = RomCode(0x909),
  IOCTL_ROM_RECORD_LIST = RomCode(0x90A),
  IOCTL_ROM_RECORD_LIST_SIZE = RomCode(0x90B),
  IOCTL_ROM_RECORD_INFO = RomCode(0x90C),
  IOCTL_ROM_READ_RECORD = RomCode(0x90D),
  IOCTL_ROM_WRITE_RECORD = RomCode(0x90E),
};
static_assert(IOCTL_ROM_WRITE_RECORD == 0x8000243Bu);

enum RomStatus : uint8_t {
  ROM_DONE = 0x00,
  ROM_DEVICE_ERROR = 0xF0,
  ROM_BAD_PARAMETER = 0xF1,
  ROM_BUSY = 0xF2,
  ROM_NOT_SERVED = 0xF3,
  ROM_PROTECTED = 0xF4,
  ROM_IMAGE_MISMATCH = 0xF5,
  ROM_CANNOT_LOCK = 0xF6,
};

// Win32 errors of the ROM requests.
enum RomError : uint32_t {
  ROM_ERROR_DEVICE = 31,
  ROM_ERROR_NOT_INITIALISED = 20,
  ROM_ERROR_NO_RECORD_LIST = 55,
  ROM_ERROR_LOCK = 487,
};

inline constexpr uint8_t kRomVersionMajor = 3, kRomVersionMinor = 2;

#pragma pack(push, 1)

struct RomVersionRequest {
  uint8_t status, major, minor;
};
static_assert(sizeof(RomVersionRequest) == 3);

struct RomReadRequest {
  uint8_t status;
  uint32_t length;  // in: wanted, out: read
  uint32_t buffer;
  uint32_t offset;
};
static_assert(sizeof(RomReadRequest) == 13);
static_assert(offsetof(RomReadRequest, buffer) == 5);
static_assert(offsetof(RomReadRequest, offset) == 9);

struct RomWriteRequest {
  uint8_t status;
  uint32_t image;
  uint32_t image_length;  // must equal the ROM size
  uint32_t second_buffer;
  uint16_t second_length;
};
static_assert(sizeof(RomWriteRequest) == 15);
static_assert(offsetof(RomWriteRequest, second_buffer) == 9);
static_assert(offsetof(RomWriteRequest, second_length) == 13);

// 904h (the ROM size) and 907h (the write-protected flag).
struct RomSizeRequest {
  uint8_t status;
  uint32_t value;
};
static_assert(sizeof(RomSizeRequest) == 5);

// 905h, 906h, 908h ("$ERB" area), 90Ah and 90Bh (record list).
struct RomBufferRequest {
  uint8_t status;
  uint32_t buffer;
  uint32_t length;
};
static_assert(sizeof(RomBufferRequest) == 9);
static_assert(offsetof(RomBufferRequest, length) == 5);

struct RomControlRequest {
  uint8_t status;
  uint8_t sub_function;  // 0 or 1
  uint16_t length;
  uint32_t buffer;
};
static_assert(sizeof(RomControlRequest) == 8);
static_assert(offsetof(RomControlRequest, buffer) == 4);

struct RomRecordRequest {
  uint8_t status;
  uint16_t id;
  uint32_t buffer;
  uint32_t length;
};
static_assert(sizeof(RomRecordRequest) == 11);
static_assert(offsetof(RomRecordRequest, buffer) == 3);
static_assert(offsetof(RomRecordRequest, length) == 7);

// What the information operation answers; the record's size at 4.
struct RomRecordInfo {
  uint16_t first_word;
  uint16_t reserved;
  uint32_t size;
  uint8_t rest[12];
};
static_assert(sizeof(RomRecordInfo) == 20);

struct RomRecordListEntry {
  uint16_t id;
  uint16_t first_word;
  uint32_t size;
};
static_assert(sizeof(RomRecordListEntry) == 8);

// Exchanged with the firmware's record service by its physical address.
struct RomRecordCommand {
  uint16_t command;    // 0 first record, 1 next record, 3 record operation
  uint16_t id;         // FFFFh after the last
  uint16_t operation;  // 0 information, 2 write, 3 read
  uint32_t buffer;     // physical
  uint32_t length;
  uint16_t status;
};
static_assert(sizeof(RomRecordCommand) == 16);
static_assert(offsetof(RomRecordCommand, buffer) == 6);
static_assert(offsetof(RomRecordCommand, status) == 14);

// The ROM-image service's block.
struct RomImageBlock {
  char signature[8];  // "ROMIMAGE"
  uint32_t transfer;  // physical
  uint32_t offset;
  uint32_t length;   // the portable service's query answers the ROM size here;
                     // the 32-bit service's answers the size in KB in the high word
  uint16_t command;  // 0 query, 3 write a range, 9 finish
  uint16_t status;
  uint8_t second[50];  // the second buffer; on portables the checksum at block offset 48 or 73
};
static_assert(offsetof(RomImageBlock, transfer) == 8);
static_assert(offsetof(RomImageBlock, length) == 16);
static_assert(offsetof(RomImageBlock, command) == 20);
static_assert(offsetof(RomImageBlock, status) == 22);
static_assert(offsetof(RomImageBlock, second) == 24);
static_assert(sizeof(RomImageBlock) == 74);
inline constexpr uint32_t kRomImageChecksumAt = 48, kRomImageChecksumWideAt = 73;

#pragma pack(pop)

}  // namespace quilbrax
