// Firmware calls as the BIOS-services driver and the machine-check driver
// make them: the system-wide BIOS-call guard, the check of a caller's data
// selector, and a real-mode interrupt run in nested V86 execution with the
// caller's data passed through V86MMGR translation buffers.
#pragma once

#include <cstdint>

#include "vmm.h"

namespace bioscall {

// Guard levels: nested V86 and PCI BIOS calls; protected-mode entries and
// the 32-bit service (these also mask the master PIC for the call).
inline constexpr int kLevelV86 = 2;
inline constexpr int kLevelProtected = 28;
// Whether level-28 calls mask the master PIC (the driver option's built-in value).
inline constexpr bool kMaskPic = true;

// A critical, must-complete section with a mutex of its own for one call;
// the PIC mask is put back and everything released when it goes out of
// scope, whichever way the call ends.
class Guard {
public:
    explicit Guard(int level);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    int level_;
    vmm::MUTEXHANDLE mutex_ = 0;
    std::uint8_t saved_mask_ = 0;
};

// True when `selector` is a present, writable data segment of a non-zero
// privilege level (never one of ring 0's own).
bool DataSelectorOk(std::uint16_t selector);

// The registers of a real-mode interrupt and the caller's data around it.
struct V86Call {
    std::uint32_t eax, ebx, ecx, edx, ds, es, edi, esi, eflags;
    std::uint32_t in_data, in_length;    // caller address, 0 = none
    std::uint32_t out_data, out_length;  // caller address, 0 = none
};

// Runs interrupt `vector` in nested V86 mode: the in-data and out-data are
// read from the caller, handed to the BIOS at DS:SI and ES:DI through
// translation buffers, and copied back to the caller afterwards. Answers 0,
// 8 when the translation area cannot hold the data (nothing copied) or 87
// when a caller range cannot be read or written.
std::uint32_t RunV86Interrupt(std::uint8_t vector, V86Call& call);

}  // namespace bioscall
