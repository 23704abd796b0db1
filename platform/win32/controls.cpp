// The dialog controls: static, button, edit, list box and progress bar.
// Their text is the window's; what else they show (a check, items and the
// selection, a position) lives here, in the owning process, and each change
// is published to the window's record so `machine dialog` reads it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <win32_sender.h>

#include "client.h"
#include "dialog.h"
#include "dialog_font.h"
#include "gdi.h"
#include "images.h"
#include "user.h"
#include "window_cache.h"

using win32::Call;

namespace {

// Implements the window procedures of the controls over one map of records, one record per window,
// reached through With under a single lock. Each procedure first hands its message to Common,
// which refuses pointers of other processes and answers the font and teardown messages, then
// switches on the rest. A change that shows is worded by the control's Publish function and sent
// on by PublishState. Parents and owners are messaged with the lock released, because they may
// send messages back to the control. RegisterControlClasses has to run before windows of these
// classes can be created.
struct Item {
    std::string text;
    DWORD data = 0;
    bool selected = false;
    int height = 0;  // an owner-drawn item of variable height: as its owner measured it
};

// One record type serves all the control classes, and each class uses just its own part. With
// makes a missing record on the spot, so the defaults here are the state of a control no message
// has changed yet.
struct Control {
    UINT check = BST_UNCHECKED;
    // Set by BM_SETSTATE and reported by BM_GETSTATE as BST_PUSHED; a click does not touch it.
    bool pushed = false;
    // Held, not owned: a new image swaps the old handle out and returns it to the sender, and
    // nothing here deletes either.
    HANDLE image = nullptr;
    HFONT font = nullptr;
    // list box
    std::vector<Item> items;
    // Kept in step with insertions and deletions, so it goes on naming the same item when others
    // come or go before it.
    int current = LB_ERR;  // the selection of a single-choice list, else the caret
    int anchor = LB_ERR;   // where an extended selection starts
    // The index of the first item shown. Hit tests and item rectangles count their pixels from
    // this item's upper edge.
    int top = 0;
    int extent = 0;
    int item_height = 0;  // set by LB_SETITEMHEIGHT; 0: the dialog font's line
    // progress bar
    int low = 0, high = 100, position = 0, step = 10;
    // edit
    UINT limit = 30000;
    bool modified = false;
    // Byte offsets into the window's text, with start never above end once EM_SETSEL has ordered
    // them. Code that edits the text cuts both to its length first.
    DWORD selection_start = 0, selection_end = 0;
};

// The mutex guards the map and every record in it. It is not recursive, so code that runs inside
// With must not call With again or send a message that could lead back here.
struct Controls {
    std::mutex lock;
    std::map<HWND, Control> by_window;
};

Controls& TheControls() {
    // The pointer is never deleted, so no destructor at exit can take the map away from a thread
    // that still handles a message.
    static Controls* controls = new Controls;  // lives until the process ends
    return *controls;
}

// Runs `f` on the control's record, made on first use.
template <class F>
auto With(HWND hwnd, F f) {
    // The lock is held for the whole of `f`. The plain auto return type drops references, so
    // callers get a copy that stays good after the lock is released.
    Controls& controls = TheControls();
    std::lock_guard guard(controls.lock);
    return f(controls.by_window[hwnd]);
}

// Dropping the record matters because window handles can be reused: a new window with the same
// handle must start from the defaults, not from an old check or item list.
void Forget(HWND hwnd) {
    Controls& controls = TheControls();
    std::lock_guard guard(controls.lock);
    controls.by_window.erase(hwnd);
}

// Read afresh at each use, since BM_SETSTYLE and EM_SETREADONLY rewrite the style while the
// control lives.
DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

// Sends WM_COMMAND with the control's id in the low word and the code in the high word: id 7 with
// EN_CHANGE (0x0300) gives 0x03000007. The send returns only after the parent has handled it, so
// the state must be stored before the call. A window without a parent tells no one.
void Notify(HWND hwnd, WORD code) {
    HWND parent = GetParent(hwnd);
    if (parent == nullptr) return;
    SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(hwnd)), code),
                 reinterpret_cast<LPARAM>(hwnd));
}

// The backslash before quotes and backslashes keeps an item's own punctuation apart from the
// commas and quotes of the published list: a"b becomes "a\"b".
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// A plain list always keeps texts; an owner-drawn one does so only with LBS_HASSTRINGS. Otherwise
// the lParam of an added item is a number and must not be read as a pointer.
bool HasStrings(DWORD style) {
    return (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) == 0 || (style & LBS_HASSTRINGS) != 0;
}

// Whether the message being handled comes from this process: only then do
// its parameters point into this process's memory.
bool FromThisProcess() {
    MESSAGE_SENDER sender{};
    return !GetMessageSender(&sender) || sender.dwProcessId == GetCurrentProcessId();
}

// The messages whose wParam or lParam points at the sender's memory (an
// owner-drawn list without strings keeps numbers, not texts).
bool CarriesPointer(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    // Null pointers do not count, so another process can still ask for the selection with both
    // parameters zero and read it from the return value.
    case EM_GETSEL: return wparam != 0 || lparam != 0;
    case EM_REPLACESEL:
    case PBM_GETRANGE: return lparam != 0;
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
    case LB_SELECTSTRING: {
        return lparam != 0 && HasStrings(StyleOf(hwnd));
    }
    case LB_GETTEXT:  // the text, or the item's data, goes to a buffer
    case LB_GETSELITEMS:
    case LB_GETITEMRECT: return lparam != 0;
    default: return false;
    }
}

// The messages every control answers alike.
bool Shared(HWND hwnd, UINT msg, WPARAM wparam, LRESULT& result) {
    // These cases are taken before a control's own switch, so a case for one of them in a window
    // procedure would never run.
    switch (msg) {
    case WM_SETFONT: With(hwnd, [&](Control& c) { c.font = reinterpret_cast<HFONT>(wparam); }); result = 0; return true;
    case WM_GETFONT: result = reinterpret_cast<LRESULT>(With(hwnd, [](Control& c) { return c.font; })); return true;
    // WM_NCDESTROY is the last message a window gets. Erasing the record any earlier would lose
    // the list items that WM_DESTROY still has to report to their owner.
    case WM_NCDESTROY: Forget(hwnd); result = 0; return true;
    default: return false;
    }
}

// Answers the messages every control shares; false when `msg` is not one.
// A message that points into another process is refused: 0 (LB_ERR for a list).
bool Common(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) {
    // This test comes before any handler runs, so the handlers below may use the pointers of the
    // listed messages as addresses in this process.
    if (!FromThisProcess() && CarriesPointer(hwnd, msg, wparam, lparam)) {
        // Every list message that CarriesPointer names lies in this range of numbers; the edit and
        // progress messages lie outside it and answer 0.
        result = msg >= LB_ADDSTRING && msg <= LB_FINDSTRINGEXACT ? LB_ERR : 0;
        return true;
    }
    return Shared(hwnd, msg, wparam, result);
}

// ---- buttons ----

UINT ButtonKind(DWORD style) { return style & BS_TYPEMASK; }

// The kinds that hold a check. For push buttons, group boxes and owner-drawn buttons BM_SETCHECK
// does nothing and BM_GETCHECK answers 0.
bool Checkable(UINT kind) {
    return kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_RADIOBUTTON || kind == BS_3STATE ||
           kind == BS_AUTO3STATE || kind == BS_AUTORADIOBUTTON;
}

// Words the button's kind from its current style and adds the check where the kind has one, such
// as "radio checked". It has to be called after every change of style or check.
void PublishButton(HWND hwnd) {
    UINT kind = ButtonKind(StyleOf(hwnd));
    UINT check = With(hwnd, [](Control& c) { return c.check; });
    const char* checked = check == BST_CHECKED ? "checked" : check == BST_INDETERMINATE ? "indeterminate" : "unchecked";
    std::string state;
    switch (kind) {
    case BS_PUSHBUTTON: state = "push"; break;
    case BS_DEFPUSHBUTTON: state = "push default"; break;
    case BS_GROUPBOX: state = "group"; break;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: state = std::string("radio ") + checked; break;
    case BS_OWNERDRAW: state = "owner-drawn"; break;
    // Each kind without a case above, the three-state ones among them, is reported as a check box.
    default: state = std::string("checkbox ") + checked;
    }
    win32::user::PublishState(hwnd, state);
}

