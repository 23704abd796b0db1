// The five SCSI classes, answered by the maker's outside SCSI library
// (VRNDMSC.DLL): the library binds its eight entry points once at start-up
// and hands every request on unchanged. Without the library, or without a
// class's entry point, the class answers 10.
#pragma once

#include <windows.h>

#include "field_handler.h"
#include "scsi_records.h"

inline constexpr char kScsiLibraryName[] = "VRNDMSC.DLL";

HciStatus HciGetScsiControllerInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetScsiBusInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetScsiDeviceInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetScsiLunInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetScsiDiskInfo(const HciRecordWindow& window, void* key);

// The IDE family's reads of an IDE channel's packet device (whole records,
// through the extended entry points); 10 when the entry point is missing.
HciStatus GetScsiLunEx(const HciScsiAddress& address, HciScsiLunInfo& record);
HciStatus GetScsiDiskEx(const HciScsiAddress& address, HciScsiDiskInfo& record);

// Binds the outside library: from the folders of the alert program's App
// Paths entry, else from the system folder by full path. 1 when all seven
// getters are bound. Called once, at start-up.
int LoadScsiLibrary();
// Asks the outside library to drop its cached data. Callers hold the
// request mutex, so that no request is inside the library meanwhile.
void ResetScsiLibrary();
// At shut-down (under the request mutex): the cache dropped and the entry
// points cleared; the module itself stays loaded.
void UnloadScsiLibrary();

HMODULE LoadLibraryFromAppPaths(LPCSTR executable, LPCSTR library);
