// The BIOS-services driver's request protocol: control codes, request blocks
// and error codes. The driver serves them; the library sends them (on Windows
// NT the newer codes go to the maker's NT driver in the same form), and the
// BIOS extension driver sends some through the directed control message.
//
// Blocks are wire formats: byte-packed, little-endian, caller addresses as
// 32-bit linear addresses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilbrax {

// The device the library opens on Windows 9x (delete-on-close loads the
// driver on open when it is not loaded yet).
inline constexpr char kDevicePath[] = "\\\\.\\QUILBRAX.VXD";
inline constexpr char kModulePrefix[] = "QUILBRAX.VXD: ";

// The private system-control message another driver sends with
// Directed_Sys_Control: ESI a 48-byte block in the layout of the system's
// DIOCParams, EDI the client registers.
inline constexpr uint32_t kDirectedSysControl = 0x70000000u;
inline constexpr uint32_t kDirectedRequestBlockSize = 48;

// Control codes. The plain codes are the driver's older protocol; the
// 8000xxxxh codes are also what the library sends on Windows NT.
enum ControlCode : uint32_t {
  DIOC_OPEN_CODE = 0,
  DIOC_CLOSE_CODE = 0xFFFFFFFFu,

  QUILBRAX_FN_INT15 = 1,
  QUILBRAX_FN_MAP_PHYSICAL = 2,
  QUILBRAX_FN_GET_SIT_POINTER = 3,
  QUILBRAX_FN_GET_SYSTEM_ID = 4,
  QUILBRAX_FN_INT16 = 5,
  QUILBRAX_FN_CMOS_COMMAND = 6,
  QUILBRAX_FN_PCI_BIOS = 7,
  QUILBRAX_FN_INT13 = 8,
  QUILBRAX_FN_INT1A = 9,
  QUILBRAX_FN_ALLOC_SELECTOR = 10,
  QUILBRAX_FN_FREE_SELECTOR = 11,
  QUILBRAX_FN_CALL_PM_BIOS = 12,
  QUILBRAX_FN_FIND_VXD = 13,
  QUILBRAX_FN_BIOS_INT_CALL = 14,
  QUILBRAX_FN_READ_PORT = 15,
  QUILBRAX_FN_WRITE_PORT = 16,

  IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY = 0x80002000u,
  IOCTL_QUILBRAX_GET_SYSTEM_ID = 0x80002008u,
  IOCTL_QUILBRAX_READ_EDID = 0x80002014u,
  IOCTL_QUILBRAX_PCI_BIOS = 0x80002024u,
  IOCTL_QUILBRAX_READ_CMOS = 0x80002028u,
  IOCTL_QUILBRAX_READ_NVRAM = 0x8000202Cu,
  IOCTL_QUILBRAX_READ_PORT = 0x80002030u,
  IOCTL_QUILBRAX_WRITE_PORT = 0x80002034u,
  IOCTL_QUILBRAX_GET_SIT_ADDRESS = 0x80002040u,
  IOCTL_QUILBRAX_WRITE_NVRAM = 0x80002054u,
  // The maker's NT driver only: one standard CMOS byte, in a
  // NvramWriteRequest, no output.
  IOCTL_QUILBRAX_WRITE_CMOS = 0x80002050u,
  IOCTL_QUILBRAX_CALL_BIOS32 = 0x80002058u,
  IOCTL_QUILBRAX_CALL_BIOS32_EX = 0x80002060u,
  IOCTL_QUILBRAX_GET_ERB_ADDRESS = 0x80002064u,
  IOCTL_QUILBRAX_CALL_EA = 0x80002148u,
  IOCTL_QUILBRAX_QUERY_E843 = 0x8000214Cu,
  IOCTL_QUILBRAX_BIOS_INT_CALL = 0x80002150u,
  IOCTL_QUILBRAX_CALL_PM_BIOS = 0x80002154u,
  IOCTL_QUILBRAX_ALLOC_SELECTOR = 0x80002158u,
  IOCTL_QUILBRAX_FREE_SELECTOR = 0x8000215Cu,
  IOCTL_QUILBRAX_GET_PROCESSOR_INFO = 0x80002160u,
  IOCTL_QUILBRAX_GET_SMBIOS_ENTRY = 0x80002164u,
};

