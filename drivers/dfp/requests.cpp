// DeviceIoControl: the request checks, the version and drive-letter
// answers, the event registration, and the two command paths.
#include <cstdio>
#include <cstring>

#include "nimbarko.h"

using namespace vmm;

namespace nimbarko {

namespace {

// Answers the DeviceIoControl codes: IoControl wraps the parameters in a Request and hands it to a
// handler. Version, drive-letter and event requests are answered from the driver state in D().
// Command requests are checked first, then go through RunLocked to RunOwnCommand under the channel
// mutex, or through IosSmart to SendIosCommand, as DirectPath() decides. On either way the request
// and its data are locked before the command starts and unlocked after it. The return value is a
// Win32 error code; the finer driver status goes into the caller's output block.
constexpr std::uint32_t kErrorInvalidFunction = 1;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kSectorSize = 512;

// Turns the linear addresses in the parameters into pointers. It checks nothing itself, so a
// handler tests the addresses and sizes before it reads or writes through in() or out().
struct Request {
    DIOCParams& p;
    std::uint8_t* in() const { return FromLinear<std::uint8_t>(p.lpvInBuffer); }
    std::uint8_t* out() const { return FromLinear<std::uint8_t>(p.lpvOutBuffer); }
    void Returned(std::uint32_t bytes) const { *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = bytes; }
};

// The initializer is positional, so the order here must follow the field order of TaskFile. The
// reserved byte of the registers is dropped.
TaskFile FromRegs(const IdeRegisters& r) {
    return {r.features, r.sector_count, r.sector_number, r.cylinder_low, r.cylinder_high, r.drive_head, r.command};
}

void NotSupported(const char* routine, std::uint32_t drive) {
    char line[96];
    std::snprintf(line, sizeof line, "NIMBARKO.VXD: [Error] %s(Drive Number %08X ) <- NOT SUPPORTED", routine, drive);
    Out_Debug_String(line);
}

// The drive is there and its channel can take an own command (direct path).
std::uint8_t ChannelReady(std::uint32_t drive) {
    // The index is not bounded here and RunLocked will enter c.mutex, so callers refuse drives
    // above 3 first and call this before RunLocked. Drive 3, for instance, is channel 1, presence
    // bit 1.
    DfpChannel& c = D().channels[drive / 2];
    if (!(c.presence & (1u << (drive % 2)))) return kNoDriveOrNoInterrupt;
    if (c.flags & kHookFailed) return kInterruptHookFailed;
    // ClaimDcb creates the mutex only after the interrupt hook succeeded; without one there is
    // nothing for RunLocked to enter.
    if (c.mutex == 0) return kNoDriveOrNoInterrupt;
    return kDone;
}

std::uint32_t GetVersion(const Request& r) {
    // The status pointer is set only when the output has exactly the size of a DfpStatus, so a
    // refused request writes its status only into a block of that size.
    DfpStatus* status = r.p.cbOutBuffer == sizeof(DfpStatus) ? reinterpret_cast<DfpStatus*>(r.out()) : nullptr;
    if (r.p.lpvOutBuffer == 0 || !status || r.p.lpvInBuffer == 0 || r.p.cbInBuffer != sizeof(VersionBlock)) {
        if (status) status->status = kBadBuffer;
        return kErrorNotSupported;
    }
    // The version block is answered in the caller's input buffer; the output carries just the
    // status.
    auto& v = *reinterpret_cast<VersionBlock*>(r.in());
    v.version = 1;
    v.revision = 0;
    v.capabilities = 7;
    // The first pair of channels comes from the copy that SignalConfigChange last stored, while
    // the other three bytes are computed from the present state.
    v.map01 = D().map01;
    v.map23 = MapByte(2);
    v.map45 = MapByte(4);
    v.map67 = MapByte(6);
    status->status = kDone;
    status->error = 0;
    r.Returned(sizeof(VersionBlock));
    return 0;
}

std::uint32_t SmartGetVersion(const Request& r) {
    // A missing output buffer counts as size 0, which fails the check below and also keeps the
    // refusal from writing a status.
    const std::uint32_t out = r.p.lpvOutBuffer ? r.p.cbOutBuffer : 0;
    if ((out != 24 && out != 16) || r.p.lpvInBuffer == 0 || r.p.cbInBuffer != sizeof(GetVersionParams)) {
        if (out == 16) reinterpret_cast<SendCmdOut*>(r.out())->status.driver_error = kBadBuffer;
        else if (out >= sizeof(DriverStatus)) r.out()[0] = kBadBuffer;
        return kErrorNotSupported;
    }
    // Two layouts are accepted: with 24 output bytes the version data goes to the output, with 16
    // it goes back into the input buffer and the output holds a SendCmdOut with the status.
    auto& v = *reinterpret_cast<GetVersionParams*>(out == 24 ? r.out() : r.in());
    v.version = 1;
    v.revision = 0;
    v.device_map = D().map01;
    v.capabilities = 7;
    if (out == 16) reinterpret_cast<SendCmdOut*>(r.out())->status.driver_error = kDone;
    r.Returned(24);
    return 0;
}

std::uint32_t GetDriveLetters(const Request& r) {
    if (r.p.lpvInBuffer == 0 || r.p.cbInBuffer != 1 || r.p.lpvOutBuffer == 0 || r.p.cbOutBuffer != 4)
        return kErrorInvalidFunction;
    const std::uint8_t drive = r.in()[0];
    // Two drives per channel make 16 drive numbers, 0 to 15; the test must come before the number
    // is used as an index.
    if (drive >= 2 * kChannels) return kErrorInvalidFunction;
    DCB* dcb = D().channels[drive / 2].dcb[drive % 2];
    if (dcb == nullptr) return kErrorInvalidFunction;
    // One bit per letter number, so 2 and 3 together give 0x0C. Numbers from 26 up count as no
    // letter and add nothing, which also keeps the shift within 32 bits.
    auto bit = [](std::uint8_t letter) { return letter < 26 ? 1u << letter : 0u; };
    std::uint32_t mask = 0;
    // Without a chain of logical DCBs the drive's own letter counts. With one, the walk starts at
    // the first logical DCB and the physical one's letter is left out.
    if (dcb->next_logical == nullptr)
        mask = bit(dcb->drive_letter);
    else
        for (DCB* l = dcb->next_logical; l; l = l->next_logical) mask |= bit(l->drive_letter);
    std::memcpy(r.out(), &mask, 4);
    r.Returned(4);
    return 0;
}

// A ring-0 event handle is one VWIN32 can wait on; a look that takes a
// signal gives it back.
bool IsEventHandle(std::uint32_t handle) {
    // The zero timeout makes this a poll that does not block. Result 0 means the wait took a
    // signal, so it is set again for whoever is really waiting.
    std::uint32_t result = _VWIN32_WaitSingleObject(handle, 0, false);
    if (result == 0) _VWIN32_SetWin32Event(handle);
    return result != kWaitFailed;
}

std::uint32_t RegisterConfigEvent(const Request& r) {
    if (r.p.lpvInBuffer == 0 || r.p.cbInBuffer != 4 || r.p.lpvOutBuffer == 0 || r.p.cbOutBuffer != 4)
        return kErrorInvalidFunction;
    std::uint32_t handle;
    std::memcpy(&handle, r.in(), 4);
    // The new handle is tested before the old one is closed, so a bad handle leaves the present
    // registration as it was. kNoEvent skips the test and serves to unregister.
    if (handle != kNoEvent && !IsEventHandle(handle)) return kErrorInvalidHandle;
    std::uint32_t previous = D().config_event;
    if (previous != kNoEvent) _VWIN32_CloseVxDHandle(previous);
    std::memcpy(r.out(), &previous, 4);
    D().config_event = handle;
    r.Returned(4);
    return 0;
}

// ---- the direct path ------------------------------------------------------

// One own command on channel 0 or 1 under the channel mutex; the status and
// error land in `status_at` (two bytes).
std::uint32_t RunLocked(std::uint32_t drive, const TaskFile& t, std::uint32_t transfer_flags, std::uint32_t request,
                        std::uint32_t request_size, std::uint32_t data, std::uint8_t* status_at) {
    DfpChannel& c = D().channels[drive / 2];
    // The mutex is held from here until the outcome is copied out, because c.status and c.error
    // belong to the channel and the next command would overwrite them.
    _EnterMutex(c.mutex, Block_Svc_Ints | Block_Poll);
    status_at[0] = status_at[1] = 0;
    std::uint32_t alias = 0, request_pages = 0, data_pages = 0;
    std::uint8_t status = kDone;
    // The request is locked first, and the data only when the command reads some. Both calls write
    // `alias`, so after the second it is the data's alias, the only one used. A failed lock skips
    // the command and leaves its reason in `status`, with the error byte still 0.
    if (LockBuffer(request, request_size, &alias, &request_pages, &status) &&
        (!(transfer_flags & kReadsData) || LockBuffer(data, kSectorSize, &alias, &data_pages, &status))) {
        RunOwnCommand(drive / 2, t, transfer_flags, transfer_flags & kReadsData ? alias : 0);
        status = c.status;
        status_at[1] = c.error;
    }
    // Reached on success and failure alike; the page counts start at 0, so a buffer whose lock was
    // never tried is passed with no pages.
    UnlockBuffer(data, data_pages);
    UnlockBuffer(request, request_pages);
    status_at[0] = status;
    _LeaveMutex(c.mutex);
    return status;
}

// The reserved fields of both blocks, the data size and the output size.
std::uint8_t CheckSmartBlocks(const Request& r, const SendCmdIn& in, const SendCmdOut& out) {
    // The fields are ORed together, so a single nonzero one refuses the request. The output block
    // is read as well: the caller must clear it before the call.
    if (out.status.reserved[0] | out.status.reserved[1] | out.status.reserved_dwords[0] | out.status.reserved_dwords[1] |
        in.reserved[0] | in.reserved[1] | in.reserved[2] | in.reserved_dwords[0] | in.reserved_dwords[1] |
        in.reserved_dwords[2] | in.reserved_dwords[3] | in.regs.reserved)
        return kReservedNotZero;
    // The data size is held to 0 or 512 before it enters the sum, so the sum cannot wrap. The
    // output must then be exactly 16 or 528 bytes.
    if ((in.buffer_size != 0 && in.buffer_size != kSectorSize) || r.p.cbOutBuffer != in.buffer_size + 16)
        return kBadBuffer;
    return kDone;
}

// The two blocks of a SMART request with data, checked; `in` is null when
// they are refused, and the request answers `refusal` (its status, where
// there is an output for it, already written).
struct SmartBlocks {
    SendCmdIn* in = nullptr;
    SendCmdOut* out = nullptr;
    std::uint32_t refusal = kErrorInvalidFunction;
};

SmartBlocks TakeSmartBlocks(const Request& r) {
    SmartBlocks blocks;
    // The output comes first because the status is written there; when it is absent or too short,
    // the request is refused without a status.
    if (r.p.lpvOutBuffer == 0 || r.p.cbOutBuffer < sizeof(SendCmdOut)) return blocks;
    SendCmdOut* out = reinterpret_cast<SendCmdOut*>(r.out());
    std::uint8_t status = kBadBuffer;
    if (r.p.lpvInBuffer != 0 && r.p.cbInBuffer == sizeof(SendCmdIn)) {
        auto* in = reinterpret_cast<SendCmdIn*>(r.in());
        status = CheckSmartBlocks(r, *in, *out);
        // Only here is `in` set, and refusal becomes 0; the callers test `in` to see whether they
        // may go on.
        if (status == 0) return {in, out, 0};
    }
    out->status.driver_error = status;
    return blocks;
}

std::uint32_t DirectSmart(const Request& r, bool receive) {
    const char* routine = "DfpVsdSendCommand_Osr1";
    SmartBlocks blocks = TakeSmartBlocks(r);
    if (blocks.in == nullptr) return blocks.refusal;
    SendCmdIn& in = *blocks.in;
    SendCmdOut& out = *blocks.out;
    auto fail = [&](std::uint8_t status) {
        out.status.driver_error = status;
        return kErrorInvalidFunction;
    };
    const TaskFile t = FromRegs(in.regs);
    // The checks run from the command itself to the channel: the drive number must be known to be
    // below 4 before ChannelReady indexes with it.
    if (std::uint8_t s = CheckAtaCommand(t, in.drive)) return fail(s);
    if (in.drive / 2 > 1) {
        NotSupported(routine, in.drive);
        return kErrorNotSupported;
    }
    if (std::uint8_t s = ChannelReady(in.drive)) return fail(s);
    const std::uint32_t flags = receive ? 3 : 4;
    // A receive request with buffer size 0 loses its read flag in the call below, so RunLocked
    // locks no data buffer and hands address 0 to the command.
    const bool data = flags & kReadsData && in.buffer_size != 0;
    std::uint32_t status = RunLocked(in.drive, t, data ? flags : flags & ~kReadsData, r.p.lpvInBuffer,
                                     sizeof(SendCmdIn), r.p.lpvOutBuffer + sizeof(SendCmdOut),
                                     &out.status.driver_error);
    if (status != kDone) return kErrorNotSupported;
    r.Returned(data ? sizeof(SendCmdOut) + kSectorSize : sizeof(DriverStatus));
    return 0;
}

// Code 2's checks (both paths); the status goes to the 10-byte output.
std::uint8_t CheckCommandBlock(const Request& r) {
    if (r.p.lpvOutBuffer == 0 || r.p.cbOutBuffer != sizeof(DfpStatus) || r.p.lpvInBuffer == 0 ||
        r.p.cbInBuffer != sizeof(CommandBlock))
        return kBadBuffer;
    auto& b = *reinterpret_cast<CommandBlock*>(r.in());
    // The flags and the buffer are judged before the drive, and the drive number before it indexes
    // the channels. The first failing test decides the status, so the order is visible to callers.
    if (b.flags >= 4) return kBadFlagsOrBusy;
    if ((b.flags & kReadsData) && (b.buffer == 0 || b.length != kSectorSize)) return kBadBuffer;
    if (b.drive >= 2 * kChannels) return kBadDrive;
    const std::uint8_t c = b.task_file.command;
    if (c != 0xB0 && c != 0xEC && c != 0xA1) return kBadCommand;
    // Drive 5, for example, is channel 2 and needs presence bit 1.
    if (!(D().channels[b.drive / 2].presence & (1u << (b.drive % 2)))) return kNoDriveOrNoInterrupt;
    return CheckAtaCommand(b.task_file, b.drive);
}

std::uint32_t DirectCommand(const Request& r) {
    // The pointer may be null only while CheckCommandBlock can still refuse: that check demands an
    // output of this size, so the later writes need no test.
    auto* status = r.p.lpvOutBuffer && r.p.cbOutBuffer == sizeof(DfpStatus) ? r.out() : nullptr;
    if (std::uint8_t s = CheckCommandBlock(r)) {
        if (status) status[0] = s;
        return kErrorNotSupported;
    }
    auto& b = *reinterpret_cast<CommandBlock*>(r.in());
    if (b.drive / 2 > 1) {
        NotSupported("DfpVsdSendCommand95", b.drive);
        return kErrorNotSupported;
    }
    if (std::uint8_t s = ChannelReady(b.drive)) {
        status[0] = s;
        return kErrorNotSupported;
    }
    const bool data = b.flags & kReadsData;
    // The interrupt handler runs on no caller's thread: the data comes into
    // ring 0 first and goes to the caller once the command is done.
    auto* bounce = data ? static_cast<std::uint8_t*>(_HeapAllocate(kSectorSize, PAGEZEROINIT)) : nullptr;
    if (data && bounce == nullptr) {
        status[0] = kLockFailed;
        return kErrorNotSupported;
    }
    std::uint8_t st[2];
    std::uint32_t result = kDone;
    std::uint32_t pages = 0, alias = 0;
    std::uint8_t lock_status = kDone;
    // The caller's buffer is locked for the whole command, though its alias is not used; the
    // command fills `bounce`, which RunLocked locks in turn. If this lock fails, no command is
    // sent.
    if (data && !LockBuffer(b.buffer, kSectorSize, &alias, &pages, &lock_status)) {
        st[0] = lock_status;
        st[1] = 0;
        result = lock_status;
    } else {
        result = RunLocked(b.drive, b.task_file, b.flags, r.p.lpvInBuffer, sizeof(CommandBlock),
                           data ? Linear(bounce) : 0, st);
        // The copy runs back on the caller's thread, after RunLocked has returned. A failed copy
        // turns a finished command into a failed request with kBadBuffer.
        if (data && result == kDone && !CopyToCaller(b.buffer, bounce, kSectorSize)) st[0] = kBadBuffer, result = 1;
    }
    UnlockBuffer(b.buffer, pages);
    if (bounce) _HeapFree(bounce, 0);
    status[0] = st[0];
    status[1] = st[1];
    if (result != kDone) return kErrorNotSupported;
    r.Returned(data ? kSectorSize : sizeof(DfpStatus));
    return 0;
}

// ---- the IOS path -----------------------------------------------------------

DCB* SlotOf(std::uint8_t drive) {
    // The even number of a pair is unit 0: drive 4 is channel 2, slot 0, and drive 5 is slot 1.
    // Null means an unknown number or an empty slot.
    return drive < 2 * kChannels ? D().channels[drive / 2].dcb[drive % 2] : nullptr;
}

// One SMART request to the port driver: `regs` the caller's registers
// (answered in place), `data` the data part or 0. Status at `status_at`.
std::uint32_t IosSmart(std::uint8_t drive, IdeRegisters* regs, std::uint32_t request, std::uint32_t request_size,
                       std::uint32_t data, bool receive, std::uint8_t* status_at, std::uint32_t* bytes,
                       std::uint32_t bytes_with_data, std::uint32_t bytes_without) {
    DCB* dcb = SlotOf(drive);
    status_at[0] = status_at[1] = 0;
    *bytes = 0;
    if (dcb == nullptr) {
        status_at[0] = kBadDrive;
        return kErrorInvalidFunction;
    }
    std::uint32_t alias = 0, request_pages = 0, data_pages = 0;
    std::uint8_t status = kDone, error = 0;
    // As in RunLocked, the second lock replaces `alias` with the data's. Both buffers stay locked
    // until SendIosCommand returns, which is after the port driver has completed the request.
    if (LockBuffer(request, request_size, &alias, &request_pages, &status) &&
        (data == 0 || LockBuffer(data, kSectorSize, &alias, &data_pages, &status)))
        status = SendIosCommand(dcb, regs, data ? alias : 0, receive, &error);
    UnlockBuffer(data, data_pages);
    UnlockBuffer(request, request_pages);
    status_at[0] = status;
    status_at[1] = error;
    // The byte count stays 0 unless the command succeeded; the two sizes come from the caller
    // because each request reports its length differently.
    if (status != kDone) return kErrorInvalidFunction;
    *bytes = data ? bytes_with_data : bytes_without;
    return 0;
}

std::uint32_t IosReceive(const Request& r) {
    SmartBlocks blocks = TakeSmartBlocks(r);
    if (blocks.in == nullptr) return blocks.refusal;
    SendCmdIn& in = *blocks.in;
    SendCmdOut& out = *blocks.out;
    auto fail = [&](std::uint8_t status) {
        out.status.driver_error = status;
        return kErrorInvalidFunction;
    };
    // The drive number is tested here, before the ATA check; an empty slot is found later by
    // IosSmart, which gives the same status.
    if (in.drive >= 2 * kChannels) return fail(kBadDrive);
    if (std::uint8_t s = CheckAtaCommand(FromRegs(in.regs), in.drive)) return fail(s);
    std::uint32_t bytes = 0;
    // The registers are passed by address inside the caller's input block, so the drive's answer
    // appears there.
    std::uint32_t result = IosSmart(in.drive, &in.regs, r.p.lpvInBuffer, sizeof(SendCmdIn),
                                    in.buffer_size ? r.p.lpvOutBuffer + sizeof(SendCmdOut) : 0, true,
                                    &out.status.driver_error, &bytes, sizeof(SendCmdOut) + kSectorSize,
                                    sizeof(DriverStatus));
    r.Returned(bytes);
    return result;
}

std::uint32_t IosSend(const Request& r) {
    const std::uint32_t out_size = r.p.lpvOutBuffer ? r.p.cbOutBuffer : 0;
    if (out_size != 12 && out_size != 16) return kErrorInvalidFunction;
    // A 12-byte output begins with the status; in a 16-byte one it starts at offset 4.
    std::uint8_t* status = r.out() + (out_size == 16 ? 4 : 0);
    auto fail = [&](std::uint8_t s) {
        status[0] = s;
        return kErrorInvalidFunction;
    };
    if (r.p.lpvInBuffer == 0 || r.p.cbInBuffer < sizeof(SendCmdIn)) return fail(kBadBuffer);
    auto& in = *reinterpret_cast<SendCmdIn*>(r.in());
    // The data follows the input block directly, so the input length must match exactly. The limit
    // of 512 is tested first, which keeps the sum from wrapping.
    if (in.buffer_size > kSectorSize || r.p.cbInBuffer != in.buffer_size + sizeof(SendCmdIn)) return fail(kBadBuffer);
    if (in.drive >= 2 * kChannels) return fail(kBadDrive);
    if (std::uint8_t s = CheckAtaCommand(FromRegs(in.regs), in.drive)) return fail(s);
    std::uint32_t bytes = 0;
    // The request lock spans the block together with its data, and the data part is then locked
    // once more on its own to get the alias for the port driver.
    std::uint32_t result = IosSmart(in.drive, &in.regs, r.p.lpvInBuffer, sizeof(SendCmdIn) + in.buffer_size,
                                    in.buffer_size ? r.p.lpvInBuffer + sizeof(SendCmdIn) : 0, false, status, &bytes,
                                    sizeof(DriverStatus), sizeof(DriverStatus));
    r.Returned(bytes);
    return result;
}

// Code 2 on the IOS path, as a SMART request built from the block.
std::uint32_t IosCommand(const Request& r) {
    auto* status = r.p.lpvOutBuffer && r.p.cbOutBuffer == sizeof(DfpStatus) ? r.out() : nullptr;
    if (std::uint8_t s = CheckCommandBlock(r)) {
        if (status) status[0] = s;
        return kErrorNotSupported;
    }
    auto& b = *reinterpret_cast<CommandBlock*>(r.in());
    const bool data = b.flags & kReadsData;
    // The command works on zeroed ring-0 copies; the caller's data buffer is touched only by
    // CopyToCaller at the end.
    auto* in = static_cast<SendCmdIn*>(_HeapAllocate(sizeof(SendCmdIn), PAGEZEROINIT));
    auto* out = static_cast<std::uint8_t*>(_HeapAllocate(sizeof(SendCmdOut) + kSectorSize, PAGEZEROINIT));
    std::uint32_t result = kErrorNotSupported;
    if (in && out) {
        in->buffer_size = data ? b.length : 0;
        in->drive = b.drive;
        // The bytes are copied as they lie, so TaskFile must match the first fields of
        // IdeRegisters. The reserved register stays 0 from the allocation.
        std::memcpy(&in->regs, &b.task_file, sizeof b.task_file);
        std::uint8_t st[2] = {0, 0};
        std::uint32_t bytes = 0;
        // The byte counts are passed as 0 because this function reports its own length after the
        // copy to the caller.
        result = IosSmart(b.drive, &in->regs, Linear(in), sizeof(SendCmdIn),
                          data ? Linear(out) + sizeof(SendCmdOut) : 0, data, st, &bytes, 0, 0);
        status[0] = st[0];
        status[1] = st[1];
        // The registers go back into the caller's block even when the command failed, so the
        // drive's answer can be read there.
        std::memcpy(&b.task_file, &in->regs, sizeof b.task_file);
        if (result == 0 && data && !CopyToCaller(b.buffer, out + sizeof(SendCmdOut), b.length)) {
            status[0] = kBadBuffer;
            result = kErrorInvalidFunction;
        }
        if (result == 0) r.Returned(data ? b.length : sizeof(DfpStatus));
    } else if (status) {
        status[0] = kLockFailed;
    }
    _HeapFree(in, 0);
    _HeapFree(out, 0);
    return result;
}

}  // namespace

std::uint32_t IoControl(DIOCParams& p) {
    // Cleared before any handler runs, so a refused request reports 0 bytes.
    if (p.lpcbBytesReturned) *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = 0;
    Request r{p};
    const bool direct = DirectPath();
    switch (p.dwIoControlCode) {
    case DIOC_OPEN:
    // Answering 0 to the open lets CreateFile on the driver succeed; no state is kept per handle.
    case DIOC_CLOSEHANDLE: return 0;
    case IOCTL_NIMBARKO_GET_VERSION: return GetVersion(r);
    case IOCTL_NIMBARKO_SEND_COMMAND: return direct ? DirectCommand(r) : IosCommand(r);
    case IOCTL_NIMBARKO_GET_DRIVE_LETTERS: return GetDriveLetters(r);
    case IOCTL_NIMBARKO_REGISTER_CONFIG_EVENT: return RegisterConfigEvent(r);
    case SMART_GET_VERSION_CODE: return SmartGetVersion(r);
    case SMART_SEND_DRIVE_COMMAND_CODE: return direct ? DirectSmart(r, false) : IosSend(r);
    case SMART_RCV_DRIVE_DATA_CODE: return direct ? DirectSmart(r, true) : IosReceive(r);
    default: return kErrorNotSupported;
    }
}

}  // namespace nimbarko
