// Property sheets and their tab control. A sheet is a dialog made from a
// template built here: the tab control, the pages' area and the buttons OK,
// Cancel, Apply and Help. Its pages are child dialogs of their own
// templates, made when first shown; they hear of activation, apply, cancel
// and help through WM_NOTIFY with PSN_ codes and answer through their result.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dialog.h"
#include "dialog_font.h"
#include "user.h"

namespace {

// ---- the tab control ----

constexpr int kTabHeight = 18;    // pixels of the row of tabs
constexpr int kTabPadding = 12;   // beside a tab's text

struct Tab {
    std::string text;
    LPARAM param = 0;
};

struct Tabs {
    std::vector<Tab> items;
    // Index of the selected tab in items, or -1 for none. Inserting and deleting adjust it so that
    // it stays on the same tab.
    int current = -1;
};

// One map serves every tab control in the process, so its lock is needed for each access,
// whichever window is meant.
struct TabControls {
    std::mutex lock;
    std::map<HWND, Tabs> by_window;
};

TabControls& TheTabs() {
    static TabControls* tabs = new TabControls;  // lives until the process ends
    return *tabs;
}

// Runs f on the window's record with the lock held and returns its result by value. A window not
// seen before gets an empty record. The mutex is not recursive, so f must not call WithTabs again
// or send a message; callers publish and notify after this returns.
template <class F>
auto WithTabs(HWND hwnd, F f) {
    TabControls& tabs = TheTabs();
    std::lock_guard guard(tabs.lock);
    return f(tabs.by_window[hwnd]);
}

int TabWidth(const std::string& text) {
    return static_cast<int>(text.size()) * dialog_font::kAveCharWidth + kTabPadding;
}

// The left edges of the tabs and the right edge of the last.
std::vector<int> Edges(const Tabs& t) {
    // For n tabs there are n + 1 entries, so tab i covers edges[i] up to but not including edges[i
    // + 1]. Widths of 42 and 30 give 0, 42, 72; a control without tabs gives just 0.
    std::vector<int> edges{0};
    for (const Tab& tab : t.items) edges.push_back(edges.back() + TabWidth(tab.text));
    return edges;
}

// Quotes and backslashes get a backslash before them, so a tab text holding commas or quotes can
// still be told apart in the published list: a"b becomes "a\"b".
std::string QuoteTab(const std::string& text) {
    std::string q = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') q += '\\';
        q += ch;
    }
    return q + "\"";
}

// Every change to the tabs ends with a call here. The text is built under the lock but published
// after it is released. A control without tabs reads: tabs 0 item(s) selected -1 edges 0.
void PublishTabs(HWND hwnd) {
    std::string state = WithTabs(hwnd, [](Tabs& t) {
        std::string s = "tabs " + std::to_string(t.items.size()) + " item(s)";
        for (std::size_t i = 0; i < t.items.size(); ++i) s += (i == 0 ? " " : ",") + QuoteTab(t.items[i].text);
        s += " selected " + std::to_string(t.current) + " edges";
        std::vector<int> edges = Edges(t);
        for (std::size_t i = 0; i < edges.size(); ++i) s += (i == 0 ? " " : ",") + std::to_string(edges[i]);
        return s;
    });
    win32::user::PublishState(hwnd, state);
}

// The message is sent, not posted, so the header on the stack outlives its use and the parent's
// answer comes back. Call it without the tabs lock: the parent may send TCM_ messages to this
// control while it handles the notification.
LRESULT NotifyParent(HWND hwnd, UINT code) {
    NMHDR header{hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), code};
    return SendMessageA(GetParent(hwnd), WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

}  // namespace

