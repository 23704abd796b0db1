// KAVRIM.DLL: the module's application object, its entry and its shared
// data section.
#include <windows.h>

#include "kavrim_app.h"
#include "win32_module.h"

MODULE_SHARED_DATA(SharedEccState, g_sharedEccState);

namespace {
CKavrimApp theApp(&g_sharedEccState);
}

// Start-up and shut-down run with the library's attach and detach.
MFC_LIBRARY_ENTRY()
