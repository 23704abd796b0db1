// "\\.\VRNSCSI": the records of one SCSI or IDE address for the stand-in of
// the maker's SCSI library, made from the simulated PC when asked, so a
// change of a unit's state shows at the next request.
//
// The host adapters come from the `scsi` section. The IDE channels are
// reported as the system's SCSI translation shows them: one target per
// drive (0 master, 1 slave), logical unit 0; packet devices with their
// peripheral type, ATA disks as direct-access units that report failure
// prediction through SMART.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "machine/ata.h"
#include "devices.h"
#include "host.h"
#include "machine.h"
#include "machine/scsi.h"
#include "scsi_service.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace outside {

namespace {

using namespace win32_errors;
using scsi_service::Answer;
using scsi_service::Query;

// A text of N bytes or more fills the field without a closing zero, so a reader must stop at the
// field's width. Shorter texts are padded with zeros.
template <std::size_t N>
void Text(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Removes spaces at the end only. This also drops the joining space when a vendor is followed by
// an empty product.
std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The rates are tested from the highest down, so each test needs only a lower bound: 40 MB/s is
// "Ultra Wide" at 16 bits and "Ultra" at 8. Below 20 the width makes no difference.
const char* BusKind(unsigned width, unsigned rate_mb) {
    if (rate_mb >= 80) return width == 16 ? "Ultra2 Wide" : "Ultra2";
    if (rate_mb >= 40) return width == 16 ? "Ultra Wide" : "Ultra";
    if (rate_mb >= 20) return width == 16 ? "Fast Wide" : "Fast";
    return "SCSI-2";
}

// Geometry as the host adapters' BIOS translation of the time gives it.
void Geometry(std::uint64_t blocks, HciScsiDiskInfo& disk) {
    // One cylinder is 255 * 63 = 16065 blocks, and a partial last cylinder is dropped: 17773437
    // blocks give 1106 cylinders.
    disk.heads = 255;
    disk.sectors = 63;
    disk.cylinders = static_cast<std::uint32_t>(blocks / (255 * 63));
}

// ---- host adapters ---------------------------------------------------------------

void FillAdapter(const simpc::ScsiSubsystem& scsi, const HciScsiAddress& a, Answer& out) {
    // The answer is filled from the adapter inward to bus, target, unit and disk. Each level sets
    // its bit in found, and the first missing level ends the work, so the bits tell the caller
    // which records hold data.
    const simpc::ScsiControllerConfig* c = scsi.Controller(a.controller);
    if (c == nullptr) return;
    out.found |= scsi_service::kController;
    auto& r = out.controller;
    r.controller = a.controller;
    Text(r.name, c->name);
    r.pci_bus = c->pci_bus;
    r.pci_device = c->pci_device;
    r.pci_function = c->pci_function;
    r.vendor_id = c->vendor_id;
    r.device_id = c->device_id;
    r.io_base = c->io_base;
    r.irq = c->irq;
    Text(r.firmware, c->firmware);
    r.initiator_id = c->initiator_id;
    // Parallel SCSI has one target number per data line, so the bus width sets the limit.
    r.max_targets = c->width == 16 ? 16 : 8;
    r.max_logical_units = 8;
    r.max_transfer = 0x100000;
    r.bus_count = c->buses;
    if (a.bus >= c->buses) return;

    out.found |= scsi_service::kBus;
    // A set, so that a target with several units counts once: units at target 3 lun 0, target 3
    // lun 1 and target 5 lun 0 give 2 targets and 3 units.
    std::set<unsigned> targets;
    unsigned units = 0;
    for (const auto& u : c->units)
        if (u.bus == a.bus) targets.insert(u.target), ++units;
    auto& b = out.bus;
    b.controller = a.controller;
    b.bus = a.bus;
    b.initiator_id = c->initiator_id;
    b.width = c->width;
    b.rate_mb = c->rate_mb;
    b.target_count = static_cast<std::uint8_t>(targets.size());
    b.unit_count = static_cast<std::uint8_t>(units);
    Text(b.kind, BusKind(c->width, c->rate_mb));
    if (!targets.count(a.target)) return;

    out.found |= scsi_service::kTarget;
    // The target record describes the unit with the lowest lun, whatever the order in the
    // description. It cannot stay null, as the target was found among this bus's units above.
    const simpc::ScsiUnitConfig* first = nullptr;
    unsigned target_units = 0;
    for (const auto& u : c->units)
        if (u.bus == a.bus && u.target == a.target) {
            ++target_units;
            if (first == nullptr || u.lun < first->lun) first = &u;
        }
    auto& d = out.device;
    d.controller = a.controller;
    d.bus = a.bus;
    d.target = a.target;
    d.peripheral_type = first->type;
    d.unit_count = static_cast<std::uint8_t>(target_units);
    d.width = c->width;
    d.rate_mb = c->rate_mb;
    Text(d.vendor, first->vendor);
    Text(d.product, first->product);

    // The asked lun may be absent although its target exists; the target record then stands and
    // kUnit stays clear.
    const simpc::ScsiUnitConfig* u = scsi.Unit(a.controller, a.bus, a.target, a.logical_unit);
    if (u == nullptr) return;
    out.found |= scsi_service::kUnit;
    auto& l = out.lun;
    // Only status 8 is passed on; every other status is reported as 2 here, while the disk record
    // below carries the status unchanged.
    l.prediction_state = u->status == 8 ? 8 : 2;
    l.logical_unit = u->lun;
    l.peripheral_type = u->type;
    Text(l.vendor_product, Trimmed(u->vendor + " " + u->product));
    Text(l.revision, u->revision);
    Text(l.product, u->product);
    Text(l.serial, u->serial);
    l.block_size = u->block_size;
    // Megabytes are decimal, and the product is widened to 64 bits because it passes 32 bits from
    // 4295 MB on. 9100 MB in blocks of 512 gives 17773437. The block size must not be 0.
    std::uint64_t blocks = std::uint64_t{u->capacity_mb} * 1'000'000 / u->block_size;
    // A count too large for 32 bits is held at the maximum instead of wrapping to a small number.
    // The geometry below uses the full count.
    l.block_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, 0xFFFFFFFFu));
    l.prediction_supported = u->prediction ? 1 : 0;
    l.failing_attribute = u->failing_attribute;
    l.removable = u->removable ? 1 : 0;
    if (u->type != 0) return;

