// The DMI service layer, an outside product, where the description
// installs it: its provider DMISP.EXE and its client libraries WCDMI.DLL and
// DMIAPI32.DLL in the system folder, the App Paths entry of "Win32sl.exe"
// through which the alert program finds them, the provider's start (the
// auto-start service "WIN32SL" on NT, a RunServices entry on 9x) and its test
// modes. A machine described without the layer has none of its files.
#include <filesystem>

#include "description.h"
#include "../win32/paths.h"
#include "server.h"
#include "services.h"

namespace server {

namespace {

constexpr const char* kModules[] = {"DMISP.EXE", "WCDMI.DLL", "DMIAPI32.DLL"};
constexpr char kAppPath[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Win32sl.exe";
constexpr char kParameters[] = "SOFTWARE\\DMISP\\Parameters";
constexpr char kService[] = "SYSTEM\\CurrentControlSet\\Services\\WIN32SL";
constexpr char kRunServices[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices";

// Takes away what an earlier start with the layer placed: only our links.
void RemoveModules(Server& s, const std::string& folder) {
    for (const char* name : kModules) {
        std::string target;
        std::error_code failed;
        if (paths::WindowsToLinux(s.machine_dir(), folder + "\\" + name, target) &&
            std::filesystem::is_symlink(target, failed))
            std::filesystem::remove(target, failed);
    }
}

}  // namespace

void InstallDmiLayer(Server& s) {
    if (!s.config().description) return;
    const simpc::DmiDescription& dmi = s.config().description->dmi;
    bool nt = s.IsNt();
    std::string folder = paths::SystemFolder(nt);
    std::string program = folder + "\\DMISP.EXE";
    if (!dmi.installed) {
        RemoveModules(s, folder);
        MachineDeleteValue(kRunServices, "DMISP");
        if (MachineDword(kService, "Start")) MachineSetDword(kService, "Start", 4);
        return;
    }
    for (const char* name : kModules) PlaceBuiltModule(name, folder + "\\" + name);
    MachineDefaultText(kAppPath, "", program);
    MachineDefaultText(kAppPath, "Path", folder);
    MachineSetDword(kParameters, "Busy", dmi.busy ? 1 : 0);
    MachineSetDword(kParameters, "BusyRegistrations", dmi.busy_registrations);
    MachineSetDword(kParameters, "NoMakerComponent", dmi.maker_component ? 0 : 1);
    if (nt) {
        MachineDefaultDword(kService, "Type", 0x10);
        MachineSetDword(kService, "Start", dmi.provider ? 2 : 3);
        MachineDefaultDword(kService, "ErrorControl", 1);
        MachineDefaultText(kService, "ImagePath", "%SystemRoot%\\System32\\DMISP.EXE", true);
        MachineDefaultText(kService, "DisplayName", "DMI Service Provider");
        MachineDefaultText(kService, "ObjectName", "LocalSystem");
    } else if (dmi.provider) {
        MachineDefaultText(kRunServices, "DMISP", program);
    } else {
        MachineDeleteValue(kRunServices, "DMISP");
    }
}

}  // namespace server