// Stores and publishes without telling the parent, so a program that sets a check gets no
// BN_CLICKED; that comes from Click. PublishButton takes the lock itself and so has to stay
// outside With.
void SetCheck(HWND hwnd, UINT check) {
    With(hwnd, [&](Control& c) { c.check = check; });
    PublishButton(hwnd);
}

// An automatic radio button takes the check from the others of its group:
// the siblings from the last WS_GROUP before it to the next WS_GROUP.
void CheckInGroup(HWND hwnd) {
    // The others are cleared by message, which runs each button's own procedure and publishes its
    // new state. This button is checked last, so the group does not show two checks on the way.
    for (HWND member : win32::user::GroupOf(hwnd))
        if (member != hwnd && ButtonKind(StyleOf(member)) == BS_AUTORADIOBUTTON &&
            SendMessageA(member, BM_GETCHECK, 0, 0) != BST_UNCHECKED)
            SendMessageA(member, BM_SETCHECK, BST_UNCHECKED, 0);
    SetCheck(hwnd, BST_CHECKED);
}

LRESULT Click(HWND hwnd) {
    // A disabled button ignores the click altogether: no change of check and no notice to the
    // parent.
    if (!IsWindowEnabled(hwnd)) return 0;
    UINT kind = ButtonKind(StyleOf(hwnd));
    if (kind == BS_GROUPBOX) return 0;
    UINT check = With(hwnd, [](Control& c) { return c.check; });
    // Anything but checked becomes checked, so an indeterminate box is checked by a click. The
    // three-state kind steps round instead: 0, 1, 2 and back to 0.
    if (kind == BS_AUTOCHECKBOX) SetCheck(hwnd, check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
    else if (kind == BS_AUTO3STATE) SetCheck(hwnd, (check + 1) % 3);
    else if (kind == BS_AUTORADIOBUTTON) CheckInGroup(hwnd);
    // Sent after the check has changed, so a parent that asks with BM_GETCHECK reads the new
    // value. For the kinds that are not automatic nothing has changed yet, and the parent decides
    // what to set.
    Notify(hwnd, BN_CLICKED);
    return 0;
}

// A click arrives here as BM_CLICK; messages without a case, mouse and keyboard ones included, go
// to DefWindowProcA.
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (Common(hwnd, msg, wparam, lparam, result)) return result;
    switch (msg) {
    case WM_CREATE: PublishButton(hwnd); return 0;
    case WM_GETDLGCODE:
        // The dialog manager reads these codes to tell the default push button from the others and
        // to recognise radio buttons; a group box answers like a static.
        switch (ButtonKind(StyleOf(hwnd))) {
        case BS_PUSHBUTTON: return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_DEFPUSHBUTTON: return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX: return DLGC_STATIC;
        default: return DLGC_BUTTON;
        }
    case BM_GETCHECK:
        return Checkable(ButtonKind(StyleOf(hwnd))) ? With(hwnd, [](Control& c) { return c.check; }) : 0;
    case BM_SETCHECK:
        // The remainder keeps the value within the three check states, so a wParam of 4 is stored
        // as 1.
        if (Checkable(ButtonKind(StyleOf(hwnd)))) SetCheck(hwnd, static_cast<UINT>(wparam) % 3);
        return 0;
    case BM_GETSTATE:
        // The check fills the low two bits and BST_PUSHED is 4, so a checked button held down
        // answers 5.
        return With(hwnd, [](Control& c) { return c.check | (c.pushed ? BST_PUSHED : 0u); });
    case BM_SETSTATE: With(hwnd, [&](Control& c) { c.pushed = wparam != 0; }); return 0;
    case BM_SETSTYLE: {
        // Only the low 16 bits, where the button styles live, are replaced; the window styles
        // above them stay. 0x50010000 with a wParam of 1 becomes 0x50010001. The new style is
        // written before PublishButton, which reads it back.
        DWORD style = (StyleOf(hwnd) & ~0xFFFFu) | (static_cast<DWORD>(wparam) & 0xFFFFu);
        SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>(style));
        PublishButton(hwnd);
        return 0;
    }
    case BM_CLICK: return Click(hwnd);
    case BM_GETIMAGE: return reinterpret_cast<LRESULT>(With(hwnd, [](Control& c) { return c.image; }));
    case BM_SETIMAGE:
        // The exchange happens under the lock and gives the old handle back to the sender, with
        // whom the job of freeing it stays.
        return reinterpret_cast<LRESULT>(
            With(hwnd, [&](Control& c) { return std::exchange(c.image, reinterpret_cast<HANDLE>(lparam)); }));
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

// ---- statics ----

void PublishStatic(HWND hwnd) {
    // Only an image is published; a static that shows plain text has an empty state, as its text
    // is already the window's.
    HANDLE image = With(hwnd, [](Control& c) { return c.image; });
    win32::user::PublishState(hwnd, image != nullptr ? win32::DescribeImage(image) : std::string());
}

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (Common(hwnd, msg, wparam, lparam, result)) return result;
    switch (msg) {
    case WM_GETDLGCODE: return DLGC_STATIC;
    case STM_GETICON:
    case STM_GETIMAGE: return reinterpret_cast<LRESULT>(With(hwnd, [](Control& c) { return c.image; }));
    case STM_SETICON:
    case STM_SETIMAGE: {
        // STM_SETICON carries its handle in wParam, STM_SETIMAGE in lParam, where wParam gives the
        // image type instead.
        auto image = reinterpret_cast<HANDLE>(msg == STM_SETICON ? static_cast<LPARAM>(wparam) : lparam);
        HANDLE previous = With(hwnd, [&](Control& c) { return std::exchange(c.image, image); });
        // A bitmap static takes its bitmap's size unless told to keep its own.
        DWORD style = StyleOf(hwnd);
        // The window is resized only when FindImage knows the picture and both its sides are above
        // zero; otherwise it keeps its size. SWP_NOMOVE makes the two zero coordinates
        // meaningless.
        win32::Image picture;
        if ((style & SS_TYPEMASK) == SS_BITMAP && (style & (SS_CENTERIMAGE | SS_REALSIZECONTROL)) == 0 &&
            win32::FindImage(image, picture) && picture.width > 0 && picture.height > 0)
            SetWindowPos(hwnd, nullptr, 0, 0, picture.width, picture.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        PublishStatic(hwnd);
        return reinterpret_cast<LRESULT>(previous);
    }
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

// ---- edits ----

void PublishEdit(HWND hwnd) {
    // The state is made from style bits alone, so typing needs no new publication, while
    // EM_SETREADONLY does.
    DWORD style = StyleOf(hwnd);
    std::string state = "edit";
    if ((style & ES_MULTILINE) != 0) state += " multiline";
    if ((style & ES_READONLY) != 0) state += " readonly";
    if ((style & ES_PASSWORD) != 0) state += " password";
    win32::user::PublishState(hwnd, state);
}

std::string TextOf(HWND hwnd) {
    int n = GetWindowTextLengthA(hwnd);
    // One byte more than the text leaves room for the terminator that GetWindowTextA writes. The
    // second resize takes the count really copied: "abc" fills a buffer of 4 and ends as 3 bytes.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(hwnd, text.data(), n + 1)));
    return text;
}

// What an edit asks of the dialog manager. A multi-line edit wants every
// key but those that are the dialog's: Tab, Esc and, without
// ES_WANTRETURN, Enter.
LRESULT DialogCode(HWND hwnd, LPARAM lparam) {
    DWORD style = StyleOf(hwnd);
    LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    if ((style & ES_MULTILINE) == 0) return code;
    const auto* msg = reinterpret_cast<const MSG*>(lparam);
    // WM_GETDLGCODE is not among the messages Common refuses, so the sender is checked here before
    // the MSG is read. Without a message to look at, the edit asks for all keys.
    if (msg != nullptr && FromThisProcess() && msg->message == WM_KEYDOWN &&
        (msg->wParam == VK_TAB || msg->wParam == VK_ESCAPE ||
         (msg->wParam == VK_RETURN && (style & ES_WANTRETURN) == 0)))
        return code;
    return code | DLGC_WANTALLKEYS;
}

// The keys of a multi-line edit that belong to the dialog around it, when
// they reach the edit itself: true when the dialog took `ch`.
bool DialogKey(HWND hwnd, char ch) {
    // Single-line edits and windows outside a dialog keep all their keys. The parent is asked
    // whether it is a dialog because the messages sent below mean something only to one.
    DWORD style = StyleOf(hwnd);
    HWND parent = GetParent(hwnd);
    if ((style & ES_MULTILINE) == 0 || !win32::user::IsDialogWindow(parent)) return false;
    switch (ch) {
    case '\r': {
        if ((style & ES_WANTRETURN) != 0) return false;
        auto id = static_cast<WORD>(LOWORD(SendMessageA(parent, DM_GETDEFID, 0, 0)));
        // A disabled default button only beeps. When no control has the id, the command is still
        // sent, with a null control handle, as a dialog may act on the id alone.
        HWND button = GetDlgItem(parent, id);
        if (button != nullptr && !IsWindowEnabled(button)) MessageBeep(0);
        else SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return true;
    }
    case '\t': SendMessageA(parent, WM_NEXTDLGCTL, 0, 0); return true;
    // Posted rather than sent, so the dialog handles the close after this key has been dealt with,
    // not in the middle of it.
    case '\x1b': PostMessageA(parent, WM_CLOSE, 0, 0); return true;
    default: return false;
    }
}

// The text an insertion leaves, cut to the limit; the parent hears of a cut.
bool Fit(HWND hwnd, const std::string& text, DWORD start, DWORD end, std::string& with) {
    // What stays once the selection is gone. Callers must pass start <= end <= text.size(), or the
    // unsigned subtraction wraps. With 10 bytes, a selection of 2 to 5 and a limit of 9, 7 bytes
    // stay and an insertion of 4 is cut to 2.
    std::size_t kept = text.size() - (end - start);
    std::size_t limit = With(hwnd, [](Control& c) { return c.limit; });
    if (kept + with.size() <= limit) return true;
    // Text set from outside can already be longer than the limit; then nothing at all is let in.
    with.resize(limit > kept ? limit - kept : 0);
    Notify(hwnd, EN_MAXTEXT);
    return false;
}

// A key typed into the edit: a character replaces the selection, a
// backspace takes the one before the caret; the parent hears of the change.
LRESULT Type(HWND hwnd, char ch) {
    // The dialog's keys come first, so Enter, Tab and Esc still reach the dialog from a read-only
    // edit.
    if (DialogKey(hwnd, ch)) return 0;
    DWORD style = StyleOf(hwnd);
    // Taken as unsigned, so characters from 0x80 up are not mistaken for control characters below
    // 0x20.
    auto byte = static_cast<unsigned char>(ch);
    bool digit = ch >= '0' && ch <= '9';
    // Refuses every key on a read-only edit, control characters other than backspace and a
    // multi-line edit's Enter, and, under ES_NUMBER, all but digits and backspace. A refused key
    // beeps and leaves text, caret and modified flag alone.
    if ((style & ES_READONLY) != 0 || (byte < 0x20 && ch != '\b' && !(ch == '\r' && (style & ES_MULTILINE) != 0)) ||
        ((style & ES_NUMBER) != 0 && !digit && ch != '\b')) {
        MessageBeep(0);
        return 0;
    }
    std::string text = TextOf(hwnd);
    auto [start, end] = With(hwnd, [](Control& c) { return std::pair(c.selection_start, c.selection_end); });
    // The offsets are cut to the text just read, since erase and replace throw when they start
    // past its end.
    start = std::min<DWORD>(start, static_cast<DWORD>(text.size()));
    end = std::min<DWORD>(std::max(start, end), static_cast<DWORD>(text.size()));
    if (ch == '\b') {
        // With nothing selected the range grows one byte to the left: "abc" with the caret at 3
        // loses 2 to 3 and leaves "ab" with the caret at 2. At the very start there is nothing to
        // take.
        if (start == end && start > 0) --start;
        text.erase(start, end - start);
    } else {
        // Enter is stored as CR LF, so it moves the caret by 2 and adds the newline that
        // EM_GETLINECOUNT counts.
        std::string with = ch == '\r' ? "\r\n" : std::string(1, ch);
        // A key is typed whole or not at all.
        std::string fitted = with;
        // Fit works on a copy: with one byte of room left, Enter is dropped as a whole instead of
        // leaving a lone CR in the text.
        if (!Fit(hwnd, text, start, end, fitted)) return 0;
        text.replace(start, end - start, with);
        start += static_cast<DWORD>(with.size());
    }
    // Goes straight to DefWindowProcA. The WM_SETTEXT case of EditProc would put the caret back to
    // 0, clear the modified flag and, in a single-line edit, notify the parent a second time.
    DefWindowProcA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    With(hwnd, [&](Control& c) { c.selection_start = c.selection_end = start; c.modified = true; });
    // Text, caret and modified flag are all stored by now, so a parent that reads the edit from
    // either notice sees the new state.
    Notify(hwnd, EN_UPDATE);
    Notify(hwnd, EN_CHANGE);
    return 0;
}

LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (Common(hwnd, msg, wparam, lparam, result)) return result;
    switch (msg) {
    case WM_CREATE: PublishEdit(hwnd); return 0;
    case WM_SETTEXT: {
        LRESULT set = DefWindowProcA(hwnd, msg, wparam, lparam);
        // Text set by the program counts as unmodified and puts the caret at the start, whatever
        // was selected before.
        With(hwnd, [](Control& c) { c.selection_start = c.selection_end = 0; c.modified = false; });
        // A single-line edit tells its parent of every change.
        if (set != 0 && (StyleOf(hwnd) & ES_MULTILINE) == 0) {
            Notify(hwnd, EN_UPDATE);
            Notify(hwnd, EN_CHANGE);
        }
        return set;
    }
    case EM_SETREADONLY: {
        DWORD style = StyleOf(hwnd);
        // The bit must be in the style before PublishEdit runs, and Type reads it again for every
        // key.
        style = wparam != 0 ? (style | ES_READONLY) : (style & ~static_cast<DWORD>(ES_READONLY));
        SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>(style));
        PublishEdit(hwnd);
        return TRUE;
    }
    // A limit of 0 stands for the largest one, not for an edit that takes nothing.
    case EM_LIMITTEXT: With(hwnd, [&](Control& c) { c.limit = wparam != 0 ? static_cast<UINT>(wparam) : 0x7FFFFFFE; }); return 0;
    case EM_GETLIMITTEXT: return With(hwnd, [](Control& c) { return c.limit; });
    case EM_GETMODIFY: return With(hwnd, [](Control& c) { return c.modified; });
    case EM_SETMODIFY: With(hwnd, [&](Control& c) { c.modified = wparam != 0; }); return 0;
    case EM_GETSEL: {
        auto [start, end] = With(hwnd, [](Control& c) { return std::pair(c.selection_start, c.selection_end); });
        if (wparam != 0) *reinterpret_cast<DWORD*>(wparam) = start;
        if (lparam != 0) *reinterpret_cast<DWORD*>(lparam) = end;
        // Each half of the result holds only 16 bits: an offset of 70000 comes back as 4464. The
        // pointers above get the full values, and either of them may be null.
        return MAKELONG(static_cast<WORD>(start), static_cast<WORD>(end));
    }
    case EM_SETSEL: {
        auto length = static_cast<DWORD>(GetWindowTextLengthA(hwnd));
        // A negative start means the beginning and a negative end the end of the text, so 0 and -1
        // select everything: 0 to 5 in "hello". Other values are cut to the text's length.
        auto start = static_cast<DWORD>(static_cast<int>(wparam) < 0 ? 0 : std::min<DWORD>(wparam, length));
        auto end = static_cast<int>(lparam) < 0 ? length : std::min<DWORD>(static_cast<DWORD>(lparam), length);
        // Stored in rising order, as Fit and the edits rely on it: a request for 4 to 1 is kept as
        // 1 to 4.
        With(hwnd, [&](Control& c) { c.selection_start = std::min(start, end); c.selection_end = std::max(start, end); });
        return 0;
    }
    case WM_GETDLGCODE: return DialogCode(hwnd, lparam);
    case EM_REPLACESEL: {
        // As much as the limit lets in; single- and multi-line edits both
        // tell their parent of the change.
        std::string text = TextOf(hwnd);
        auto [start, end] = With(hwnd, [](Control& c) { return std::pair(c.selection_start, c.selection_end); });
        start = std::min<DWORD>(start, static_cast<DWORD>(text.size()));
        end = std::min<DWORD>(std::max(start, end), static_cast<DWORD>(text.size()));
        // A null text counts as empty, which just deletes the selection. ES_READONLY stops typed
        // keys, not this message.
        std::string with = lparam != 0 ? reinterpret_cast<LPCSTR>(lparam) : "";
        // The result is not needed here: unlike a typed key, a text may go in partly, and `with`
        // already holds the part that fits.
        Fit(hwnd, text, start, end, with);
        if (with.empty() && start == end) return 0;  // nothing to replace, nothing let in
        text.replace(start, end - start, with);
        // Bypasses the WM_SETTEXT case above for the same reasons as in Type: caret, modified flag
        // and notices are set below.
        DefWindowProcA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        auto caret = static_cast<DWORD>(start + with.size());
        With(hwnd, [&](Control& c) { c.selection_start = c.selection_end = caret; c.modified = true; });
        Notify(hwnd, EN_UPDATE);
        Notify(hwnd, EN_CHANGE);
        return 0;
    }
    case WM_CHAR: return Type(hwnd, static_cast<char>(wparam));
    case EM_GETLINECOUNT: {
        std::string text = TextOf(hwnd);
        // A multi-line edit has one line more than it has newlines, so an empty one has 1 and
        // "a\r\nb" has 2.
        return (StyleOf(hwnd) & ES_MULTILINE) == 0 ? 1 : 1 + std::count(text.begin(), text.end(), '\n');
    }
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

// ---- list boxes ----

constexpr int kItemHeight = dialog_font::kHeight;

// How a list lets its items be chosen. It decides where the selection is kept: in Control::current
// for a single choice, in each item's flag for multiple and extended.
enum class Choosing { single, multiple, extended, none };

// The order of the tests settles styles that come together: LBS_NOSEL wins over LBS_EXTENDEDSEL,
// which wins over LBS_MULTIPLESEL.
Choosing ChoosingOf(DWORD style) {
    if ((style & LBS_NOSEL) != 0) return Choosing::none;
    if ((style & LBS_EXTENDEDSEL) != 0) return Choosing::extended;
    if ((style & LBS_MULTIPLESEL) != 0) return Choosing::multiple;
    return Choosing::single;
}

bool Several(Choosing c) { return c == Choosing::multiple || c == Choosing::extended; }

bool Variable(DWORD style) { return (style & LBS_OWNERDRAWVARIABLE) != 0; }
bool OwnerDrawn(DWORD style) { return (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0; }

// Takes the item's own height in a list of variable heights, else the height set for the whole
// list, else the font's line. An index outside the list falls through to the last two.
int HeightOf(const Control& c, std::size_t index, DWORD style) {
    if (Variable(style) && index < c.items.size() && c.items[index].height > 0) return c.items[index].height;
    return c.item_height > 0 ? c.item_height : kItemHeight;
}

// The item whose line holds `y` (client pixels, from the top item shown).
int ItemAt(const Control& c, int y, DWORD style) {
    // Adds up line heights from the top item until `y` falls inside one. With lines of 16 pixels
    // and item 2 on top, a `y` of 20 is item 3. Above the client area or below the last item the
    // answer is LB_ERR.
    if (y < 0) return LB_ERR;
    int top = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max(c.top, 0)); i < c.items.size(); ++i) {
        int h = HeightOf(c, i, style);
        if (y < top + h) return static_cast<int>(i);
        top += h;
    }
    return LB_ERR;
}

// An owner-drawn item's height of variable height, asked of its owner.
int Measure(HWND hwnd, int index, DWORD data) {
    // The height starts as the normal line, so an owner that does not answer, or no owner at all,
    // leaves a usable value. Must be called without the lock, since the owner may query the list.
    MEASUREITEMSTRUCT measure{ODT_LISTBOX, static_cast<UINT>(GetDlgCtrlID(hwnd)), static_cast<UINT>(index), 0,
                              static_cast<UINT>(kItemHeight), data};
    HWND parent = GetParent(hwnd);
    if (parent != nullptr) SendMessageA(parent, WM_MEASUREITEM, measure.CtlID, reinterpret_cast<LPARAM>(&measure));
    // A list line stays within what a list can show.
    return std::clamp(static_cast<int>(measure.itemHeight), 1, 255);
}

// The owner of an owner-drawn list hears of each item that goes, so it can
// free what the item's data holds.
void TellDeleted(HWND hwnd, const std::vector<std::pair<int, DWORD>>& gone) {
    HWND parent = GetParent(hwnd);
    if (parent == nullptr) return;
    // The indexes are those from before the removal, and the items have already left the list when
    // the owner hears of them; that is why the data travels in a copy.
    for (const auto& [index, data] : gone) {
        DELETEITEMSTRUCT item{ODT_LISTBOX, static_cast<UINT>(GetDlgCtrlID(hwnd)), static_cast<UINT>(index), hwnd, data};
        SendMessageA(parent, WM_DELETEITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
    }
}

// Removes `count` items from `first` on (all of them for -1) and tells the owner.
void RemoveItems(HWND hwnd, int first, int count) {
    // Notes index and data and erases under the lock, then tells the owner after it is released. A
    // `first` at or past the end removes nothing, and a count that runs over is cut. Caret and
    // anchor are left to the callers.
    std::vector<std::pair<int, DWORD>> gone;
    With(hwnd, [&](Control& c) {
        std::size_t from = std::min(c.items.size(), static_cast<std::size_t>(first));
        std::size_t end = count < 0 ? c.items.size() : std::min(c.items.size(), from + static_cast<std::size_t>(count));
        for (std::size_t i = from; i < end; ++i) gone.emplace_back(static_cast<int>(i), c.items[i].data);
        c.items.erase(c.items.begin() + static_cast<std::ptrdiff_t>(from), c.items.begin() + static_cast<std::ptrdiff_t>(end));
    });
    if (OwnerDrawn(StyleOf(hwnd))) TellDeleted(hwnd, gone);
}

using win32::gdi::ItemDrawing;

// An owner-drawn list's items as its owner draws them, each into a DC that
// keeps what was drawn: all the headless screen has to show of them.
std::vector<ItemDrawing> DrawItems(HWND hwnd, DWORD style) {
    // An owner that changes its list while drawing it gets no second round.
    static thread_local std::set<HWND> drawing;
    std::vector<ItemDrawing> drawn;
    HWND parent = GetParent(hwnd);
    // The insert fails when this thread is already drawing the list. The empty answer then makes
    // PublishList fall back on the items' own texts, which ends the recursion.
    if (parent == nullptr || !drawing.insert(hwnd).second) return drawn;
    // A copy of what drawing needs from each item, because the owner is messaged without the lock
    // and may change the list meanwhile.
    struct Line {
        DWORD data;
        UINT state;
        int height;
    };
    std::vector<Line> lines;
    int y = 0;
    UINT disabled = IsWindowEnabled(hwnd) ? 0 : ODS_DISABLED;
    bool focused = GetFocus() == hwnd;
    bool several = Several(ChoosingOf(style));
    With(hwnd, [&](Control& c) {
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            // In a list of several choices each item's flag decides; in the others `current` is
            // the selection itself. The focus mark goes to the caret's item only while the list
            // has the focus.
            bool chosen = several ? c.items[i].selected : static_cast<int>(i) == c.current;
            UINT state = disabled | (chosen ? ODS_SELECTED : 0) |
                         (focused && static_cast<int>(i) == c.current ? ODS_FOCUS : 0);
            lines.push_back({c.items[i].data, state, HeightOf(c, i, style)});
            // Items above the top one lie above the client area.
            if (static_cast<int>(i) < c.top) y -= lines.back().height;
        }
    });
    RECT client{};
    GetClientRect(hwnd, &client);
    UINT id = static_cast<UINT>(GetDlgCtrlID(hwnd));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The DC and this loop share the recording: the owner's drawing lands in `into`, and it is
        // copied out once the DC has been released.
        auto into = std::make_shared<ItemDrawing>();
        // With item 2 on top and lines of 16 pixels, `y` starts at -32, so item 0 lies at -32 and
        // item 2 at 0.
        into->item = {0, y, client.right, y + lines[i].height};
        HDC dc = win32::gdi::NewDrawingDc(hwnd, into);
        DRAWITEMSTRUCT item{ODT_LISTBOX, id,       static_cast<UINT>(i), ODA_DRAWENTIRE, lines[i].state,
                            hwnd,        dc,       into->item,           lines[i].data};
        SendMessageA(parent, WM_DRAWITEM, id, reinterpret_cast<LPARAM>(&item));
        ReleaseDC(hwnd, dc);
        drawn.push_back(*into);
        y += lines[i].height;
    }
    // Every way out after the insert has to pass here; an entry left behind would keep this thread
    // from ever drawing the list again.
    drawing.erase(hwnd);
    return drawn;
}

// A colour as a person writes it: red, green, blue.
std::string Rgb(COLORREF colour) {
    // Six digits and the terminator fit in the 8 bytes. A COLORREF keeps red in its lowest byte,
    // so 0x000000FF is written FF0000.
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", static_cast<unsigned>(GetRValue(colour)),
                  static_cast<unsigned>(GetGValue(colour)), static_cast<unsigned>(GetBValue(colour)));
    return text;
}

