/*
 * Models IDE channels, with up to two drives each, at the level of their port registers. A write
 * to the command port makes the channel hand its registers to the selected drive's Run, and Finish
 * puts the outcome back into the registers, the sector buffer and the interrupt. Both drives share
 * those registers, so a host selects the drive, sets the parameters, writes the command and then
 * reads status and data, in that order. AtaController numbers the drives across channels and can
 * run a whole command through the same ports; IdeDriveDevice turns textual settings into changes
 * of a drive.
 */
#include "machine/ata.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

using Block = std::array<std::uint8_t, 512>;

void PutWord(Block& b, unsigned word, std::uint16_t value) {
    b[word * 2] = static_cast<std::uint8_t>(value);
    b[word * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
}

// IDENTIFY texts: blank-padded, the two characters of each word exchanged.
void PutText(Block& b, unsigned first_word, unsigned chars, const std::string& text) {
    // With the text "ST" at word 27, S goes to byte 55 and T to byte 54. Longer text is cut at
    // chars, which has to be even for the exchange to stay inside the field.
    for (unsigned i = 0; i < chars; ++i) {
        char c = i < text.size() ? text[i] : ' ';
        b[first_word * 2 + (i ^ 1)] = static_cast<std::uint8_t>(c);
    }
}

// Sets the last byte so that all 512 add up to zero modulo 256: a sum of 12h gives EEh. It has to
// run after every other byte is in place.
void Checksum(Block& b) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + b[i]);
    b[511] = static_cast<std::uint8_t>(-sum);
}

}  // namespace

AtaDevice::AtaDevice(AtaDeviceConfig config)
    : config_(std::move(config)), smart_enabled_(config_.smart && config_.smart_enabled) {
    // The attribute tables have a fixed number of slots, and SmartData and SmartThresholds index
    // them without a check of their own.
    if (config_.attributes.size() > ata::kAttributeSlots) config_.attributes.resize(ata::kAttributeSlots);
    // The raw value has six bytes in the table, so it is held to 48 bits from the start.
    for (auto& a : config_.attributes) a.raw &= 0xFFFFFFFFFFFFull;
    // A selected mode must be 0 to 6 and among the supported ones: mode 5 with a mask of 1Fh is
    // dropped. The range is tested first, which keeps the shift within the width of the mask.
    if (config_.udma_selected && (*config_.udma_selected > 6 ||
                                  !(config_.udma_supported & (1u << *config_.udma_selected))))
        config_.udma_selected.reset();
}

