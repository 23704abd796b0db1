// The docking station a portable sits in: what the Plug and Play BIOS's
// function 5 reports of it (its EISA identifier and serial number) and what
// the maker's INT 15h E844h gives (sub-function 2 the station's 32-byte
// block, 3 and 4 two counted texts). Undocked, both answer an error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;
struct MachineDescription;

struct DockConfig {
    bool docked = false;
    std::string id = "VRN0A20";  // three letters and four hexadecimal digits
    std::uint32_t serial = 0;
    std::uint16_t number = 0;    // bytes 10-11 of the block, big-endian
    std::string date;            // "m/d/y", from byte 12 of the block (at most 19 characters)
    std::string text3, text4;    // the counted texts of sub-functions 3 and 4 (at most 16)
    std::string product;         // the station's device node's description ("" a generic one)
};

// The caller signature E844h wants in SI.
inline constexpr std::uint16_t kDockCallerSignature = 0x5652;  // "VR"

// The compressed EISA identifier, most significant byte first as the
// BIOS answers it; 0 for a text that is not one.
std::uint32_t CompressEisaId(const std::string& id);

// "dock": `docked`.
class DockDevice final : public Device {
public:
    explicit DockDevice(DockConfig config) : config_(std::move(config)) {}
    std::string Name() const override { return "dock"; }
    std::string Change(std::string_view key, std::string_view value) override;
    const DockConfig& Config() const { return config_; }
    // Heard after the portable is docked or undocked.
    void AddChangeListener(std::function<void(const DockConfig&)> listener) { listeners_.push_back(std::move(listener)); }

private:
    DockConfig config_;
    std::vector<std::function<void(const DockConfig&)>> listeners_;
};

// The description's dock section, or null.
const DockConfig* FindDockConfig(const MachineDescription& description);

void RegisterDockBios(Machine& machine, DockDevice& dock);

}  // namespace simpc