// What the owner drew of each item: its check boxes ("-" for none, "d" after
// a disabled one), its texts' colours and its fills ("-" for none).
std::string DrawnState(const std::vector<ItemDrawing>& drawn) {
    // Builds one comma-separated column for each property, with an entry for every item so that
    // positions match: a checked item followed by one without a box gives " checks 1,-".
    std::string checks, colours, fills;
    bool any_check = false, any_fill = false;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const ItemDrawing& d = drawn[i];
        std::string comma = i == 0 ? " " : ",";
        checks += comma + (d.check < 0 ? "-" : std::to_string(d.check) + (d.check_inactive ? "d" : ""));
        colours += comma + Rgb(d.text_colour);
        fills += comma + (d.fill < 0 ? "-" : Rgb(static_cast<COLORREF>(d.fill)));
        any_check = any_check || d.check >= 0;
        any_fill = any_fill || d.fill >= 0;
    }
    if (drawn.empty()) return "";
    // The checks and the fills are left out when no item has any; the colours are always given.
    return (any_check ? " checks" + checks : "") + " colours" + colours + (any_fill ? " fills" + fills : "");
}

void PublishList(HWND hwnd) {
    DWORD style = StyleOf(hwnd);
    bool several = Several(ChoosingOf(style));
    std::vector<ItemDrawing> drawn;
    // Drawn before the lock is taken, because DrawItems messages the owner and takes the lock
    // itself.
    if (OwnerDrawn(style)) drawn = DrawItems(hwnd, style);
    // Words the whole state under one lock, so items and selection belong together: list 2 item(s)
    // "a","b" selected 1. If the owner changed the number of items while drawing, the sizes differ
    // and the recordings are not used.
    std::string state = With(hwnd, [&](Control& c) {
        std::string s = "list " + std::to_string(c.items.size()) + " item(s)";
        // An owner-drawn item shows what its owner drew (the list may keep no text).
        bool shown = drawn.size() == c.items.size();
        for (std::size_t i = 0; i < c.items.size(); ++i)
            s += (i == 0 ? " " : ",") + Quote(shown && !drawn[i].text.empty() ? drawn[i].text : c.items[i].text);
        if (!several) {
            s += " selected " + std::to_string(c.current);
        } else {
            std::string chosen;
            for (std::size_t i = 0; i < c.items.size(); ++i)
                if (c.items[i].selected) chosen += (chosen.empty() ? "" : ",") + std::to_string(i);
            s += " selected " + (chosen.empty() ? "-1" : chosen);
        }
        // Lines of their own heights: where a person finds each item.
        if ((style & LBS_OWNERDRAWVARIABLE) != 0 && !c.items.empty()) {
            s += " heights";
            for (std::size_t i = 0; i < c.items.size(); ++i) s += (i == 0 ? " " : ",") + std::to_string(c.items[i].height);
        }
        if (shown) s += DrawnState(drawn);
        return s;
    });
    // Called after the lock is released, as publishing may wait for the server.
    win32::user::PublishState(hwnd, state);
}

