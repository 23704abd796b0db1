// SCSI host adapters on PCI functions, their buses and the logical units on
// them: what the maker's SCSI library reports of a machine. A unit's state
// (its status byte, the attribute that failed) can change while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

struct ScsiUnitConfig {
    std::uint8_t bus = 0, target = 0, lun = 0;
    std::uint8_t type = 0;  // SCSI peripheral device type: 0 direct access, 5 CD-ROM
    std::string vendor, product, revision, serial;
    bool removable = false;
    bool prediction = false;         // reports failure prediction (direct-access units)
    std::uint32_t capacity_mb = 0;   // direct-access units
    std::uint32_t block_size = 512;
    std::uint8_t status = 2;         // 2 good, 8 failure threshold exceeded, other device states
    std::uint8_t failing_attribute = 0;
    std::uint32_t drive_letters = 0;  // bit 0 = A:
};

struct ScsiControllerConfig {
    std::string name;
    std::uint8_t pci_bus = 0, pci_device = 0, pci_function = 0;
    std::uint16_t vendor_id = 0, device_id = 0;
    std::uint32_t io_base = 0;
    std::uint8_t irq = 0;
    std::string firmware;
    std::uint8_t buses = 1;
    std::uint8_t initiator_id = 7;
    std::uint8_t width = 16;     // data bits
    std::uint16_t rate_mb = 80;  // MB per second
    std::vector<ScsiUnitConfig> units;
};

class ScsiSubsystem {
public:
    explicit ScsiSubsystem(std::vector<ScsiControllerConfig> controllers) : controllers_(std::move(controllers)) {}

    const std::vector<ScsiControllerConfig>& Controllers() const { return controllers_; }
    const ScsiControllerConfig* Controller(unsigned c) const {
        return c < controllers_.size() ? &controllers_[c] : nullptr;
    }
    // The unit at an address, or null.
    const ScsiUnitConfig* Unit(unsigned c, unsigned bus, unsigned target, unsigned lun) const;
    ScsiUnitConfig* Unit(unsigned c, unsigned bus, unsigned target, unsigned lun);

private:
    std::vector<ScsiControllerConfig> controllers_;
};

// "scsi": the whole subsystem.
class ScsiDevice final : public Device {
public:
    explicit ScsiDevice(std::vector<ScsiControllerConfig> controllers) : model_(std::move(controllers)) {}
    std::string Name() const override { return "scsi"; }
    ScsiSubsystem& Model() { return model_; }

private:
    ScsiSubsystem model_;
};

// "scsiC.B.T.L": one logical unit (`status`, `failing_attribute`).
class ScsiUnitDevice final : public Device {
public:
    ScsiUnitDevice(ScsiSubsystem& model, unsigned controller, const ScsiUnitConfig& unit)
        : model_(model), controller_(controller), bus_(unit.bus), target_(unit.target), lun_(unit.lun) {}
    std::string Name() const override;
    std::string Change(std::string_view key, std::string_view value) override;

private:
    ScsiSubsystem& model_;
    unsigned controller_, bus_, target_, lun_;
};

// The machine's SCSI subsystem; null without a `scsi` section.
ScsiSubsystem* FindScsiSubsystem(Machine& machine);

}  // namespace simpc
