// The resource decoders on built byte strings: limits, alignments, and
// values that lie about their sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device_resources.h"

namespace {

// Builds an allocated configuration: the 8-byte header, then descriptors.
struct Config {
  // The header starts as zeros, so the first descriptor begins at offset 8.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
  template <class T>
  void Put(const T& value) {
    // Appends the value's bytes as they lie in memory, so the structures' layout is itself the
    // format under test.
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  }
  void Descriptor(uint32_t type, const std::vector<uint8_t>& data) {
    // The size field counts its own eight header bytes: three data bytes give a size of 11. No
    // padding follows, so the next descriptor may start at an odd offset.
    Put(static_cast<uint32_t>(data.size() + 8));
    Put(type);
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  template <class T>
  static std::vector<uint8_t> Bytes(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return {p, p + sizeof value};
  }
  void Memory(uint32_t base, uint32_t end, uint16_t flags, std::vector<ConfigMemoryRange> ranges = {}) {
    // The range count comes from the vector and is therefore truthful. A test that needs a false
    // count builds the head itself and calls Descriptor.
    ConfigMemoryDescriptor head{static_cast<uint16_t>(ranges.size()), 20, base, end, flags, 0};
    std::vector<uint8_t> data = Bytes(head);
    for (auto& r : ranges) {
      auto b = Bytes(r);
      data.insert(data.end(), b.begin(), b.end());
    }
    Descriptor(CONFIG_RES_MEMORY, data);
  }
  void Io(uint16_t base, uint16_t end, std::vector<ConfigIoRange> ranges = {}) {
    // The three last values differ from one another so that a decoder that swaps the flags, alias
    // and decode fields is caught.
    ConfigIoDescriptor head{static_cast<uint16_t>(ranges.size()), 12, base, end, 0x11, 0x22, 0x33};
    std::vector<uint8_t> data = Bytes(head);
    for (auto& r : ranges) {
      auto b = Bytes(r);
      data.insert(data.end(), b.begin(), b.end());
    }
    Descriptor(CONFIG_RES_IO, data);
  }
};

TEST(Allocation, DecodesEachKindWithinItsLimits) {
  Config c;
  c.bytes[4] = 0x78;  // the second header word
  // The end address is inclusive: 0xFFFFF - 0xF0000 + 1 gives the length 0x10000 expected below.
  c.Memory(0xF0000, 0xFFFFF, 1);
  // Two more I/O ranges than the block holds. The first 20 are kept, the last of them at 0x100 + 8
  // * 19 = 0x198, and the surplus does not make the decode fail.
  for (int i = 0; i < 22; ++i) c.Io(static_cast<uint16_t>(0x100 + 8 * i), static_cast<uint16_t>(0x107 + 8 * i));
  // Nine interrupts meet a limit of seven, so numbers 0 to 6 stay. Of the flags 0x0102 only the
  // low byte 0x02 reaches the attributes.
  for (uint8_t irq = 0; irq < 9; ++irq) c.Descriptor(CONFIG_RES_IRQ, Config::Bytes(ConfigIrqDescriptor{0x0102, irq, 0, 0}));
  c.Descriptor(CONFIG_RES_DMA, Config::Bytes(ConfigDmaDescriptor{0x04, 2, 0, 0}));
  c.Descriptor(9, {1, 2, 3});  // another type is stepped over
  DeviceResourceBlock block;
  ASSERT_TRUE(DecodeAllocation(c.bytes.data(), c.bytes.size(), block));
  const DeviceResources& r = block.resources;
  // The unary plus makes a temporary value, so gtest binds no reference to the field itself and
  // prints one-byte fields as numbers.
  EXPECT_EQ(+block.config_header, 0x78u);
  ASSERT_EQ(+r.memory_count, 1);
  EXPECT_EQ(+r.memory_base[0], 0xF0000u);
  EXPECT_EQ(+r.memory_length[0], 0x10000u);
  EXPECT_EQ(+r.memory_attributes[0], 1);
  EXPECT_EQ(+r.io_count, 20);
  EXPECT_EQ(+r.io_base[19], 0x100 + 8 * 19);
  EXPECT_EQ(+r.io_length[0], 8);
  EXPECT_EQ(+block.io_flags[0], 0x11);
  EXPECT_EQ(+block.io_alias[0], 0x22);
  EXPECT_EQ(+block.io_decode[0], 0x33);
  EXPECT_EQ(+r.irq_count, 7);
  EXPECT_EQ(+r.irq[6], 6);
  EXPECT_EQ(+r.irq_attributes[0], 0x02);
  EXPECT_EQ(+r.dma_count, 1);
  EXPECT_EQ(+r.dma[0], 2);
  EXPECT_EQ(+r.dma_attributes[0], 4);
}

TEST(Allocation, RefusesWhatDoesNotParse) {
  Config good;
  good.Io(0x3F8, 0x3FF);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"header only, cut", {0, 0, 0, 0}});
  {
    auto b = good.bytes;
    // The descriptor's size field still states the full length, which now ends one byte past the
    // buffer.
    b.pop_back();
    cases.push_back({"descriptor past the end", b});
  }
  {
    auto b = good.bytes;
    // Offset 8 is the low byte of the first descriptor's size. A walk that accepted 6 would take
    // its next step into the middle of this same descriptor.
    b[8] = 6;  // a size that cannot hold its own header
    cases.push_back({"size 6", b});
  }
  {
    Config c;
    ConfigMemoryDescriptor head{3, 20, 0, 0xFFF, 0, 0};  // three ranges claimed, none there
    c.Descriptor(CONFIG_RES_MEMORY, Config::Bytes(head));
    cases.push_back({"memory ranges past the data", c.bytes});
  }
  {
    Config c;
    // Three bytes are too few for an interrupt descriptor. The same length passes under type 9 in
    // the test above, because the contents of other types are not looked at.
    c.Descriptor(CONFIG_RES_IRQ, {1, 2, 3});
    cases.push_back({"short IRQ", c.bytes});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceResourceBlock block;
    // Filling the block with 0xEE first means that only a decoder that clears it on failure can
    // pass the comparison with zeros.
    std::memset(&block, 0xEE, sizeof block);
    EXPECT_FALSE(DecodeAllocation(c.bytes.data(), c.bytes.size(), block));
    DeviceResourceBlock zero{};
    EXPECT_EQ(std::memcmp(&block, &zero, sizeof block), 0);
  }
  DeviceResourceBlock block;
  EXPECT_FALSE(DecodeAllocation(nullptr, 0, block));
}

