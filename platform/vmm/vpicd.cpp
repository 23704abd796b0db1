// The virtual interrupt controller's lines: handlers per IRQ, the physical
// mask, end of interrupt, and delivery on a ring-0 thread.
#include "vpicd.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kernel.h"
#include "vmm.h"

namespace vmm {

namespace {

struct Handler {
    std::uint32_t handle;
    VPICD_IRQ_Descriptor descriptor;
};

struct Line {
    std::vector<Handler> handlers;  // oldest first
    bool masked = true;
    bool in_service = false;
    std::uint32_t pending = 0;  // raised while masked or in service
};

std::array<Line, 16>& Lines() {
    static std::array<Line, 16> lines;
    return lines;
}
std::uint32_t g_next_handle = 0xC3000000u;

Line* LineOf(std::uint32_t handle, std::size_t* index = nullptr) {
    for (auto& line : Lines())
        for (std::size_t i = 0; i < line.handlers.size(); ++i)
            if (line.handlers[i].handle == handle) {
                if (index) *index = i;
                return &line;
            }
    return nullptr;
}

void Deliver(std::uint8_t irq);

void DeliverNext(std::uint8_t irq) {
    Line& line = Lines()[irq];
    if (line.masked || line.in_service || line.pending == 0 || line.handlers.empty()) return;
    --line.pending;
    line.in_service = true;
    kernel::Run([irq] { Deliver(irq); });
}

void Deliver(std::uint8_t irq) {
    Line& line = Lines()[irq];
    Cli();
    bool claimed = false;
    // A copy: a handler may give its line back while it runs.
    auto handlers = line.handlers;
    for (auto it = handlers.rbegin(); it != handlers.rend() && !claimed; ++it)
        if (LineOf(it->handle)) claimed = it->descriptor.hw_int_proc(it->handle, it->descriptor.reference);
    // Nobody's: the controller ends it so the line is not stuck.
    if (!claimed) line.in_service = false;
    DeliverNext(irq);
}

}  // namespace

std::uint32_t VPICD_Virtualize_IRQ(const VPICD_IRQ_Descriptor& d) {
    if (d.irq >= 16 || d.hw_int_proc == nullptr) return 0;
    Line& line = Lines()[d.irq];
    bool shared = d.options & VPICD_OPT_CAN_SHARE;
    for (const Handler& h : line.handlers)
        if (!shared || !(h.descriptor.options & VPICD_OPT_CAN_SHARE)) return 0;
    std::uint32_t handle = g_next_handle += 4;
    line.handlers.push_back({handle, d});
    return handle;
}

void VPICD_Force_Default_Behavior(std::uint32_t irq_handle) {
    std::size_t index = 0;
    if (Line* line = LineOf(irq_handle, &index)) line->handlers.erase(line->handlers.begin() + index);
}

void VPICD_Physically_Unmask(std::uint32_t irq_handle) {
    Line* line = LineOf(irq_handle);
    if (!line) return;
    line->masked = false;
    DeliverNext(static_cast<std::uint8_t>(line - Lines().data()));
}

void VPICD_Physically_Mask(std::uint32_t irq_handle) {
    if (Line* line = LineOf(irq_handle)) line->masked = true;
}

void VPICD_Phys_EOI(std::uint32_t irq_handle) {
    Line* line = LineOf(irq_handle);
    if (!line) return;
    line->in_service = false;
    DeliverNext(static_cast<std::uint8_t>(line - Lines().data()));
}

void vpicd::Raise(std::uint8_t irq) {
    // A line nobody has virtualized goes unheard.
    if (irq >= 16 || Lines()[irq].handlers.empty()) return;
    ++Lines()[irq].pending;
    DeliverNext(irq);
}

}  // namespace vmm
