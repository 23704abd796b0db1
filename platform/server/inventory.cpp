// The machine's inventory for the clients' management instrumentation:
// made from the simulated PC at each request, so a change of the machine's
// state shows in the next query.
#include <optional>
#include <string>

#include "ata.h"
#include "description.h"
#include "hardware.h"
#include "machine.h"
#include "machine/network.h"
#include "machine/display.h"
#include "machine/power.h"
#include "machine/video.h"
#include "server.h"
#include "volumes.h"

namespace server {

namespace {

// Values travel between tabs and line ends: any control character in a
// description's text becomes a blank.
std::string Clean(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

void Field(std::string& line, const char* key, const std::string& value) {
    line += '\t';
    line += key;
    line += '=';
    line += Clean(value);
}

void Field(std::string& line, const char* key, std::uint64_t value) { Field(line, key, std::to_string(value)); }

void Field(std::string& line, const char* key, const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : ",") + v;
    Field(line, key, joined);
}

std::string Drives(simpc::Machine& machine) {
    std::string text;
    simpc::AtaController* ide = simpc::FindAtaController(machine);
    if (ide == nullptr) return text;
    for (unsigned n = 0; n < 2 * ide->ChannelCount(); ++n) {
        simpc::AtaDevice* drive = ide->Drive(n);
        if (drive == nullptr) continue;
        const simpc::AtaDeviceConfig& c = drive->Config();
        std::uint64_t sectors = c.total_sectors != 0 ? c.total_sectors
                                                     : std::uint64_t{c.cylinders} * c.heads * c.sectors;
        std::string line = "drive";
        Field(line, "number", n);
        Field(line, "atapi", c.atapi ? 1 : 0);
        Field(line, "packet_type", c.packet_type);
        Field(line, "model", c.model);
        Field(line, "serial", c.serial);
        Field(line, "firmware", c.firmware);
        Field(line, "cylinders", c.cylinders);
        Field(line, "heads", c.heads);
        Field(line, "sectors", c.sectors);
        Field(line, "total_sectors", c.atapi ? 0 : sectors);
        Field(line, "removable", c.removable ? 1 : 0);
        text += line + "\n";
    }
    return text;
}

std::string Volumes(simpc::Machine& machine) {
    static const char* const kKinds[] = {"diskette", "disk", "cdrom", "removable"};
    std::string text;
    for (const simpc::Volume& v : simpc::MachineVolumes(machine)) {
        std::string line = "volume";
        Field(line, "letter", std::string(1, v.letter));
        Field(line, "kind", kKinds[static_cast<int>(v.kind)]);
        Field(line, "drive", v.drive);
        Field(line, "index", v.index);
        Field(line, "partition", v.partition);
        Field(line, "volume", v.volume);
        Field(line, "size_mb", v.size_mb);
        text += line + "\n";
    }
    return text;
}

// The monitors as the display drivers see them: the block each answers
// (hex, "" none), whether the driver's escape gives it and whether the
// registry holds it.
std::string Displays(simpc::Machine& machine) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned n = 0;; ++n) {
        simpc::Display* display = simpc::FindDisplay(machine, n);
        if (display == nullptr) break;
        std::string hex;
        if (std::optional<simpc::EdidBlock> edid = display->Edid())
            for (std::uint8_t b : *edid) hex += {kHex[b >> 4], kHex[b & 15]};
        std::string line = "display";
        Field(line, "index", n);
        Field(line, "present", display->Present() ? 1 : 0);
        Field(line, "escape", display->Config().escape ? 1 : 0);
        Field(line, "registry", display->Config().registry ? 1 : 0);
        Field(line, "edid", hex);
        text += line + "\n";
    }
    return text;
}

std::string Inventory(simpc::Machine& machine) {
    const simpc::MachineDescription& d = machine.Description();
    std::string text = "wmi";
    Field(text, "installed", d.personality == simpc::Personality::kWindows2000 || d.wmi ? 1 : 0);
    Field(text, "delay_ms", d.wmi_delay_ms);
    text += "\nsystem";
    Field(text, "maker", d.system.maker);
    Field(text, "model", d.system.model);
    Field(text, "memory", d.memory_size);
    Field(text, "user", d.user.name);
    text += "\n" + Drives(machine) + Volumes(machine);
    unsigned n = 0;
    for (const simpc::NetworkAdapter& adapter : simpc::NetworkAdapters(d)) {
        std::string line = "network";
        Field(line, "index", n++);
        Field(line, "ip_addresses", adapter.ip_addresses);
        Field(line, "ip_subnets", adapter.ip_subnets);
        Field(line, "gateways", adapter.gateways);
        text += line + "\n";
    }
    if (const simpc::PowerSupply* supply = simpc::FindPowerSupply(machine))
        for (unsigned slot = 0; slot < supply->Slots().size(); ++slot) {
            const simpc::BatteryConfig* b = supply->Battery(slot);
            if (b == nullptr) continue;
            std::string line = "battery";
            Field(line, "slot", slot);
            Field(line, "name", b->name);
            Field(line, "maker", b->maker);
            Field(line, "chemistry", b->chemistry);
            Field(line, "year", b->year);
            Field(line, "month", b->month);
            Field(line, "day", b->day);
            Field(line, "design", b->design_mwh);
            Field(line, "full", b->full_mwh);
            text += line + "\n";
        }
    for (const simpc::VideoAdapter& adapter : simpc::VideoAdapters(d)) {
        std::string line = "video";
        Field(line, "name", adapter.name);
        Field(line, "memory", adapter.memory);
        Field(line, "width", adapter.width);
        Field(line, "height", adapter.height);
        Field(line, "refresh", adapter.refresh);
        Field(line, "bits_per_pixel", adapter.bits_per_pixel);
        std::vector<std::string> modes;
        for (const simpc::VideoMode& m : adapter.modes)
            modes.push_back(std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.refresh));
        Field(line, "modes", modes);
        text += line + "\n";
    }
    return text + Displays(machine);
}

}  // namespace

void On(Connection& c, const proto::QueryInventory&, wire::Bytes, std::vector<int>&) {
    TheServer().Reply<proto::QueryInventory>(c, 0, {}, wire::AsBytes(Inventory(Hardware())));
}

}  // namespace server
