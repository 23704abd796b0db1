/*
 * Routes each poll family to its detector and implements those for CPU heat, monitors, processor
 * errors, batteries, PC cards and the hood. Prepare sets up the tables some families need and
 * belongs before the first Detect. Apart from the hood, a detector reads a status through Get,
 * skips failed or unchanged readings, stores the new value and raises an alert; critical CPU heat
 * is the one state that repeats. The hood detector keeps its state in the alert parameters instead
 * of a member.
 */
#include "device_detectors.h"

#include <cstring>
#include <ctime>

#include "alert_settings.h"
#include "hci_status.h"
#include "main_frame.h"
#include "program_utilities.h"

using namespace detectors;

namespace {

// The monitor status bytes in the order they are checked, with their bits.
struct MonitorByte {
  // The mask reported in the low half of the alert's a; `at` is the status byte's offset in the
  // display record.
  DWORD bit;
  std::size_t at;
};
// Row n belongs to row n of m_monitorState, and the offsets must stay below the 480 bytes that
// DetectMonitors reads.
constexpr MonitorByte kMonitorBytes[kMonitorBits] = {{1, 471}, {2, 469}, {4, 470}, {8, 467}, {16, 468}, {32, 472}};

}  // namespace

CDeviceDetectors::CDeviceDetectors(RaiseAlertFunction raise) : m_raise(raise) {
  // 1 is the good status, so a monitor that is well on the first pass raises nothing.
  std::memset(m_monitorState, 1, sizeof m_monitorState);
  // Every bank starts good: a bank that did not answer at set-up would
  // otherwise report "normal" the first time it is read.
  for (WORD& state : m_eccState) state = 2;
}

void CDeviceDetectors::Prepare(int family) {
  if (family == kScsiDrives) InitScsiStateTable();
  if (family == kEccMemory) InitEccBankTable();
}

void CDeviceDetectors::Detect(int family) {
  switch (family) {
    case kCpuThermal: DetectCpuThermal(); break;
    case kIdeDrives: DetectIdeDrives(); break;
    case kScsiDrives: DetectScsiDrives(); break;
    case kEccMemory: DetectEccMemory(); break;
    case kMemoryConfig: DetectMemoryConfigChange(); break;
    case kMonitors: DetectMonitors(); break;
    case kCpuErrors: DetectCpuErrors(); break;
    case kHood: DetectHoodRemoval(); break;
    case kBatteries: DetectBatteries(); break;
    case kPcCards: DetectPcCards(); break;
    default: break;
  }
}

void CDeviceDetectors::DetectCpuThermal() {
  DWORD state = 0;
  if (Get(HCI_CLASS_CPU_THERMAL, 0, sizeof state, nullptr, &state) != 0) return;
  // Keeps the index into kTypes within its three entries.
  if (state > 2) return;
  // Critical is told again on every pass while it lasts.
  if (state == m_cpuThermal && state != 2) return;
  m_cpuThermal = state;
  static constexpr DWORD kTypes[] = {ALERT_CPU_THERMAL_NORMAL, ALERT_CPU_THERMAL_CAUTION, ALERT_CPU_THERMAL_CRITICAL};
  Raise(kTypes[state], kAlertChannelsAll, 0, 0, 0, 0);
}

void CDeviceDetectors::DetectMonitors() {
  for (int display = 0; display < kDisplays; ++display) {
    BYTE key[4] = {static_cast<BYTE>(display)};
    CRecordBuffer<480> record;
    // A skipped display keeps its old bytes, so a change that happened meanwhile is reported once
    // it answers again.
    if (Get(HCI_CLASS_DISPLAY, 0, CRecordBuffer<480>::kSize, key, record.data()) != 0 || record.Dword(128) == 0) continue;
    for (int n = 0; n < kMonitorBits; ++n) {
      BYTE& kept = m_monitorState[n][display];
      kept = CheckMonitorStatus(display, kMonitorBytes[n].bit, kept, record.Byte(kMonitorBytes[n].at));
    }
  }
}

