// The version of Windows the machine runs.
#include "client.h"

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    // The record of this size, or the longer one that begins with it.
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                            info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) + 8)) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    arena::SystemPage* page = win32::Page();
    DWORD size = info->dwOSVersionInfoSize;
    std::memset(info, 0, size);
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = page->major_version;
    info->dwMinorVersion = page->minor_version;
    info->dwPlatformId = page->platform;
    // Windows 9x keeps the version in the high word of the build number.
    info->dwBuildNumber = page->platform == VER_PLATFORM_WIN32_NT
                              ? page->build_number
                              : (page->major_version << 24) | (page->minor_version << 16) | page->build_number;
    std::memcpy(info->szCSDVersion, page->csd_version, sizeof info->szCSDVersion);
    info->szCSDVersion[sizeof info->szCSDVersion - 1] = '\0';
    return TRUE;
}

DWORD WINAPI GetVersion(void) {
    arena::SystemPage* page = win32::Page();
    DWORD low = page->major_version | (page->minor_version << 8);
    if (page->platform == VER_PLATFORM_WIN32_NT) return low | (page->build_number << 16);
    return low | 0x80000000u;  // Windows 9x sets the top bit
}

}  // extern "C"
