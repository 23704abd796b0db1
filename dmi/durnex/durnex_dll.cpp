// DURNEX.DLL, the monitor instrumentation: the framework's entry points
// over the monitor's attribute source, by ordinal as the provider binds them.
#include "ci_ordinals.h"
#include "monitor_source.h"

CI_LIBRARY_ORDINALS();

extern "C" WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) return CiProcessAttach(instance) ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) {
    CiProcessDetach(reserved != nullptr);
    FreeHardwareLibrary();
  }
  return TRUE;
}
