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
    bool from_template = false;  // else its procedure is read from DWL_DLGPROC
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    UINT default_id = IDOK;
    HFONT font = nullptr;
    HFONT template_font = nullptr;  // made from the template, deleted with the dialog
    int base_x = dialog_font::kBaseUnitX;
    int base_y = dialog_font::kBaseUnitY;
    HWND focus = nullptr;  // the control that last had the focus
};

struct Dialogs {
    std::mutex lock;
    std::map<HWND, DialogState> by_window;
};

Dialogs& TheDialogs() {
    static Dialogs* dialogs = new Dialogs;  // lives until the process ends
    return *dialogs;
}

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

bool Reachable(HWND hwnd) {
    DWORD style = StyleOf(hwnd);
    return (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0;
}

// The dialog's controls in tab order: a child that holds controls of its
// own (WS_EX_CONTROLPARENT, a page in a sheet) stands for them.
void TabOrder(HWND parent, std::vector<HWND>& out, int depth = 0) {
    for (HWND child : win32::user::ChildWindows(parent)) {
        if (depth < 8 && (GetWindowLongA(child, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) != 0) {
            if (Reachable(child)) TabOrder(child, out, depth + 1);
            continue;
        }
        out.push_back(child);
    }
}

// The next (or previous) of `controls` that passes `fits`, after `from`,
// around the end: `from` itself when only it does, NULL when none does.
template <class F>
HWND Around(const std::vector<HWND>& controls, HWND from, bool previous, F fits) {
    std::size_t n = controls.size();
    auto at = std::find(controls.begin(), controls.end(), from);
    std::size_t start = at == controls.end() ? (previous ? 0 : n - 1) : static_cast<std::size_t>(at - controls.begin());
    for (std::size_t k = 1; k <= n; ++k) {
        std::size_t i = previous ? (start + n - k) % n : (start + k) % n;
        if (fits(controls[i])) return controls[i];
    }
    return nullptr;
}

bool IsRadio(HWND hwnd) {
    char name[16] = {};
    GetClassNameA(hwnd, name, sizeof name);
    DWORD kind = StyleOf(hwnd) & BS_TYPEMASK;
    return strcasecmp(name, "Button") == 0 && (kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON);
}

// Where the focus lands when it enters `control`: a radio button's group
// gives it to its checked button.
HWND FocusTarget(HWND control) {
    if (control == nullptr || !IsRadio(control)) return control;
    for (HWND member : win32::user::GroupOf(control))
        if (IsRadio(member) && Reachable(member) && SendMessageA(member, BM_GETCHECK, 0, 0) == BST_CHECKED)
            return member;
    return control;
}

// The focus moved by the dialog manager: an edit's text is selected whole.
void MoveFocus(HWND control) {
    if (control == nullptr) return;
    SetFocus(control);
    if ((SendMessageA(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0) SendMessageA(control, EM_SETSEL, 0, -1);
}

HWND FirstFocus(HWND dialog) { return FocusTarget(GetNextDlgTabItem(dialog, nullptr, FALSE)); }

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
    state.from_template = true;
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
    // A dialog inside another (a page) takes part in its tab order.
    if ((style & DS_CONTROL) != 0) ex_style |= WS_EX_CONTROLPARENT;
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
    // The procedure is the dialog's only once its window is made: it never
    // sees WM_NCCREATE or WM_CREATE.
    HWND hwnd = CreateWindowExA(ex_style, class_name, d.caption.c_str(), style & ~WS_VISIBLE, x, y, width, height,
                                parent, nullptr, instance, nullptr);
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
    // The controls are made on the machine in one request, then each gets
    // its creation messages and the dialog's font before the next.
    std::vector<NewWindowSpec> specs;
    for (const rsrc::DialogControl& c : d.controls)
        specs.push_back({c.header.ex_style, c.class_name.c_str(), c.text.c_str(), c.header.style | WS_CHILD,
                         Scale(c.header.x, state.base_x, 4), Scale(c.header.y, state.base_y, 8),
                         Scale(c.header.cx, state.base_x, 4), Scale(c.header.cy, state.base_y, 8), hwnd,
                         reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(c.header.id)), instance});
    std::vector<HWND> made = MakeWindows(specs);
    for (std::size_t i = 0; i < d.controls.size(); ++i) {
        const rsrc::DialogControl& c = d.controls[i];
        const NewWindowSpec& spec = specs[i];
        DWORD control_style = spec.style;
        HWND control = made[i] != nullptr
                           ? FinishWindow(made[i], spec)
                           : CreateWindowExA(spec.ex_style, spec.class_name, spec.text, spec.style, spec.x, spec.y,
                                             spec.width, spec.height, spec.parent, spec.menu, spec.instance, nullptr);
        if (control == nullptr) {
            if ((style & 0x10) != 0) continue;  // DS_NOFAILCREATE
            // The controls not made yet never were: they go without a message.
            for (std::size_t j = i + 1; j < made.size(); ++j)
                if (made[j] != nullptr) UnmakeWindow(made[j]);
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
    HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE);
    if (SendMessageA(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) != 0 && IsWindow(hwnd))
        MoveFocus(FocusTarget(first));
    if (!IsWindow(hwnd)) {  // its procedure destroyed it
        Forget(hwnd);
        return nullptr;
    }
    if ((style & WS_VISIBLE) != 0) ShowWindow(hwnd, SW_SHOWNORMAL);
    return hwnd;
}

namespace {

// A template's number: MAKEINTRESOURCE, or a name "#123" that spells one.
// The modules' resources are numbered, so any other name is not found.
bool TemplateNumber(LPCSTR name, std::uint32_t& number) {
    auto value = reinterpret_cast<std::uintptr_t>(name);
    if (value < 0x10000) {
        number = static_cast<std::uint32_t>(value);
        return true;
    }
    if (name[0] != '#' || name[1] < '0' || name[1] > '9') return false;
    number = 0;
    for (const char* p = name + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || number > 0xFFFF) return false;
        number = number * 10 + static_cast<std::uint32_t>(*p - '0');
    }
    return number <= 0xFFFF;
}

}  // namespace

bool LoadDialogTemplate(HINSTANCE instance, LPCSTR name, rsrc::Dialog& out) {
    std::uint32_t number = 0;
    if (!TemplateNumber(name, number)) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    std::shared_ptr<const std::string> section = win32::ModuleResources(instance);
    rsrc::Table table;
    rsrc::Entry entry;
    if (section == nullptr ||
        !table.Open(reinterpret_cast<const std::uint8_t*>(section->data()), section->size()) ||
        !win32::FindResourceEntry(table, rsrc::kDialog, number, win32::ThreadLanguage(), entry)) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    if (!rsrc::ReadDialog(table.bytes(entry), entry.size, out)) {
        ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    return true;
}

std::vector<HWND> GroupOf(HWND control) {
    HWND parent = GetParent(control);
    std::vector<HWND> siblings = parent != nullptr ? ChildWindows(parent) : std::vector<HWND>{};
    auto me = std::find(siblings.begin(), siblings.end(), control);
    if (me == siblings.end()) return {control};
    auto first = me;
    while (first != siblings.begin() && (StyleOf(*first) & WS_GROUP) == 0) --first;
    auto last = me + 1;
    while (last != siblings.end() && (StyleOf(*last) & WS_GROUP) == 0) ++last;
    return {first, last};
}

bool IsDialogWindow(HWND hwnd) {
    DialogState state;
    return hwnd != nullptr && StateOf(hwnd, state);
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
    // Any window of the dialog class keeps the dialog manager's state, also
    // one made with CreateWindowExA; a template's dialog gets its procedure
    // once its window is made.
    if (!StateOf(hDlg, state) && Msg != WM_NCDESTROY) {
        Dialogs& dialogs = TheDialogs();
        std::lock_guard guard(dialogs.lock);
        dialogs.by_window.try_emplace(hDlg);
    }
    if (!state.from_template)
        state.proc = reinterpret_cast<DLGPROC>(static_cast<std::uintptr_t>(GetWindowLongA(hDlg, DWL_DLGPROC)));
    if (state.proc != nullptr) {
        INT_PTR answer = 0;
        try {
            answer = state.proc(hDlg, Msg, wParam, lParam);
        } catch (...) {
            answer = 0;
        }
        // The dialog manager lets its state go whatever the procedure answered.
        if (answer != 0 && Msg != WM_NCDESTROY)
            return AnswersDirectly(Msg) ? answer : GetWindowLongA(hDlg, DWL_MSGRESULT);
    }
    switch (Msg) {
    case WM_NCCREATE: return TRUE;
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
    case WM_NEXTDLGCTL: {
        // lParam's low word set: wParam is the control; else the next
        // (wParam 0) or previous tab stop from the focus.
        HWND to = LOWORD(lParam) != 0 ? reinterpret_cast<HWND>(wParam)
                                      : FocusTarget(GetNextDlgTabItem(hDlg, GetFocus(), wParam != 0));
        if (to != nullptr && IsWithinDialog(hDlg, to)) MoveFocus(to);
        return 0;
    }
    case WM_SETFOCUS: {
        // The dialog hands the focus on to the control that had it last,
        // else to its first.
        HWND to = state.focus != nullptr && IsWindow(state.focus) && IsWithinDialog(hDlg, state.focus) &&
                          Reachable(state.focus)
                      ? state.focus
                      : FirstFocus(hDlg);
        if (to != nullptr && to != hDlg) MoveFocus(to);
        return 0;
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
        // The control the key went to keeps the keys it asks for, told
        // which message it is.
        HWND target = lpMsg->hwnd != hDlg ? lpMsg->hwnd : nullptr;
        UINT code = target != nullptr ? static_cast<UINT>(SendMessageA(target, WM_GETDLGCODE, lpMsg->wParam,
                                                                       reinterpret_cast<LPARAM>(lpMsg)))
                                      : 0;
        bool wants_all = (code & DLGC_WANTALLKEYS) != 0;
        switch (lpMsg->wParam) {
        case VK_RETURN: {
            if (wants_all) break;
            // A focused push button is the one Enter presses.
            if ((code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0)
                PressFor(hDlg, static_cast<UINT>(GetDlgCtrlID(target)));
            else PressFor(hDlg, LOWORD(SendMessageA(hDlg, DM_GETDEFID, 0, 0)));
            return TRUE;
        }
        case VK_ESCAPE:
            if (wants_all) break;
            PressFor(hDlg, IDCANCEL);
            return TRUE;
        case VK_TAB:
            if (wants_all || (code & DLGC_WANTTAB) != 0) break;
            SendMessageA(hDlg, WM_NEXTDLGCTL, 0, 0);
            return TRUE;
        case VK_SPACE:
            if ((code & DLGC_BUTTON) != 0) {
                SendMessageA(target, BM_CLICK, 0, 0);
                return TRUE;
            }
            break;
        default: break;
        }
    }
    TranslateMessage(lpMsg);
    DispatchMessageA(lpMsg);
    return TRUE;
}

HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    std::vector<HWND> controls;
    TabOrder(hDlg, controls);
    auto tab_stop = [](HWND hwnd) { return (StyleOf(hwnd) & WS_TABSTOP) != 0 && Reachable(hwnd); };
    HWND found = Around(controls, hCtl, bPrevious != 0, tab_stop);
    return found != nullptr ? found : hCtl;
}

HWND WINAPI GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    if (hCtl == nullptr || !IsWithinDialog(hDlg, hCtl)) {
        std::vector<HWND> controls;
        TabOrder(hDlg, controls);
        if (controls.empty()) return nullptr;
        hCtl = controls.front();
    }
    HWND found = Around(win32::user::GroupOf(hCtl), hCtl, bPrevious != 0, Reachable);
    return found != nullptr ? found : hCtl;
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
    // The dialogs around the control remember it for their next focus.
    for (HWND up = hWnd; up != nullptr && (StyleOf(up) & WS_CHILD) != 0;) {
        up = GetParent(up);
        Change(up, [&](DialogState& s) { s.focus = hWnd; });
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
