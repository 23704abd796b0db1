// VPICD: drivers virtualize a hardware interrupt line and hear it on a
// ring-0 thread. Several drivers may share a line; the newest handler hears
// it first and answers whether the interrupt was its own.
#pragma once

#include <cstdint>

namespace vmm {

// The hardware interrupt procedure: true claims the interrupt (carry clear),
// false passes it to the next handler on the line.
using VPICD_HW_Int_Proc = bool (*)(std::uint32_t irq_handle, void* reference);

inline constexpr std::uint16_t VPICD_OPT_CAN_SHARE = 0x0002;

struct VPICD_IRQ_Descriptor {
    std::uint16_t irq = 0;
    std::uint16_t options = 0;
    VPICD_HW_Int_Proc hw_int_proc = nullptr;
    void* reference = nullptr;
    std::uint32_t iret_time_out_ms = 500;
};

// The IRQ handle, 0 when the line cannot be had (taken without sharing, or
// out of range): the service's carry.
std::uint32_t VPICD_Virtualize_IRQ(const VPICD_IRQ_Descriptor& descriptor);
// Gives the line back (the handler is heard no more).
void VPICD_Force_Default_Behavior(std::uint32_t irq_handle);
void VPICD_Physically_Unmask(std::uint32_t irq_handle);
void VPICD_Physically_Mask(std::uint32_t irq_handle);
void VPICD_Phys_EOI(std::uint32_t irq_handle);

namespace vpicd {
// A device raised its line: heard by the line's handlers on a ring-0
// thread once the line is unmasked and the last interrupt was ended.
void Raise(std::uint8_t irq);
}  // namespace vpicd

}  // namespace vmm
