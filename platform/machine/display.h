// Displays and the EDID block each monitor answers over DDC.
//
// A block is given whole or built from its fields: maker id, product code,
// serial number, date, version, image size, established and standard
// timings, and up to four descriptors in the order the maker's monitors use
// them: the name (FCh), the serial number text (FFh), the range limits (FDh)
// and the maker's status descriptor (tag 01h), whose bytes 5, 7, 9, 10, 11
// and 12 are the six monitor status bytes (1 normal, 2 fault; byte 11 is the
// temperature). Unused descriptor slots hold the dummy descriptor (10h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

using EdidBlock = std::array<std::uint8_t, 128>;

struct VideoMode {
    std::uint16_t width = 0, height = 0, refresh = 0;
    bool operator==(const VideoMode&) const = default;
};

struct RangeLimits {
    std::uint8_t min_vertical_hz = 50, max_vertical_hz = 120;
    std::uint8_t min_horizontal_khz = 30, max_horizontal_khz = 70;
    std::uint16_t max_pixel_clock_mhz = 110;  // stored in 10 MHz steps
};

// The six monitor status bytes, in descriptor order (bytes 5, 7, 9, 10, 11, 12).
inline constexpr std::array<int, 6> kMonitorStatusOffsets = {5, 7, 9, 10, 11, 12};
inline constexpr int kMonitorTemperature = 4;  // index of byte 11

struct EdidFields {
    std::string maker = "VRN";  // three letters A-Z
    std::uint16_t product = 0;
    std::uint32_t serial = 0;
    std::uint8_t week = 0;
    std::uint16_t year = 1998;  // 1990..2245
    std::uint8_t version = 1, revision = 1;
    std::uint8_t width_cm = 0, height_cm = 0;
    std::vector<VideoMode> established;  // modes of the established timing bits
    std::vector<VideoMode> standard;     // at most eight
    std::string name;                    // at most 13 characters
    std::string serial_text;             // at most 13 characters
    std::optional<RangeLimits> limits;
    std::optional<std::array<std::uint8_t, 6>> status;  // the maker's status descriptor
};

struct DisplayConfig {
    bool present = true;
    std::optional<EdidBlock> edid;  // given whole
    EdidFields fields;              // otherwise built from these
    bool ddc = true;                // the monitor answers DDC (has an EDID)
    // Where the system finds the block (`sources`): the firmware's DDC read,
    // the display driver's escape, the registry's monitor data.
    bool firmware = true, escape = true, registry = true;
};

// Builds a block from its fields (checksum in byte 127); false when a field
// cannot be encoded (bad maker letters, a year outside the range, a mode
// that is no established timing, a standard timing that does not fit).
bool BuildEdid(const EdidFields& fields, EdidBlock* out, std::string* error);

// Byte 127 made so that the block sums to 0.
void FixEdidChecksum(EdidBlock& block);

class Display {
public:
    explicit Display(DisplayConfig config);

    bool Present() const { return config_.present; }
    void SetPresent(bool present) { config_.present = present; }
    // The monitor's block; nullopt when the display is absent or has no DDC.
    std::optional<EdidBlock> Edid() const;

    // Changes one of the six status bytes in the maker's descriptor; false
    // when the block has none or the index is out of range.
    bool SetStatusByte(unsigned index, std::uint8_t value);

    const DisplayConfig& Config() const { return config_; }

private:
    DisplayConfig config_;
    EdidBlock block_{};
    bool has_block_ = false;
};

// "display0", "display1", ...: `present: BOOL` attaches or detaches the
// monitor; `hdf`, `vdf`, `vtg`, `crn`, `tmp`, `ioc` set the six status bytes
// (1 normal, 2 fault).
class DisplayDevice final : public Device {
public:
    DisplayDevice(unsigned index, DisplayConfig config) : index_(index), display_(std::move(config)) {}
    std::string Name() const override { return "display" + std::to_string(index_); }
    std::string Change(std::string_view key, std::string_view value) override;
    Display& Model() { return display_; }
    unsigned Index() const { return index_; }

private:
    unsigned index_;
    Display display_;
};

Display* FindDisplay(Machine& machine, unsigned index);

// The block a source answers as eight rows of 16 hex bytes (edid-decode
// reads them); "" when that source gives none. `source`: "" the monitor's
// block, "firmware" (display 0 only), "escape" or "registry".
std::string DumpEdid(const Display& display, unsigned index, const std::string& source);

// Parses "640x480@60".
bool ParseVideoMode(std::string_view text, VideoMode* mode);

}  // namespace simpc
