// How the stand-in of the maker's smart-battery library (VRNI2C.DLL) reaches
// the machine's smart batteries: the device "\\.\VRNSMBUS", served by the
// machine server on both platforms, answers one battery's block as it is
// now. The device, its code and its block are the stand-in's own choice: the
// system relies only on the library's exports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smart_battery_service {

inline constexpr char kDevicePath[] = "\\\\.\\VRNSMBUS";
inline constexpr char kDeviceName[] = "VRNSMBUS";
inline constexpr std::uint32_t kQueryBattery = 0x80003300u;

#pragma pack(push, 1)
struct Query {
    std::uint8_t battery;
};

// Units: capacity words in 1/64 Wh (scale 3 = 1/64 gives Wh, exactly, so a
// truncating reader loses nothing), voltage words in mV (scale 0 = 0.001),
// current words in mA (scale 1 = 0.001).
struct Answer {
    std::uint8_t present;     // 0: no battery on the bus at that number
    std::uint8_t acpi;        // the machine runs ACPI
    std::uint16_t status;     // bit 2 charging, 6 low, 7 failed, 13 charge fault
    char cell_maker[7];       // zero-padded, not always terminated
    std::uint8_t serial_block[7];  // serial word, day count from 1980, then 0
    char chemistry[7];
    std::uint8_t revision;
    std::uint16_t full, remaining;
    float scales[4];
    std::uint16_t charge[4];  // charging voltage, charging current, 0, 0
    std::uint32_t design;
    char asset_tag[16];
};
static_assert(sizeof(Answer) == 4 + 7 + 7 + 7 + 1 + 4 + 16 + 8 + 4 + 16);
static_assert(offsetof(Answer, cell_maker) == 4 && offsetof(Answer, full) == 26 && offsetof(Answer, scales) == 30 &&
              offsetof(Answer, design) == 54);
#pragma pack(pop)

inline constexpr float kCapacityScale = 1.0f / 64;
// Capacity words per mWh.
inline constexpr std::uint32_t CapacityWord(std::uint32_t mwh) { return static_cast<std::uint32_t>(std::uint64_t(mwh) * 64 / 1000); }

inline constexpr std::uint16_t kStatusCharging = 1u << 2;
inline constexpr std::uint16_t kStatusLow = 1u << 6;
inline constexpr std::uint16_t kStatusFailed = 1u << 7;
inline constexpr std::uint16_t kStatusChargeFault = 1u << 13;

}  // namespace smart_battery_service