// Codes in this range that match none of the explicit codes above are the
// system ROM requests.
inline constexpr uint32_t kRomRequestFirst = 0x80002407u;
inline constexpr uint32_t kRomRequestLast = 0x8000243Bu;

constexpr bool IsRomRequest(uint32_t code) {
  return code >= kRomRequestFirst && code <= kRomRequestLast;
}

// Error values a handler returns (0 = success). Mostly Win32's; 5, 8 and 110
// carry senses of this driver's own.
enum DriverError : uint32_t {
  QUILBRAX_SUCCESS = 0,
  QUILBRAX_ERROR_NO_PNP_ENTRY = 1,         // no Plug and Play BIOS entry
  QUILBRAX_ERROR_NOT_FOUND = 5,            // firmware structure or value absent, mapping failed, short read
  QUILBRAX_ERROR_BAD_SIZE = 8,             // wrong size, no translation buffer, EDID reading off
  QUILBRAX_ERROR_BAD_COMMAND = 22,         // function not allowed, or the firmware's status not 0
  QUILBRAX_ERROR_NOT_SUPPORTED = 50,       // code not served, request refused, firmware carry
  QUILBRAX_ERROR_INVALID_PARAMETER = 87,   // wrong block size, bad caller DS, bad function byte
  QUILBRAX_ERROR_NO_DEVICE_LIST = 110,     // the loaded-driver list cannot be read
  QUILBRAX_ERROR_INSUFFICIENT_BUFFER = 122,
};

// EFLAGS carry, as the blocks carry it.
inline constexpr uint32_t kCarryFlag = 0x1;

#pragma pack(push, 1)

// Codes 1, 5, 8 and 9 (in and out): the registers of a real-mode interrupt
// run in nested V86 mode, with optional data copied through the translation
// buffer.
struct V86InterruptBlock {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint32_t ds;  // low word; replaced by the buffer's segment when in-data is given
  uint32_t es;  // likewise for out-data
  uint32_t edi;  // low word replaced by the out-data offset
  uint32_t esi;  // low word replaced by the in-data offset
  uint32_t eflags;
  uint32_t in_data;  // caller linear address, 0 = none
  uint32_t in_length;
  uint32_t out_data;  // caller linear address, 0 = none
  uint32_t out_length;
};
static_assert(sizeof(V86InterruptBlock) == 52);
static_assert(offsetof(V86InterruptBlock, ds) == 16);
static_assert(offsetof(V86InterruptBlock, es) == 20);
static_assert(offsetof(V86InterruptBlock, edi) == 24);
static_assert(offsetof(V86InterruptBlock, esi) == 28);
static_assert(offsetof(V86InterruptBlock, eflags) == 32);
static_assert(offsetof(V86InterruptBlock, in_data) == 36);
static_assert(offsetof(V86InterruptBlock, in_length) == 40);
static_assert(offsetof(V86InterruptBlock, out_data) == 44);
static_assert(offsetof(V86InterruptBlock, out_length) == 48);

// Code 14 / 80002150h (in and out): an interrupt through the 16-bit
// protected-mode BIOS entry.
inline constexpr uint32_t kBiosFaultedEax = 0x8600;

struct BiosIntCallBlock {
  uint32_t eax;  // out: 8600h when the BIOS faulted
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint32_t esi;
  uint32_t edi;
  uint16_t ds;  // 0 = the BIOS data selector
  uint16_t es;  // 0 = the BIOS data selector
  uint32_t eflags;  // out
  uint8_t interrupt;
  uint8_t zero;
};
static_assert(sizeof(BiosIntCallBlock) == 34);
static_assert(offsetof(BiosIntCallBlock, esi) == 16);
static_assert(offsetof(BiosIntCallBlock, edi) == 20);
static_assert(offsetof(BiosIntCallBlock, ds) == 24);
static_assert(offsetof(BiosIntCallBlock, es) == 26);
static_assert(offsetof(BiosIntCallBlock, eflags) == 28);
static_assert(offsetof(BiosIntCallBlock, interrupt) == 32);
static_assert(offsetof(BiosIntCallBlock, zero) == 33);

