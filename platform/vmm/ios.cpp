// IOS: the registered drivers and their events, the DCBs of the IDE drives
// (physical, and logical ones with the disks' drive letters), the calldown
// chains, IOPs, and the system's own disk reads.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "devices.h"
#include "host.h"
#include "ios_internal.h"
#include "kernel.h"
#include "machine.h"
#include "machine/ata.h"
#include "vmm.h"

namespace vmm {

namespace {

// Keeps the drives and registered drivers in one shared state and routes disk requests through
// them. The boot step builds a physical DCB for each drive, plus a logical one for a disk, and
// announces the physical ones to the drivers; DriveChanged does so for drives that come or go
// later. Drivers may insert calldown entries above the port driver's. IOS_SendCommand starts an
// IOP at the top of its drive's chain, and completion unwinds the IOP's callback stack down to
// RequestDone, which wakes the waiting threads.
struct Drive {
    DCB physical{};
    std::unique_ptr<DCB> logical;  // a disk's volume
    std::vector<std::unique_ptr<CalldownEntry>> chain;
};

// A drive number is channel * 2 + unit, so 3 is the slave on channel 1. `tick_timer` is 0 when no
// tick is scheduled.
struct State {
    std::vector<DRP*> drivers;
    std::map<unsigned, std::unique_ptr<Drive>> drives;  // by drive number
    std::map<std::uint32_t, std::unique_ptr<std::uint8_t[]>> iops;  // by block address
    bool configured = false;  // the boot's configure events have gone out
    bool booted = false;
    std::uint64_t tick_timer = 0;
    std::uint32_t in_flight = 0;  // IOS_SendCommand requests not yet done
    std::uint64_t last_activity = 0;
};

State& S() {
    static State state;
    return state;
}

// This one entry is the shared tail of every drive's chain. IOS_Remove_Calldowns stops at its
// address, so it must stay last.
CalldownEntry g_port_entry{ios::PortCalldown, 0, nullptr, 0, nullptr};

void Send(DRP* driver, std::uint16_t function, DCB* dcb) {
    AEP aep{function, 0, dcb, driver->load_group, driver->reference};
    driver->aep(&aep);
}

// The drive letters: disks first (C:, D:, ...), then the other drives.
void AssignLetters() {
    // 2 is C:. Letters are dealt again whenever a drive is added: disks 0 and 2 with a CD-ROM at 1
    // get C:, D: and E:, and a disk arriving at 3 takes E: and moves the CD-ROM to F:.
    std::uint8_t next = 2;
    for (bool disks : {true, false})
        for (auto& [number, drive] : S().drives) {
            bool disk = drive->physical.device_type == DCB_TYPE_DISK;
            if (disk != disks) continue;
            if (drive->logical)
                drive->logical->drive_letter = next++;
            else
                drive->physical.drive_letter = next++;
        }
}

Drive* MakeDrive(unsigned number, const simpc::AtaDevice& device) {
    auto drive = std::make_unique<Drive>();
    DCB& d = drive->physical;
    d.physical = &d;
    bool atapi = device.Config().atapi;
    d.device_type = atapi ? DCB_TYPE_CDROM : DCB_TYPE_DISK;
    d.device_flags2 = atapi ? DCB_DEV2_ATAPI_DEVICE : 0;
    d.bus_type = DCB_BUS_ESDI;
    d.unit = static_cast<std::uint8_t>(number % 2);
    d.drive_letter = kNoDriveLetter;
    d.devnode = configmg::DriveNode(number / 2, number % 2);
    d.calldown = &g_port_entry;
    d.channel = number / 2;
    if (!atapi) {
        // The copy is taken once the physical DCB is filled in, so it inherits the channel and
        // unit, and its `physical` points back to the original.
        drive->logical = std::make_unique<DCB>(d);
        drive->logical->device_flags |= DCB_DEV_LOGICAL;
        drive->logical->next_logical = nullptr;
        d.next_logical = drive->logical.get();
    }
    // Moving the owner into the map leaves the Drive where it is, so DCB addresses given to
    // drivers stay valid.
    Drive* raw = drive.get();
    S().drives[number] = std::move(drive);
    AssignLetters();
    return raw;
}

// The one-second ticks run while something waits (a request in flight, a
// ring-0 thread blocked in a driver) and for a while after the last of it,
// so that an idle machine in virtual time does not count seconds for nobody.
constexpr std::uint64_t kTicksAfterActivityMs = 30000;

void Tick() {
    S().tick_timer = 0;
    if (S().drivers.empty()) return;
    kernel::Run([] { ios::Broadcast(AEP_1_SEC, nullptr); });
    // With the last activity at 5,000 ms, the tick at 34,000 schedules another (29,000 is under
    // the limit) and the one at 35,000 does not.
    if (S().in_flight > 0 || kernel::AnyBlocked()) S().last_activity = host::Now();
    if (host::Now() - S().last_activity < kTicksAfterActivityMs)
        S().tick_timer = host::AddTimer(host::Now() + 1000, Tick);
}

// Refreshing the activity time prolongs a tick sequence already running; a new one starts only
// after boot and with a driver registered.
void StartTicks() {
    S().last_activity = host::Now();
    if (S().tick_timer == 0 && !S().drivers.empty() && S().booted)
        S().tick_timer = host::AddTimer(host::Now() + 1000, Tick);
}

// A drive came or went while the machine runs: its DCB is configured or
// dropped, and boot complete tells the drivers the batch is over.
void DriveChanged(unsigned number, bool present) {
    kernel::Run([number, present] {
        auto it = S().drives.find(number);
        if (!present && it != S().drives.end()) {
            std::unique_ptr<Drive> gone = std::move(it->second);
            S().drives.erase(it);
            // The drive has left the map by now, so InsertCalldown refuses its DCB. The loop walks
            // a copy of the driver list because a handler may register or unregister a driver.
            for (DRP* d : std::vector(S().drivers)) Send(d, AEP_DROP_DCB, &gone->physical);
            // Kept: a request in flight may still name it.
            static std::vector<std::unique_ptr<Drive>> dropped;
            dropped.push_back(std::move(gone));
        } else if (present && it == S().drives.end()) {
            simpc::AtaController* ide = simpc::FindAtaController(host::Machine());
            simpc::AtaDevice* device = ide ? ide->Drive(number) : nullptr;
            if (device == nullptr) return;
            Drive* drive = MakeDrive(number, *device);
            for (DRP* d : std::vector(S().drivers)) Send(d, AEP_CONFIG_DCB, &drive->physical);
        } else {
            // A report that changes nothing ends here, without a boot complete event.
            return;
        }
        for (DRP* d : std::vector(S().drivers)) Send(d, AEP_BOOT_COMPLETE, nullptr);
    });
}

// Drives are made at Sys_Critical_Init, so they exist when Device_Init announces them. Drivers
// that register after that get their events from IOS_Register.
void BootStep(std::uint32_t message) {
    if (message == Sys_Critical_Init) {
        simpc::AtaController* ide = simpc::FindAtaController(host::Machine());
        if (ide == nullptr) return;
        for (unsigned n = 0; n < ide->ChannelCount() * 2; ++n)
            if (simpc::AtaDevice* device = ide->Drive(n)) MakeDrive(n, *device);
        ide->SetPresenceSink([](unsigned number, bool present) { DriveChanged(number, present); });
        ios::StartPortDriver();
    } else if (message == Device_Init) {
        S().configured = true;
        for (auto& [number, drive] : S().drives)
            for (DRP* d : std::vector(S().drivers)) Send(d, AEP_CONFIG_DCB, &drive->physical);
    } else if (message == Init_Complete) {
        S().booted = true;
        for (DRP* d : std::vector(S().drivers)) Send(d, AEP_BOOT_COMPLETE, nullptr);
        kernel::SetBlockHook(StartTicks);
        StartTicks();
    }
}

const bool g_registered = (devices::AddBootStep(BootStep), true);

// `delta_to_ior` less the IOP's own 100 bytes is the room for expansion: 16 bytes of it means a
// delta of 116 and a size of at least 220. The address answered is the block's start, not the
// IOP's, and ISP_DEALLOC_MEM needs exactly that address.
void CreateIop(ISP_Create_Iop& p) {
    p.iop = 0;
    if (p.size < p.delta_to_ior + sizeof(IOR) || p.delta_to_ior < offsetof(IOP, ior) || p.size > 0x10000) {
        p.header.result = 1;
        return;
    }
    auto block = std::make_unique<std::uint8_t[]>(p.size);
    std::memset(block.get(), 0, p.size);
    p.iop = Linear(block.get());
    S().iops[p.iop] = std::move(block);
    p.header.result = 0;
}

// Only the physical DCB of a present drive is accepted; a logical one gets result 1.
void InsertCalldown(ISP_Insert_Calldown& p) {
    Drive* found = nullptr;
    for (auto& [number, drive] : S().drives)
        if (&drive->physical == p.dcb) found = drive.get();
    if (found == nullptr || p.proc == nullptr) {
        p.header.result = 1;
        return;
    }
    DCB& dcb = found->physical;
    // Each layer's field lies below the earlier ones: a first layer of 16 bytes gets offset -16,
    // and a second of 8 gets -24.
    dcb.expansion_length += p.expansion_length;
    auto entry = std::make_unique<CalldownEntry>(
        CalldownEntry{p.proc, p.flags, p.ddb, -static_cast<std::int32_t>(dcb.expansion_length), dcb.calldown});
    dcb.calldown = entry.get();
    found->chain.push_back(std::move(entry));
    p.header.result = 0;
}

void ServiceRequest(ISP_Header* packet) {
    if (packet == nullptr) return;
    switch (packet->function) {
    case ISP_CREATE_IOP: CreateIop(*reinterpret_cast<ISP_Create_Iop*>(packet)); break;
    case ISP_DEALLOC_MEM:
        // erase answers how many blocks it removed, so an unknown or already freed address gives
        // 1.
        packet->result = S().iops.erase(reinterpret_cast<ISP_Dealloc_Mem*>(packet)->address) ? 0 : 1;
        break;
    case ISP_INSERT_CALLDOWN: InsertCalldown(*reinterpret_cast<ISP_Insert_Calldown*>(packet)); break;
    default: packet->result = 1; break;
    }
}

// IOS's own last callback: the request is done.
void RequestDone(IOP* iop, std::uint32_t) {
    // Pushed first by IOS_SendCommand, this runs after the layers' callbacks. The IOP is not
    // touched once the sender's callback has run, as that may free it.
    --S().in_flight;
    S().last_activity = host::Now();
    if (iop->ior.callback) iop->ior.callback(&iop->ior);
    kernel::WakeAll();
}

}  // namespace

void ios::Broadcast(std::uint16_t function, DCB* dcb) {
    for (DRP* d : std::vector(S().drivers)) Send(d, function, dcb);
}

void IOS_Register(DRP* packet) {
    if (packet == nullptr) return;
    if (std::memcmp(packet->eye_catcher, "XXXXXXXX", 8) != 0 || packet->aep == nullptr) {
        packet->reg_result = DRP_FAILED;
        return;
    }
    for (DRP* d : S().drivers)
        if (d == packet) {
            packet->reg_result = DRP_ALREADY_REGISTERED;
            return;
        }
    // The linkage block is filled before AEP_INITIALIZE, so the driver can request services from
    // within that event.
    if (packet->ilb) packet->ilb->service_request = ServiceRequest;
    packet->reg_result = DRP_REGISTERED;
    S().drivers.push_back(packet);
    Send(packet, AEP_INITIALIZE, nullptr);
    if (S().configured)
        for (auto& [number, drive] : S().drives) Send(packet, AEP_CONFIG_DCB, &drive->physical);
    if (S().booted) Send(packet, AEP_BOOT_COMPLETE, nullptr);
}

// The driver's calldown entries stay in the chains until IOS_Remove_Calldowns takes them out.
void IOS_Unregister(DRP* packet) {
    std::erase(S().drivers, packet);
    if (S().drivers.empty() && S().tick_timer != 0) {
        host::CancelTimer(S().tick_timer);
        S().tick_timer = 0;
    }
}

void IOS_Remove_Calldowns(IOS_Calldown_Proc proc) {
    for (auto& [number, drive] : S().drives) {
        // `at` is the link to the entry under test, so the top needs no special case. An unlinked
        // entry is still owned by the drive's `chain`, so an IOP that is at it can follow `next`.
        // The expansion length is not reduced, which keeps the other layers' offsets valid.
        for (CalldownEntry** at = &drive->physical.calldown; *at != &g_port_entry;) {
            if ((*at)->proc == proc)
                *at = (*at)->next;
            else
                at = &(*at)->next;
        }
    }
}

void IOS_SendCommand(IOR* ior, DCB* dcb) {
    if (ior == nullptr) return;
    // The IOR must be embedded in an IOP, which starts 100 bytes before it.
    auto* iop = reinterpret_cast<IOP*>(reinterpret_cast<std::uint8_t*>(ior) - offsetof(IOP, ior));
    iop->dcb = dcb ? dcb->physical : nullptr;
    iop->callback_count = 0;
    IOS_Push_Callback(iop, RequestDone, 0);
    // Counted before the DCB check, because the failing path also completes through RequestDone,
    // which counts down.
    ++S().in_flight;
    StartTicks();
    if (iop->dcb == nullptr) {
        ior->status = IORS_INVALID_COMMAND;
        IOS_Do_Callback(iop);
        return;
    }
    iop->calldown = iop->dcb->calldown;
    iop->calldown->proc(iop);
}

void IOS_Next_Calldown(IOP* iop) {
    if (iop->calldown->next == nullptr) return;
    // Advanced before the call, so the next routine finds its own entry, and with it its expansion
    // offset, in the IOP.
    iop->calldown = iop->calldown->next;
    iop->calldown->proc(iop);
}

// RequestDone takes one of the eight places, which leaves seven for the layers; a push beyond that
// stores nothing.
bool IOS_Push_Callback(IOP* iop, IOS_Callback_Proc proc, std::uint32_t reference) {
    if (iop->callback_count >= kIopCallbacks) return false;
    iop->callbacks[iop->callback_count++] = {proc, reference};
    return true;
}

void IOS_Do_Callback(IOP* iop) {
    if (iop->callback_count == 0) return;
    // The entry is popped before it runs, so a callback that calls this again reaches the one
    // beneath it.
    IopCallback top = iop->callbacks[--iop->callback_count];
    top.proc(iop, top.reference);
}

std::uint16_t ios::ReadSector(std::uint8_t letter, std::uint32_t sector, std::uint8_t* buffer) {
    DCB* target = nullptr;
    for (auto& [number, drive] : S().drives)
        if (drive->logical && drive->logical->drive_letter == letter) target = &drive->physical;
    if (target == nullptr) return IORS_INVALID_COMMAND;
    // Room for every layer's expansion, as the chain is now.
    std::uint32_t expansion = target->expansion_length;
    // The expansion precedes the IOP: with 24 bytes of it, a field at offset -24 falls on the
    // block's first byte.
    std::vector<std::uint8_t> block(expansion + sizeof(IOP));
    auto* iop = reinterpret_cast<IOP*>(block.data() + expansion);
    IOR& ior = iop->ior;
    ior.function = IOR_READ;
    ior.start_addr[0] = sector;
    ior.transfer_count = 1;
    ior.buffer = Linear(buffer);
    ior.unit = target->unit;
    bool done = false;
    ior.callback = [](IOR* r) { *FromLinear<bool>(r->callback_reference) = true; };
    ior.callback_reference = Linear(&done);
    IOS_SendCommand(&ior, target);
    // The wait has no limit because the request holds addresses of `done` and `block`, which must
    // outlive it.
    kernel::WaitUntil([&] { return done; }, kernel::kInfinite);
    return ior.status;
}

}  // namespace vmm
