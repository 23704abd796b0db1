// Builds the firmware of a machine into its physical memory: the interrupt
// vectors and BIOS data area, the option ROMs, the system ROM with its
// tables (BIOS information table, SMBIOS, PCI IRQ routing, BIOS32 directory
// and the maker's 32OS table) and entry points, and the BIOS services
// behind INT 15h and INT 1Ah.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace simpc {
class Machine;
namespace firmware {

// Where the firmware put its tables (physical addresses; 0 = absent).
struct Layout {
    std::uint32_t sit = 0, sit_length = 0;
    std::uint32_t smbios_entry = 0;
    std::uint32_t smbios_table = 0, smbios_table_length = 0;
    std::uint16_t smbios_structures = 0;
    std::uint32_t pir = 0;
    std::uint32_t bios32 = 0;
    std::uint32_t pnp = 0;             // the "$PnP" installation structure
    std::uint32_t model_text = 0;
    std::uint32_t erb = 0, erb_length = 0;
    std::uint32_t ddc = 0, ddc_length = 0;  // the DDC extension area ("$DDC")
    std::uint32_t extension_area = 0;  // the area INT 15h E84Dh names
    std::uint16_t extension_selector = 0;
    std::vector<std::uint8_t> routing_entries;  // the 16-byte slot entries of $PIR
    // The flash part's contents, seen in the window just below 4 GB; its
    // top 64 KB is the image of F0000h-FFFFFh, the 64 KB below that of E0000h.
    std::vector<std::uint8_t> rom_image;
};

// Fixed entry points of the PC/AT BIOS in segment F000h, and where the
// BIOS32 services live.
inline constexpr std::uint32_t kInt13Entry = 0xFE3FE;
inline constexpr std::uint32_t kInt15Entry = 0xFF859;
inline constexpr std::uint32_t kInt16Entry = 0xFE82E;
inline constexpr std::uint32_t kInt1AEntry = 0xFFE6E;
inline constexpr std::uint32_t kIretEntry = 0xFFF53;
inline constexpr std::uint32_t kEisaSignature = 0xFFFD9;
inline constexpr std::uint32_t kRomDate = 0xFFFF5;

// Names in EAX of the BIOS32 directory call, and E842h's EDX.
inline constexpr std::uint32_t kServicePci = 0x49435024;  // "$PCI"
inline constexpr std::uint32_t kServiceClm = 0x4D4C4324;  // "$CLM"
inline constexpr std::uint32_t kSecuSignature = 0x53454355;  // "SECU"

// E842h's state bit of the flash part's write protection (portables).
inline constexpr std::uint32_t kFlashProtectedState = 0x40;

// Whether the machine is a portable (chassis portable, laptop or notebook),
// whose firmware serves the portable forms of the ROM services.
bool Portable(const Machine& machine);

// Writes every table and registers every service; false when a table does
// not fit where it must live, with the description key that made it too
// large in `why`.
bool Build(Machine& machine, std::string* why = nullptr);

// The structure table of the machine's SMBIOS, and the dump file that
// `dmidecode --from-dump` reads (entry point at 0, table at 32).
std::vector<std::uint8_t> SmbiosDump(const Machine& machine);

// A packed time stamp of the cover removal (bits: year-1980 25-31, month
// 21-24, day 16-20, hour 11-15, minute 5-10, seconds/2 0-4) and its flags,
// written where the firmware keeps them: the OEM SMBIOS structure, the
// information table item and CMOS 41h-44h.
void SetCoverStamp(Machine& machine, std::uint32_t stamp, std::uint8_t flags);

// Physical address of the data of BIOS information table item `type`, 0 when absent.
std::uint32_t FindSitItem(const Machine& machine, std::uint8_t type, std::uint8_t* length = nullptr);
// Physical address of the instance-th SMBIOS structure of a type, 0 when absent.
std::uint32_t FindSmbiosStructure(const Machine& machine, std::uint8_t type, int instance = 0);

}  // namespace firmware
}  // namespace simpc
