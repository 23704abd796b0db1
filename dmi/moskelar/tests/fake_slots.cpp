// FAKECI.DLL, put on the machine as VRNCI.DLL: the slot library's one entry,
// numbering socket n as slot 10 + n.
#include <windows.h>

extern "C" {

WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

WIN32_EXPORT DWORD WINAPI CiGetSystemSlotIndex(DWORD socket) { return 10 + socket; }

}  // extern "C"
