// MOSKELAR.DLL: its exports by ordinal, and the service layer's client
// library bound by ordinal at load time, so that the library does not load
// on a machine without the layer.
#include "moskelar.h"
#include "service_layer.h"
#include "win32_module.h"

// The numbers are the constants from moskelar.h that callers bind with. Changing one breaks
// programs already built against the old ordinal.
MODULE_ORDINALS({kOrdGetDmiVersion, "GetDmiVersion"}, {kOrdSendDmiEvent, "SendDmiEvent"});

// Fills each field of g_wcdmi, which the session and origination code call without a null check,
// so a field added to WcdmiEntries needs its line here too. An ordinal carries no name or
// signature: a line that pairs the wrong ordinal with a field would still bind, and would fail
// only when called with the wrong arguments.
MODULE_IMPORTS(MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiRegister, g_wcdmi.Register),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiUnregister, g_wcdmi.Unregister),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiGetVersion, g_wcdmi.GetVersion),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiListComponentsByClass, g_wcdmi.ListComponentsByClass),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiListGroups, g_wcdmi.ListGroups),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiGetRows, g_wcdmi.GetRows),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiSetDefaultNode, g_wcdmi.SetDefaultNode),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiOriginateEvent, g_wcdmi.OriginateEvent),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiNewString, g_wcdmi.NewString),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeString, g_wcdmi.FreeString),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiNewValueList, g_wcdmi.NewValueList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeValueList, g_wcdmi.FreeValueList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeGroupList, g_wcdmi.FreeGroupList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeComponentList, g_wcdmi.FreeComponentList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeFileTypeList, g_wcdmi.FreeFileTypeList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiNewRowRequestList, g_wcdmi.NewRowRequestList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeRowRequestList, g_wcdmi.FreeRowRequestList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiNewRowDataList, g_wcdmi.NewRowDataList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeRowDataList, g_wcdmi.FreeRowDataList),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiNewNodeAddress, g_wcdmi.NewNodeAddress),
               MODULE_IMPORT_BY_ORDINAL(kWcdmiLibrary, kOrdDmiFreeNodeAddress, g_wcdmi.FreeNodeAddress));

// Does no session work: registering waits on a mutex shared between processes, and such a wait
// under the loader lock can deadlock. Each exported call opens and closes the session itself.
extern "C" WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
