/*
 * Decodes raw device configuration data into the fixed arrays of a DeviceResourceBlock. Descriptor
 * chains go through WalkDescriptors: DecodeAllocation fills the block and notes in AllocationSlots
 * which array slot each memory and I/O descriptor took, then ApplyLogConfigAlignment uses those
 * notes to add alignments from a second chain. It therefore has to run after DecodeAllocation, on
 * the same block. DecodeResourceList reads the NT resource list instead and appends to the block
 * it is given. Entries beyond an array's capacity are dropped without failing the decode.
 */
#include "device_resources.h"

#include <cstring>

namespace {

// Copies the bytes because the value may lie at an unaligned address. It checks no bounds, so the
// caller must have made sure that sizeof(T) bytes remain.
template <class T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// One descriptor of a configuration: its type and data.
struct Descriptor {
  uint32_t type;
  // Points into the caller's buffer and is valid only as long as that is.
  const uint8_t* data;
  size_t size;
};

// Walks the descriptors behind the 8-byte header; false when one runs past
// the end or is too short to hold its own header.
template <class Visit>
bool WalkDescriptors(const uint8_t* data, size_t size, Visit visit) {
  if (data == nullptr || size < kConfigHeaderSize) return false;
  size_t at = kConfigHeaderSize;
  // `at` never passes `size`, since each length is checked before it is added, so the subtraction
  // cannot wrap.
  while (size - at >= 4) {
    uint32_t length = Load<uint32_t>(data + at);
    // A length below 5 ends the chain normally, as does a tail of fewer than 4 bytes. Lengths from
    // 5 up to the header size are malformed instead.
    if (length < 5) break;
    if (length < kDescriptorHeaderSize || length > size - at) return false;
    Descriptor d{Load<uint32_t>(data + at + 4), data + at + kDescriptorHeaderSize, length - kDescriptorHeaderSize};
    // A visitor that returns false makes the whole walk fail.
    if (!visit(d)) return false;
    at += length;
  }
  return true;
}

bool MemoryDescriptorFits(const Descriptor& d, ConfigMemoryDescriptor& head) {
  if (d.size < sizeof head) return false;
  head = Load<ConfigMemoryDescriptor>(d.data);
  // `range_size` is the stride between ranges; it may exceed the structure known here but not fall
  // below it.
  if (head.range_size < sizeof(ConfigMemoryRange)) return false;
  // Computed in 64 bits so that a huge count cannot wrap around and pass the check.
  return uint64_t{head.count} * head.range_size + sizeof head <= d.size;
}

bool IoDescriptorFits(const Descriptor& d, ConfigIoDescriptor& head) {
  if (d.size < sizeof head) return false;
  head = Load<ConfigIoDescriptor>(d.data);
  // The head counts as one more range-sized record: three ranges need room for four.
  return (uint64_t{head.count} + 1) * sizeof(ConfigIoRange) <= d.size;
}

}  // namespace

