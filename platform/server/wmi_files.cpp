// The files of the WMI service where the machine has WMI, as its set-up
// leaves them in the system folder's Wbem folder: the service's program,
// whose version resource tells programs which WMI they have. Windows NT and
// 2000 have the later service (WINMGMT.EXE); Windows 9x the earlier one
// (CIMOM.EXE).
#include "description.h"
#include "server.h"
#include "services.h"
#include "start_order.h"
#include "../win32/paths.h"

namespace server {

namespace {

bool PlaceWmiFiles(Server& s, std::string&) {
    const simpc::MachineDescription* d = s.config().description.get();
    if (d == nullptr || !(d->personality == simpc::Personality::kWindows2000 || d->wmi)) return true;
    const bool nt = s.IsNt();
    const std::string wbem = paths::SystemFolder(nt) + "\\Wbem\\";
    if (nt) PlaceBuiltModule("winmgmt.exe", wbem + "winmgmt.exe");
    else PlaceBuiltModule("cimom.exe", wbem + "cimom.exe");
    return true;
}

[[maybe_unused]] const bool kHooked = (Server::AddStartHook(StartStage::SystemData, PlaceWmiFiles), true);

}  // namespace

}  // namespace server
