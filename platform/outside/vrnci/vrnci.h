// VRNCI.DLL: the maker's slot library, a stand-in of our own. Its one
// export, stdcall (the callee removes its argument):
//
//   DWORD CiGetSystemSlotIndex(DWORD socket)
//
// answers the system's slot number (from 1) of the machine's PC Card socket
// `socket` (0-based, the slot an alert carries), as the description's
// `pccard` item gives it; 0 for a socket the machine does not have, or when
// the library cannot reach the machine.
#pragma once

#include <windows.h>

inline constexpr char kSlotLibraryName[] = "VRNCI.DLL";
inline constexpr char kCiGetSystemSlotIndex[] = "CiGetSystemSlotIndex";

typedef DWORD(WINAPI* PFNCIGETSYSTEMSLOTINDEX)(DWORD socket);
