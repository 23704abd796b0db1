// The display adapters of the `video` section: adapter n drives display n.
// Nothing below the adapter's identity, memory and current mode is
// modelled; the system reads them through WMI on Windows 2000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "family.h"
#include "machine/display.h"

namespace simpc {

struct VideoAdapter {
    std::string name;
    std::uint32_t memory = 0;  // bytes
    std::uint16_t width = 640, height = 480, refresh = 60;
    std::uint8_t bits_per_pixel = 8;
    std::vector<VideoMode> modes;  // the modes GDI lists; the current mode when none are given
};

struct VideoSection : FamilyConfig {
    std::vector<VideoAdapter> adapters;
};

// The adapters of a description; empty when it has no `video` section.
std::vector<VideoAdapter> VideoAdapters(const struct MachineDescription& description);

}  // namespace simpc
