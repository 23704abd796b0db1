// The system version record, read once at start-up and kept for every
// reader of the library: its platform id is the platform value (1 Windows
// 9x, 2 Windows NT).
#pragma once

#include <windows.h>

inline constexpr DWORD kPlatform9x = VER_PLATFORM_WIN32_WINDOWS;
inline constexpr DWORD kPlatformNt = VER_PLATFORM_WIN32_NT;

// Reads the record again (start-up does so once).
void ReadPlatformVersion();

// The kept record; all zeros (platform value 0) when it could not be read.
const OSVERSIONINFOA& PlatformVersion();
inline DWORD PlatformValue() { return PlatformVersion().dwPlatformId; }