Block AtaDevice::IdentifyData() const {
    Block b{};
    const AtaDeviceConfig& c = config_;
    if (c.atapi) {
        // Packet device, its peripheral type, 50 us DRQ, 12-byte packets.
        PutWord(b, 0, static_cast<std::uint16_t>(0x8000 | (c.packet_type & 0x1F) << 8 |
                                                 (c.removable ? 0x80 : 0) | 0x40));
    } else {
        PutWord(b, 0, c.removable ? 0x0080 : 0x0040);
        PutWord(b, 1, c.cylinders);
        PutWord(b, 3, c.heads);
        PutWord(b, 6, c.sectors);
    }
    PutText(b, 10, 20, c.serial);
    PutText(b, 23, 8, c.firmware);
    PutText(b, 27, 40, c.model);
    PutWord(b, 49, 0x0F00);  // LBA, DMA, IORDY
    PutWord(b, 51, 0x0200);
    // Words 54-58 and 64-70 valid; 88 valid when Ultra DMA is offered.
    PutWord(b, 53, static_cast<std::uint16_t>(0x0003 | (c.udma_supported ? 0x0004 : 0)));
    // Multiword modes 0 to 2 are offered in either case, but mode 2 is marked as selected only
    // when no Ultra DMA mode is, since one DMA mode at a time is in effect across words 63 and 88.
    PutWord(b, 63, static_cast<std::uint16_t>(c.udma_selected ? 0x0007 : 0x0407));
    PutWord(b, 64, 0x0003);
    PutWord(b, 65, 120);
    PutWord(b, 66, 120);
    PutWord(b, 67, 240);
    PutWord(b, 68, 120);
    PutWord(b, 80, 0x001E);  // ATA-1 to ATA-4
    PutWord(b, 81, 0x0017);
    if (!c.atapi) {
        std::uint64_t chs = std::uint64_t{c.cylinders} * c.heads * c.sectors;
        // Without a configured total the geometry gives the size: 16383 cylinders, 16 heads and 63
        // sectors make 16514064 sectors. The product is formed in 64 bits so that it cannot wrap.
        std::uint64_t total = c.total_sectors ? c.total_sectors : chs;
        PutWord(b, 47, 0x8010);
        PutWord(b, 54, c.cylinders);
        PutWord(b, 55, c.heads);
        PutWord(b, 56, c.sectors);
        std::uint32_t current = static_cast<std::uint32_t>(std::min<std::uint64_t>(chs, 0xFFFFFFFFu));
        PutWord(b, 57, static_cast<std::uint16_t>(current));
        PutWord(b, 58, static_cast<std::uint16_t>(current >> 16));
        PutWord(b, 59, 0x0110);
        // Words 60 and 61 can describe only 28-bit addresses, so a larger drive shows the limit
        // here and its full size in words 100 to 103 when it has 48-bit addressing.
        std::uint32_t lba28 = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0x0FFFFFFF));
        PutWord(b, 60, static_cast<std::uint16_t>(lba28));
        PutWord(b, 61, static_cast<std::uint16_t>(lba28 >> 16));
        // SMART, power management, write cache, look-ahead.
        PutWord(b, 82, static_cast<std::uint16_t>(0x0068 | (c.smart ? 1 : 0)));
        PutWord(b, 83, static_cast<std::uint16_t>(0x4000 | (c.lba48 ? 0x0400 : 0)));
        PutWord(b, 84, 0x4000);
        // Word 82 tells what the drive supports and word 85 what is on now, so the SMART bit here
        // follows the enable and disable commands.
        PutWord(b, 85, static_cast<std::uint16_t>(0x0068 | (smart_enabled_ ? 1 : 0)));
        PutWord(b, 86, static_cast<std::uint16_t>(c.lba48 ? 0x0400 : 0));
        PutWord(b, 87, 0x4000);
        if (c.lba48)
            for (unsigned i = 0; i < 4; ++i)
                PutWord(b, 100 + i, static_cast<std::uint16_t>(total >> (16 * i)));
    }
    // The supported modes are in the low byte and the selected one is a single bit in the high
    // byte: modes 0 to 4 with mode 2 selected give 041Fh.
    std::uint16_t selected = c.udma_selected ? static_cast<std::uint16_t>(1u << *c.udma_selected) : 0;
    PutWord(b, 88, static_cast<std::uint16_t>((c.udma_supported & 0x7F) | selected << 8));
    return b;
}

Block AtaDevice::SmartData() const {
    Block b{};
    PutWord(b, 0, 0x0010);  // data structure revision
    for (std::size_t i = 0; i < config_.attributes.size(); ++i) {
        const SmartAttribute& a = config_.attributes[i];
        // Entries are 12 bytes long and start at byte 2, so the third begins at byte 26. The last
        // byte of each stays zero.
        std::uint8_t* e = &b[2 + 12 * i];
        e[0] = a.id;
        e[1] = static_cast<std::uint8_t>(a.flags);
        e[2] = static_cast<std::uint8_t>(a.flags >> 8);
        e[3] = a.value;
        e[4] = a.worst;
        // The raw value goes in with its low byte first: 0102h puts 02h at e[5] and 01h at e[6].
        for (unsigned k = 0; k < 6; ++k) e[5 + k] = static_cast<std::uint8_t>(a.raw >> (8 * k));
    }
    b[362] = 0x82;  // off-line collection completed, automatic collection on
    b[364] = 0x58;  // off-line collection time 600 s
    b[365] = 0x02;
    b[367] = 0x1B;  // off-line capabilities
    b[368] = 0x03;  // attributes saved across power cycles, autosave
    b[370] = 0x01;  // error logging
    Checksum(b);
    return b;
}

