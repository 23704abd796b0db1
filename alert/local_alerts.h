// The local alert messages: which alerts the user sees (the enable bits of
// EnableLocalAlertMsgFlag and the frame's dialog guards) and the four texts
// of each one's dialog, from the string table in the system's language.
#pragma once

#include <windows.h>

#include <vector>

#include "alert_dialog.h"
#include "alert_types.h"
#include "mfc_string.h"
#include "record_views.h"

// A details text longer than the dialog can show is cut after its last
// whole line that fits: at most this many lines and bytes.
inline constexpr int kMaxDetailsLines = 32;
inline constexpr int kMaxDetailsLength = 1024;

// Dialog kinds (the frame's guard word of kind n is word n - 1).
enum AlertDialogKind : DWORD {
  kDriveDialog = 0,
  kCpuThermalDialog = 1,
  kEccMemoryDialog = 4,
  kMonitorThermalDialog = 5,
  kMonitorFaultDialog = 6,
  kMemoryConfigDialog = 7,
  kCpuErrorDialog = 8,
  kUltraAtaDialog = 9,
  kBatteryDialog = 10,
  kPcCardSafeDialog = 11,
  kPcCardWarningDialog = 12,
  kPcCardCriticalDialog = 13,
};

using OpenAlertDialogFn = CWnd* (*)(CWnd* frame, const AlertDialogTexts& texts, DWORD kind, DWORD unit);
using UpdateAlertDialogFn = void (*)(CWnd* dialog, const CString& details);

// Where the alerts go: the dialogs' owner and the frame's guards. The
// guards are read and changed atomically, so two alerts of one guarded
// kind and unit at once open one dialog whichever threads they come on.
struct LocalAlertTarget {
  CWnd* frame = nullptr;
  DWORD* guards = nullptr;           // twelve words, kind n at n - 1
  CWnd** kind6_dialogs = nullptr;    // the monitor-fault dialog of each display 0-7
  OpenAlertDialogFn open = ShowAlertDialog;
  UpdateAlertDialogFn update = SetAlertDialogDetails;
};

// Shows the local message of one alert when `enable_bits` (read once for
// this alert) has the master bit and the family's own bit.
void ShowLocalAlertMessage(const LocalAlertTarget& target, DWORD type, const LocalAlertInfo& info,
                           DWORD enable_bits);

// The last alert shown, as REG_SZ values under the service key; every alert
// dialog writes it when it is made.
void SaveLastAlert(const AlertDialogTexts& texts);

// Texts from the string table.
CString LoadAlertText(UINT id);
// The text of `id` filled with the arguments, which must be the
// conversions `conversions` names in order ("du" for "%d-%u", "lg" for
// "%lg"); a text whose placeholders differ is left unfilled rather than
// read arguments it was not given.
CString FormatAlertText(UINT id, const char* conversions, ...);
// The custom text of `value` when it is set, else string `first` and the
// numbered strings first + 1 .. last.
CString BuildRecommendedActions(LPCSTR value, UINT first, UINT last);
// String `first` and the strings first + 1 .. last, numbered "1) " ... when
// there are more than two.
CString DefaultRecommendedActions(UINT first, UINT last);
CString CutDetails(const CString& details);

CString BuildIdeDriveDetails(const CIdeDriveRecord& view);
CString BuildScsiDriveDetails(const CScsiDeviceRecord& view);
CString BuildEccMemoryDetails(WORD bank, const CMemoryModuleRecord& view);
// `bits`: a guard word of kinds 5 and 6; the display's byte names the faults.
CString BuildMonitorDetails(const CMonitorRecord& view, DWORD display, DWORD bits);
CString MonitorFaultCodes(DWORD display, DWORD bits);
CString BuildMemoryConfigDetails();
CString BuildProcessorDetails(const CProcessorRecord& view);
// `state`: 3 capacity lost, 4 charge fault, 5 failed.
CString BuildBatteryDetails(const CBatteryRecord& view, int state);
CString BuildPcCardDetails(const CPcCardRecord& view);

// The fixed English text of a memory configuration change, which the
// memory-configuration detector attaches to its alert: the stored and the
// current module of every socket it read.
CString BuildMemoryChangeText(const std::vector<CMemoryModuleRecord>& stored,
                              const std::vector<CMemoryModuleRecord>& current);
