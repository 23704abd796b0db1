// The direct path: the driver drives the task file of IDE channels 0 and 1
// itself, between the system's requests, which it holds back from the
// moment an own command is pending until it is done.
#include <cstring>

#include "nimbarko.h"

using namespace vmm;

namespace nimbarko {

namespace {

// Bits of the ATA status register: busy, data request and error.
constexpr std::uint8_t kBsy = 0x80, kDrq = 0x08, kErr = 0x01;

std::uint8_t In8(std::uint16_t port) { return static_cast<std::uint8_t>(InPort(port, 1)); }
void Out8(std::uint16_t port, std::uint8_t value) { OutPort(port, 1, value); }

// The channel's linear address serves as the id to block on, so the waiting caller and Wake() must
// both get it from here.
std::uint32_t IdOf(DfpChannel& c) { return Linear(&c); }

DfpChannel& ChannelOf(std::uint32_t reference) { return D().channels[reference]; }
// The index travels through the request callback as its reference, and ChannelOf() turns it back
// into the channel.
std::uint32_t IndexOf(const DfpChannel& c) { return static_cast<std::uint32_t>(&c - D().channels); }

void Wake(DfpChannel& c) { _SignalID(IdOf(c)); }

// The link of a held request: our field of its expansion area.
IOP** LinkOf(IOP* iop, std::int32_t offset) {
    return reinterpret_cast<IOP**>(reinterpret_cast<std::uint8_t*>(iop) + offset);
}

void RequestDone(IOP* iop, std::uint32_t reference);

// Counts the request before sending it down, since it may complete before IOS_Next_Calldown
// returns. RequestDone takes the count back, so the two must stay paired.
void PassDown(DfpChannel& c, IOP* iop) {
    ++c.pending;
    IOS_Push_Callback(iop, RequestDone, IndexOf(c));
    IOS_Next_Calldown(iop);
}

// Writes the command once the drive is not busy; a drive busy for the whole
// busy time-out ends the own command with status 2.
bool IssueCommand(DfpChannel& c) {
    c.start_time = Get_Last_Updated_System_Time();
    // The drive is selected first, because the status read below is that of the selected drive.
    Out8(c.port_base + 6, c.task_file.drive_head);
    // The alternate status register: with a base of 1F0h this is 3F6h. Unlike the status at base +
    // 7, reading it does not clear a pending interrupt.
    while (In8(c.port_base + 0x206) & kBsy) {
        if (Get_Last_Updated_System_Time() - c.start_time >= c.busy_timeout) {
            c.flags = static_cast<std::uint16_t>((c.flags & ~kOwnPending) | kOwnDone);
            c.status = kBadFlagsOrBusy;
            ReleaseHeld(c);
            Wake(c);
            return false;
        }
        Sti();
        VTD_Delay(1000);
        Cli();
    }
    // Set before the command is written, because IrqHandler turns away an interrupt that comes
    // without this flag.
    c.flags |= kOwnIssued;
    Out8(c.port_base + 1, c.task_file.features);
    Out8(c.port_base + 2, c.task_file.sector_count);
    Out8(c.port_base + 3, c.task_file.sector_number);
    Out8(c.port_base + 4, c.task_file.cylinder_low);
    Out8(c.port_base + 5, c.task_file.cylinder_high);
    c.tick_count = kIssuedTicks;
    // Written last: this write starts the drive, which takes the other registers as they stand.
    Out8(c.port_base + 7, c.task_file.command);
    return true;
}

// Ends an own command that did not finish on the drive.
void EndOwn(DfpChannel& c, std::uint8_t status) {
    // With kOwnIssued cleared, a late interrupt is no longer claimed. kOwnDone and the status are
    // set before the wake-up, which lets the waiting caller leave its loop.
    c.flags = static_cast<std::uint16_t>((c.flags & ~(kOwnPending | kOwnWaitsDrain | kOwnIssued)) | kOwnDone);
    c.status = status;
    ReleaseHeld(c);
    Wake(c);
}

void RequestDone(IOP* iop, std::uint32_t reference) {
    // The callbacks above run first, and iop is not used after them.
    IOS_Do_Callback(iop);
    DfpChannel& c = ChannelOf(reference);
    if (c.flags & kOutOfStep) return;
    // More completions than requests passed down: the count can no longer tell when the channel is
    // drained. The flag stays set and later own commands are refused with kLostCount. A command
    // already on the drive is left to its interrupt or to the tick.
    if (--c.pending < 0) {
        c.flags |= kOutOfStep;
        if (!(c.flags & kOwnIssued)) {
            if (c.flags & kOwnPending) EndOwn(c, kLostCount);
            else ReleaseHeld(c);
        }
        return;
    }
    // Drained: the waiting caller issues its command on its own thread (no
    // busy wait inside a completion).
    if (c.pending == 0 && (c.flags & kOwnWaitsDrain)) {
        // Pending, but neither waiting nor issued, is the state in which RunOwnCommand's loop
        // issues the command.
        c.flags &= static_cast<std::uint16_t>(~(kOwnWaitsDrain | kOwnDone));
        Wake(c);
    }
}

}  // namespace

// Lets through SMART (B0h), IDENTIFY DEVICE (ECh) and IDENTIFY PACKET DEVICE (A1h), and of SMART
// only reading the data, reading the thresholds and enabling it.
std::uint8_t CheckAtaCommand(const TaskFile& t, std::uint8_t drive) {
    if (t.command != 0xB0 && t.command != 0xEC && t.command != 0xA1) return kBadCommand;
    if (t.command == 0xB0) {
        if (t.features != 0xD0 && t.features != 0xD1 && t.features != 0xD8) return kBadRegister;
        if (t.cylinder_low != 0x4F || t.cylinder_high != 0xC2) return kBadRegister;
    }
    // Odd drive numbers are slaves: drive 3 needs Bxh, drive 2 needs Axh. The low four bits are
    // not checked.
    if ((t.drive_head & 0xF0) != (drive % 2 ? 0xB0 : 0xA0)) return kBadDrive;
    return kDone;
}

// The page count is zero after a failure, so UnlockBuffer() can be called with it in any case.
bool LockBuffer(std::uint32_t address, std::uint32_t length, std::uint32_t* alias, std::uint32_t* pages,
                std::uint8_t* status) {
    *pages = 0;
    if (address == 0 || length == 0) {
        *status = kBadBuffer;
        return false;
    }
    std::uint32_t left_in_page = kPageSize - address % kPageSize;
    // With 4096-byte pages, 32 bytes at offset FF0h have 16 left in the first page: 2 + (32 - 16 -
    // 1) / 4096 = 2 pages.
    std::uint32_t n = length <= left_in_page ? 1 : 2 + (length - left_in_page - 1) / kPageSize;
    std::uint32_t first = address / kPageSize;
    if (_PageCheckLinRange(first, n, 0) != n) {
        *status = kBadBuffer;
        return false;
    }
    // The global mapping gives an address that holds in every context, which the interrupt handler
    // needs, as it may run in any of them.
    std::uint32_t page = _LinPageLock(first, n, PAGEMAPGLOBAL | PAGEMARKDIRTY);
    if (page == 0) {
        *status = kLockFailed;
        return false;
    }
    *alias = page * kPageSize + address % kPageSize;
    *pages = n;
    return true;
}

// Takes the address first given to LockBuffer(), not the alias.
void UnlockBuffer(std::uint32_t address, std::uint32_t pages) {
    if (pages) _LinPageUnLock(address / kPageSize, pages, PAGEMAPGLOBAL);
}

// Blocks until the command has ended and leaves the result in the channel's status and error. A
// channel has room for one own command, so calls for the same channel must not overlap.
void RunOwnCommand(std::uint32_t index, const TaskFile& t, std::uint32_t transfer_flags, std::uint32_t data) {
    DfpChannel& c = D().channels[index];
    c.transfer_flags = transfer_flags;
    c.task_file = t;
    c.data_address = data;
    c.status = c.error = 0;
    // Interrupts stay off from the flag tests up to the block, so a completion cannot slip in
    // between a look at the flags and the wait.
    Cli();
    if (c.flags & kSuspended) {
        c.status = kChannelsSuspended;
    } else if (c.flags & kOutOfStep) {
        c.status = kLostCount;
    } else {
        c.flags = static_cast<std::uint16_t>((c.flags | kOwnPending) & ~kOwnDone);
        if (c.pending > 0)
            c.flags |= kOwnWaitsDrain;
        else
            IssueCommand(c);
        while (!(c.flags & kOwnDone)) {
            if ((c.flags & kOwnPending) && !(c.flags & (kOwnWaitsDrain | kOwnIssued))) {
                IssueCommand(c);
                continue;
            }
            // Block_Svc_Ints lets interrupts be served during the wait; without them nothing would
            // set kOwnDone.
            _BlockOnID(IdOf(c), Block_Svc_Ints | Block_Poll);
        }
    }
    Sti();
}

bool IrqHandler(std::uint32_t irq_handle, void* reference) {
    DfpChannel& c = *static_cast<DfpChannel*>(reference);
    // False leaves the interrupt to the other handlers on the line.
    if (!(c.flags & kOwnIssued)) return false;
    // On a shared line a busy drive of ours is not the one that interrupted.
    if (In8(c.port_base + 0x206) & kBsy) return false;
    // Reading this register also makes the drive drop its interrupt request.
    std::uint8_t status = In8(c.port_base + 7);
    VPICD_Phys_EOI(irq_handle);
    Sti();
    const bool data = c.transfer_flags & kReadsData;
    auto read_data = [&] {
        auto* out = FromLinear<std::uint8_t>(c.data_address);
        // One sector of 256 words is taken even when there is no buffer, since the drive waits
        // until its data are read. A word of 1234h is stored as 34h, 12h.
        for (unsigned i = 0; i < 256; ++i) {
            auto w = static_cast<std::uint16_t>(InPort(c.port_base, 2));
            if (out) {
                out[2 * i] = static_cast<std::uint8_t>(w);
                out[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
            }
        }
    };
    if (!(status & kErr)) {
        if (data) read_data();
    } else {
        if (data && (status & kDrq)) read_data();
        c.error = In8(c.port_base + 1);
        c.status = kDriveError;
    }
    // Comes after the transfer, so the caller finds the data complete once it sees kOwnDone.
    c.flags = static_cast<std::uint16_t>((c.flags & ~(kOwnPending | kOwnIssued)) | kOwnDone);
    ReleaseHeld(c);
    Wake(c);
    return true;
}

void ChannelCalldown(IOP* iop) {
    DfpChannel* found = nullptr;
    for (std::uint32_t i = 0; i < 2 && !found; ++i)
        for (DCB* d : D().channels[i].dcb)
            if (d != nullptr && d == iop->dcb) found = &D().channels[i];
    // Requests for devices on neither channel pass without being counted.
    if (found == nullptr) {
        IOS_Next_Calldown(iop);
        return;
    }
    DfpChannel& c = *found;
    Cli();
    const std::uint16_t f = iop->ior.function;
    // A command on the drive holds every request. One that is only pending lets functions 15, 18
    // and 35 through, and a suspended channel holds nothing for it.
    bool hold = (c.flags & kOwnIssued) ||
                (!(c.flags & kSuspended) && (c.flags & kOwnPending) && f != 15 && f != 18 && f != 35);
    if (hold) {
        // The link lies in the request's own expansion area, so the queue needs no memory of its
        // own and keeps the order of arrival.
        IOP** link = LinkOf(iop, iop->calldown->expansion_offset);
        *link = nullptr;
        if (c.held_tail)
            *LinkOf(c.held_tail, iop->calldown->expansion_offset) = iop;
        else
            c.held_head = iop;
        c.held_tail = iop;
    } else {
        PassDown(c, iop);
    }
    Sti();
}

void ReleaseHeld(DfpChannel& c) {
    while (IOP* iop = c.held_head) {
        // Unlinked before it goes down, because the request may be finished, and its link gone,
        // when PassDown returns.
        c.held_head = *LinkOf(iop, iop->calldown->expansion_offset);
        if (c.held_head == nullptr) c.held_tail = nullptr;
        PassDown(c, iop);
    }
}

// Held requests go down without the callback, so their completion does not come back into this
// driver. The wait for those already counted lasts at most 6000 sleeps of 10 ms, about 60 seconds.
void DrainForExit(DfpChannel& c) {
    while (IOP* iop = c.held_head) {
        c.held_head = *LinkOf(iop, iop->calldown->expansion_offset);
        if (c.held_head == nullptr) c.held_tail = nullptr;
        IOS_Next_Calldown(iop);
    }
    // Every passed-down request ends within the port driver's time-out.
    for (int i = 0; c.pending > 0 && !(c.flags & kOutOfStep) && i < 6000; ++i) Time_Slice_Sleep(10);
}

void OneSecondTick() {
    Driver& d = D();
    // One counter serves both channels and channel 0 stands for the pair, since IopTimeout
    // suspends them together.
    if ((d.channels[0].flags & kSuspended) && d.suspension > 0 && --d.suspension == 0) {
        d.channels[0].flags &= static_cast<std::uint16_t>(~kSuspended);
        d.channels[1].flags &= static_cast<std::uint16_t>(~kSuspended);
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
        DfpChannel& c = d.channels[i];
        if (!(c.flags & kOwnIssued)) continue;
        // The first tick may come right after the command was issued, so a count of n waits
        // between n - 1 and n ticks.
        if (c.tick_count > 0 && --c.tick_count == 0) EndOwn(c, kNoDriveOrNoInterrupt);
    }
}

// Each time-out starts the suspension count afresh. A command already on the drive keeps its held
// requests until it ends; otherwise the pending command is ended and the queue is let go at once.
void IopTimeout() {
    Driver& d = D();
    d.suspension = kSuspensionTicks;
    for (DfpChannel& c : d.channels) {
        c.flags |= kSuspended;
        if (c.flags & kOwnIssued) continue;
        if (c.flags & kOwnPending)
            EndOwn(c, kChannelsSuspended);
        else
            ReleaseHeld(c);
    }
}

}  // namespace nimbarko