TEST(Allocation, InvertedRangesAreNoAllocation) {
  Config c;
  // The end lies below the base. Such ranges are skipped without failing the decode and take up no
  // entry, so 0x3F8 lands at index 0. In 0x300 to 0x2FF the inclusive length would be exactly 0.
  c.Memory(0x2000, 0x1000, 0);
  c.Io(0x300, 0x2FF);
  c.Io(0x3F8, 0x3FF);
  DeviceResourceBlock block;
  ASSERT_TRUE(DecodeAllocation(c.bytes.data(), c.bytes.size(), block));
  EXPECT_EQ(+block.resources.memory_count, 0);
  ASSERT_EQ(+block.resources.io_count, 1);
  EXPECT_EQ(+block.resources.io_base[0], 0x3F8);
}

TEST(LogConfig, AlignmentsMeetTheirOwnAllocation) {
  Config allocation;
  allocation.Io(0x300, 0x2FF);  // left out: the LogConfig's first I/O entry must not land on the next range
  allocation.Io(0x3F8, 0x3FF);
  allocation.Memory(0xD0000, 0xD0FFF, 0);
  // The slots carry over which descriptor became which entry of the block. Without them the
  // skipped first I/O range would shift the pairing with the LogConfig by one.
  AllocationSlots slots;
  DeviceResourceBlock block;
  ASSERT_TRUE(DecodeAllocation(allocation.bytes.data(), allocation.bytes.size(), block, &slots));

  Config log;
  // Belongs to the skipped range. Its mask 0xFFF0 stands for an alignment of 16, which would show
  // up in entry 0 if the pairing slipped.
  log.Io(0, 0, {ConfigIoRange{0xFFF0, 8, 0x300, 0x30F, 0, 0, 0}});
  // The allocation 0x3F8 to 0x3FF lies within the first two ranges, so their masks are combined:
  // 0xFFF8 AND 0xFFFC is 0xFFF8, and 0x10000 - 0xFFF8 = 8. The third range ends at 0x0FF and does
  // not hold the allocation; its mask would have given 0x100.
  log.Io(0, 0, {ConfigIoRange{0xFFF8, 8, 0x100, 0x3FF, 0, 0, 0}, ConfigIoRange{0xFFFC, 8, 0x3F8, 0x3FF, 0, 0, 0},
                ConfigIoRange{0xFF00, 8, 0x000, 0x0FF, 0, 0, 0}});
  log.Memory(0, 0, 0, {ConfigMemoryRange{0xFFFFF000u, 0x1000, 0xC0000, 0xDFFFF, 0, 0}});
  ASSERT_TRUE(ApplyLogConfigAlignment(log.bytes.data(), log.bytes.size(), slots, block));
  EXPECT_EQ(+block.io_alignment[0], 8);  // FFF8h AND FFFCh, two's complement
  EXPECT_EQ(+block.memory_alignment[0], 0x1000u);

  Config smaller;
  // The mask 0xFFFFFFF0 stands for an alignment of 0x10. The block still holds 0x1000 from the
  // call before, which is why it is reused here.
  smaller.Memory(0, 0, 0, {ConfigMemoryRange{0xFFFFFFF0u, 0x1000, 0xC0000, 0xDFFFF, 0, 0}});
  ASSERT_TRUE(ApplyLogConfigAlignment(smaller.bytes.data(), smaller.bytes.size(), slots, block));
  EXPECT_EQ(+block.memory_alignment[0], 0x1000u);  // only a larger one replaces it
}

