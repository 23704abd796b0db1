// The resource layout that several device records carry, and its decoders:
// the Windows 9x configuration manager's allocated configuration and
// LogConfig entries, and the Windows NT registry resource lists. Every
// decoder reads only inside the bytes it is given.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kMaxMemoryWindows = 9;
inline constexpr int kMaxIoRanges = 20;
inline constexpr int kMaxIrqs = 7;
inline constexpr int kMaxDmaChannels = 7;

#pragma pack(push, 1)

// The Windows 95 configuration manager's configuration record less its
// three reserved bytes.
struct DeviceResources {
  uint16_t memory_count;
  uint32_t memory_base[kMaxMemoryWindows];
  uint32_t memory_length[kMaxMemoryWindows];
  uint16_t memory_attributes[kMaxMemoryWindows];
  uint16_t io_count;
  uint16_t io_base[kMaxIoRanges];
  uint16_t io_length[kMaxIoRanges];
  uint16_t irq_count;
  uint8_t irq[kMaxIrqs];
  uint8_t irq_attributes[kMaxIrqs];
  uint16_t dma_count;
  uint8_t dma[kMaxDmaChannels];
  uint16_t dma_attributes[kMaxDmaChannels];
};
static_assert(sizeof(DeviceResources) == 213);
static_assert(offsetof(DeviceResources, memory_base) == 2);
static_assert(offsetof(DeviceResources, memory_length) == 38);
static_assert(offsetof(DeviceResources, memory_attributes) == 74);
static_assert(offsetof(DeviceResources, io_count) == 92);
static_assert(offsetof(DeviceResources, io_base) == 94);
static_assert(offsetof(DeviceResources, io_length) == 134);
static_assert(offsetof(DeviceResources, irq_count) == 174);
static_assert(offsetof(DeviceResources, irq) == 176);
static_assert(offsetof(DeviceResources, irq_attributes) == 183);
static_assert(offsetof(DeviceResources, dma_count) == 190);
static_assert(offsetof(DeviceResources, dma) == 192);
static_assert(offsetof(DeviceResources, dma_attributes) == 199);

// The decoded resources of one device.
struct DeviceResourceBlock {
  DeviceResources resources;
  uint8_t zero[3];
  uint32_t config_header;  // second header word of the allocated configuration (9x)
  uint32_t memory_alignment[kMaxMemoryWindows];  // 9x, from LogConfig
  uint16_t io_flags[kMaxIoRanges];
  uint16_t io_alignment[kMaxIoRanges];  // 9x, from LogConfig
  uint8_t io_alias[kMaxIoRanges];       // 9x
  uint8_t io_decode[kMaxIoRanges];      // 9x
};
static_assert(sizeof(DeviceResourceBlock) == 376);
static_assert(offsetof(DeviceResourceBlock, zero) == 213);
static_assert(offsetof(DeviceResourceBlock, config_header) == 216);
static_assert(offsetof(DeviceResourceBlock, memory_alignment) == 220);
static_assert(offsetof(DeviceResourceBlock, io_flags) == 256);
static_assert(offsetof(DeviceResourceBlock, io_alignment) == 296);
static_assert(offsetof(DeviceResourceBlock, io_alias) == 336);
static_assert(offsetof(DeviceResourceBlock, io_decode) == 356);

// ---- the Windows 95 configuration manager's descriptors ----------------------

inline constexpr uint32_t kConfigHeaderSize = 8;
inline constexpr uint32_t kDescriptorHeaderSize = 8;  // {u32 size with these 8 bytes, u32 type}

enum ConfigResourceType : uint32_t {
  CONFIG_RES_MEMORY = 1,
  CONFIG_RES_IO = 2,
  CONFIG_RES_DMA = 3,
  CONFIG_RES_IRQ = 4,
};

struct ConfigMemoryDescriptor {
  uint16_t count;
  uint16_t range_size;
  uint32_t base;
  uint32_t end;
  uint16_t flags;
  uint16_t reserved;
};
static_assert(sizeof(ConfigMemoryDescriptor) == 16);

struct ConfigMemoryRange {
  uint32_t alignment_mask;
  uint32_t bytes;
  uint32_t minimum;
  uint32_t maximum;
  uint16_t flags;
  uint16_t reserved;
};
static_assert(sizeof(ConfigMemoryRange) == 20);

struct ConfigIoDescriptor {
  uint16_t count;
  uint16_t range_size;
  uint16_t base;
  uint16_t end;
  uint16_t flags;
  uint8_t alias;
  uint8_t decode;
};
static_assert(sizeof(ConfigIoDescriptor) == 12);

struct ConfigIoRange {
  uint16_t alignment_mask;
  uint16_t ports;
  uint16_t minimum;
  uint16_t maximum;
  uint16_t flags;
  uint8_t alias;
  uint8_t decode;
};
static_assert(sizeof(ConfigIoRange) == 12);

struct ConfigDmaDescriptor {
  uint8_t flags;
  uint8_t channel;
  uint8_t request_mask;
  uint8_t reserved;
};
static_assert(sizeof(ConfigDmaDescriptor) == 4);

struct ConfigIrqDescriptor {
  uint16_t flags;
  uint16_t irq;
  uint16_t request_mask;
  uint16_t reserved;
};
static_assert(sizeof(ConfigIrqDescriptor) == 8);

// ---- the NT registry resource list ------------------------------------------

struct NtFullResourceHeader {
  uint32_t interface_type;
  uint32_t bus_number;
  uint16_t version;
  uint16_t revision;
  uint32_t partial_count;
};
static_assert(sizeof(NtFullResourceHeader) == 16);

struct NtPartialResource {
  uint8_t type;
  uint8_t share;
  uint16_t flags;
  uint32_t u0;  // start (low), level, channel or device-specific data size
  uint32_t u1;  // start (high), vector, port
  uint32_t u2;  // length, affinity
};
static_assert(sizeof(NtPartialResource) == 16);

#pragma pack(pop)

enum NtResourceType : uint8_t {
  NT_RES_PORT = 1,
  NT_RES_INTERRUPT = 2,
  NT_RES_MEMORY = 3,
  NT_RES_DMA = 4,
  NT_RES_DEVICE_SPECIFIC = 5,
};
inline constexpr uint8_t kNtShareShared = 3;

// Where the memory and I/O descriptors of an allocated configuration went in
// the block (-1: left out), so that LogConfig alignments meet the right one.
inline constexpr int kMaxTrackedDescriptors = 64;
struct AllocationSlots {
  int memory[kMaxTrackedDescriptors];
  int io[kMaxTrackedDescriptors];
  int memory_descriptors = 0;
  int io_descriptors = 0;
};

// Decodes a 9x allocated configuration ("Allocation") into a zeroed block.
// False when it does not parse (the block is then zeroed again).
bool DecodeAllocation(const uint8_t* data, size_t size, DeviceResourceBlock& block, AllocationSlots* slots = nullptr);

// Raises the block's alignments from one LogConfig entry; false when the
// entry does not parse.
bool ApplyLogConfigAlignment(const uint8_t* data, size_t size, const AllocationSlots& slots,
                             DeviceResourceBlock& block);

// Decodes an NT REG_RESOURCE_LIST into the block (appending to what it
// holds); true when at least one port, interrupt, memory or DMA resource was
// seen. A list cut short is decoded as far as it is whole.
bool DecodeResourceList(const uint8_t* data, size_t size, DeviceResourceBlock& block);