// Compares byte by byte in lower case. The casts to unsigned char are needed because tolower is
// undefined for the negative values a plain char can hold.
bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// With `whole` the lengths have to match too. An empty prefix fits every text, but as a whole it
// fits only an empty one.
bool StartsNoCase(const std::string& text, const std::string& prefix, bool whole) {
    if (text.size() < prefix.size() || (whole && text.size() != prefix.size())) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The owner's order of two items of a sorted list without strings
// (WM_COMPAREITEM): below 0 when the first comes first. `first_index` is
// -1 for data that is not an item yet.
int AskOwner(HWND hwnd, int first_index, DWORD first, int second_index, DWORD second) {
    // Without a parent all items count as equal, so a new item in a sorted list goes to the end.
    HWND parent = GetParent(hwnd);
    if (parent == nullptr) return 0;
    COMPAREITEMSTRUCT compare{ODT_LISTBOX, static_cast<UINT>(GetDlgCtrlID(hwnd)), hwnd,
                              static_cast<UINT>(first_index),  first,
                              static_cast<UINT>(second_index), second,
                              GetUserDefaultLCID()};
    return static_cast<int>(SendMessageA(parent, WM_COMPAREITEM, compare.CtlID, reinterpret_cast<LPARAM>(&compare)));
}

// Hands out a copy, so AddItem can question the owner about each item without holding the lock.
std::vector<DWORD> ItemData(HWND hwnd) {
    return With(hwnd, [](Control& c) {
        std::vector<DWORD> data;
        for (const Item& item : c.items) data.push_back(item.data);
        return data;
    });
}

// An index of -2, as LB_ADDSTRING passes, asks for the sorted place where the style has LBS_SORT;
// any other index goes where it says, even in a sorted list, and -1 means the end. Returns the
// item's index, LB_ERR or LB_ERRSPACE.
LRESULT AddItem(HWND hwnd, int index, LPARAM lparam) {
    DWORD style = StyleOf(hwnd);
    Item item;
    if (HasStrings(style)) item.text = lparam != 0 ? reinterpret_cast<LPCSTR>(lparam) : "";
    else item.data = static_cast<DWORD>(lparam);
    if (Variable(style)) {
        int count = With(hwnd, [](Control& c) { return static_cast<int>(c.items.size()); });
        // The owner is asked before the item is in the list, so it gets the place asked for, or
        // the end for a negative index. The item already carries its data.
        item.height = Measure(hwnd, index < 0 ? count : std::min(index, count), item.data);
    }
    bool sorted = index == -2 && (style & LBS_SORT) != 0;
    // Without strings the owner tells the order, asked outside the lock.
    std::size_t asked = 0;
    // Steps past every item the new one does not come before, so equal items keep the order they
    // were added in, just as the upper_bound does for texts.
    if (sorted && !HasStrings(style)) {
        std::vector<DWORD> data = ItemData(hwnd);
        while (asked < data.size() && AskOwner(hwnd, -1, item.data, static_cast<int>(asked), data[asked]) >= 0) ++asked;
    }
    LRESULT at = With(hwnd, [&](Control& c) -> LRESULT {
        // A full list or an index past the end is refused before anything is changed, and then
        // nothing is published.
        if (c.items.size() >= 32767) return LB_ERRSPACE;
        std::size_t where = index < 0 ? c.items.size() : static_cast<std::size_t>(index);
        if (where > c.items.size()) return LB_ERR;
        if (sorted && HasStrings(style))
            where = static_cast<std::size_t>(std::upper_bound(c.items.begin(), c.items.end(), item, [](const Item& a, const Item& b) {
                                                 return LessNoCase(a.text, b.text);
                                             }) - c.items.begin());
        else if (sorted)
            where = std::min(asked, c.items.size());
        c.items.insert(c.items.begin() + static_cast<std::ptrdiff_t>(where), item);
        // An item put at or before the caret pushes it down by one: with the caret on 2, an
        // insertion at 1 makes it 3. LB_ERR is -1, below every place, and so stays as it is.
        if (c.current >= static_cast<int>(where)) ++c.current;
        if (c.anchor >= static_cast<int>(where)) ++c.anchor;
        return static_cast<LRESULT>(where);
    });
    if (at >= 0) PublishList(hwnd);
    return at;
}

// LB_FINDSTRING and LB_FINDSTRINGEXACT from the item after `after`, around
// the end. A list without strings keeps numbers: they are compared with
// the data, or, in a sorted one, by the owner.
LRESULT Find(HWND hwnd, int after, LPARAM lparam, bool whole) {
    DWORD style = StyleOf(hwnd);
    std::vector<DWORD> data;
    std::vector<std::string> texts;
    // The items are copied out, because AskOwner below sends messages and must run without the
    // lock.
    With(hwnd, [&](Control& c) {
        for (const Item& item : c.items) {
            data.push_back(item.data);
            texts.push_back(item.text);
        }
    });
    std::size_t n = data.size();
    // An `after` of -1, or one past the end, starts at item 0. For the last item the start equals
    // n, which the remainder below turns into 0.
    std::size_t start = after < 0 || static_cast<std::size_t>(after) >= n ? 0 : static_cast<std::size_t>(after) + 1;
    std::string wanted = HasStrings(style) && lparam != 0 ? reinterpret_cast<LPCSTR>(lparam) : "";
    // Looks at n items at most and comes to `after` itself last: of 3 items after item 1 the order
    // is 2, 0, 1. An empty list skips the loop and so the division by n.
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t i = (start + k) % n;
        bool found = HasStrings(style)            ? StartsNoCase(texts[i], wanted, whole)
                     : (style & LBS_SORT) != 0 ? AskOwner(hwnd, -1, static_cast<DWORD>(lparam), static_cast<int>(i), data[i]) == 0
                                                 : data[i] == static_cast<DWORD>(lparam);
        if (found) return static_cast<LRESULT>(i);
    }
    return LB_ERR;
}