// An NT resource list: the count, then full descriptors of partials.
struct ResourceList {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4, 0);
  // Appends one full descriptor and raises the list's count in the first four bytes. The bytes in
  // extra[i] go directly behind partial i and are not counted as a partial.
  void Full(std::vector<NtPartialResource> partials, std::vector<std::vector<uint8_t>> extra = {}) {
    uint32_t count;
    std::memcpy(&count, bytes.data(), 4);
    ++count;
    std::memcpy(bytes.data(), &count, 4);
    NtFullResourceHeader head{1, 0, 1, 1, static_cast<uint32_t>(partials.size())};
    auto* h = reinterpret_cast<const uint8_t*>(&head);
    bytes.insert(bytes.end(), h, h + sizeof head);
    for (size_t i = 0; i < partials.size(); ++i) {
      auto* p = reinterpret_cast<const uint8_t*>(&partials[i]);
      bytes.insert(bytes.end(), p, p + sizeof partials[i]);
      if (i < extra.size()) bytes.insert(bytes.end(), extra[i].begin(), extra[i].end());
    }
  }
};

TEST(ResourceList, DecodesEveryPartialOfEveryFullDescriptor) {
  ResourceList list;
  list.Full({{NT_RES_PORT, 1, 0x0005, 0x3F8, 0, 8},
             {NT_RES_INTERRUPT, kNtShareShared, 0, 4, 4, 1},
             {NT_RES_MEMORY, 1, 0x0004, 0xD0000, 0, 0x1000}});
  // The 5 in the device-specific partial is the length of the data behind it. The decoder must
  // step over those five bytes, or the interrupt after them would be read from the wrong offset.
  list.Full({{NT_RES_DMA, 1, 0, 2, 0, 0},
             {NT_RES_DEVICE_SPECIFIC, 1, 0, 5, 0, 0},
             {NT_RES_INTERRUPT, 1, 1, 7, 7, 1}},
            {{}, {9, 9, 9, 9, 9}});  // the device-specific data follow their descriptor
  DeviceResourceBlock block{};
  ASSERT_TRUE(DecodeResourceList(list.bytes.data(), list.bytes.size(), block));
  const DeviceResources& r = block.resources;
  ASSERT_EQ(+r.io_count, 1);
  EXPECT_EQ(+r.io_base[0], 0x3F8);
  EXPECT_EQ(+r.io_length[0], 8);
  EXPECT_EQ(+block.io_flags[0], 5);
  ASSERT_EQ(+r.irq_count, 2);
  EXPECT_EQ(+r.irq[0], 4);
  // The sense of the interrupt flag is turned round: flag 0 means level-sensitive and sets an
  // attribute bit, while flag 1, latched, leaves it clear.
  EXPECT_EQ(+r.irq_attributes[0], 3);  // shared, level-sensitive
  EXPECT_EQ(+r.irq[1], 7);
  EXPECT_EQ(+r.irq_attributes[1], 0);  // latched, not shared
  ASSERT_EQ(+r.memory_count, 1);
  EXPECT_EQ(+r.memory_base[0], 0xD0000u);
  EXPECT_EQ(+r.memory_attributes[0], 5);  // writable, prefetchable
  ASSERT_EQ(+r.dma_count, 1);
  EXPECT_EQ(+r.dma[0], 2);
}

TEST(ResourceList, CountsThatLieStopAtTheEnd) {
  ResourceList list;
  list.Full({{NT_RES_PORT, 1, 0, 0x378, 0, 8}});
  std::vector<uint8_t> lying = list.bytes;
  lying[0] = 0xFF;  // 255 full descriptors claimed
  // Offset 16 is the low byte of the partial count: 4 bytes of list count, then 12 bytes into the
  // full descriptor's header. Unlike an allocation, a list that ends early still succeeds with
  // what was decoded up to there.
  lying[16] = 0xFF;  // and 255 partials in the first
  DeviceResourceBlock block{};
  EXPECT_TRUE(DecodeResourceList(lying.data(), lying.size(), block));
  EXPECT_EQ(+block.resources.io_count, 1);

  ResourceList many;
  // The 25 ports are identical, and equal entries are not merged, so they fill the block up to its
  // limit of 20.
  std::vector<NtPartialResource> ports(25, NtPartialResource{NT_RES_PORT, 1, 0, 0x100, 0, 4});
  many.Full(ports);
  DeviceResourceBlock full{};
  EXPECT_TRUE(DecodeResourceList(many.bytes.data(), many.bytes.size(), full));
  EXPECT_EQ(+full.resources.io_count, 20);

  ResourceList specific;
  // A data length close to 4 GB with no data behind it. Added to a 32-bit offset it would wrap
  // round to an earlier position, so it has to be held against the bytes that remain.
  specific.Full({{NT_RES_DEVICE_SPECIFIC, 1, 0, 0xFFFFFFF0u, 0, 0}});
  DeviceResourceBlock none{};
  EXPECT_FALSE(DecodeResourceList(specific.bytes.data(), specific.bytes.size(), none));
  EXPECT_FALSE(DecodeResourceList(nullptr, 0, none));
}

}  // namespace
