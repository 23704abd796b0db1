// libFuzzer target: the resource decoders on arbitrary bytes. The input's
// first byte splits it into an allocated configuration and a LogConfig
// entry; the whole input is also read (twice) as an NT resource list.
#include <cstdint>
#include <vector>

#include "device_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A zeroed block as the readers hand over; the second pass appends to what
  // the first left, up to the layout's limits.
  DeviceResourceBlock block{};
  DecodeResourceList(data, size, block);
  DecodeResourceList(data, size, block);
  if (size == 0) return 0;
  size_t split = data[0] * size / 256;
  // Each part in a buffer of its own size, so that a read past it is seen.
  std::vector<uint8_t> allocation(data + 1, data + 1 + (split > size - 1 ? size - 1 : split));
  std::vector<uint8_t> log_config(data + 1 + allocation.size(), data + size);
  AllocationSlots slots;
  if (DecodeAllocation(allocation.data(), allocation.size(), block, &slots))
    ApplyLogConfigAlignment(log_config.data(), log_config.size(), slots, block);
  return 0;
}
