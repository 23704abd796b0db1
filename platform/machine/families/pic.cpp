// The master interrupt controller's mask register (port 21h), which BIOS
// callers save, set and put back around firmware calls; port 20h takes
// commands and reads back the last one. No `pic` section: every machine has one.
#include <memory>

#include "description.h"
#include "machine.h"

namespace simpc {
namespace {

struct PicState {
    std::uint8_t mask = 0xB8;  // IRQ 3, 4, 5 and 7 masked, as after a usual boot
    std::uint8_t command = 0;
};

std::unique_ptr<FamilyConfig> Parse(Reader&, const MachineDescription&) { return std::make_unique<FamilyConfig>(); }

void Build(const FamilyConfig&, Machine& machine) {
    auto state = std::make_shared<PicState>();
    machine.OnPorts(0x20, 2, PortHandler{
        [state](std::uint16_t port, int) -> std::uint32_t { return port == 0x21 ? state->mask : state->command; },
        [state](std::uint16_t port, int, std::uint32_t value) {
            if (port == 0x21) state->mask = static_cast<std::uint8_t>(value);
            else state->command = static_cast<std::uint8_t>(value);
        }});
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(pic, "pic", &simpc::Parse, &simpc::Build)
