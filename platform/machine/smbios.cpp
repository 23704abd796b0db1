/*
 * Builds the SMBIOS structure table from the description and the firmware's facts, and the entry
 * point that describes the table. Each structure is filled in a Structure object, whose formatted
 * area holds string numbers while the texts wait in its set; AppendTo then closes it and adds it
 * to the table. Handles come from one running counter, so the order of the blocks decides them,
 * and structures that refer to others need those handles taken first. Damage asked for by the
 * description is done last, on the finished table. The entry point must be built after that,
 * because it records the table's final length.
 */
#include "smbios.h"

#include <algorithm>
#include <string>

#include "asset_tag.h"
#include "firmware_image.h"

namespace simpc::firmware {

namespace {

// One structure: its formatted area and its string set.
class Structure {
public:
    // The second byte, the length, stays 0 until AppendTo knows how long the formatted area has
    // become. Optional fields can thus be added by version without counting them.
    Structure(std::uint8_t type, std::uint16_t handle) { bytes_.u8(type).u8(0).u16(handle); }
    Bytes& f() { return bytes_; }
    // The number of a string in the set, 0 for an empty text (no string).
    std::uint8_t Str(const std::string& text) {
        // Numbers start at 1 in the order of the calls, and equal texts are stored twice under two
        // numbers. Calls have to come before AppendTo, which writes the set out.
        if (text.empty()) return 0;
        strings_.push_back(text);
        return static_cast<std::uint8_t>(strings_.size());
    }
    void AppendTo(SmbiosTable& table) {
        // The length covers the header and formatted area only; readers find the strings behind it
        // by their zero bytes.
        bytes_[1] = static_cast<std::uint8_t>(bytes_.size());
        Bytes all;
        all.append(bytes_.data());
        for (const std::string& s : strings_) all.text(s).u8(0);
        // A set ends in two zero bytes. The last string's own zero is one of them, so an empty set
        // needs this extra one: a bare header takes 4 + 2 = 6 bytes.
        if (strings_.empty()) all.u8(0);
        all.u8(0);
        table.bytes.insert(table.bytes.end(), all.data().begin(), all.data().end());
        table.count++;
        table.max_size = std::max<std::uint16_t>(table.max_size, static_cast<std::uint16_t>(all.size()));
    }

private:
    Bytes bytes_;
    std::vector<std::string> strings_;
};

// The power-of-two code of a size in MB for the legacy module structure.
std::uint8_t SizeCode(std::uint32_t mb) {
    if (mb == 0) return 0x7F;  // not installed
    // The loop finds the highest power of two that is not above the size: 64 MB gives 6, and 96 MB
    // is rounded down to 6 as well.
    std::uint8_t code = 0;
    while ((1u << (code + 1)) <= mb && code < 0x7C) ++code;
    return code;
}

// The cache configuration word: level, socketed no, internal, enabled, write-back.
std::uint16_t CacheConfig(int level, bool external) {
    // The level is stored less one in the low bits, so an internal L1 cache gives 0180h and an
    // internal L2 cache 0181h.
    return static_cast<std::uint16_t>((level - 1) | (external ? 0x20 : 0x00) | 0x80 | 0x100);
}

// Where each structure of a table starts.
std::vector<std::size_t> StructureStarts(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    // A start is taken only where a whole 4-byte header fits, since the length byte is read from
    // it.
    while (at + 4 <= bytes.size()) {
        starts.push_back(at);
        // The search for the double zero begins behind the formatted area, because the fields
        // themselves may hold zeros in a row. Without a double zero the walk runs to the end of
        // the bytes and stops.
        std::size_t next = at + bytes[at + 1];
        while (next + 1 < bytes.size() && !(bytes[next] == 0 && bytes[next + 1] == 0)) ++next;
        at = next + 2;
    }
    return starts;
}

// The description's damage: string sets emptied, the table cut inside a structure.
void Damage(const SmbiosDescription& d, SmbiosTable& table) {
    if (d.strings_missing) {
        // Only formatted areas are copied, each closed by an empty set. Their string numbers stay
        // as they were and now point at nothing; the structure count is unchanged.
        std::vector<std::uint8_t> kept;
        for (std::size_t at : StructureStarts(table.bytes)) {
            kept.insert(kept.end(), table.bytes.begin() + at, table.bytes.begin() + at + table.bytes[at + 1]);
            kept.push_back(0);
            kept.push_back(0);
        }
        table.bytes = std::move(kept);
    }
    // A negative type means no cut. The starts are worked out afresh here, since emptying the
    // string sets has moved the structures.
    if (d.table_ends_in >= 0) {
        for (std::size_t at : StructureStarts(table.bytes)) {
            // The first structure of the type is cut and the loop must end there, as later starts
            // lie beyond the new end. A processor structure of 35 bytes keeps 4 + 31 / 2 = 19.
            if (table.bytes[at] != d.table_ends_in) continue;
            // The header whole, half the formatted area: the rest runs past the table.
            table.bytes.resize(at + 4 + (table.bytes[at + 1] - 4) / 2);
            break;
        }
    }
}

}  // namespace

SmbiosTable BuildSmbiosTable(const MachineDescription& d, const FirmwareFacts& facts) {
    SmbiosTable table;
    // The minor version alone selects the longer layouts: v21 adds fields and whole structures,
    // v23 adds more fields and type 37.
    const bool v21 = d.smbios.minor >= 1;
    const bool v23 = d.smbios.minor >= 3;
    std::uint16_t next = 0;
    auto handle = [&] { return next++; };

    {  // Type 0: BIOS information.
        Structure s(0, handle());
        auto& f = s.f();
        // The SMBIOS section's own date goes before the BIOS date when it is given. E000h is the
        // segment where the BIOS begins.
        f.u8(s.Str(d.bios.vendor)).u8(s.Str(d.bios.version)).u16(0xE000)
            .u8(s.Str(d.smbios.bios_date.empty() ? d.bios.date : d.smbios.bios_date));
        // The ROM size is coded in 64 KB blocks less one, so 512 KB gives 7.
        f.u8(static_cast<std::uint8_t>(d.bios.rom_size_kb / 64 - 1));
        // ISA, PCI, Plug and Play, APM, flash, shadowing, CD and selectable
        // boot, EDD, the legacy INT 13h/5h/9h/14h/17h/10h services; EISA and
        // PC Card by the machine.
        std::uint32_t low = (1u << 4) | (1u << 7) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 15) |
                            (1u << 16) | (1u << 19) | (1u << 24) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 29) |
                            (1u << 30);
        if (d.eisa) low |= 1u << 6;
        // Chassis types 8 to 0Ah are portable, laptop and notebook, the ones given PC Card
        // support.
        if (d.chassis.type >= 0x08 && d.chassis.type <= 0x0A) low |= 1u << 8;
        f.u32(low).u32(0);
        if (v21) f.u8(0x03);  // ACPI, USB legacy
        if (v23) f.u8(0x01);  // BBS: the BIOS boot standard is supported
        s.AppendTo(table);
    }
    {  // Type 1: system information.
        Structure s(1, handle());
        auto& f = s.f();
        f.u8(s.Str(d.system.maker)).u8(s.Str(d.system.model)).u8(s.Str(d.system.version)).u8(s.Str(d.system.serial));
        if (v21) {
            f.append(d.system.uuid).u8(d.system.wake_up_type);
        }
        s.AppendTo(table);
    }
    {  // Type 2: base board.
        Structure s(2, handle());
        s.f().u8(s.Str(d.board.maker)).u8(s.Str(d.board.product)).u8(s.Str(d.board.version)).u8(s.Str(d.board.serial));
        s.AppendTo(table);
    }
    {  // Type 3: chassis.
        Structure s(3, handle());
        auto& f = s.f();
        f.u8(s.Str(d.chassis.maker.empty() ? d.system.maker : d.chassis.maker));
        // The lock shares the byte with the chassis type, as its top bit.
        f.u8(static_cast<std::uint8_t>(d.chassis.type | (d.chassis.lock ? 0x80 : 0)));
        f.u8(s.Str(d.chassis.version)).u8(s.Str(d.chassis.serial)).u8(s.Str(AssetTagSlot(InitialAssetTag(d))));
        if (v21) f.u8(0x03).u8(0x03).u8(0x03).u8(0x03);  // boot-up, power, thermal, security: safe / none
        s.AppendTo(table);
    }

    // Types 7 and 4: the caches first, so each processor names its handles.
    for (std::size_t i = 0; i < facts.processors.size(); ++i) {
        const ProcessorFacts& p = facts.processors[i];
        // FFFFh says that there is no such cache. It stays in place when the size is 0, as no type
        // 7 structure is made then.
        std::uint16_t l1 = 0xFFFF, l2 = 0xFFFF;
        // Writes one cache structure and returns its handle, which is next - 1 because handle()
        // has already moved the counter on. Types 0 to 3 take handles 0 to 3, so a first processor
        // with both caches has them at 4 and 5 and itself at 6.
        auto cache = [&](int level, std::uint16_t kb) {
            Structure s(7, handle());
            auto& f = s.f();
            f.u8(s.Str("L" + std::to_string(level) + " Cache")).u16(CacheConfig(level, false));
            // The maximum and the installed size are the same; with the top bit clear the unit is
            // 1 KB.
            f.u16(kb).u16(kb).u16(0x0020).u16(0x0020);  // synchronous SRAM
            if (v21) f.u8(0).u8(0x03).u8(0x05).u8(level == 1 ? 0x05 : 0x05);  // speed, no ECC, unified, 4-way
            s.AppendTo(table);
            return static_cast<std::uint16_t>(next - 1);
        };
        if (p.l1_cache_kb != 0) l1 = cache(1, p.l1_cache_kb);
        if (p.l2_cache_kb != 0) l2 = cache(2, p.l2_cache_kb);
        Structure s(4, handle());
        auto& f = s.f();
        f.u8(s.Str(p.socket)).u8(0x03).u8(p.smbios_family).u8(s.Str(p.manufacturer));
        f.u32(p.signature).u32(p.features).u8(s.Str(p.version)).u8(p.voltage);
        f.u16(p.external_clock_mhz).u16(p.max_speed_mhz).u16(p.current_speed_mhz);
        // 41h marks a filled socket with an enabled processor; an empty socket still gets its
        // structure, with 0 here.
        f.u8(p.populated ? 0x41 : 0x00).u8(p.upgrade);
        if (v21) f.u16(l1).u16(l2).u16(0xFFFF);
        if (v23) f.u8(0).u8(0).u8(0);
        s.AppendTo(table);
    }

    // Types 5 and 6: the memory controller and its module sockets.
    const auto& modules = facts.memory_modules;
    // One installed module with more total than data bits, such as 72 against 64, is enough to
    // report ECC for the whole array. Empty sockets do not count.
    const bool ecc = std::any_of(modules.begin(), modules.end(),
                                 [](const MemoryModuleFacts& m) { return m.size_mb != 0 && m.total_width > m.data_width; });
    const std::uint16_t controller = handle();
    const std::uint16_t first_module = next;
    // The controller lists its modules' handles before those structures exist, so a block is set
    // aside for them: with the controller at 7 and four sockets, the modules get 8 to 11 and next
    // becomes 12. Both loops below must number from first_module.
    next = static_cast<std::uint16_t>(next + modules.size());
    {
        Structure s(5, controller);
        auto& f = s.f();
        f.u8(ecc ? 0x06 : 0x03).u8(ecc ? 0x08 : 0x04).u8(0x03).u8(0x03);
        std::uint32_t largest = 1;
        for (const auto& m : modules) largest = std::max(largest, m.size_mb);
        // The largest supported module is reported as at least 256 MB, code 8; a 512 MB module
        // raises it to 9.
        f.u8(SizeCode(std::max<std::uint32_t>(largest, 256))).u16(0x0001).u16(0x0500).u8(0x02);
        f.u8(static_cast<std::uint8_t>(modules.size()));
        for (std::size_t i = 0; i < modules.size(); ++i) f.u16(static_cast<std::uint16_t>(first_module + i));
        if (v21) f.u8(ecc ? 0x08 : 0x04);
        s.AppendTo(table);
    }
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const MemoryModuleFacts& m = modules[i];
        Structure s(6, static_cast<std::uint16_t>(first_module + i));
        auto& f = s.f();
        // The type word is a set of bits: technology first, then SIMM or DIMM, then ECC. An SDRAM
        // DIMM with ECC gives 0400h + 0100h + 0040h = 0540h.
        std::uint16_t type = m.memory_type == 0x0F ? 0x0400 : m.memory_type == 0x07 ? 0x0010 : 0x0004;
        type |= m.form_factor == 0x03 ? 0x0080 : 0x0100;
        if (m.total_width > m.data_width) type |= 0x0040;
        // Two bank numbers share a byte, one in each half: the first socket has 01h, the second
        // 23h, the third 45h.
        f.u8(s.Str(m.socket)).u8(static_cast<std::uint8_t>(((i * 2) << 4) | (i * 2 + 1))).u8(static_cast<std::uint8_t>(m.speed_ns));
        f.u16(type).u8(SizeCode(m.size_mb)).u8(SizeCode(m.size_mb)).u8(0);
        s.AppendTo(table);
    }

    for (const SmbiosConnector& c : d.smbios.connectors) {  // Type 8
        Structure s(8, handle());
        s.f().u8(s.Str(c.internal)).u8(c.internal_type).u8(s.Str(c.external)).u8(c.external_type).u8(c.port_type);
        s.AppendTo(table);
    }
    for (const SmbiosSlot& slot : d.smbios.slots) {  // Type 9
        Structure s(9, handle());
        auto& f = s.f();
        f.u8(s.Str(slot.designation)).u8(slot.type).u8(slot.width).u8(slot.usage).u8(slot.length).u16(slot.id);
        f.u8(slot.characteristics1);
        if (v21) f.u8(slot.characteristics2);
        s.AppendTo(table);
    }
    if (!d.smbios.oem_strings.empty()) {  // Type 11
        Structure s(11, handle());
        s.f().u8(static_cast<std::uint8_t>(d.smbios.oem_strings.size()));
        // The numbers Str returns are not needed, because a type 11 structure holds just the count
        // and its strings are read in order.
        for (const std::string& text : d.smbios.oem_strings) s.Str(text);
        s.AppendTo(table);
    }

    if (v21) {
        // Types 16, 17, 19 and 20: the memory array, its devices and where they map.
        const std::uint16_t array = handle();
        {
            Structure s(16, array);
            s.f().u8(0x03).u8(0x03).u8(ecc ? 0x06 : 0x03).u32(std::uint32_t(d.bios.max_memory_mb) * 1024).u16(0xFFFE);
            s.f().u16(static_cast<std::uint16_t>(modules.size()));
            s.AppendTo(table);
        }
        std::vector<std::uint16_t> devices;
        for (const MemoryModuleFacts& m : modules) {
            Structure s(17, handle());
            // A handle is kept for empty sockets too, so that devices and modules share one index;
            // types 20 and 37 below rely on it.
            devices.push_back(static_cast<std::uint16_t>(next - 1));
            auto& f = s.f();
            // An empty socket is described with size 0 and unknown widths (FFFFh) in place of
            // being left out.
            f.u16(array).u16(0xFFFE).u16(m.size_mb ? m.total_width : 0xFFFF).u16(m.size_mb ? m.data_width : 0xFFFF);
            f.u16(static_cast<std::uint16_t>(m.size_mb)).u8(m.form_factor).u8(0).u8(s.Str(m.socket)).u8(s.Str(m.bank));
            f.u8(m.size_mb ? m.memory_type : 0x02).u16(m.size_mb ? m.type_detail : 0x0002);
            if (v23) {
                // The cycle time becomes a clock rate, 10 ns giving 100 MHz and 8 ns 125. The test
                // of speed_ns also keeps a zero from being divided by.
                const std::uint16_t mhz = m.size_mb && m.speed_ns ? static_cast<std::uint16_t>(1000 / m.speed_ns) : 0;
                f.u16(mhz).u8(s.Str(m.manufacturer)).u8(s.Str(m.serial)).u8(s.Str(m.asset_tag)).u8(s.Str(m.part_number));
            }
            s.AppendTo(table);
        }
        const std::uint32_t total_kb = static_cast<std::uint32_t>(d.memory_size >> 10);
        const std::uint16_t mapped = handle();
        {
            Structure s(19, mapped);
            // Addresses are in KB and the end is inclusive: 64 MB runs from 0 to 65535.
            s.f().u32(0).u32(total_kb - 1).u16(array).u8(static_cast<std::uint8_t>(std::max<std::size_t>(1, modules.size())));
            s.AppendTo(table);
        }
        // Installed modules are laid end to end in socket order and empty ones take no space.
        // Sockets of 64, 0 and 128 MB map to 0-65535 and 65536-196607 KB.
        std::uint32_t start = 0;
        for (std::size_t i = 0; i < modules.size(); ++i) {
            if (modules[i].size_mb == 0) continue;
            Structure s(20, handle());
            const std::uint32_t kb = modules[i].size_mb * 1024;
            s.f().u32(start).u32(start + kb - 1).u16(devices[i]).u16(mapped).u8(1).u8(0).u8(0);
            start += kb;
            s.AppendTo(table);
        }
        if (v23) {  // Type 37: the memory channel that carries the devices.
            Structure s(37, handle());
            s.f().u8(0x02).u8(static_cast<std::uint8_t>(devices.size())).u8(static_cast<std::uint8_t>(devices.size()));
            for (std::uint16_t device : devices) s.f().u8(1).u16(device);
            s.AppendTo(table);
        }
        {  // Type 32: system boot, no errors.
            Structure s(32, handle());
            s.f().zeros(6).u8(0);
            s.AppendTo(table);
        }
    }

    {  // Type 207: the maker's record of the cover removal (flags, packed stamp).
        Structure s(207, handle());
        // This record is written whether or not the cover facts are marked present.
        s.f().u8(facts.cover.flags).u32(facts.cover.stamp);
        s.AppendTo(table);
    }
    {  // Type 127: end of table.
        Structure s(127, handle());
        s.AppendTo(table);
    }
    // The damage has to wait until every structure is in, since it walks the finished bytes.
    Damage(d.smbios, table);
    return table;
}

std::vector<std::uint8_t> BuildSmbiosEntry(const SmbiosTable& table, std::uint32_t table_address,
                                           std::uint8_t major, std::uint8_t minor) {
    Bytes e;
    e.text("_SM_").u8(0).u8(0x1F).u8(major).u8(minor).u16(table.max_size).u8(0).zeros(5);
    e.text("_DMI_").u8(0).u16(static_cast<std::uint16_t>(table.bytes.size())).u32(table_address).u16(table.count);
    // Major and minor share one byte, so version 2.3 gives 23h.
    e.u8(static_cast<std::uint8_t>((major << 4) | (minor & 0x0F)));
    // The inner checksum comes first, because the outer one covers all 31 bytes, this byte
    // included. The inner span is the 15 bytes from 10h, where the checksum byte at 15h has index
    // 5.
    e[0x15] = Checksum(std::span<const std::uint8_t>(e.data()).subspan(0x10, 15), 5);
    e[0x04] = Checksum(e.data(), 4);
    return e.data();
}

}  // namespace simpc::firmware
