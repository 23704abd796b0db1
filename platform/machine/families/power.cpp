// The AC line and the APM BIOS: the `power` section. It builds the machine's
// power supply with the batteries of the `batteries` section, the devices
// "ac" and "battery0".."battery3" that change them, and the APM functions.
#include "description.h"
#include "machine.h"
#include "machine/power.h"

namespace simpc {
namespace {

struct PowerSection : FamilyConfig {
    PowerConfig power;
};

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<PowerSection>();
    if (!section.Present()) return config;
    PowerConfig& p = config->power;
    section.Bool("apm", p.apm);
    section.Number("apm_version", p.apm_version);
    section.Number("apm_flags", p.apm_flags);
    section.Number("apm_capabilities", p.apm_capabilities);
    section.Bool("acpi", p.acpi);
    section.Bool("ac_online", p.ac_online);
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    std::vector<BatteryConfig> batteries;
    if (const auto* section = FindConfig<BatteriesSection>(machine.Description(), "batteries"))
        batteries = section->batteries;
    auto owner = std::make_unique<PowerSupplyDevice>(
        PowerSupply(static_cast<const PowerSection&>(base).power, std::move(batteries)));
    PowerSupply& model = owner->Model();
    machine.AddDevice(std::move(owner));
    machine.AddDevice(std::make_unique<PowerDevice>("ac", model));
    for (unsigned n = 0; n < model.Slots().size(); ++n) machine.AddDevice(std::make_unique<BatteryDevice>(model, n));
    RegisterApmBios(machine, model);
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(power, "power", &simpc::Parse, &simpc::Build)
