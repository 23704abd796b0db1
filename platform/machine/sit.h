// The maker's BIOS information table ("!SIT"): typed items, each
// {u8 type, u8 length, data}, ended by an item of type 0.
#pragma once

#include <cstdint>
#include <vector>

#include "description.h"

namespace simpc::firmware {

// The items the firmware makes from the machine (memory, processors,
// modules, model text, cover stamp) with the description's own items
// added or put in their place, in type order.
std::vector<SitItem> SitItems(const MachineDescription& description, const FirmwareFacts& facts);

// The whole table: signature, items and the ending item.
std::vector<std::uint8_t> BuildSit(const std::vector<SitItem>& items);

// The CMOS byte and bits that the cover item names for its two flags.
inline constexpr std::uint8_t kCoverFlagsCmosIndex = 0x45;

}  // namespace simpc::firmware
