// QUILBRAX.VXD: the descriptor block, the control procedure, and the
// start-up that finds the firmware structures the requests need.
#include <algorithm>
#include <cstring>
#include <string>

#include "quilbrax.h"

using namespace vmm;

namespace quilbrax {

namespace {

// Maps the F0000h ROM image, scans it for the firmware's signature tables, and keeps what it finds
// in the one FirmwareState that Firmware() hands out. ControlProc starts this through
// BiosServicesInit and undoes it through BiosServicesCleanup; the searches need the ROM mapping,
// and the portable check needs the SMBIOS and SIT results before it. Later requests reach the
// firmware through Bios32 and PciEntry, which both go through FarCall with the entries found at
// start-up. Zero in an address or selector field means absent, and both the callers and the
// clean-up rely on that.
constexpr std::uint32_t kRomBase = 0xF0000, kRomSize = 0x10000;
constexpr std::uint32_t kLowRomBase = 0xE0000;
constexpr std::uint8_t kStub[7] = {0x81, 0xC4, 0x00, 0x00, 0x00, 0x00, 0xCB};

std::uint8_t Byte(std::uint32_t linear, std::uint32_t at) { return FromLinear<std::uint8_t>(linear)[at]; }

// Copies instead of casting, because the table fields read this way can sit at odd offsets, such
// as 13h in the "$PnP" structure.
std::uint32_t Dword(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint16_t Word(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Adds modulo 256. The searches accept a structure when its bytes, checksum byte included, come to
// 0: F0h + 10h = 100h, which is kept as 00h.
std::uint8_t Sum(const std::uint8_t* p, std::uint32_t n) {
    std::uint8_t s = 0;
    for (std::uint32_t i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
    return s;
}

// The callers take a result of 0 as "no selector". The limit is the last valid offset, so a block
// of n bytes passes n - 1.
std::uint16_t NewSelector(std::uint32_t base, std::uint32_t limit, std::uint8_t type) {
    std::uint32_t high, low;
    _BuildDescriptorDWORDs(base, limit, type, 0, &high, &low);
    return static_cast<std::uint16_t>(_Allocate_GDT_Selector(high, low, 0));
}

// Takes the field by reference and zeroes it, so a second call on the same field frees nothing.
void FreeSelector(std::uint16_t& selector) {
    if (selector != 0) _Free_GDT_Selector(selector, 0);
    selector = 0;
}

// Takes the four selectors and two heap blocks as a unit: either all are there afterwards or all
// fields are back to zero and null. In the second case the return also skips the port map change,
// so pic_ports_opened is not set here.
void SetupBiosSelectors(FirmwareState& f) {
    f.code_selector = NewSelector(kRomBase, 0xFFFF, 0x9B);
    // Base 400h is the BIOS data area, so offset 0 in this selector is linear address 400h.
    f.data_selector = NewSelector(0x400, 0xFFFF, 0x93);
    f.stack = static_cast<std::uint8_t*>(_HeapAllocate(kPageSize, PAGEZEROINIT));
    f.stack_selector = f.stack ? NewSelector(Linear(f.stack), kPageSize - 1, 0x93) : 0;
    f.stub = static_cast<std::uint8_t*>(_HeapAllocate(sizeof kStub, 0));
    if (f.stub) std::memcpy(f.stub, kStub, sizeof kStub);
    // A selector is made only when its memory exists; a failed allocation becomes selector 0 and
    // is caught by the single test below.
    f.stub_selector = f.stub ? NewSelector(Linear(f.stub), sizeof kStub - 1, 0x9F) : 0;
    if (f.code_selector == 0 || f.data_selector == 0 || f.stack_selector == 0 || f.stub_selector == 0) {
        // Half a set-up is no set-up: give back what was taken.
        FreeSelector(f.code_selector);
        FreeSelector(f.data_selector);
        FreeSelector(f.stack_selector);
        FreeSelector(f.stub_selector);
        _HeapFree(f.stack, 0);
        _HeapFree(f.stub, 0);
        f.stack = f.stub = nullptr;
        return;
    }
    std::uint16_t limit = 0;
    f.gdt_base = Get_GDT_Base(&limit);
    f.task_register = Get_Task_Register();
    // The BIOS programs the master PIC itself; open ports 20h and 21h in
    // the TSS's I/O map while we are loaded, and close them again at exit.
    if (std::uint8_t* map = IoPermissionMap()) {
        // Byte 4 of the map covers ports 20h-27h, and its two low bits are 20h and 21h. A clear
        // bit lets the port through, so FFh becomes FCh. The old byte must be saved before the
        // change, since BiosServicesCleanup restores those two bits from it.
        f.pic_map_bits[0] = map[0x20 / 8];
        map[0x20 / 8] = static_cast<std::uint8_t>(map[0x20 / 8] & ~0x03);
        f.pic_ports_opened = true;
    }
}

// The BIOS32 directory entry: "_32_", its length at 9 in paragraphs.
std::uint32_t FindBios32(std::uint32_t linear) {
    const std::uint8_t* rom = FromLinear<std::uint8_t>(linear);
    // The entry starts on a 16-byte boundary, so only those offsets are tried.
    for (std::uint32_t at = 0; at + 16 <= kRomSize; at += 16) {
        if (std::memcmp(rom + at, "_32_", 4) != 0) continue;
        std::uint32_t length = std::uint32_t(rom[at + 9]) * 16;
        // A zero length would sum no bytes and pass the checksum, and a length running past the
        // image would read outside the mapping; both are passed over and the search goes on.
        if (length == 0 || at + length > kRomSize) continue;
        if (Sum(rom + at, length) != 0) {
            Debug("QUILBRAX.VXD: 32-bit BIOS services entry FAILED CHECKSUM");
            continue;
        }
        return at + 1;  // offset + 1, so that 0 means none
    }
    return 0;
}

// Reads the "32OS" table: a count at byte 4, then 10-byte entries of name, physical address and
// 16-bit length. Both the count and the room left in the ROM bound the loop: with count 3 and room
// 25, entries end at 15, 25 and 35, so two are read. If a name repeats, the later entry wins.
void ParseBios32OsTable(FirmwareState& f, const std::uint8_t* table, std::uint32_t room) {
    if (room < 5 || std::memcmp(table, "32OS", 4) != 0) return;
    std::uint32_t count = table[4];
    for (std::uint32_t i = 0; i < count && 5 + (i + 1) * 10 <= room; ++i) {
        const std::uint8_t* e = table + 5 + i * 10;
        std::uint32_t physical = Dword(e + 4), length = Word(e + 8);
        if (std::memcmp(e, "$ERB", 4) == 0) f.erb_physical = physical, f.erb_length = length;
        if (std::memcmp(e, "$DDC", 4) == 0) f.ddc_physical = physical, f.ddc_length = length;
        if (std::memcmp(e, "$SIT", 4) == 0) f.sit_physical = physical, f.sit_length = length, f.sit_from_os_table = true;
    }
}

// A 32-bit firmware entry far-called with a flat code selector.
Regs32 FarCall(std::uint32_t entry, Regs32 in) {
    // The caller's client registers are used as the call frame, so they are saved first and put
    // back last. The results have to be copied out before the restore.
    ClientState saved;
    Save_Client_State(&saved);
    Begin_Nest_Exec();
    ClientRegs& c = Client();
    c.eax = in.eax, c.ebx = in.ebx, c.ecx = in.ecx, c.edx = in.edx, c.esi = in.esi, c.edi = in.edi;
    c.eflags = in.eflags;
    c.ds = c.es = 0x10;  // flat data
    Simulate_Far_Call(0x08, entry);
    Regs32 out = in;
    // The service runs with interrupts off; the caller's flag comes back after.
    const bool was_on = InterruptsEnabled();
    Cli();
    const bool ran = Resume_Exec();
    if (was_on) Sti();
    if (ran) {
        out.eax = c.eax, out.ebx = c.ebx, out.ecx = c.ecx, out.edx = c.edx, out.esi = c.esi, out.edi = c.edi;
        out.eflags = c.eflags;
    } else {
        // The call did not run: AH becomes 87h and carry is set, while the other registers keep
        // their input values. EAX 0000E819h comes back as 00008719h.
        out.eax = (out.eax & 0xFFFF00FFu) | 0x8700;
        out.eflags |= kCarryFlag;
    }
    End_Nest_Exec();
    Restore_Client_State(&saved);
    return out;
}

// Looks a service up in the BIOS32 directory: its entry, base and length.
bool LookUpService(std::uint32_t directory_entry, std::uint32_t name, std::uint32_t& entry, std::uint32_t& base,
                   std::uint32_t& length) {
    FirmwareState& f = Firmware();
    while (f.bus_lock & 1) Time_Slice_Sleep(1);
    f.bus_lock |= 1;
    Regs32 out;
    {
        // The inner block ends the guard before bus_lock is released, so the next waiter does not
        // start while this guard is still held.
        bioscall::Guard guard(bioscall::kLevelProtected);
        Regs32 in;
        in.eax = name;
        out = FarCall(directory_entry, in);
    }
    f.bus_lock &= ~1u;
    // AL 0 means found. A call that did not run also ends here, because FarCall leaves AL as it
    // was, and both names looked up have 24h as their low byte.
    if ((out.eax & 0xFF) != 0) return false;
    // The directory gives the entry as an offset from the base: base F0000h and offset 1234h make
    // entry F1234h.
    base = out.ebx, length = out.ecx, entry = out.ebx + out.edx;
    return true;
}

// Sets two flags from the tables found and two ROM bytes, at FFFE4h and FFFE6h. Those bytes count
// only when the OS table named neither "$DDC" nor "$SIT"; a match then turns edid_reading off and
// e800_query on. If the page can't be mapped, the values set from the tables stand.
void ReadRomFlags(FirmwareState& f) {
    std::uint32_t page = _MapPhysToLinear(0xFF000, kPageSize, 0);
    const bool tables = f.ddc_physical != 0 || f.sit_from_os_table;
    f.edid_reading = true;
    f.e800_query = tables;
    if (page != kMapFailed) {
        if (Byte(page, 0xFE4) == 'Y' && Byte(page, 0xFE6) == 4 && !tables) {
            f.edid_reading = false;
            f.e800_query = true;
        }
        UnmapPhysToLinear(page, kPageSize);
    }
}

// "!SIT" by bytes in F0000h-FFFFAh; its size is the sum of (length + 2)
// over the entries behind the signature, up to the type-0 entry, which
// must lie inside the ROM.
void SearchSit(FirmwareState& f) {
    const std::uint8_t* rom = FromLinear<std::uint8_t>(f.rom_linear);
    // The last start tried is FFFAh, which still leaves room for the signature and a two-byte end
    // entry.
    for (std::uint32_t at = 0; at <= kRomSize - 6; ++at) {
        if (std::memcmp(rom + at, "!SIT", 4) != 0) continue;
        std::uint32_t size = 0, p = at + 4;
        bool ended = false;
        while (p + 2 <= kRomSize) {
            if (rom[p] == 0) {
                ended = true;
                break;
            }
            // Entries with lengths 3 and 4 before the end entry give 5 + 6 = 11. The end entry
            // itself is not counted.
            size += rom[p + 1] + 2u;
            p += rom[p + 1] + 2u;
        }
        // The walk left the ROM without meeting a type-0 entry, so this was a chance match of the
        // four bytes; the search continues at the next byte.
        if (!ended) continue;
        f.sit_physical = kRomBase + at;
        f.sit_length = size;
        return;
    }
}

// Finds the BIOS32 directory, first at F0000h and then at E0000h, and collects the tables and
// services it leads to. Addresses named by the OS table are taken first; the byte search for
// "!SIT" only fills in when that table gave none.
void Bios32Init(FirmwareState& f) {
    Debug("QUILBRAX.VXD: [Search] _32_ in F0000h");
    std::uint32_t base = kRomBase, linear = f.rom_linear;
    std::uint32_t found = FindBios32(linear);
    std::uint32_t low = 0;
    if (found == 0) {
        Debug("QUILBRAX.VXD: [Search] _32_ in E0000h");
        low = _MapPhysToLinear(kLowRomBase, kRomSize, 0);
        if (low != kMapFailed) {
            found = FindBios32(low);
            base = kLowRomBase, linear = low;
        }
    }
    if (found != 0) {
        const std::uint32_t at = found - 1;
        const std::uint8_t* dir = FromLinear<std::uint8_t>(linear) + at;
        // The OS table is looked for right behind the 16-byte directory entry. The room passed is
        // what is left of the 64 KB image, which is 0 when the entry is in the last paragraph.
        ParseBios32OsTable(f, dir + 16, kRomSize - at - 16);
        const std::uint32_t entry = Dword(dir + 4);
        // Rounds down to the page holding the entry and maps the next page too, so code that
        // crosses the page end is covered. The mapping lasts only for the two lookups.
        std::uint32_t page = _MapPhysToLinear(entry & ~(kPageSize - 1), 2 * kPageSize, 0);
        if (page != kMapFailed) {
            std::uint32_t e, b, l;
            if (LookUpService(entry, 0x49435024, e, b, l)) {  // "$PCI"
                f.pci_entry = e, f.pci_base = b, f.pci_length = l;
                f.pci_linear = _MapPhysToLinear(b, l, 0);
            }
            if (LookUpService(entry, 0x4D4C4324, e, b, l)) {  // "$CLM"
                f.clm_entry = e, f.clm_base = b, f.clm_length = l;
                f.clm_linear = _MapPhysToLinear(b, l, 0);
            }
            UnmapPhysToLinear(page, 2 * kPageSize);
        }
        if (f.ddc_physical != 0 && f.ddc_length != 0) {
            f.ddc_linear = _MapPhysToLinear(f.ddc_physical, f.ddc_length, 0);
            if (f.ddc_linear == kMapFailed) f.ddc_linear = 0;
        }
        // Must follow ParseBios32OsTable, whose results it tests. With no directory found it is
        // not called, and both flags keep their initial values.
        ReadRomFlags(f);
    }
    (void)base;
    // The E0000h image is mapped only when F0000h had no entry. It can go now, since what was
    // needed from it has been copied into f.
    if (low != 0 && low != kMapFailed) UnmapPhysToLinear(low, kRomSize);
    if (f.sit_physical == 0) SearchSit(f);
    // A searched table's size leaves out its signature; the mapping holds both.
    f.sit_mapped = f.sit_length + (f.sit_from_os_table ? 0 : 4);
    // A searched table with no entries has an address but length 0, and is left unmapped.
    if (f.sit_physical != 0 && f.sit_length != 0) {
        f.sit_linear = _MapPhysToLinear(f.sit_physical, f.sit_mapped, 0);
        if (f.sit_linear == kMapFailed) f.sit_linear = 0;
    }
    if (f.erb_physical != 0 && f.erb_length != 0) {
        f.erb_linear = _MapPhysToLinear(f.erb_physical, f.erb_length, 0);
        if (f.erb_linear == kMapFailed) f.erb_linear = 0;
    }
}

// Some firmware states 1Eh for an entry that is really 1Fh bytes long. Without the correction
// FindSmbiosEntry would refuse it as too short.
std::uint32_t SmbiosLength(const std::uint8_t* entry) { return entry[5] == 0x1E ? 0x1F : entry[5]; }

void FindSmbiosEntry(FirmwareState& f) {
    const std::uint8_t* rom = FromLinear<std::uint8_t>(f.rom_linear);
    for (std::uint32_t at = 0; at + 16 <= kRomSize - 5; at += 16) {
        if (std::memcmp(rom + at, "_SM_", 4) != 0) continue;
        std::uint32_t length = SmbiosLength(rom + at);
        // The minimum of 1Fh also guarantees that the table length at 16h and the address at 18h,
        // which DetectPortable reads, are inside the mapping.
        if (length < 0x1F || at + length > kRomSize || Sum(rom + at, length) != 0) continue;
        f.smbios_linear = _MapPhysToLinear(kRomBase + at, length, 0);
        if (f.smbios_linear == kMapFailed) f.smbios_linear = 0;
        f.smbios_length = length;
        return;
    }
}

// The SMBIOS chassis types for portable, laptop, notebook and sub-notebook. A locked notebook
// reads 8Ah, which becomes 10 and counts.
bool PortableChassis(std::uint8_t type) {
    type &= 0x7F;  // bit 7 is the chassis lock
    return type == 8 || type == 9 || type == 10 || type == 14;
}

// Walks the mapped SIT from behind its signature and reports portable when a type-7 entry has 2 in
// its third data byte. An entry that would run past sit_mapped ends the walk with false.
bool DetectPortableFromSit(const FirmwareState& f) {
    if (f.sit_linear == 0 || f.sit_mapped < 4) return false;
    const std::uint8_t* sit = FromLinear<std::uint8_t>(f.sit_linear);
    if (std::memcmp(sit, "!SIT", 4) != 0) return false;
    for (std::uint32_t p = 4; p + 2 <= f.sit_mapped;) {
        std::uint8_t type = sit[p], length = sit[p + 1];
        if (type == 0 || length == 0 || p + 2 + length > f.sit_mapped) break;
        if (type == 7 && length > 3 && sit[p + 2 + 2] == 2) return true;
        p += 2u + length;
    }
    return false;
}

// SMBIOS decides when its entry was found, and the SIT is asked only when it was not. An SMBIOS
// table that can't be mapped therefore leaves the answer false without trying the SIT.
void DetectPortable(FirmwareState& f) {
    f.portable = false;
    if (f.smbios_linear == 0) {
        f.portable = DetectPortableFromSit(f);
        return;
    }
    const std::uint8_t* entry = FromLinear<std::uint8_t>(f.smbios_linear);
    std::uint32_t table = Dword(entry + 0x18), length = Word(entry + 0x16);
    std::uint32_t linear = length ? _MapPhysToLinear(table, length, 0) : kMapFailed;
    if (linear == kMapFailed) return;
    const std::uint8_t* t = FromLinear<std::uint8_t>(linear);
    for (std::uint32_t p = 0; p + 4 <= length;) {
        std::uint8_t type = t[p], formatted = t[p + 1];
        // A structure has a 4-byte header, so a smaller length means damaged data; stopping here
        // also keeps the walk from misreading what follows.
        if (formatted < 4 || p + formatted > length) break;
        if (type == 3) {
            // Only the first type-3 structure is considered. Byte 5 holds the chassis type and is
            // read only if the formatted part reaches that far.
            if (formatted > 5) f.portable = PortableChassis(t[p + 5]);
            break;
        }
        if (type == 127) break;
        // Strings follow the formatted part and end with two zero bytes. With p = 0, 18 formatted
        // bytes and "AB" behind them, the zeros are at 20 and 21, so the next structure starts at
        // 22. Without strings the two zeros come at once, giving 20.
        std::uint32_t q = p + formatted;
        while (q + 1 < length && !(t[q] == 0 && t[q + 1] == 0)) ++q;
        p = q + 2;
    }
    UnmapPhysToLinear(linear, length);
}

// Finds the "$PnP" structure and sets up a code and a data selector that are neighbours in the
// GDT. The pnp fields are set only when everything succeeded, so 0 in them means no usable entry.
void FindPnpBios(FirmwareState& f) {
    const std::uint8_t* rom = FromLinear<std::uint8_t>(f.rom_linear);
    for (std::uint32_t at = 0; at + 0x21 <= kRomSize; at += 16) {
        if (std::memcmp(rom + at, "$PnP", 4) != 0) continue;
        std::uint32_t length = rom[at + 5];
        // 17h bytes are needed for the fields read below: the last is the four-byte code base at
        // 13h.
        if (length < 0x17 || at + length > kRomSize || Sum(rom + at, length) != 0) continue;
        std::uint16_t offset = Word(rom + at + 0x11);
        std::uint32_t code_base = Dword(rom + at + 0x13);
        // Two consecutive selectors out of up to 30 trial ones.
        std::vector<std::uint16_t> trial;
        // The trial selectors are placeholders with base and limit 0; the chosen two get their
        // real descriptors further down.
        for (int i = 0; i < 30; ++i) {
            std::uint16_t s = NewSelector(0, 0, 0x93);
            if (s == 0) break;
            trial.push_back(s);
        }
        std::sort(trial.begin(), trial.end());
        std::size_t pick = trial.size();
        for (std::size_t i = 0; i + 1 < trial.size(); ++i)
            if (trial[i] + 8 == trial[i + 1]) {
                pick = i;
                break;
            }
        for (std::size_t i = 0; i < trial.size(); ++i)
            if (i != pick && i != pick + 1) _Free_GDT_Selector(trial[i], 0);
        // With no pair found, pick equals the size and matches no index, so the loop above has
        // already freed every trial selector.
        if (pick == trial.size()) return;
        std::uint32_t high, low;
        _BuildDescriptorDWORDs(code_base, 0xFFFF, 0x9F, 0, &high, &low);
        _SetDescriptor(trial[pick], high, low, 0);
        _BuildDescriptorDWORDs(0x400, 0xFFFF, 0x93, 0, &high, &low);
        _SetDescriptor(trial[pick + 1], high, low, 0);
        f.pnp_code_selector = trial[pick];
        f.pnp_data_selector = trial[pick + 1];
        f.pnp_entry_offset = offset;
        return;
    }
}

// Looks for a processor serial number, on Intel processors of signature 670h and up. Each early
// return leaves serial_number as it was, and the signature stays recorded even when it is too low.
void DetectProcessorFeatures(FirmwareState& f) {
    std::uint32_t r[4];
    if (!Cpuid(0, r)) return;  // no CPUID: nothing to learn
    char vendor[13] = {};
    // CPUID gives the vendor text in the order EBX, EDX, ECX, hence r[1], r[3], r[2].
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    if (std::strcmp(vendor, "GenuineIntel") != 0 || r[0] < 1 || !Cpuid(1, r)) return;
    // Drops the stepping and keeps family and model: 673h becomes 670h.
    f.signature = r[0] & 0xFF0;
    if (f.signature < 0x670) return;
    // Bit 18 reports the serial number directly. Without it, bit 5 must show that the processor
    // has MSRs before one is read.
    if (r[3] & (1u << 18)) {
        f.serial_number = true;
    } else if (r[3] & (1u << 5)) {
        std::uint64_t msr = 0;
        f.serial_number = ReadMsr(0x119, &msr) && (msr & (1u << 21)) != 0;  // a missing MSR answers false
    }
}

// Zeroing the field makes a repeated clean-up harmless, and a table that was not mapped is
// skipped.
void Unmap(std::uint32_t& linear, std::uint32_t size) {
    if (linear != 0) UnmapPhysToLinear(linear, size);
    linear = 0;
}

}  // namespace

// The state is built on the first call, and later calls return the same object.
FirmwareState& Firmware() {
    static FirmwareState state;
    return state;
}

void Debug(const char* text) { Out_Debug_String(text); }

// Only a failed ROM mapping stops the start-up, with error 50. Everything else is optional: a
// missing table or selector leaves its fields at zero and the result is still 0.
std::uint32_t BiosServicesInit() {
    FirmwareState& f = Firmware();
    // Starts from a clean state, so nothing found in an earlier load remains.
    f = FirmwareState{};
    f.rom_linear = _MapPhysToLinear(kRomBase, kRomSize, 0);
    if (f.rom_linear == kMapFailed) {
        f.rom_linear = 0;
        return 50;
    }
    f.eisa = std::memcmp(FromLinear<std::uint8_t>(f.rom_linear) + 0xFFD9, "EISA", 4) == 0;
    SetupBiosSelectors(f);
    Bios32Init(f);
    FindSmbiosEntry(f);
    DetectPortable(f);
    FindPnpBios(f);
    f.bus_lock = 0;
    RomFlashInit();
    DetectProcessorFeatures(f);
    return 0;
}

// Releases what BiosServicesInit took. Each mapping must be given back with the size it was made
// with, which is why the SIT uses sit_mapped and not sit_length.
void BiosServicesCleanup() {
    FirmwareState& f = Firmware();
    RomFlashCleanup();
    FreeSelectorsOf(0xFFFFFFFFu);
    FreeSelector(f.pnp_code_selector);
    FreeSelector(f.pnp_data_selector);
    FreeSelector(f.stub_selector);
    _HeapFree(f.stub, 0);
    f.stub = nullptr;
    Unmap(f.pci_linear, f.pci_length);
    Unmap(f.smbios_linear, f.smbios_length);
    Debug("QUILBRAX.VXD: [Release] Bios32CleanUp-> Virtual CLM Address");
    Unmap(f.clm_linear, f.clm_length);
    Debug("QUILBRAX.VXD: [Release] Bios32CleanUp-> Virtual DDC Extension");
    Unmap(f.ddc_linear, f.ddc_length);
    Debug("QUILBRAX.VXD: [Release] Bios32CleanUp-> Virtual SIT Address");
    Unmap(f.sit_linear, f.sit_mapped);
    Unmap(f.erb_linear, f.erb_length);
    Unmap(f.rom_linear, kRomSize);
    FreeSelector(f.code_selector);
    FreeSelector(f.data_selector);
    FreeSelector(f.stack_selector);
    _HeapFree(f.stack, 0);
    f.stack = nullptr;
    // Only the bits of ports 20h and 21h are restored; the other six keep their present values,
    // which may have changed since the load. With F4h in the map and FFh saved, the result is F7h.
    if (f.pic_ports_opened) {
        if (std::uint8_t* map = IoPermissionMap())
            map[0x20 / 8] = static_cast<std::uint8_t>((map[0x20 / 8] & ~0x03) | (f.pic_map_bits[0] & 0x03));
        f.pic_ports_opened = false;
    }
}

// Calls the "$CLM" service found at start-up. Calls take turns through bit 0 of bus_lock, as in
// LookUpService, and a caller sleeps while another holds it. With no service, AH comes back as
// 87h.
Regs32 Bios32(Regs32 in) {
    FirmwareState& f = Firmware();
    if (f.clm_entry == 0) {
        in.eax = (in.eax & 0xFFFF00FFu) | 0x8700;
        return in;
    }
    while (f.bus_lock & 1) Time_Slice_Sleep(1);
    f.bus_lock |= 1;
    Regs32 out;
    {
        bioscall::Guard guard(bioscall::kLevelProtected);
        out = FarCall(f.clm_entry, in);
    }
    f.bus_lock &= ~1u;
    return out;
}

// Runs the PCI service under a guard of the V86 level and does not take bus_lock. The guard lasts
// until the function returns, so it covers the whole call.
Regs32 PciEntry(Regs32 in) {
    FirmwareState& f = Firmware();
    if (f.pci_entry == 0) {
        in.eax = (in.eax & 0xFFFF00FFu) | 0x8100;  // no PCI BIOS: function not supported
        in.eflags |= kCarryFlag;
        return in;
    }
    bioscall::Guard guard(bioscall::kLevelV86);
    return FarCall(f.pci_entry, in);
}

namespace {

// Answers functions 1 and 2 with their own number and anything else with 0.
void ApiEntry(ClientRegs& client) {
    const std::uint32_t function = client.eax;
    client.eax = function == 1 ? 1 : function == 2 ? 2 : 0;
}

// Start-up and clean-up each have a static and a dynamic message, handled alike. Both request
// messages end in BiosServicesIoControl, whose second argument tells them apart; messages not
// listed return 0.
std::uint32_t ControlProc(std::uint32_t message, ControlRegs& regs) {
    switch (message) {
    case Device_Init:
    case Sys_Dynamic_Device_Init: return BiosServicesInit();
    case System_Exit:
    case Sys_Dynamic_Device_Exit: BiosServicesCleanup(); return 0;
    case W32_DeviceIoControl: {
        auto& p = *FromLinear<DIOCParams>(regs.esi);
        // The client registers are optional in both request forms; without them DS is passed as 0.
        const ClientRegs* client = p.internal1 ? FromLinear<ClientRegs>(p.internal1) : nullptr;
        return BiosServicesIoControl(p, false, client ? client->ds : 0);
    }
    case kDirectedSysControl: {
        if (regs.esi == 0) return 87;
        const ClientRegs* client = regs.edi ? FromLinear<ClientRegs>(regs.edi) : nullptr;
        return BiosServicesIoControl(*FromLinear<DIOCParams>(regs.esi), true, client ? client->ds : 0);
    }
    default: return 0;
    }
}

}  // namespace

}  // namespace quilbrax

extern "C" {
// The module description a system tool shows for the file.
__attribute__((visibility("default"))) extern const char QuilbraxDescription[];
const char QuilbraxDescription[] = "QUILBRAX.VXD: DOS386 Device";
}

VXD_DESCRIPTOR(QUILBRAX, "QUILBRAX", 1, 30, 0x3E2A, 0x80000000, quilbrax::ControlProc, quilbrax::ApiEntry,
               quilbrax::ApiEntry, nullptr);
