// DURNEX.DLL, the monitor instrumentation: the framework's entry points
// over the monitor's attribute source, by ordinal as the provider binds them.
#include "ci_framework.h"
#include "monitor_source.h"
#include "win32_module.h"

MODULE_ORDINALS({kOrdDmQueryScalar, "DM_QueryScalar"}, {kOrdDmQueryTable, "DM_QueryTable"},
                {kOrdCiGetAttribute1x, "CiGetAttribute1x"}, {kOrdCiGetNextAttribute1x, "CiGetNextAttribute1x"},
                {kOrdCiReleaseAttribute1x, "CiReleaseAttribute1x"}, {kOrdCiReserveAttribute1x, "CiReleaseAttribute1x"},
                {kOrdCiSetAttribute1x, "CiSetAttribute1x"}, {kOrdDmiCiCancel, "DmiCiCancel"},
                {kOrdDmiCiInvoke, "DmiCiInvoke"});

extern "C" WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) return CiProcessAttach(instance) ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) {
    CiProcessDetach(reserved != nullptr);
    FreeHardwareLibrary();
  }
  return TRUE;
}
