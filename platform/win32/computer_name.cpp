// The computer's name, kept where Windows keeps it: HKLM
// SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName "ComputerName".
#include <windows.h>

#include <cstring>

extern "C" {

// Reads the name from the registry into a local buffer and copies it out if it fits; a null or too
// small buffer gets the size it needs instead, terminator included.
BOOL WINAPI GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize) {
    if (nSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key = nullptr;
    LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                               0, KEY_READ, &key);
    char name[MAX_COMPUTERNAME_LENGTH + 2] = {};
    // One byte is held back, so the zeroed array stays terminated even when the stored value is
    // not.
    DWORD size = sizeof name - 1;
    DWORD type = 0;
    if (error == ERROR_SUCCESS) {
        error = RegQueryValueExA(key, "ComputerName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
        RegCloseKey(key);
    }
    if (error == ERROR_SUCCESS && type != REG_SZ) error = ERROR_FILE_NOT_FOUND;
    if (error != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    const DWORD length = static_cast<DWORD>(strnlen(name, size));
    // An 8-letter name needs an nSize of at least 9; on success 8 is reported, without the
    // terminator.
    if (lpBuffer == nullptr || *nSize <= length) {
        *nSize = length + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(lpBuffer, name, length);
    lpBuffer[length] = '\0';
    *nSize = length;
    return TRUE;
}

}  // extern "C"
