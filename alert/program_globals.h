// The alert program's process-wide state: one of each per process.
#pragma once

#include <windows.h>

#include <atomic>

class CMainFrame;

extern OSVERSIONINFOA g_OsVersion;  // read at start-up
extern BOOL g_bDebugMode;           // /D ... DEBUG: no service layer, frame shown
extern std::atomic<BOOL> g_bSessionEnding;
extern HWND g_hMainWnd;
extern CMainFrame* g_pMainFrame;    // cleared when the frame's window has gone
// Set by the response function of every DMI 1.x command block the program
// sends (manual reset, unnamed; made at start, closed at exit).
extern HANDLE g_hDmiResponseEvent;
// What the service layer calls to stop the program.
extern void (*g_pfnStopCallback)();

inline bool IsWindowsNt() { return g_OsVersion.dwPlatformId == VER_PLATFORM_WIN32_NT; }
