// What the firmware needs to know of the devices: each device family reports
// its part here from its own configuration, so the firmware tables (SMBIOS,
// PCI configuration space, the BIOS data area) describe the same hardware the
// device models answer for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simpc {

struct ProcessorFacts {
    std::string socket = "Microprocessor";
    std::string manufacturer = "GenuineIntel";
    std::string version;                 // the marketing name, e.g. "Pentium(R) II"
    std::uint8_t smbios_family = 0x0D;   // SMBIOS processor family code
    std::uint8_t upgrade = 0x04;         // SMBIOS upgrade: ZIF socket
    std::uint32_t signature = 0;         // CPUID leaf 1 EAX
    std::uint32_t features = 0;          // CPUID leaf 1 EDX
    std::uint16_t external_clock_mhz = 66;
    std::uint16_t max_speed_mhz = 0;
    std::uint16_t current_speed_mhz = 0;
    std::uint8_t voltage = 0x90;         // SMBIOS voltage byte: bit 7 and volts x 10 (1.6 V)
    bool populated = true;
    std::uint16_t l1_cache_kb = 32;
    std::uint16_t l2_cache_kb = 512;
};

struct MemoryModuleFacts {
    std::string socket;                  // "DIMM 1"
    std::string bank;                    // "BANK 0"
    std::uint32_t size_mb = 0;           // 0: socket empty
    std::uint8_t form_factor = 0x09;     // SMBIOS: DIMM
    std::uint8_t memory_type = 0x0F;     // SMBIOS: SDRAM
    std::uint16_t type_detail = 0x0080;  // SMBIOS: synchronous
    std::uint16_t speed_ns = 10;         // access time, for the legacy module table
    std::uint16_t data_width = 64;
    std::uint16_t total_width = 64;      // 72 with ECC
    std::string manufacturer;
    std::string serial;
    std::string part_number;
    std::string asset_tag;
};

// A PCI function a device asks the configuration space to hold.
struct PciFunctionFacts {
    std::uint8_t bus = 0, device = 0, function = 0;
    std::uint16_t vendor_id = 0, device_id = 0;
    std::uint32_t class_code = 0;        // base << 16 | sub << 8 | interface
    std::uint8_t revision = 0;
    std::uint8_t header_type = 0;        // 0 function, 1 PCI-to-PCI bridge, 2 CardBus bridge
    std::uint16_t subsystem_vendor_id = 0, subsystem_id = 0;
    std::uint8_t interrupt_pin = 0;      // 1..4 = INTA#..INTD#, 0 none
    std::uint8_t interrupt_line = 0xFF;
    // Each BAR by its size in bytes (a power of two) and kind; size 0 = unused.
    struct Bar {
        std::uint32_t size = 0;
        bool io = false;
        bool prefetchable = false;
        std::uint32_t base = 0;
    };
    std::vector<Bar> bars;               // up to 6 (2 for a bridge)
    std::uint32_t rom_size = 0;          // expansion ROM BAR size, 0 = none
    std::uint32_t rom_base = 0;          // where the ROM image is shadowed (C0000h for video)
    std::uint8_t secondary_bus = 0, subordinate_bus = 0;  // bridges
    // A single-function device that answers the same at every function
    // number, as some chipsets of the time do.
    bool mirrored = false;
    std::uint8_t min_grant = 0, max_latency = 0;
    // Its device node: the description Windows gives it ("" a generic one)
    // and the Windows NT service that drives it ("" none).
    std::string name;
    std::string service;
};

// The cover switch as the firmware records it.
// The cover family fills it in; without a sensor the firmware's record
// says so (flags FFh) and the information table has no cover item.
struct CoverFacts {
    bool present = false;      // a cover switch exists
    std::uint32_t stamp = 0;   // packed date and time of the last removal, 0 = never
    std::uint8_t flags = 0xFF;
};

struct FirmwareFacts {
    CoverFacts cover;
    std::vector<ProcessorFacts> processors;
    std::vector<MemoryModuleFacts> memory_modules;
    std::vector<PciFunctionFacts> pci_functions;
};

}  // namespace simpc
