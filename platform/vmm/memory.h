// Counts of what drivers hold, so that a test can see a driver give back
// what it took.
#pragma once

#include <cstdint>

namespace vmm {

struct ResourceCounts {
    std::uint32_t mappings = 0;
    std::uint32_t pages = 0;
    std::uint32_t heap_blocks = 0;
    std::uint32_t selectors = 0;
    std::uint32_t locked_pages = 0;
    bool operator==(const ResourceCounts&) const = default;
};

ResourceCounts Counts();

}  // namespace vmm
