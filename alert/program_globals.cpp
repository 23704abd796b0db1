/*
 * Defines the program's shared variables and the values they hold before start-up.
 */
#include "program_globals.h"

OSVERSIONINFOA g_OsVersion{};
BOOL g_bDebugMode = FALSE;
std::atomic<BOOL> g_bSessionEnding{FALSE};
HWND g_hMainWnd = nullptr;
CMainFrame* g_pMainFrame = nullptr;
void (*g_pfnStopCallback)() = nullptr;
HANDLE g_hDmiResponseEvent = nullptr;
