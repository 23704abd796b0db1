/*
 * Tracks which module state and thread object are current on each thread, and runs thread and
 * application objects from start to exit. Lookups of the application, instance and resources go
 * through AfxGetModuleState, which takes the thread's own state, else the program's, else the
 * library's. ThreadEntry and AfxWinMain set the thread object before running its code, and the
 * library attach and detach calls switch the module state for the length of the call.
 */
#include "mfc_app.h"
#include "mfc_string.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstdlib>

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

namespace {

AFX_MODULE_STATE* g_program_state = nullptr;  // set while the program's statics are made

// Null while no module state has been made current on this thread; AfxGetModuleState then falls
// back.
thread_local AFX_MODULE_STATE* t_state = nullptr;
thread_local CWinThread* t_thread = nullptr;

// The thread that constructed the program's application object. It lets AfxGetThread answer the
// application before AfxWinMain has set t_thread. The flag is needed because pthread_t has no
// portable null value.
pthread_t g_app_thread;
bool g_app_thread_known = false;

// The class library's own state, current when the program has none.
AFX_MODULE_STATE& LibraryState() {
    // Made on first use, so static objects elsewhere can ask for a state whatever the order of
    // their construction. The function's own address identifies the module it lies in.
    static AFX_MODULE_STATE state(reinterpret_cast<const void*>(&LibraryState));
    return state;
}

DWORD WINAPI ThreadEntry(LPVOID parameter) {
    auto* thread = static_cast<CWinThread*>(parameter);
    t_thread = thread;
    // Thread-local values start out null on a new thread, so the creator's module state is put in
    // place before any of the thread's own code runs.
    t_state = thread->m_pModuleState;
    UINT code;
    // A thread procedure replaces the whole InitInstance and Run sequence. Without one, the exit
    // code comes from Run, or from ExitInstance when InitInstance refuses.
    if (thread->m_pfnThreadProc != nullptr) code = thread->m_pfnThreadProc(thread->m_pThreadParams);
    else if (thread->InitInstance()) code = static_cast<UINT>(thread->Run());
    else code = static_cast<UINT>(thread->ExitInstance());
    t_thread = nullptr;
    // The flag is read after the thread's work, so clearing it during the run still keeps the
    // object. Otherwise pointers to the object end their life here.
    if (thread->m_bAutoDelete) delete thread;
    return code;
}

}  // namespace

// ---- module state -------------------------------------------------------------

AFX_MODULE_STATE::AFX_MODULE_STATE(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    bool program = false;
    // When the lookup fails, both handles stay null and the state counts as a library's.
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0) {
        m_hCurrentInstanceHandle = static_cast<HINSTANCE>(info.dli_fbase);
        // The program is the one object without a file name of its own.
        program = map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
    }
    m_hCurrentResourceHandle = m_hCurrentInstanceHandle;
    m_bDLL = program ? FALSE : TRUE;
    // The first state made for the program stays the fallback; later ones do not replace it.
    if (program && g_program_state == nullptr) g_program_state = this;
}

AFX_MODULE_STATE* AfxGetAppModuleState() { return g_program_state != nullptr ? g_program_state : &LibraryState(); }

AFX_MODULE_STATE* AfxGetModuleState() { return t_state != nullptr ? t_state : AfxGetAppModuleState(); }

// Each guard remembers the state it replaced, so nested guards unwind in reverse order. The state
// is thread-local, so a guard must end on the thread where it began.
AFX_MAINTAIN_STATE::AFX_MAINTAIN_STATE(AFX_MODULE_STATE* pNewState) : m_pPrevModuleState(t_state) {
    t_state = pNewState;
}

AFX_MAINTAIN_STATE::~AFX_MAINTAIN_STATE() { t_state = m_pPrevModuleState; }

CWinApp* AfxGetApp() { return AfxGetModuleState()->m_pCurrentWinApp; }

CWinThread* AfxGetThread() {
    if (t_thread != nullptr) return t_thread;
    CWinApp* app = AfxGetApp();
    if (app != nullptr && g_app_thread_known && ::pthread_equal(g_app_thread, ::pthread_self())) return app;
    return nullptr;
}

HINSTANCE AfxGetInstanceHandle() { return AfxGetModuleState()->m_hCurrentInstanceHandle; }
HINSTANCE AfxGetResourceHandle() { return AfxGetModuleState()->m_hCurrentResourceHandle; }

