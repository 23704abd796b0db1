// VRNI2C.DLL (see vrni2c.h): every call asks the machine's "\\.\VRNSMBUS"
// for the battery as it is now. What it keeps is the open device handle.
#include "vrni2c.h"

#include <cstring>

#include "cached_device.h"
#include "smart_battery_service.h"

namespace {

using smart_battery_service::Answer;

std::atomic<HANDLE> g_device{INVALID_HANDLE_VALUE};

bool AskOnce(DWORD battery, Answer& answer) {
  answer = {};
  HANDLE device = outside_library::CachedDevice(g_device, smart_battery_service::kDevicePath);
  smart_battery_service::Query q{static_cast<uint8_t>(battery)};
  DWORD returned = 0;
  return device != INVALID_HANDLE_VALUE &&
         DeviceIoControl(device, smart_battery_service::kQueryBattery, &q, sizeof q, &answer, sizeof answer, &returned,
                         nullptr) &&
         returned == sizeof answer;
}

// A handle that no longer answers (the bus driver went with its machine) is
// dropped and the device opened again, once.
bool Ask(DWORD battery, Answer& answer) {
  if (AskOnce(battery, answer)) return true;
  HANDLE stale = g_device.exchange(INVALID_HANDLE_VALUE);
  if (stale != INVALID_HANDLE_VALUE) CloseHandle(stale);
  return AskOnce(battery, answer);
}

// The battery's block when it is on the bus.
bool Present(DWORD battery, Answer& answer) { return Ask(battery, answer) && answer.present; }

template <std::size_t N>
DWORD Block(DWORD battery, BYTE* out, const uint8_t (Answer::*field)[N]) {
  Answer a;
  if (out == nullptr || !Present(battery, a)) return 0;
  std::memcpy(out, a.*field, N);
  return 1;
}

template <std::size_t N>
DWORD Text(DWORD battery, char* out, const char (Answer::*field)[N]) {
  Answer a;
  if (out == nullptr || !Present(battery, a)) return 0;
  std::memcpy(out, a.*field, N);
  return 1;
}

}  // namespace

WIN32_BEGIN_DECLS

WIN32_EXPORT DWORD WINAPI InitI2CDll() { return 1; }

WIN32_EXPORT DWORD WINAPI BatteryPoll(DWORD battery, WORD* status) {
  Answer a;
  if (status == nullptr || !Present(battery, a)) return 0;
  *status = a.status;
  return 1;
}

WIN32_EXPORT DWORD WINAPI BatteryCapacity(DWORD battery, WORD* full, WORD* remaining) {
  Answer a;
  if (full == nullptr || remaining == nullptr || !Present(battery, a)) return 0;
  *full = a.full;
  *remaining = a.remaining;
  return 1;
}

WIN32_EXPORT DWORD WINAPI BatteryScaleFactor(DWORD battery, float* s0, float* s1, float* s2, float* s3) {
  Answer a;
  if (s0 == nullptr || s1 == nullptr || s2 == nullptr || s3 == nullptr || !Present(battery, a)) return 0;
  *s0 = a.scales[0], *s1 = a.scales[1], *s2 = a.scales[2], *s3 = a.scales[3];
  return 1;
}

WIN32_EXPORT DWORD WINAPI BatteryChargeParms(DWORD battery, WORD* w0, WORD* w1, WORD* w2, WORD* w3) {
  Answer a;
  if (w0 == nullptr || w1 == nullptr || w2 == nullptr || w3 == nullptr || !Present(battery, a)) return 0;
  *w0 = a.charge[0], *w1 = a.charge[1], *w2 = a.charge[2], *w3 = a.charge[3];
  return 1;
}

WIN32_EXPORT DWORD WINAPI BatteryBattSerialNo(DWORD battery, BYTE* block) {
  return Block(battery, block, &Answer::serial_block);
}

WIN32_EXPORT DWORD WINAPI BatteryCellManufacturer(DWORD battery, char* text) {
  return Text(battery, text, &Answer::cell_maker);
}

WIN32_EXPORT DWORD WINAPI BatteryCellChemistry(DWORD battery, char* text) {
  return Text(battery, text, &Answer::chemistry);
}

WIN32_EXPORT DWORD WINAPI BatteryRevision(DWORD battery, BYTE* revision) {
  Answer a;
  if (revision == nullptr || !Present(battery, a)) return 0;
  *revision = a.revision;
  return 1;
}

// The Ex form reads the tag the maker's tools wrote; the plain form is the
// older call for the same bytes.
WIN32_EXPORT DWORD WINAPI BatteryGetAssetTagEx(DWORD battery, char* tag) {
  return Text(battery, tag, &Answer::asset_tag);
}

WIN32_EXPORT DWORD WINAPI BatteryGetAssetTag(DWORD battery, char* tag) {
  return Text(battery, tag, &Answer::asset_tag);
}

WIN32_EXPORT DWORD WINAPI BatteryGetDesignCapacity(DWORD battery, DWORD* capacity) {
  Answer a;
  if (capacity == nullptr || !Present(battery, a)) return 0;
  *capacity = a.design;
  return 1;
}

WIN32_EXPORT DWORD WINAPI AcpiIsEnabled(DWORD* enabled) {
  Answer a;
  if (enabled == nullptr || !Ask(0, a)) return 0;
  *enabled = a.acpi;
  return 1;
}

WIN32_END_DECLS
