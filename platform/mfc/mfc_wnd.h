// Command targets with message maps, windows and frame windows.
//
// A message map is a static table per class, chained to its base class's
// table. Each entry names a message (or a registered message's variable, or
// a command id) and a thunk made for the handler's member function, so a
// handler with the wrong signature does not compile.
#pragma once

#include "mfc_object.h"

class CCmdTarget;
class CWnd;

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;             // WM_COMMAND for commands
    UINT nCode;                // notification code of a command
    UINT nID;                  // first and last command id
    UINT nLastID;
    const UINT* pnRegistered;  // a registered message: the variable with its number
    LRESULT (*pfnThunk)(CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                    \
protected:                                       \
    static const AFX_MSGMAP* GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                   \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                            \
        using ThisClass [[maybe_unused]] = theClass;                             \
        using TheBaseClass = baseClass;                                          \
        static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                     \
    { 0, 0, 0, 0, nullptr, nullptr }                                          \
    }                                                                         \
    ;                                                                         \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, &entries[0]}; \
    return &map;                                                              \
    }

namespace mfc::msg {

template <class F>
struct Member;
template <class C, class R, class... A>
struct Member<R (C::*)(A...)> {
    using Class = C;
};

template <auto F>
auto* Self(CCmdTarget* target) {
    return static_cast<typename Member<decltype(F)>::Class*>(target);
}

// One thunk per handler signature.
template <auto F>
LRESULT Void(CCmdTarget* t, WPARAM, LPARAM) {
    (Self<F>(t)->*F)();
    return 0;
}
template <auto F>
LRESULT Create(CCmdTarget* t, WPARAM, LPARAM l) {
    return (Self<F>(t)->*F)(reinterpret_cast<LPCREATESTRUCT>(l));
}
template <auto F>
LRESULT Bool(CCmdTarget* t, WPARAM w, LPARAM) {
    (Self<F>(t)->*F)(static_cast<BOOL>(w));
    return 0;
}
template <auto F>
LRESULT Query(CCmdTarget* t, WPARAM, LPARAM) {
    return (Self<F>(t)->*F)();
}
template <auto F>
LRESULT Timer(CCmdTarget* t, WPARAM w, LPARAM) {
    (Self<F>(t)->*F)(static_cast<UINT_PTR>(w));
    return 0;
}
template <auto F>
LRESULT DeviceChange(CCmdTarget* t, WPARAM w, LPARAM l) {
    return (Self<F>(t)->*F)(static_cast<UINT>(w), static_cast<DWORD_PTR>(l));
}
template <auto F>
LRESULT Message(CCmdTarget* t, WPARAM w, LPARAM l) {
    return (Self<F>(t)->*F)(w, l);
}

template <auto F>
LRESULT Notify(CCmdTarget* t, WPARAM, LPARAM l) {
    LRESULT result = 0;
    (Self<F>(t)->*F)(reinterpret_cast<NMHDR*>(l), &result);
    return result;
}

}  // namespace mfc::msg

#define MFC_ON(message, thunk, fn) {message, 0, 0, 0, nullptr, &::mfc::msg::thunk<&ThisClass::fn>},
#define ON_WM_CREATE() MFC_ON(WM_CREATE, Create, OnCreate)
#define ON_WM_DESTROY() MFC_ON(WM_DESTROY, Void, OnDestroy)
#define ON_WM_NCDESTROY() MFC_ON(WM_NCDESTROY, Void, OnNcDestroy)
#define ON_WM_CLOSE() MFC_ON(WM_CLOSE, Void, OnClose)
#define ON_WM_TIMER() MFC_ON(WM_TIMER, Timer, OnTimer)
#define ON_WM_ENDSESSION() MFC_ON(WM_ENDSESSION, Bool, OnEndSession)
#define ON_WM_QUERYENDSESSION() MFC_ON(WM_QUERYENDSESSION, Query, OnQueryEndSession)
#define ON_WM_DEVICECHANGE() MFC_ON(WM_DEVICECHANGE, DeviceChange, OnDeviceChange)
// LRESULT fn(WPARAM, LPARAM)
#define ON_MESSAGE(message, fn) {message, 0, 0, 0, nullptr, &::mfc::msg::Message<&ThisClass::fn>},
#define ON_REGISTERED_MESSAGE(nMessageVariable, fn) \
    {0, 0, 0, 0, &(nMessageVariable), &::mfc::msg::Message<&ThisClass::fn>},
// void fn()
#define ON_COMMAND(id, fn) {WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id), nullptr, &::mfc::msg::Void<&ThisClass::fn>},

// void fn(NMHDR*, LRESULT*): WM_NOTIFY of code `code` from control `id`
#define ON_NOTIFY(code, id, fn) {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), nullptr, &::mfc::msg::Notify<&ThisClass::fn>},

#define ID_APP_EXIT 0xE141

// The root of everything that handles messages or commands.
class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    CCmdTarget() = default;

    // Runs the handler of a command (WM_COMMAND: id and notification code).
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;

    // The entry of this object's map chain for a message or command; null if none.
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT nID = 0, UINT nCode = 0) const;
};

