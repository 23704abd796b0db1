// TSTMOD.DLL: counts its attaches and detaches in its shared data, keeps a
// per-process counter, can pin itself, and carries resources.
#include "win32_module.h"
#include "test_module.h"

namespace {

LONG g_private = 0;
bool g_constructed = false;
bool g_detached = false;

}  // namespace

MODULE_SHARED_DATA(TestShared, g_shared);

namespace {

// Checks the order the loader promises around DllMain.
struct OrderCheck {
    OrderCheck() { g_constructed = true; }
    ~OrderCheck() {
        if (!g_detached) ++g_shared.bad_order;
    }
} g_order_check;

}  // namespace

MODULE_ORDINALS({1, "TestBump"}, {2, "TestLog"}, {7, "TestPin"});

extern "C" {

WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (!g_constructed) ++g_shared.bad_order;
        InterlockedIncrement(&g_shared.attaches);
    } else if (reason == DLL_PROCESS_DETACH) {
        g_detached = true;
        InterlockedIncrement(&g_shared.detaches);
        if (reserved != nullptr) InterlockedIncrement(&g_shared.exit_detaches);
        // The platform still serves a module that detaches at process end.
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_shared.detach_call_error = event != nullptr ? 0 : static_cast<LONG>(GetLastError());
        if (event != nullptr) CloseHandle(event);
        if (g_shared.log_length < static_cast<LONG>(sizeof g_shared.log)) g_shared.log[g_shared.log_length++] = 'M';
    }
    return TRUE;
}

// Returns this process's count.
WIN32_EXPORT LONG WINAPI TestBump() {
    InterlockedIncrement(&g_shared.counter);
    return ++g_private;
}

WIN32_EXPORT void WINAPI TestLog(char ch) {
    if (g_shared.log_length < static_cast<LONG>(sizeof g_shared.log)) g_shared.log[g_shared.log_length++] = ch;
}

// One more reference of the module to itself: it stays until the process ends.
WIN32_EXPORT BOOL WINAPI TestPin() { return LoadLibraryA("TSTMOD.DLL") != nullptr; }

}  // extern "C"

// Not exported: GetProcAddress must not find it.
extern "C" LONG WINAPI TestHidden() { return 1; }