namespace mfc {

// A program that declared no module state of its own reads its own resources.
HINSTANCE ResourceModule() { return AfxGetModuleState() == &LibraryState() ? nullptr : AfxGetResourceHandle(); }

}  // namespace mfc

namespace {

// CString::LoadString reads the string table of the current resource module.
int LoadFromResourceModule(UINT id, LPSTR buffer, int max) { return LoadStringA(mfc::ResourceModule(), id, buffer, max); }

// The comma expression registers the loader while this file's statics are initialised.
const bool string_loader_installed = (mfc::SetStringResourceLoader(LoadFromResourceModule), true);

}  // namespace
// Changes the current module state itself, so other threads using that state see the new handle
// too.
void AfxSetResourceHandle(HINSTANCE hInstResource) { AfxGetModuleState()->m_hCurrentResourceHandle = hInstResource; }
LPCSTR AfxGetAppName() { return AfxGetModuleState()->m_lpszCurrentAppName; }

// ---- threads --------------------------------------------------------------------

CWinThread::CWinThread() : m_pModuleState(AfxGetModuleState()) {}

// The state is captured on the creating thread; by the time ThreadEntry runs, the creator's
// t_state is out of reach.
CWinThread::CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
    : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam), m_pModuleState(AfxGetModuleState()) {}

CWinThread::~CWinThread() {
    // Closing the handle does not stop a thread that is still running.
    if (m_hThread != nullptr) ::CloseHandle(m_hThread);
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
    // Started suspended, so that the object is complete before it runs.
    m_hThread = ::CreateThread(lpSecurityAttrs, nStackSize, ThreadEntry, this, dwCreateFlags | CREATE_SUSPENDED,
                               &m_nThreadID);
    if (m_hThread == nullptr) return FALSE;
    // Once resumed, the thread may finish and delete this object at once, so no member is touched
    // after this call.
    if ((dwCreateFlags & CREATE_SUSPENDED) == 0) ::ResumeThread(m_hThread);
    return TRUE;
}

DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

// A derived thread class must override this to reach Run; the base answer sends ThreadEntry
// straight to ExitInstance.
BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

BOOL CWinThread::PreTranslateMessage(MSG* pMsg) {
    // The message's window and its ancestors up to the top-level one may take it.
    for (HWND hwnd = pMsg->hwnd; hwnd != nullptr;) {
        // A window without a permanent object is passed over, and the climb goes on to its parent.
        CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
        if (wnd != nullptr && wnd->PreTranslateMessage(pMsg)) return TRUE;
        // GetParent answers the owner of a top-level popup, so the climb stops here to keep the
        // owner from being offered the message.
        if ((::GetWindowLongA(hwnd, GWL_STYLE) & WS_CHILD) == 0) break;
        hwnd = ::GetParent(hwnd);
    }
    return FALSE;
}

BOOL CWinThread::PumpMessage() {
    BOOL got = ::GetMessageA(&m_msgCur, nullptr, 0, 0);
    // GetMessage answers 0 for WM_QUIT and -1 for an error, so a plain test for nonzero would
    // dispatch after an error. An error ends the loop with exit code -1.
    if (got <= 0) {
        if (got < 0) m_msgCur.wParam = static_cast<WPARAM>(-1);
        return FALSE;
    }
    if (!PreTranslateMessage(&m_msgCur)) {
        ::TranslateMessage(&m_msgCur);
        ::DispatchMessageA(&m_msgCur);
    }
    return TRUE;
}

int CWinThread::Run() {
    // Covers a Run called directly, without ThreadEntry or AfxWinMain having set the thread
    // object.
    if (t_thread == nullptr) t_thread = this;
    while (PumpMessage()) {
    }
    return ExitInstance();
}

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int, UINT nStackSize, DWORD dwCreateFlags,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
    if (pfnThreadProc == nullptr) return nullptr;
    auto* thread = new CWinThread(pfnThreadProc, pParam);
    if (!thread->CreateThread(dwCreateFlags, nStackSize, lpSecurityAttrs)) {
        // ThreadEntry will not run for this object, so it has to be deleted here.
        delete thread;
        return nullptr;
    }
    return thread;
}

