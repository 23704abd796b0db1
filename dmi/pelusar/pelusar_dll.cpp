// PELUSAR.DLL, the Alert on LAN instrumentation: the framework's entry
// points over the agent's attribute source, by ordinal as the provider
// binds them.
#include "aol_source.h"
#include "ci_ordinals.h"

CI_LIBRARY_ORDINALS();

extern "C" WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) return CiProcessAttach(instance) ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) {
    CiProcessDetach(reserved != nullptr);
    pelusar::ShutDownAolSource(reserved != nullptr);
  }
  return TRUE;
}
