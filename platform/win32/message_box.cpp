// Message boxes: a modal dialog built from the text, an icon and the
// buttons of its kind, answered by a person or a test through `machine
// click`. Each box and each beep also leaves a line in the machine log.
#include <algorithm>

#include "dialog.h"
#include "dialog_font.h"
#include "user.h"

namespace {

struct Button {
    int id;
    const char* text;
};

// Both the labels and the left-to-right order come from here. An unknown kind falls back to OK
// alone, so the list is never empty and Template can count on at least one button.
std::vector<Button> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO: return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
    default: return {{IDOK, "OK"}};
    }
}

// Zero means no icon: Template then leaves out the icon control and starts the text at the left
// margin.
UINT IconOf(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONSTOP: return 32513;
    case MB_ICONQUESTION: return 32514;
    case MB_ICONEXCLAMATION: return 32515;
    case MB_ICONINFORMATION: return 32516;
    default: return 0;
    }
}

// Esc and the close box answer Cancel where the box has one; a box with OK
// alone takes them as OK; Yes/No and Abort/Retry/Ignore boxes need a button.
INT_PTR CALLBACK BoxProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM) {
    // TRUE lets the dialog manager set the initial focus itself.
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg != WM_COMMAND || HIWORD(wparam) != BN_CLICKED) return FALSE;
    int id = LOWORD(wparam);
    // Esc and the close box arrive as IDCANCEL even when no such button exists, so an id counts as
    // an answer only if the box has that control.
    if (GetDlgItem(hwnd, id) != nullptr) {
        EndDialog(hwnd, id);
        return TRUE;
    }
    // Among the sets from ButtonsOf, only OK alone has IDOK without IDCANCEL, so only that box
    // turns a cancel into OK.
    if (id == IDCANCEL && GetDlgItem(hwnd, IDOK) != nullptr && GetDlgItem(hwnd, IDNO) == nullptr &&
        GetDlgItem(hwnd, IDRETRY) == nullptr)
        EndDialog(hwnd, IDOK);
    return TRUE;
}

rsrc::DialogControl Control(const char* class_name, const std::string& text, DWORD style, int id, int x, int y, int cx,
                            int cy, UINT image = 0) {
    rsrc::DialogControl c{};
    c.header.style = WS_CHILD | WS_VISIBLE | style;
    c.header.x = static_cast<std::int16_t>(x);
    c.header.y = static_cast<std::int16_t>(y);
    c.header.cx = static_cast<std::int16_t>(cx);
    c.header.cy = static_cast<std::int16_t>(cy);
    c.header.id = static_cast<std::uint32_t>(id);
    c.header.image = image;
    c.class_name = class_name;
    c.text = text;
    return c;
}

// The box's template in dialog units: icon, text, then a row of buttons.
rsrc::Dialog Template(const std::string& text, const std::string& caption, UINT type) {
    constexpr int kMargin = 7, kButtonWidth = 50, kButtonHeight = 14, kGap = 4, kIcon = 21;
    // Starting at one line gives empty text a height too. "ab\nabcd" ends with two lines and four
    // columns, the length of its longest line.
    int columns = 0, lines = 1, column = 0;
    for (char ch : text) {
        if (ch == '\n') {
            ++lines;
            column = 0;
        } else {
            columns = std::max(columns, ++column);
        }
    }
    // Average characters in dialog units: four per base unit width.
    int text_width = std::clamp(columns * dialog_font::kAveCharWidth * 4 / dialog_font::kBaseUnitX + 4, 40, 400);
    int text_height = std::min(lines, 40) * 8;
    UINT icon = IconOf(type);
    int text_x = kMargin + (icon != 0 ? kIcon + kMargin : 0);
    std::vector<Button> buttons = ButtonsOf(type);
    int count = static_cast<int>(buttons.size());
    // Gaps lie only between buttons: three take 3 * 50 + 2 * 4 = 158 units, so with both margins
    // the box is at least 172 wide.
    int row = count * kButtonWidth + (count - 1) * kGap;
    int width = std::max(text_x + text_width + kMargin, row + 2 * kMargin);
    // An icon keeps the body at least 20 units high, so one line of text gives a box 55 high with
    // an icon and 43 without.
    int body = std::max(text_height, icon != 0 ? 20 : 0);
    int height = kMargin + body + kMargin + kButtonHeight + kMargin;

    rsrc::Dialog d{};
    d.header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    if ((type & (MB_TOPMOST | MB_SYSTEMMODAL)) != 0) d.header.ex_style |= WS_EX_TOPMOST;
    d.header.cx = static_cast<std::int16_t>(width);
    d.header.cy = static_cast<std::int16_t>(height);
    d.header.point_size = dialog_font::kPointSize;
    d.caption = caption;
    d.font = "MS Sans Serif";
    if (icon != 0) d.controls.push_back(Control("Static", "", SS_ICON, -1, kMargin, kMargin, kIcon, 20, icon));
    // SS_NOPREFIX shows an ampersand in the caller's text as it is, whereas in the button labels
    // it marks the access key.
    d.controls.push_back(Control("Static", text, SS_LEFT | SS_NOPREFIX, 0xFFFF, text_x, kMargin, text_width, text_height));
    // The default button's number sits in bits 8 to 11: MB_DEFBUTTON2 is 0x100 and gives index 1.
    int default_index = static_cast<int>((type & MB_DEFMASK) >> 8);
    // MB_DEFBUTTON3 on a Yes/No box gives index 2 of 2 buttons, so the first becomes the default.
    if (default_index >= count) default_index = 0;
    int x = (width - row) / 2;
    for (int i = 0; i < count; ++i) {
        // WS_GROUP on the first button alone makes the row one group for the arrow keys.
        DWORD style = WS_TABSTOP | (i == default_index ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | (i == 0 ? WS_GROUP : 0);
        d.controls.push_back(Control("Button", buttons[static_cast<std::size_t>(i)].text, style,
                                     buttons[static_cast<std::size_t>(i)].id, x, kMargin + body + kMargin, kButtonWidth,
                                     kButtonHeight));
        x += kButtonWidth + kGap;
    }
    // Taken after the last control is added, since the count depends on the icon and the buttons.
    d.header.control_count = static_cast<std::uint16_t>(d.controls.size());
    return d;
}

}  // namespace

extern "C" {

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    std::string text = win32::user::Text(lpText);
    std::string caption = lpCaption != nullptr ? win32::user::Text(lpCaption) : "Error";
    win32::user::Log("MessageBox \"" + caption + "\": " + text);
    // A child window can't own a dialog, so the owner is the nearest ancestor that isn't a child.
    HWND owner = hWnd;
    while (owner != nullptr && (GetWindowLongA(owner, GWL_STYLE) & WS_CHILD) != 0) owner = GetParent(owner);
    HWND box = win32::user::CreateDialogFromTemplate(nullptr, Template(text, caption, uType), owner, BoxProc, 0, true);
    if (box == nullptr) return 0;
    if ((uType & MB_SETFOREGROUND) != 0) SetForegroundWindow(box);
    auto answer = static_cast<int>(win32::user::RunModal(box, owner));
    win32::user::Log("MessageBox \"" + caption + "\" answered " + std::to_string(answer));
    // A negative result becomes 0, the platform's failure value, but the log line above keeps the
    // raw number.
    return answer < 0 ? 0 : answer;
}

// Makes no sound: the log line is its whole effect, and it succeeds for any type.
BOOL WINAPI MessageBeep(UINT uType) {
    win32::user::Log("MessageBeep " + std::to_string(uType));
    return TRUE;
}

}  // extern "C"
