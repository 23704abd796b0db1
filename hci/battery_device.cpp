#include "battery_device.h"

#include "battery.h"

namespace {

constexpr char kSetupLibrary[] = "SetupApi.DLL";
constexpr const char* kSetupFunctions[] = {"SetupDiGetClassDevsA", "SetupDiDestroyDeviceInfoList",
                                           "SetupDiGetDeviceInterfaceDetailA", "SetupDiEnumDeviceInterfaces"};

}  // namespace

NtBatteryDevice::NtBatteryDevice() {
  m_version.dwOSVersionInfoSize = sizeof m_version;
  GetVersionExA(&m_version);
}

NtBatteryDevice::~NtBatteryDevice() { CloseBattery(); }

void NtBatteryDevice::CloseBattery() {
  if (m_battery != INVALID_HANDLE_VALUE) CloseHandle(m_battery);
  m_battery = INVALID_HANDLE_VALUE;
}

HciStatus NtBatteryDevice::OpenBattery(BYTE, DWORD* tag) {
  if (tag == nullptr) return HCI_ERROR_NOT_PRESENT;
  HMODULE setup = LoadLibraryA(kSetupLibrary);
  if (setup == nullptr) return HCI_ERROR_PLATFORM;
  for (const char* name : kSetupFunctions)
    if (GetProcAddress(setup, name) == nullptr) {
      FreeLibrary(setup);
      return HCI_ERROR_PLATFORM;
    }
  FreeLibrary(setup);
  return HCI_ERROR_NOT_PRESENT;
}

HciStatus NtBatteryDevice::FillBatteryInfoNt(const HciRecordWindow&, BYTE n) {
  DWORD tag = 0;
  HciStatus status = OpenBattery(n, &tag);
  CloseBattery();
  return status;
}