// Chooses `at` as a click or a key does: `extend` from the anchor (Shift),
// `toggle` the one item (Ctrl, or any click in a multiple-selection list).
void Choose(HWND hwnd, int at, bool extend, bool toggle) {
    Choosing how = ChoosingOf(StyleOf(hwnd));
    With(hwnd, [&](Control& c) {
        // The index is checked under the same lock that changes the items, since the list may have
        // changed after the caller worked the index out.
        if (at < 0 || static_cast<std::size_t>(at) >= c.items.size() || how == Choosing::none) return;
        c.current = at;
        if (how == Choosing::single) return;
        if (how == Choosing::multiple || toggle) {
            // Only this item changes; the others keep their flags, and a later Shift extends from
            // here.
            c.items[static_cast<std::size_t>(at)].selected = !c.items[static_cast<std::size_t>(at)].selected;
            c.anchor = at;
            return;
        }
        // The anchor stays put while Shift extends, so the range can grow and shrink around it:
        // from anchor 2, choosing 5 selects 2 to 5 and then choosing 3 selects 2 to 3.
        if (!extend || c.anchor < 0) c.anchor = at;
        int low = std::min(c.anchor, at), high = std::max(c.anchor, at);
        for (std::size_t i = 0; i < c.items.size(); ++i)
            c.items[i].selected = static_cast<int>(i) >= low && static_cast<int>(i) <= high;
    });
}

