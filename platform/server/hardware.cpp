// The simulated PC of the machine: built from the description when the
// server starts, its physical memory the first part of the shared arena, its
// scenario run on the machine clock, and the tool's view of it.
#include "hardware.h"

#include "machine/display.h"

#include "machine/ata.h"

#include <cstring>

#include "../shared/arena.h"
#include "../shared/system_page.h"
#include "firmware.h"
#include "machine.h"
#include "machine/memory_module.h"
#include "machine/pccard.h"
#include "machine/usb.h"
#include "machine/cpu.h"
#include "server.h"
#include "system_devices.h"

namespace server {

namespace {

std::unique_ptr<simpc::Machine> g_machine;
Clock::TimerId g_scenario_timer = 0;

// Tells the clients when the PC may next change by itself.
void PublishDeadline() { arena::StoreHardwareDeadline(arena::System(), g_machine->NextEventTime()); }

// Moves the PC's own time to the machine clock, firing scenario events due;
// the clients' hardware answers go before the events change anything.
void CatchUp(Server& s) {
    std::uint64_t now = s.clock().Now();
    bool due = g_machine->NextEventTime() <= now;
    if (due) arena::BumpEpoch(arena::System()->hardware_epoch);
    for (const std::string& error : g_machine->AdvanceTo(now)) s.Log("scenario: " + error);
    if (due) PublishDeadline();
}

void ScheduleScenario(Server& s) {
    std::uint64_t next = g_machine->NextEventTime();
    if (next == UINT64_MAX) return;
    g_scenario_timer = s.clock().Add(next, [&s] {
        g_scenario_timer = 0;
        CatchUp(s);
        ScheduleScenario(s);
    });
}

bool StartHardware(Server& s, std::string& error) {
    auto created = simpc::Machine::Create(s.config().description);
    if (!created.machine) {
        error = created.error;
        return false;
    }
    if (!simpc::Machine::RehearseScenario(s.config().description, error)) return false;
    g_machine = std::move(created.machine);
    std::span<std::uint8_t> physical(static_cast<std::uint8_t*>(arena::Linear(arena::kPhysicalOffset)),
                                     arena::kPhysicalSize);
    if (!g_machine->BuildFirmware(physical)) {
        error = "the firmware does not fit the physical memory window";
        return false;
    }
    PublishDeadline();
    ScheduleScenario(s);
    return true;
}

const bool registered = (Server::AddStartHook(StartStage::Hardware, StartHardware), true);

}  // namespace

simpc::Machine& Hardware() {
    CatchUp(TheServer());
    return *g_machine;
}

void On(Connection& c, const proto::ListDevices&, wire::Bytes, std::vector<int>&) {
    std::string text;
    for (const std::string& name : Hardware().DeviceNames()) text += name + "\n";
    TheServer().Reply<proto::ListDevices>(c, 0, {}, wire::AsBytes(text));
}

void On(Connection& c, const proto::ChangeDevice&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string parts[3];
    std::size_t at = 0;
    for (auto& part : parts) {
        const void* end = at < data.size() ? std::memchr(data.data() + at, 0, data.size() - at) : nullptr;
        if (end == nullptr) return s.Fail<proto::ChangeDevice>(c, 87);
        std::size_t len = static_cast<const std::uint8_t*>(end) - (data.data() + at);
        part.assign(reinterpret_cast<const char*>(data.data() + at), len);
        at += len + 1;
    }
    simpc::Machine& machine = Hardware();
    arena::BumpEpoch(arena::System()->hardware_epoch);
    std::string failed = machine.Change(parts[0], parts[1], parts[2]);
    if (!failed.empty()) return s.Reply<proto::ChangeDevice>(c, 87, {}, wire::AsBytes(failed));
    s.Log("hardware change: " + parts[0] + " " + parts[1] + " = " + parts[2]);
    s.Reply<proto::ChangeDevice>(c, 0);
}

void On(Connection& c, const proto::DumpHardware& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    simpc::Machine& machine = Hardware();
    std::string text;
    switch (request.kind) {
    case proto::DumpKind::Memory:
        text = machine.DumpPhysical(request.a, request.b);
        break;
    case proto::DumpKind::Smbios: {
        std::vector<std::uint8_t> dump = simpc::firmware::SmbiosDump(machine);
        text.assign(dump.begin(), dump.end());
        break;
    }
    case proto::DumpKind::Cmos: text = machine.DumpCmos(); break;
    case proto::DumpKind::FirmwareEntry: text = machine.DumpFirmwareEntry(); break;
    case proto::DumpKind::Pci:
        if (request.a == proto::kDumpEveryPciFunction) {
            text = machine.DumpPciListing();
            break;
        }
        text = machine.DumpPci(static_cast<int>(request.a), static_cast<int>(request.b), static_cast<int>(request.c));
        break;
    case proto::DumpKind::Ide: {
        std::string name(reinterpret_cast<const char*>(data.data()), data.size());
        if (auto* drive = dynamic_cast<simpc::IdeDriveDevice*>(machine.FindDevice(name))) text = drive->Dump();
        break;
    }
    case proto::DumpKind::Devnodes:
        text = DescribeDevnodes();
        break;
    case proto::DumpKind::PcCard:
        if (const simpc::PcCardSockets* sockets = simpc::FindPcCardSockets(machine)) text = sockets->Dump();
        break;
    case proto::DumpKind::Spd:
        if (simpc::MemorySystem* memory = simpc::FindMemory(machine))
            if (simpc::MemoryModule* module = memory->Get(request.a)) text = simpc::DumpSpd(*module);
        break;
    case proto::DumpKind::Edid: {
        std::string args(reinterpret_cast<const char*>(data.data()), data.size());
        std::size_t zero = args.find('\0');
        std::string name = args.substr(0, zero);
        std::string source = zero == std::string::npos ? "" : args.substr(zero + 1);
        if (auto* device = dynamic_cast<simpc::DisplayDevice*>(machine.FindDevice(name)))
            text = simpc::DumpEdid(device->Model(), device->Index(), source);
        break;
    }
    case proto::DumpKind::Usb:
        if (const simpc::UsbBus* usb = simpc::FindUsbBus(machine)) text = usb->Dump();
        break;
    case proto::DumpKind::Cpuid:
        if (simpc::Processor* cpu = simpc::FindProcessor(machine, request.a)) text = simpc::DumpCpuid(*cpu, request.a);
        break;
    }
    if (text.empty()) return s.Fail<proto::DumpHardware>(c, 87);
    if (text.size() > proto::kMaxMessage - 64) return s.Fail<proto::DumpHardware>(c, 234);
    s.Reply<proto::DumpHardware>(c, 0, {}, wire::AsBytes(text));
}

}  // namespace server
