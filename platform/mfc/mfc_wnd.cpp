/*
 * Ties window handles to C++ objects and routes their messages through static tables. AfxWndProc
 * looks the handle up in a process-wide map, or on a new window's first message takes the object
 * that CreateEx left in a thread variable, and calls its WindowProc. OnWndMsg then searches the
 * message maps from the derived class to the base, and what nobody handles goes to the default or
 * subclassed procedure. Commands pass through OnCommand and OnCmdMsg, where a frame adds the
 * application as a last stop. WM_NCDESTROY ends the tie: the object is detached first and may
 * delete itself after that.
 */
#include "mfc_wnd.h"

#include <map>
#include <memory>
#include <mutex>

#include "mfc_app.h"

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNCREATE(CFrameWnd, CWnd)

namespace {

// The windows of the process with their objects.
struct WindowMap {
    // Guards the map for single lookups and changes. It is not recursive, so release it before
    // calling FromHandlePermanent, a Win32 function that sends messages, or a handler.
    std::mutex lock;
    std::map<HWND, CWnd*> windows;
};

WindowMap& TheWindowMap() {
    static WindowMap* map = new WindowMap;  // outlives every static object
    return *map;
}

// Objects made by FromHandle for windows the class library did not make.
thread_local std::map<HWND, std::unique_ptr<CWnd>> t_temporary;

// The object whose window CreateEx is making: its first message attaches it.
thread_local CWnd* t_creating = nullptr;

// The message each nested WindowProc of this thread is handling.
struct CurrentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
// All zero outside a message, and put back by AfxWndProc when a nested message is done.
thread_local CurrentMessage t_current{};

const char kWindowClass[] = "MfcWindow";

void RegisterWindowClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSA wc{};
        // Without this style, windows of the class would get no double-click messages.
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = AfxWndProc;
        wc.lpszClassName = kWindowClass;
        ::RegisterClassA(&wc);
    });
}

}  // namespace

// ---- message maps -----------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The root's table holds just the terminator, and its null base pointer ends the chain that
    // FindEntry walks.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

// Virtual, so a search starts at the most derived table; the static function it calls is what each
// table's base link names.
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// The first match wins, and derived tables come before base tables, so a derived entry hides a
// base entry for the same message.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT nID, UINT nCode) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        // The null thunk marks the end, not a zero message number: entries for registered messages
        // carry nMessage 0 too.
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfnThunk != nullptr; ++entry) {
            if (entry->pnRegistered != nullptr) {
                // A message not registered yet (0) matches nothing.
                if (*entry->pnRegistered != 0 && *entry->pnRegistered == message) return entry;
            } else if (entry->nMessage == message) {
                if (message != WM_COMMAND && message != WM_NOTIFY) return entry;
                // ON_COMMAND(5, fn) stores code 0 and the range 5 to 5, so id 5 with code 0
                // matches, while id 5 with code 1 goes on searching.
                if (entry->nCode == nCode && nID >= entry->nID && nID <= entry->nLastID) return entry;
            }
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
    const AFX_MSGMAP_ENTRY* entry = FindEntry(WM_COMMAND, nID, static_cast<UINT>(nCode));
    if (entry == nullptr) return FALSE;
    // Handlers listed with ON_COMMAND take no arguments, and their thunk ignores both zeros.
    entry->pfnThunk(this, 0, 0);
    return TRUE;
}

// ---- windows ------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
    ON_WM_NCDESTROY()
    ON_WM_ENDSESSION()
END_MESSAGE_MAP()

CWnd::CWnd() = default;

CWnd::~CWnd() {
    // Temporary objects from FromHandle are not in the map, so destroying one leaves its window
    // alone. By now virtual calls reach CWnd's own versions, so the WM_NCDESTROY sent from here
    // runs the empty PostNcDestroy and not a frame's, which would delete the object twice.
    if (m_hWnd != nullptr && FromHandlePermanent(m_hWnd) == this) {
        // An object that goes first takes its window with it.
        HWND hwnd = m_hWnd;
        ::DestroyWindow(hwnd);
        // If the window could not be destroyed, the map must still not keep a pointer to this dead
        // object.
        if (m_hWnd != nullptr) Detach();
    }
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    WindowMap& map = TheWindowMap();
    std::lock_guard guard(map.lock);
    auto it = map.windows.find(hWnd);
    return it == map.windows.end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    if (hWnd == nullptr) return nullptr;
    if (CWnd* wnd = FromHandlePermanent(hWnd)) return wnd;
    auto& slot = t_temporary[hWnd];
    // A handle that no longer names a window gets a fresh object, which ends the pointer answered
    // for it earlier. Callers should not store temporary objects.
    if (slot == nullptr || !::IsWindow(hWnd)) {
        slot = std::make_unique<CWnd>();
        // Set directly, not through Attach, so the temporary object never counts as the window's
        // permanent one.
        slot->m_hWnd = hWnd;
    }
    return slot.get();
}

