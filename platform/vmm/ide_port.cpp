// The system's IDE port driver, at the bottom of every IDE drive's calldown
// chain: one request at a time per channel, each a task-file sequence on
// the simulated channel that ends with the channel's interrupt, or with a
// time-out after which the channel is reset and IOS tells the drivers.
#include <array>
#include <deque>
#include <vector>

#include "host.h"
#include "ios_internal.h"
#include "kernel.h"
#include "machine.h"
#include "machine/ata.h"
#include "vmm.h"
#include "vpicd.h"

namespace vmm {

namespace {

// Requests wait in a per-channel queue; StartNext moves one at a time into `current` and hands it
// to Issue, which programs the task file and arms a timer. From there either Interrupt collects
// the data and result or TimedOut resets the channel, and both end in Finish, which runs the IOP's
// callbacks and starts the next request. StartPortDriver has to size the channel table before
// PortCalldown can accept anything, since the table's size is its range check.
constexpr std::uint32_t kRequestTimeoutMs = 10000;
constexpr std::uint32_t kBusyRetryMs = 10;

// `current` is null while the channel is idle. The one `timer` slot (0: none armed) serves first
// the busy retries, then the time-out; `deadline` is absolute host time and covers both phases.
struct Channel {
    unsigned index = 0;
    std::uint16_t base = 0, control = 0;
    std::uint32_t irq_handle = 0;
    std::deque<IOP*> queue;
    IOP* current = nullptr;
    bool issued = false;       // the command is on the drive
    std::uint64_t deadline = 0;
    std::uint64_t timer = 0;
};

// The interrupt descriptors keep pointers to the elements, so a later resize that moved them would
// leave those pointers dangling.
std::vector<Channel>& Channels() {
    static std::vector<Channel> channels;
    return channels;
}

void StartNext(Channel& c);

std::uint8_t In8(std::uint16_t port) { return static_cast<std::uint8_t>(InPort(port, 1)); }
void Out8(std::uint16_t port, std::uint8_t value) { OutPort(port, 1, value); }

// The channel's state is cleared before the callbacks run, because a callback may send another
// request, which PortCalldown can then start at once. The StartNext here does nothing if that has
// happened.
void Finish(Channel& c, std::uint16_t status) {
    IOP* iop = c.current;
    c.current = nullptr;
    c.issued = false;
    if (c.timer) host::CancelTimer(c.timer);
    c.timer = 0;
    iop->ior.status = status;
    IOS_Do_Callback(iop);
    StartNext(c);
}

void ResetChannel(Channel& c) {
    Out8(c.control, simpc::ata::kSrst | simpc::ata::kNien);
    Out8(c.control, 0);
}

// The reset comes before Finish, because Finish may put the next request on this channel.
void TimedOut(unsigned index) {
    Channel& c = Channels()[index];
    c.timer = 0;
    if (c.current == nullptr) return;
    host::Log("IOS: request on IDE channel " + std::to_string(index) + " timed out");
    ResetChannel(c);
    Finish(c, IORS_TIME_OUT);
    ios::Broadcast(AEP_IOP_TIMEOUT, nullptr);
}

// Writes the command once the drive is not busy; retries until the deadline.
void Issue(unsigned index) {
    Channel& c = Channels()[index];
    c.timer = 0;
    IOP* iop = c.current;
    if (iop == nullptr) return;
    IOR& r = iop->ior;
    simpc::IdeRegs regs;
    if (r.function == IOR_ATA_COMMAND) {
        regs = *FromLinear<simpc::IdeRegs>(r.task_file);
        // The DCB's unit decides the drive bit, not the caller's value: with unit 1, 0xA0 becomes
        // 0xB0.
        regs.drive_head = static_cast<std::uint8_t>((regs.drive_head & ~0x10) | (r.unit & 1) << 4);
    } else {
        // Sector 0x1234567 becomes sector number 0x67, cylinder low 0x45, cylinder high 0x23 and 1
        // in the low four bits of drive_head.
        std::uint32_t lba = r.start_addr[0];
        regs.sector_count = 1;
        regs.sector_number = static_cast<std::uint8_t>(lba);
        regs.cylinder_low = static_cast<std::uint8_t>(lba >> 8);
        regs.cylinder_high = static_cast<std::uint8_t>(lba >> 16);
        regs.drive_head = static_cast<std::uint8_t>(0xA0 | simpc::ata::kLba | (r.unit & 1) << 4 | ((lba >> 24) & 0x0F));
        regs.command = simpc::ata::kReadSectors;
    }
    Out8(c.base + 6, regs.drive_head);
    if (In8(c.control) & simpc::ata::kBsy) {
        if (host::Now() >= c.deadline) {
            kernel::Run([index] { TimedOut(index); });
            return;
        }
        c.timer = host::AddTimer(host::Now() + kBusyRetryMs, [index] { kernel::Run([index] { Issue(index); }); });
        return;
    }
    Out8(c.base + 1, regs.features);
    Out8(c.base + 2, regs.sector_count);
    Out8(c.base + 3, regs.sector_number);
    Out8(c.base + 4, regs.cylinder_low);
    Out8(c.base + 5, regs.cylinder_high);
    // Both are set before the command byte, whose write starts the command and may bring the
    // interrupt. Busy time counts against the deadline: 4 s of retries leaves 6 s for the command.
    c.issued = true;
    c.timer = host::AddTimer(c.deadline, [index] { kernel::Run([index] { TimedOut(index); }); });
    Out8(c.base + 7, regs.command);
}

void StartNext(Channel& c) {
    if (c.current != nullptr || c.queue.empty()) return;
    c.current = c.queue.front();
    c.queue.pop_front();
    IOR& r = c.current->ior;
    if (r.function != IOR_READ && r.function != IOR_ATA_COMMAND) {
        Finish(c, IORS_INVALID_COMMAND);
        return;
    }
    c.deadline = host::Now() + kRequestTimeoutMs;
    Issue(c.index);
}

bool Interrupt(std::uint32_t handle, void* reference) {
    Channel& c = *static_cast<Channel*>(reference);
    if (c.current == nullptr || !c.issued) return false;
    // Busy is tested through the control port because, unlike base + 7, reading it does not clear
    // the drive's pending interrupt.
    if (In8(c.control) & simpc::ata::kBsy) return false;  // another device's on a shared line
    std::uint8_t status = In8(c.base + 7);
    VPICD_Phys_EOI(handle);
    IOR& r = c.current->ior;
    bool data_in = r.function == IOR_READ || (r.flags & IORF_DATA_IN);
    // Words are stored low byte first: 0x1234 becomes 0x34, 0x12. Status is read again because
    // draining the data changes it.
    if ((status & simpc::ata::kDrq) && data_in && r.buffer != 0) {
        auto* out = FromLinear<std::uint8_t>(r.buffer);
        for (unsigned i = 0; i < 256; ++i) {
            auto w = static_cast<std::uint16_t>(InPort(c.base, 2));
            out[2 * i] = static_cast<std::uint8_t>(w);
            out[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        }
        status = In8(c.base + 7);
    }
    if (r.function == IOR_ATA_COMMAND) {
        auto& regs = *FromLinear<simpc::IdeRegs>(r.task_file);
        regs.features = In8(c.base + 1);
        regs.sector_count = In8(c.base + 2);
        regs.sector_number = In8(c.base + 3);
        regs.cylinder_low = In8(c.base + 4);
        regs.cylinder_high = In8(c.base + 5);
        regs.drive_head = In8(c.base + 6);
        regs.command = status;
    }
    // An ATA command succeeds here even with the error bit set; its caller finds the error in the
    // returned registers.
    Finish(c, status & simpc::ata::kErr && r.function != IOR_ATA_COMMAND ? IORS_DEVICE_ERROR : IORS_SUCCESS);
    return true;
}

}  // namespace

void ios::StartPortDriver() {
    simpc::AtaController* ide = simpc::FindAtaController(host::Machine());
    if (ide == nullptr) return;
    Channels().resize(ide->ChannelCount());
    for (unsigned i = 0; i < ide->ChannelCount(); ++i) {
        simpc::AtaChannel* ch = ide->Channel(i);
        Channel& c = Channels()[i];
        c.index = i;
        c.base = ch->CommandBase();
        c.control = ch->ControlBase();
        ch->SetInterruptSink([](std::uint8_t irq) { vpicd::Raise(irq); });
        ch->SetScheduler([](std::uint32_t delay_ms, std::function<void()> finish) {
            host::AddTimer(host::Now() + delay_ms, std::move(finish));
        });
        ch->SetFaultSink([](const std::string& line) { host::Log(line); });
        VPICD_IRQ_Descriptor d;
        d.irq = ch->Irq();
        d.options = VPICD_OPT_CAN_SHARE;
        d.hw_int_proc = Interrupt;
        d.reference = &c;
        c.irq_handle = VPICD_Virtualize_IRQ(d);
        if (c.irq_handle) VPICD_Physically_Unmask(c.irq_handle);
    }
}

// A rejected IOP still completes through its callbacks, so its sender is not left waiting.
void ios::PortCalldown(IOP* iop) {
    if (iop->dcb == nullptr || iop->dcb->channel >= Channels().size()) {
        iop->ior.status = IORS_INVALID_COMMAND;
        IOS_Do_Callback(iop);
        return;
    }
    Channel& c = Channels()[iop->dcb->channel];
    iop->ior.unit = iop->dcb->unit;
    c.queue.push_back(iop);
    StartNext(c);
}

}  // namespace vmm
