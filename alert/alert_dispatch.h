// The delivery of one alert: RaiseAlert's channel threads, the DMI event
// each type sends, and the stop that lets every channel thread leave first.
#pragma once

#include <windows.h>

#include <optional>
#include <vector>

#include "alert_types.h"

inline constexpr char kAgentLibraryName[] = "VRNAGENT.DLL";

// Channel threads; each takes its own record copy (from RaiseAlert) and
// frees it.
DWORD WINAPI SnmpAlertThread(LPVOID copy);
DWORD WINAPI EventLogAlertThread(LPVOID copy);
DWORD WINAPI DmiAlertThread(LPVOID copy);
DWORD WINAPI LocalAlertThread(LPVOID copy);

// The value SendDmiEvent gets for an alert; none for the types the DMI
// library sends nothing for or refuses.
std::optional<DWORD> DmiEventValue(DWORD type, DWORD a, DWORD b, DWORD c, DWORD d);

// Loads the DMI event library for this one call and sends the alert's event.
void SendAlertDmiEvent(DWORD type, DWORD a, DWORD b, DWORD c, DWORD d);

// The frame's start and stop: after the stop no channel thread starts and
// the caller gets the handles of those still running, to wait for (and
// close) before the program may go.
void StartAlertDelivery();
std::vector<HANDLE> StopAlertDelivery();