Block AtaDevice::SmartThresholds() const {
    Block b{};
    PutWord(b, 0, 0x0010);
    // The order is the same as in SmartData, so entry i of both tables describes the same
    // attribute.
    for (std::size_t i = 0; i < config_.attributes.size(); ++i) {
        b[2 + 12 * i] = config_.attributes[i].id;
        b[3 + 12 * i] = config_.attributes[i].threshold;
    }
    Checksum(b);
    return b;
}

// Only attributes with flag bit 0 set, the pre-failure ones, count, and a threshold of 0 never
// trips. Reaching the threshold is enough: a value of 36 against a threshold of 36 is a failure.
bool AtaDevice::ThresholdExceeded() const {
    return std::any_of(config_.attributes.begin(), config_.attributes.end(), [](const SmartAttribute& a) {
        return a.id != 0 && (a.flags & 1) && a.threshold != 0 && a.value <= a.threshold;
    });
}

SmartAttribute* AtaDevice::FindAttribute(std::uint8_t id) {
    for (auto& a : config_.attributes)
        if (a.id == id) return &a;
    return nullptr;
}

bool AtaDevice::SetAttribute(std::uint8_t id, std::uint8_t value) {
    SmartAttribute* a = FindAttribute(id);
    if (!a) return false;
    a->value = value;
    // The worst value only ever falls, so raising a value again leaves the low mark behind.
    a->worst = std::min(a->worst, value);
    return true;
}

bool AtaDevice::AddCrcErrors(std::uint32_t count) {
    SmartAttribute* a = FindAttribute(ata::kUdmaCrcAttribute);
    if (!a) return false;
    // The count stops at the largest 48-bit number instead of wrapping, which keeps it within its
    // six table bytes.
    a->raw = std::min<std::uint64_t>(a->raw + count, 0xFFFFFFFFFFFFull);
    // The normalised value falls from 200 by one for each error and stops at 1: 50 errors give
    // 150, and 199 or more give 1. Passing it to SetAttribute lowers the worst value with it.
    std::uint8_t value = static_cast<std::uint8_t>(a->raw >= 199 ? 1 : 200 - a->raw);
    return SetAttribute(a->id, value);
}

// The register fields of the outcome stay unset, so Finish leaves those registers as the host
// wrote them unless the caller fills them in.
AtaDevice::Outcome AtaDevice::Abort() const {
    Outcome o;
    o.status = ata::kDrdy | ata::kDsc | ata::kErr;
    o.error = ata::kAbrt;
    return o;
}

// No contents are stored; the bytes are computed from the address, so a sector reads the same each
// time. The lba >> 8 term tells sectors 256 apart from each other: sector 1 starts with 7 and
// sector 257 with 8.
Block AtaDevice::SectorData(std::uint32_t lba) {
    Block b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(lba * 7 + i + (lba >> 8));
    return b;
}

// The cylinder values 14h and EBh are how a host recognises a packet device; zeros mean a plain
// disk.
void AtaDevice::Signature(IdeRegs* regs) const {
    regs->sector_count = 1;
    regs->sector_number = 1;
    regs->cylinder_low = config_.atapi ? 0x14 : 0x00;
    regs->cylinder_high = config_.atapi ? 0xEB : 0x00;
}