BYTE CDeviceDetectors::CheckMonitorStatus(int display, DWORD bit, BYTE kept, BYTE now) {
  // Only 1 and 2 are taken as states; anything else leaves the kept value alone.
  if (now == kept || now == 0 || now > 2) return kept;
  DWORD type = now == 1 ? ALERT_MONITOR_OK : bit == 1 ? ALERT_MONITOR_THERMAL : ALERT_MONITOR_FAULT;
  // Display 2 with bit 4 going from 1 to 2 raises a fault with a = 0x20004 and b = 2.
  Raise(type, kAlertChannelsAll, static_cast<DWORD>(display) << 16 | bit, static_cast<DWORD>(display), 0, 0);
  return now;
}

void CDeviceDetectors::DetectCpuErrors() {
  for (DWORD i = 0; i < kProcessors; ++i) {
    BYTE state = 0;
    // State 1 is passed over without being stored, so going from 3 to 1 and back to 3 raises no
    // second alert.
    if (Get(HCI_CLASS_PROCESSOR, 139, 1, &i, &state) != 0 || state == 1 || state == m_cpuErrors[i]) continue;
    m_cpuErrors[i] = state;
    Raise(state == 3 ? ALERT_CPU_CRC_EXCESSIVE : ALERT_CPU_CRC_NORMAL, kAlertChannelsAll, i, i, 0, 0);
  }
}

void CDeviceDetectors::DetectBatteries() {
  for (DWORD i = 0; i < kBatteryCount; ++i) {
    BYTE condition = 2;
    if (Get(HCI_CLASS_BATTERY, 143, 1, &i, &condition) != 0 || condition == m_battery[i]) continue;
    m_battery[i] = condition;
    DWORD type = ALERT_BATTERY_OK;
    // The kept condition starts at 2, so a battery first read as 6 raises degraded, and its return
    // to 2 raises OK.
    if (condition == 3 || condition == 6) type = ALERT_BATTERY_DEGRADED;
    if (condition == 4) type = ALERT_BATTERY_CHARGE_FAULT;
    if (condition == 5) type = ALERT_BATTERY_FAILED;
    Raise(type, kAlertChannelsAll, i, i, 0, 0);
  }
}

void CDeviceDetectors::DetectPcCards() {
  for (DWORD i = 0; i < kPcCardSlots; ++i) {
    BYTE thermal = 2;
    // An empty socket (10) still gives the thermal byte the card last had.
    DWORD status = Get(HCI_CLASS_PC_CARD_SOCKET, 373, 1, &i, &thermal);
    if ((status != 0 && status != 10) || thermal == m_pcCard[i]) continue;
    m_pcCard[i] = thermal;
    // Relies on the PC card alert numbers being consecutive: 2 gives the safe type itself, 4 the
    // type two above it. Values outside 2 to 4 are remembered without an alert.
    if (thermal >= 2 && thermal <= 4)
      Raise(ALERT_PCCARD_THERMAL_SAFE + (thermal - 2), kAlertChannelsAll, i, i, 0, 0);
  }
}

void CDeviceDetectors::DetectHoodRemoval() {
  CAlertParameters parameters;
  parameters.Open();
  if (parameters.m_hKey == nullptr) return;
  std::time_t removed = 0;
  if (CProbeScope().GetHoodRemovedTime(&removed) != 0) return;
  DWORD stamp = 0;
  if (parameters.GetHoodRemovedTimeStamp(&stamp) != 0) return;
  // Cut to 32 bits to compare with the stored stamp, which is a DWORD.
  DWORD seconds = static_cast<DWORD>(removed);
  if (seconds == stamp) return;
  // Alert 5 carries no broadcast of its own; listeners get the removal time
  // as every other alert's broadcast gets its a.
  PostMessageA(HWND_BROADCAST, RegisterWindowMessageA("HARDWARE ALERT"), ALERT_HOOD_REMOVED,
               static_cast<LPARAM>(seconds));
  Raise(ALERT_HOOD_REMOVED, kAlertChannelsNoLocal, seconds, 0, 0, 0);
  // Storing the stamp is what stops the next pass from reporting the same removal. The early
  // returns above leave it alone, so the removal is looked at again on the next pass.
  parameters.SetHoodRemovedTimeStamp(seconds);
}
