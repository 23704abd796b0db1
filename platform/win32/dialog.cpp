// Dialogs: windows of the class "#32770" made from a template with their
// controls, modeless or in a modal loop of their own. The loop is an
// ordinary GetMessage loop, so messages other threads send keep arriving
// while it runs, also in a loop inside another.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "client.h"
#include "dialog.h"
#include "dialog_font.h"
#include "module_table.h"
#include "resource_lookup.h"
#include "user.h"

namespace {

struct DialogState {
    DLGPROC proc = nullptr;
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    UINT default_id = IDOK;
    HFONT font = nullptr;
    HFONT template_font = nullptr;  // made from the template, deleted with the dialog
    int base_x = dialog_font::kBaseUnitX;
    int base_y = dialog_font::kBaseUnitY;
};

struct Dialogs {
    std::mutex lock;
    std::map<HWND, DialogState> by_window;
};

Dialogs& TheDialogs() {
    static Dialogs* dialogs = new Dialogs;  // lives until the process ends
    return *dialogs;
}

// The state this thread's CreateWindowExA of a dialog gives its first message.
thread_local DialogState* t_creating = nullptr;
thread_local HWND t_focus = nullptr;

bool StateOf(HWND hwnd, DialogState& out) {
    Dialogs& dialogs = TheDialogs();
    std::lock_guard guard(dialogs.lock);
    auto it = dialogs.by_window.find(hwnd);
    if (it == dialogs.by_window.end()) return false;
    out = it->second;
    return true;
}

template <class F>
bool Change(HWND hwnd, F f) {
    Dialogs& dialogs = TheDialogs();
    std::lock_guard guard(dialogs.lock);
    auto it = dialogs.by_window.find(hwnd);
    if (it == dialogs.by_window.end()) return false;
    f(it->second);
    return true;
}

// The dialog's procedure answers these itself; the others through DWL_MSGRESULT.
bool AnswersDirectly(UINT msg) {
    return msg == WM_INITDIALOG || (msg >= WM_CTLCOLOREDIT && msg <= WM_CTLCOLORSTATIC) || msg == WM_CTLCOLORDLG ||
           msg == WM_COMPAREITEM;
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

bool IsPushButton(HWND hwnd, DWORD* style = nullptr) {
    char name[16] = {};
    GetClassNameA(hwnd, name, sizeof name);
    DWORD s = StyleOf(hwnd);
    if (style != nullptr) *style = s;
    return strcasecmp(name, "Button") == 0 && (s & BS_TYPEMASK) <= BS_DEFPUSHBUTTON;
}

bool IsWithinDialog(HWND dialog, HWND hwnd) {
    for (int depth = 0; hwnd != nullptr && depth < 64; ++depth) {
        if (hwnd == dialog) return true;
        if ((StyleOf(hwnd) & WS_CHILD) == 0) return false;
        hwnd = GetParent(hwnd);
    }
    return false;
}

// Presses the button `id` as Enter or Esc does; a disabled one beeps.
void PressFor(HWND dialog, UINT id) {
    HWND button = GetDlgItem(dialog, static_cast<int>(id));
    if (button != nullptr && !IsWindowEnabled(button)) {
        MessageBeep(0);
        return;
    }
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// The next control with WS_TABSTOP after `from` (or the first).
HWND NextTabStop(HWND dialog, HWND from) {
    std::vector<HWND> children = win32::user::ChildWindows(dialog);
    auto start = std::find(children.begin(), children.end(), from);
    std::size_t n = children.size();
    std::size_t first = start == children.end() ? 0 : static_cast<std::size_t>(start - children.begin()) + 1;
    for (std::size_t k = 0; k < n; ++k) {
        HWND child = children[(first + k) % n];
        DWORD style = StyleOf(child);
        if ((style & WS_TABSTOP) != 0 && (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0) return child;
    }
    return nullptr;
}

void Forget(HWND hwnd) {
    Dialogs& dialogs = TheDialogs();
    std::lock_guard guard(dialogs.lock);
    dialogs.by_window.erase(hwnd);
}

int Scale(int units, int base, int per) { return (units * base + per / 2) / per; }

// The font a template names (DS_SETFONT), at its point size on the screen.
HFONT TemplateFont(const rsrc::Dialog& d) {
    if ((d.header.style & DS_SETFONT) == 0 || d.header.point_size == 0) return nullptr;
    LOGFONTA font{};
    font.lfHeight = -((d.header.point_size * dialog_font::kDpi + 36) / 72);
    font.lfWeight = d.header.weight != 0 ? d.header.weight : FW_NORMAL;
    font.lfItalic = d.header.italic;
    font.lfCharSet = DEFAULT_CHARSET;
    std::snprintf(font.lfFaceName, sizeof font.lfFaceName, "%s", d.font.c_str());
    return CreateFontIndirectA(&font);
}

}  // namespace

namespace win32::user {

HWND CreateDialogFromTemplate(HINSTANCE instance, const rsrc::Dialog& d, HWND parent, DLGPROC proc, LPARAM param,
                              bool modal) {
    if (instance == nullptr) instance = GetModuleHandleA(nullptr);  // the program's own resources
    DialogState state;
    state.proc = proc;
    state.modal = modal;
    // The template's font is the machine's one dialog font; without one the
    // system font's units hold.
    if ((d.header.style & DS_SETFONT) == 0 || d.header.point_size == 0) {
        state.base_x = dialog_font::kSystemBaseUnitX;
        state.base_y = dialog_font::kSystemBaseUnitY;
    }
    DWORD style = d.header.style;
    DWORD ex_style = d.header.ex_style;
    if ((style & DS_MODALFRAME) != 0) ex_style |= WS_EX_DLGMODALFRAME;
    RECT client{0, 0, Scale(d.header.cx, state.base_x, 4), Scale(d.header.cy, state.base_y, 8)};
    RECT frame = FrameOf(style, ex_style);
    int width = client.right + frame.left + frame.right;
    int height = client.bottom + frame.top + frame.bottom;
    int x = Scale(d.header.x, state.base_x, 4);
    int y = Scale(d.header.y, state.base_y, 8);
    bool child = (style & WS_CHILD) != 0;
    if (!child && (style & DS_CENTER) != 0) {
        x = (dialog_font::kScreenWidth - width) / 2;
        y = (dialog_font::kScreenHeight - height) / 2;
    } else if (parent != nullptr) {
        POINT origin{x, y};
        if (!child) ClientToScreen(parent, &origin);
        x = origin.x;
        y = origin.y;
    }
    if (!child) {
        x = std::clamp(x, 0, std::max(0, dialog_font::kScreenWidth - width));
        y = std::clamp(y, 0, std::max(0, dialog_font::kScreenHeight - height));
    }
    const char* class_name = d.class_name.empty() ? "#32770" : d.class_name.c_str();
    DialogState* outer = std::exchange(t_creating, &state);
    HWND hwnd = CreateWindowExA(ex_style, class_name, d.caption.c_str(), style & ~WS_VISIBLE, x, y, width, height,
                                parent, nullptr, instance, nullptr);
    t_creating = outer;
    if (hwnd == nullptr) return nullptr;
    {
        Dialogs& dialogs = TheDialogs();
        std::lock_guard guard(dialogs.lock);
        dialogs.by_window[hwnd] = state;
    }
    SetWindowLongA(hwnd, DWL_DLGPROC, static_cast<LONG>(reinterpret_cast<std::uintptr_t>(proc)));
    HFONT font = TemplateFont(d);
    if (font != nullptr) {
        Change(hwnd, [&](DialogState& s) { s.template_font = font; });
        SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    for (const rsrc::DialogControl& c : d.controls) {
        DWORD control_style = c.header.style | WS_CHILD;
        HWND control = CreateWindowExA(
            c.header.ex_style, c.class_name.c_str(), c.text.c_str(), control_style,
            Scale(c.header.x, state.base_x, 4), Scale(c.header.y, state.base_y, 8), Scale(c.header.cx, state.base_x, 4),
            Scale(c.header.cy, state.base_y, 8), hwnd,
            reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(c.header.id)), instance, nullptr);
        if (control == nullptr) {
            if ((style & 0x10) != 0) continue;  // DS_NOFAILCREATE
            DestroyWindow(hwnd);
            Forget(hwnd);
            ::SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (font != nullptr) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if ((control_style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && strcasecmp(c.class_name.c_str(), "Button") == 0)
            Change(hwnd, [&](DialogState& s) { s.default_id = c.header.id; });
        if (c.header.image != 0) {
            // A picture of the module, else of the system; loaded once for
            // every dialog that shows it.
            LPCSTR image = MAKEINTRESOURCEA(c.header.image);
            bool bitmap = (control_style & SS_TYPEMASK) == SS_BITMAP;
            HANDLE loaded = LoadImageA(instance, image, bitmap ? IMAGE_BITMAP : IMAGE_ICON, 0, 0, LR_SHARED);
            if (loaded == nullptr && !bitmap) loaded = LoadIconA(nullptr, image);
            if (loaded != nullptr)
                SendMessageA(control, STM_SETIMAGE, bitmap ? IMAGE_BITMAP : IMAGE_ICON, reinterpret_cast<LPARAM>(loaded));
        }
    }
    HWND first = NextTabStop(hwnd, nullptr);
    if (SendMessageA(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) != 0 && first != nullptr)
        SetFocus(first);
    if (!IsWindow(hwnd)) {  // its procedure destroyed it
        Forget(hwnd);
        return nullptr;
    }
    if ((style & WS_VISIBLE) != 0) ShowWindow(hwnd, SW_SHOWNORMAL);
    return hwnd;
}

bool LoadDialogTemplate(HINSTANCE instance, LPCSTR name, rsrc::Dialog& out) {
    if (reinterpret_cast<std::uintptr_t>(name) >= 0x10000) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);  // templates are named by number
        return false;
    }
    std::shared_ptr<const std::string> section = win32::ModuleResources(instance);
    rsrc::Table table;
    rsrc::Entry entry;
    if (section == nullptr ||
        !table.Open(reinterpret_cast<const std::uint8_t*>(section->data()), section->size()) ||
        !win32::FindResourceEntry(table, rsrc::kDialog, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name)),
                                  win32::ThreadLanguage(), entry)) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    if (!rsrc::ReadDialog(table.bytes(entry), entry.size, out)) {
        ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    return true;
}

INT_PTR RunModal(HWND hwnd, HWND owner) {
    if (hwnd == nullptr) return -1;
    bool reenable = owner != nullptr && IsWindowEnabled(owner);
    if (reenable) EnableWindow(owner, FALSE);
    DialogState state;
    // One ended already in WM_INITDIALOG is never shown.
    if (StateOf(hwnd, state) && !state.ended) ShowWindow(hwnd, SW_SHOWNORMAL);
    MSG msg;
    while (StateOf(hwnd, state) && !state.ended && IsWindow(hwnd)) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // WM_QUIT ends the loop and stays for the loop outside.
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!IsDialogMessageA(hwnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    INT_PTR result = StateOf(hwnd, state) && state.ended ? state.result : -1;
    if (reenable) EnableWindow(owner, TRUE);
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    Forget(hwnd);
    return result;
}

}  // namespace win32::user

extern "C" {

LRESULT WINAPI DefDlgProcA(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
    DialogState state;
    if (!StateOf(hDlg, state) && t_creating != nullptr) state = *t_creating;
    if (state.proc != nullptr) {
        INT_PTR answer = 0;
        try {
            answer = state.proc(hDlg, Msg, wParam, lParam);
        } catch (...) {
            answer = 0;
        }
        if (answer != 0) return AnswersDirectly(Msg) ? answer : GetWindowLongA(hDlg, DWL_MSGRESULT);
    }
    switch (Msg) {
    case WM_INITDIALOG: return FALSE;
    case WM_CLOSE:
        // Closing a dialog is its Cancel.
        PostMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
        return 0;
    case DM_GETDEFID: return MAKELONG(static_cast<WORD>(state.default_id), DC_HASDEFID);
    case DM_SETDEFID: {
        HWND old_button = GetDlgItem(hDlg, static_cast<int>(state.default_id));
        HWND new_button = GetDlgItem(hDlg, static_cast<int>(wParam));
        if (old_button != nullptr && IsPushButton(old_button)) SendMessageA(old_button, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        if (new_button != nullptr && IsPushButton(new_button))
            SendMessageA(new_button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        Change(hDlg, [&](DialogState& s) { s.default_id = static_cast<UINT>(wParam); });
        return TRUE;
    }
    case WM_SETFONT: Change(hDlg, [&](DialogState& s) { s.font = reinterpret_cast<HFONT>(wParam); }); return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(state.font);
    case WM_NCDESTROY: {
        Dialogs& dialogs = TheDialogs();
        std::lock_guard guard(dialogs.lock);
        // A modal dialog's record stays until its loop has read the result.
        auto it = dialogs.by_window.find(hDlg);
        if (it == dialogs.by_window.end()) return 0;
        if (it->second.template_font != nullptr) DeleteObject(it->second.template_font);
        it->second.template_font = nullptr;
        if (!it->second.modal) dialogs.by_window.erase(it);
        return 0;
    }
    default: return DefWindowProcA(hDlg, Msg, wParam, lParam);
    }
}

HWND WINAPI CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    rsrc::Dialog d;
    if (!win32::user::LoadDialogTemplate(hInstance, lpTemplateName, d)) return nullptr;
    return win32::user::CreateDialogFromTemplate(hInstance, d, hWndParent, lpDialogFunc, dwInitParam, false);
}

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    rsrc::Dialog d;
    if (!win32::user::LoadDialogTemplate(hInstance, lpTemplateName, d)) return -1;
    HWND owner = hWndParent;
    while (owner != nullptr && (StyleOf(owner) & WS_CHILD) != 0) owner = GetParent(owner);
    HWND hwnd = win32::user::CreateDialogFromTemplate(hInstance, d, owner, lpDialogFunc, dwInitParam, true);
    return win32::user::RunModal(hwnd, owner);
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    DialogState state;
    if (!Change(hDlg, [&](DialogState& s) {
            s.ended = true;
            s.result = nResult;
            state = s;
        })) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A modal loop waiting in GetMessage wakes and ends; a modeless dialog hides.
    if (state.modal) PostMessageA(hDlg, WM_NULL, 0, 0);
    else ShowWindow(hDlg, SW_HIDE);
    return TRUE;
}

BOOL WINAPI IsDialogMessageA(HWND hDlg, LPMSG lpMsg) {
    if (hDlg == nullptr || lpMsg == nullptr || lpMsg->hwnd == nullptr || !IsWithinDialog(hDlg, lpMsg->hwnd))
        return FALSE;
    if (lpMsg->message == WM_KEYDOWN) {
        DialogState state;
        StateOf(hDlg, state);
        HWND focus = t_focus != nullptr && IsWithinDialog(hDlg, t_focus) ? t_focus : nullptr;
        switch (lpMsg->wParam) {
        case VK_RETURN: {
            DWORD style = 0;
            // A focused push button is the one Enter presses.
            if (focus != nullptr && focus != hDlg && IsPushButton(focus, &style))
                PressFor(hDlg, static_cast<UINT>(GetDlgCtrlID(focus)));
            else PressFor(hDlg, LOWORD(SendMessageA(hDlg, DM_GETDEFID, 0, 0)));
            return TRUE;
        }
        case VK_ESCAPE: PressFor(hDlg, IDCANCEL); return TRUE;
        case VK_TAB: {
            HWND next = NextTabStop(hDlg, focus);
            if (next != nullptr) SetFocus(next);
            return TRUE;
        }
        case VK_SPACE:
            if (focus != nullptr && focus != hDlg) {
                char name[16] = {};
                GetClassNameA(focus, name, sizeof name);
                if (strcasecmp(name, "Button") == 0) {
                    SendMessageA(focus, BM_CLICK, 0, 0);
                    return TRUE;
                }
            }
            break;
        default: break;
        }
    }
    TranslateMessage(lpMsg);
    DispatchMessageA(lpMsg);
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    for (HWND child : win32::user::ChildWindows(hDlg))
        if (GetDlgCtrlID(child) == nIDDlgItem) return child;
    ::SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd) { return GetWindowLongA(hWnd, GWL_ID); }

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr && SetWindowTextA(item, lpString);
}

UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
    if (lpString != nullptr && cchMax > 0) lpString[0] = '\0';
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? static_cast<UINT>(GetWindowTextA(item, lpString, cchMax)) : 0;
}

BOOL WINAPI SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
    char text[16];
    std::snprintf(text, sizeof text, bSigned ? "%d" : "%u", bSigned ? static_cast<int>(uValue) : uValue);
    return SetDlgItemTextA(hDlg, nIDDlgItem, text);
}

UINT WINAPI GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned) {
    char text[32] = {};
    GetDlgItemTextA(hDlg, nIDDlgItem, text, sizeof text);
    char* p = text;
    while (*p == ' ') ++p;
    char* end = nullptr;
    errno = 0;
    long long value = bSigned ? std::strtoll(p, &end, 10) : static_cast<long long>(std::strtoull(p, &end, 10));
    while (end != nullptr && *end == ' ') ++end;
    bool ok = end != p && end != nullptr && *end == '\0' && errno == 0 &&
              (bSigned ? value >= INT32_MIN && value <= INT32_MAX : (*p != '-' && value <= UINT32_MAX));
    if (lpTranslated != nullptr) *lpTranslated = ok;
    return ok ? static_cast<UINT>(value) : 0;
}

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? SendMessageA(item, Msg, wParam, lParam) : 0;
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    HWND item = GetDlgItem(hDlg, nIDButton);
    if (item == nullptr) return FALSE;
    SendMessageA(item, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    return static_cast<UINT>(SendDlgItemMessageA(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
    bool found = false;
    for (int id = nIDFirstButton; id <= nIDLastButton; ++id) {
        HWND item = GetDlgItem(hDlg, id);
        if (item == nullptr) continue;
        found = true;
        SendMessageA(item, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return found;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
    DialogState state;
    if (lpRect == nullptr || !StateOf(hDlg, state)) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    lpRect->left = Scale(lpRect->left, state.base_x, 4);
    lpRect->right = Scale(lpRect->right, state.base_x, 4);
    lpRect->top = Scale(lpRect->top, state.base_y, 8);
    lpRect->bottom = Scale(lpRect->bottom, state.base_y, 8);
    return TRUE;
}

LONG WINAPI GetDialogBaseUnits(void) {
    return MAKELONG(dialog_font::kSystemBaseUnitX, dialog_font::kSystemBaseUnitY);
}

HWND WINAPI SetFocus(HWND hWnd) {
    if (hWnd != nullptr && !IsWindow(hWnd)) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND previous = std::exchange(t_focus, hWnd);
    if (previous != hWnd) {
        if (previous != nullptr && IsWindow(previous)) SendMessageA(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
        if (hWnd != nullptr) SendMessageA(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    }
    return previous;
}

HWND WINAPI GetFocus(void) { return t_focus != nullptr && IsWindow(t_focus) ? t_focus : nullptr; }

}  // extern "C"