// Both identify commands leave the switch by break and share the reply at the end, while the other
// cases return on their own. Run does not touch the channel's registers; it only describes the
// outcome.
AtaDevice::Outcome AtaDevice::Run(const IdeRegs& regs) {
    Outcome o;
    switch (regs.command) {
        case ata::kIdentifyDevice:
            if (config_.atapi) {
                // A packet device aborts and shows its signature, so that the
                // host knows to send IDENTIFY PACKET DEVICE.
                o = Abort();
                IdeRegs sig;
                Signature(&sig);
                o.sector_count = sig.sector_count;
                o.sector_number = sig.sector_number;
                o.cylinder_low = sig.cylinder_low;
                o.cylinder_high = sig.cylinder_high;
                return o;
            }
            break;
        case ata::kIdentifyPacketDevice:
            if (!config_.atapi) return Abort();
            break;
        case ata::kSmart:
            return RunSmart(regs);
        case ata::kReadSectors: {
            // Only a read of one sector by logical address is modelled; other counts and cylinder
            // addressing are aborted.
            if (config_.atapi || !(regs.drive_head & ata::kLba) || regs.sector_count != 1) return Abort();
            // The 28-bit address is spread over four registers, its top four bits in the low half
            // of drive_head. A low half of 1 with the other registers at zero is sector 1000000h.
            std::uint32_t lba = std::uint32_t(regs.drive_head & 0x0F) << 24 | std::uint32_t(regs.cylinder_high) << 16 |
                                std::uint32_t(regs.cylinder_low) << 8 | regs.sector_number;
            o.status = ata::kDrdy | ata::kDsc | ata::kDrq;
            o.data_in = true;
            o.data = SectorData(lba);
            return o;
        }
        default:
            return Abort();
    }
    o.status = ata::kDrdy | ata::kDsc | ata::kDrq;
    o.data_in = true;
    o.data = IdentifyData();
    return o;
}

AtaDevice::Outcome AtaDevice::RunSmart(const IdeRegs& regs) {
    if (config_.atapi || !config_.smart) return Abort();
    // SMART commands must carry a fixed signature in the cylinder registers, and without it the
    // drive aborts.
    if (regs.cylinder_low != ata::kSmartCylLow || regs.cylinder_high != ata::kSmartCylHigh) return Abort();
    Outcome o;
    o.status = ata::kDrdy | ata::kDsc;
    // While disabled a drive takes only SMART ENABLE.
    if (!smart_enabled_ && regs.features != ata::kSmartEnable) return Abort();
    switch (regs.features) {
        case ata::kSmartReadData:
            o.data = SmartData();
            break;
        case ata::kSmartReadThresholds:
            o.data = SmartThresholds();
            break;
        case ata::kSmartEnable:
            smart_enabled_ = true;
            return o;
        case ata::kSmartDisable:
            smart_enabled_ = false;
            return o;
        case ata::kSmartReturnStatus:
            // The verdict comes back in the cylinder registers and not as data: the signature
            // unchanged means healthy, the other pair means that a threshold was reached.
            o.cylinder_low = ThresholdExceeded() ? ata::kSmartFailCylLow : ata::kSmartCylLow;
            o.cylinder_high = ThresholdExceeded() ? ata::kSmartFailCylHigh : ata::kSmartCylHigh;
            return o;
        default:
            return Abort();
    }
    // Only the two subcommands that filled a sector get here; the rest have returned without
    // asking for a transfer.
    o.status |= ata::kDrq;
    o.data_in = true;
    return o;
}

// With no control port given it is placed 206h above the command block, so 1F0h gets 3F6h.
AtaChannel::AtaChannel(AtaChannelConfig config)
    : command_base_(config.command_base),
      control_base_(config.control_base ? config.control_base
                                        : static_cast<std::uint16_t>(config.command_base + 0x206)),
      irq_(config.irq) {
    Attach(0, std::move(config.master));
    Attach(1, std::move(config.slave));
}

// Passing no configuration empties the position. Either way the whole channel is reset, so a
// command still running on the other drive is dropped too.
void AtaChannel::Attach(unsigned unit, std::optional<AtaDeviceConfig> device) {
    if (unit > 1) return;
    devices_[unit].reset();
    if (device) devices_[unit].emplace(std::move(*device));
    Reset();
}

