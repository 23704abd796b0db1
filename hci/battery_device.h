// The battery path through the system's own interfaces: the battery device
// interfaces of the setup library, the battery IOCTLs on the opened device,
// the system power status and the WMI battery classes. Nothing is kept
// between requests.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>

#include "field_handler.h"

// The battery device interface class.
inline constexpr GUID kGuidDeviceBattery = {0x72631E54, 0x78A4, 0x11D0,
                                            {0xBC, 0xF7, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

// The CIM chemistry of the battery class's four characters.
uint8_t ChemistryOfCode(const BYTE code[4]);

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
  bool QueryInformation(DWORD tag, DWORD level, void* out, DWORD size);
  bool QueryText(DWORD tag, DWORD level, std::string& out);
  bool QueryStatus(DWORD tag, BATTERY_STATUS& status);

  HANDLE m_battery = INVALID_HANDLE_VALUE;
  OSVERSIONINFOA m_version{};
};
