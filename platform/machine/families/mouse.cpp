// The mouse: the `mouse` section. The virtual mouse device of Windows 9x
// answers its type, port, interrupt and buttons; its device node is made
// from the same (devnodes.h), and Windows NT's pointer class device answers
// its kind (a wheel or not). A change of the mouse (device "mouse": type,
// port, irq, buttons, wheel, present) changes all.
#include <algorithm>

#include "change_values.h"
#include "description.h"
#include "devnodes.h"
#include "machine.h"

namespace simpc {
namespace {

// Reads the mouse settings at start and lets them be changed while the machine exists. Parse fills
// a MouseConfig kept with the description, which FindMouse hands out. Build adds a device that
// edits another MouseConfig, the one held by the device tree, so a later change does not reach
// what FindMouse returns. Both paths end in Check, which ties the port to the serial type.
struct MouseSection : FamilyConfig {
    MouseConfig mouse;
};

// Parse spells out the same names and numbers in its own Choice list, so a new type has to be
// added in both places.
constexpr std::pair<std::string_view, int> kTypes[] = {
    {"bus", 1}, {"serial", 2}, {"inport", 3}, {"ps2", 4}, {"hp", 5}};

// Returns the error text, or an empty string when type and port agree. Type 2 is the serial mouse:
// it needs port 1-4, and every other type must have port 0.
std::string Check(const MouseConfig& m) {
    if (m.type == 2 && (m.port < 1 || m.port > 4)) return "a serial mouse needs its port, 1-4";
    if (m.type != 2 && m.port != 0) return "only a serial mouse has a port";
    return {};
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<MouseSection>();
    MouseConfig& m = config->mouse;
    if (!section.Present()) return config;
    section.Bool("present", m.present);
    int type = m.type;
    if (section.Choice("type", type, {{"bus", 1}, {"serial", 2}, {"inport", 3}, {"ps2", 4}, {"hp", 5}})) m.type = static_cast<std::uint8_t>(type);
    section.Number("port", m.port, 0, 4);
    // Odd ports use IRQ 4 and even ports IRQ 3, so port 3 gives 4. This is set before `irq` is
    // read, so that an explicit `irq` wins.
    if (m.type == 2) m.irq = m.port % 2 == 1 ? 4 : 3;  // its port's
    section.Number("irq", m.irq, 0, 15);
    section.Number("buttons", m.buttons, 0, 8);
    section.Bool("wheel", m.wheel);
    if (std::string error = Check(m); !error.empty()) section.Error("port", error);
    return config;
}

class MouseDevice final : public Device {
public:
    explicit MouseDevice(DeviceTree& tree) : tree_(tree) {}
    std::string Name() const override { return "mouse"; }
    std::string Change(std::string_view key, std::string_view value) override {
        // Works on a copy: a bad value or a failed Check returns early and leaves the tree's mouse
        // as it was.
        MouseConfig m = tree_.Mouse();
        std::int64_t n = 0;
        if (key == "present" || key == "wheel") {
            if (!ChangeBool(value, key == "present" ? m.present : m.wheel)) return BadValue(key, value, "true or false");
        } else if (key == "type") {
            auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const auto& t) { return t.first == value; });
            if (it == std::end(kTypes)) return BadValue(key, value, "bus, serial, inport, ps2 or hp");
            m.type = static_cast<std::uint8_t>(it->second);
            // Port and type must change together or Check would refuse the new type. Leaving
            // serial clears the port; becoming serial without one takes port 1, and so IRQ 4.
            if (m.type != 2) m.port = 0;
            if (m.type == 2 && m.port == 0) m.port = 1;
            if (m.type == 2) m.irq = m.port % 2 == 1 ? 4 : 3;
        } else if (key == "port" || key == "irq" || key == "buttons") {
            std::int64_t max = key == "port" ? 4 : key == "irq" ? 15 : 8;
            if (!ChangeNumber(value, 0, max, n)) return BadValue(key, value, "0-" + std::to_string(max));
            (key == "port" ? m.port : key == "irq" ? m.irq : m.buttons) = static_cast<std::uint8_t>(n);
            // A new port replaces an IRQ set earlier, so a scenario wanting an unusual IRQ must
            // change `irq` after `port`.
            if (key == "port" && m.type == 2) m.irq = m.port % 2 == 1 ? 4 : 3;  // its port's
        } else {
            return Device::Change(key, value);
        }
        if (std::string error = Check(m); !error.empty()) return error;
        tree_.Mouse() = m;
        // Called after the store, so the tree already holds the new values when it is told of
        // them.
        tree_.MouseChanged();
        return {};
    }

private:
    DeviceTree& tree_;
};

void Build(const FamilyConfig&, Machine& machine) {
    if (DeviceTree* tree = FindDeviceTree(machine)) machine.AddDevice(std::make_unique<MouseDevice>(*tree));
}

}  // namespace

// Null when the description has no such section config. Otherwise the pointer leads into the
// description's own data and must not outlive it.
const MouseConfig* FindMouse(const MachineDescription& description) {
    const MouseSection* section = FindConfig<MouseSection>(description, "mouse");
    return section == nullptr ? nullptr : &section->mouse;
}

}  // namespace simpc

SIMPC_FAMILY(mouse, "mouse", &simpc::Parse, &simpc::Build)
