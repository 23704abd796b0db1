// The alert vocabulary every channel shares: the types, the channel flags,
// the record a raised alert travels in and the part of it the local and
// event-log channels read.
#pragma once

#include <windows.h>

#include <cstddef>

// The wParam of "HARDWARE ALERT" and "TORVELIN ALERT", the first argument of
// SnmpExtensionNotify and SendDmiEvent, and the event-log entry's selector.
enum AlertType : DWORD {
  ALERT_DRIVE_OK = 0,
  ALERT_DRIVE_FAILURE_PREDICTED = 1,
  ALERT_CPU_THERMAL_NORMAL = 2,
  ALERT_CPU_THERMAL_CAUTION = 3,
  ALERT_CPU_THERMAL_CRITICAL = 4,
  ALERT_HOOD_REMOVED = 5,
  ALERT_SCSI_STATUS_CHANGE = 6,
  ALERT_ECC_NORMAL = 7,
  ALERT_ECC_EXCESSIVE = 8,
  ALERT_MONITOR_OK = 9,
  ALERT_MONITOR_THERMAL = 10,
  ALERT_MONITOR_FAULT = 11,
  ALERT_MEMORY_CONFIG_CHANGE = 12,
  // 13 is never raised.
  ALERT_CPU_CRC_NORMAL = 14,
  ALERT_CPU_CRC_EXCESSIVE = 15,
  ALERT_ULTRA_ATA_CRC = 16,
  ALERT_BATTERY_OK = 17,
  ALERT_BATTERY_DEGRADED = 18,
  ALERT_BATTERY_CHARGE_FAULT = 19,
  ALERT_BATTERY_FAILED = 20,
  ALERT_PCCARD_THERMAL_SAFE = 21,
  ALERT_PCCARD_THERMAL_WARNING = 22,
  ALERT_PCCARD_THERMAL_CRITICAL = 23,
};

// Channel flags; the DMI channel runs for every alert whatever they say.
enum AlertChannel : DWORD {
  ALERT_CHANNEL_LOCAL = 1,      // the local message at the program's frame
  ALERT_CHANNEL_BROADCAST = 2,  // "HARDWARE ALERT" to all top-level windows
  ALERT_CHANNEL_SNMP = 4,       // a trap through the SNMP extension agent
  ALERT_CHANNEL_EVENTLOG = 8,   // an event-log entry, Windows NT only
};
inline constexpr DWORD kAlertChannelsAll = 15;
inline constexpr DWORD kAlertChannelsScsiDrive = 11;
inline constexpr DWORD kAlertChannelsNoLocal = 12;

#pragma pack(push, 1)
struct AlertRecord {
  DWORD type;
  DWORD channels;
  DWORD a;
  DWORD b;
  DWORD c;
  DWORD d;
};
struct LocalAlertInfo {
  DWORD a;
  DWORD c;
  DWORD d;
};
#pragma pack(pop)
static_assert(sizeof(AlertRecord) == 24 && offsetof(AlertRecord, a) == 8 && offsetof(AlertRecord, d) == 20);
static_assert(sizeof(LocalAlertInfo) == 12 && offsetof(LocalAlertInfo, c) == 4 && offsetof(LocalAlertInfo, d) == 8);

// Drive value of an IDE drive: its index above its 26-bit letter mask.
inline constexpr DWORD IdeDriveValue(DWORD index, DWORD letters) { return index << 26 | (letters & 0x3FFFFFF); }
// Packed SCSI address: controller, bus, target, logical unit.
inline constexpr DWORD PackedScsiAddress(DWORD controller, DWORD bus, DWORD target, DWORD lun) {
  return controller << 24 | (bus & 0xFF) << 16 | (target & 0xFF) << 8 | (lun & 0xFF);
}

// Packs and delivers one alert; callable from any poll thread.
void RaiseAlert(DWORD type, DWORD channels, DWORD a, DWORD b, DWORD c, DWORD d);

// The NT event-log entry of one alert.
void WriteAlertEvent(WORD type, const LocalAlertInfo* info);
