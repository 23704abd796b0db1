// QUILBRAX.VXD inside: the firmware state found at start-up and the
// handlers the dispatcher runs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "bios_call.h"
#include "quilbrax_protocol.h"
#include "vmm.h"

namespace quilbrax {

// What start-up found; kept until exit.
struct FirmwareState {
    std::uint32_t rom_linear = 0;  // F0000h-FFFFFh
    bool eisa = false;

    std::uint32_t pci_entry = 0, pci_base = 0, pci_length = 0, pci_linear = 0;
    std::uint32_t clm_entry = 0, clm_base = 0, clm_length = 0, clm_linear = 0;
    std::uint32_t erb_physical = 0, erb_length = 0, erb_linear = 0;
    std::uint32_t ddc_physical = 0, ddc_length = 0, ddc_linear = 0;
    std::uint32_t sit_physical = 0, sit_length = 0, sit_linear = 0, sit_mapped = 0;
    bool sit_from_os_table = false;
    bool edid_reading = false, e800_query = false;

    std::uint32_t smbios_linear = 0, smbios_length = 0;
    bool portable = false;

    // 16-bit BIOS call set-up.
    std::uint16_t code_selector = 0, data_selector = 0, stack_selector = 0;
    std::uint16_t stub_selector = 0;
    std::uint8_t* stack = nullptr;  // 4 KB
    std::uint8_t* stub = nullptr;   // 7 bytes
    std::uint32_t gdt_base = 0;
    std::uint16_t task_register = 0;
    bool pic_ports_opened = false;  // we cleared their bits in the I/O map
    std::uint8_t pic_map_bits[2] = {};

    // Plug and Play BIOS.
    std::uint16_t pnp_code_selector = 0, pnp_data_selector = 0;
    std::uint16_t pnp_entry_offset = 0;

    std::uint32_t bus_lock = 0;
    std::uint32_t signature = 0;  // CPUID 1 EAX AND FF0h
    bool serial_number = false;

    // Non-volatile store access, chosen on first use.
    int nvram_method = 0;  // 0 not chosen, 1 service, 2 ports
    std::uint32_t nvram_base = 128;
};

FirmwareState& Firmware();

// A selector a caller allocated, and what it locked for it.
struct OwnedSelector {
    std::uint32_t process;
    std::uint32_t mapped_linear = 0, mapped_size = 0;  // physical base mapped
    std::uint32_t locked_page = 0, locked_pages = 0;
};
std::map<std::uint16_t, OwnedSelector>& Selectors();
void FreeSelectorsOf(std::uint32_t process);

void Debug(const char* text);

// Start-up and exit.
std::uint32_t BiosServicesInit();
void BiosServicesCleanup();

// The dispatcher: the Win32 error of the request.
// `caller_ds` is the client's DS (0 from VWIN32: a Win32 caller's flat one).
std::uint32_t BiosServicesIoControl(vmm::DIOCParams& p, bool directed, std::uint16_t caller_ds);

// Engines.
// INT 15h E800h, or E880h, the same id by its second function number.
std::uint32_t GetSystemId(std::uint16_t* id, std::uint16_t function = 0xE800);
bool GetSitPointer(std::uint32_t* pointer);
// The 32-bit service: registers in the Bios32CallBlock order (EAX, EBX,
// ECX, EDX, ESI, EDI, reserved, EFLAGS). AH 87h when there is none.
void CallBios32Service(const std::uint32_t in[8], std::uint32_t out[8]);
// A 32-bit service call with EAX..EDX; answers the registers back.
struct Regs32 {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, reserved = 0, eflags = 0;
    bool carry() const { return (eflags & kCarryFlag) != 0; }
    std::uint8_t ah() const { return static_cast<std::uint8_t>(eax >> 8); }
};
Regs32 Bios32(Regs32 in);
// A call of the "$PCI" entry under the guard at level 2 (CF and AH answered).
Regs32 PciEntry(Regs32 in);
std::uint32_t CallBiosInterruptEntry(const BiosIntCallBlock& in, BiosIntCallBlock& out);
std::uint32_t CallPmBiosEntry16(PnpBiosCallFrame& frame);

// ROM interface (in rom_flash.cpp).
void RomFlashInit();
void RomFlashCleanup();
std::uint32_t RomFlashIoControl(vmm::DIOCParams& p);

// Little helpers over the ring-0 copies of the caller's buffers.
inline void SetReturned(const vmm::DIOCParams& p, std::uint32_t n) {
    if (p.lpcbBytesReturned != 0) *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = n;
}

}  // namespace quilbrax