AtaDevice* AtaChannel::Device(unsigned unit) {
    return unit < 2 && devices_[unit] ? &*devices_[unit] : nullptr;
}

bool AtaChannel::Claims(std::uint16_t port) const {
    return (port >= command_base_ && port < command_base_ + 8) || port == control_base_;
}

void AtaChannel::Reset() {
    IdeRegs sig;
    sig.sector_count = 1;
    sig.sector_number = 1;
    for (unsigned u = 0; u < 2; ++u) {
        status_[u] = 0;
        if (!devices_[u]) continue;
        // A packet device shows no ready bit after a reset, while a disk is ready at once. A drive
        // set to hang stays busy even through a reset.
        status_[u] = devices_[u]->Config().stuck_busy ? ata::kBsy
                     : devices_[u]->Config().atapi    ? 0
                                                      : ata::kDrdy | ata::kDsc;
    }
    // The master's signature is what the registers show after a reset.
    if (devices_[0]) devices_[0]->Signature(&sig);
    error_ = 0x01;  // diagnostics passed
    sector_count_ = sig.sector_count;
    sector_number_ = sig.sector_number;
    cylinder_low_ = sig.cylinder_low;
    cylinder_high_ = sig.cylinder_high;
    drive_head_ = 0;
    // A position at the end of the sector means there is nothing to read.
    buffer_pos_ = ata::kSectorSize;
    intrq_ = false;
    running_ = false;
    setup_dirty_ = false;
    // A late command still waiting in the scheduler carries the old number, and its completion is
    // ignored once this has moved on.
    ++generation_;
}

void AtaChannel::SetUnitBusy(unsigned unit, bool busy) {
    AtaDevice* dev = Device(unit);
    if (!dev) return;
    dev->SetStuckBusy(busy);
    if (busy)
        status_[unit] = ata::kBsy;
    else if (status_[unit] & ata::kBsy && !running_)
        status_[unit] = dev->Config().atapi ? 0 : ata::kDrdy | ata::kDsc;
}

// This only counts and reports. The write that caused it still takes effect, as it would on real
// hardware.
void AtaChannel::Interleaved(const char* what) {
    ++interleavings_;
    if (!fault_sink_) return;
    char base[8];
    std::snprintf(base, sizeof base, "%Xh", command_base_);
    fault_sink_(std::string("IDE channel ") + base + ": command sequences interleaved (" + what + ")");
}

std::uint8_t AtaChannel::ReadStatus() const {
    if (!devices_[0] && !devices_[1]) return 0xFF;  // nothing drives the bus
    // A missing slave answers 0 through its master.
    return devices_[Selected()] ? status_[Selected()] : 0;
}

std::uint16_t AtaChannel::ReadDataWord() {
    unsigned u = Selected();
    // A read with no transfer open gives all ones and moves nothing.
    if (!(status_[u] & ata::kDrq) || buffer_pos_ >= ata::kSectorSize) return 0xFFFF;
    std::uint16_t w = static_cast<std::uint16_t>(buffer_[buffer_pos_] | buffer_[buffer_pos_ + 1] << 8);
    buffer_pos_ += 2;
    // The request bit drops with the 256th word, which tells the host that the sector is complete.
    if (buffer_pos_ >= ata::kSectorSize) status_[u] &= static_cast<std::uint8_t>(~ata::kDrq);
    return w;
}

std::uint32_t AtaChannel::In(std::uint16_t port, unsigned width) {
    if (port == control_base_) return ReadStatus();  // alternate status: no acknowledge
    switch (port - command_base_) {
        case 0: {
            // Each access takes whole words: a 32-bit read takes two, the first in the low half,
            // and an 8-bit read takes one word and returns its low byte.
            std::uint32_t v = ReadDataWord();
            if (width == 4) v |= std::uint32_t{ReadDataWord()} << 16;
            return width == 1 ? v & 0xFF : v;
        }
        case 1: return error_;
        case 2: return sector_count_;
        case 3: return sector_number_;
        case 4: return cylinder_low_;
        case 5: return cylinder_high_;
        case 6: return drive_head_;
        case 7:
            intrq_ = false;  // reading the status acknowledges the interrupt
            return ReadStatus();
        default: return 0xFF;
    }
}