BOOL CWnd::Attach(HWND hWndNew) {
    // An object has at most one window and a window at most one permanent object; breaking either
    // side of that answers FALSE and changes nothing.
    if (hWndNew == nullptr || m_hWnd != nullptr) return FALSE;
    WindowMap& map = TheWindowMap();
    std::lock_guard guard(map.lock);
    if (map.windows.count(hWndNew) != 0) return FALSE;
    map.windows[hWndNew] = this;
    m_hWnd = hWndNew;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (hwnd != nullptr) {
        WindowMap& map = TheWindowMap();
        std::lock_guard guard(map.lock);
        auto it = map.windows.find(hwnd);
        // The entry goes only if it names this object, so detaching a temporary object cannot
        // unregister the window's real one.
        if (it != map.windows.end() && it->second == this) map.windows.erase(it);
    }
    m_hWnd = nullptr;
    return hwnd;
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
    if (m_hWnd != nullptr) return FALSE;
    if (lpszClassName == nullptr) {
        RegisterWindowClass();
        lpszClassName = kWindowClass;
    }
    // A handler that runs during creation may create another window on this thread; the nested
    // call must put the outer value back.
    CWnd* outer = t_creating;
    t_creating = this;
    HWND hwnd = ::CreateWindowExA(dwExStyle, lpszClassName, lpszWindowName, dwStyle, x, y, nWidth, nHeight,
                                  hWndParent, nIDorHMenu, AfxGetInstanceHandle(), lpParam);
    // AfxWndProc clears t_creating when it attaches the object, so an unchanged value means the
    // window's messages went to another procedure.
    bool attached_early = t_creating != this;
    t_creating = outer;
    // Read no member on this path: a frame whose creation failed after its first message may
    // already have deleted itself in PostNcDestroy.
    if (hwnd == nullptr) return FALSE;
    // A window of another class: its messages come here from now on.
    if (!attached_early && m_hWnd == nullptr) SubclassWindow(hwnd);
    return TRUE;
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
    // Attach comes first because AfxWndProc finds the object through the map. The old procedure is
    // saved before the new one is installed, as the next message may already need it in
    // DefWindowProc.
    if (!Attach(hWnd)) return FALSE;
    m_pfnSuper = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(::GetWindowLongA(hWnd, GWL_WNDPROC)));
    ::SetWindowLongA(hWnd, GWL_WNDPROC, static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&AfxWndProc)));
    return TRUE;
}

BOOL CWnd::Create(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                  UINT nID, void* pContext) {
    // For a child window the menu argument carries the control id. A rect of left 10, top 20,
    // right 110, bottom 60 becomes a window 100 wide and 40 high.
    return CreateEx(0, lpszClassName, lpszWindowName, dwStyle | WS_CHILD, rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top,
                    pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr,
                    reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(nID)), pContext);
}

BOOL CWnd::DestroyWindow() { return m_hWnd != nullptr && ::DestroyWindow(m_hWnd); }

BOOL CWnd::ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::EnableWindow(BOOL bEnable) { return ::EnableWindow(m_hWnd, bEnable); }
void CWnd::SetWindowText(LPCSTR lpszString) { ::SetWindowTextA(m_hWnd, lpszString); }
int CWnd::GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const {
    return ::GetWindowTextA(m_hWnd, lpszStringBuf, nMaxCount);
}
BOOL CWnd::SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}
UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}
BOOL CWnd::KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

const CWnd CWnd::wndTopMost;

CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
void CWnd::SetDlgItemText(int nID, LPCSTR lpszString) { ::SetDlgItemTextA(m_hWnd, nID, lpszString); }
void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint) {
    ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
}
void CWnd::MoveWindow(const RECT* lpRect, BOOL bRepaint) {
    MoveWindow(lpRect->left, lpRect->top, lpRect->right - lpRect->left, lpRect->bottom - lpRect->top, bRepaint);
}
BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
    // The topmost marker is recognised by its address: it has no window, and its null handle would
    // mean the top of the ordinary order, just as a null pointer does here.
    HWND after = pWndInsertAfter == &wndTopMost ? HWND_TOPMOST
                 : pWndInsertAfter != nullptr  ? pWndInsertAfter->m_hWnd
                                               : nullptr;
    return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, nFlags);
}
void CWnd::GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
void CWnd::GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
// A RECT is laid out as two POINTs, so both corners are converted in one call; the null handle
// stands for the screen.
void CWnd::ScreenToClient(LPRECT lpRect) const { ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(lpRect), 2); }
void CWnd::ClientToScreen(LPRECT lpRect) const { ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<LPPOINT>(lpRect), 2); }

void CWnd::CenterWindow(CWnd* pAlternateOwner) {
    RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    // For a popup ::GetParent answers the owner, for a child the parent. A hidden owner or the
    // desktop leaves the whole screen as the area.
    HWND owner = pAlternateOwner != nullptr ? pAlternateOwner->m_hWnd : ::GetParent(m_hWnd);
    if (owner != nullptr && owner != ::GetDesktopWindow() && ::IsWindowVisible(owner)) ::GetWindowRect(owner, &area);
    RECT rect;
    ::GetWindowRect(m_hWnd, &rect);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    // With an area from 100 to 900 and a window 400 wide, x is 100 + (800 - 400) / 2 = 300. A
    // window 1000 wide gives 0, sticking out equally on both sides.
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    POINT place{x, y};
    // A child is placed in its parent's client area.
    if ((::GetWindowLongA(m_hWnd, GWL_STYLE) & WS_CHILD) != 0) ::ScreenToClient(::GetParent(m_hWnd), &place);
    ::SetWindowPos(m_hWnd, nullptr, place.x, place.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Replays the message as it arrived, so a handler's changes to its own arguments have no effect
// here. Call it while a message is being handled; otherwise it passes on message 0.
LRESULT CWnd::Default() { return DefWindowProc(t_current.message, t_current.wparam, t_current.lparam); }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A subclassed window keeps its original behaviour for whatever the maps leave over.
    if (m_pfnSuper != nullptr) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

namespace {

// The control an owner-drawn item message is about.
HWND ItemControl(HWND parent, UINT message, LPARAM lParam) {
    if (lParam == 0) return nullptr;
    switch (message) {
    case WM_DRAWITEM: return reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem;
    case WM_DELETEITEM: return reinterpret_cast<const DELETEITEMSTRUCT*>(lParam)->hwndItem;
    case WM_MEASUREITEM:
        // WM_MEASUREITEM carries the control's id but no handle, so the control is looked up in
        // the parent.
        return ::GetDlgItem(parent, static_cast<int>(reinterpret_cast<const MEASUREITEMSTRUCT*>(lParam)->CtlID));
    default: return nullptr;
    }
}

}  // namespace

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

// TRUE means handled, with the answer in *pResult; FALSE sends the message on to DefWindowProc.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (message == WM_DRAWITEM || message == WM_MEASUREITEM || message == WM_DELETEITEM) {
        // A null handle or a control without a permanent object finds nothing here, and the
        // message goes on to the parent's own map.
        CWnd* control = FromHandlePermanent(ItemControl(m_hWnd, message, lParam));
        if (control != nullptr && control->OnChildNotify(message, wParam, lParam, pResult)) return TRUE;
    }
    if (message == WM_COMMAND) {
        // Commands go through the virtual OnCommand and OnCmdMsg instead of the plain lookup
        // below, so a derived class can redirect them.
        if (!OnCommand(wParam, lParam)) return FALSE;
        *pResult = 0;
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        // A control's notification: its code and the control's id choose the handler.
        if (lParam == 0) return FALSE;
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        const AFX_MSGMAP_ENTRY* entry = FindEntry(message, static_cast<UINT>(header->idFrom), header->code);
        if (entry == nullptr) return FALSE;
        *pResult = entry->pfnThunk(this, wParam, lParam);
        return TRUE;
    }
    const AFX_MSGMAP_ENTRY* entry = FindEntry(message);
    if (entry == nullptr) return FALSE;
    *pResult = entry->pfnThunk(this, wParam, lParam);
    return TRUE;
}

