/*
 * Runs firmware calls for the drivers: a guard that serialises them, a check of a caller's data
 * selector, and a real-mode interrupt with data copied both ways. RunV86Interrupt stages the
 * caller's ranges in local vectors, hands them to translation buffers, swaps in the client
 * registers, then undoes those steps in reverse. It takes no Guard itself.
 */
#include "bios_call.h"

#include <vector>

namespace bioscall {

namespace {

constexpr std::uint32_t kBlockFlags = vmm::Block_Svc_Ints | vmm::Block_Enable_Ints;
constexpr std::uint32_t kMutexMustComplete = 0x1;
constexpr std::uint16_t kPicMaskPort = 0x21;

std::uint32_t Boost(int level) {
    if (level == 0) return 0;
    if (level == 1) return 0x100000;  // critical-section boost
    return 0x400000;                  // time-critical boost
}

}  // namespace

Guard::Guard(int level) : level_(level) {
    vmm::Begin_Critical_Section(kBlockFlags);
    vmm::_EnterMustComplete();
    mutex_ = vmm::_CreateMutex(Boost(level), kMutexMustComplete);
    if (mutex_ != 0) vmm::_EnterMutex(mutex_, kBlockFlags);
    if (kMaskPic && level_ > 27) {
        // The old mask has to be read before 0xFF masks every line, since the destructor writes
        // this value back.
        saved_mask_ = static_cast<std::uint8_t>(vmm::InPort(kPicMaskPort, 1));
        vmm::OutPort(kPicMaskPort, 1, 0xFF);
    }
}

Guard::~Guard() {
    if (kMaskPic && level_ > 27) vmm::OutPort(kPicMaskPort, 1, saved_mask_);
    if (mutex_ != 0) {
        vmm::_LeaveMutex(mutex_);
        vmm::_DestroyMutex(mutex_);
    }
    vmm::_LeaveMustComplete();
    vmm::End_Critical_Section();
}

bool DataSelectorOk(std::uint16_t selector) {
    std::uint32_t high = 0, low = 0;
    // Masking off the privilege and table bits refuses selectors 0 to 7 before any descriptor
    // lookup.
    if ((selector & 0xFFF8) == 0 || !vmm::_GetDescriptor(selector, &high, &low)) return false;
    const bool present = (high & 0x8000) != 0;
    const bool segment = (high & 0x1000) != 0;  // S: code or data, not a system descriptor
    const bool code = (high & 0x0800) != 0;
    const bool writable = (high & 0x0200) != 0;
    const std::uint32_t dpl = (high >> 13) & 3;
    // A high dword of 0x00CFF300 passes with dpl 3; 0x00CF9300 differs only in dpl 0 and is
    // refused.
    return present && segment && !code && writable && dpl != 0;
}

std::uint32_t RunV86Interrupt(std::uint8_t vector, V86Call& call) {
    const bool has_in = call.in_data != 0 && call.in_length != 0;
    const bool has_out = call.out_data != 0 && call.out_length != 0;
    // Summed in 64 bits: lengths 0xFFFFFFFF and 2 would wrap to 1 in 32 bits and pass the limit.
    const std::uint64_t total = (has_in ? std::uint64_t(call.in_length) : 0) + (has_out ? call.out_length : 0);
    if (total > vmm::kTranslationArea) return 8;
    std::vector<std::uint8_t> in(has_in ? call.in_length : 0), out(has_out ? call.out_length : 0);
    if (has_in && !vmm::CopyFromCaller(call.in_data, in.data(), call.in_length)) return 87;
    // The out range is read first because all of it is copied back later; bytes the BIOS leaves
    // alone keep the caller's contents.
    if (has_out && !vmm::CopyFromCaller(call.out_data, out.data(), call.out_length)) return 87;

    std::uint32_t in_v86 = 0, out_v86 = 0, granted = 0;
    bool short_grant = false;
    if (has_in) {
        in_v86 = vmm::V86MMGR_Allocate_Buffer(call.in_length, in.data(), &granted);
        short_grant = in_v86 == 0 || granted != call.in_length;
    }
    bool out_taken = false;
    if (has_out && !short_grant) {
        out_v86 = vmm::V86MMGR_Allocate_Buffer(call.out_length, out.data(), &granted);
        out_taken = true;
        short_grant = out_v86 == 0 || granted != call.out_length;
    }
    if (short_grant) {
        if (out_taken) vmm::V86MMGR_Free_Buffer(0, nullptr);
        if (has_in) vmm::V86MMGR_Free_Buffer(0, nullptr);
        return 8;
    }
    if (has_in) {
        // The buffer address is segment:offset in one dword: 0x12340010 gives DS 0x1234 and SI
        // 0x0010, with the upper half of ESI kept.
        call.ds = in_v86 >> 16;
        call.esi = (call.esi & 0xFFFF0000u) | (in_v86 & 0xFFFF);
    }
    if (has_out) {
        call.es = out_v86 >> 16;
        call.edi = (call.edi & 0xFFFF0000u) | (out_v86 & 0xFFFF);
    }

    vmm::ClientState saved;
    vmm::Save_Client_State(&saved);
    vmm::Begin_Nest_V86_Exec();
    vmm::ClientRegs& c = vmm::Client();
    c.eax = call.eax, c.ebx = call.ebx, c.ecx = call.ecx, c.edx = call.edx;
    c.esi = call.esi, c.edi = call.edi, c.eflags = call.eflags;
    c.ds = static_cast<std::uint16_t>(call.ds), c.es = static_cast<std::uint16_t>(call.es);
    vmm::Exec_Int(vector);
    // Results must be taken before Restore_Client_State puts the interrupted client's registers
    // back.
    call.eax = c.eax, call.ebx = c.ebx, call.ecx = c.ecx, call.edx = c.edx;
    call.esi = c.esi, call.edi = c.edi, call.eflags = c.eflags;
    call.ds = c.ds, call.es = c.es;
    vmm::End_Nest_Exec();
    vmm::Restore_Client_State(&saved);

    // Buffers go back in the reverse order of their allocation.
    if (has_out) vmm::V86MMGR_Free_Buffer(call.out_length, out.data());
    if (has_in) vmm::V86MMGR_Free_Buffer(call.in_length, in.data());
    bool copied = true;
    // In-data goes back too, as the BIOS may have changed it. The call stands left of `&& copied`,
    // so a failed first copy does not skip the second.
    if (has_in) copied = vmm::CopyToCaller(call.in_data, in.data(), call.in_length) && copied;
    if (has_out) copied = vmm::CopyToCaller(call.out_data, out.data(), call.out_length) && copied;
    return copied ? 0 : 87;
}

}  // namespace bioscall