namespace win32::user {

LRESULT CALLBACK TabControlProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto index = static_cast<int>(wparam);
    switch (msg) {
    case WM_CREATE: PublishTabs(hwnd); return 0;
    // The record is erased directly under the lock, because a handle can be used again for a later
    // window, which must not inherit these tabs.
    case WM_NCDESTROY: {
        TabControls& tabs = TheTabs();
        std::lock_guard guard(tabs.lock);
        tabs.by_window.erase(hwnd);
        return 0;
    }
    case TCM_GETITEMCOUNT: return WithTabs(hwnd, [](Tabs& t) { return static_cast<LRESULT>(t.items.size()); });
    case TCM_INSERTITEMA: {
        const auto* item = reinterpret_cast<const TCITEMA*>(lparam);
        if (item == nullptr || index < 0) return -1;
        Tab tab;
        if ((item->mask & TCIF_TEXT) != 0 && item->pszText != nullptr) tab.text = item->pszText;
        if ((item->mask & TCIF_PARAM) != 0) tab.param = item->lParam;
        LRESULT at = WithTabs(hwnd, [&](Tabs& t) {
            // An index past the end appends: index 9 in a control of two tabs inserts at 2, and 2
            // is the answer.
            std::size_t where = std::min(static_cast<std::size_t>(index), t.items.size());
            t.items.insert(t.items.begin() + static_cast<std::ptrdiff_t>(where), tab);
            // A tab put at or before the selected one pushes it right: with 1 selected, inserting
            // at 1 makes it 2, inserting at 2 leaves it. With nothing selected, -1 is below every
            // position and stays.
            if (t.current >= static_cast<int>(where)) ++t.current;
            return static_cast<LRESULT>(where);
        });
        PublishTabs(hwnd);
        return at;
    }
    case TCM_DELETEITEM: {
        LRESULT done = WithTabs(hwnd, [&](Tabs& t) -> LRESULT {
            if (index < 0 || static_cast<std::size_t>(index) >= t.items.size()) return FALSE;
            t.items.erase(t.items.begin() + index);
            // Deleting the selected tab leaves none selected, and no neighbour takes over.
            // Deleting one before it shifts the index: with 3 selected, deleting 1 makes it 2.
            if (t.current == index) t.current = -1;
            else if (t.current > index) --t.current;
            return TRUE;
        });
        PublishTabs(hwnd);
        return done;
    }
    case TCM_GETITEMA: {
        auto* item = reinterpret_cast<TCITEMA*>(lparam);
        if (item == nullptr) return FALSE;
        return WithTabs(hwnd, [&](Tabs& t) -> LRESULT {
            if (index < 0 || static_cast<std::size_t>(index) >= t.items.size()) return FALSE;
            const Tab& tab = t.items[static_cast<std::size_t>(index)];
            if ((item->mask & TCIF_PARAM) != 0) item->lParam = tab.param;
            if ((item->mask & TCIF_TEXT) != 0 && item->pszText != nullptr && item->cchTextMax > 0) {
                // cchTextMax counts the closing zero, so a size of 4 turns "General" into "Gen".
                // The check for a size above zero keeps the subtraction from going negative.
                std::size_t n = std::min(tab.text.size(), static_cast<std::size_t>(item->cchTextMax - 1));
                tab.text.copy(item->pszText, n);
                item->pszText[n] = '\0';
            }
            return TRUE;
        });
    }
    case TCM_GETITEMRECT: {
        auto* rect = reinterpret_cast<RECT*>(lparam);
        if (rect == nullptr) return FALSE;
        return WithTabs(hwnd, [&](Tabs& t) -> LRESULT {
            if (index < 0 || static_cast<std::size_t>(index) >= t.items.size()) return FALSE;
            std::vector<int> edges = Edges(t);
            *rect = {edges[static_cast<std::size_t>(index)], 0, edges[static_cast<std::size_t>(index) + 1], kTabHeight};
            return TRUE;
        });
    }
    case TCM_GETCURSEL: return WithTabs(hwnd, [](Tabs& t) { return static_cast<LRESULT>(t.current); });
    case TCM_SETCURSEL: {
        // Set by the program: no notification.
        LRESULT previous = WithTabs(hwnd, [&](Tabs& t) -> LRESULT {
            // A bad index leaves the selection alone. The answer -1 can thus mean either that or
            // that no tab was selected before.
            if (index < 0 || static_cast<std::size_t>(index) >= t.items.size()) return -1;
            return std::exchange(t.current, index);
        });
        PublishTabs(hwnd);
        return previous;
    }
    case TCM_ADJUSTRECT: {
        // FALSE: the window's rectangle to its display area; TRUE: back.
        auto* rect = reinterpret_cast<RECT*>(lparam);
        if (rect == nullptr) return 0;
        // The sign turns one set of offsets into both directions. With FALSE, the rectangle 0, 0,
        // 200, 100 becomes 4, 20, 196, 96; with TRUE that one becomes 0, 0, 200, 100 again.
        int sign = wparam != 0 ? -1 : 1;
        rect->left += 4 * sign;
        rect->right -= 4 * sign;
        rect->top += (kTabHeight + 2) * sign;
        rect->bottom -= 4 * sign;
        return 0;
    }
    case WM_LBUTTONDOWN: {
        // A click on another tab: the parent may keep the old one.
        int x = static_cast<short>(LOWORD(lparam));
        // The coordinates are signed 16-bit halves: read as unsigned, a point just above the
        // window would become a large positive number instead of -1.
        int y = static_cast<short>(HIWORD(lparam));
        int hit = WithTabs(hwnd, [&](Tabs& t) {
            std::vector<int> edges = Edges(t);
            if (y < 0 || y >= kTabHeight) return -1;
            for (std::size_t i = 0; i + 1 < edges.size(); ++i)
                if (x >= edges[i] && x < edges[i + 1]) return static_cast<int>(i) == t.current ? -1 : static_cast<int>(i);
            return -1;
        });
        // Here -1 stands for a click beside the tabs as well as one on the tab already selected;
        // neither tells the parent anything.
        if (hit < 0) return 0;
        // Asked before the selection changes, so the parent still finds the old tab through
        // TCM_GETCURSEL. Any answer but 0 keeps that tab.
        if (NotifyParent(hwnd, TCN_SELCHANGING) != 0) return 0;
        WithTabs(hwnd, [&](Tabs& t) {
            // The lock was free while the parent answered, and it may have deleted tabs meanwhile,
            // so the index is checked again.
            if (static_cast<std::size_t>(hit) < t.items.size()) t.current = hit;
        });
        PublishTabs(hwnd);
        // Sent only once the new index is stored: the sheet reads it back with TCM_GETCURSEL to
        // learn which page to show.
        NotifyParent(hwnd, TCN_SELCHANGE);
        return 0;
    }
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

}  // namespace win32::user

namespace {

// ---- sheets ----

struct Sheet {
    PROPSHEETHEADERA header{};
    std::string caption;
    std::vector<PROPSHEETPAGEA> pages;  // fixed once made: a page's WM_INITDIALOG points into it
    // Runs parallel to pages: the same index gives a page and its window, with null for a page
    // that has not been made yet.
    std::vector<HWND> windows;
    int current = -1;
    bool modeless = false;
    // These two flags keep a repeated or nested WM_INITDIALOG from filling the tabs twice or
    // calling the program's callback twice.
    bool initialized = false;
    bool called_back = false;
    // Set once OK was accepted or Cancel pressed. A modeless sheet stays open then, and
    // PSM_GETCURRENTPAGEHWND answers null, which tells the program to destroy it.
    bool ended = false;
    HWND tabs = nullptr;
};

// The map owns the sheets. A key is a window handle, or for a short time the record's own address
// while its window is being created.
struct Sheets {
    std::mutex lock;
    std::map<HWND, std::unique_ptr<Sheet>> by_window;
};

Sheets& TheSheets() {
    static Sheets* sheets = new Sheets;  // lives until the process ends
    return *sheets;
}

// The pointer is used after the lock is released, since pages send messages back to the sheet
// while it waits for them. It stays good until the window's WM_NCDESTROY erases the record.
Sheet* SheetOf(HWND hwnd) {
    Sheets& sheets = TheSheets();
    std::lock_guard guard(sheets.lock);
    auto it = sheets.by_window.find(hwnd);
    return it == sheets.by_window.end() ? nullptr : it->second.get();
}

// A text given as a string resource's number or as a pointer.
std::string TextOf(HINSTANCE instance, LPCSTR text) {
    if (text == nullptr) return {};
    // Values below 0x10000 cannot be real pointers and are resource numbers, as MAKEINTRESOURCE
    // makes them.
    if (reinterpret_cast<std::uintptr_t>(text) >= 0x10000) return text;
    char buffer[256] = {};
    LoadStringA(instance, static_cast<UINT>(reinterpret_cast<std::uintptr_t>(text)), buffer, sizeof buffer);
    return buffer;
}

bool PageTemplate(const PROPSHEETPAGEA& page, rsrc::Dialog& d) {
    return win32::user::LoadDialogTemplate(page.hInstance, page.pszTemplate, d);
}

// A page not yet made counts as answering 0, which callers read as no objection, so pages never
// visited cannot block a change and need no check by the caller. The answer is what the page's
// dialog left as its message result.
LRESULT NotifyPage(HWND sheet, HWND page, UINT code, LPARAM lparam = 0) {
    if (page == nullptr) return 0;
    PSHNOTIFY notify{{sheet, 0, code}, lparam};
    return SendMessageA(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

// The pages' area in the sheet's client coordinates.
RECT PageArea(HWND sheet, const Sheet& s) {
    RECT area{};
    GetWindowRect(s.tabs, &area);
    POINT corner{area.left, area.top};
    // Only the corner is converted from screen to client coordinates; width and height are carried
    // over. The tab control then takes off its row of tabs and its borders.
    ScreenToClient(sheet, &corner);
    area = {corner.x, corner.y, corner.x + (area.right - area.left), corner.y + (area.bottom - area.top)};
    SendMessageA(s.tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    return area;
}

// Makes the window at the first request and returns the same one afterwards. The index must be in
// range, which Activate checks. After a failure the slot stays null, so the next activation tries
// again.
HWND MakePage(HWND sheet, Sheet& s, int index) {
    auto at = static_cast<std::size_t>(index);
    if (s.windows[at] != nullptr) return s.windows[at];
    PROPSHEETPAGEA& page = s.pages[at];
    rsrc::Dialog d;
    if (!PageTemplate(page, d)) return nullptr;
    // Page templates are often written as popups with a caption. Those styles would clash with
    // WS_CHILD, and WS_VISIBLE is dropped so that the page stays hidden until it has accepted
    // PSN_SETACTIVE.
    d.header.style = (d.header.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE)) | WS_CHILD;
    d.header.x = 0;
    d.header.y = 0;
    if ((page.dwFlags & PSP_USECALLBACK) != 0 && page.pfnCallback != nullptr) page.pfnCallback(nullptr, 2, &page);
    HWND hwnd = win32::user::CreateDialogFromTemplate(page.hInstance, d, sheet, page.pfnDlgProc,
                                                      reinterpret_cast<LPARAM>(&page), false);
    if (hwnd == nullptr) return nullptr;
    RECT area = PageArea(sheet, s);
    MoveWindow(hwnd, area.left, area.top, area.right - area.left, area.bottom - area.top, FALSE);
    s.windows[at] = hwnd;
    return hwnd;
}

// The Help button exists only if the sheet's header asked for it; it is then enabled or greyed to
// suit the page being shown.
void ShowHelpButton(HWND sheet, HWND page_window, const PROPSHEETPAGEA& page) {
    HWND help = GetDlgItem(sheet, IDHELP);
    if (help == nullptr || page_window == nullptr) return;
    EnableWindow(help, (page.dwFlags & PSP_HASHELP) != 0);
}

// Makes page `index` the shown one; false when a page kept the old one.
bool Activate(HWND sheet, Sheet& s, int index, bool ask_current) {
    if (index < 0 || static_cast<std::size_t>(index) >= s.pages.size()) return false;
    if (index == s.current) return true;
    HWND old_window = s.current >= 0 ? s.windows[static_cast<std::size_t>(s.current)] : nullptr;
    // ask_current is false where the question was already put, as after TCN_SELCHANGING, or must
    // not be put again, as when ApplyAll brings up a page that refused.
    if (ask_current && old_window != nullptr && NotifyPage(sheet, old_window, PSN_KILLACTIVE) != 0) {
        // The tab may already show the new choice, so it is set back to the page that stays.
        // TCM_SETCURSEL sends no notification, so this cannot loop back here.
        SendMessageA(s.tabs, TCM_SETCURSEL, static_cast<WPARAM>(s.current), 0);
        return false;
    }
    // The new page is made and asked before the old one is hidden, so a failure or a refusal with
    // -1 leaves the old page on screen and current unchanged.
    HWND window = MakePage(sheet, s, index);
    if (window == nullptr || NotifyPage(sheet, window, PSN_SETACTIVE) == -1) {
        if (s.current >= 0) SendMessageA(s.tabs, TCM_SETCURSEL, static_cast<WPARAM>(s.current), 0);
        return false;
    }
    if (old_window != nullptr) ShowWindow(old_window, SW_HIDE);
    s.current = index;
    SendMessageA(s.tabs, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    ShowWindow(window, SW_SHOW);
    ShowHelpButton(sheet, window, s.pages[static_cast<std::size_t>(index)]);
    return true;
}

// A modal sheet closes with the result, 1 for OK and 0 for Cancel. A modeless one is only marked
// as ended, and its program destroys the window.
void End(HWND sheet, Sheet& s, INT_PTR result) {
    s.ended = true;
    if (!s.modeless) EndDialog(sheet, result);
}

// Apply: every made page, in order; false when one refused.
bool ApplyAll(HWND sheet, Sheet& s, bool closing) {
    HWND current = s.current >= 0 ? s.windows[static_cast<std::size_t>(s.current)] : nullptr;
    // The shown page checks its input first; if it objects, no page is told to apply. The loop
    // then skips pages without a window, since the user cannot have changed them.
    if (current != nullptr && NotifyPage(sheet, current, PSN_KILLACTIVE) != 0) return false;
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
        if (s.windows[i] == nullptr) continue;
        // The last argument tells the page whether OK is closing the sheet (TRUE) or Apply is
        // keeping it open (FALSE).
        LRESULT answer = NotifyPage(sheet, s.windows[i], PSN_APPLY, closing ? TRUE : FALSE);
        if (answer == PSNRET_INVALID || answer == PSNRET_INVALID_NOCHANGEPAGE) {
            Activate(sheet, s, static_cast<int>(i), false);
            return false;
        }
    }
    return true;
}

// A dialog procedure's own return value only says that the message was handled; the sender's
// answer has to be left in DWL_MSGRESULT.
BOOL Answer(HWND hwnd, LRESULT result) {
    SetWindowLongA(hwnd, DWL_MSGRESULT, static_cast<LONG>(result));
    return TRUE;
}

void Initialize(HWND hwnd, Sheet& s) {
    // Set before anything else, because the work below sends messages and creates pages, and an
    // initialization arriving meanwhile must not start over.
    s.initialized = true;
    s.tabs = GetDlgItem(hwnd, ID_SHEET_TABS);
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
        const PROPSHEETPAGEA& page = s.pages[i];
        std::string title;
        if ((page.dwFlags & PSP_USETITLE) != 0) title = TextOf(page.hInstance, page.pszTitle);
        rsrc::Dialog d;
        // Without PSP_USETITLE, or when that title is empty, the tab takes the caption of the
        // page's template.
        if (title.empty() && PageTemplate(page, d)) title = d.caption;
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = title.data();
        // Tabs go in at the page's own index, so tab i is always page i; the handling of
        // TCN_SELCHANGE relies on it.
        SendMessageA(s.tabs, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
    }
    HWND apply = GetDlgItem(hwnd, ID_APPLY_NOW);
    if (apply != nullptr) EnableWindow(apply, FALSE);
    // A start page out of range falls back to the first: 5 with three pages gives 0. If that page
    // refuses, the loop below tries the pages in order until one becomes current.
    UINT start = s.header.nStartPage < s.pages.size() ? s.header.nStartPage : 0;
    if (!Activate(hwnd, s, static_cast<int>(start), false)) {
        for (std::size_t i = 0; i < s.pages.size() && s.current < 0; ++i) Activate(hwnd, s, static_cast<int>(i), false);
    }
}

INT_PTR CALLBACK SheetProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_INITDIALOG) {
        auto* s = reinterpret_cast<Sheet*>(lparam);
        // The record must already be filed under this handle, which FirstSheetProc does just
        // before calling here.
        if (s == nullptr || SheetOf(hwnd) != s) return FALSE;
        if (s->initialized) return TRUE;
        if (!s->called_back) {
            s->called_back = true;
            if ((s->header.dwFlags & PSH_USECALLBACK) != 0 && s->header.pfnCallback != nullptr) {
                LONG before = GetWindowLongA(hwnd, GWL_WNDPROC);
                s->header.pfnCallback(hwnd, PSCB_INITIALIZED, 0);
                // The callback took the window over: its procedure sees the
                // initialization and passes it on to the sheet's own.
                LONG after = GetWindowLongA(hwnd, GWL_WNDPROC);
                if (after != before) {
                    // This WM_INITDIALOG was delivered to the old procedure, so the new one has to
                    // be called by hand. When it passes the message on, called_back is set and the
                    // inner call goes straight to Initialize; if it does not, the next line makes
                    // up for it.
                    LRESULT r = CallWindowProcA(reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(after)), hwnd,
                                                WM_INITDIALOG, wparam, lparam);
                    if (!s->initialized) Initialize(hwnd, *s);
                    return static_cast<INT_PTR>(r);
                }
            }
        }
        Initialize(hwnd, *s);
        return TRUE;
    }
    Sheet* s = SheetOf(hwnd);
    if (s == nullptr) return FALSE;
    switch (msg) {
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lparam);
        if (header == nullptr || header->hwndFrom != s->tabs) return FALSE;
        if (header->code == TCN_SELCHANGING) {
            HWND current = s->current >= 0 ? s->windows[static_cast<std::size_t>(s->current)] : nullptr;
            return Answer(hwnd, NotifyPage(hwnd, current, PSN_KILLACTIVE) != 0 ? TRUE : FALSE);
        }
        // The old page already agreed during TCN_SELCHANGING, so it is not asked twice. If the new
        // page refuses, Activate puts the tab back.
        if (header->code == TCN_SELCHANGE)
            Activate(hwnd, *s, static_cast<int>(SendMessageA(s->tabs, TCM_GETCURSEL, 0, 0)), false);
        return Answer(hwnd, 0);
    }
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDOK:
            if (ApplyAll(hwnd, *s, true)) End(hwnd, *s, 1);
            return TRUE;
        case IDCANCEL:
            for (HWND page : s->windows) NotifyPage(hwnd, page, PSN_RESET);
            End(hwnd, *s, 0);
            return TRUE;
        case ID_APPLY_NOW:
            if (ApplyAll(hwnd, *s, false)) EnableWindow(GetDlgItem(hwnd, ID_APPLY_NOW), FALSE);
            return TRUE;
        case IDHELP:
            if (s->current >= 0) NotifyPage(hwnd, s->windows[static_cast<std::size_t>(s->current)], PSN_HELP);
            return TRUE;
        default: return FALSE;
        }
    case PSM_CHANGED: EnableWindow(GetDlgItem(hwnd, ID_APPLY_NOW), TRUE); return Answer(hwnd, 0);
    case PSM_UNCHANGED: EnableWindow(GetDlgItem(hwnd, ID_APPLY_NOW), FALSE); return Answer(hwnd, 0);
    case PSM_SETCURSEL: return Answer(hwnd, Activate(hwnd, *s, static_cast<int>(wparam), true) ? TRUE : FALSE);
    case PSM_GETCURRENTPAGEHWND:
        return Answer(hwnd, reinterpret_cast<LRESULT>(
                                s->ended || s->current < 0 ? nullptr : s->windows[static_cast<std::size_t>(s->current)]));
    case PSM_GETTABCONTROL: return Answer(hwnd, reinterpret_cast<LRESULT>(s->tabs));
    case PSM_PRESSBUTTON: {
        static const int ids[] = {0, IDOK, 0, 0, ID_APPLY_NOW, IDCANCEL, IDHELP};
        int id = wparam < sizeof ids / sizeof ids[0] ? ids[wparam] : 0;
        // Posted, not sent, so the sender gets its answer before the button's command runs and
        // perhaps closes the sheet.
        if (id != 0) PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hwnd, id)));
        return Answer(hwnd, 0);
    }
    case WM_NCDESTROY: {
        Sheets& sheets = TheSheets();
        std::lock_guard guard(sheets.lock);
        // This deletes the Sheet, so s must not be used after it.
        sheets.by_window.erase(hwnd);
        return FALSE;
    }
    default: return FALSE;
    }
}

