// What the serial, parallel and infrared port records share: the I/O, IRQ
// and DMA part of a device's resources (DeviceResources from its I/O count
// on) at record offset 4, and its fields' starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device_resources.h"
#include "field_handler.h"

#pragma pack(push, 1)
struct HciPortResources {
  uint16_t io_count;
  uint16_t io_base[kMaxIoRanges];
  uint16_t io_length[kMaxIoRanges];
  uint16_t irq_count;
  uint8_t irq[kMaxIrqs];
  uint8_t irq_flags[kMaxIrqs];
  uint16_t dma_count;
  uint8_t dma[kMaxDmaChannels];
  uint16_t dma_flags[kMaxDmaChannels];
};
#pragma pack(pop)
static_assert(sizeof(HciPortResources) == 121);
static_assert(sizeof(HciPortResources) == sizeof(DeviceResources) - offsetof(DeviceResources, io_count));
static_assert(offsetof(HciPortResources, io_base) == 2);
static_assert(offsetof(HciPortResources, io_length) == 42);
static_assert(offsetof(HciPortResources, irq_count) == 82);
static_assert(offsetof(HciPortResources, irq) == 84);
static_assert(offsetof(HciPortResources, irq_flags) == 91);
static_assert(offsetof(HciPortResources, dma_count) == 98);
static_assert(offsetof(HciPortResources, dma) == 100);
static_assert(offsetof(HciPortResources, dma_flags) == 107);

// The resources' fields, for a record that holds them at `at`.
#define HCI_PORT_RESOURCE_FIELD(at, member) \
  HciField { static_cast<uint32_t>((at) + offsetof(HciPortResources, member)), \
             static_cast<uint32_t>(sizeof(HciPortResources::member)) }
#define HCI_PORT_RESOURCE_FIELDS(at)                                                                   \
  HCI_PORT_RESOURCE_FIELD(at, io_count), HCI_PORT_RESOURCE_FIELD(at, io_base),                         \
      HCI_PORT_RESOURCE_FIELD(at, io_length), HCI_PORT_RESOURCE_FIELD(at, irq_count),                  \
      HCI_PORT_RESOURCE_FIELD(at, irq), HCI_PORT_RESOURCE_FIELD(at, irq_flags),                        \
      HCI_PORT_RESOURCE_FIELD(at, dma_count), HCI_PORT_RESOURCE_FIELD(at, dma),                        \
      HCI_PORT_RESOURCE_FIELD(at, dma_flags)

// The counted entries of the block's I/O ranges, IRQs and DMA channels (the
// counts held to what the record has room for); the rest stays zero.
inline void CopyCountedResources(const DeviceResources& from, HciPortResources& to) {
  std::memset(&to, 0, sizeof to);
  const uint16_t io = from.io_count < kMaxIoRanges ? from.io_count : kMaxIoRanges;
  const uint16_t irqs = from.irq_count < kMaxIrqs ? from.irq_count : kMaxIrqs;
  const uint16_t dmas = from.dma_count < kMaxDmaChannels ? from.dma_count : kMaxDmaChannels;
  to.io_count = io;
  for (int i = 0; i < io; ++i) to.io_base[i] = from.io_base[i], to.io_length[i] = from.io_length[i];
  to.irq_count = irqs;
  for (int i = 0; i < irqs; ++i) to.irq[i] = from.irq[i], to.irq_flags[i] = from.irq_attributes[i];
  to.dma_count = dmas;
  for (int i = 0; i < dmas; ++i) to.dma[i] = from.dma[i], to.dma_flags[i] = from.dma_attributes[i];
}

// A bounded copy into a text field: at most N - 1 characters, zero-filled.
template <std::size_t N>
void CopyPortText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text != nullptr) std::strncpy(field, text, N - 1);
}
