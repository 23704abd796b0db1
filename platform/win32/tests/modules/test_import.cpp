// TSTIMP.DLL (TSTMOD's TestLog by ordinal), TSTMISS.DLL (a module the
// machine lacks), TSTPROC.DLL (an ordinal TSTMOD lacks); TSTFAIL.DLL
// refuses to attach.
#include "win32_module.h"

#if !defined(TEST_FAIL)
namespace {
void(WINAPI* g_log)(char) = nullptr;
}
#endif

#if defined(TEST_IMPORT)
MODULE_IMPORTS(MODULE_IMPORT_BY_ORDINAL("TSTMOD.DLL", 2, g_log));
#elif defined(TEST_MISSING_MODULE)
MODULE_IMPORTS(MODULE_IMPORT_BY_ORDINAL("TSTMOD.DLL", 2, g_log), MODULE_IMPORT_BY_NAME("ABSENT.DLL", "Anything", g_log));
#elif defined(TEST_MISSING_PROC)
MODULE_IMPORTS(MODULE_IMPORT_BY_ORDINAL("TSTMOD.DLL", 99, g_log));
#endif

extern "C" WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
#if defined(TEST_FAIL)
    return reason != DLL_PROCESS_ATTACH;
#else
    if (reason == DLL_PROCESS_DETACH && g_log != nullptr) g_log('I');
    return TRUE;
#endif
}
