// The machine's display adapters and monitors as GDI reads them (display.cpp).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace win32::display {

struct Mode {
    unsigned width = 0, height = 0, refresh = 0;
};

struct Adapter {
    std::string name;
    Mode current;
    unsigned bits_per_pixel = 0;
    std::vector<Mode> modes;
};

struct Monitor {
    bool present = false;
    bool escape = false;  // the driver's escape answers its block
    bool has_edid = false;
    std::array<std::uint8_t, 128> edid{};
};

struct Model {
    std::vector<Adapter> adapters;
    std::vector<Monitor> monitors;
    // Monitor n when it is attached.
    const Monitor* MonitorAt(std::size_t n) const;
};

Model Read();
// 0 for NULL, N-1 for "\\.\DisplayN", -1 for any other name.
int DisplayOfName(LPCSTR name);
// SM_CMONITORS: 0 where the system does not count monitors.
int MonitorCount();
// GetDeviceCaps of a display's DC for the mode and size indexes; `fallback` otherwise.
int Caps(int display, int index, int fallback);
std::string MonitorId(const Monitor& m);

}  // namespace win32::display
