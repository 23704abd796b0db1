// The system ROM's own services: the flash part's ROM-image service and
// write path (INT 15h E822h), the extended setting area "$ERB" (E846h) and
// the record store of BIOS setup settings (E851h).
//
// Register conventions the firmware chose where the callers leave them
// open: E822h BL 0 and 1 (close and open the write path) need BH = 55h,
// CX = 4F50h and DX = 454Eh; E822h BL 0Ah and 0Bh, and E851h, take the
// physical address of their block in ECX; E846h takes the buffer at ES:DI
// (EDI in the 32-bit form), its length in ECX and the "$ERB" address in
// EDX, and answers the area's length in ECX.
#pragma once

#include <cstdint>

namespace simpc {
class Machine;
namespace firmware {

inline constexpr std::uint8_t kRomPatternBh = 0x55;
inline constexpr std::uint16_t kRomPatternCx = 0x4F50, kRomPatternDx = 0x454E;
// Record store kinds.
inline constexpr std::uint16_t kRecordSetupItem = 0, kRecordNames = 5;

// Copies the built ROM areas into the flash image and registers the services.
void RegisterRomServices(Machine& machine);

}  // namespace firmware
}  // namespace simpc
