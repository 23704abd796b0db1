// Small services of the alert program: system facts, process and mutex
// checks, and the library's cover-removal record as a time. Members of an
// empty helper built on the stack around the calls; the only state is the
// process-wide caches of the platform, the OS kind and the portable answer.
#pragma once

#include <windows.h>

#include <ctime>

#include "mfc_object.h"
#include "mfc_string.h"

inline constexpr char kAdminMutexName[] = "IsAdminMutex";

class CProbeScope : public CObject {
 public:
  // 1 Windows 9x, 2 Windows NT; the last answer when the system call fails.
  DWORD GetPlatformId();
  // 2 Windows 98 (4.10), 1 other 9x; 3 NT 3.51, 4 NT 4, 5 Windows 2000, 2
  // other NT; `version` = major * 100 + minor (0 when the system failed).
  DWORD GetOsKind(DWORD* version = nullptr);
  // TRUE on Windows 9x and NT 3.51, else while "IsAdminMutex" exists. It
  // tells only that some process made the mutex: it guards nothing here.
  BOOL IsAdminMutexPresent();
  // The library's chassis kind says portable (class 14, byte 44 is 2).
  BOOL IsPortableSystem();
  // The system's print dialog finds a default printer (asked without a
  // dialog: not to a file, no page numbers, no selection).
  BOOL HasDefaultPrinter();
  // The SNMP agent's maker extension is registered.
  BOOL HasCimExtensionAgent();
  // The system's SNMP agent runs: the program SNMP.EXE on Windows 9x, the
  // service "SNMP" on Windows NT.
  BOOL IsSnmpAgentRunning();
  // Whether the agent runs, and with the maker's extension, in words of the
  // string table.
  CString GetSnmpStatusText();
  // The system serial number of class 14; empty on failure.
  CString GetSystemSerialNumber();
  // 0 and the last cover removal as a time (local time), or 7.
  DWORD GetHoodRemovedTime(std::time_t* time);
  // The first process whose file name is `name` (without regard to case);
  // 0 when none, 1 when the system has no process snapshots.
  DWORD FindProcessId(LPCSTR name);
  BOOL IsProcessRunning(LPCSTR name);
  // The named mutex can be opened.
  BOOL MutexExists(LPCSTR name);
};

// Whether the last component of a path is `name`, without regard to case.
bool FileNameIs(LPCSTR path, LPCSTR name);

// Seconds since 1970 of a time on the machine's clock (its local time, not
// the host's), fields past their range carried over as a calendar does;
// false for a time before 1970 or past 32 bits.
bool MachineLocalTimeToSeconds(const SYSTEMTIME& local, DWORD* seconds);
// And back: the machine's local time of seconds since 1970.
bool SecondsToMachineLocalTime(DWORD seconds, SYSTEMTIME* local);