// On failure the block and the slot counts are cleared again, so no partly decoded result remains.
// `slots` may be null when no alignment pass follows.
bool DecodeAllocation(const uint8_t* data, size_t size, DeviceResourceBlock& block, AllocationSlots* slots) {
  std::memset(&block, 0, sizeof block);
  AllocationSlots local;
  AllocationSlots& s = slots != nullptr ? *slots : local;
  s.memory_descriptors = 0;
  s.io_descriptors = 0;
  if (data == nullptr || size < kConfigHeaderSize) return false;
  block.config_header = Load<uint32_t>(data + 4);
  DeviceResources& r = block.resources;
  bool parsed = WalkDescriptors(data, size, [&](const Descriptor& d) {
    switch (d.type) {
      case CONFIG_RES_MEMORY: {
        ConfigMemoryDescriptor head;
        if (!MemoryDescriptorFits(d, head)) return false;
        // -1 marks a descriptor that got no array slot. It is still recorded, to keep the ordinals
        // in step: of three descriptors with an inverted second one, the slots are 0, -1, 1.
        int slot = -1;
        if (head.base <= head.end && r.memory_count < kMaxMemoryWindows) {
          slot = r.memory_count++;
          r.memory_base[slot] = head.base;
          // The end is inclusive: D0000h to D3FFFh gives 4000h.
          r.memory_length[slot] = head.end - head.base + 1;
          r.memory_attributes[slot] = head.flags;
        }
        if (s.memory_descriptors < kMaxTrackedDescriptors) s.memory[s.memory_descriptors++] = slot;
        return true;
      }
      case CONFIG_RES_IO: {
        ConfigIoDescriptor head;
        if (!IoDescriptorFits(d, head)) return false;
        int slot = -1;
        // An inverted range is not an allocation; its length would wrap.
        if (head.base <= head.end && r.io_count < kMaxIoRanges) {
          slot = r.io_count++;
          r.io_base[slot] = head.base;
          // Inclusive here too: 3F8h to 3FFh gives 8.
          r.io_length[slot] = static_cast<uint16_t>(head.end - head.base + 1);
          block.io_flags[slot] = head.flags;
          block.io_alias[slot] = head.alias;
          block.io_decode[slot] = head.decode;
        }
        if (s.io_descriptors < kMaxTrackedDescriptors) s.io[s.io_descriptors++] = slot;
        return true;
      }
      case CONFIG_RES_DMA: {
        if (d.size < sizeof(ConfigDmaDescriptor)) return false;
        auto dma = Load<ConfigDmaDescriptor>(d.data);
        if (r.dma_count < kMaxDmaChannels) {
          r.dma[r.dma_count] = dma.channel;
          r.dma_attributes[r.dma_count++] = dma.flags;
        }
        return true;
      }
      case CONFIG_RES_IRQ: {
        if (d.size < sizeof(ConfigIrqDescriptor)) return false;
        auto irq = Load<ConfigIrqDescriptor>(d.data);
        if (r.irq_count < kMaxIrqs) {
          r.irq[r.irq_count] = static_cast<uint8_t>(irq.irq);
          r.irq_attributes[r.irq_count++] = static_cast<uint8_t>(irq.flags);
        }
        return true;
      }
      default:
        return true;
    }
  });
  if (!parsed) {
    std::memset(&block, 0, sizeof block);
    s.memory_descriptors = 0;
    s.io_descriptors = 0;
  }
  return parsed;
}

// The k-th memory or I/O descriptor here is paired with the k-th one DecodeAllocation saw, so both
// chains must list them in the same order. When a malformed descriptor ends the walk with false,
// alignments already raised stay in the block.
bool ApplyLogConfigAlignment(const uint8_t* data, size_t size, const AllocationSlots& slots,
                             DeviceResourceBlock& block) {
  int memory_k = 0;
  int io_k = 0;
  const DeviceResources& r = block.resources;
  return WalkDescriptors(data, size, [&](const Descriptor& d) {
    if (d.type == CONFIG_RES_MEMORY) {
      ConfigMemoryDescriptor head;
      if (!MemoryDescriptorFits(d, head)) return false;
      int k = memory_k++;
      // Descriptors past the tracked ones, or without a slot, are passed over; the counter has
      // already moved on, so later pairs still match.
      int slot = k < slots.memory_descriptors ? slots.memory[k] : -1;
      if (slot < 0) return true;
      uint32_t first = r.memory_base[slot];
      uint64_t last = uint64_t{first} + r.memory_length[slot] - 1;
      // Ranges are located from the descriptor's end, which skips any bytes between them and the
      // head. The fit check keeps this pointer inside the data.
      const uint8_t* ranges = d.data + d.size - size_t{head.count} * head.range_size;
      uint32_t mask = 0xFFFFFFFFu;
      bool any = false;
      for (unsigned i = 0; i < head.count; ++i) {
        auto range = Load<ConfigMemoryRange>(ranges + size_t{i} * head.range_size);
        // Only ranges that hold the whole assigned window have a say in its alignment.
        if (range.minimum <= first && range.maximum >= last) {
          mask &= range.alignment_mask;
          any = true;
        }
      }
      // Negating the mask gives the alignment: FFFFF000h becomes 1000h. With several matching
      // ranges the AND keeps the coarsest, so FFFFF000h and FFFF0000h give 10000h.
      uint32_t alignment = 0u - mask;
      // Only ever raises the value, so calls over several configurations leave the largest
      // alignment found.
      if (any && alignment > block.memory_alignment[slot]) block.memory_alignment[slot] = alignment;
    } else if (d.type == CONFIG_RES_IO) {
      ConfigIoDescriptor head;
      if (!IoDescriptorFits(d, head)) return false;
      int k = io_k++;
      int slot = k < slots.io_descriptors ? slots.io[k] : -1;
      if (slot < 0) return true;
      uint32_t first = r.io_base[slot];
      uint32_t last = first + r.io_length[slot] - 1;
      const uint8_t* ranges = d.data + d.size - size_t{head.count} * sizeof(ConfigIoRange);
      uint16_t mask = 0xFFFF;
      bool any = false;
      for (unsigned i = 0; i < head.count; ++i) {
        auto range = Load<ConfigIoRange>(ranges + size_t{i} * sizeof(ConfigIoRange));
        if (range.minimum <= first && range.maximum >= last) {
          mask &= range.alignment_mask;
          any = true;
        }
      }
      // The same negation in 16 bits: FFF8h gives 8.
      auto alignment = static_cast<uint16_t>(0u - mask);
      if (any && alignment > block.io_alignment[slot]) block.io_alignment[slot] = alignment;
    }
    return true;
  });
}

