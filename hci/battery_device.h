// The battery path through the system's own interfaces: the battery device
// interfaces of the setup library, the battery IOCTLs on the opened device,
// the system power status and the WMI battery classes. Nothing is kept
// between requests.
#pragma once

#include <windows.h>

#include "field_handler.h"

class NtBatteryDevice {
 public:
  NtBatteryDevice();
  virtual ~NtBatteryDevice();

  // 0 with the open device and its tag; 6 when the setup library is missing
  // or lacks a function; 10 when there is no battery n.
  HciStatus OpenBattery(BYTE n, DWORD* tag);
  HciStatus FillBatteryInfoNt(const HciRecordWindow& window, BYTE n);

 private:
  void CloseBattery();

  HANDLE m_battery = INVALID_HANDLE_VALUE;
  OSVERSIONINFOA m_version{};
};
