// The alert program's binding of the hardware component interface library:
// loaded from the folders of the program's App Paths entry, its two entry
// points bound by name and kept for the life of the process.
#pragma once

#include <windows.h>

#include "app_path_library.h"

inline constexpr char kAlertProgramName[] = "Torvelin.exe";
inline constexpr char kHciLibraryName[] = "KAVRIM.DLL";
inline constexpr DWORD kHciInterfaceVersion = 0x00050001;
// "ERROR: KAVRIM.DLL could not be loaded."
inline constexpr UINT kLibraryNotLoadedMessage = 7001;

using PFN_CHCIRequest = DWORD(WINAPI*)(LONG op, LONG class_number, DWORD offset, DWORD length, void* key,
                                       void* buffer);
using PFN_CHCIGetVersion = DWORD(WINAPI*)(DWORD* version);

// Process-wide: set once at start-up, never changed after.
extern PFN_CHCIRequest g_pfnCHCIRequest;
extern PFN_CHCIGetVersion g_pfnCHCIGetVersion;

enum class HciBinding {
  kBound,
  kNotLoaded,     // start-up shows message 7001
  kMissingEntry,  // start-up ends without a message
};

// Loads the library and binds both entry points; `module` is kept by the
// application object, which frees it at exit.
HciBinding LoadHciLibrary(HMODULE& module);

// True when the bound library answers 0 and exactly the interface version.
bool HciVersionMatches();