// Moves the record from its address, passed in lparam, to the real handle before SheetProc looks
// it up. Inserting into a map leaves iterators valid, so it can still be erased afterwards. A
// repeated WM_INITDIALOG finds nothing to move and just passes through.
INT_PTR CALLBACK FirstSheetProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_INITDIALOG) {
        Sheets& sheets = TheSheets();
        std::lock_guard guard(sheets.lock);
        auto it = sheets.by_window.find(reinterpret_cast<HWND>(lparam));
        if (it != sheets.by_window.end()) {
            sheets.by_window[hwnd] = std::move(it->second);
            sheets.by_window.erase(it);
        }
    }
    return SheetProc(hwnd, msg, wparam, lparam);
}

rsrc::DialogControl Control(const char* class_name, const char* text, DWORD style, int x, int y, int cx, int cy,
                            UINT id) {
    rsrc::DialogControl c{};
    c.header.style = style | WS_CHILD | WS_VISIBLE;
    c.header.x = static_cast<std::int16_t>(x);
    c.header.y = static_cast<std::int16_t>(y);
    c.header.cx = static_cast<std::int16_t>(cx);
    c.header.cy = static_cast<std::int16_t>(cy);
    c.header.id = id;
    c.class_name = class_name;
    c.text = text;
    return c;
}

