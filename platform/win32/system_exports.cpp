#include "system_exports.h"

namespace win32 {

namespace {

struct ExportRule {
    std::string_view module;
    std::string_view name;
    bool on_9x;
    bool on_nt4;
    bool on_nt5;
};

// The exports whose presence differs between Windows versions.
constexpr ExportRule kRules[] = {
    // Windows 9x only: driver event handles and hiding a process from the task list.
    {"KERNEL32.DLL", "OpenVxDHandle", true, false, false},
    {"KERNEL32.DLL", "RegisterServiceProcess", true, false, false},
    // Toolhelp: Windows 9x and Windows 2000, not NT 4.
    {"KERNEL32.DLL", "CreateToolhelp32Snapshot", true, false, true},
    {"KERNEL32.DLL", "Process32First", true, false, true},
    {"KERNEL32.DLL", "Process32Next", true, false, true},
    // The display devices: Windows 98 (the table cannot tell it from 95) and 2000.
    {"USER32.DLL", "EnumDisplayDevicesA", true, false, true},
};

}  // namespace

int SystemModuleIndex(std::string_view upper_name) {
    for (std::size_t i = 0; i < std::size(kSystemModules); ++i)
        if (kSystemModules[i] == upper_name) return static_cast<int>(i);
    return -1;
}

bool SystemModuleExists(int module, Personality personality) {
    if (module < 0 || module >= static_cast<int>(std::size(kSystemModules))) return false;
    if (kSystemModules[module] == "SETUPAPI.DLL") return personality.nt && personality.major >= 5;
    return true;
}

bool SystemExportExists(int module, std::string_view name, Personality personality) {
    if (module < 0 || module >= static_cast<int>(std::size(kSystemModules))) return false;
    for (const ExportRule& rule : kRules) {
        if (rule.name != name) continue;
        if (rule.module != kSystemModules[module]) return false;
        return !personality.nt ? rule.on_9x : personality.major < 5 ? rule.on_nt4 : rule.on_nt5;
    }
    return true;
}

}  // namespace win32
