// The processor thermal state: the `thermal` section, served by INT 15h
// E816h (ECX = the state: 0 normal, 1 caution, 2 critical) and changed by
// the scenario or the tool on the device "thermal".
#include "description.h"
#include "machine.h"
#include "machine/cpu.h"

namespace simpc {
namespace {

struct ThermalSection : FamilyConfig {
    ThermalConfig thermal;
};

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<ThermalSection>();
    if (!section.Present()) return config;
    section.Bool("supported", config->thermal.supported);
    section.Number("state", config->thermal.state);
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    auto device = std::make_unique<ThermalDevice>(static_cast<const ThermalSection&>(base).thermal);
    ThermalConfig* thermal = &device->Model();
    machine.AddDevice(std::move(device));
    machine.OnInterrupt(0x15, 0xE816, [thermal](BiosCall& call) {
        // A firmware without a sensor does not know the function.
        if (!thermal->supported) return call.regs.Fail(kBiosUnsupported);
        call.regs.ecx = thermal->state;
        call.regs.Succeed();
    });
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(thermal, "thermal", &simpc::Parse, &simpc::Build)
