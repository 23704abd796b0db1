// Threads of the class library, the application object and the module state.
//
// Every module (the program and each library) that uses the class library
// has a module state of its own: its application object, its instance and
// the module whose resources are current. An exported entry point of a
// library makes its own module's state current for the call with
// AFX_MANAGE_STATE(AfxGetStaticModuleState()).
#pragma once

#include "mfc_wnd.h"

class CWinApp;

struct AFX_MODULE_STATE {
    // `address`: any address inside the module the state belongs to.
    explicit AFX_MODULE_STATE(const void* address);

    CWinApp* m_pCurrentWinApp = nullptr;
    HINSTANCE m_hCurrentInstanceHandle = nullptr;
    HINSTANCE m_hCurrentResourceHandle = nullptr;
    LPCSTR m_lpszCurrentAppName = nullptr;
    BOOL m_bDLL = FALSE;  // a library's, not the program's
};

// The state of the module this is compiled into: hidden, so that each
// module has its own.
__attribute__((visibility("hidden"))) inline AFX_MODULE_STATE* AfxGetStaticModuleState() {
    static AFX_MODULE_STATE state(reinterpret_cast<const void*>(&AfxGetStaticModuleState));
    return &state;
}

// The state current on this thread: the one an entry point made current,
// else the program's.
AFX_MODULE_STATE* AfxGetModuleState();
AFX_MODULE_STATE* AfxGetAppModuleState();

// Makes a module state current for a scope.
class AFX_MAINTAIN_STATE {
public:
    explicit AFX_MAINTAIN_STATE(AFX_MODULE_STATE* pNewState);
    ~AFX_MAINTAIN_STATE();
    AFX_MAINTAIN_STATE(const AFX_MAINTAIN_STATE&) = delete;
    AFX_MAINTAIN_STATE& operator=(const AFX_MAINTAIN_STATE&) = delete;

private:
    AFX_MODULE_STATE* m_pPrevModuleState;
};
#define AFX_MANAGE_STATE(p) AFX_MAINTAIN_STATE afxManageState_(p)

typedef UINT (*AFX_THREADPROC)(LPVOID);  // the caller-cleans convention

class CWinThread : public CCmdTarget {
    DECLARE_DYNAMIC(CWinThread)
public:
    CWinThread();
    CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam);
    ~CWinThread() override;

    BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0,
                      LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
    DWORD ResumeThread();
    operator HANDLE() const { return m_hThread; }

    virtual BOOL InitInstance();
    // The exit code: the WM_QUIT's that ended Run.
    virtual int ExitInstance();
    // The message loop, until WM_QUIT; then ExitInstance.
    virtual int Run();
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    virtual BOOL PumpMessage();
    virtual CWnd* GetMainWnd() { return m_pMainWnd; }

    CWnd* m_pMainWnd = nullptr;
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;
    AFX_THREADPROC m_pfnThreadProc = nullptr;
    LPVOID m_pThreadParams = nullptr;
    MSG m_msgCur{};
    // The module state the thread runs in: its creator's.
    AFX_MODULE_STATE* m_pModuleState = nullptr;
};

class CWinApp : public CWinThread {
    DECLARE_DYNAMIC(CWinApp)
public:
    // `pModuleState` is the state of the module that defines the object.
    explicit CWinApp(LPCSTR lpszAppName = nullptr, AFX_MODULE_STATE* pModuleState = AfxGetStaticModuleState());
    ~CWinApp() override;

    virtual BOOL InitApplication();
    BOOL InitInstance() override;
    int ExitInstance() override;
    int Run() override;
    // Help for the application: the platform's help call with the help file.
    virtual void WinHelp(DWORD_PTR dwData, UINT nCmd = 1);

    // ID_APP_EXIT: closes the main window.
    void OnAppExit();

    HINSTANCE m_hInstance = nullptr;
    LPSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    LPCSTR m_pszAppName = nullptr;
    LPCSTR m_pszHelpFilePath = nullptr;  // owned: malloc'd, freed with free()

    DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
// The class-library thread object of the calling thread (the application's
// thread: the application).
CWinThread* AfxGetThread();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE hInstResource);
namespace mfc {
// The module whose resources (strings, dialog templates) are current: the
// resource handle, or the program's own where no module state was declared.
HINSTANCE ResourceModule();
}  // namespace mfc
LPCSTR AfxGetAppName();

// A worker thread running pfnThreadProc(pParam), or a thread of a class
// derived from CWinThread (InitInstance, Run, ExitInstance). The object
// deletes itself when the thread ends unless m_bAutoDelete is cleared
// (start it CREATE_SUSPENDED to do so).
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = 0, UINT nStackSize = 0,
                           DWORD dwCreateFlags = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
CWinThread* AfxBeginThread(CRuntimeClass* pThreadClass, int nPriority = 0, UINT nStackSize = 0,
                           DWORD dwCreateFlags = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);

// The program's start: runs the program's application object
// (InitInstance, then Run; ExitInstance after a failed InitInstance).
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);

// A library's application object starts and stops with the library:
// its DllMain calls these with AfxGetStaticModuleState() (MFC_LIBRARY_ENTRY
// writes that DllMain). Attach answers FALSE when InitInstance refuses.
BOOL AfxLibraryAttach(AFX_MODULE_STATE* pModuleState, HINSTANCE hInstance);
void AfxLibraryDetach(AFX_MODULE_STATE* pModuleState);

#define MFC_LIBRARY_ENTRY()                                                              \
    extern "C" WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) { \
        if (dwReason == 1) return AfxLibraryAttach(AfxGetStaticModuleState(), hInstance);    \
        if (dwReason == 0) AfxLibraryDetach(AfxGetStaticModuleState());                    \
        return TRUE;                                                                     \
    }