    out.found |= scsi_service::kDisk;
    auto& k = out.disk;
    k.status = u->status;
    k.capacity_mb = u->capacity_mb;
    k.block_size = u->block_size;
    Geometry(blocks, k);
    Text(k.serial, u->serial);
    Text(k.firmware, u->revision);
    Text(k.model, Trimmed(u->vendor + " " + u->product));
    // Disks are numbered over every adapter in address order.
    std::uint32_t number = 0;
    // Counts the disks that come before this one: those on lower adapters, then those on this
    // adapter with a smaller bus, target and lun. With two disks on adapter 0 and disks at targets
    // 0 and 3 of adapter 1, target 3 gets number 3. Adapters must be numbered without gaps, since
    // each lower one is dereferenced.
    for (unsigned ci = 0; ci <= a.controller; ++ci)
        for (const auto& other : scsi.Controller(ci)->units)
            if (other.type == 0 && (ci < a.controller || std::tie(other.bus, other.target, other.lun) <
                                                             std::tie(u->bus, u->target, u->lun)))
                ++number;
    k.disk_number = number;
    k.drive_letters = u->drive_letters;
}

// ---- IDE channels ----------------------------------------------------------------

const char* ChannelName(unsigned channel) {
    // The channel must be below 4, the number of names; the caller checks it only against the
    // controller's channel count.
    static const char* const names[] = {"Primary IDE channel", "Secondary IDE channel", "Tertiary IDE channel",
                                        "Quaternary IDE channel"};
    return names[channel];
}

// The first attribute at or under its threshold, 0 when none.
std::uint8_t FailingAttribute(const simpc::AtaDevice& drive) {
    auto data = drive.SmartData();
    auto thresholds = drive.SmartThresholds();
    for (unsigned i = 0; i < 30; ++i) {
        // Both SMART tables start with two bytes, then hold 30 entries of 12 bytes. In the data an
        // entry has its id at 0, flags at 1 and current value at 3, so entry 1 has its id at byte
        // 14 and its value at byte 17.
        std::uint8_t id = data[2 + 12 * i];
        // Id 0 is an empty entry. Flag bit 0 marks attributes that foretell failure; the others
        // are advisory and do not count, however low they fall.
        if (id == 0 || !(data[3 + 12 * i] & 1)) continue;
        // Thresholds are matched by id, so the two tables need not share an order. A value of 20
        // against a threshold of 24 returns the id; an attribute without a threshold entry is
        // passed over.
        for (unsigned j = 0; j < 30; ++j)
            if (thresholds[2 + 12 * j] == id && data[5 + 12 * i] <= thresholds[3 + 12 * j]) return id;
    }
    return 0;
}