// 80002058h and 80002060h: a vendor 32-bit service call. With 80002058h the
// data follow the block; with 80002060h ESI and EDI are caller addresses.
struct Bios32CallBlock {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint32_t esi;
  uint32_t edi;
  uint32_t reserved;
  uint32_t eflags;
  uint32_t in_length;
  uint32_t out_length;
};
static_assert(sizeof(Bios32CallBlock) == 40);
static_assert(offsetof(Bios32CallBlock, esi) == 16);
static_assert(offsetof(Bios32CallBlock, edi) == 20);
static_assert(offsetof(Bios32CallBlock, reserved) == 24);
static_assert(offsetof(Bios32CallBlock, eflags) == 28);
static_assert(offsetof(Bios32CallBlock, in_length) == 32);
static_assert(offsetof(Bios32CallBlock, out_length) == 36);

// Codes 10/11, 80002158h/8000215Ch (in and out) and the descriptor form of
// code 2.
inline constexpr uint16_t kSelector32Bit = 64;
inline constexpr uint16_t kSelectorBasePhysical = 0x0001;
inline constexpr uint16_t kSelectorDriverFlag = 0x0080;

struct SelectorRequest {
  uint32_t base;  // physical when flag bit 0 is set, else linear
  uint32_t limit;
  uint16_t type;  // low 5 bits: S bit and type
  uint16_t size;  // 64 = 32-bit, anything else 16-bit
  uint16_t flags;
  uint16_t selector;  // out of allocate; in of free
  uint32_t linear_base;  // out
};
static_assert(sizeof(SelectorRequest) == 20);
static_assert(offsetof(SelectorRequest, limit) == 4);
static_assert(offsetof(SelectorRequest, type) == 8);
static_assert(offsetof(SelectorRequest, size) == 10);
static_assert(offsetof(SelectorRequest, flags) == 12);
static_assert(offsetof(SelectorRequest, selector) == 14);
static_assert(offsetof(SelectorRequest, linear_base) == 16);

// Code 12 / 80002154h: the 16-bit stack parameters of one Plug and Play BIOS
// call, first parameter first; the driver puts the BIOS data selector in the
// last word.
struct PnpBiosCallFrame {
  uint16_t words[4];
};
static_assert(sizeof(PnpBiosCallFrame) == 8);

// Code 13: which loaded drivers to describe (empty texts and 0 = any).
struct FindVxdRequest {
  char file_name[13];  // compared case-blind
  uint8_t pad;
  uint16_t device_id;
  char module_name[9];  // compared case-blind
  uint8_t pad2;
};
static_assert(sizeof(FindVxdRequest) == 26);
static_assert(offsetof(FindVxdRequest, device_id) == 14);
static_assert(offsetof(FindVxdRequest, module_name) == 16);

// Code 13: one answer per matching driver.
struct FindVxdAnswer {
  char file_name[12];
  uint8_t pad[2];
  uint16_t device_id;
  uint16_t flags;
  char module_name[8];
  uint8_t pad2[2];
  uint16_t version;
  uint16_t size_a;
  uint16_t size_b;
  uint32_t object_sizes;  // sum of the sizes of some object kinds
  uint32_t total_size;
};
static_assert(sizeof(FindVxdAnswer) == 42);
static_assert(offsetof(FindVxdAnswer, device_id) == 14);
static_assert(offsetof(FindVxdAnswer, flags) == 16);
static_assert(offsetof(FindVxdAnswer, module_name) == 18);
static_assert(offsetof(FindVxdAnswer, version) == 28);
static_assert(offsetof(FindVxdAnswer, size_a) == 30);
static_assert(offsetof(FindVxdAnswer, size_b) == 32);
static_assert(offsetof(FindVxdAnswer, object_sizes) == 34);
static_assert(offsetof(FindVxdAnswer, total_size) == 38);

// 80002160h: written into the input buffer.
struct ProcessorInfoAnswer {
  uint32_t untouched;
  uint32_t has_serial_number;  // 1 when the processor has the feature
  uint32_t signature;  // processor signature AND FF0h
};
static_assert(sizeof(ProcessorInfoAnswer) == 12);
static_assert(offsetof(ProcessorInfoAnswer, has_serial_number) == 4);
static_assert(offsetof(ProcessorInfoAnswer, signature) == 8);

