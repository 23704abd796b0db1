// Builds the firmware of a machine into its physical memory: the BIOS data
// area, the option ROMs, the system ROM with its tables and entry points,
// and the BIOS services behind INT 15h and INT 1Ah.
#pragma once

namespace simpc {
class Machine;
namespace firmware {

// Writes every table and registers every service; false when a table does
// not fit where it must live.
bool Build(Machine& machine);

}  // namespace firmware
}  // namespace simpc
