// Where windows are: rectangles kept in the machine's window records (a
// child's in its parent's client area, a top-level window's on the screen),
// frames worked out from the style, and the screen of dialog_font.h.
#include <algorithm>

#include "client.h"
#include "dialog_font.h"
#include "display_model.h"
#include "user.h"
#include "window_cache.h"

using win32::Call;
using win32::Succeeded;

namespace {

// Turns window records into screen positions and back. ScreenPlace reads a window's record, then
// climbs its parents to find where it lies on the screen; the rectangle queries and, through
// ClientOrigin, the point conversions rest on it. Changes from MoveWindow and SetWindowPos go
// through Place, which tells the server, then the cache, then the window itself. FrameOf derives
// the frame from the style bits for both sides, so positions, client sizes and AdjustWindowRectEx
// agree with one another.
std::uint32_t Value(HWND hwnd) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)); }

// The desktop is no record: it is the screen.
const HWND kDesktop = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x00010010));

// Frame thicknesses in pixels. FrameOf adds them up and GetSystemMetrics reports them, so a
// program that computes its own sizes gets the same sums.
constexpr int kCaption = 18;
constexpr int kBorder = 1;
constexpr int kDialogFrame = 3;
constexpr int kSizingFrame = 4;
constexpr int kEdge = 2;

bool Info(HWND hwnd, proto::WindowInfo::Reply& info) { return Succeeded(win32::cache::Record(hwnd, info)); }

// The window's rectangle on the screen and the frame around its client area.
bool ScreenPlace(HWND hwnd, RECT& rect, RECT& frame) {
    if (hwnd == kDesktop) {
        rect = {0, 0, dialog_font::kScreenWidth, dialog_font::kScreenHeight};
        frame = {0, 0, 0, 0};
        return true;
    }
    proto::WindowInfo::Reply info{};
    if (!Info(hwnd, info)) return false;
    rect = {info.left, info.top, info.right, info.bottom};
    // Taken before the climb, because the loop overwrites info with each ancestor's record.
    frame = win32::user::FrameOf(info.style, info.ex_style);
    // The depth limit ends the climb even if the parent links form a ring.
    for (int depth = 0; info.parent != 0 && depth < 1000; ++depth) {
        proto::WindowInfo::Reply parent{};
        if (!Info(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(info.parent)), parent)) return false;
        RECT parent_frame = win32::user::FrameOf(parent.style, parent.ex_style);
        // A child's rectangle counts from its parent's client corner, so the parent's frame is
        // added along with its position. A child at (10, 10) in a top-level window at (100, 100)
        // with frame left 4 and top 22 lands at (114, 132).
        OffsetRect(&rect, parent.left + parent_frame.left, parent.top + parent_frame.top);
        info = parent;
    }
    return true;
}

// The screen point of the client area's top left corner.
bool ClientOrigin(HWND hwnd, POINT& origin) {
    RECT rect, frame;
    if (!ScreenPlace(hwnd, rect, frame)) return false;
    origin = {rect.left + frame.left, rect.top + frame.top};
    return true;
}

// Moves a window and tells it, as MoveWindow and SetWindowPos do.
BOOL Place(HWND hwnd, int x, int y, int width, int height, bool move, bool size) {
    proto::WindowInfo::Reply info{};
    if (!Info(hwnd, info)) return FALSE;
    // A caller that only sizes passes an x and y that mean nothing, so the recorded corner
    // replaces them; the size is treated likewise below.
    if (!move) {
        x = info.left;
        y = info.top;
    }
    if (!size) {
        width = info.right - info.left;
        height = info.bottom - info.top;
    }
    // A negative size becomes 0, so the right and bottom edges sent never lie before the left and
    // top.
    width = std::max(width, 0);
    height = std::max(height, 0);
    proto::PlaceWindow place{Value(hwnd), x, y, x + width, y + height};
    // A window of this thread that stays where it is: the server has it there.
    proto::WindowInfo::Reply kept{};
    bool stays = win32::cache::Info(hwnd, kept) && kept.left == place.left && kept.top == place.top &&
                 kept.right == place.right && kept.bottom == place.bottom;
    // If the server refuses, the function leaves here: the cache keeps the old place and no
    // message is sent.
    if (!stays && !Succeeded(Call(place))) return FALSE;
    // The cache learns the new place before the messages go out, since their handlers may ask for
    // the window's geometry. The local info still holds the old place, which the comparisons below
    // need.
    win32::cache::Placed(hwnd, place);
    RECT frame = win32::user::FrameOf(info.style, info.ex_style);
    if (x != info.left || y != info.top)
        SendMessageA(hwnd, WM_MOVE, 0, MAKELPARAM(x + frame.left, y + frame.top));
    // WM_SIZE carries the client size, not the window's: a width of 200 with a frame of 4 on both
    // sides is sent as 192. A window smaller than its frame reports 0.
    if (width != info.right - info.left || height != info.bottom - info.top) {
        int client_width = std::max(0, width - static_cast<int>(frame.left + frame.right));
        int client_height = std::max(0, height - static_cast<int>(frame.top + frame.bottom));
        SendMessageA(hwnd, WM_SIZE, 0, MAKELPARAM(client_width, client_height));
    }
    return TRUE;
}

}  // namespace

