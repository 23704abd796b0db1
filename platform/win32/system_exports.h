// The system's own modules and which of the platform's exports each Windows
// version has: the one table GetProcAddress consults for them.
#pragma once

#include <string_view>

namespace win32 {

// The system's modules, upper-case file names; the platform library is
// each of them.
inline constexpr std::string_view kSystemModules[] = {"KERNEL32.DLL", "USER32.DLL", "GDI32.DLL", "ADVAPI32.DLL",
                                                      "VERSION.DLL", "SETUPAPI.DLL"};

// Index in kSystemModules of an upper-case file name, or -1.
int SystemModuleIndex(std::string_view upper_name);

struct Personality {
    bool nt;
    unsigned major;  // 4 Windows 95/98 and NT 4, 5 Windows 2000
};

// Whether the module of that index is part of this Windows version (the
// setup library only of Windows 2000).
bool SystemModuleExists(int module, Personality personality);

// Whether the module of that index exports `name` on this Windows version.
// Exports the table does not list belong to every system module on every
// version (as far as the platform library has them at all).
bool SystemExportExists(int module, std::string_view name, Personality personality);

}  // namespace win32
