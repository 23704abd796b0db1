// The request protocol's numbers: operations, status codes, class numbers
// and the interface version. They cross the library's boundary unchanged.
#pragma once

#include <cstdint>

// The first argument of CHCIRequest.
enum HciRequestOp : int32_t {
  HCI_OP_GET = 0,
  HCI_OP_SET = 1,
  HCI_OP_SUSPEND = 2,   // accepted, does nothing
  HCI_OP_RESUME = 3,    // accepted, does nothing
  HCI_OP_RESERVED = 4,  // accepted, does nothing
};

// The result of CHCIRequest and of every class handler.
enum HciStatus : uint32_t {
  HCI_SUCCESS = 0,
  HCI_ERROR_INVALID_REQUEST = 1,
  HCI_ERROR_CLASS_UNSUPPORTED = 2,
  HCI_ERROR_INSTANCE_NOT_FOUND = 3,
  HCI_ERROR_NO_SUCH_ROM = 4,
  HCI_ERROR_LIBRARY_MISSING = 5,
  HCI_ERROR_PLATFORM = 6,
  HCI_ERROR_NOT_SUPPORTED = 7,
  HCI_ERROR_NO_MORE_FUNCTIONS = 8,
  HCI_ERROR_RANGE_INDEX = 9,
  HCI_ERROR_NOT_PRESENT = 10,
  // Not served: the request mutex was not had in time (another process's
  // request hung) or the handler failed; nothing is said about the device,
  // ask again later. A status of its own because the alert program's
  // detectors read 0, 1 and 10 as device states (1 ends the memory-bank
  // walk, 10 still delivers a PC Card slot's thermal byte and skips a memory
  // bank): 10 here would let a hung holder raise false alerts or hide real
  // ones. Every other status is, for them, a request that failed this pass,
  // which is what this is (only the memory-configuration walk takes every
  // status but 1 for a socket, and must stop on a failure itself).
  HCI_ERROR_NOT_SERVED = 11,
};

// Request classes; 23-26 and 28 are reserved.
enum HciClass : int32_t {
  HCI_CLASS_PROCESSOR = 0,
  HCI_CLASS_PROCESSOR_CACHE = 1,
  HCI_CLASS_FLOPPY_DRIVE = 2,
  HCI_CLASS_COPROCESSOR = 3,
  HCI_CLASS_KEYBOARD = 4,
  HCI_CLASS_IDE_DRIVE = 5,
  HCI_CLASS_MEMORY_MODULE = 6,
  HCI_CLASS_NETWORK_ADAPTER = 7,
  HCI_CLASS_OPTION_ROM = 8,
  HCI_CLASS_PARALLEL_PORT = 9,
  HCI_CLASS_PCI_FUNCTION = 10,
  HCI_CLASS_PCI_FUNCTION_NEXT = 11,
  HCI_CLASS_PCI_ADDRESS_RANGE = 12,
  HCI_CLASS_ISA_BOARD = 13,
  HCI_CLASS_SECURITY = 14,
  HCI_CLASS_SERIAL_PORT = 15,
  HCI_CLASS_SYSTEM_BOARD = 16,
  HCI_CLASS_SYSTEM_MEMORY = 17,
  HCI_CLASS_SYSTEM_ROM = 18,
  HCI_CLASS_CPU_THERMAL = 19,
  HCI_CLASS_DISPLAY = 20,
  HCI_CLASS_SCSI_CONTROLLER = 21,
  HCI_CLASS_SCSI_BUS = 22,
  HCI_CLASS_RESERVED_23 = 23,
  HCI_CLASS_RESERVED_24 = 24,
  HCI_CLASS_RESERVED_25 = 25,
  HCI_CLASS_RESERVED_26 = 26,
  HCI_CLASS_HOOD_REMOVED = 27,
  HCI_CLASS_RESERVED_28 = 28,
  HCI_CLASS_SCSI_DEVICE = 29,
  HCI_CLASS_SCSI_LUN = 30,
  HCI_CLASS_SCSI_DISK = 31,
  HCI_CLASS_IRQ = 32,
  HCI_CLASS_DMA_CHANNEL = 33,
  HCI_CLASS_DOCKING_STATION = 34,
  HCI_CLASS_BATTERY = 35,
  HCI_CLASS_EXPANSION_SLOT = 36,
  HCI_CLASS_POINTING_DEVICE = 37,
  HCI_CLASS_INFRARED_PORT = 38,
  HCI_CLASS_AC_LINE = 39,
  HCI_CLASS_POWER_MANAGEMENT = 40,
  HCI_CLASS_DISPLAY_PANEL = 41,
  HCI_CLASS_PC_CARD_SOCKET = 42,
};

inline constexpr int32_t kHciClassCount = 43;

// Major 5 in the high word, minor 1 in the low word.
inline constexpr uint32_t kHciInterfaceVersion = 0x00050001u;