// The low word is the id and the high word the notification code: 0x0000E141 is id 0xE141 with
// code 0, which an ON_COMMAND(ID_APP_EXIT, ...) entry matches.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) { return OnCmdMsg(LOWORD(wParam), HIWORD(wParam)); }

void CWnd::PostNcDestroy() {}

// CWnd's own map lists none of the handlers from here to OnDeviceChange; they run when a derived
// map names them or a derived handler calls them, and pass the current message on.
int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
BOOL CWnd::OnQueryEndSession() { return static_cast<BOOL>(Default()); }
BOOL CWnd::OnDeviceChange(UINT, DWORD_PTR) { return static_cast<BOOL>(Default()); }

void CWnd::OnEndSession(BOOL bEnding) {
    // The session ends under the application: it gets its exit step now.
    CWinApp* app = AfxGetApp();
    // bEnding is FALSE when the shutdown was called off, and then the application keeps running.
    if (bEnding && app != nullptr && app->m_pMainWnd == this) app->ExitInstance();
}

void CWnd::OnNcDestroy() {
    // The main window's end is its thread's end.
    CWinThread* thread = AfxGetThread();
    if (thread != nullptr && thread->m_pMainWnd == this) {
        // In a DLL the message loop belongs to the host, and a quit message would end it.
        if (!AfxGetModuleState()->m_bDLL) ::PostQuitMessage(0);
        thread->m_pMainWnd = nullptr;
    }
    // The order matters: Default still needs m_hWnd, Detach clears it, and PostNcDestroy may
    // delete the object, so nothing may touch a member after it.
    Default();
    Detach();
    PostNcDestroy();
}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
    if (wnd == nullptr && t_creating != nullptr) {
        wnd = t_creating;
        // Cleared before the message is handled, so a window made by the handler is not mistaken
        // for this one.
        t_creating = nullptr;
        wnd->Attach(hWnd);
    }
    if (wnd == nullptr) return ::DefWindowProcA(hWnd, nMsg, wParam, lParam);
    // Handlers can send messages that re-enter this function. Restoring the saved value lets the
    // outer handler's Default still pass on its own message, also after an exception.
    CurrentMessage saved = t_current;
    t_current = {hWnd, nMsg, wParam, lParam};
    LRESULT result = 0;
    try {
        result = wnd->WindowProc(nMsg, wParam, lParam);
    } catch (...) {
        // A handler's failure stops at the window: the message answers 0.
        result = 0;
    }
    // From here on wnd may be deleted, as after a frame's WM_NCDESTROY, so only locals and thread
    // state are used.
    t_current = saved;
    return result;
}

// ---- frame windows ------------------------------------------------------------

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
END_MESSAGE_MAP()

const RECT CFrameWnd::rectDefault = {CW_USEDEFAULT, CW_USEDEFAULT, 0, 0};

BOOL CFrameWnd::Create(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                       CWnd* pParentWnd, LPCSTR, DWORD dwExStyle, void* pContext) {
    // The default rectangle leaves place and size to the system.
    bool placed = rect.left != CW_USEDEFAULT;
    // The size is subtracted only for a placed rectangle: with rectDefault, 0 - CW_USEDEFAULT
    // would overflow an int.
    return CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, rect.left, rect.top,
                    placed ? rect.right - rect.left : CW_USEDEFAULT, placed ? rect.bottom - rect.top : CW_USEDEFAULT,
                    pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr, nullptr, pContext);
}

BOOL CFrameWnd::OnCmdMsg(UINT nID, int nCode) {
    // The frame's own maps, derived classes included, come first; the application is asked only
    // when they have no entry. With no application object the command stays unhandled.
    if (CWnd::OnCmdMsg(nID, nCode)) return TRUE;
    CWinApp* app = AfxGetApp();
    return app != nullptr && app->OnCmdMsg(nID, nCode);
}

// The frame must therefore be made with new, and pointers to it end with its window. Detach has
// already cleared m_hWnd, so the destructor does not destroy the window again.
void CFrameWnd::PostNcDestroy() { delete this; }
