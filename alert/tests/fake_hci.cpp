// A library with the two entry points of the hardware library, answering
// the interface version it was built with, for the binding tests: the real
// library would start its threads in the test's own process.
#include <windows.h>

WIN32_BEGIN_DECLS

WIN32_EXPORT DWORD WINAPI CHCIGetVersion(DWORD* version) {
  *version = FAKE_HCI_VERSION;
  return 0;
}

WIN32_EXPORT DWORD WINAPI CHCIRequest(LONG, LONG, DWORD, DWORD, void*, void*) { return 10; }

WIN32_END_DECLS
