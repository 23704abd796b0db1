// What of a window needs painting, and its scroll bars' state. Both are the
// owning process's: only the window's thread paints, and a scroll bar is
// drawn from what its window set. A window's update region is kept as
// rectangles that do not overlap; WM_PAINT comes while any is left, after
// the posted messages, until BeginPaint or ValidateRect takes them.
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "client.h"
#include "user.h"

namespace {

// An entry exists in the map just as long as the window has something to paint: InvalidateRect
// adds a non-empty part when it makes one, and Validate removes the entry with its last part.
struct Update {
    std::vector<RECT> parts;  // client coordinates, none empty, none overlapping
    bool erase = false;
    // The window's thread as found at invalidation, so that PendingPaint can choose by thread
    // without asking about windows under the lock.
    DWORD thread = 0;
};

// These defaults are also what GetScrollInfo reports for a window that has the scroll bar style
// but has set nothing. A page of 0 means no page size.
struct ScrollBar {
    int min = 0, max = 100, page = 0, pos = 0;
};

// One lock guards both maps. It is not recursive, so it must be released before a message is sent:
// the window procedure may call back into the functions here.
struct Painting {
    std::mutex lock;
    std::map<HWND, Update> updates;
    std::map<std::pair<HWND, int>, ScrollBar> bars;
};

Painting& ThePainting() {
    static Painting* painting = new Painting;  // lives until the process ends
    return *painting;
}

// Right and bottom edges lie outside the rectangle, so equal edges enclose nothing. Inverted ones
// count as empty too.
bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Rectangles that do not meet give inverted edges, not zeros, so the result must be tested with
// Empty before it is used.
RECT Intersect(const RECT& a, const RECT& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// `from` without `cut`: up to four rectangles.
void Subtract(const RECT& from, const RECT& cut, std::vector<RECT>& out) {
    RECT common = Intersect(from, cut);
    if (Empty(common)) {
        out.push_back(from);
        return;
    }
    // The strips above and below take the full width, those left and right just the height of the
    // common part, so no two overlap. Cutting {2,3,5,6} from {0,0,10,10} gives {0,0,10,3},
    // {0,6,10,10}, {0,3,2,6} and {5,3,10,6}: 91 units of area, which is 100 less the 9 cut.
    RECT pieces[] = {
        {from.left, from.top, from.right, common.top},
        {from.left, common.bottom, from.right, from.bottom},
        {from.left, common.top, common.left, common.bottom},
        {common.right, common.top, from.right, common.bottom},
    };
    // A cut that reaches an edge leaves an empty strip there, which is dropped; a cut over the
    // whole rectangle leaves nothing.
    for (const RECT& piece : pieces)
        if (!Empty(piece)) out.push_back(piece);
}

// Pieces stay inside the part they come from, so parts that did not overlap before do not overlap
// after. An empty `cut` changes nothing.
void Take(std::vector<RECT>& parts, const RECT& cut) {
    std::vector<RECT> left;
    for (const RECT& part : parts) Subtract(part, cut, left);
    parts = std::move(left);
}

RECT Bounds(const std::vector<RECT>& parts) {
    RECT out{0, 0, 0, 0};
    // An empty `out` means no part has been seen yet; the first part replaces it, so that the
    // origin is not drawn into the bounds. A lone {5,5,8,8} stays itself and does not become
    // {0,0,8,8}.
    for (const RECT& part : parts)
        out = Empty(out) ? part
                         : RECT{std::min(out.left, part.left), std::min(out.top, part.top),
                                std::max(out.right, part.right), std::max(out.bottom, part.bottom)};
    return out;
}

// The part of the client area `rect` names (all of it for NULL).
bool ClientPart(HWND hwnd, const RECT* rect, RECT& out) {
    RECT client{};
    if (!GetClientRect(hwnd, &client)) return false;
    // The result may be empty or inverted when `rect` lies outside the client area; callers must
    // allow for that.
    out = rect != nullptr ? Intersect(*rect, client) : client;
    return true;
}

bool Validate(HWND hwnd, const RECT* rect) {
    RECT part{};
    if (!ClientPart(hwnd, rect, part)) return false;
    Painting& painting = ThePainting();
    std::lock_guard guard(painting.lock);
    auto it = painting.updates.find(hwnd);
    if (it == painting.updates.end()) return true;
    // NULL drops the parts outright. Cutting out the present client area would miss parts left
    // outside it when the window has shrunk, and WM_PAINT would go on coming for them.
    if (rect == nullptr) it->second.parts.clear();
    else Take(it->second.parts, part);
    // An entry without parts would still make PendingPaint report WM_PAINT. A pending erase
    // request goes with it.
    if (it->second.parts.empty()) painting.updates.erase(it);
    return true;
}

// Erases the background when an invalidation asked for it: WM_ERASEBKGND's
// answer says whether the window did.
bool EraseIfAsked(HWND hwnd, HDC hdc) {
    bool asked = false;
    {
        Painting& painting = ThePainting();
        std::lock_guard guard(painting.lock);
        auto it = painting.updates.find(hwnd);
        // The request is taken and cleared in one step under the lock, so one invalidation does
        // not erase twice. The message is sent after the lock is released.
        if (it != painting.updates.end()) asked = std::exchange(it->second.erase, false);
    }
    // True here means that nothing is left to erase, which BeginPaint turns into a zero fErase.
    if (!asked) return true;
    return SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) != 0;
}

bool HasBar(HWND hwnd, int bar) {
    DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    return (bar == SB_HORZ && (style & WS_HSCROLL) != 0) || (bar == SB_VERT && (style & WS_VSCROLL) != 0);
}

// The largest position a bar takes: its page's last line is the range's.
int LastPosition(const ScrollBar& b) { return b.page > 0 ? std::max(b.min, b.max - b.page + 1) : b.max; }

}  // namespace

