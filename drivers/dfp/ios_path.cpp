// The IOS path: an own command goes to the system's IDE port driver as an
// IOS request (function 2Bh) and the caller waits for its completion.
#include <cstring>

#include "nimbarko.h"

using namespace vmm;

namespace nimbarko {

namespace {

constexpr std::uint32_t kIopExtra = 204;  // the IOP and its IOR
constexpr std::uint32_t kIorOffset = 100;

struct Completion {
    bool done = false;
};

void Completed(IOR* ior) {
    auto* c = FromLinear<Completion>(ior->callback_reference);
    c->done = true;
    _SignalID(Linear(c));
}

}  // namespace

std::uint8_t SendIosCommand(DCB* dcb, IdeRegisters* regs, std::uint32_t data, bool receive, std::uint8_t* error) {
    *error = 0;
    ILB& ilb = *Registration().ilb;
    ISP_Create_Iop create{};
    create.header.function = ISP_CREATE_IOP;
    create.size = dcb->expansion_length + kIopExtra;
    create.delta_to_ior = dcb->expansion_length + kIorOffset;
    create.flags = ISP_M_FL_MUST_SUCCEED;
    if (ilb.service_request) ilb.service_request(&create.header);
    // Nothing was sent: the registers are still the caller's, not an answer.
    if (create.header.result != 0 || create.iop == 0) return kLockFailed;
    auto* ior = FromLinear<IOR>(create.iop + create.delta_to_ior);
    std::memset(ior, 0, sizeof *ior);
    ior->function = IOR_ATA_COMMAND;
    ior->flags = IORF_ATA_COMMAND | (data ? (receive ? IORF_DATA_IN : IORF_DATA_OUT) : 0);
    ior->transfer_count = data ? 1 : 0;
    ior->buffer = data;
    ior->task_file = Linear(regs);
    ior->unit = dcb->unit;
    Completion completion;
    ior->callback = Completed;
    ior->callback_reference = Linear(&completion);
    IOS_SendCommand(ior, dcb);
    // The port driver may finish later, on its interrupt.
    while (!completion.done) _BlockOnID(Linear(&completion), Block_Svc_Ints | Block_Poll);
    std::uint16_t ior_status = ior->status;
    ISP_Dealloc_Mem dealloc{};
    dealloc.header.function = ISP_DEALLOC_MEM;
    dealloc.address = create.iop;
    ilb.service_request(&dealloc.header);
    if (ior_status == IORS_TIME_OUT) return kNoDriveOrNoInterrupt;
    if (ior_status != IORS_SUCCESS) return kDriveError;
    if (regs->command & 0x01) {
        *error = regs->features;
        return kDriveError;
    }
    return kDone;
}

}  // namespace nimbarko