void AtaChannel::Out(std::uint16_t port, std::uint32_t value, unsigned /*width*/) {
    std::uint8_t b = static_cast<std::uint8_t>(value);
    if (port == control_base_) {
        bool was_reset = device_control_ & ata::kSrst;
        device_control_ = b;
        // The reset happens when the host clears the reset bit after having set it; setting it
        // alone changes nothing else yet.
        if (was_reset && !(b & ata::kSrst)) Reset();
        return;
    }
    const int reg = port - command_base_;
    // A command runs from its acceptance until its interrupt is taken and
    // its data read; one that never interrupted and was left is over.
    const bool mid_transfer = buffer_pos_ > 0 && buffer_pos_ < ata::kSectorSize;
    if (reg >= 1 && reg <= 7) {
        // These checks look at the state before the write changes it, so they have to come ahead
        // of the switch below.
        if (running_ || intrq_ || mid_transfer)
            Interleaved("a register written while a command runs");
        else if (reg == 6 && setup_dirty_)
            Interleaved("a drive selected before the last one's command");
    }
    // Set while parameters have been written but no command has used them. Both drives share the
    // registers, so selecting a drive at that point would mix one command's parameters with
    // another's.
    if (reg >= 1 && reg <= 5) setup_dirty_ = true;
    if (reg == 6 || reg == 7) setup_dirty_ = false;
    switch (reg) {
        case 1: features_ = b; break;
        case 2: sector_count_ = b; break;
        case 3: sector_number_ = b; break;
        case 4: cylinder_low_ = b; break;
        case 5: cylinder_high_ = b; break;
        case 6: drive_head_ = b; break;
        case 7: Command(b); break;
        default: break;  // data writes: no command here takes data out
    }
}

void AtaChannel::Command(std::uint8_t command) {
    unsigned u = Selected();
    AtaDevice* dev = Device(u);
    // A command for an absent device, or one the device cannot take while
    // busy, is ignored.
    if (!dev || (status_[u] & ata::kBsy)) return;
    IdeRegs regs;
    regs.features = features_;
    regs.sector_count = sector_count_;
    regs.sector_number = sector_number_;
    regs.cylinder_low = cylinder_low_;
    regs.cylinder_high = cylinder_high_;
    regs.drive_head = drive_head_;
    regs.command = command;
    AtaDevice::Outcome o = dev->Run(regs);
    // A new command drops whatever was left unread from the one before.
    buffer_pos_ = ata::kSectorSize;
    // Without a delay the command completes before the port write returns, so the host finds the
    // result at its next read.
    if (dev->Config().late_ms == 0 || !scheduler_) {
        Finish(u, o);
        return;
    }
    status_[u] = ata::kBsy;
    running_ = true;
    // The outcome is fixed now and copied into the callback, and only its delivery waits. The
    // channel is captured by address, so it must still exist, at the same place, when the
    // scheduler calls.
    scheduler_(dev->Config().late_ms, [this, u, o, generation = generation_] {
        if (generation == generation_) Finish(u, o);
    });
}

void AtaChannel::Finish(unsigned u, const AtaDevice::Outcome& o) {
    running_ = false;
    AtaDevice* dev = Device(u);
    // A drive told to hang in the meantime stays busy, whatever the command's own result was.
    status_[u] = dev && dev->Config().stuck_busy ? ata::kBsy : o.status;
    error_ = o.error;
    if (o.sector_count) sector_count_ = *o.sector_count;
    if (o.sector_number) sector_number_ = *o.sector_number;
    if (o.cylinder_low) cylinder_low_ = *o.cylinder_low;
    if (o.cylinder_high) cylinder_high_ = *o.cylinder_high;
    buffer_ = o.data;
    buffer_pos_ = o.data_in ? 0 : ata::kSectorSize;
    // The interrupt is withheld when the drive is set not to raise any or when the host has masked
    // it in the control register. It comes last, so a handler that reads the ports at once finds
    // the status and data in place.
    if (dev && dev->Config().raises_interrupt && !(device_control_ & ata::kNien)) {
        intrq_ = true;
        if (sink_) sink_(irq_);
    }
}