// Does not clear the block, so its counts must be valid on entry. Answers whether a port,
// interrupt, memory or DMA entry was met, even one dropped because its array was full.
bool DecodeResourceList(const uint8_t* data, size_t size, DeviceResourceBlock& block) {
  if (data == nullptr || size < 4) return false;
  DeviceResources& r = block.resources;
  bool seen = false;
  uint32_t full_count = Load<uint32_t>(data);
  size_t at = 4;
  // Both counts come from the data, so the remaining bytes bound each loop as well.
  for (uint32_t f = 0; f < full_count && size - at >= sizeof(NtFullResourceHeader); ++f) {
    auto full = Load<NtFullResourceHeader>(data + at);
    at += sizeof full;
    for (uint32_t p = 0; p < full.partial_count; ++p) {
      // A truncated list keeps the entries decoded so far rather than failing.
      if (size - at < sizeof(NtPartialResource)) return seen;
      auto partial = Load<NtPartialResource>(data + at);
      at += sizeof partial;
      switch (partial.type) {
        case NT_RES_PORT:
          seen = true;
          if (r.io_count < kMaxIoRanges) {
            r.io_base[r.io_count] = static_cast<uint16_t>(partial.u0);
            r.io_length[r.io_count] = static_cast<uint16_t>(partial.u2);
            block.io_flags[r.io_count++] = partial.flags;
          }
          break;
        case NT_RES_INTERRUPT:
          seen = true;
          if (r.irq_count < kMaxIrqs) {
            // Bit 0 means shared and bit 1 level-sensitive: a shared interrupt with flag bit 0
            // clear gets 3.
            uint8_t attributes = 0;
            if (partial.share == kNtShareShared) attributes |= 1;
            if ((partial.flags & 1) == 0) attributes |= 2;  // level-sensitive
            r.irq[r.irq_count] = static_cast<uint8_t>(partial.u1);
            r.irq_attributes[r.irq_count++] = attributes;
          }
          break;
        case NT_RES_MEMORY:
          seen = true;
          if (r.memory_count < kMaxMemoryWindows) {
            uint16_t attributes = 0;
            if ((partial.flags & 1) == 0) attributes |= 1;  // not read-only
            if (partial.flags & 4) attributes |= 4;         // prefetchable
            r.memory_base[r.memory_count] = partial.u0;
            r.memory_length[r.memory_count] = partial.u2;
            r.memory_attributes[r.memory_count++] = attributes;
          }
          break;
        case NT_RES_DMA:
          seen = true;
          if (r.dma_count < kMaxDmaChannels) r.dma[r.dma_count++] = static_cast<uint8_t>(partial.u0);
          break;
        case NT_RES_DEVICE_SPECIFIC:
          // Its data follow the descriptor; the next one comes after them.
          if (partial.u0 > size - at) return seen;
          // Without this step the private data would be read as the next descriptor.
          at += partial.u0;
          break;
        default:
          break;
      }
    }
  }
  return seen;
}
