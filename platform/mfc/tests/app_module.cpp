// A library with an application object of its own, started and stopped
// with the library's attach and detach.
#include "mfc_app.h"

namespace {

void (*g_log)(const char*) = nullptr;

void Log(const char* event) {
    if (g_log != nullptr) g_log(event);
}

class CLibraryApp : public CWinApp {
public:
    CLibraryApp() : CWinApp("Library") {}
    BOOL InitInstance() override {
        // The library's own state is current while it starts.
        Log(AfxGetApp() == this ? "library init" : "library init, wrong application");
        return TRUE;
    }
    int ExitInstance() override {
        Log(AfxGetApp() == this ? "library exit" : "library exit, wrong application");
        return CWinApp::ExitInstance();
    }
};

CLibraryApp theLibraryApp;

}  // namespace

MFC_LIBRARY_ENTRY()

extern "C" {

WIN32_EXPORT void WINAPI SetLog(void (*log)(const char*)) { g_log = log; }

// An entry point: the library's application and resources while it runs.
WIN32_EXPORT LPCSTR WINAPI LibraryAppName() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return AfxGetApp()->m_pszAppName;
}

WIN32_EXPORT HINSTANCE WINAPI LibraryResourceHandle() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return AfxGetResourceHandle();
}

// Without the switch the program's state stays current.
WIN32_EXPORT LPCSTR WINAPI UnmanagedAppName() { return AfxGetApp() != nullptr ? AfxGetApp()->m_pszAppName : ""; }

}  // extern "C"
