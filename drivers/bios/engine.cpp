// The BIOS call engines beyond nested V86: the real-mode queries run
// directly, the BIOS interrupt handlers entered in 16-bit protected mode,
// and the Plug and Play BIOS entry.
#include <cstring>

#include "quilbrax.h"

using namespace vmm;

namespace quilbrax {

namespace {

// Fixed entry points of the PC/AT BIOS in segment F000h; 0: take the vector.
constexpr std::uint16_t kBiosEntryTable[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0xE3FE, 0, 0xF859, 0xE82E, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Brackets one nested execution. The client's registers are saved before the nest begins and
// restored after it ends, so whatever a caller puts in Client() is undone at scope exit, and
// results have to be copied out before then.
struct Nested {
    explicit Nested(bool v86) {
        Save_Client_State(&saved);
        if (v86) Begin_Nest_V86_Exec();
        else Begin_Nest_Exec();
    }
    ~Nested() {
        End_Nest_Exec();
        Restore_Client_State(&saved);
    }
    ClientState saved;
};

// The two GDT slots at the stub's position, put back after the call.
struct SavedSlots {
    // The mask drops the selector's low three bits, leaving the descriptor's offset: 0x4B becomes
    // 0x48, and the slots are 0x48 and 0x50.
    explicit SavedSlots(std::uint16_t selector) : selector_(selector & 0xFFF8) {
        for (int i = 0; i < 2; ++i) ok_[i] = _GetDescriptor(selector_ + 8 * i, &high_[i], &low_[i]);
    }
    ~SavedSlots() {
        // A slot that could not be read is left alone, since there is nothing valid to write back.
        for (int i = 0; i < 2; ++i)
            if (ok_[i]) _SetDescriptor(selector_ + 8 * i, high_[i], low_[i], 0);
    }
    std::uint16_t selector_;
    bool ok_[2] = {};
    std::uint32_t high_[2] = {}, low_[2] = {};
};

}  // namespace

std::uint32_t GetSystemId(std::uint16_t* id, std::uint16_t function) {
    // EISA firmware is called in protected mode and answers in CX; otherwise the call runs in V86
    // mode and answers in BX. With carry set the result is 50 and *id stays unwritten.
    const bool protected_form = Firmware().eisa;
    Nested nest(!protected_form);
    Client().eax = function;
    // Interrupts enabled and carry clear, so a carry seen afterwards was set during the call.
    Client().eflags = 0x0202;
    Exec_Int(0x15);
    if (Client().eflags & kCarryFlag) return 50;
    *id = static_cast<std::uint16_t>(protected_form ? Client().ecx : Client().ebx);
    return 0;
}

bool GetSitPointer(std::uint32_t* pointer) {
    Nested nest(true);
    Client().eax = 0xE807;
    Client().eflags = 0x0202;
    Exec_Int(0x15);
    if (Client().eflags & kCarryFlag) return false;
    *pointer = ((Client().ebx & 0xFFFF) << 16) | Client().es;
    return *pointer != 0;
}

std::uint32_t CallBiosInterruptEntry(const BiosIntCallBlock& in, BiosIntCallBlock& out) {
    FirmwareState& f = Firmware();
    if (f.code_selector == 0 || f.stub == nullptr) return 5;
    // Interrupt 0x13, for example, gets 0xE3FE from the table. A zero entry, or a number of 32 and
    // up, takes the offset word of the real-mode vector: 0x10 reads it at address 0x40.
    std::uint16_t offset = in.interrupt < 32 ? kBiosEntryTable[in.interrupt] : 0;
    if (offset == 0) {
        std::uint16_t vector[2] = {};
        if (void* ivt = LinearToHost(in.interrupt * 4u, 4)) std::memcpy(vector, ivt, 4);
        offset = vector[0];
    }
    // No arguments are pushed on this path, so the stub's operand is zero. CallPmBiosEntry16
    // writes its frame size to the same bytes, so each call has to set them anew.
    std::uint32_t immediate = 0;
    std::memcpy(f.stub + 2, &immediate, 4);

    // Fields that the run does not write back, such as ds and es, keep the caller's values.
    out = in;
    {
        // Destructors run in reverse: the client state comes back first, then the two descriptors,
        // and the guard is released last.
        bioscall::Guard guard(bioscall::kLevelProtected);
        SavedSlots slots(f.stub_selector);
        std::memset(f.stack, 0, kPageSize);
        Nested nest(false);
        ClientRegs& c = Client();
        c.eax = in.eax, c.ebx = in.ebx, c.ecx = in.ecx, c.edx = in.edx, c.esi = in.esi, c.edi = in.edi;
        c.ds = in.ds ? in.ds : f.data_selector;
        c.es = in.es ? in.es : f.data_selector;
        c.ss = f.stack_selector;
        // One past the page's end, because the stack grows down and the first push lands in its
        // last bytes.
        c.esp = kPageSize;
        c.eflags = 0;
        Simulate_Far_Call(f.code_selector, offset);
        if (Resume_Exec()) {
            out.eax = c.eax, out.ebx = c.ebx, out.ecx = c.ecx, out.edx = c.edx, out.esi = c.esi, out.edi = c.edi;
            out.eflags = c.eflags;
        } else {
            // A fault is reported through eax and carry in the block; the function itself still
            // returns 0.
            out.eax = kBiosFaultedEax;
            out.eflags = kCarryFlag;
        }
    }
    return 0;
}

std::uint32_t CallPmBiosEntry16(PnpBiosCallFrame& frame) {
    FirmwareState& f = Firmware();
    if (f.pnp_code_selector == 0) return 1;
    // Starts nonzero so that a run that fails to resume ends as 50, like an error from the BIOS.
    std::uint16_t ax = 0xFFFF;
    {
        bioscall::Guard guard(bioscall::kLevelProtected);
        frame.words[3] = f.pnp_data_selector;
        std::memset(f.stack, 0, kPageSize);
        std::uint32_t frame_size = sizeof frame;
        std::memcpy(f.stub + 2, &frame_size, 4);
        Nested nest(false);
        // Pushed from last to first, so words[0] lies at the lowest address, next to the return
        // address of the far call.
        for (int i = 3; i >= 0; --i) Simulate_Push(frame.words[i]);
        Simulate_Far_Call(f.pnp_code_selector, f.pnp_entry_offset);
        if (Resume_Exec()) ax = static_cast<std::uint16_t>(Client().eax);
    }
    return ax == 0 ? 0 : 50;
}

}  // namespace quilbrax