namespace win32::user {

// The frame's four thicknesses, not a rectangle: left, right and bottom are equal, and top also
// holds the caption. A sizable window with a caption gives 4, 22, 4, 4.
RECT FrameOf(DWORD style, DWORD ex_style) {
    int side = 0;
    // The first matching border wins, so the order matters: a sizable window with a caption also
    // has the WS_DLGFRAME and WS_BORDER bits, yet counts as 4 wide, not 3 or 1.
    if ((style & WS_THICKFRAME) != 0) side = kSizingFrame;
    else if ((style & WS_DLGFRAME) != 0 || (style & DS_MODALFRAME) != 0 || (ex_style & WS_EX_DLGMODALFRAME) != 0)
        side = kDialogFrame;
    else if ((style & WS_BORDER) != 0) side = kBorder;
    // The edge styles add to the border chosen above instead of replacing it: a plain border with
    // a client edge is 1 + 2 = 3.
    if ((ex_style & WS_EX_CLIENTEDGE) != 0) side += kEdge;
    if ((ex_style & WS_EX_STATICEDGE) != 0) side += kBorder;
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set; testing for nonzero
    // would give a caption to a window with just a border.
    int top = side + ((style & WS_CAPTION) == WS_CAPTION ? kCaption : 0);
    return {side, top, side, side};
}

// Works on the arguments in place. CW_USEDEFAULT in x decides for y too, and in width for height,
// so whatever the caller passed in the second of the pair is dropped.
void DefaultPlace(DWORD style, int& x, int& y, int& width, int& height) {
    bool child = (style & WS_CHILD) != 0;
    if (x == CW_USEDEFAULT) {
        x = 0;
        y = 0;
    }
    if (width == CW_USEDEFAULT) {
        width = child ? 0 : dialog_font::kScreenWidth * 3 / 4;
        height = child ? 0 : dialog_font::kScreenHeight * 3 / 4;
    }
}

}  // namespace win32::user

extern "C" {

HWND WINAPI GetDesktopWindow(void) { return kDesktop; }

// An index not listed gives 0, with no error set. The mouse answers are read from the shared page
// at the time of the call, not fixed here.
int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN: return dialog_font::kScreenWidth;
    case SM_CYSCREEN: return dialog_font::kScreenHeight;
    case SM_CYFULLSCREEN: return dialog_font::kScreenHeight - kCaption;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CXHSCROLL:
    case SM_CYVSCROLL: return 16;
    case SM_CYCAPTION: return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER: return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return kDialogFrame;
    case SM_CXFRAME:
    case SM_CYFRAME: return kSizingFrame;
    case SM_CXEDGE:
    case SM_CYEDGE: return kEdge;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYMENU: return 19;
    case SM_MOUSEPRESENT: return win32::Page()->mouse_present != 0 ? 1 : 0;
    case SM_CMOUSEBUTTONS: return static_cast<int>(win32::Page()->mouse_buttons);
    case SM_CMONITORS: return win32::display::MonitorCount();
    default: return 0;
    }
}

int WINAPI GetKeyboardType(int nTypeFlag) {
    switch (nTypeFlag) {
    case 0: return 4;
    case 1: return 0;
    case 2: return 12;
    default: return 0;
    }
}

// On failure the caller's rectangle is left as it was.
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    RECT rect, frame;
    if (lpRect == nullptr || !ScreenPlace(hWnd, rect, frame)) return FALSE;
    *lpRect = rect;
    return TRUE;
}

// The corner is always (0, 0); the size is the window's less its frame, and never below 0. A 100
// by 50 window with frame 4, 22, 4, 4 gives 92 by 24.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    RECT rect, frame;
    if (lpRect == nullptr || !ScreenPlace(hWnd, rect, frame)) return FALSE;
    *lpRect = {0, 0, std::max(0L, rect.right - rect.left - frame.left - frame.right),
               std::max(0L, rect.bottom - rect.top - frame.top - frame.bottom)};
    return TRUE;
}

