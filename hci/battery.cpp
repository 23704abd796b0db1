/*
 * Serves the battery record from two sources tried in order: the battery device first, then the
 * smart batteries, which are asked only when the device path answers HCI_ERROR_PLATFORM. Both get
 * the same window and key. The field table here is the layout used by the request check and by the
 * device path, which also takes its location text and text padding from this code.
 */
#include "battery.h"

#include <algorithm>
#include <cstring>

#include "battery_device.h"
#include "security.h"
#include "smart_battery.h"

namespace {

constexpr HciField kBatteryFields[] = {
    HCI_FIELD(HciBatteryInfo, location),
    HCI_FIELD(HciBatteryInfo, name),
    HCI_FIELD(HciBatteryInfo, manufactured),
    HCI_FIELD(HciBatteryInfo, serial),
    HCI_FIELD(HciBatteryInfo, manufacturer),
    HCI_FIELD(HciBatteryInfo, chemistry),
    HCI_FIELD(HciBatteryInfo, design_capacity),
    HCI_FIELD(HciBatteryInfo, voltage),
    HCI_FIELD(HciBatteryInfo, text),
    HCI_FIELD(HciBatteryInfo, full_capacity),
    HCI_FIELD(HciBatteryInfo, remaining_capacity),
    HCI_FIELD(HciBatteryInfo, zero1),
    HCI_FIELD(HciBatteryInfo, charge_state),
    HCI_FIELD(HciBatteryInfo, run_time),
    HCI_FIELD(HciBatteryInfo, time_to_full),
    HCI_FIELD(HciBatteryInfo, zero2),
    HCI_FIELD(HciBatteryInfo, asset_tag),
    HCI_FIELD(HciBatteryInfo, condition),
    HCI_FIELD(HciBatteryInfo, condition2),
    HCI_FIELD(HciBatteryInfo, zero3),
    HCI_FIELD(HciBatteryInfo, zero4),
};

// The bays of the maker's portables, by battery number.
constexpr const char* kLocations[] = {"Primary Bay", "Module Bay", "Second Module Bay", "Docking Station"};

}  // namespace

constinit const HciRecordLayout kBatteryLayout{kBatteryFields, sizeof(HciBatteryInfo)};

// A number past the table gives an empty string, not null, so a caller can take its length
// directly.
const char* BatteryLocationText(unsigned n) { return n < std::size(kLocations) ? kLocations[n] : ""; }

void PutBatteryText(std::span<uint8_t> field, const char* text, std::size_t length) {
  // Clearing first and copying at most size - 1 bytes keeps a final zero: a 25-character name
  // keeps 19 characters in the 20-byte field. The field must not be empty, or size - 1 would wrap.
  std::memset(field.data(), 0, field.size());
  std::memcpy(field.data(), text, std::min(length, field.size() - 1));
}

HciStatus HciGetBatteryInfo(const HciRecordWindow& window, void* key) {
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  if (!IsPortableChassis()) return HCI_ERROR_NOT_PRESENT;
  BYTE n = 0;
  std::memcpy(&n, key, 1);
  // A request that breaks the field rules is refused before either path
  // reads: the smart batteries would refuse it the same way, after writing
  // their values over the first path's.
  const HciFieldSelection selection = HciSelectFields(kBatteryLayout, window);
  if (selection.status != HCI_SUCCESS && selection.first == selection.end) return HCI_ERROR_INVALID_REQUEST;
  HciStatus status = HCI_ERROR_PLATFORM;
  {
    NtBatteryDevice device;
    status = device.FillBatteryInfoNt(window, n);
  }
  // HCI_ERROR_NOT_PRESENT is final too: a battery the device path finds absent is not looked for
  // again.
  if (status != HCI_ERROR_PLATFORM) return status;
  return HciGetSmartBatteryInfo(window, key);
}
