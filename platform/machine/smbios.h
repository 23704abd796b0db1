// The SMBIOS 2.x structure table and entry point of a machine.
#pragma once

#include <cstdint>
#include <vector>

#include "description.h"

namespace simpc::firmware {

struct SmbiosTable {
    std::vector<std::uint8_t> bytes;
    std::uint16_t count = 0;      // structures, the end-of-table one included
    std::uint16_t max_size = 0;   // the largest structure with its strings
};

SmbiosTable BuildSmbiosTable(const MachineDescription& description, const FirmwareFacts& facts);

// The 31-byte entry point ("_SM_" ... "_DMI_" ...) with both checksums.
std::vector<std::uint8_t> BuildSmbiosEntry(const SmbiosTable& table, std::uint32_t table_address,
                                           std::uint8_t major, std::uint8_t minor);

}  // namespace simpc::firmware
