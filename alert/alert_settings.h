// The alert program's settings and kept state under HKEY_LOCAL_MACHINE: its
// service key and that key's Parameters. A missing value means its default.
#pragma once

#include <windows.h>

#include <ctime>

#include "mfc_object.h"
#include "mfc_string.h"
#include "record_views.h"

inline constexpr char kAlertServiceKey[] = "System\\CurrentControlSet\\Services\\TORVELIN";
inline constexpr char kAlertParametersKey[] = "System\\CurrentControlSet\\Services\\TORVELIN\\Parameters";

// Bits of EnableLocalAlertMsgFlag.
enum LocalAlertBits : DWORD {
  LOCAL_ALERT_MASTER = 0x1,
  LOCAL_ALERT_CPU_THERMAL = 0x2,
  LOCAL_ALERT_IDE_DRIVE = 0x4,
  LOCAL_ALERT_SCSI_DRIVE = 0x8,
  LOCAL_ALERT_ECC_MEMORY = 0x10,
  LOCAL_ALERT_MONITOR_THERMAL = 0x20,
  LOCAL_ALERT_MONITOR_MISC = 0x40,
  LOCAL_ALERT_MEMORY_CONFIG = 0x80,
  LOCAL_ALERT_CPU_CRC = 0x100,
  LOCAL_ALERT_ULTRA_CRC = 0x200,
  LOCAL_ALERT_BATTERY_CAPACITY = 0x400,
  LOCAL_ALERT_BATTERY_CHARGE = 0x800,
  LOCAL_ALERT_BATTERY_FAILED = 0x1000,
  LOCAL_ALERT_PC_CARD_WARNING = 0x2000,
  LOCAL_ALERT_PC_CARD_SAFE = 0x4000,
  LOCAL_ALERT_PC_CARD_CRITICAL = 0x8000,
};

// A probe's answer, and whether it may be kept: an answer drawn while the
// library did not serve a request says nothing yet.
struct ProbeAnswer {
  BOOL present = FALSE;
  bool settled = true;
};

enum class PresenceProbe {
  kCpuThermal,
  kIdeDfp,
  kScsiDfp,
  kEcc,
  kMonitor,
  kCpuCrc,
  kUltraAta,
  kBatteryCapacity,
  kBattery,
  kPcCard,
};

// The families' presence probes, which decide the default of the local
// messages' bits; the detectors register theirs. Without them every probe
// answers FALSE.
class CPresenceProbes {
 public:
  virtual ~CPresenceProbes() = default;
  // One probe's answer with whether it stands; these probes' own answers
  // always stand.
  virtual ProbeAnswer Answer(PresenceProbe probe);
  virtual BOOL IsCpuThermalSupported() { return FALSE; }
  virtual BOOL IsIdeDfpSupported() { return FALSE; }
  virtual BOOL IsScsiDfpSupported() { return FALSE; }
  virtual BOOL IsEccSupported() { return FALSE; }
  virtual BOOL IsMonitorSupported() { return FALSE; }
  virtual BOOL IsCpuCrcSupported() { return FALSE; }
  virtual BOOL IsUltraAtaSupported() { return FALSE; }
  virtual BOOL IsBatteryCapacitySupported() { return FALSE; }
  virtual BOOL IsBatterySupported() { return FALSE; }
  virtual BOOL IsPcCardSupported() { return FALSE; }
};
void SetPresenceProbes(CPresenceProbes* probes);
CPresenceProbes& PresenceProbes();
// EnableLocalAlertMsgFlag's default from the probes; `answered` (when
// given) tells whether every probe's answer stands. A family whose probe
// could not answer has its bits on: its messages are shown rather than
// silenced until it can.
DWORD DefaultLocalAlertBits(CPresenceProbes& probes, bool* answered = nullptr);

class CAlertParameters : public CObject {
 public:
  CAlertParameters() = default;
  ~CAlertParameters() override { Close(); }

  // Creates or opens the service key; the first success in the process
  // seeds the kept state (FALSE until the library is bound).
  BOOL Open();
  void Close();

  DWORD GetCpuThermalPollFreq(DWORD* minutes) { return PollValue("CPUThermalPollFreq", 1, minutes); }
  DWORD GetDrivePollFreq(DWORD* minutes) { return PollValue("DrivePollFreq", 120, minutes); }
  DWORD GetEccMemoryPollFreq(DWORD* minutes) { return PollValue("ECCMemoryPollFreq", 12, minutes); }
  DWORD GetMonitorPollFreq(DWORD* minutes) { return PollValue("MonitorPollFreq", 30, minutes); }
  DWORD GetCpuCrcPollFreq(DWORD* minutes) { return PollValue("CPUCRCPollFreq", 30, minutes); }
  DWORD GetBatteryPollFreq(DWORD* minutes) { return PollValue("BatteryPollFreq", 10, minutes); }
  DWORD GetPcCardPollFreq(DWORD* minutes) { return PollValue("PCCardPollFreq", 1, minutes); }

  DWORD ReadMemoryInfo(BYTE socket, CMemoryModuleRecord& view) { return ReadModule("MemoryInfo", socket, view); }
  DWORD ReadPreviousMemoryInfo(BYTE socket, CMemoryModuleRecord& view) {
    return ReadModule("PreviousMemoryInfo", socket, view);
  }
  DWORD WriteMemoryInfo(BYTE socket, const CMemoryModuleRecord& view) {
    return WriteModule("MemoryInfo", socket, view);
  }
  DWORD WritePreviousMemoryInfo(BYTE socket, const CMemoryModuleRecord& view) {
    return WriteModule("PreviousMemoryInfo", socket, view);
  }

  DWORD GetHoodRemovedTimeStamp(DWORD* seconds);
  DWORD SetHoodRemovedTimeStamp(DWORD seconds);
  DWORD GetEnableLocalAlertMsgFlag(DWORD* bits);
  DWORD SetEnableLocalAlertMsgFlag(DWORD bits);
  DWORD QueryString(LPCSTR name, CString& text);
  DWORD SetString(LPCSTR name, LPCSTR text);

  HKEY m_hKey = nullptr;

 private:
  DWORD PollValue(LPCSTR name, DWORD fallback, DWORD* minutes);
  DWORD ReadModule(LPCSTR subkey, BYTE socket, CMemoryModuleRecord& view);
  DWORD WriteModule(LPCSTR subkey, BYTE socket, const CMemoryModuleRecord& view);
  DWORD SetDword(LPCSTR name, DWORD value);
  BOOL Seed();
};

// The general registry tool of the settings pages.
class CAlertRegKey {
 public:
  ~CAlertRegKey() { Close(); }
  LONG Create(HKEY parent, LPCSTR subkey, DWORD options = 0);
  LONG Close();
  LONG QueryDword(LPCSTR name, DWORD* value);
  LONG SetString(LPCSTR name, LPCSTR text);
  LONG EnumKey(DWORD index, CString& name);
  LONG EnumValue(DWORD index, CString& name, CString& text);

  HKEY m_hKey = nullptr;
  CString m_strName;
};

BOOL RegKeyExists(HKEY parent, LPCSTR subkey);
BOOL RegCreateInheritableKey(HKEY parent, LPCSTR subkey, HKEY* key);
BOOL RegSetDwordDefault(HKEY key, LPCSTR name, DWORD value);
BOOL RegSetValueDefault(HKEY key, LPCSTR name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteKeyTree(HKEY parent, LPCSTR subkey);