// The origin is found first, so a bad window leaves the point unchanged. ScreenToClient subtracts
// the same origin and so undoes this.
BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    POINT origin;
    if (lpPoint == nullptr || !ClientOrigin(hWnd, origin)) return FALSE;
    lpPoint->x += origin.x;
    lpPoint->y += origin.y;
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    POINT origin;
    if (lpPoint == nullptr || !ClientOrigin(hWnd, origin)) return FALSE;
    lpPoint->x -= origin.x;
    lpPoint->y -= origin.y;
    return TRUE;
}

// A null window stands for the screen, whose origin is (0, 0). The result packs the shift, x in
// the low word and y in the high one, so 0 can mean either failure or two windows with the same
// origin.
int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints) {
    POINT from{0, 0}, to{0, 0};
    if ((hWndFrom != nullptr && !ClientOrigin(hWndFrom, from)) || (hWndTo != nullptr && !ClientOrigin(hWndTo, to)))
        return 0;
    LONG dx = from.x - to.x, dy = from.y - to.y;
    for (UINT i = 0; lpPoints != nullptr && i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    return static_cast<int>(MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy)));
}

// The reverse of GetClientRect: grows a client rectangle to the window around it. With frame 4,
// 22, 4, 4 the rectangle (0, 0, 200, 100) becomes (-4, -22, 204, 104).
BOOL WINAPI AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL, DWORD dwExStyle) {
    if (lpRect == nullptr) return FALSE;
    RECT frame = win32::user::FrameOf(dwStyle, dwExStyle);
    lpRect->left -= frame.left;
    lpRect->top -= frame.top;
    lpRect->right += frame.right;
    lpRect->bottom += frame.bottom;
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
    return Place(hWnd, X, Y, nWidth, nHeight, true, true);
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    if (!IsWindow(hWnd)) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Of the insert-after values just these two have an effect here: they set or clear the
    // WS_EX_TOPMOST bit in the window's extended style.
    if ((uFlags & SWP_NOZORDER) == 0 && (hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST)) {
        auto ex_style = static_cast<DWORD>(GetWindowLongA(hWnd, GWL_EXSTYLE));
        ex_style = hWndInsertAfter == HWND_TOPMOST ? (ex_style | WS_EX_TOPMOST) : (ex_style & ~WS_EX_TOPMOST);
        SetWindowLongA(hWnd, GWL_EXSTYLE, static_cast<LONG>(ex_style));
    }
    bool move = (uFlags & SWP_NOMOVE) == 0, size = (uFlags & SWP_NOSIZE) == 0;
    // With both SWP_NOMOVE and SWP_NOSIZE set Place is skipped, so a call that just shows or hides
    // sends no WM_MOVE or WM_SIZE from here.
    if ((move || size) && !Place(hWnd, X, Y, cx, cy, move, size)) return FALSE;
    // Comes after Place, so the window is shown at its new position. SW_SHOWNA shows it without
    // activating it.
    if ((uFlags & SWP_SHOWWINDOW) != 0) ShowWindow(hWnd, SW_SHOWNA);
    if ((uFlags & SWP_HIDEWINDOW) != 0) ShowWindow(hWnd, SW_HIDE);
    return TRUE;
}

BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
    if (lprc == nullptr) return FALSE;
    *lprc = {xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy) {
    if (lprc == nullptr) return FALSE;
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

// The width changes by twice dx and the height by twice dy. Negative values shrink, and nothing
// stops the edges from crossing; IsRectEmpty reports such a rectangle as empty.
BOOL WINAPI InflateRect(LPRECT lprc, int dx, int dy) {
    if (lprc == nullptr) return FALSE;
    lprc->left -= dx;
    lprc->right += dx;
    lprc->top -= dy;
    lprc->bottom += dy;
    return TRUE;
}

// The left and top edges belong to the rectangle, the right and bottom do not: with left 0 and
// right 10, x = 9 is inside and x = 10 is outside.
BOOL WINAPI PtInRect(const RECT* lprc, POINT pt) {
    return lprc != nullptr && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

// Null counts as empty, and so does a rectangle whose edges are crossed.
BOOL WINAPI IsRectEmpty(const RECT* lprc) {
    return lprc == nullptr || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

}  // extern "C"
