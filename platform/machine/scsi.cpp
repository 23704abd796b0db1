/*
 * Looks up SCSI units by controller, bus, target and logical unit, and lets a unit's status byte
 * and failing attribute be changed by key and text. The change is written into the unit's
 * configuration entry itself, so later lookups of that address see it.
 */
#include "scsi.h"

#include "change_values.h"
#include "machine.h"

namespace simpc {

// Linear search in which the first entry matching all three numbers wins; an unknown controller
// and an unmatched address both give nullptr.
const ScsiUnitConfig* ScsiSubsystem::Unit(unsigned c, unsigned bus, unsigned target, unsigned lun) const {
    const ScsiControllerConfig* controller = Controller(c);
    if (controller == nullptr) return nullptr;
    for (const ScsiUnitConfig& unit : controller->units)
        if (unit.bus == bus && unit.target == target && unit.lun == lun) return &unit;
    return nullptr;
}

ScsiUnitConfig* ScsiSubsystem::Unit(unsigned c, unsigned bus, unsigned target, unsigned lun) {
    // The cast to const selects the overload above; without it this call would resolve to itself
    // and recurse without end.
    return const_cast<ScsiUnitConfig*>(static_cast<const ScsiSubsystem*>(this)->Unit(c, bus, target, lun));
}

std::string ScsiUnitDevice::Name() const {
    return "scsi" + std::to_string(controller_) + "." + std::to_string(bus_) + "." + std::to_string(target_) + "." +
           std::to_string(lun_);
}

std::string ScsiUnitDevice::Change(std::string_view key, std::string_view value) {
    ScsiUnitConfig* unit = model_.Unit(controller_, bus_, target_, lun_);
    std::int64_t n = 0;
    if (key == "status") {
        if (!ChangeNumber(value, 0, 255, n)) return BadValue(key, value, "a status byte 0..255");
        // The 0..255 check has already passed, so narrowing to a byte loses nothing.
        unit->status = static_cast<std::uint8_t>(n);
        return {};
    }
    if (key == "failing_attribute") {
        if (!ChangeNumber(value, 0, 255, n)) return BadValue(key, value, "an attribute number 0..255");
        unit->failing_attribute = static_cast<std::uint8_t>(n);
        return {};
    }
    return Device::Change(key, value);
}

ScsiSubsystem* FindScsiSubsystem(Machine& machine) {
    // A device of another type under this name also ends as nullptr.
    auto* device = dynamic_cast<ScsiDevice*>(machine.FindDevice("scsi"));
    return device ? &device->Model() : nullptr;
}

}  // namespace simpc
