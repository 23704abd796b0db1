// Window classes and windows. Classes are the process's own (their window
// procedures are addresses here); windows are records of the machine.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "user.h"
#include "window_cache.h"

using win32::Call;
using win32::Succeeded;

namespace {

// Handles and addresses travel in requests as 32-bit numbers; MakeWindow turns such a number back
// into a handle.
std::uint32_t Value(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

HWND MakeWindow(std::uint32_t value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }

// A class is known by its name, regardless of case, together with its instance: RegisterClassA
// refuses a second one with the same pair, but another instance may use the same name.
struct WindowClass {
    std::string name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int extra_bytes = 0;
    HINSTANCE instance = nullptr;
    ATOM atom = 0;
};

// The lock guards the list. Entries may move when it grows or shrinks, so FindClass hands out
// copies and no pointer into the list is kept past the lock.
struct Classes {
    std::mutex lock;
    std::vector<WindowClass> list;
};

Classes& TheClasses() {
    static Classes* classes = new Classes;  // lives until the process ends
    return *classes;
}

// The bytes go through unsigned char because tolower is undefined for negative values, which a
// plain char above 127 may have.
bool SameName(const std::string& a, LPCSTR b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A class given by a name (or by its atom), of the module first, else of any.
bool FindClass(LPCSTR name, HINSTANCE instance, WindowClass& found) {
    auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
    // A value below 0x10000 is an atom in place of a pointer and must not be read as a string.
    bool by_atom = reinterpret_cast<std::uintptr_t>(name) < 0x10000;
    Classes& classes = TheClasses();
    std::lock_guard guard(classes.lock);
    const WindowClass* any = nullptr;
    for (const WindowClass& c : classes.list) {
        if (by_atom ? c.atom != atom : !SameName(c.name, name)) continue;
        if (c.instance == instance) {
            found = c;
            return true;
        }
        // The first match of another instance is remembered while the search goes on for one of
        // the asked instance. The pointer holds as long as the lock does, hence the copy at the
        // end.
        if (any == nullptr) any = &c;
    }
    if (any == nullptr) return false;
    found = *any;
    return true;
}

// A window's record; this thread's own windows answer from what it keeps
// (the title is always asked for).
bool Info(HWND hwnd, proto::WindowInfo::Reply& info, std::string* names = nullptr) {
    // Callers that need no class name or title take the shorter way through the kept record. The
    // others ask the cache for the names first and then the server.
    if (names == nullptr) return Succeeded(win32::cache::Record(hwnd, info));
    if (win32::cache::Names(hwnd, info, *names)) return true;
    // Begin comes before the request, and its value goes to the cache along with the answer. List,
    // GetWindowLongA and the creating functions keep the same order.
    std::uint32_t begun = win32::cache::Begin();
    if (!Succeeded(Call(proto::WindowInfo{Value(hwnd)}, {}, &info, names))) return false;
    win32::cache::KeepInfo(begun, hwnd, info, names);
    return true;
}

// The list is a snapshot: windows may come or go while a caller walks it. A failed request gives
// an empty list, just as a window without children does. Of the kinds of list, the children's is
// the one that is kept.
std::vector<HWND> List(proto::WindowList which, HWND hwnd) {
    std::string data;
    std::vector<HWND> list;
    bool children = which == proto::WindowList::Children;
    if (children && win32::cache::Children(hwnd, list)) return list;
    std::uint32_t begun = win32::cache::Begin();
    if (Call(proto::ListWindows{which, Value(hwnd)}, {}, nullptr, &data) != 0) return list;
    // Handles lie packed, four bytes each; a remainder of fewer than four bytes is left unread.
    for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
        std::uint32_t value;
        std::memcpy(&value, data.data() + at, 4);
        list.push_back(MakeWindow(value));
    }
    if (children) win32::cache::KeepChildren(begun, hwnd, list);
    return list;
}

// Windows this thread is destroying: DestroyWindow from their WM_DESTROY
// does nothing more.
thread_local std::set<HWND> t_destroying;

// The children are listed after the window's own WM_DESTROY has returned, since its procedure may
// have destroyed or made some.
void SendDestroy(HWND hwnd) {
    SendMessageA(hwnd, WM_DESTROY, 0, 0);
    for (HWND child : List(proto::WindowList::Children, hwnd)) SendDestroy(child);
}

// The children finish before their parent. What is held for a window is forgotten after its last
// message, as its procedure may still set timers or ask for painting until then. This runs for the
// whole tree, while DestroyWindow ends just the top of it on the server.
void SendNcDestroy(HWND hwnd) {
    for (HWND child : List(proto::WindowList::Children, hwnd)) SendNcDestroy(child);
    SendMessageA(hwnd, WM_NCDESTROY, 0, 0);
    win32::user::ForgetTimers(hwnd);
    win32::user::ForgetPainting(hwnd);
    win32::user::ForgetPosted(hwnd);
}

// The names "Button", a zero byte and "OK" give "OK"; without a zero byte the title is empty.
std::string TitleOf(const std::string& names) {
    std::size_t zero = names.find('\0');
    return zero == std::string::npos ? std::string() : names.substr(zero + 1);
}

// Returns the Win32 error, 0 for success. The previous value is filled in on the short way too,
// because ShowWindow and EnableWindow decide by it whether to send a message. Fields other than
// text, visible and enabled go to the server every time.
DWORD ChangeWindow(HWND hwnd, proto::WindowField what, std::uint32_t value, LPCSTR text = nullptr,
                   std::uint32_t* previous = nullptr) {
    // What the server has already, as this thread set it, needs no request.
    proto::WindowInfo::Reply info{};
    std::string names;
    std::uint32_t now = 0;  // what the server would answer as the previous value
    bool same = false;
    if (what == proto::WindowField::Text && text != nullptr && win32::cache::Names(hwnd, info, names)) {
        same = TitleOf(names) == text;
        now = 1;
    } else if ((what == proto::WindowField::Visible || what == proto::WindowField::Enabled) &&
               win32::cache::Info(hwnd, info)) {
        now = what == proto::WindowField::Visible ? info.visible : info.enabled;
        // The flags are compared as 0 or 1, so any nonzero value counts as on: with the window
        // visible, a value of 5 is no change.
        same = now == (value != 0 ? 1u : 0u);
    }
    if (same) {
        if (previous != nullptr) *previous = now;
        return 0;
    }
    proto::ChangeWindow::Reply reply{};
    DWORD error = Call(proto::ChangeWindow{Value(hwnd), what, value}, win32::NameBytes(text), &reply);
    if (previous != nullptr) *previous = reply.previous;
    // The cache follows once the server has accepted the change; after an error it keeps what it
    // had.
    if (error == 0 && what == proto::WindowField::Text) win32::cache::TitleSet(hwnd, text);
    if (error == 0 && what == proto::WindowField::Visible) win32::cache::Shown(hwnd, value != 0);
    if (error == 0 && what == proto::WindowField::Enabled) win32::cache::Enabled(hwnd, value != 0);
    return error;
}

// The size counts the ending zero, the result does not: "Hello" into a buffer of 4 stores "Hel"
// and returns 3. With no buffer or no room nothing is written.
int CopyText(const std::string& text, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}


// What the server is asked for to make a window: its request and names
// (the class's name, a zero byte, the title), with the place it gets.
struct Prepared {
    proto::NewWindow request{};
    std::string names;
};

bool Prepare(const win32::user::NewWindowSpec& spec, Prepared& out) {
    WindowClass c;
    // The dialog control classes are registered when a name is first missed, and the second lookup
    // then decides. FindClass has released the lock by this point, so registering can take it.
    if (spec.class_name != nullptr && !FindClass(spec.class_name, spec.instance, c))
        win32::user::RegisterControlClasses();
    if (spec.class_name == nullptr || !FindClass(spec.class_name, spec.instance, c)) {
        ::SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    // DefaultPlace changes its arguments, so it works on copies and the caller's spec stays as
    // given.
    int x = spec.x, y = spec.y, width = spec.width, height = spec.height;
    win32::user::DefaultPlace(spec.style, x, y, width, height);
    // The desktop as parent makes a top-level window.
    HWND parent = spec.parent == GetDesktopWindow() ? nullptr : spec.parent;
    out.request = {spec.style,
                   spec.ex_style,
                   Value(parent),
                   Value(spec.menu),
                   Value(spec.instance),
                   Value(reinterpret_cast<void*>(c.proc)),
                   static_cast<std::uint32_t>(c.extra_bytes),
                   x,
                   y,
                   width,
                   height};
    // The registered name is sent, not the caller's argument, which may be an atom. A missing
    // title is sent as an empty one.
    out.names = c.name + '\0' + (spec.text != nullptr ? spec.text : "");
    return true;
}

// A window the server made gets its creation messages; one whose procedure
// refuses its creation goes again at once.
HWND Finish(HWND hwnd, const Prepared& prepared, const win32::user::NewWindowSpec& spec, LPVOID param) {
    const proto::NewWindow& r = prepared.request;
    // Place and size come from the request, after DefaultPlace, while style, parent, text and
    // class are passed as the caller gave them. The structure lives on this stack frame, so a
    // procedure must copy what it wants to keep.
    CREATESTRUCTA create{param,     spec.instance,         spec.menu, spec.parent, r.height, r.width, r.y, r.x,
                         static_cast<LONG>(spec.style), spec.text, spec.class_name, spec.ex_style};
    // Zero refuses WM_NCCREATE, but -1 refuses WM_CREATE. After a refused WM_NCCREATE the second
    // message is not sent.
    if (SendMessageA(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0 ||
        SendMessageA(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        // The procedure may have destroyed the window itself during these messages.
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return hwnd;
}

}  // namespace

namespace win32::user {

std::vector<HWND> ChildWindows(HWND hwnd) { return List(proto::WindowList::Children, hwnd); }

std::vector<HWND> MakeWindows(const std::vector<NewWindowSpec>& specs) {
    // The result has one place for each spec from the start, so whatever is not made stays NULL.
    std::vector<HWND> made(specs.size(), nullptr);
    std::vector<Prepared> prepared(specs.size());
    std::string data;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // One the server would refuse, or that does not fit, is made alone.
        if (i >= proto::kMostNewWindows || !Prepare(specs[i], prepared[i]) ||
            data.size() + sizeof(proto::NewWindow) + 4 + prepared[i].names.size() > proto::kMaxMessage / 2) {
            // The batch ends at the first spec that cannot join it, which keeps made[i] in step
            // with specs[i]. If the fifth of ten has an unknown class, four are sent and the last
            // six stay NULL, even those that could have been made.
            prepared.resize(i);
            break;
        }
        // Each entry is the fixed request, a 4-byte length and then that many bytes of names; the
        // 4 in the size test above stands for this length.
        auto size = static_cast<std::uint32_t>(prepared[i].names.size());
        data.append(reinterpret_cast<const char*>(&prepared[i].request), sizeof(proto::NewWindow));
        data.append(reinterpret_cast<const char*>(&size), sizeof size);
        data += prepared[i].names;
    }
    if (prepared.empty()) return made;
    std::uint32_t begun = win32::cache::Begin();
    proto::NewWindows::Reply reply{};
    std::string handles;
    Call(proto::NewWindows{static_cast<std::uint32_t>(prepared.size())}, wire::AsBytes(data), &reply, &handles);
    // The handles come back in the order of the specs. The second condition stops at the end of a
    // short reply, and the remaining places stay NULL.
    for (std::size_t i = 0; i < prepared.size() && (i + 1) * 4 <= handles.size(); ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, handles.data() + i * 4, 4);
        made[i] = MakeWindow(value);
        win32::cache::Created(begun, made[i], prepared[i].request, prepared[i].names);
    }
    return made;
}

// This goes straight to the server, without the thread check, the hiding and the messages of
// DestroyWindow.
void UnmakeWindow(HWND hwnd) {
    Call(proto::EndWindow{Value(hwnd)});
    win32::cache::Ended();
}

// The request is worked out again from the spec, since MakeWindows does not hand its own back. The
// spec must therefore be the one the window was made from, with its strings still alive. The
// creation parameter is NULL.
HWND FinishWindow(HWND hwnd, const NewWindowSpec& spec) {
    Prepared prepared;
    if (!Prepare(spec, prepared)) return nullptr;
    return Finish(hwnd, prepared, spec, nullptr);
}

}  // namespace win32::user

extern "C" {

ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
    // The name must be a real string of at most 255 characters, not an atom, and the extra bytes
    // must lie between 0 and 1024. The tests run from left to right, so nothing is read through a
    // null pointer.
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr ||
        reinterpret_cast<std::uintptr_t>(lpWndClass->lpszClassName) < 0x10000 || lpWndClass->cbWndExtra < 0 ||
        lpWndClass->cbWndExtra > 1024 || std::strlen(lpWndClass->lpszClassName) > 255) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Classes& classes = TheClasses();
    {
        // This first look spares a duplicate the request for an atom. The lock is let go before
        // that request, so other threads are not held up by it.
        std::lock_guard guard(classes.lock);
        for (const WindowClass& c : classes.list)
            if (SameName(c.name, lpWndClass->lpszClassName) && c.instance == lpWndClass->hInstance) {
                ::SetLastError(ERROR_CLASS_ALREADY_EXISTS);
                return 0;
            }
    }
    // Class names share the machine's atom table with registered messages.
    ATOM atom = static_cast<ATOM>(RegisterWindowMessageA(lpWndClass->lpszClassName));
    if (atom == 0) return 0;
    // Another thread may have registered the same class while the lock was free, so the list is
    // searched again. From here the lock is held until the class is in.
    std::lock_guard guard(classes.lock);
    for (const WindowClass& c : classes.list)
        if (SameName(c.name, lpWndClass->lpszClassName) && c.instance == lpWndClass->hInstance) {
            ::SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    classes.list.push_back({lpWndClass->lpszClassName, lpWndClass->style, lpWndClass->lpfnWndProc,
                            lpWndClass->cbWndExtra, lpWndClass->hInstance, atom});
    return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
    if (lpClassName == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool by_atom = reinterpret_cast<std::uintptr_t>(lpClassName) < 0x10000;
    auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(lpClassName));
    Classes& classes = TheClasses();
    std::lock_guard guard(classes.lock);
    // The instance must match exactly here; there is no falling back to another module's class as
    // in FindClass.
    std::size_t removed = std::erase_if(classes.list, [&](const WindowClass& c) {
        return c.instance == hInstance && (by_atom ? c.atom == atom : SameName(c.name, lpClassName));
    });
    if (removed == 0) ::SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return removed != 0;
}

BOOL WINAPI GetClassInfoA(HINSTANCE hInstance, LPCSTR lpClassName, LPWNDCLASSA lpWndClass) {
    WindowClass c;
    if (lpClassName == nullptr || lpWndClass == nullptr || !FindClass(lpClassName, hInstance, c)) {
        ::SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpWndClass = WNDCLASSA{};
    // These are the fields a WindowClass keeps; the others stay zero. The name is the pointer or
    // atom the caller passed in, not a copy of the registered name.
    lpWndClass->style = c.style;
    lpWndClass->lpfnWndProc = c.proc;
    lpWndClass->cbWndExtra = c.extra_bytes;
    lpWndClass->hInstance = c.instance;
    lpWndClass->lpszClassName = lpClassName;
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
    win32::user::NewWindowSpec spec{dwExStyle, lpClassName, lpWindowName, dwStyle, X, Y,
                                    nWidth,    nHeight,     hWndParent,   hMenu,   hInstance};
    Prepared prepared;
    // The class is settled before the server is asked, so an unknown one costs no request.
    if (!Prepare(spec, prepared)) return nullptr;
    proto::NewWindow::Reply reply{};
    std::uint32_t begun = win32::cache::Begin();
    if (!Succeeded(Call(prepared.request, wire::AsBytes(prepared.names), &reply))) return nullptr;
    HWND hwnd = MakeWindow(reply.window);
    // The cache learns of the window before Finish sends the creation messages, in which the
    // procedure may already ask about it.
    win32::cache::Created(begun, hwnd, prepared.request, prepared.names);
    return Finish(hwnd, prepared, spec, lpParam);
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    proto::WindowInfo::Reply info{};
    if (!Info(hWnd, info)) return FALSE;
    // A window can be destroyed just by the thread it belongs to.
    if (info.thread_id != win32::ThreadId()) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A procedure that calls DestroyWindow again from its WM_DESTROY gets success at once, instead
    // of starting the messages over without end. The mark must be set before the first message
    // goes out.
    if (t_destroying.count(hWnd) != 0) return TRUE;
    t_destroying.insert(hWnd);
    // Owned windows go first, then the window's own tree: WM_DESTROY from
    // the top down, WM_NCDESTROY from the bottom up.
    for (HWND owned : List(proto::WindowList::Owned, hWnd)) DestroyWindow(owned);
    // The window is hidden directly and not through ShowWindow, so no WM_SHOWWINDOW is sent for
    // it.
    if (info.visible != 0) ChangeWindow(hWnd, proto::WindowField::Visible, 0);
    SendDestroy(hWnd);
    SendNcDestroy(hWnd);
    // The server drops the window after both rounds of messages, so that procedures can still ask
    // about it while they run.
    DWORD error = Call(proto::EndWindow{Value(hWnd)});
    win32::cache::Ended();
    // Without this, a later window given the same handle value would be taken for one already
    // being destroyed.
    t_destroying.erase(hWnd);
    return Succeeded(error);
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    // The answer must not be zero, which Finish takes as a refusal. WM_CREATE falls to the
    // default, where 0 means go on.
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_PAINT: {
        // Painted as it stands: what wanted painting is taken.
        PAINTSTRUCT paint;
        if (BeginPaint(hWnd, &paint) != nullptr) EndPaint(hWnd, &paint);
        return 0;
    }
    // The background is the class's; nothing here draws it.
    case WM_ERASEBKGND: return 1;
    // Here the title is really stored: SetWindowTextA just sends the message, and a procedure that
    // does not pass it on keeps the title from changing. A null text is stored as an empty one.
    case WM_SETTEXT:
        return ChangeWindow(hWnd, proto::WindowField::Text, 0, lParam != 0 ? reinterpret_cast<LPCSTR>(lParam) : "") ==
               0;
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
        proto::WindowInfo::Reply info{};
        std::string names;
        if (!Info(hWnd, info, &names)) return 0;
        std::string title = TitleOf(names);
        if (Msg == WM_GETTEXTLENGTH) return static_cast<LRESULT>(title.size());
        // wParam is the buffer's size with the ending zero, as CopyText counts it.
        return CopyText(title, reinterpret_cast<LPSTR>(lParam), static_cast<int>(wParam));
    }
    // The system's questions are answered yes.
    case WM_QUERYENDSESSION:
    case WM_POWERBROADCAST:
    case WM_DEVICECHANGE: return TRUE;
    default: return 0;
    }
}

LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    // Every command but SW_HIDE counts as showing the window.
    bool show = nCmdShow != SW_HIDE;
    std::uint32_t previous = 0;
    if (!Succeeded(ChangeWindow(hWnd, proto::WindowField::Visible, show ? 1 : 0, nullptr, &previous))) return FALSE;
    // The message goes out on a real change alone. Showing a hidden window has previous 0, sends
    // WM_SHOWWINDOW and returns FALSE; showing it again sends nothing and returns TRUE.
    if ((previous != 0) != show) SendMessageA(hWnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    return previous != 0;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    proto::WindowInfo::Reply info{};
    // The thread's own windows are recognised first; for others, having a record is the proof.
    return hWnd != nullptr && (win32::cache::Own(hWnd) || win32::cache::Record(hWnd, info) == 0);
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    // Visible only when every ancestor is.
    for (int depth = 0; hWnd != nullptr && depth < 1000; ++depth) {
        proto::WindowInfo::Reply info{};
        if (win32::cache::Record(hWnd, info) != 0 || info.visible == 0) return FALSE;
        // The walk follows parents and not owners, so it ends at a top-level window, whose parent
        // is 0. The depth limit keeps the loop finite.
        hWnd = MakeWindow(info.parent);
    }
    return TRUE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    proto::WindowInfo::Reply info{};
    // This is the window's own flag; a disabled parent makes no difference here.
    return win32::cache::Record(hWnd, info) == 0 && info.enabled != 0;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    std::uint32_t was_enabled = 0;
    if (!Succeeded(ChangeWindow(hWnd, proto::WindowField::Enabled, bEnable ? 1 : 0, nullptr, &was_enabled)))
        return FALSE;
    // As in ShowWindow, the window hears of it just when the state changed. Disabling an enabled
    // window has was_enabled 1, sends WM_ENABLE with FALSE and returns FALSE.
    if ((was_enabled != 0) != (bEnable != 0)) SendMessageA(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return was_enabled == 0;  // nonzero: it was disabled
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    DWORD error = 0;
    LRESULT result = win32::user::Send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString), 0, 0, &error);
    // Both must hold: the message was delivered, and the procedure answered that it took the text.
    return Succeeded(error) && result != 0;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    proto::WindowInfo::Reply info{};
    std::string names;
    // The buffer is emptied first, so a caller that ignores the result still reads an empty string
    // after a failure.
    if (lpString != nullptr && nMaxCount > 0) lpString[0] = '\0';
    if (!Info(hWnd, info, &names)) return 0;
    // Another process's window is not asked: its title is read as it stands.
    if (info.process_id != win32::ProcessId()) return CopyText(TitleOf(names), lpString, nMaxCount);
    if (lpString == nullptr || nMaxCount <= 0) return 0;
    // Within the process the window is asked by message, so its procedure may answer with a text
    // other than the stored title. GetWindowTextLengthA makes the same choice, which keeps the two
    // in agreement.
    return static_cast<int>(SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                         reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthA(HWND hWnd) {
    proto::WindowInfo::Reply info{};
    std::string names;
    if (!Info(hWnd, info, &names)) return 0;
    if (info.process_id != win32::ProcessId()) return static_cast<int>(TitleOf(names).size());
    return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
    proto::WindowInfo::Reply info{};
    std::string names;
    if (!Info(hWnd, info, &names)) return 0;
    // The class's name is the part before the zero byte, the counterpart of TitleOf.
    return CopyText(names.substr(0, names.find('\0')), lpClassName, nMaxCount);
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    return Succeeded(ChangeWindow(hWnd, proto::WindowField::Foreground, 0));
}

HWND WINAPI GetParent(HWND hWnd) {
    proto::WindowInfo::Reply info{};
    if (!Info(hWnd, info)) return nullptr;
    // A child answers with its parent, a top-level window with its owner, and one that has neither
    // with NULL.
    return MakeWindow(info.parent != 0 ? info.parent : info.owner);
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
    if (lpClassName != nullptr && reinterpret_cast<std::uintptr_t>(lpClassName) < 0x10000) {
        ::SetLastError(ERROR_INVALID_PARAMETER);  // class atoms are not looked up here
        return nullptr;
    }
    // A null argument and an empty string look the same in these bytes; the two flags in the
    // request tell them apart.
    std::string names = std::string(lpClassName != nullptr ? lpClassName : "") + '\0' +
                        (lpWindowName != nullptr ? lpWindowName : "");
    proto::FindWindowByName::Reply reply{};
    if (!Succeeded(Call(proto::FindWindowByName{lpClassName != nullptr, lpWindowName != nullptr},
                        wire::AsBytes(names), &reply)))
        return nullptr;
    return MakeWindow(reply.window);
}

BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (lpEnumFunc == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (HWND hwnd : List(proto::WindowList::TopLevel, nullptr))
        if (!lpEnumFunc(hwnd, lParam)) break;
    return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    proto::WindowInfo::Reply info{};
    if (!Info(hWnd, info)) return 0;
    // The process id is written on success alone; after a failure the caller's variable is as it
    // was.
    if (lpdwProcessId != nullptr) *lpdwProcessId = info.process_id;
    return info.thread_id;
}

LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
    // A value this thread's window has already: the server has it too.
    std::uint32_t kept = 0;
    // A change of owner goes to the server even when the value looks the same. The last error is
    // cleared because 0 is also a valid previous value, and a caller can tell it from a failure by
    // GetLastError alone.
    if (win32::cache::Long(hWnd, nIndex, kept) && kept == static_cast<std::uint32_t>(dwNewLong) && nIndex != GWL_HWNDPARENT) {
        ::SetLastError(0);
        return static_cast<LONG>(kept);
    }
    // The third field is 1 to set the value and 0, as in GetWindowLongA, to read it.
    proto::WindowLong::Reply reply{};
    if (!Succeeded(Call(proto::WindowLong{Value(hWnd), nIndex, 1, static_cast<std::uint32_t>(dwNewLong)}, {},
                        &reply)))
        return 0;
    win32::cache::LongSet(hWnd, nIndex, static_cast<std::uint32_t>(dwNewLong));
    ::SetLastError(0);
    return static_cast<LONG>(reply.previous);
}

LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) {
    std::uint32_t kept = 0;
    if (win32::cache::Long(hWnd, nIndex, kept)) return static_cast<LONG>(kept);
    proto::WindowLong::Reply reply{};
    std::uint32_t begun = win32::cache::Begin();
    if (!Succeeded(Call(proto::WindowLong{Value(hWnd), nIndex, 0, 0}, {}, &reply))) return 0;
    win32::cache::KeepLong(begun, hWnd, nIndex, reply.previous);
    // Nothing was set, so the reply's previous value is the present one.
    return static_cast<LONG>(reply.previous);
}

}  // extern "C"