class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd();
    ~CWnd() override;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // The object of a window: its own, else a temporary one of this thread.
    static CWnd* FromHandle(HWND hWnd);
    static CWnd* FromHandlePermanent(HWND hWnd);
    BOOL Attach(HWND hWndNew);
    HWND Detach();
    // Attaches and routes the window's messages through this object (its
    // own procedure still handles what the object leaves), so the object
    // lets go of it when it goes.
    BOOL SubclassWindow(HWND hWnd);

    // lpszClassName NULL: the class library's own window class.
    virtual BOOL CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, int x,
                          int y, int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu,
                          LPVOID lpParam = nullptr);
    // A child window.
    virtual BOOL Create(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                        CWnd* pParentWnd, UINT nID, void* pContext = nullptr);
    virtual BOOL DestroyWindow();

    BOOL ShowWindow(int nCmdShow);
    void UpdateWindow();
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    void SetWindowText(LPCSTR lpszString);
    int GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const;
    BOOL SetForegroundWindow();
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = nullptr);
    BOOL KillTimer(UINT_PTR nIDEvent);

    // The message being handled, passed on to the default procedure.
    LRESULT Default();

    // A message of this window or its children before it is dispatched;
    // TRUE: handled here (a dialog's keys).
    virtual BOOL PreTranslateMessage(MSG* pMsg);

    // Geometry and controls of the window.
    CWnd* GetDlgItem(int nID) const;
    void SetDlgItemText(int nID, LPCSTR lpszString);
    void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE);
    void MoveWindow(const RECT* lpRect, BOOL bRepaint = TRUE);
    BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
    void GetWindowRect(LPRECT lpRect) const;
    void GetClientRect(LPRECT lpRect) const;
    void ScreenToClient(LPRECT lpRect) const;
    void ClientToScreen(LPRECT lpRect) const;
    // Centred over pAlternateOwner, else the owner, else the screen.
    void CenterWindow(CWnd* pAlternateOwner = nullptr);
    static const CWnd wndTopMost;

    // Painting, focus and scroll bars.
    void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
    void InvalidateRect(LPCRECT lpRect, BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, lpRect, bErase); }
    void ValidateRect(LPCRECT lpRect) { ::ValidateRect(m_hWnd, lpRect); }
    BOOL GetUpdateRect(LPRECT lpRect, BOOL bErase = FALSE) { return ::GetUpdateRect(m_hWnd, lpRect, bErase); }
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    static CWnd* GetFocus() { return FromHandle(::GetFocus()); }
    CWnd* GetNextDlgTabItem(CWnd* pWndCtl, BOOL bPrevious = FALSE) const {
        return FromHandle(::GetNextDlgTabItem(m_hWnd, pWndCtl != nullptr ? pWndCtl->m_hWnd : nullptr, bPrevious));
    }
    CWnd* GetNextDlgGroupItem(CWnd* pWndCtl, BOOL bPrevious = FALSE) const {
        return FromHandle(::GetNextDlgGroupItem(m_hWnd, pWndCtl != nullptr ? pWndCtl->m_hWnd : nullptr, bPrevious));
    }
    BOOL GetScrollInfo(int nBar, LPSCROLLINFO lpScrollInfo, UINT nMask = SIF_ALL) {
        lpScrollInfo->cbSize = sizeof(SCROLLINFO);
        lpScrollInfo->fMask = nMask;
        return ::GetScrollInfo(m_hWnd, nBar, lpScrollInfo);
    }
    BOOL SetScrollInfo(int nBar, LPSCROLLINFO lpScrollInfo, BOOL bRedraw = TRUE) {
        lpScrollInfo->cbSize = sizeof(SCROLLINFO);
        ::SetScrollInfo(m_hWnd, nBar, lpScrollInfo, bRedraw);
        return TRUE;
    }
    int GetScrollPos(int nBar) const { return ::GetScrollPos(m_hWnd, nBar); }
    int SetScrollPos(int nBar, int nPos, BOOL bRedraw = TRUE) { return ::SetScrollPos(m_hWnd, nBar, nPos, bRedraw); }

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void PostNcDestroy();
    // A message about a child control (owner-drawn items) that the parent
    // passes on to the control's own object; TRUE: the control handled it.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

    int OnCreate(LPCREATESTRUCT lpCreateStruct);
    void OnDestroy();
    void OnNcDestroy();
    void OnClose();
    void OnTimer(UINT_PTR nIDEvent);
    void OnEndSession(BOOL bEnding);
    BOOL OnQueryEndSession();
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);

    WNDPROC m_pfnSuper = nullptr;  // the procedure of a window this object subclassed

    DECLARE_MESSAGE_MAP()
};

class CFrameWnd : public CWnd {
    DECLARE_DYNCREATE(CFrameWnd)
public:
    CFrameWnd() = default;

    static const RECT rectDefault;

    // lpszMenuName: kept for later; menus are not loaded.
    virtual BOOL Create(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle = WS_OVERLAPPEDWINDOW,
                        const RECT& rect = rectDefault, CWnd* pParentWnd = nullptr, LPCSTR lpszMenuName = nullptr,
                        DWORD dwExStyle = 0, void* pContext = nullptr);
    using CWnd::Create;

    // Commands the frame does not handle go to the application.
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    // A frame deletes its own object when its window has gone.
    void PostNcDestroy() override;

    DECLARE_MESSAGE_MAP()
};

// The window procedure of every window the class library made or subclassed.
LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);
