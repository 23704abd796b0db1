// The IDE channels and their drives: the `ide` list of the description, one
// item per channel (channel 0 at 1F0h/3F6h on IRQ 14, channel 1 at
// 170h/376h on IRQ 15, channels 2 and 3 at 1E8h and 168h), each with an
// optional master and slave. Registers the task-file ports, writes the drive
// types into CMOS and adds the devices the scenario changes.
#include <algorithm>
#include <cctype>
#include <set>

#include "cmos.h"
#include "description.h"
#include "machine.h"
#include "machine/ata.h"
#include "volumes.h"

namespace simpc {
namespace {

struct IdeSection : FamilyConfig {
    std::vector<AtaChannelConfig> channels;
    // CMOS drive types of drives 0-3 (0: not in CMOS).
    std::array<std::uint8_t, 4> cmos_types{};
};

void ReadAttributes(Reader& drive, AtaDeviceConfig& d) {
    drive.List("attributes", [&](Reader& a, std::size_t) {
        SmartAttribute attr;
        a.Require("id");
        a.Number("id", attr.id, 1, 255);
        a.Number("flags", attr.flags);
        a.Number("value", attr.value, 0, 255);
        attr.worst = attr.value;
        a.Number("worst", attr.worst, 0, 255);
        a.Number("raw", attr.raw, 0, 0xFFFFFFFFFFFFll);
        a.Number("threshold", attr.threshold, 0, 255);
        d.attributes.push_back(attr);
    });
    if (d.attributes.size() > ata::kAttributeSlots) drive.Error("attributes", "at most 30 attributes");
}

// "C:" or "C"; 0 when not a drive letter C..Z.
char ReadLetter(Reader& r, std::string_view key) {
    std::string text;
    if (!r.String(key, text, 2)) return 0;
    char letter = text.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (letter < 'C' || letter > 'Z' || (text.size() == 2 && text[1] != ':')) {
        r.Error(key, "expected a drive letter C: to Z:");
        return 0;
    }
    return letter;
}

void ReadVolumes(Reader& r, AtaDeviceConfig& d) {
    if (d.atapi) {
        // A direct-access drive the firmware serves as a diskette drive (an
        // LS-120 standing in for A: or B:) has that letter too.
        int diskette = 0;
        if (r.Choice("diskette", diskette, {{"a", 'A'}, {"b", 'B'}})) {
            if (d.packet_type != 0)
                r.Error("diskette", "only a direct-access packet device (packet_type 0) serves a diskette letter");
            else
                d.volumes.push_back({static_cast<char>(diskette), 0});
        }
        if (char letter = ReadLetter(r, "letter")) d.volumes.push_back({letter, 0});
        return;
    }
    r.List("partitions", [&](Reader& p, std::size_t) {
        AtaDeviceConfig::Volume v;
        p.Require("letter");
        p.Require("size_mb");
        v.letter = ReadLetter(p, "letter");
        p.Number("size_mb", v.size_mb, 1, 0x7FFFFFFF);
        p.Finish();
        if (v.letter != 0) d.volumes.push_back(v);
    });
}

std::optional<AtaDeviceConfig> ReadDrive(Reader& channel, std::string_view unit, std::uint8_t& cmos_type) {
    Reader r = channel.Child(unit);
    if (!r.Present()) return std::nullopt;
    if (!r.IsMap()) {
        channel.Error(unit, "expected a map describing the drive");
        return std::nullopt;
    }
    AtaDeviceConfig d;
    r.Bool("atapi", d.atapi);
    r.Number("packet_type", d.packet_type, 0, 31);
    r.Require("model");
    r.String("model", d.model, 40);
    r.String("serial", d.serial, 20);
    r.String("firmware", d.firmware, 8);
    if (!d.atapi) {
        r.Require("cylinders");
        r.Require("heads");
        r.Require("sectors");
    }
    r.Number("cylinders", d.cylinders, 1, 65535);
    r.Number("heads", d.heads, 1, 16);
    r.Number("sectors", d.sectors, 1, 255);
    r.Number("total_sectors", d.total_sectors, 0, 0xFFFFFFFFFFFFll);
    r.Bool("lba48", d.lba48);
    d.removable = d.atapi;
    r.Bool("removable", d.removable);
    r.Number("udma_supported", d.udma_supported, 0, 0x7F);
    unsigned mode = 0;
    if (r.Number("udma_mode", mode, 0, 6)) {
        if (!(d.udma_supported & (1u << mode))) r.Error("udma_mode", "not among udma_supported");
        d.udma_selected = mode;
    }
    d.smart = !d.atapi;
    r.Bool("smart", d.smart);
    r.Bool("smart_enabled", d.smart_enabled);
    ReadAttributes(r, d);
    ReadVolumes(r, d);
    if (!d.atapi) {
        std::uint64_t held = 0;
        for (const AtaDeviceConfig::Volume& v : d.volumes) held += v.size_mb;
        if (held > DiskSizeMb(d))
            r.Error("partitions", "the partitions hold " + std::to_string(held) + " MB but the disk " +
                                      std::to_string(DiskSizeMb(d)) + " MB");
    }
    r.Bool("raises_interrupt", d.raises_interrupt);
    r.Bool("stuck_busy", d.stuck_busy);
    r.Number("late_ms", d.late_ms, 0, 600000);
    // The BIOS of the time typed its hard disks as user type 47 and left
    // packet devices out of CMOS.
    cmos_type = d.atapi ? 0 : 47;
    r.Number("cmos_type", cmos_type);
    r.Finish();
    return d;
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<IdeSection>();
    if (!section.Present()) return config;
    if (!section.IsList()) {
        section.Error("", "expected a list of IDE channels");
        return config;
    }
    section.Items([&](Reader& item, std::size_t index) {
        if (index >= AtaController::kMaxChannels) {
            item.Error("", "at most four IDE channels");
            return;
        }
        AtaChannelConfig c = DefaultAtaChannel(static_cast<unsigned>(index));
        item.Number("base", c.command_base, 0x100, 0xFFF8);
        c.control_base = static_cast<std::uint16_t>(c.command_base + 0x206);
        item.Number("control", c.control_base, 0x100, 0xFFFF);
        item.Number("irq", c.irq, 0, 15);
        std::uint8_t master_type = 0, slave_type = 0;
        c.master = ReadDrive(item, "master", master_type);
        c.slave = ReadDrive(item, "slave", slave_type);
        if (index < 2) {
            config->cmos_types[index * 2] = master_type;
            config->cmos_types[index * 2 + 1] = slave_type;
        }
        config->channels.push_back(std::move(c));
    });
    std::set<char> letters;
    for (const AtaChannelConfig& c : config->channels)
        for (const auto* d : {&c.master, &c.slave})
            if (*d)
                for (const AtaDeviceConfig::Volume& v : (*d)->volumes)
                    if (!letters.insert(v.letter).second)
                        section.Error("", std::string("drive letter ") + v.letter + ": given twice");
    return config;
}

// Drive 0: high nibble of 12h (0Fh: the type in 19h); drive 1: low nibble
// (0Fh: 1Ah); drives 2 and 3: 1Bh and 1Ch.
void WriteCmosTypes(const std::array<std::uint8_t, 4>& t, Cmos& cmos) {
    auto nibble = [](std::uint8_t type) { return static_cast<std::uint8_t>(type >= 15 ? 15 : type); };
    cmos.FirmwareWriteStandard(0x12, static_cast<std::uint8_t>(nibble(t[0]) << 4 | nibble(t[1])));
    cmos.FirmwareWriteStandard(0x19, t[0] >= 15 ? t[0] : 0);
    cmos.FirmwareWriteStandard(0x1A, t[1] >= 15 ? t[1] : 0);
    cmos.FirmwareWriteStandard(0x1B, t[2]);
    cmos.FirmwareWriteStandard(0x1C, t[3]);
}

// INT 13h AH 08h, the drive parameters: DL below 80h a diskette drive
// (BL its CMOS type), else a hard disk with the geometry the BIOS of the
// time translated it to (at most 1024 cylinders, heads doubled); DL out the
// number of drives of that kind. No diskette parameter table is kept, so
// ES:DI are left as they were.
void DriveParameters(Machine& machine, BiosCall& c) {
    BiosRegisters& r = c.regs;
    auto answer = [&](unsigned cylinders, unsigned heads, unsigned sectors, unsigned count) {
        const unsigned max_cylinder = std::min(cylinders, 1024u) - 1;
        r.set_ch(static_cast<std::uint8_t>(max_cylinder));
        r.set_cl(static_cast<std::uint8_t>((sectors & 0x3F) | ((max_cylinder >> 2) & 0xC0)));
        r.set_dh(static_cast<std::uint8_t>(heads - 1));
        r.set_dl(static_cast<std::uint8_t>(count));
        r.Succeed();
    };
    if (r.dl() < 0x80) {
        const DisketteDescription& d = machine.Description().diskettes;
        const std::uint8_t types[2] = {d.a, d.b};
        const unsigned count = (d.a != 0) + (d.b != 0);
        if (r.dl() > 1 || types[r.dl()] == 0) return r.Fail(0x01);
        static constexpr unsigned kGeometry[5][2] = {{0, 0}, {40, 9}, {80, 15}, {80, 9}, {80, 18}};
        r.set_bl(types[r.dl()]);
        return answer(kGeometry[types[r.dl()]][0], 2, kGeometry[types[r.dl()]][1], count);
    }
    std::vector<const AtaDeviceConfig*> disks;
    if (AtaController* ide = FindAtaController(machine))
        for (unsigned n = 0; n < 8; ++n)
            if (AtaDevice* d = ide->Drive(n); d != nullptr && !d->Config().atapi) disks.push_back(&d->Config());
    const unsigned k = r.dl() - 0x80u;
    if (k >= disks.size()) return r.Fail(0x07);
    unsigned cylinders = disks[k]->cylinders, heads = disks[k]->heads;
    while (cylinders > 1024 && heads < 255) {
        cylinders /= 2;
        heads = std::min(heads * 2, 255u);
    }
    answer(cylinders, heads, disks[k]->sectors, static_cast<unsigned>(disks.size()));
}

void Build(const FamilyConfig& base, Machine& machine) {
    const auto& config = static_cast<const IdeSection&>(base);
    WriteCmosTypes(config.cmos_types, machine.cmos());
    machine.OnInterrupt(0x13, 0x0800, [&machine](BiosCall& c) { DriveParameters(machine, c); }, 0xFF00);
    if (config.channels.empty()) return;
    auto ide = std::make_unique<IdeDevice>(config.channels);
    AtaController& controller = ide->Model();
    machine.AddDevice(std::move(ide));
    for (unsigned c = 0; c < controller.ChannelCount(); ++c) {
        AtaChannel* channel = controller.Channel(c);
        PortHandler ports{
            [channel](std::uint16_t port, int width) { return channel->In(port, static_cast<unsigned>(width)); },
            [channel](std::uint16_t port, int width, std::uint32_t value) {
                channel->Out(port, value, static_cast<unsigned>(width));
            }};
        machine.OnPorts(channel->CommandBase(), 8, ports);
        machine.OnPorts(channel->ControlBase(), 1, ports);
        for (unsigned unit = 0; unit < 2; ++unit)
            if (channel->Device(unit)) machine.AddDevice(std::make_unique<IdeDriveDevice>(controller, c * 2 + unit));
    }
}

}  // namespace

std::set<char> IdeLetters(const MachineDescription& description) {
    std::set<char> letters;
    const auto* section = FindConfig<IdeSection>(description, "ide");
    if (section == nullptr) return letters;
    std::array<const AtaDeviceConfig*, 8> drives{};
    for (std::size_t c = 0; c < section->channels.size() && c < 4; ++c) {
        if (section->channels[c].master) drives[c * 2] = &*section->channels[c].master;
        if (section->channels[c].slave) drives[c * 2 + 1] = &*section->channels[c].slave;
    }
    for (const auto& volumes : IdeDriveVolumes(drives))
        for (const AtaDeviceConfig::Volume& v : volumes) letters.insert(v.letter);
    return letters;
}

}  // namespace simpc

SIMPC_FAMILY(ide, "ide", &simpc::Parse, &simpc::Build)
