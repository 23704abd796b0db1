// Nested execution: the simulated firmware's handlers run on the calling
// thread's client registers, with V86 (segment:offset) or protected-mode
// (selector through the GDT) addressing; and V86MMGR's translation buffers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host.h"
#include "kernel.h"
#include "machine.h"
#include "state.h"
#include "firmware_access.h"
#include "vmm.h"

namespace vmm {

using kernel::State;

// The reference points into the current State(), so a change through it is what the next Exec_Int
// or Resume_Exec hands to the firmware.
ClientRegs& Client() { return State().client; }

void Save_Client_State(ClientState* buffer) {
    if (buffer) *buffer = State().client;
}

void Restore_Client_State(const ClientState* buffer) {
    if (buffer) State().client = *buffer;
}

// The innermost entry decides the addressing: V86 begun first and protected mode inside it means
// selectors until End_Nest_Exec pops back to V86.
void Begin_Nest_V86_Exec() { State().nest.push_back(true); }
void Begin_Nest_Exec() { State().nest.push_back(false); }

// Besides leaving the block, this drops words that Simulate_Push queued and no Resume_Exec took,
// so they cannot become parameters of a later call. An unmatched call pops nothing.
void End_Nest_Exec() {
    auto& s = State();
    if (!s.nest.empty()) s.nest.pop_back();
    s.pushed.clear();
}

namespace {

// Outside any nested block the answer is V86.
bool InV86() {
    auto& s = State();
    return s.nest.empty() || s.nest.back();
}

// The stack registers are not carried over, here or in FromBios, so a firmware call leaves the
// client's ss and esp as they were.
simpc::BiosRegisters ToBios(const ClientRegs& c) {
    simpc::BiosRegisters r;
    r.eax = c.eax, r.ebx = c.ebx, r.ecx = c.ecx, r.edx = c.edx;
    r.esi = c.esi, r.edi = c.edi, r.ebp = c.ebp, r.eflags = c.eflags;
    r.ds = c.ds, r.es = c.es, r.fs = c.fs, r.gs = c.gs;
    return r;
}

void FromBios(const simpc::BiosRegisters& r, ClientRegs& c) {
    c.eax = r.eax, c.ebx = r.ebx, c.ecx = r.ecx, c.edx = r.edx;
    c.esi = r.esi, c.edi = r.edi, c.ebp = r.ebp, c.eflags = r.eflags;
    c.ds = r.ds, c.es = r.es, c.fs = r.fs, c.gs = r.gs;
}

// Protected-mode addressing: the selector's base and limit from the GDT.
bool Resolve(std::uint16_t selector, std::uint32_t offset, std::size_t size, std::uint32_t* linear) {
    std::uint32_t base, limit;
    if (!DescriptorRange(selector, &base, &limit)) return false;
    // The limit is the last valid offset, and subtracting instead of adding avoids a 32-bit wrap.
    // With limit FFFFh and offset FFF0h, a size of 10h passes (15 is not above 15) and 11h is
    // refused. An empty range is refused too.
    if (size == 0 || offset > limit || size - 1 > limit - offset) return false;
    *linear = base + offset;
    return true;
}

// Machine memory directly; anything else is the caller's.
bool Access(bool write, std::uint32_t linear, void* buffer, std::size_t size) {
    if (void* p = LinearToHost(linear, static_cast<std::uint32_t>(size))) {
        if (write)
            std::memcpy(p, buffer, size);
        else
            std::memcpy(buffer, p, size);
        return true;
    }
    return write ? CopyToCaller(linear, buffer, static_cast<std::uint32_t>(size))
                 : CopyFromCaller(linear, buffer, static_cast<std::uint32_t>(size));
}

// With flat set, the selector is ignored and the offset is already the linear address. Both
// functions capture the flag by value, so they stay valid after this returns.
simpc::BiosAddressing MakeAddressing(bool flat) {
    simpc::BiosAddressing a;
    a.flat = flat;
    a.read = [flat](std::uint16_t selector, std::uint32_t offset, std::span<std::uint8_t> out) {
        std::uint32_t linear = offset;
        return (flat || Resolve(selector, offset, out.size(), &linear)) &&
               Access(false, linear, out.data(), out.size());
    };
    a.write = [flat](std::uint16_t selector, std::uint32_t offset, std::span<const std::uint8_t> in) {
        std::uint32_t linear = offset;
        return (flat || Resolve(selector, offset, in.size(), &linear)) &&
               Access(true, linear, const_cast<std::uint8_t*>(in.data()), in.size());
    };
    return a;
}

const simpc::BiosAddressing& ProtectedMode() {
    static const simpc::BiosAddressing addressing = MakeAddressing(false);
    return addressing;
}

const simpc::BiosAddressing& CurrentAddressing() {
    return InV86() ? host::Machine().RealMode() : ProtectedMode();
}

// The protected-mode entry of the Plug and Play BIOS, from its header.
std::uint32_t PnpEntry() {
    simpc::Machine& m = host::Machine();
    std::uint32_t header = m.FirmwareLayout().pnp;
    if (header == 0) return 0;
    // 17h bytes reach just to the end of the 32-bit base at 13h. A base of F0000h with offset
    // 1234h gives F1234h; zero means there is no header or it could not be read.
    std::uint8_t bytes[0x17];
    if (!m.ReadPhysical(header, bytes)) return 0;
    std::uint16_t offset;
    std::uint32_t base;
    std::memcpy(&offset, bytes + 0x11, 2);
    std::memcpy(&base, bytes + 0x13, 4);
    return base + offset;
}

}  // namespace

const simpc::BiosAddressing& SelectorAddressing() { return ProtectedMode(); }

const simpc::BiosAddressing& FlatAddressing() {
    static const simpc::BiosAddressing addressing = MakeAddressing(true);
    return addressing;
}

std::uint32_t PnpProtectedEntry() { return PnpEntry(); }

// The handler works on a copy of the client registers, written back afterwards, so its results and
// flags are what the driver reads from Client().
void Exec_Int(std::uint8_t vector) {
    auto& c = State().client;
    simpc::BiosRegisters r = ToBios(c);
    if (InV86())
        host::Machine().Interrupt(vector, r);
    else
        host::Machine().Interrupt(vector, r, ProtectedMode());
    FromBios(r, c);
}

void Simulate_Push(std::uint16_t word) { State().pushed.push_back(word); }

// Nothing runs yet: the target is kept until Resume_Exec, which reads it as segment or selector by
// the mode in force then.
void Simulate_Far_Call(std::uint16_t segment, std::uint32_t offset) {
    State().far_segment = segment;
    State().far_offset = offset;
}

namespace {

// Whether the 16-bit stack below the entry's stack pointer holds only zeros
// (a caller that clears its private stack before each call).
bool StackClear(const ClientRegs& c) {
    std::uint32_t base, limit;
    // Bytes 0 to esp - 1 are examined, so esp - 1 must lie within the limit. Zero is ruled out
    // first, since the subtraction would wrap.
    if (!DescriptorRange(c.ss, &base, &limit) || c.esp == 0 || c.esp - 1 > limit) return false;
    const auto* stack = static_cast<const std::uint8_t*>(LinearToHost(base, c.esp));
    return stack != nullptr && std::all_of(stack, stack + c.esp, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool Resume_Exec() {
    auto& s = State();
    // Noted before the target is looked up, so an entry that is then refused counts as well.
    if (!InV86()) host::Machine().NoteFirmwareEntry(InterruptsEnabled(), InCriticalSection(), StackClear(s.client));
    std::uint32_t linear;
    if (InV86()) {
        // Real-mode arithmetic with the offset cut to 16 bits: F000h:FFF0h becomes FFFF0h.
        linear = std::uint32_t(s.far_segment) * 16 + (s.far_offset & 0xFFFF);
    } else {
        std::uint32_t base, limit;
        if (!DescriptorRange(s.far_segment, &base, &limit) || s.far_offset > limit) return false;
        linear = base + s.far_offset;
    }
    std::vector<std::uint16_t> pushed;
    // Taking the words out of the shared state makes them serve one call, even one refused below.
    // The failed selector lookup above returns earlier and leaves them for End_Nest_Exec.
    pushed.swap(s.pushed);
    simpc::Machine& m = host::Machine();
    if (!pushed.empty()) {
        // Stack parameters: the Plug and Play entry's calling convention. The
        // words were pushed last parameter first.
        if (linear != PnpEntry()) return false;
        // Walking backwards puts the first parameter at the front, low byte first: pushes of 0002h
        // and then 0001h give 01 00 02 00, as they would lie on the stack.
        std::vector<std::uint8_t> frame;
        for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) {
            frame.push_back(static_cast<std::uint8_t>(*it));
            frame.push_back(static_cast<std::uint8_t>(*it >> 8));
        }
        std::uint16_t ax = m.CallPnp(frame, CurrentAddressing());
        // This path returns its result in AX alone; the upper half of eax and the other client
        // registers keep their values.
        s.client.eax = (s.client.eax & 0xFFFF0000u) | ax;
        return true;
    }
    simpc::BiosRegisters r = ToBios(s.client);
    if (!m.CallEntry(linear, r, CurrentAddressing())) return false;
    FromBios(r, s.client);
    return true;
}

// ---- V86MMGR translation buffers -------------------------------------------

namespace {

struct TranslationArea {
    std::uint32_t physical = 0;
    std::uint32_t used = 0;
    std::vector<std::uint32_t> sizes;  // a stack, as V86MMGR keeps it
};

TranslationArea& Area() {
    static TranslationArea area = [] {
        TranslationArea a;
        _PageAllocate(kTranslationArea / kPageSize, kBelow1MbPages, PAGEZEROINIT, &a.physical);
        return a;
    }();
    return area;
}

}  // namespace

std::uint32_t V86MMGR_Allocate_Buffer(std::uint32_t size, const void* source, std::uint32_t* granted) {
    TranslationArea& a = Area();
    // The grant shrinks to what is left: with 100h bytes free, a request for 300h gets 100h.
    // Callers must look at *granted before they rely on the size.
    std::uint32_t give = std::min(size, kTranslationArea - a.used);
    if (granted) *granted = give;
    if (a.physical == 0) return 0;
    std::uint32_t physical = a.physical + a.used;
    void* p = LinearToHost(physical, std::max<std::uint32_t>(give, 1));
    if (source != nullptr && give > 0) std::memcpy(p, source, give);
    a.used += give;
    a.sizes.push_back(give);
    // The result packs segment and offset: physical 12345h becomes 1234h:0005h, returned as
    // 12340005h. Memory below 1 MB keeps the segment within 16 bits.
    return ((physical >> 4) << 16) | (physical & 0xF);
}

// Buffers go back in reverse order of allocation, since the latest grant is the one released. The
// size limits just the copy back: with 200h granted and 80h given here, 80h bytes reach dest and
// all 200h are freed.
void V86MMGR_Free_Buffer(std::uint32_t size, void* dest) {
    TranslationArea& a = Area();
    if (a.sizes.empty()) return;
    std::uint32_t give = a.sizes.back();
    a.sizes.pop_back();
    a.used -= give;
    if (dest != nullptr) std::memcpy(dest, LinearToHost(a.physical + a.used, std::max<std::uint32_t>(give, 1)), std::min(size, give));
}

}  // namespace vmm
