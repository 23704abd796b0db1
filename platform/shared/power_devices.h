// The devices of the power side that the platform library asks: one battery
// device per battery slot, "\\.\BATTERYn", answering the battery class
// IOCTLs while a battery is in the slot (its device path in the setup
// library's interface list), and "\\.\SYSPOWER", whose one request answers
// the system power status block. The device names and the request code are
// the platform's own choice.
#pragma once

#include <cstdint>

namespace power_devices {

inline constexpr char kBatteryPathPrefix[] = "\\\\.\\BATTERY";
inline constexpr char kBatteryNamePrefix[] = "BATTERY";
inline constexpr unsigned kBatterySlots = 4;
inline constexpr char kSystemPowerPath[] = "\\\\.\\SYSPOWER";
inline constexpr char kSystemPowerName[] = "SYSPOWER";
inline constexpr std::uint32_t kQueryPowerStatus = 0x80003400u;

}  // namespace power_devices
