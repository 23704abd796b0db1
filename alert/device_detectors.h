// The device detectors of the poll families: each asks the library for its
// device class, compares what it reads with the state it kept from the last
// pass and raises an alert for each change it recognizes. The kept state of
// a family belongs to the one poll thread that runs it.
#pragma once

#include <windows.h>

#include <vector>

#include "alert_types.h"
#include "mfc_string.h"
#include "record_views.h"

// Where the detectors' alerts go: RaiseAlert in the program.
using RaiseAlertFunction = void (*)(DWORD type, DWORD channels, DWORD a, DWORD b, DWORD c, DWORD d);

namespace detectors {

inline constexpr int kIdeDriveCount = 8;
inline constexpr int kScsiTargets = 16;
inline constexpr int kScsiUnits = 8;
inline constexpr int kScsiBusBytes = kScsiTargets * kScsiUnits;
// Controller keys are one byte; a library that answers every key ends here.
inline constexpr int kScsiMaxControllers = 255;
inline constexpr int kEccBanks = 16;
// Bank keys are one byte: a library that answers 10 for every bank ends here.
inline constexpr int kEccBankKeys = 256;
inline constexpr int kDisplays = 8;
inline constexpr int kMonitorBits = 6;
inline constexpr int kProcessors = 4;
inline constexpr int kBatteryCount = 4;
inline constexpr int kPcCardSlots = 4;
// The changed-socket map is 32 bits.
inline constexpr int kMemorySockets = 32;

// The library's answer of one request; 10 while no library is bound. Only
// the answers a detector names are device states (0 everywhere, 10 for a
// PC Card socket, 1 past the last memory module): any other, the busy 11
// among them, is a request that failed this pass and changes nothing.
DWORD Get(LONG class_number, DWORD offset, DWORD length, const void* key, void* buffer);


}  // namespace detectors

class CDeviceDetectors {
 public:
  explicit CDeviceDetectors(RaiseAlertFunction raise = &RaiseAlert);

  // The family's state before its first pass, and one pass (PollFamily).
  void Prepare(int family);
  void Detect(int family);

  void DetectCpuThermal();
  void DetectIdeDrives();
  void DetectScsiDrives();
  void DetectEccMemory();
  void DetectMemoryConfigChange();
  void DetectMonitors();
  void DetectCpuErrors();
  void DetectHoodRemoval();
  void DetectBatteries();
  void DetectPcCards();

  void InitScsiStateTable();
  void InitEccBankTable();

  // One monitor status byte: the new kept value.
  BYTE CheckMonitorStatus(int display, DWORD bit, BYTE kept, BYTE now);

  // A controller's kept bytes, one per logical unit in each of the two
  // tables (failure prediction, status change).
  struct ScsiController {
    BYTE bus_count = 0;
    std::vector<BYTE> prediction;  // bus count x 16 targets x 8 units
    std::vector<BYTE> status;
  };
  const std::vector<ScsiController>& ScsiState() const { return m_scsi; }
  int EccBankCount() const { return m_eccBankCount; }

 private:
  void Raise(DWORD type, DWORD channels, DWORD a, DWORD b, DWORD c, DWORD d) const {
    if (m_raise != nullptr) m_raise(type, channels, a, b, c, d);
  }
  // Appends the controllers that answer beyond those known; false when
  // memory ran out (the tables are then dropped).
  bool GrowScsiStateTable();
  void CheckScsiUnit(int controller, int bus, int target, int unit, ScsiController& kept);

  RaiseAlertFunction m_raise;
  DWORD m_cpuThermal = 0;
  DWORD m_ideStatus[detectors::kIdeDriveCount] = {2, 2, 2, 2, 2, 2, 2, 2};
  std::vector<ScsiController> m_scsi;
  int m_eccBankCount = 0;
  WORD m_eccState[detectors::kEccBanks] = {};
  BYTE m_monitorState[detectors::kMonitorBits][detectors::kDisplays] = {};
  BYTE m_cpuErrors[detectors::kProcessors] = {2, 2, 2, 2};
  BYTE m_battery[detectors::kBatteryCount] = {2, 2, 2, 2};
  BYTE m_pcCard[detectors::kPcCardSlots] = {2, 2, 2, 2};
};
