/*
 * Lays a PC's firmware into the machine's simulated physical memory and keeps it up to date there.
 * Build clears the areas, writes the vectors, the BIOS data area and the option ROMs, then places
 * the tables one after another in a shared RomSpace, and registers the BIOS services last. Where
 * each table landed goes into the machine's Layout, in which address 0 means that the table is
 * absent. The functions after Build work from that Layout and from the bytes in memory, not from
 * the description, so they need a finished Build and see later changes.
 */
#include "firmware.h"

#include <algorithm>
#include <cstring>

#include "asset_tag.h"
#include "bios_services.h"
#include "cmos.h"
#include "firmware_image.h"
#include "machine.h"
#include "pci.h"
#include "pnp_bios.h"
#include "rom_services.h"
#include "sit.h"
#include "smbios.h"
#include "shared/arena.h"

namespace simpc::firmware {

namespace {

constexpr std::uint32_t kFirstMegabyte = 0x100000;
constexpr std::uint32_t kSystemRom = 0xF0000;
constexpr std::uint32_t kExtensionArea = 0xE0000;   // the BIOS's 64 KB area that E84Dh names
constexpr std::uint32_t kEbda = 0x9FC00;            // 1 KB extended BIOS data area
// A structure table kept above 1 MB lives in the last 64 KB of the
// simulated memory window, as firmware of the time copied it to the top
// of memory below 16 MB.
constexpr std::uint32_t kHighTables = arena::kPhysicalSize - 0x10000;

// The offset within segment F000h, so it holds only for addresses from F0000h to FFFFFh: FE05Bh
// gives E05Bh.
std::uint16_t Offset(std::uint32_t physical) { return static_cast<std::uint16_t>(physical - kSystemRom); }

// A vector is four bytes, offset before segment, so INT 15h has its own at 54h. Vectors without a
// service point to a lone IRET, and a call to them simply returns.
void BuildVectors(std::span<std::uint8_t> mem) {
    for (int vector = 0; vector < 256; ++vector) {
        std::uint32_t entry = kIretEntry;
        if (vector == 0x13) entry = kInt13Entry;
        if (vector == 0x15) entry = kInt15Entry;
        if (vector == 0x16) entry = kInt16Entry;
        if (vector == 0x1A) entry = kInt1AEntry;
        Bytes b;
        b.u16(Offset(entry)).u16(0xF000);
        Put(mem, static_cast<std::uint32_t>(vector * 4), b.data());
    }
    mem[kIretEntry] = 0xCF;  // IRET, for the vectors nobody serves
}

void BuildDataArea(const MachineDescription& d, std::span<std::uint8_t> mem) {
    Bytes b;
    // The fields are found by position, so missing ports are written as 0: four serial and three
    // parallel words fill 400h to 40Dh, and the segment of the extended area falls on 40Eh.
    for (std::size_t i = 0; i < 4; ++i) b.u16(i < d.bda.serial.size() ? d.bda.serial[i] : 0);
    for (std::size_t i = 0; i < 3; ++i) b.u16(i < d.bda.parallel.size() ? d.bda.parallel[i] : 0);
    b.u16(static_cast<std::uint16_t>(kEbda >> 4));
    std::uint16_t equipment = d.bda.equipment;
    // An equipment word of 0 in the description means that it is worked out here. Two serial ports
    // and one parallel port give 0027h + 0400h + 4000h = 4427h. The counts are capped at the ports
    // the data area can list.
    if (equipment == 0) {
        // Diskette present, coprocessor, PS/2 mouse, 80x25 colour, one
        // diskette drive, and the port counts.
        equipment = 0x0001 | 0x0002 | 0x0004 | 0x0020;
        equipment |= static_cast<std::uint16_t>(std::min<std::size_t>(d.bda.serial.size(), 4) << 9);
        equipment |= static_cast<std::uint16_t>(std::min<std::size_t>(d.bda.parallel.size(), 3) << 14);
    }
    b.u16(equipment);
    b.u8(0);                             // 412h: POST flags
    b.u16(static_cast<std::uint16_t>(kEbda >> 10));  // 413h: base memory in KB (639)
    Put(mem, 0x400, b.data());
    mem[0x449] = 0x03;                   // video mode 3
    mem[0x44A] = 80;                     // columns
    mem[0x463] = 0xD4;                   // CRT controller at 3D4h
    mem[0x464] = 0x03;
    mem[0x484] = 24;                     // rows - 1
    mem[0x485] = 16;                     // character height
    mem[0x487] = d.bda.video_info;
    mem[0x496] = 0x10;                   // enhanced keyboard
    mem[kEbda] = 1;                      // its size in KB
}

// Writes one image per described ROM at its address. A text that does not fit stops the work with
// an error, and ROMs written before it stay in memory.
bool BuildOptionRoms(const MachineDescription& d, std::span<std::uint8_t> mem, std::string* why) {
    for (const OptionRomDescription& rom : d.option_roms) {
        Bytes b;
        b.u8(0x55).u8(0xAA).u8(static_cast<std::uint8_t>(rom.size / 512));
        b.u8(0xEB).u8(0x4B);             // the jump to the initialisation code
        // Pads to 18h, where the pointer to the PCI data structure belongs. The pointer and a zero
        // word take four bytes, so the structure starts at the 1Ch it names.
        b.zeros(0x18 - b.size());
        b.u16(0x1C).u16(0);              // the PCI data structure, right behind
        b.text("PCIR").u16(rom.vendor_id).u16(rom.device_id).u16(0).u16(0x18).u8(0);
        b.u8(static_cast<std::uint8_t>(rom.class_code)).u8(static_cast<std::uint8_t>(rom.class_code >> 8));
        b.u8(static_cast<std::uint8_t>(rom.class_code >> 16));
        // The image length counts in units of 512 bytes, and 80h marks this image as the last one
        // in the ROM.
        b.u16(static_cast<std::uint16_t>(rom.size / 512)).u16(rom.code_revision).u8(0).u8(0x80).u16(0);
        b.zeros(0x40 - b.size());
        b.text(rom.text).u8(0);
        if (!rom.date.empty()) b.text(" ").text(rom.date).u8(0);
        // The extra byte is the checksum, which needs the last place of the image.
        if (b.size() + 1 > rom.size) {
            if (why) *why = "option_roms[" + std::to_string(&rom - d.option_roms.data()) + "]: its text does not fit its size";
            return false;
        }
        b.zeros(rom.size - b.size());
        // Computed over the padded image so that all its bytes add up to 0; a byte changed after
        // this would break the sum.
        b[rom.size - 1] = Checksum(b.data(), rom.size - 1);
        Put(mem, rom.address, b.data());
    }
    return true;
}

// Each slot takes 2 + 4 * 3 + 2 = 16 bytes behind a header of 32, so two slots give a table of 64.
// The entries are built first because the header states the total size.
std::vector<std::uint8_t> BuildPir(const MachineDescription& d, Layout& layout) {
    Bytes entries;
    for (const PciRoutingSlot& slot : d.pci.routing) {
        // The device number goes into bits 7-3, above the function number, which is 0 here.
        entries.u8(slot.bus).u8(static_cast<std::uint8_t>(slot.device << 3));
        for (int pin = 0; pin < 4; ++pin) entries.u8(slot.links[pin]).u16(slot.irqs[pin]);
        entries.u8(slot.slot).u8(0);
    }
    // The entries are also kept in the layout on their own, without the header.
    layout.routing_entries = entries.data();
    Bytes b;
    b.text("$PIR").u16(0x0100).u16(static_cast<std::uint16_t>(32 + entries.size()));
    b.u8(d.pci.router_bus).u8(d.pci.router_devfn).u16(d.pci.exclusive_irqs);
    b.u16(d.pci.router_vendor).u16(d.pci.router_device).u32(0).zeros(11).u8(0);
    b.append(entries.data());
    b[31] = Checksum(b.data(), 31);
    return b.data();
}

}  // namespace

// Chassis types 8 to 10 are portable, laptop and notebook in SMBIOS; other types, a sub-notebook
// (0Eh) among them, count as not portable.
bool Portable(const Machine& machine) {
    const std::uint8_t type = machine.Description().chassis.type;
    return type >= 0x08 && type <= 0x0A;
}

// On failure it answers false, with the reason in why if that is not null. Memory and layout are
// then partly filled and the services are not registered.
bool Build(Machine& machine, std::string* why) {
    // The system ROM's space is shared: a table that finds it full names
    // the tables that fill it.
    auto full = [why](const char* key) {
        if (why) *why = std::string(key) + ": does not fit the system ROM (sit, smbios and pci.routing share it)";
        return false;
    };
    const MachineDescription& d = machine.Description();
    const FirmwareFacts& facts = machine.Facts();
    Layout& layout = machine.FirmwareLayout();
    // Starting from an empty layout keeps addresses of an earlier Build from standing for tables
    // that this one does not write.
    layout = Layout{};
    std::span<std::uint8_t> mem = machine.Physical();
    // Clears the first megabyte and the 64 KB for high tables, and leaves the memory between them
    // alone. Later steps count on zeros wherever they write nothing.
    std::fill(mem.begin(), mem.begin() + kFirstMegabyte, 0);
    std::fill(mem.begin() + kHighTables, mem.end(), 0);

    BuildVectors(mem);
    BuildDataArea(d, mem);
    if (!BuildOptionRoms(d, mem, why)) return false;

    // The system ROM: identity bytes at the top, tables in the space below
    // the fixed entry points.
    RomSpace rom(kSystemRom, 0xFE000);
    if (d.eisa) PutText(mem, kEisaSignature, "EISA");
    mem[0xFFFE4] = d.bios.family_bytes[0];
    mem[0xFFFE6] = d.bios.family_bytes[1];
    mem[0xFFFE7] = d.bios.family_bytes[2];
    {
        Bytes reset;
        reset.u8(0xEA).u16(0xE05B).u16(0xF000);  // the reset vector's far jump
        Put(mem, 0xFFFF0, reset.data());
    }
    PutText(mem, kRomDate, d.bios.date.empty() ? "01/01/99" : d.bios.date);
    mem[0xFFFFE] = 0xFC;  // AT-class model byte

    layout.model_text = rom.Take(128);
    // Cut to 127 characters, so the last of the 128 bytes stays zero and ends the text.
    PutText(mem, layout.model_text, d.system.model.substr(0, 127));

    if (d.sit.present) {
        std::vector<std::uint8_t> sit = BuildSit(SitItems(d, facts));
        // The table is built before space is taken, since only then is its size known.
        layout.sit = rom.Take(sit.size());
        if (layout.sit == 0) return full("sit");
        layout.sit_length = static_cast<std::uint32_t>(sit.size());
        Put(mem, layout.sit, sit);
    }

    if (d.smbios.present) {
        SmbiosTable table = BuildSmbiosTable(d, facts);
        layout.smbios_entry = rom.Take(32);
        // A table above 1 MB takes no room in the system ROM; only its 32-byte entry point stays
        // there.
        layout.smbios_table = d.smbios.table_above_1mb ? kHighTables : rom.Take(table.bytes.size());
        if (table.bytes.size() > 0x8000) {
            if (why) *why = "smbios: its structures (connectors, slots, oem_strings) take more than 32 KB";
            return false;
        }
        if (layout.smbios_entry == 0 || layout.smbios_table == 0) return full("smbios");
        layout.smbios_table_length = static_cast<std::uint32_t>(table.bytes.size());
        layout.smbios_structures = table.count;
        Put(mem, layout.smbios_table, table.bytes);
        std::vector<std::uint8_t> entry = BuildSmbiosEntry(table, layout.smbios_table, d.smbios.major, d.smbios.minor);
        if (d.smbios.entry_length != entry[5]) {
            // The length byte one short; the checksum still covers every byte.
            entry[5] = d.smbios.entry_length;
            entry[4] = Checksum(std::span<const std::uint8_t>(entry).first(0x1F), 4);
        }
        // Flips one bit after the last computation of the checksum, which leaves the sum off by
        // one. Done any earlier, the recomputation above would undo it.
        if (d.smbios.damaged_checksum) entry[4] ^= 0x01;
        Put(mem, layout.smbios_entry, entry);
    }

    {
        std::vector<std::uint8_t> pir = BuildPir(d, layout);
        layout.pir = rom.Take(pir.size());
        if (layout.pir == 0) return full("pci.routing");
        Put(mem, layout.pir, pir);
    }

    if (d.bios.pnp) {
        // The Plug and Play installation structure: version 1.0, the
        // real-mode and protected-mode entries (calls reach Machine::CallPnp),
        // code base F0000h, data segment 40h.
        const std::uint32_t entry = rom.Take(16);
        Bytes b;
        // The fields add up to 33 bytes, the 21h given as the length.
        b.text("$PnP").u8(0x10).u8(0x21).u16(0).u8(0).u32(0);
        b.u16(Offset(entry)).u16(0xF000).u16(Offset(entry)).u32(kSystemRom).u32(0).u16(0x0040).u32(0x400);
        b[8] = Checksum(b.data(), 8);
        layout.pnp = rom.Take(b.size());
        if (entry == 0 || layout.pnp == 0) return full("the Plug and Play header");
        mem[entry] = 0xCB;  // RETF
        Put(mem, layout.pnp, b.data());
    }

    layout.erb_length = 1024;
    layout.erb = rom.Take(layout.erb_length);
    layout.extension_area = kExtensionArea;
    if (layout.erb == 0 || !BuildBios32(machine, rom)) return full("the BIOS32 directory");

    RegisterSystemServices(machine);
    if (d.bios.pnp) RegisterPnpServices(machine);
    RegisterRomServices(machine);
    // Patches tables that are already in memory, so it has to follow their writing.
    if (facts.cover.present) SetCoverStamp(machine, facts.cover.stamp, facts.cover.flags);
    FollowAssetTag(machine);
    return true;
}

// Items are a type byte, a length byte and the data, starting four bytes into the table; type 0
// ends them. The answer is the address of the data, past the two header bytes, or 0 if there is
// none. The length is set only when an item is found.
std::uint32_t FindSitItem(const Machine& machine, std::uint8_t type, std::uint8_t* length) {
    const Layout& layout = machine.FirmwareLayout();
    if (layout.sit == 0) return 0;
    std::span<const std::uint8_t> mem = machine.Physical();
    std::uint32_t at = layout.sit + 4;
    const std::uint32_t end = layout.sit + layout.sit_length;
    while (at + 2 <= end && mem[at] != 0) {
        if (mem[at] == type) {
            if (length) *length = mem[at + 1];
            return at + 2;
        }
        at += 2u + mem[at + 1];
    }
    return 0;
}

// Instances count from 0, so 1 asks for the second structure of the type. The answer is the
// structure's address in memory, or 0.
std::uint32_t FindSmbiosStructure(const Machine& machine, std::uint8_t type, int instance) {
    const Layout& layout = machine.FirmwareLayout();
    if (layout.smbios_table == 0) return 0;
    std::span<const std::uint8_t> mem = machine.Physical();
    std::uint32_t at = layout.smbios_table;
    const std::uint32_t end = layout.smbios_table + layout.smbios_table_length;
    while (at + 4 <= end) {
        // The count goes down only on a structure of the right type, since the second test is not
        // reached for others.
        if (mem[at] == type && instance-- == 0) return at;
        // Type 127 ends the table. It is tested after the match, so the end structure itself can
        // be found too.
        if (mem[at] == 127) break;
        // Skips the formatted part, then looks for the two zero bytes that close the strings. A
        // structure of length 8 without strings has them at 8 and 9, so the next begins at 10.
        std::uint32_t next = at + mem[at + 1];
        while (next + 1 < end && !(mem[next] == 0 && mem[next + 1] == 0)) ++next;
        at = next + 2;
    }
    return 0;
}

// Keeps the copies of the stamp in step: the SMBIOS structure and the SIT item where they exist,
// and CMOS in each case.
void SetCoverStamp(Machine& machine, std::uint32_t stamp, std::uint8_t flags) {
    std::span<std::uint8_t> mem = machine.Physical();
    Bytes b;
    b.u32(stamp);
    if (std::uint32_t oem = FindSmbiosStructure(machine, 207)) {
        mem[oem + 4] = flags;
        Put(mem, oem + 5, b.data());
    }
    std::uint8_t length = 0;
    // An item shorter than four bytes is left alone, since the stamp would run into the next item.
    if (std::uint32_t item = FindSitItem(machine, 19, &length); item != 0 && length >= 4) Put(mem, item, b.data());
    // CMOS 41h-44h hold the stamp as the fallback reads it: 42h bits 31-24,
    // 41h 23-16, 44h 15-8, 43h 7-0; 45h bits 0 and 1 the flags.
    Cmos& cmos = machine.cmos();
    cmos.FirmwareWriteStandard(0x42, static_cast<std::uint8_t>(stamp >> 24));
    cmos.FirmwareWriteStandard(0x41, static_cast<std::uint8_t>(stamp >> 16));
    cmos.FirmwareWriteStandard(0x44, static_cast<std::uint8_t>(stamp >> 8));
    cmos.FirmwareWriteStandard(0x43, static_cast<std::uint8_t>(stamp));
    cmos.FirmwareWriteStandard(kCoverFlagsCmosIndex, flags & 0x03);
}

// Joins a copy of the entry point and the table into one block, table at offset 32. Empty when the
// machine has no SMBIOS.
std::vector<std::uint8_t> SmbiosDump(const Machine& machine) {
    const Layout& layout = machine.FirmwareLayout();
    if (layout.smbios_entry == 0) return {};
    std::span<const std::uint8_t> mem = machine.Physical();
    std::vector<std::uint8_t> dump(32 + layout.smbios_table_length, 0);
    std::memcpy(dump.data(), mem.data() + layout.smbios_entry, 31);
    std::memcpy(dump.data() + 32, mem.data() + layout.smbios_table, layout.smbios_table_length);
    // The dump's entry point names the table at file offset 32.
    dump[0x18] = 32;
    dump[0x19] = dump[0x1A] = dump[0x1B] = 0;
    // The inner checksum comes first because the outer one covers it. Both are made anew for the
    // changed address, so the dump adds up even when the entry in memory was damaged by the
    // description.
    dump[0x15] = Checksum(std::span<const std::uint8_t>(dump).subspan(0x10, 15), 5);
    dump[0x04] = Checksum(std::span<const std::uint8_t>(dump).subspan(0, 0x1F), 4);
    return dump;
}

}  // namespace simpc::firmware