namespace win32::user {

// Reports a WM_PAINT without using it up: the same window is reported again until its region is
// validated. A range of 0 to 0 lets every message through.
bool PendingPaint(HWND filter, UINT first, UINT last, MSG* msg) {
    if ((first != 0 || last != 0) && (WM_PAINT < first || WM_PAINT > last)) return false;
    DWORD thread = win32::ThreadId();
    HWND hwnd = nullptr;
    {
        Painting& painting = ThePainting();
        std::lock_guard guard(painting.lock);
        // The map's order decides among several windows of the thread, not the order in which they
        // were invalidated.
        for (const auto& [window, update] : painting.updates)
            if (update.thread == thread && (filter == nullptr || filter == window)) {
                hwnd = window;
                break;
            }
    }
    if (hwnd == nullptr) return false;
    // A window gone since its invalidation could not validate itself, so its entry is dropped
    // here. This runs outside the lock because ForgetPainting takes it.
    if (!IsWindow(hwnd)) {
        ForgetPainting(hwnd);
        return false;
    }
    if (msg != nullptr) *msg = MSG{hwnd, WM_PAINT, 0, 0, GetTickCount(), {0, 0}};
    return true;
}

// Drops the region and both bars. If left, a later window with the same handle value would start
// with them.
void ForgetPainting(HWND hwnd) {
    Painting& painting = ThePainting();
    std::lock_guard guard(painting.lock);
    painting.updates.erase(hwnd);
    std::erase_if(painting.bars, [&](const auto& entry) { return entry.first.first == hwnd; });
}

}  // namespace win32::user

extern "C" {

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
    if (hWnd == nullptr) return TRUE;  // every window: none of them draws more than its state
    RECT part{};
    if (!ClientPart(hWnd, lpRect, part)) return FALSE;
    if (Empty(part)) return TRUE;
    // Looked up before the lock is taken, to keep window calls outside it.
    DWORD thread = GetWindowThreadProcessId(hWnd, nullptr);
    {
        Painting& painting = ThePainting();
        std::lock_guard guard(painting.lock);
        Update& update = painting.updates[hWnd];
        update.thread = thread;
        // The request adds up: a later invalidation without bErase does not cancel an earlier one
        // that still waits.
        update.erase = update.erase || bErase != 0;
        // What the new part covers is cut out first, which keeps the list free of overlaps.
        // {0,0,10,10} followed by {5,0,15,10} leaves {0,0,5,10} and {5,0,15,10}; the same
        // rectangle twice leaves one.
        Take(update.parts, part);
        update.parts.push_back(part);
    }
    // The window's thread, waiting for a message, looks again.
    if (thread != win32::ThreadId()) PostMessageA(hWnd, WM_NULL, 0, 0);
    return TRUE;
}