// The sheet's template, in dialog units: room for the largest page.
rsrc::Dialog SheetTemplate(const Sheet& s, DLGTEMPLATE& shape) {
    // The smallest page area; larger pages widen it, and a page whose template cannot be read does
    // not count. With this minimum the tab control is 220 by 136, the buttons start at 150 and the
    // sheet is 234 by 171.
    int page_cx = 212, page_cy = 114;
    for (const PROPSHEETPAGEA& page : s.pages) {
        rsrc::Dialog d;
        if (!PageTemplate(page, d)) continue;
        page_cx = std::max<int>(page_cx, d.header.cx);
        page_cy = std::max<int>(page_cy, d.header.cy);
    }
    constexpr int kMargin = 7, kButtonCx = 50, kButtonCy = 14, kGap = 6;
    int tab_cx = page_cx + 8;
    int tab_cy = page_cy + 8 + 14;
    int button_y = kMargin + tab_cy + kMargin;
    shape.style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    shape.dwExtendedStyle = WS_EX_CONTROLPARENT;
    shape.cx = static_cast<short>(tab_cx + 2 * kMargin);
    shape.cy = static_cast<short>(button_y + kButtonCy + kMargin);
    // The callback comes before the template is filled in, so the styles and size it writes into
    // shape are the ones used below.
    if ((s.header.dwFlags & PSH_USECALLBACK) != 0 && s.header.pfnCallback != nullptr)
        s.header.pfnCallback(nullptr, PSCB_PRECREATE, reinterpret_cast<LPARAM>(&shape));
    rsrc::Dialog d{};
    // DS_SETFONT is added again because the callback may have cleared it, while the template
    // carries a font.
    d.header.style = shape.style | DS_SETFONT;
    d.header.ex_style = shape.dwExtendedStyle;
    d.header.cx = shape.cx;
    d.header.cy = shape.cy;
    d.header.point_size = 8;
    d.font = "MS Sans Serif";
    d.caption = s.caption;
    d.controls.push_back(Control(WC_TABCONTROLA, "", WS_TABSTOP, kMargin, kMargin, tab_cx, tab_cy, ID_SHEET_TABS));
    struct Button {
        const char* text;
        UINT id;
        bool shown;
    } buttons[] = {{"OK", IDOK, true},
                   {"Cancel", IDCANCEL, true},
                   {"&Apply", ID_APPLY_NOW, (s.header.dwFlags & PSH_NOAPPLYNOW) == 0},
                   {"Help", IDHELP, (s.header.dwFlags & PSH_HASHELP) != 0}};
    int shown = 0;
    for (const Button& b : buttons) shown += b.shown ? 1 : 0;
    // The row is aligned to the right margin. With three buttons on a sheet 234 wide, x starts at
    // 234 - 7 - 150 - 12 = 65, and the buttons stand at 65, 121 and 177, the last ending at 227.
    int x = shape.cx - kMargin - shown * kButtonCx - (shown - 1) * kGap;
    for (const Button& b : buttons) {
        if (!b.shown) continue;
        DWORD style = WS_TABSTOP | (b.id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        d.controls.push_back(Control("Button", b.text, style, x, button_y, kButtonCx, kButtonCy, b.id));
        x += kButtonCx + kGap;
    }
    d.header.control_count = static_cast<std::uint16_t>(d.controls.size());
    return d;
}

}  // namespace