// Publishes first, so the new selection is visible before the parent acts on the notice. Without
// LBS_NOTIFY the parent hears nothing.
void Chosen(HWND hwnd, WORD code = LBN_SELCHANGE) {
    PublishList(hwnd);
    if ((StyleOf(hwnd) & LBS_NOTIFY) != 0) Notify(hwnd, code);
}

int VisibleRows(HWND hwnd) {
    RECT client{};
    GetClientRect(hwnd, &client);
    // At least 1, so the page keys still move the caret in a window lower than one line.
    return std::max(1, static_cast<int>(client.bottom - client.top) / kItemHeight);
}

// The arrows, Home, End and the page keys move the caret; in a list of one
// choice, or without Ctrl in an extended one, the selection moves with it.
// Space chooses the caret's item in a list of several.
LRESULT Key(HWND hwnd, WPARAM key, bool shift, bool control) {
    Choosing how = ChoosingOf(StyleOf(hwnd));
    if (how == Choosing::none) return 0;
    // Count and caret are read together, so they describe the same list.
    auto [count, caret] = With(hwnd, [](Control& c) { return std::pair(static_cast<int>(c.items.size()), c.current); });
    if (count == 0) return 0;
    if (key == VK_SPACE) {
        if (!Several(how)) return 0;
        // Without a caret, Space acts on item 0. In a multiple-selection list it toggles the item;
        // in an extended one it selects just that item unless Ctrl or Shift changes this.
        Choose(hwnd, std::max(caret, 0), shift && how == Choosing::extended, how == Choosing::multiple || control);
        Chosen(hwnd);
        return 0;
    }
    int from = std::max(caret, 0), to = from;
    switch (key) {
    case VK_UP:
    // Without a caret the first arrow key only brings it to item 0.
    case VK_LEFT: to = caret < 0 ? 0 : from - 1; break;
    case VK_DOWN:
    case VK_RIGHT: to = caret < 0 ? 0 : from + 1; break;
    case VK_HOME: to = 0; break;
    case VK_END: to = count - 1; break;
    case VK_PRIOR: to = from - VisibleRows(hwnd); break;
    case VK_NEXT: to = from + VisibleRows(hwnd); break;
    default: return 0;
    }
    // Paging may overshoot either end: in a list of 5, going 4 rows down from item 3 gives 7 and
    // lands on 4.
    to = std::clamp(to, 0, count - 1);
    if (how == Choosing::multiple || (how == Choosing::extended && control)) {
        // Only the caret moves; the selection is unchanged, so nothing is published and the parent
        // is not told.
        With(hwnd, [&](Control& c) { c.current = to; });
        return 0;
    }
    // A key that cannot move further, such as Down on the last item, sends no second
    // LBN_SELCHANGE.
    if (to == caret) return 0;
    Choose(hwnd, to, shift, false);
    Chosen(hwnd);
    return 0;
}

// A typed character goes to the next item that starts with it.
LRESULT TypeInList(HWND hwnd, char ch) {
    if (!HasStrings(StyleOf(hwnd)) || static_cast<unsigned char>(ch) < 0x20) return 0;
    Choosing how = ChoosingOf(StyleOf(hwnd));
    if (how == Choosing::none) return 0;
    int caret = With(hwnd, [](Control& c) { return c.current; });
    std::string one(1, ch);
    // The search starts after the caret, so typing the same letter again walks through the
    // matches: with "ant", "bat", "bee" and the caret on "bat", b goes to "bee" and the next b
    // back to "bat". The one-letter string lives until Find returns.
    LRESULT at = Find(hwnd, caret, reinterpret_cast<LPARAM>(one.c_str()), false);
    if (at == LB_ERR || at == caret) return 0;
    if (how == Choosing::multiple) {
        With(hwnd, [&](Control& c) { c.current = static_cast<int>(at); });
        return 0;
    }
    Choose(hwnd, static_cast<int>(at), false, false);
    Chosen(hwnd);
    return 0;
}

LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (Common(hwnd, msg, wparam, lparam, result)) return result;
    // Meaningful only for messages that carry an item index in wParam; LB_SETSEL, for one, has its
    // index in lParam.
    auto index = static_cast<int>(wparam);
    // Reads the item list, so it may be called only inside With.
    auto valid = [&](const Control& c) { return index >= 0 && static_cast<std::size_t>(index) < c.items.size(); };
    Choosing how = ChoosingOf(StyleOf(hwnd));
    switch (msg) {
    case WM_CREATE: PublishList(hwnd); return 0;
    case WM_PAINT:
        // An owner-drawn list is drawn again: its owner may show its items otherwise now.
        if (OwnerDrawn(StyleOf(hwnd))) {
            PAINTSTRUCT paint;
            // BeginPaint marks the window as painted; without it WM_PAINT would keep coming. The
            // drawing itself is done by PublishList, through DrawItems.
            if (BeginPaint(hwnd, &paint) != nullptr) EndPaint(hwnd, &paint);
            PublishList(hwnd);
            return 0;
        }
        return DefWindowProcA(hwnd, msg, wparam, lparam);
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_ADDSTRING: return AddItem(hwnd, -2, lparam);
    case LB_INSERTSTRING: return AddItem(hwnd, index, lparam);
    case LB_DELETESTRING:
        // Moves caret and anchor before the item goes: a caret on the deleted item is cleared, one
        // below it moves up, from 3 to 2 when item 1 is deleted. The answer is the number of items
        // left.
        result = With(hwnd, [&](Control& c) -> LRESULT {
            if (!valid(c)) return LB_ERR;
            if (c.current == index) c.current = LB_ERR;
            else if (c.current > index) --c.current;
            if (c.anchor == index) c.anchor = LB_ERR;
            else if (c.anchor > index) --c.anchor;
            return static_cast<LRESULT>(c.items.size() - 1);
        });
        if (result != LB_ERR) RemoveItems(hwnd, index, 1);
        PublishList(hwnd);
        return result;
    case LB_RESETCONTENT:
        With(hwnd, [](Control& c) { c.current = c.anchor = LB_ERR; c.top = 0; });
        RemoveItems(hwnd, 0, -1);
        PublishList(hwnd);
        return 0;
    // The owner is told of the items here, while the record still exists; WM_NCDESTROY then erases
    // it.
    case WM_DESTROY: RemoveItems(hwnd, 0, -1); return 0;
    case LB_GETCOUNT: return With(hwnd, [](Control& c) { return static_cast<LRESULT>(c.items.size()); });
    case LB_GETTEXT:
    case LB_GETTEXTLEN:
        return With(hwnd, [&](Control& c) -> LRESULT {
            if (!valid(c)) return LB_ERR;
            const Item& item = c.items[static_cast<std::size_t>(index)];
            // Without strings the "text" is the item's 4 bytes of data, so LB_GETTEXTLEN answers 4
            // for every item.
            if (!HasStrings(StyleOf(hwnd))) {
                if (msg == LB_GETTEXT && lparam != 0) std::memcpy(reinterpret_cast<void*>(lparam), &item.data, 4);
                return 4;
            }
            if (msg == LB_GETTEXT && lparam != 0)
                std::memcpy(reinterpret_cast<char*>(lparam), item.text.c_str(), item.text.size() + 1);
            // The length leaves out the terminator that LB_GETTEXT writes, so the sender's buffer
            // needs one byte more.
            return static_cast<LRESULT>(item.text.size());
        });
    case LB_SETCURSEL:
        // A list of several choices, or of none, has no one selection to set.
        if (how != Choosing::single) return LB_ERR;
        result = With(hwnd, [&](Control& c) -> LRESULT {
            // An index outside the list, -1 above all, clears the selection and answers LB_ERR
            // even when clearing was the aim. Both outcomes are published, and the parent gets no
            // notice.
            if (!valid(c)) {
                c.current = LB_ERR;
                return LB_ERR;
            }
            c.current = index;
            return index;
        });
        PublishList(hwnd);
        return result;
    case LB_GETCURSEL:
        // A list of several answers the caret's item.
        if (how == Choosing::none) return LB_ERR;
        return With(hwnd, [&](Control& c) {
            // A list of several without a caret answers 0, while a single-choice list without a
            // selection answers LB_ERR.
            return static_cast<LRESULT>(Several(how) && c.current < 0 ? 0 : c.current);
        });
    case LB_GETCARETINDEX:
        return With(hwnd, [](Control& c) { return static_cast<LRESULT>(c.current < 0 ? 0 : c.current); });
    case LB_SETCARETINDEX:
        if (!Several(how)) return LB_ERR;
        return With(hwnd, [&](Control& c) -> LRESULT {
            if (!valid(c)) return LB_ERR;
            c.current = index;
            return LB_OKAY;
        });
    case LB_SETSEL:
    case LB_SELITEMRANGE: {
        if (!Several(how)) return LB_ERR;
        bool select = wparam != 0;
        // LB_SETSEL names one item in the whole of lParam; LB_SELITEMRANGE packs the first into
        // the low word and the last into the high word, in either order.
        int first = msg == LB_SETSEL ? static_cast<int>(lparam) : LOWORD(lparam);
        int last = msg == LB_SETSEL ? first : HIWORD(lparam);
        if (first > last) std::swap(first, last);
        result = With(hwnd, [&](Control& c) -> LRESULT {
            int n = static_cast<int>(c.items.size());
            // -1 stands for all items. In an empty list it becomes 0, which the next test refuses
            // because n is 0 too.
            if (msg == LB_SETSEL && first == -1) first = 0, last = n - 1;
            if (first < 0 || first >= n) return LB_ERR;
            for (int i = first; i <= std::min(last, n - 1); ++i) c.items[static_cast<std::size_t>(i)].selected = select;
            return LB_OKAY;
        });
        if (result == LB_OKAY) PublishList(hwnd);
        return result;
    }
    case LB_GETSEL:
        return With(hwnd, [&](Control& c) -> LRESULT {
            if (!valid(c)) return LB_ERR;
            return Several(how) ? c.items[static_cast<std::size_t>(index)].selected : c.current == index;
        });
    case LB_GETSELCOUNT:
        if (!Several(how)) return LB_ERR;
        return With(hwnd, [](Control& c) {
            return static_cast<LRESULT>(std::count_if(c.items.begin(), c.items.end(), [](const Item& i) { return i.selected; }));
        });
    case LB_GETSELITEMS:
        if (!Several(how) || (lparam == 0 && wparam != 0)) return LB_ERR;
        return With(hwnd, [&](Control& c) {
            auto* out = reinterpret_cast<int*>(lparam);
            std::size_t n = 0;
            // wParam is the room in the sender's array, counted in ints; the loop stops there even
            // if more items are selected.
            for (std::size_t i = 0; i < c.items.size() && n < wparam; ++i)
                if (c.items[i].selected) out[n++] = static_cast<int>(i);
            return static_cast<LRESULT>(n);
        });
    case LB_SETITEMDATA:
    case LB_GETITEMDATA:
        return With(hwnd, [&](Control& c) -> LRESULT {
            if (!valid(c)) return LB_ERR;
            Item& item = c.items[static_cast<std::size_t>(index)];
            // In a list without strings this data is the item itself, the same number that
            // LB_ADDSTRING brought.
            if (msg == LB_GETITEMDATA) return static_cast<LRESULT>(item.data);
            item.data = static_cast<DWORD>(lparam);
            return LB_OKAY;
        });
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT: return Find(hwnd, index, lparam, msg == LB_FINDSTRINGEXACT);
    case LB_SELECTSTRING: {
        if (how != Choosing::single) return LB_ERR;
        LRESULT at = Find(hwnd, index, lparam, false);
        if (at == LB_ERR) return LB_ERR;
        // Sets the selection without LBN_SELCHANGE, as LB_SETCURSEL does; the notice is for
        // choices made by the user.
        With(hwnd, [&](Control& c) { c.current = static_cast<int>(at); });
        PublishList(hwnd);
        return at;
    }
    case LB_SETHORIZONTALEXTENT: With(hwnd, [&](Control& c) { c.extent = index; }); return 0;
    case LB_GETHORIZONTALEXTENT: return With(hwnd, [](Control& c) { return static_cast<LRESULT>(c.extent); });
    case LB_SETTOPINDEX:
        return With(hwnd, [&](Control& c) -> LRESULT {
            if (!valid(c)) return LB_ERR;
            c.top = index;
            return 0;
        });
    case LB_GETTOPINDEX: return With(hwnd, [](Control& c) { return static_cast<LRESULT>(c.top); });
    case LB_GETITEMHEIGHT: {
        DWORD style = StyleOf(hwnd);
        return With(hwnd, [&](Control& c) -> LRESULT {
            // Only a list of variable heights needs a valid index; in the others every line is
            // equally high and the index is ignored.
            if (Variable(style) && !valid(c)) return LB_ERR;
            return HeightOf(c, static_cast<std::size_t>(index), style);
        });
    }
    case LB_SETITEMHEIGHT: {
        DWORD style = StyleOf(hwnd);
        int height = static_cast<int>(LOWORD(lparam));
        // The same bounds of 1 to 255 that Measure keeps, but here a value outside them is refused
        // instead of cut.
        if (height <= 0 || height > 255) return LB_ERR;
        return With(hwnd, [&](Control& c) -> LRESULT {
            if (!Variable(style)) c.item_height = height;
            else if (valid(c)) c.items[static_cast<std::size_t>(index)].height = height;
            else return LB_ERR;
            return LB_OKAY;
        });
    }
    case LB_GETITEMRECT: {
        DWORD style = StyleOf(hwnd);
        RECT client{};
        GetClientRect(hwnd, &client);
        return With(hwnd, [&](Control& c) -> LRESULT {
            if (!valid(c) || lparam == 0) return LB_ERR;
            // Items above the top one lie above the client area.
            int y = 0;
            // Adds the lines between the top item and this one, or subtracts them when it lies
            // above: with item 2 on top and lines of 16 pixels, item 4 starts at 32 and item 0 at
            // -32.
            for (int i = std::min(index, c.top); i < std::max(index, c.top); ++i)
                y += HeightOf(c, static_cast<std::size_t>(i), style) * (index < c.top ? -1 : 1);
            *reinterpret_cast<RECT*>(lparam) = {0, y, client.right, y + HeightOf(c, static_cast<std::size_t>(index), style)};
            return LB_OKAY;
        });
    }
    case LB_ITEMFROMPOINT: {
        DWORD style = StyleOf(hwnd);
        // Read as a signed number, because a point above the client area has a negative y.
        int y = static_cast<short>(HIWORD(lparam));
        return With(hwnd, [&](Control& c) -> LRESULT {
            int at = ItemAt(c, y, style);
            if (at != LB_ERR) return MAKELONG(static_cast<WORD>(at), 0);
            // A high word of 1 says the point is on no item; the low word then names the last
            // item, or 0 in an empty list.
            return MAKELONG(static_cast<WORD>(c.items.empty() ? 0 : c.items.size() - 1), 1);
        });
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        // The item under the click; a list of none chooses nothing.
        DWORD style = StyleOf(hwnd);
        // The hit test takes the lock for itself and Choose takes it again, checking the index
        // once more.
        int item = With(hwnd, [&](Control& c) { return ItemAt(c, static_cast<short>(HIWORD(lparam)), style); });
        if (item == LB_ERR || how == Choosing::none) return 0;
        bool dbl = msg == WM_LBUTTONDBLCLK;
        // A double click's first click chose the item already.
        if (!dbl || !Several(how)) Choose(hwnd, item, (wparam & MK_SHIFT) != 0, (wparam & MK_CONTROL) != 0);
        // A double click always reports LBN_DBLCLK, even when it changed nothing in a list of
        // several.
        Chosen(hwnd, dbl ? LBN_DBLCLK : LBN_SELCHANGE);
        return 0;
    }
    case WM_KEYDOWN: return Key(hwnd, wparam, false, false);
    case WM_CHAR: return TypeInList(hwnd, static_cast<char>(wparam));
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

// ---- progress bars ----

void PublishProgress(HWND hwnd) {
    std::string state = With(hwnd, [](Control& c) {
        return "progress " + std::to_string(c.position) + " range " + std::to_string(c.low) + ".." +
               std::to_string(c.high);
    });
    win32::user::PublishState(hwnd, state);
}

LRESULT CALLBACK ProgressProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (Common(hwnd, msg, wparam, lparam, result)) return result;
    // std::clamp needs its lower bound not above the upper one, so a reversed range counts as just
    // its low end: with 50 to 20 every position becomes 50. It changes the record and therefore
    // runs inside With.
    auto clamp = [](Control& c, int position) { c.position = std::clamp(position, c.low, std::max(c.low, c.high)); };
    switch (msg) {
    case WM_CREATE: PublishProgress(hwnd); return 0;
    case PBM_SETRANGE:
    case PBM_SETRANGE32:
        result = With(hwnd, [&](Control& c) {
            // The old range is returned in two 16-bit halves; PBM_GETRANGE gives the full values.
            LRESULT previous = MAKELONG(static_cast<WORD>(c.low), static_cast<WORD>(c.high));
            if (msg == PBM_SETRANGE) {
                c.low = LOWORD(lparam);
                c.high = HIWORD(lparam);
            } else {
                c.low = static_cast<int>(wparam);
                c.high = static_cast<int>(lparam);
            }
            // The position is pulled into the new range at once, so no later message sees it
            // outside.
            clamp(c, c.position);
            return previous;
        });
        break;
    case PBM_SETPOS:
        result = With(hwnd, [&](Control& c) { int p = c.position; clamp(c, static_cast<int>(wparam)); return p; });
        break;
    case PBM_DELTAPOS:
        // The step may be negative and move the bar back. The answer is the position before the
        // move, as for PBM_SETPOS.
        result = With(hwnd, [&](Control& c) { int p = c.position; clamp(c, p + static_cast<int>(wparam)); return p; });
        break;
    case PBM_SETSTEP:
        // Returns directly, because the step is not part of the published state.
        return With(hwnd, [&](Control& c) { return std::exchange(c.step, static_cast<int>(wparam)); });
    case PBM_STEPIT:
        // Past the end it starts again from the beginning.
        result = With(hwnd, [&](Control& c) {
            int p = c.position;
            int next = p + c.step;
            // The part beyond the end is carried over: in 0 to 100, a step of 10 from 95 makes 105
            // and lands on 5. The max keeps the divisor above zero when the range is empty, and
            // the clamp after it catches a negative step that falls below the low end.
            c.position = next > c.high ? c.low + (next - c.high) % std::max(1, c.high - c.low) : next;
            clamp(c, c.position);
            return p;
        });
        break;
    case PBM_GETRANGE:
        return With(hwnd, [&](Control& c) {
            if (lparam != 0) *reinterpret_cast<PBRANGE*>(lparam) = {c.low, c.high};
            return static_cast<LRESULT>(wparam != 0 ? c.low : c.high);
        });
    case PBM_GETPOS: return With(hwnd, [](Control& c) { return static_cast<LRESULT>(c.position); });
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
    // Reached by the messages that leave the switch with break, the ones that can change range or
    // position. The lock is free again here, as PublishProgress takes it.
    PublishProgress(hwnd);
    return result;
}

}  // namespace

