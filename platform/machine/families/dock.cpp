// The docking station: the `dock` section. Its device "dock" docks and
// undocks the portable; the Plug and Play BIOS and the maker's E844h report
// it; while docked it has a device node of its own (devnodes).
#include "description.h"
#include "machine.h"
#include "machine/dock.h"

namespace simpc {
namespace {

struct DockSection : FamilyConfig {
    DockConfig dock;
};

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<DockSection>();
    if (!section.Present()) return config;
    DockConfig& d = config->dock;
    section.Bool("docked", d.docked);
    if (section.String("id", d.id, 7) && CompressEisaId(d.id) == 0)
        section.Error("id", "expected three letters and four hexadecimal digits");
    section.Number("serial", d.serial);
    section.Number("number", d.number);
    section.String("date", d.date, 19);
    section.String("text3", d.text3, 16);
    section.String("text4", d.text4, 16);
    section.String("product", d.product, 127);
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    auto device = std::make_unique<DockDevice>(static_cast<const DockSection&>(base).dock);
    DockDevice& dock = *device;
    machine.AddDevice(std::move(device));
    RegisterDockBios(machine, dock);
}

}  // namespace

const DockConfig* FindDockConfig(const MachineDescription& description) {
    const DockSection* section = FindConfig<DockSection>(description, "dock");
    return section != nullptr ? &section->dock : nullptr;
}

}  // namespace simpc

SIMPC_FAMILY(dock, "dock", &simpc::Parse, &simpc::Build)