AtaController::AtaController(std::vector<AtaChannelConfig> channels) {
    if (channels.size() > kMaxChannels) channels.resize(kMaxChannels);
    for (auto& c : channels) channels_.emplace_back(std::move(c));
}

AtaChannel* AtaController::Channel(unsigned index) {
    return index < channels_.size() ? &channels_[index] : nullptr;
}

// Even numbers are masters and odd ones slaves: drive 3 is the slave of channel 1.
AtaDevice* AtaController::Drive(unsigned drive) {
    AtaChannel* ch = Channel(drive / 2);
    return ch ? ch->Device(drive % 2) : nullptr;
}

AtaChannel* AtaController::ChannelForPort(std::uint16_t port) {
    for (auto& c : channels_)
        if (c.Claims(port)) return &c;
    return nullptr;
}

// False means there is no such drive or too little room for its data. Otherwise the answer is in
// regs, where command comes back holding the status; an aborted command therefore also returns
// true and shows its error there.
bool AtaController::Execute(unsigned drive, IdeRegs& regs, std::span<std::uint8_t> data) {
    AtaChannel* ch = Channel(drive / 2);
    if (!ch || !ch->Device(drive % 2)) return false;
    const std::uint16_t base = ch->CommandBase();
    // Bit 4 selects the drive and is set from the drive number, whatever the caller put there: A0h
    // becomes B0h for a slave.
    std::uint8_t dh = static_cast<std::uint8_t>((regs.drive_head & ~0x10) | (drive % 2) << 4);
    ch->Out(base + 6, dh, 1);
    // The alternate status is read, so this look does not acknowledge a pending interrupt. A busy
    // drive is reported at once, with no command sent.
    if (ch->In(ch->ControlBase(), 1) & ata::kBsy) {
        regs.command = ata::kBsy;
        return true;
    }
    ch->Out(base + 1, regs.features, 1);
    ch->Out(base + 2, regs.sector_count, 1);
    ch->Out(base + 3, regs.sector_number, 1);
    ch->Out(base + 4, regs.cylinder_low, 1);
    ch->Out(base + 5, regs.cylinder_high, 1);
    ch->Out(base + 7, regs.command, 1);
    // There is no waiting: a drive that answers late still shows busy here, and that goes back to
    // the caller as the status. The read also acknowledges the interrupt of a command that
    // finished at once.
    std::uint8_t status = static_cast<std::uint8_t>(ch->In(base + 7, 1));
    if (status & ata::kDrq) {
        if (data.size() < ata::kSectorSize) {
            // Drain the transfer so the channel is left idle.
            for (unsigned i = 0; i < 256; ++i) ch->In(base, 2);
            return false;
        }
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t w = static_cast<std::uint16_t>(ch->In(base, 2));
            data[2 * i] = static_cast<std::uint8_t>(w);
            data[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        }
        // The status is read again because the request bit dropped with the last word.
        status = static_cast<std::uint8_t>(ch->In(base + 7, 1));
    }
    regs.features = static_cast<std::uint8_t>(ch->In(base + 1, 1));
    regs.sector_count = static_cast<std::uint8_t>(ch->In(base + 2, 1));
    regs.sector_number = static_cast<std::uint8_t>(ch->In(base + 3, 1));
    regs.cylinder_low = static_cast<std::uint8_t>(ch->In(base + 4, 1));
    regs.cylinder_high = static_cast<std::uint8_t>(ch->In(base + 5, 1));
    regs.drive_head = static_cast<std::uint8_t>(ch->In(base + 6, 1));
    regs.command = status;
    return true;
}