CWinThread* AfxBeginThread(CRuntimeClass* pThreadClass, int, UINT nStackSize, DWORD dwCreateFlags,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
    // The class is checked before anything is created, because the static_cast below relies on it.
    if (pThreadClass == nullptr || !pThreadClass->IsDerivedFrom(RUNTIME_CLASS(CWinThread))) return nullptr;
    auto* thread = static_cast<CWinThread*>(pThreadClass->CreateObject());
    if (thread == nullptr) return nullptr;
    if (!thread->CreateThread(dwCreateFlags, nStackSize, lpSecurityAttrs)) {
        delete thread;
        return nullptr;
    }
    return thread;
}

// ---- the application ------------------------------------------------------------

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
    ON_COMMAND(ID_APP_EXIT, OnAppExit)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCSTR lpszAppName, AFX_MODULE_STATE* pModuleState) {
    // The base constructor took the state current on this thread, which may be another module's;
    // the defining module's state replaces it.
    m_pModuleState = pModuleState;
    pModuleState->m_pCurrentWinApp = this;
    pModuleState->m_lpszCurrentAppName = lpszAppName;
    m_pszAppName = lpszAppName;
    m_hInstance = pModuleState->m_hCurrentInstanceHandle;
    if (!pModuleState->m_bDLL) {
        g_app_thread = ::pthread_self();
        g_app_thread_known = true;
    }
}

CWinApp::~CWinApp() {
    // A later application object of the same module may have taken the slot, and its registration
    // must stay.
    if (m_pModuleState->m_pCurrentWinApp == this) m_pModuleState->m_pCurrentWinApp = nullptr;
    std::free(const_cast<char*>(m_pszHelpFilePath));
}

BOOL CWinApp::InitApplication() { return TRUE; }
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return CWinThread::ExitInstance(); }

int CWinApp::Run() {
    // An application without a main window has nothing to run.
    if (m_pMainWnd == nullptr) ::PostQuitMessage(0);
    return CWinThread::Run();
}

void CWinApp::WinHelp(DWORD_PTR dwData, UINT nCmd) {
    HWND main = m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr;
    ::WinHelpA(main, m_pszHelpFilePath != nullptr ? m_pszHelpFilePath : "", nCmd, dwData);
}

void CWinApp::OnAppExit() {
    // WM_CLOSE is sent instead of destroying the window, so the window's own close handling can
    // still decline.
    if (m_pMainWnd != nullptr) m_pMainWnd->SendMessage(WM_CLOSE);
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPSTR lpCmdLine, int nCmdShow) {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return -1;
    t_thread = app;
    if (hInstance != nullptr) app->m_hInstance = hInstance;
    app->m_lpCmdLine = lpCmdLine;
    app->m_nCmdShow = nCmdShow;
    int code;
    if (!app->InitApplication() || !app->InitInstance()) {
        // InitInstance may have created the main window before it failed. If no messages were
        // pumped, the default ExitInstance then answers 0.
        if (app->m_pMainWnd != nullptr) app->m_pMainWnd->DestroyWindow();
        code = app->ExitInstance();
    } else {
        code = app->Run();
    }
    t_thread = nullptr;
    return code;
}

BOOL AfxLibraryAttach(AFX_MODULE_STATE* pModuleState, HINSTANCE hInstance) {
    if (pModuleState == nullptr) return FALSE;
    if (hInstance != nullptr) {
        pModuleState->m_hCurrentInstanceHandle = hInstance;
        pModuleState->m_hCurrentResourceHandle = hInstance;
    }
    pModuleState->m_bDLL = TRUE;
    CWinApp* app = pModuleState->m_pCurrentWinApp;
    // A library without an application object attaches successfully.
    if (app == nullptr) return TRUE;
    // Must come before InitInstance, so that AfxGetApp and resource lookups inside it find the
    // library's own. The previous state returns on both exits.
    AFX_MAINTAIN_STATE state(pModuleState);
    app->m_hInstance = pModuleState->m_hCurrentInstanceHandle;
    if (!app->InitInstance()) {
        app->ExitInstance();
        return FALSE;
    }
    return TRUE;
}

void AfxLibraryDetach(AFX_MODULE_STATE* pModuleState) {
    if (pModuleState == nullptr || pModuleState->m_pCurrentWinApp == nullptr) return;
    AFX_MAINTAIN_STATE state(pModuleState);
    pModuleState->m_pCurrentWinApp->ExitInstance();
}
