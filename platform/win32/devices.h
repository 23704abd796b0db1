// Opening devices ("\\.\NAME") for CreateFileA.
#pragma once

#include <windows.h>

#include <string>

namespace win32 {

// Opens "\\.\NAME" (`name` is NAME); INVALID_HANDLE_VALUE with the last
// error on failure.
HANDLE OpenDevice(const std::string& name, DWORD access, DWORD flags);

}  // namespace win32
