// Reading the values of a device change (the scenario's `set` map and the
// tool's arguments): numbers as the description writes them, and switches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "reader.h"

namespace simpc {

inline bool ChangeNumber(std::string_view value, std::int64_t min, std::int64_t max, std::int64_t& out) {
    std::int64_t v = 0;
    if (!ParseNumber(value, v) || v < min || v > max) return false;
    out = v;
    return true;
}

inline bool ChangeBool(std::string_view value, bool& out) {
    if (value == "true" || value == "yes" || value == "on" || value == "1") return out = true, true;
    if (value == "false" || value == "no" || value == "off" || value == "0") return out = false, true;
    return false;
}

inline std::string BadValue(std::string_view key, std::string_view value, std::string_view expected) {
    return "bad value '" + std::string(value) + "' for '" + std::string(key) + "': expected " + std::string(expected);
}

}  // namespace simpc
