// SCSI host adapters: the `scsi` list of the description, one item per
// adapter on a PCI function of the `pci` section, with its logical units.
// The maker's SCSI library reports them; each unit is a device the scenario
// and the tool change.
#include <cctype>
#include <limits>
#include <set>
#include <tuple>

#include "description.h"
#include "machine.h"
#include "machine/scsi.h"
#include "volumes.h"

namespace simpc {
namespace {

// Reads host adapters with their units and turns them into devices. For each item Parse first ties
// the adapter to a PCI function, then reads its own keys and then its units, whose checks depend
// on the adapter's bus count and id. The set of drive letters is shared by all adapters, while
// unit addresses are compared within one adapter. Build makes one device owning the whole model
// and one device per unit on top of it.
struct ScsiSection : FamilyConfig {
    std::vector<ScsiControllerConfig> controllers;
};

// The adapter's PCI function: its ids, its first I/O range and its line.
bool TakePciFunction(Reader& item, const MachineDescription& description, ScsiControllerConfig& c) {
    Reader pci = item.Child("pci");
    // A missing `pci` key ends here. Parse ignores the result of this function and reads the rest
    // of the adapter anyway, so its other errors are reported too.
    if (!pci.Present()) return item.Require("pci");
    pci.Number("bus", c.pci_bus);
    pci.Number("device", c.pci_device, 0, 31);
    pci.Number("function", c.pci_function, 0, 7);
    pci.Finish();
    // The description's PCI functions must already be read when this section is parsed, or no
    // adapter finds its function.
    for (const PciFunctionFacts& f : description.pci.functions) {
        if (f.bus != c.pci_bus || f.device != c.pci_device || f.function != c.pci_function) continue;
        c.vendor_id = f.vendor_id;
        c.device_id = f.device_id;
        c.irq = f.interrupt_line;
        for (const auto& bar : f.bars)
            if (bar.io && bar.size != 0) {
                c.io_base = bar.base;
                break;
            }
        return true;
    }
    item.Error("pci", "no such function in pci.functions");
    return false;
}

// "E:F:": the letters of the unit's volumes, each a letter and a colon.
// A: and B: are the diskettes'; a letter an IDE drive has, or another unit
// has, would name two volumes at once.
void ReadLetters(Reader& u, const std::set<char>& ide_letters, std::set<char>& scsi_letters, std::uint32_t& mask) {
    std::string text;
    // 52 characters are room for 26 letters with their colons.
    if (!u.String("letters", text, 52)) return;
    if (text.size() % 2 != 0) return u.Error("letters", "drive letters such as \"E:F:\"");
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Lower case is accepted; the cast keeps toupper defined for negative char values.
        char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        if (upper < 'A' || upper > 'Z' || text[i + 1] != ':')
            return u.Error("letters", "drive letters such as \"E:F:\"");
        std::string name = std::string(1, upper) + ":";
        if (upper < 'C') return u.Error("letters", name + " is a diskette drive's letter");
        if (ide_letters.count(upper)) return u.Error("letters", name + " is an IDE drive's letter");
        // The set spans all units of all adapters, so this catches a letter repeated within one
        // text as well as one taken by an earlier unit.
        if (!scsi_letters.insert(upper).second) return u.Error("letters", name + " given twice");
        // Bit 0 stands for A:, so "E:F:" gives 0x10 | 0x20 = 0x30. Letters before a faulty one
        // stay in the mask and in the set.
        mask |= 1u << (upper - 'A');
    }
}

void ReadUnit(Reader& u, const ScsiControllerConfig& c, const std::set<char>& ide_letters, std::set<char>& scsi_letters,
              ScsiUnitConfig& unit) {
    // The highest bus follows from the adapter's `buses`, so Parse has to read that key before the
    // units: with 2 buses, 0 and 1 are allowed.
    u.Number("bus", unit.bus, 0, c.buses - 1);
    u.Require("target");
    u.Number("target", unit.target, 0, 15);
    u.Number("lun", unit.lun, 0, 7);
    u.Number("type", unit.type, 0, 31);
    u.Require("product");
    u.String("vendor", unit.vendor, 8);
    u.String("product", unit.product, 16);
    u.String("revision", unit.revision, 4);
    u.String("serial", unit.serial, 20);
    // The defaults for `removable` and `prediction` follow from the type, so they are set after it
    // is read and before their own keys, which can override them. Type 0 is taken as fixed, with
    // prediction; any other type as removable, without it.
    unit.removable = unit.type != 0;
    u.Bool("removable", unit.removable);
    unit.prediction = unit.type == 0;
    u.Bool("prediction", unit.prediction);
    // Only type 0 must state its capacity; other types may leave it out.
    if (unit.type == 0) u.Require("capacity_mb");
    u.Number("capacity_mb", unit.capacity_mb, 1, std::numeric_limits<decltype(unit.capacity_mb)>::max());
    u.Number("block_size", unit.block_size, 128, 65536);
    u.Number("status", unit.status);
    u.Number("failing_attribute", unit.failing_attribute);
    ReadLetters(u, ide_letters, scsi_letters, unit.drive_letters);
    // The adapter occupies an id on the bus itself, so no unit may use the same one. This too
    // needs `initiator_id` read before the units.
    if (unit.target == c.initiator_id) u.Error("target", "the host adapter's own id");
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription& description) {
    auto config = std::make_unique<ScsiSection>();
    if (!section.Present()) return config;
    if (!section.IsList()) {
        section.Error("", "expected a list of SCSI host adapters");
        return config;
    }
    const std::set<char> ide_letters = IdeLetters(description);
    std::set<char> scsi_letters;
    section.Items([&](Reader& item, std::size_t index) {
        // Tested first, so an item beyond the limit is not read at all and claims no drive
        // letters.
        if (index >= 8) {
            item.Error("", "at most eight SCSI host adapters");
            return;
        }
        ScsiControllerConfig c;
        TakePciFunction(item, description, c);
        item.Require("name");
        item.String("name", c.name, 63);
        item.String("firmware", c.firmware, 15);
        item.Number("buses", c.buses, 1, 4);
        item.Number("initiator_id", c.initiator_id, 0, 15);
        item.Number("width", c.width, 8, 16);
        // The range above lets through 9 to 15, which this test refuses.
        if (c.width != 8 && c.width != 16) item.Error("width", "8 or 16 data bits");
        item.Number("rate_mb", c.rate_mb, 1, 1000);
        // Made anew for each adapter: two adapters may both have a unit at bus 0, target 1, lun 0,
        // but one adapter may not have it twice.
        std::set<std::tuple<int, int, int>> addresses;
        item.List("units", [&](Reader& u, std::size_t) {
            ScsiUnitConfig unit;
            ReadUnit(u, c, ide_letters, scsi_letters, unit);
            u.Finish();
            if (!addresses.insert({unit.bus, unit.target, unit.lun}).second) u.Error("lun", "address given twice");
            c.units.push_back(std::move(unit));
        });
        item.Finish();
        config->controllers.push_back(std::move(c));
    });
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    const auto& config = static_cast<const ScsiSection&>(base);
    if (config.controllers.empty()) return;
    auto device = std::make_unique<ScsiDevice>(config.controllers);
    // Taken before the move empties `device`; the model itself does not move, and the unit devices
    // below keep working on it.
    ScsiSubsystem& model = device->Model();
    machine.AddDevice(std::move(device));
    for (unsigned c = 0; c < model.Controllers().size(); ++c)
        for (const ScsiUnitConfig& unit : model.Controllers()[c].units)
            machine.AddDevice(std::make_unique<ScsiUnitDevice>(model, c, unit));
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(scsi, "scsi", &simpc::Parse, &simpc::Build)