BOOL WINAPI ValidateRect(HWND hWnd, const RECT* lpRect) { return hWnd == nullptr || Validate(hWnd, lpRect); }

BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase) {
    RECT bounds{0, 0, 0, 0};
    {
        Painting& painting = ThePainting();
        std::lock_guard guard(painting.lock);
        auto it = painting.updates.find(hWnd);
        if (it != painting.updates.end()) bounds = Bounds(it->second.parts);
    }
    if (!IsWindow(hWnd)) return FALSE;
    // Written even when nothing needs painting, as all zeros; for a window that does not exist it
    // is left alone.
    if (lpRect != nullptr) *lpRect = bounds;
    if (Empty(bounds)) return FALSE;
    // Erasing clears just the erase request. The region stays, so WM_PAINT still follows.
    if (bErase) {
        HDC hdc = GetDC(hWnd);
        EraseIfAsked(hWnd, hdc);
        ReleaseDC(hWnd, hdc);
    }
    return TRUE;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
    if (!IsWindow(hWnd)) return FALSE;
    RECT bounds{};
    // Sent straight to the window procedure, ahead of posted messages, and just when there is
    // something to paint.
    if (GetUpdateRect(hWnd, &bounds, FALSE)) SendMessageA(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    if (lpPaint == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HDC hdc = GetDC(hWnd);
    if (hdc == nullptr) return nullptr;
    *lpPaint = PAINTSTRUCT{};
    lpPaint->hdc = hdc;
    // The bounds must be read before Validate below drops the region. FALSE leaves the erasing to
    // the next step, which uses the DC handed to the caller and learns the answer.
    GetUpdateRect(hWnd, &lpPaint->rcPaint, FALSE);
    // fErase: the background still wants erasing (the window did not).
    lpPaint->fErase = !EraseIfAsked(hWnd, hdc);
    // Comes after the erasing because the erase request lives in the entry removed here. An
    // invalidation made while handling WM_ERASEBKGND is swept away too; one made after BeginPaint
    // brings a new WM_PAINT.
    Validate(hWnd, nullptr);
    return hdc;
}

// The region was already validated by BeginPaint, so just the DC is left to give back.
BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
    if (lpPaint == nullptr) return FALSE;
    ReleaseDC(hWnd, lpPaint->hdc);
    return TRUE;
}

// Both structure sizes are taken, with and without the trailing nTrackPos. Nothing is drawn here,
// so the redraw argument is ignored. The result is the position after clamping, which can itself
// be 0.
int WINAPI SetScrollInfo(HWND hwnd, int nBar, LPCSCROLLINFO lpsi, BOOL) {
    if (lpsi == nullptr || (nBar != SB_HORZ && nBar != SB_VERT) || !IsWindow(hwnd) ||
        (lpsi->cbSize != sizeof(SCROLLINFO) && lpsi->cbSize != sizeof(SCROLLINFO) - sizeof(int))) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Painting& painting = ThePainting();
    std::lock_guard guard(painting.lock);
    // The first call for a bar creates it with the defaults, so fields not named in the mask still
    // have values.
    ScrollBar& b = painting.bars[{hwnd, nBar}];
    if ((lpsi->fMask & SIF_RANGE) != 0) {
        b.min = lpsi->nMin;
        // A maximum below the minimum collapses the range to the minimum alone.
        b.max = std::max(lpsi->nMin, lpsi->nMax);
    }
    if ((lpsi->fMask & SIF_PAGE) != 0) b.page = static_cast<int>(lpsi->nPage);
    // A page is at most the whole range; the position keeps inside it.
    b.page = std::clamp(b.page, 0, b.max - b.min + 1);
    if ((lpsi->fMask & SIF_POS) != 0) b.pos = lpsi->nPos;
    // Done even without SIF_POS, since a new range or page may leave the old position outside.
    // With range 0..99 and page 10 the last position is 99 - 10 + 1 = 90, so a request for 95
    // gives 90.
    b.pos = std::clamp(b.pos, b.min, LastPosition(b));
    return b.pos;
}

BOOL WINAPI GetScrollInfo(HWND hwnd, int nBar, LPSCROLLINFO lpsi) {
    if (lpsi == nullptr || (nBar != SB_HORZ && nBar != SB_VERT) || (lpsi->fMask & SIF_ALL) == 0 || !IsWindow(hwnd)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ScrollBar b;
    bool set = false;
    {
        Painting& painting = ThePainting();
        std::lock_guard guard(painting.lock);
        auto it = painting.bars.find({hwnd, nBar});
        if (it != painting.bars.end()) {
            b = it->second;
            set = true;
        }
    }
    // A bar counts as present once it was set, even without the window style; with the style alone
    // the defaults answer.
    if (!set && !HasBar(hwnd, nBar)) {
        ::SetLastError(ERROR_NO_SCROLLBARS);
        return FALSE;
    }
    if ((lpsi->fMask & SIF_RANGE) != 0) {
        lpsi->nMin = b.min;
        lpsi->nMax = b.max;
    }
    if ((lpsi->fMask & SIF_PAGE) != 0) lpsi->nPage = static_cast<UINT>(b.page);
    if ((lpsi->fMask & SIF_POS) != 0) lpsi->nPos = b.pos;
    // Nothing drags the thumb here: it is where the position is.
    if ((lpsi->fMask & SIF_TRACKPOS) != 0 && lpsi->cbSize == sizeof(SCROLLINFO)) lpsi->nTrackPos = b.pos;
    return TRUE;
}

int WINAPI SetScrollPos(HWND hWnd, int nBar, int nPos, BOOL bRedraw) {
    SCROLLINFO info{sizeof info, SIF_POS, 0, 0, 0, 0, 0};
    SCROLLINFO before{sizeof before, SIF_POS, 0, 0, 0, 0, 0};
    // Read first, because the set below replaces the position that must be returned.
    bool had = GetScrollInfo(hWnd, nBar, &before) != 0;
    info.nPos = nPos;
    // Zero may be a real position or a failure, so the window is checked to tell them apart.
    if (SetScrollInfo(hWnd, nBar, &info, bRedraw) == 0 && !IsWindow(hWnd)) return 0;
    return had ? before.nPos : 0;  // the position before
}

// A failed query also gives 0; the last error tells it from a bar that stands at 0.
int WINAPI GetScrollPos(HWND hWnd, int nBar) {
    SCROLLINFO info{sizeof info, SIF_POS, 0, 0, 0, 0, 0};
    return GetScrollInfo(hWnd, nBar, &info) ? info.nPos : 0;
}

BOOL WINAPI SetScrollRange(HWND hWnd, int nBar, int nMinPos, int nMaxPos, BOOL bRedraw) {
    SCROLLINFO info{sizeof info, SIF_RANGE, nMinPos, nMaxPos, 0, 0, 0};
    if (!IsWindow(hWnd)) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Page and position are not in the mask but are clamped to the new range. The result is a
    // position, so success is judged by the kind of bar instead.
    SetScrollInfo(hWnd, nBar, &info, bRedraw);
    return nBar == SB_HORZ || nBar == SB_VERT;
}

BOOL WINAPI GetScrollRange(HWND hWnd, int nBar, LPINT lpMinPos, LPINT lpMaxPos) {
    if (lpMinPos == nullptr || lpMaxPos == nullptr) return FALSE;
    // A window without that scroll bar has the range 0..0.
    SCROLLINFO info{sizeof info, SIF_RANGE, 0, 0, 0, 0, 0};
    bool ok = GetScrollInfo(hWnd, nBar, &info) != 0;
    *lpMinPos = ok ? info.nMin : 0;
    *lpMaxPos = ok ? info.nMax : 0;
    // A window without the bar still succeeds, with the zeros written above.
    return ok || IsWindow(hWnd);
}

}  // extern "C"