void FillChannel(simpc::AtaController& ide, const HciScsiAddress& a, Answer& out) {
    // Each IDE channel plays the part of one host adapter, so the controller number of the address
    // selects the channel. The levels then fill inward as in FillAdapter.
    if (a.controller >= ide.ChannelCount()) return;
    simpc::AtaChannel* channel = ide.Channel(a.controller);
    out.found |= scsi_service::kController;
    auto& r = out.controller;
    r.controller = a.controller;
    Text(r.name, ChannelName(a.controller));
    r.io_base = channel->CommandBase();
    r.irq = channel->Irq();
    r.initiator_id = 0xFF;
    r.max_targets = 2;
    r.max_logical_units = 1;
    r.max_transfer = 0x20000;
    r.bus_count = 1;
    if (a.bus != 0) return;

    out.found |= scsi_service::kBus;
    auto& b = out.bus;
    b.controller = a.controller;
    b.initiator_id = 0xFF;
    b.width = 16;
    // Each comparison adds 0 or 1, giving 0 to 2 drives. A drive has one logical unit, so the unit
    // count is the same.
    b.target_count = static_cast<std::uint8_t>((channel->Device(0) != nullptr) + (channel->Device(1) != nullptr));
    b.unit_count = b.target_count;
    Text(b.kind, "ATA");
    // The target is checked before the lookup, so a number above 1 counts as an absent drive.
    simpc::AtaDevice* drive = a.target < 2 ? channel->Device(a.target) : nullptr;
    if (drive == nullptr) return;

    const simpc::AtaDeviceConfig& config = drive->Config();
    std::uint8_t type = config.atapi ? config.packet_type : 0;
    out.found |= scsi_service::kTarget;
    auto& d = out.device;
    d.controller = a.controller;
    d.target = a.target;
    d.peripheral_type = type;
    d.unit_count = 1;
    d.width = 16;
    // The model is split as a SCSI inquiry would show it, with 8 characters of vendor and the rest
    // as product: "ABCDEFGHIJ" gives "ABCDEFGH" and "IJ". A model of 8 characters or fewer leaves
    // this product empty, while the unit record repeats the whole model instead.
    Text(d.vendor, config.model.substr(0, std::min<std::size_t>(8, config.model.size())));
    Text(d.product, config.model.size() > 8 ? config.model.substr(8) : std::string());
    if (a.logical_unit != 0) return;

    out.found |= scsi_service::kUnit;
    // SMART must be both described for the drive and switched on at the moment. Once it is
    // switched off, the unit reports no support, state 2 and no failing attribute.
    bool predicts = !config.atapi && config.smart && drive->SmartEnabled();
    auto& l = out.lun;
    l.prediction_state = predicts && drive->ThresholdExceeded() ? 8 : 2;
    l.peripheral_type = type;
    Text(l.vendor_product, Trimmed(config.model));
    Text(l.revision, config.firmware);
    Text(l.product, config.model.size() > 8 ? config.model.substr(8) : config.model);
    Text(l.serial, config.serial);
    // An explicit sector total wins; otherwise it is the geometry's product, widened to 64 bits.
    // 1024 cylinders, 16 heads and 63 sectors give 1032192 sectors, which the disk record shows as
    // 528 MB.
    std::uint64_t sectors = config.total_sectors != 0
                                ? config.total_sectors
                                : std::uint64_t{config.cylinders} * config.heads * config.sectors;
    l.block_size = config.atapi ? 2048 : 512;
    l.block_count = config.atapi ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFu));
    l.prediction_supported = predicts ? 1 : 0;
    l.failing_attribute = predicts ? FailingAttribute(*drive) : 0;
    l.removable = config.removable ? 1 : 0;
    // The test is on the peripheral type, so a packet device of type 0 also gets a disk record.
    if (type != 0) return;

    out.found |= scsi_service::kDisk;
    auto& k = out.disk;
    k.status = l.prediction_state;
    k.capacity_mb = static_cast<std::uint32_t>(sectors * 512 / 1'000'000);
    k.block_size = 512;
    // The drive's own geometry is reported, not the 255-head translation used for the host
    // adapters.
    k.cylinders = config.cylinders;
    k.heads = config.heads;
    k.sectors = config.sectors;
    Text(k.serial, config.serial);
    Text(k.firmware, config.firmware);
    Text(k.model, Trimmed(config.model));
    // The number follows from the position and not from the drives present: the slave on channel 1
    // is 1 * 2 + 1 = 3 even if it is the only drive.
    k.disk_number = a.controller * 2u + a.target;
}

std::uint32_t Control(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != scsi_service::kQueryAddress) return kErrorNotSupported;
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(Query)) return kErrorInvalidParameter;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(Answer)) return kErrorInsufficientBuffer;
    Query query;
    std::memcpy(&query, vmm::FromLinear<void>(p.lpvInBuffer), sizeof query);
    // Zeroed, so found is 0 and the records are empty when the subsystem or the address does not
    // exist. The request still succeeds then; only an unknown address space is an error.
    Answer answer{};
    simpc::Machine& machine = vmm::host::Machine();
    if (query.space == kScsiSpaceHostAdapters) {
        if (simpc::ScsiSubsystem* scsi = simpc::FindScsiSubsystem(machine)) FillAdapter(*scsi, query.address, answer);
    } else if (query.space == kScsiSpaceIdeChannels) {
        if (simpc::AtaController* ide = simpc::FindAtaController(machine)) FillChannel(*ide, query.address, answer);
    } else {
        return kErrorInvalidParameter;
    }
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &answer, sizeof answer);
    if (p.lpcbBytesReturned != 0) *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof answer;
    return 0;
}

vmm::DDB g_service = {vmm::Name8(scsi_service::kDeviceName), 1, 0, 0, 0, Control, nullptr, nullptr, nullptr,
                      sizeof(vmm::DDB)};

}  // namespace

void RegisterScsiService() { vmm::devices::AddBuiltin(scsi_service::kDeviceName, &g_service); }

}  // namespace outside
