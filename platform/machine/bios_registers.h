// The register set a BIOS call takes and answers. No x86 code runs: a BIOS
// interrupt, a 32-bit service call or a protected-mode entry call is served
// by C++ handlers that read and write this set, and buffers the call names
// (ES:DI, DS:SI, ...) are reached through the call's addressing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace simpc {

struct BiosRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    std::uint32_t esi = 0, edi = 0, ebp = 0;
    std::uint32_t eflags = 0x0202;  // IF and the reserved bit 1
    std::uint16_t ds = 0, es = 0, fs = 0, gs = 0;

    static constexpr std::uint32_t kCarry = 0x0001;
    static constexpr std::uint32_t kZero = 0x0040;

    std::uint16_t ax() const { return static_cast<std::uint16_t>(eax); }
    std::uint16_t bx() const { return static_cast<std::uint16_t>(ebx); }
    std::uint16_t cx() const { return static_cast<std::uint16_t>(ecx); }
    std::uint16_t dx() const { return static_cast<std::uint16_t>(edx); }
    std::uint16_t si() const { return static_cast<std::uint16_t>(esi); }
    std::uint16_t di() const { return static_cast<std::uint16_t>(edi); }
    std::uint8_t al() const { return static_cast<std::uint8_t>(eax); }
    std::uint8_t ah() const { return static_cast<std::uint8_t>(eax >> 8); }
    std::uint8_t bl() const { return static_cast<std::uint8_t>(ebx); }
    std::uint8_t bh() const { return static_cast<std::uint8_t>(ebx >> 8); }
    std::uint8_t cl() const { return static_cast<std::uint8_t>(ecx); }
    std::uint8_t ch() const { return static_cast<std::uint8_t>(ecx >> 8); }
    std::uint8_t dl() const { return static_cast<std::uint8_t>(edx); }
    std::uint8_t dh() const { return static_cast<std::uint8_t>(edx >> 8); }

    static void SetWord(std::uint32_t& reg, std::uint16_t v) { reg = (reg & 0xFFFF0000u) | v; }
    static void SetLow(std::uint32_t& reg, std::uint8_t v) { reg = (reg & 0xFFFFFF00u) | v; }
    static void SetHigh(std::uint32_t& reg, std::uint8_t v) { reg = (reg & 0xFFFF00FFu) | (std::uint32_t(v) << 8); }
    void set_ax(std::uint16_t v) { SetWord(eax, v); }
    void set_bx(std::uint16_t v) { SetWord(ebx, v); }
    void set_cx(std::uint16_t v) { SetWord(ecx, v); }
    void set_dx(std::uint16_t v) { SetWord(edx, v); }
    void set_si(std::uint16_t v) { SetWord(esi, v); }
    void set_di(std::uint16_t v) { SetWord(edi, v); }
    void set_al(std::uint8_t v) { SetLow(eax, v); }
    void set_ah(std::uint8_t v) { SetHigh(eax, v); }
    void set_bl(std::uint8_t v) { SetLow(ebx, v); }
    void set_bh(std::uint8_t v) { SetHigh(ebx, v); }
    void set_cl(std::uint8_t v) { SetLow(ecx, v); }
    void set_ch(std::uint8_t v) { SetHigh(ecx, v); }
    void set_dl(std::uint8_t v) { SetLow(edx, v); }
    void set_dh(std::uint8_t v) { SetHigh(edx, v); }

    bool carry() const { return (eflags & kCarry) != 0; }
    void set_carry(bool on) { eflags = on ? (eflags | kCarry) : (eflags & ~kCarry); }

    // The BIOS conventions for an answer: CF clear and AH = 0, or CF set
    // with AH = the error code (86h: function not supported).
    void Succeed() { set_carry(false); set_ah(0); }
    void Fail(std::uint8_t ah_code) { set_carry(true); set_ah(ah_code); }
};

inline constexpr std::uint8_t kBiosUnsupported = 0x86;

// How the addresses in a call's registers are read. Real mode (a nested V86
// call) takes segment * 16 + offset into physical memory; a 32-bit service
// call passes flat addresses; a 16-bit protected-mode call passes selectors
// that the caller's own translation resolves.
struct BiosAddressing {
    // True for the 32-bit service forms: far pointers inside buffers are
    // 32-bit offsets with a 16-bit selector, and offsets are not cut to 16 bits.
    bool flat = false;
    // Copies between the caller's memory at segment:offset and a buffer;
    // false when the range is not readable or writable.
    std::function<bool(std::uint16_t segment, std::uint32_t offset, std::span<std::uint8_t> out)> read;
    std::function<bool(std::uint16_t segment, std::uint32_t offset, std::span<const std::uint8_t> in)> write;
};

// One call as a handler sees it.
struct BiosCall {
    BiosRegisters& regs;
    const BiosAddressing& addressing;

    bool Read(std::uint16_t segment, std::uint32_t offset, std::span<std::uint8_t> out) const {
        return addressing.read && addressing.read(segment, offset, out);
    }
    bool Write(std::uint16_t segment, std::uint32_t offset, std::span<const std::uint8_t> in) const {
        return addressing.write && addressing.write(segment, offset, in);
    }
};

using BiosHandler = std::function<void(BiosCall&)>;

}  // namespace simpc
