/*
 * Models PCI configuration space as a 256-byte image per function with a matching mask of writable
 * bits. Add builds both from a function's facts. Software reaches them in two ways: Serve answers
 * PCI BIOS calls, and Attach puts the address and data ports on the machine. Both end in Read and
 * Write, which look the function up through Find, so mirrored functions and absent devices behave
 * alike on either path. The port path also depends on address_, which must be written before the
 * data ports select a register.
 */
#include "pci.h"

#include <algorithm>
#include <cstring>

#include "machine.h"

namespace simpc {

namespace {

void Put8(std::array<std::uint8_t, 256>& a, int at, std::uint8_t v) { a[at] = v; }
// Low byte first, the order in which Read puts the bytes together again.
void Put16(std::array<std::uint8_t, 256>& a, int at, std::uint16_t v) {
    a[at] = static_cast<std::uint8_t>(v);
    a[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::array<std::uint8_t, 256>& a, int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) a[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// PCI BIOS return codes.
constexpr std::uint8_t kSuccessful = 0x00;
constexpr std::uint8_t kFuncNotSupported = 0x81;
constexpr std::uint8_t kBadVendorId = 0x83;
constexpr std::uint8_t kDeviceNotFound = 0x86;
constexpr std::uint8_t kBadRegisterNumber = 0x87;
constexpr std::uint8_t kBufferTooSmall = 0x89;

}  // namespace

// Builds the image and mask locally and then stores them, so adding the same bus, device and
// function again replaces the earlier entry and whatever was written to it.
void PciBus::Add(const PciFunctionFacts& f) {
    Function fn;
    auto& s = fn.space;
    auto& w = fn.writable;
    Put16(s, 0x00, f.vendor_id);
    Put16(s, 0x02, f.device_id);
    Put16(s, 0x04, 0x0007);  // I/O, memory and bus master enabled by the BIOS
    Put16(s, 0x06, 0x0280);  // medium DEVSEL timing, fast back-to-back capable
    Put8(s, 0x08, f.revision);
    // The 24-bit class code is split with its lowest byte first: 010180h gives 80h, 01h, 01h at
    // 09h-0Bh.
    Put8(s, 0x09, static_cast<std::uint8_t>(f.class_code));
    Put8(s, 0x0A, static_cast<std::uint8_t>(f.class_code >> 8));
    Put8(s, 0x0B, static_cast<std::uint8_t>(f.class_code >> 16));
    Put8(s, 0x0D, 0x20);     // latency timer
    // Bit 7 is dropped here because it is worked out below from the functions actually added.
    Put8(s, 0x0E, f.header_type & 0x7F);
    // Bits outside the mask keep their value on a write: FFFFh written to the command register
    // reads back as 0147h.
    Put16(w, 0x04, 0x0147);  // I/O, memory, master, parity, SERR
    w[0x0C] = 0xFF;          // cache line size
    w[0x0D] = 0xFF;          // latency timer

    // A plain device has six BARs, a PCI bridge two and a CardBus bridge one; further entries in
    // f.bars are ignored.
    const int bar_count = f.header_type == 0 ? 6 : f.header_type == 1 ? 2 : 1;
    for (int i = 0; i < bar_count && i < static_cast<int>(f.bars.size()); ++i) {
        const auto& bar = f.bars[static_cast<std::size_t>(i)];
        // An unused BAR keeps its place, since the register offset comes from the index.
        if (bar.size == 0) continue;
        const int at = 0x10 + 4 * i;
        // The minimum keeps the address clear of the low flag bits. Sizes must be powers of two,
        // because size - 1 serves as a mask.
        const std::uint32_t size = std::max<std::uint32_t>(bar.size, bar.io ? 4u : 16u);
        const std::uint32_t flags = bar.io ? 1u : (bar.prefetchable ? 8u : 0u);
        Put32(s, at, (bar.base & ~(size - 1)) | flags);
        // This mask makes BAR sizing work. A 256-byte I/O BAR at E000h starts as E001h; after
        // software writes FFFFFFFFh it reads FFFFFF01h, and the lowest address bit that sticks,
        // bit 8, gives the size.
        Put32(w, at, ~(size - 1) & (bar.io ? 0xFFFFFFFCu : 0xFFFFFFF0u));
    }
    if (f.header_type == 0) {
        Put16(s, 0x2C, f.subsystem_vendor_id);
        Put16(s, 0x2E, f.subsystem_id);
        if (f.rom_size != 0) {
            // The ROM BAR: address bits above the size, and the enable bit.
            const std::uint32_t size = std::max<std::uint32_t>(f.rom_size, 2048);
            // The enable bit starts clear, so the ROM is off until software sets bit 0. With a
            // size of 8000h, writing all ones reads back FFFF8001h.
            Put32(s, 0x30, f.rom_base & ~(size - 1));
            Put32(w, 0x30, (~(size - 1) & 0xFFFFF800u) | 1u);
        }
        Put8(s, 0x3E, f.min_grant);
        Put8(s, 0x3F, f.max_latency);
    } else if (f.header_type == 1) {
        Put8(s, 0x18, f.bus);
        Put8(s, 0x19, f.secondary_bus);
        Put8(s, 0x1A, f.subordinate_bus);
        // The bus numbers and the latency timer after them are writable. New numbers change what
        // LastBus reports, but Find goes by the stored keys, so functions behind the bridge do not
        // move.
        w[0x18] = w[0x19] = w[0x1A] = w[0x1B] = 0xFF;
        if (f.rom_size != 0) {
            const std::uint32_t size = std::max<std::uint32_t>(f.rom_size, 2048);
            // Same rule as the ROM BAR of a plain device, but a bridge header has it at 38h.
            Put32(s, 0x38, f.rom_base & ~(size - 1));
            Put32(w, 0x38, (~(size - 1) & 0xFFFFF800u) | 1u);
        }
    } else if (f.header_type == 2) {
        Put8(s, 0x18, f.bus);
        Put8(s, 0x19, f.secondary_bus);
        Put8(s, 0x1A, f.subordinate_bus);
        w[0x18] = w[0x19] = w[0x1A] = w[0x1B] = 0xFF;
        Put16(s, 0x40, f.subsystem_vendor_id);
        Put16(s, 0x42, f.subsystem_id);
    }
    Put8(s, 0x3C, f.interrupt_line);
    Put8(s, 0x3D, f.interrupt_pin);
    // The interrupt line is plain storage for software; the pin beside it gets no write mask.
    w[0x3C] = 0xFF;

    const std::uint32_t key = Key(f.bus, f.device, f.function);
    functions_[key] = fn;

    // Function 0 announces the others through bit 7 of its header type.
    if (f.function != 0) {
        // Together with the other branch this makes the order of Add calls irrelevant: a later
        // function marks function 0, and a later function 0 looks for those already there.
        if (Function* first = Find(f.bus, f.device, 0)) first->space[0x0E] |= 0x80;
    } else {
        for (int other = 1; other < 8; ++other) {
            // Counts real functions and not mirrors, so a mirrored device with function 0 alone
            // still shows a single-function header.
            if (functions_.count(Key(f.bus, f.device, other)) != 0) functions_[key].space[0x0E] |= 0x80;
        }
    }
    if (f.mirrored && f.function == 0) {
        // Functions 1-7 are aliases of function 0. A real function with the same key wins, because
        // Find searches functions_ first.
        for (int other = 1; other < 8; ++other) mirrors_[Key(f.bus, f.device, other)] = key;
    }
}

const PciBus::Function* PciBus::Find(int bus, int device, int function) const {
    // The limits are those of the 8-bit bus, 5-bit device and 3-bit function fields of a key.
    if (bus < 0 || bus > 255 || device < 0 || device > 31 || function < 0 || function > 7) return nullptr;
    std::uint32_t key = Key(bus, device, function);
    auto it = functions_.find(key);
    if (it != functions_.end()) return &it->second;
    auto mirror = mirrors_.find(key);
    if (mirror != mirrors_.end()) {
        // The alias leads to function 0's own entry, so a write through a mirror changes function
        // 0.
        it = functions_.find(mirror->second);
        if (it != functions_.end()) return &it->second;
    }
    return nullptr;
}

PciBus::Function* PciBus::Find(int bus, int device, int function) {
    // Reuses the const lookup. Casting const away is valid because this overload is called on a
    // non-const bus.
    return const_cast<Function*>(static_cast<const PciBus&>(*this).Find(bus, device, function));
}

std::uint8_t PciBus::LastBus() const {
    std::uint8_t last = 0;
    for (const auto& [key, fn] : functions_) {
        last = std::max<std::uint8_t>(last, static_cast<std::uint8_t>(key >> 8));
        // A bridge's subordinate bus counts even if nothing sits on it. The header test matters:
        // in a type 0 header, 1Ah is part of a BAR, not a bus number.
        if ((fn.space[0x0E] & 0x7F) != 0) last = std::max(last, fn.space[0x1A]);
    }
    return last;
}

// Keys hold the bus from bit 8 up, the device in bits 3-7 and the function in bits 0-2: bus 1,
// device 4, function 2 is 122h. Mirrors are not listed.
std::vector<std::uint32_t> PciBus::Functions() const {
    std::vector<std::uint32_t> keys;
    for (const auto& [key, fn] : functions_) keys.push_back(key);
    return keys;
}

bool PciBus::Present(int bus, int device, int function) const { return Find(bus, device, function) != nullptr; }

// An absent function or a range past byte 255 reads as all ones of the given width, as on a real
// bus. Width is expected to be 1, 2 or 4; alignment is not checked here.
std::uint32_t PciBus::Read(int bus, int device, int function, int reg, int width) const {
    const std::uint32_t ones = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
    const Function* fn = Find(bus, device, function);
    if (fn == nullptr || reg < 0 || reg + width > 256) return ones;
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(fn->space[reg + i]) << (8 * i);
    return value;
}

void PciBus::Write(int bus, int device, int function, int reg, int width, std::uint32_t value) {
    Function* fn = Find(bus, device, function);
    if (fn == nullptr || reg < 0 || reg + width > 256) return;
    for (int i = 0; i < width; ++i) {
        const std::uint8_t mask = fn->writable[reg + i];
        const std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
        // Read-only bits come from the old byte and writable ones from the new. Working by bytes
        // lets narrow writes obey the same masks.
        fn->space[reg + i] = static_cast<std::uint8_t>((fn->space[reg + i] & ~mask) | (byte & mask));
    }
}

// Hands out a copy, so later writes do not show in it.
std::optional<std::array<std::uint8_t, 256>> PciBus::Space(int bus, int device, int function) const {
    const Function* fn = Find(bus, device, function);
    if (fn == nullptr) return std::nullopt;
    return fn->space;
}

// AL picks the call, and arguments and results travel in the registers. The caller supplies the
// routing table and IRQ bitmap, which are used by call 0Eh alone.
void PciBus::Serve(BiosCall& call, const std::vector<std::uint8_t>& routing_entries, std::uint16_t exclusive_irqs) {
    BiosRegisters& r = call.regs;
    const int bus = r.bh();
    // BL packs device and function, so 3Ah is device 7, function 2. Calls that search or report
    // ignore these values.
    const int device = r.bl() >> 3;
    const int function = r.bl() & 7;
    const int reg = r.di();
    // The status goes in AH, and carry is set for every code but success.
    auto done = [&](std::uint8_t status) {
        r.set_ah(status);
        r.set_carry(status != kSuccessful);
    };
    // DI can hold up to FFFFh, so the end is checked as well as the alignment.
    auto aligned = [&](int width) { return reg % width == 0 && reg + width <= 256; };
    switch (r.al()) {
        case 0x01:  // installation check: mechanism #1, version 2.10
            r.edx = 0x20494350;  // "PCI "
            r.set_al(0x01);
            r.set_bh(0x02);
            r.set_bl(0x10);
            r.set_cl(LastBus());
            done(kSuccessful);
            return;
        case 0x02: {  // find device: CX device, DX vendor, SI index
            if (r.dx() == 0xFFFF) return done(kBadVendorId);
            int index = r.si();
            for (const auto& [key, fn] : functions_) {
                // The index drops only when vendor and device both match, since && stops earlier
                // otherwise. SI = 1 thus passes over the first match and answers the second.
                // Mirrors are not visited, so they do not count as matches.
                if (Read(key >> 8, (key >> 3) & 31, key & 7, 0, 2) == r.dx() &&
                    Read(key >> 8, (key >> 3) & 31, key & 7, 2, 2) == r.cx() && index-- == 0) {
                    r.set_bh(static_cast<std::uint8_t>(key >> 8));
                    // The low byte of a key already has the device and function layout BL needs.
                    r.set_bl(static_cast<std::uint8_t>(key));
                    return done(kSuccessful);
                }
            }
            return done(kDeviceNotFound);
        }
        case 0x03: {  // find class code: ECX class, SI index
            int index = r.si();
            for (const auto& [key, fn] : functions_) {
                // The dword at 08h has the revision in its low byte; the shift leaves the class
                // code, so 06040002h compares as 060400h. The top byte of ECX is ignored.
                if ((Read(key >> 8, (key >> 3) & 31, key & 7, 8, 4) >> 8) == (r.ecx & 0xFFFFFF) && index-- == 0) {
                    r.set_bh(static_cast<std::uint8_t>(key >> 8));
                    r.set_bl(static_cast<std::uint8_t>(key));
                    return done(kSuccessful);
                }
            }
            return done(kDeviceNotFound);
        }
        case 0x08: case 0x09: case 0x0A: {
            const int width = r.al() == 0x08 ? 1 : r.al() == 0x09 ? 2 : 4;
            if (!aligned(width)) return done(kBadRegisterNumber);
            // An absent function is no error here: the call succeeds and answers all ones, which
            // is how callers probe for devices.
            const std::uint32_t value = Read(bus, device, function, reg, width);
            if (width == 1) r.set_cl(static_cast<std::uint8_t>(value));
            else if (width == 2) r.set_cx(static_cast<std::uint16_t>(value));
            else r.ecx = value;
            return done(kSuccessful);
        }
        case 0x0B: case 0x0C: case 0x0D: {
            const int width = r.al() == 0x0B ? 1 : r.al() == 0x0C ? 2 : 4;
            if (!aligned(width)) return done(kBadRegisterNumber);
            const std::uint32_t value = width == 1 ? r.cl() : width == 2 ? r.cx() : r.ecx;
            // Success is reported even if the function is absent or the mask keeps the bits
            // unchanged.
            Write(bus, device, function, reg, width, value);
            return done(kSuccessful);
        }
        case 0x0E: {
            // ES:DI names the buffer descriptor: {u16 size, u16 offset,
            // u16 segment} in real mode, {u16 size, u32 offset, u16
            // selector} in the 32-bit form. BX answers the exclusive-IRQ
            // bitmap; a buffer too small gets 89h and the size needed.
            const bool flat = call.addressing.flat;
            std::array<std::uint8_t, 8> head{};
            std::span<std::uint8_t> descriptor(head.data(), flat ? 8 : 6);
            if (!call.Read(r.es, r.edi, descriptor)) return done(kBadRegisterNumber);
            const std::uint16_t size = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
            std::uint32_t offset = static_cast<std::uint32_t>(head[2] | (head[3] << 8));
            std::uint16_t segment = static_cast<std::uint16_t>(head[4] | (head[5] << 8));
            // The 32-bit form puts the offset's upper half where the real-mode segment was. Bytes
            // 00 01 00 20 03 00 08 00 mean size 100h, offset 32000h, selector 8.
            if (flat) {
                offset |= static_cast<std::uint32_t>(head[4] << 16 | head[5] << 24);
                segment = static_cast<std::uint16_t>(head[6] | (head[7] << 8));
            }
            const std::uint16_t needed = static_cast<std::uint16_t>(routing_entries.size());
            const std::array<std::uint8_t, 2> answer{static_cast<std::uint8_t>(needed), static_cast<std::uint8_t>(needed >> 8)};
            // The needed size is written back before the comparison, so a caller whose buffer is
            // too small learns how much to provide and can call again.
            if (!call.Write(r.es, r.edi, answer)) return done(kBadRegisterNumber);
            if (size < needed) return done(kBufferTooSmall);
            // An empty table skips the copy, so the buffer address is not touched then.
            if (needed != 0 && !call.Write(segment, offset, routing_entries)) return done(kBadRegisterNumber);
            r.set_bx(exclusive_irqs);
            return done(kSuccessful);
        }
        default:
            return done(kFuncNotSupported);
    }
}

void PciBus::Attach(Machine& machine) {
    // The handlers capture this, so the bus must stay alive and at the same address while the
    // machine can call them.
    machine.OnPorts(0xCF8, 4, PortHandler{
        [this](std::uint16_t port, int width) -> std::uint32_t {
            // The address register answers to dword access at CF8h alone; narrower or offset reads
            // give ones, and such writes are dropped.
            if (port == 0xCF8 && width == 4) return address_;
            return 0xFFFFFFFFu;
        },
        [this](std::uint16_t port, int width, std::uint32_t value) {
            // Keeps the enable bit, bus, device, function and dword register. Reserved bits and
            // the low two read back as zero: FFFFFFFFh becomes 80FFFFFCh.
            if (port == 0xCF8 && width == 4) address_ = value & 0x80FFFFFCu;
        }});
    // Splits the latched address, with the port adding the byte offset: 80003940h read at CFEh is
    // bus 0, device 7, function 1, register 42h. With the enable bit clear it returns false and
    // leaves the outputs unset.
    auto decoded = [this](std::uint16_t port, int& bus, int& device, int& function, int& reg) {
        if ((address_ & 0x80000000u) == 0) return false;
        bus = static_cast<int>((address_ >> 16) & 0xFF);
        device = static_cast<int>((address_ >> 11) & 0x1F);
        function = static_cast<int>((address_ >> 8) & 7);
        reg = static_cast<int>((address_ & 0xFC) + (port - 0xCFC));
        return true;
    };
    machine.OnPorts(0xCFC, 4, PortHandler{
        [this, decoded](std::uint16_t port, int width) -> std::uint32_t {
            int bus, device, function, reg;
            // The four variables have values only after decoded returns true, so the disabled case
            // must leave before Read.
            if (!decoded(port, bus, device, function, reg)) return width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
            return Read(bus, device, function, reg, width);
        },
        [this, decoded](std::uint16_t port, int width, std::uint32_t value) {
            int bus, device, function, reg;
            if (decoded(port, bus, device, function, reg)) Write(bus, device, function, reg, width, value);
        }});
}

}  // namespace simpc
