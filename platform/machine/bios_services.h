// The system BIOS services of the firmware: the INT 15h functions that
// answer firmware, memory, CMOS and system facts, the PCI BIOS on INT 1Ah,
// the fixed 16-bit entry points and the BIOS32 directory with the "$PCI"
// and "$CLM" 32-bit services, all on the same handlers.
#pragma once

#include "firmware_image.h"

namespace simpc {
class Machine;
namespace firmware {

void RegisterSystemServices(Machine& machine);

// Writes the "_32_" directory with the maker's "32OS" table behind it and
// registers the directory and service entry points.
bool BuildBios32(Machine& machine, RomSpace& rom);


}  // namespace firmware
}  // namespace simpc