namespace win32::user {

void PublishState(HWND hwnd, const std::string& state) {
    // The server has it already: only this thread tells it its windows' states.
    if (win32::cache::StateIs(hwnd, state)) return;
    proto::ChangeWindow::Reply reply{};
    // Read before the call and compared after it: the cache is given the state only if the call
    // succeeded and the value is unchanged. Otherwise the next publication of the same text goes
    // to the server again.
    std::uint32_t begun = win32::cache::Begin();
    if (Call(proto::ChangeWindow{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)),
                                 proto::WindowField::State, 0},
             wire::AsBytes(state), &reply) == 0 &&
        win32::cache::Begin() == begun)
        win32::cache::StateSet(hwnd, state);
}

// May be called from several threads and as often as needed: the first call registers the classes,
// and the others wait for it to finish and then do nothing.
void RegisterControlClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        const struct {
            const char* name;
            WNDPROC proc;
            int extra;
        } classes[] = {
            {"Button", ButtonProc, 0},
            {"Static", StaticProc, 0},
            {"Edit", EditProc, 0},
            {"ListBox", ListBoxProc, 0},
            {PROGRESS_CLASSA, ProgressProc, 0},
            {WC_TABCONTROLA, win32::user::TabControlProc, 0},
            {WC_TREEVIEWA, win32::user::TreeViewProc, 0},
            {"#32770", DefDlgProcA, DLGWINDOWEXTRA + 2},  // rounded up to whole longs
        };
        for (const auto& c : classes) {
            WNDCLASSA wc{};
            // CS_GLOBALCLASS lets every module of the process create these controls by name.
            // CS_DBLCLKS is needed for WM_LBUTTONDBLCLK, without which a list could not report
            // LBN_DBLCLK.
            wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
            wc.lpfnWndProc = c.proc;
            wc.cbWndExtra = c.extra;
            wc.lpszClassName = c.name;
            RegisterClassA(&wc);
        }
    });
}

}  // namespace win32::user
