// Communications devices: a port's properties come from its driver.
#include <windows.h>

extern "C" {

// Asks the driver through IOCTL_SERIAL_GET_PROPERTIES and copies the answer out only when it has
// the full size, so a failed call leaves the caller's structure as it was.
BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
    if (lpCommProp == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    COMMPROP properties{};
    DWORD returned = 0;
    if (!DeviceIoControl(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &properties, sizeof properties, &returned,
                         nullptr))
        return FALSE;
    if (returned != sizeof properties) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    *lpCommProp = properties;
    return TRUE;
}

}  // extern "C"
