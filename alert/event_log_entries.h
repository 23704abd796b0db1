// The NT event-log entries of the alerts: the source "TORVELIN" in the
// System log, one entry per alert with the event ID, type and insertion
// strings of its AlertType. The message texts are in the maker's message
// file, which the source's registration only names.
#pragma once

#include <windows.h>

#include "alert_types.h"

inline constexpr char kAlertEventSource[] = "TORVELIN";
inline constexpr char kAlertEventSourceKey[] = "System\\CurrentControlSet\\Services\\EventLog\\System\\TORVELIN";
inline constexpr char kAlertEventMessageFile[] = "%ProgramFiles%\\Varnel\\Varnel Management Agents\\VrnEvnt.Dll";
inline constexpr WORD kAlertEventCategory = 1;

// BuildAlertEventStrings' answers besides a count of strings.
inline constexpr WORD kAlertEventStringsFailed = 0xFFFF;
inline constexpr WORD kAlertEventNone = 0xFFFE;  // the type has no entry (13, 17)

// The longest insertion string, in characters; longer texts are cut, and a
// memory-configuration string takes whole lines only.
inline constexpr int kMaxAlertEventString = 8191;

// "Create Event Message Failed"
inline constexpr UINT kCreateEventMessageFailed = 7000;

// The event source's registry key, created when missing, with each of its
// four values written only when missing.
class CAlertEventSource {
 public:
  ~CAlertEventSource();
  BOOL Register();

 private:
  HKEY m_hKey = nullptr;
};

// The entry of one alert: the strings (allocated here, freed with
// FreeEventStrings), the event ID and the event type (left as it is when
// the table gives none). Answers the number of strings, kAlertEventNone, or
// kAlertEventStringsFailed (no info, or out of memory).
WORD BuildAlertEventStrings(LPSTR** strings, DWORD* event_id, WORD alert_type, const LocalAlertInfo* info,
                            WORD* event_type);
void FreeEventStrings(LPSTR* strings, WORD count);