// 80002000h: copy `length` bytes of physical memory.
struct PhysicalMemoryRequest {
  uint32_t address;
  uint32_t length;
};
static_assert(sizeof(PhysicalMemoryRequest) == 8);

// 80002028h (CMOS) and 8000202Ch (vendor non-volatile store).
struct ByteRangeRequest {
  uint32_t first;
  uint32_t count;
};
static_assert(sizeof(ByteRangeRequest) == 8);

// Code 15 / 80002030h: size 1 reads a byte, 2 a word.
struct PortReadRequest {
  uint16_t port;
  uint16_t pad;
  uint16_t size;
};
static_assert(sizeof(PortReadRequest) == 6);
static_assert(offsetof(PortReadRequest, size) == 4);

// Code 16 / 80002034h: size 1 writes the byte, 2 the word; the tenth byte
// pads the block.
struct PortWriteRequest {
  uint16_t port;
  uint16_t pad;
  uint16_t size;
  uint16_t word_value;
  uint8_t byte_value;
  uint8_t pad2;
};
static_assert(sizeof(PortWriteRequest) == 10);
static_assert(offsetof(PortWriteRequest, size) == 4);
static_assert(offsetof(PortWriteRequest, word_value) == 6);
static_assert(offsetof(PortWriteRequest, byte_value) == 8);

// 80002054h: one byte of the vendor non-volatile store.
struct NvramWriteRequest {
  uint16_t index;
  uint16_t pad;
  uint8_t value;
};
static_assert(sizeof(NvramWriteRequest) == 5);
static_assert(offsetof(NvramWriteRequest, value) == 4);

// Code 6 (in and out): byte 0 goes to port 10h, bytes 1-3 to CMOS 72h-74h;
// after the command bytes 1-3 come back from CMOS 72h-74h.
struct CmosCommandBlock {
  uint8_t command;
  uint8_t data[3];
};
static_assert(sizeof(CmosCommandBlock) == 4);

// PCI request 0Eh, the IRQ routing options, in two forms that both
// servers answer. The 9-byte form names the caller's buffer; the table
// goes there, `size` comes back as the size the table needs, and the
// answer is a PciRoutingAnswer. The 1-byte form {0Eh} gets the table in
// the output, behind a PciRoutingTableAnswer.
struct PciRoutingRequest {
  uint8_t function;
  uint16_t size;
  uint32_t buffer;
  uint16_t data_selector;
};
static_assert(sizeof(PciRoutingRequest) == 9);
static_assert(offsetof(PciRoutingRequest, size) == 1);
static_assert(offsetof(PciRoutingRequest, buffer) == 3);
static_assert(offsetof(PciRoutingRequest, data_selector) == 7);

struct PciRoutingAnswer {
  uint8_t status;  // the PCI BIOS return code, 0 = done
  uint16_t exclusive_irqs;
};
static_assert(sizeof(PciRoutingAnswer) == 3);

struct PciRoutingTableAnswer {
  uint8_t status;
  uint16_t exclusive_irqs;
  uint16_t table_size;  // the size the table needs
};
static_assert(sizeof(PciRoutingTableAnswer) == 5);
inline constexpr uint8_t kPciRouting = 0x0E;

#pragma pack(pop)

// Input sizes of code 2: a u32 physical address (or none, read as if 4 were
// given), a real-mode segment, or a selector to describe.
inline constexpr uint32_t kMapPhysicalAddressInput = 4;
inline constexpr uint32_t kMapPhysicalSegmentInput = 2;
inline constexpr uint32_t kMapPhysicalSelectorInput = sizeof(SelectorRequest);
inline constexpr uint32_t kMapPhysicalWindow = 0x10000;  // 64 KB mapped per request
// 80002058h answers EAX, EBX, ECX, EDX, the service's EDI in both the ESI
// and the EDI slot, and EFLAGS at 28, the data behind the block, and counts
// the whole output as returned (the larger buffer, never past the output).
// The most data 80002060h moves each way.
inline constexpr uint32_t kBios32ExDataLimit = 0x10000;

// 80002014h needs room for one EDID block.
inline constexpr uint32_t kEdidBlockSize = 128;

}  // namespace quilbrax