extern "C" {

// The handle is the address of a heap copy, so the caller's structure may go away. PropertySheetA
// reads the handle back as a page, and DestroyPropertySheetPage frees it.
HPROPSHEETPAGE WINAPI CreatePropertySheetPageA(LPCPROPSHEETPAGEA page) {
    if (page == nullptr) return nullptr;
    return reinterpret_cast<HPROPSHEETPAGE>(new PROPSHEETPAGEA(*page));
}

BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    delete reinterpret_cast<PROPSHEETPAGEA*>(page);
    return page != nullptr;
}

INT_PTR WINAPI PropertySheetA(LPCPROPSHEETHEADERA header) {
    if (header == nullptr || header->nPages == 0 || header->nPages > 64 ||
        (header->dwFlags & PSH_PROPSHEETPAGE ? header->ppsp == nullptr : header->phpage == nullptr)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        // A modal call fails with -1, since 0 is its result for Cancel; a modeless one fails with
        // 0, a null handle.
        return (header != nullptr && (header->dwFlags & PSH_MODELESS) != 0) ? 0 : -1;
    }
    bool modeless = (header->dwFlags & PSH_MODELESS) != 0;
    auto sheet = std::make_unique<Sheet>();
    sheet->header = *header;
    sheet->modeless = modeless;
    sheet->caption = TextOf(header->hInstance, header->pszCaption);
    for (UINT i = 0; i < header->nPages; ++i) {
        const PROPSHEETPAGEA* page = (header->dwFlags & PSH_PROPSHEETPAGE) != 0
                                         ? &header->ppsp[i]
                                         : reinterpret_cast<const PROPSHEETPAGEA*>(header->phpage[i]);
        if (page == nullptr) return modeless ? 0 : -1;
        sheet->pages.push_back(*page);
    }
    // Sized before the window exists, because the first messages already index it by page.
    sheet->windows.assign(sheet->pages.size(), nullptr);
    DLGTEMPLATE shape{};
    rsrc::Dialog d = SheetTemplate(*sheet, shape);
    d.header.style |= DS_CENTER;
    // Kept because the owning pointer is moved into the map below, while the address still serves
    // as key and as creation parameter.
    Sheet* s = sheet.get();
    // Until its window exists the record is filed under its own address;
    // the window's WM_INITDIALOG moves it to the handle.
    {
        Sheets& sheets = TheSheets();
        std::lock_guard guard(sheets.lock);
        sheets.by_window[reinterpret_cast<HWND>(s)] = std::move(sheet);
    }
    HWND owner = header->hwndParent;
    HWND hwnd = win32::user::CreateDialogFromTemplate(header->hInstance, d, owner, FirstSheetProc,
                                                      reinterpret_cast<LPARAM>(s), !modeless);
    {
        Sheets& sheets = TheSheets();
        std::lock_guard guard(sheets.lock);
        sheets.by_window.erase(reinterpret_cast<HWND>(s));  // never reached a window
    }
    if (hwnd == nullptr) return modeless ? 0 : -1;
    if (modeless) {
        ShowWindow(hwnd, SW_SHOWNORMAL);
        return reinterpret_cast<INT_PTR>(hwnd);
    }
    // The given owner may be a child window; the walk goes up to the first window without
    // WS_CHILD, or to null.
    HWND top = owner;
    while (top != nullptr && (GetWindowLongA(top, GWL_STYLE) & WS_CHILD) != 0) top = GetParent(top);
    return win32::user::RunModal(hwnd, top);
}

}  // extern "C"