bool AtaController::SetPresent(unsigned drive, bool present) {
    AtaChannel* ch = Channel(drive / 2);
    if (!ch) return false;
    // There are two places for each channel, indexed by drive number. Later calls ask for the same
    // size and so keep the configurations stored there.
    removed_.resize(channels_.size() * 2);
    AtaDevice* now = ch->Device(drive % 2);
    if (present == (now != nullptr)) return true;
    if (present) {
        // Only a drive that was taken out earlier can be put back, for its configuration comes
        // from there.
        if (!removed_[drive]) return false;
        ch->Attach(drive % 2, std::move(removed_[drive]));
        // Moving from an optional leaves it holding a value, so it has to be emptied explicitly.
        removed_[drive].reset();
    } else {
        removed_[drive] = now->Config();
        ch->Attach(drive % 2, std::nullopt);
    }
    if (presence_sink_) presence_sink_(drive, present);
    return true;
}

// An index past the fourth channel returns the configuration with its default members untouched.
AtaChannelConfig DefaultAtaChannel(unsigned index) {
    static constexpr std::uint16_t kBases[4] = {0x1F0, 0x170, 0x1E8, 0x168};
    static constexpr std::uint8_t kIrqs[4] = {14, 15, 11, 10};
    AtaChannelConfig c;
    if (index < 4) {
        c.command_base = kBases[index];
        c.irq = kIrqs[index];
    }
    return c;
}

std::string IdeDriveDevice::Name() const {
    return "ide" + std::to_string(drive_ / 2) + (drive_ % 2 ? ".slave" : ".master");
}

// An empty result means the change was made; otherwise it is the message for the user.
std::string IdeDriveDevice::Change(std::string_view key, std::string_view value) {
    AtaDevice* drive = controller_.Drive(drive_);
    std::int64_t n = 0;
    bool on = false;
    // This key is handled before the check for a missing drive, or a drive that was taken out
    // could never be put back.
    if (key == "present") {
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        controller_.SetPresent(drive_, on);
        return {};
    }
    if (drive == nullptr) return Name() + " has been taken out";
    if (key.starts_with("attribute.")) {
        std::int64_t id = 0;
        if (!ChangeNumber(key.substr(10), 1, 255, id)) return "bad attribute number in '" + std::string(key) + "'";
        if (!ChangeNumber(value, 0, 255, n)) return BadValue(key, value, "a normalised value 0..255");
        if (!drive->SetAttribute(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(n)))
            return Name() + " has no SMART attribute " + std::to_string(id);
        return {};
    }
    // The channel needs no check, since a drive was found on it just above.
    AtaChannel* channel = controller_.Channel(drive_ / 2);
    if (key == "busy") {
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        channel->SetUnitBusy(drive_ % 2, on);
        return {};
    }
    if (key == "interrupts") {
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        drive->SetRaisesInterrupt(on);
        return {};
    }
    if (key == "late_ms") {
        if (!ChangeNumber(value, 0, 600000, n)) return BadValue(key, value, "milliseconds 0..600000");
        drive->SetLate(static_cast<std::uint32_t>(n));
        return {};
    }
    if (key == "crc_errors") {
        if (!ChangeNumber(value, 0, 0xFFFFFFFFll, n)) return BadValue(key, value, "a count");
        // The number is added to the errors so far and does not replace them.
        if (!drive->AddCrcErrors(static_cast<std::uint32_t>(n))) return Name() + " has no SMART attribute 199";
        return {};
    }
    return Device::Change(key, value);
}

// A machine without the device, or with a device of another type under that name, gives null.
AtaController* FindAtaController(Machine& machine) {
    auto* device = dynamic_cast<IdeDevice*>(machine.FindDevice("ide"));
    return device ? &device->Model() : nullptr;
}

}  // namespace simpc
