// Where the agent's programs and libraries find the libraries they load at
// run time: the folders of the `Path` value of an executable's App Paths
// entry, one after the other.
#pragma once

#include <windows.h>

inline constexpr char kAppPathsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// Loads `library` from the first folder of the App Paths entry of
// `executable` that holds it (empty entries skipped, a backslash added where
// missing). An entry whose `Path` is missing or empty makes one attempt in
// the system folder; a missing entry loads nothing. NULL when nothing
// loaded; the caller frees the module.
//
// The key is opened for reading only, so that users without administrator
// rights bind too; a bare file name is never handed to the loader, whose
// search would look in the current folder first.
HMODULE LoadAppPathLibrary(LPCSTR executable, LPCSTR library);

// The library's file in the system folder, loaded by its full path.
HMODULE LoadSystemFolderLibrary(LPCSTR library);
