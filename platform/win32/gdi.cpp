// Device contexts, fonts, brushes and text. GDI objects are the process's
// own; every font is the dialog font at the LOGFONT's size, so metrics and
// extents are the same on every machine. Only a printer's DC draws (into
// its document); the screen is pictured from the windows themselves.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "client.h"
#include "dialog_font.h"
#include "display_model.h"
#include "gdi.h"
#include "text/code_page_text.h"
#include "text/text_cairo.h"

namespace win32::gdi {

namespace {

// DrawTextA hands its format flags unchanged to text::Lay, text::FirstTop and text::DrawInBox, so
// both sets of constants must agree bit for bit. A mismatch stops the build here instead of laying
// text out wrongly.
static_assert(DT_CENTER == text::kCenter && DT_RIGHT == text::kRight && DT_VCENTER == text::kVCenter &&
              DT_BOTTOM == text::kBottom && DT_WORDBREAK == text::kWordBreak && DT_SINGLELINE == text::kSingleLine &&
              DT_EXPANDTABS == text::kExpandTabs && DT_NOCLIP == text::kNoClip &&
              DT_EXTERNALLEADING == text::kExternalLeading && DT_CALCRECT == text::kCalcRect &&
              DT_NOPREFIX == text::kNoPrefix && DT_END_ELLIPSIS == text::kEndEllipsis &&
              DT_PATH_ELLIPSIS == text::kPathEllipsis && DT_WORD_ELLIPSIS == text::kWordEllipsis);

// The LOGFONTA is kept whole, face name included, because GetObjectA copies it back to callers as
// it stands.
struct FontObject {
    LOGFONTA logfont;
};

struct BrushObject {
    LOGBRUSH logbrush;
};

// One table holds both kinds, and the variant tells them apart. SelectObject and GetObjectA treat
// whatever is not a font as a brush, so a third kind would need a branch in each of them.
struct Object {
    std::variant<FontObject, BrushObject> what;
    bool stock = false;  // stock objects and system colour brushes are never deleted
};

// All the tables of the process, guarded by the one lock. The helpers that take a State& don't
// lock for themselves: their callers must hold the lock already. It is recursive so that a thread
// holding it can take it again through DcAccess.
struct State {
    std::recursive_mutex lock;
    std::map<std::uint32_t, Object> objects;
    std::map<std::uint32_t, Dc> dcs;
    // Handles go up in fours and a deleted one isn't given out again, so a stale handle fails its
    // lookup instead of finding a newer object. The start also lies far above the small numbers
    // that BrushOf reads as colour indexes.
    std::uint32_t next_object = 0x00A00004;
    std::uint32_t next_dc = 0x00D00004;
    std::map<int, std::uint32_t> stock;         // stock index -> handle
    std::map<int, std::uint32_t> colour_brush;  // COLOR_ index -> handle
    // 0 until NewDc first makes a printer-like DC; from then on such DCs share this font.
    std::uint32_t printer_font = 0;
};

// The static is initialised once even when threads race for it. It is not destroyed at exit, so
// calls made from other destructors still find the lock and the tables.
State& TheState() {
    static State* state = new State;  // lives until the process ends
    return *state;
}

// Keeps the low 32 bits, which is all a handle made by MakeHandle has. A null handle becomes 0, a
// key neither table holds, so it fails the lookup like an unknown one.
std::uint32_t Value(const void* handle) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle)); }

template <class T>
T MakeHandle(std::uint32_t value) {
    // The way back from Value: 0 becomes a null handle, which is how GetStockObject reports an
    // index without an object.
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(value));
}

// The standard colour scheme.
constexpr COLORREF kSysColours[] = {
    0xC0C0C0,  // scroll bar
    0x808000,  // desktop
    0x800000,  // active caption
    0x808080,  // inactive caption
    0xC0C0C0,  // menu
    0xFFFFFF,  // window
    0x000000,  // window frame
    0x000000,  // menu text
    0x000000,  // window text
    0xFFFFFF,  // caption text
    0xC0C0C0,  // active border
    0xC0C0C0,  // inactive border
    0x808080,  // application workspace
    0x800000,  // highlight
    0xFFFFFF,  // highlight text
    0xC0C0C0,  // button face
    0x808080,  // button shadow
    0x808080,  // grey text
    0x000000,  // button text
    0xC0C0C0,  // inactive caption text
    0xFFFFFF,  // button highlight
    0x000000,  // 3-D dark shadow
    0xDFDFDF,  // 3-D light
    0x000000,  // tooltip text
    0xE1FFFF,  // tooltip background
};
// Taken from the table itself, so the range checks in GetSysColor, GetSysColorBrush and BrushOf
// follow when an entry is added.
constexpr int kSysColourCount = static_cast<int>(sizeof kSysColours / sizeof kSysColours[0]);

LOGFONTA MakeLogFont(LONG height, LONG weight, const char* face) {
    LOGFONTA lf{};
    lf.lfHeight = height;
    lf.lfWeight = weight;
    lf.lfCharSet = ANSI_CHARSET;
    lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    // A face name too long for the field is cut and still ends in a null.
    std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
    return lf;
}

// What each stock index stands for; false for an index with no object.
bool StockObject(int index, Object& object) {
    // Set before the index is known to be good, so on false the object is half filled and must be
    // dropped, as Stock does.
    object.stock = true;
    switch (index) {
    case WHITE_BRUSH: object.what = BrushObject{{BS_SOLID, 0xFFFFFF, 0}}; return true;
    case LTGRAY_BRUSH: object.what = BrushObject{{BS_SOLID, 0xC0C0C0, 0}}; return true;
    case GRAY_BRUSH: object.what = BrushObject{{BS_SOLID, 0x808080, 0}}; return true;
    case DKGRAY_BRUSH: object.what = BrushObject{{BS_SOLID, 0x404040, 0}}; return true;
    case BLACK_BRUSH: object.what = BrushObject{{BS_SOLID, 0x000000, 0}}; return true;
    // BS_NULL is what makes a fill with this brush do nothing: both Fill and KeepFill act on
    // BS_SOLID alone.
    case NULL_BRUSH: object.what = BrushObject{{BS_NULL, 0, 0}}; return true;
    case ANSI_VAR_FONT:
    case DEFAULT_GUI_FONT:
        // In a LOGFONT a negative height asks for a character height and a positive one, such as
        // the 16 below, for a cell height. FontOf leaves that to text::CellHeight.
        object.what = FontObject{MakeLogFont(-dialog_font::kCharHeight, FW_NORMAL, dialog_font::kFaceName)};
        return true;
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT: object.what = FontObject{MakeLogFont(16, FW_BOLD, "System")}; return true;
    case OEM_FIXED_FONT:
    case ANSI_FIXED_FONT:
    case SYSTEM_FIXED_FONT: object.what = FontObject{MakeLogFont(16, FW_NORMAL, "Fixedsys")}; return true;
    default: return false;
    }
}

// The object must be complete when passed in, stock mark included. The caller holds the lock,
// which keeps two threads from taking the same number.
std::uint32_t AddObject(State& state, Object object) {
    std::uint32_t handle = state.next_object;
    state.next_object += 4;
    state.objects.emplace(handle, std::move(object));
    return handle;
}

// Makes a stock object on first request and answers the same handle from then on. An index
// StockObject doesn't know gives 0 and leaves nothing in either table.
std::uint32_t Stock(State& state, int index) {
    auto it = state.stock.find(index);
    if (it != state.stock.end()) return it->second;
    Object object;
    if (!StockObject(index, object)) return 0;
    return state.stock[index] = AddObject(state, std::move(object));
}

// Turns a LOGFONT into what the text code draws with. The face name is not carried over: it
// affects what GetTextFaceA answers, not the glyphs.
text::Font FontOf(const LOGFONTA& lf) {
    text::Font font;
    font.height = text::CellHeight(lf.lfHeight);
    // FW_DONTCARE (0) becomes 400, and other weights are held to 1 to 1000: 1200 gives 1000 and -5
    // gives 1.
    font.weight = lf.lfWeight == FW_DONTCARE ? FW_NORMAL : static_cast<int>(std::clamp<LONG>(lf.lfWeight, 1, 1000));
    font.italic = lf.lfItalic != 0;
    font.underline = lf.lfUnderline != 0;
    font.strike_out = lf.lfStrikeOut != 0;
    // Every font draws the machine's code page (a process on no machine: Western).
    font.code_page = win32::EnsureProcess() ? GetACP() : text::kWesternPage;
    return font;
}

// Copies what drawing needs into the DC, so text still draws in this font after the font object is
// deleted. The handle is kept only to be answered by the next SelectObject.
void SelectFont(Dc& dc, std::uint32_t handle, const LOGFONTA& lf) {
    dc.font_handle = MakeHandle<HGDIOBJ>(handle);
    dc.font = FontOf(lf);
    std::memcpy(dc.face, lf.lfFaceName, sizeof dc.face);
    // The copy may fill the array, and GetTextFaceA runs strlen over it, so the last byte is
    // forced to null.
    dc.face[sizeof dc.face - 1] = '\0';
    dc.charset = lf.lfCharSet;
}

// True also for a memory DC made compatible with a printer: it has no page of its own kind but
// must report the printer's resolution and paper.
bool IsPrinterLike(const Dc& dc) { return dc.kind == DcKind::Printer || dc.printer_caps; }

// Indexes not listed give 0. For a screen DC on a display, GetDeviceCaps then puts the display's
// own figure in place of some of these.
int Caps(const Dc& dc, int index) {
    bool paper = IsPrinterLike(dc);
    switch (index) {
    case DRIVERVERSION: return 0x0400;
    case TECHNOLOGY: return paper ? DT_RASPRINTER : DT_RASDISPLAY;
    case HORZRES: return paper ? printer::kPrintableWidth : dialog_font::kScreenWidth;
    case VERTRES: return paper ? printer::kPrintableHeight : dialog_font::kScreenHeight;
    // Dots to whole millimetres at 25.4 to the inch, kept in integers by scaling both sides by ten
    // and multiplying first. For instance, 2400 dots at 300 dpi would give 609600 / 3000 = 203.
    case HORZSIZE: return paper ? printer::kPrintableWidth * 254 / (printer::kDpi * 10) : 320;
    case VERTSIZE: return paper ? printer::kPrintableHeight * 254 / (printer::kDpi * 10) : 240;
    case LOGPIXELSX:
    case LOGPIXELSY: return paper ? printer::kDpi : dialog_font::kDpi;
    case PHYSICALWIDTH: return paper ? printer::kPaperWidth : 0;
    case PHYSICALHEIGHT: return paper ? printer::kPaperHeight : 0;
    case PHYSICALOFFSETX: return paper ? printer::kOffsetX : 0;
    case PHYSICALOFFSETY: return paper ? printer::kOffsetY : 0;
    default: return 0;
    }
}

text::Box BoxOf(const RECT& r) {
    return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right), static_cast<int>(r.bottom)};
}

// A negative count means the string ends at its null, and a null pointer gives an empty text
// whatever the count. The view borrows the caller's characters, so it must not outlive the call.
std::string_view TextOf(LPCSTR s, int count) {
    if (s == nullptr) return {};
    if (count < 0) return {s, std::strlen(s)};
    return {s, static_cast<std::size_t>(count)};
}

// An empty or inverted rectangle counts as 0. KeepFill relies on this: two rectangles that don't
// meet have an inverted intersection, which must not yield a positive product.
long Area(const RECT& r) {
    return r.right > r.left && r.bottom > r.top ? static_cast<long>(r.right - r.left) * (r.bottom - r.top) : 0;
}

// A fill of an item being drawn: its background when it covers most of it.
void KeepFill(ItemDrawing& drawing, const RECT& r, const LOGBRUSH& brush) {
    RECT common{std::max(r.left, drawing.item.left), std::max(r.top, drawing.item.top),
                std::min(r.right, drawing.item.right), std::min(r.bottom, drawing.item.bottom)};
    long area = Area(common);
    // For an item of 100 by 20 (area 2000) a fill counts only from 1000 units inside the item.
    // Among those that count the largest wins, and of equals the latest, since that one would lie
    // on top.
    if (brush.lbStyle != BS_SOLID || area * 2 < Area(drawing.item) || area < drawing.fill_area) return;
    drawing.fill = static_cast<long>(brush.lbColor & 0xFFFFFF);
    drawing.fill_area = area;
}

// The DC must have a drawing: callers check before calling. Several texts in one item are joined
// by single spaces in the order drawn, and the last one's colour stands for all. A background
// taken from the text leaves fill_area alone, so it doesn't outweigh a later fill of the item.
void KeepText(Dc& dc, std::string_view text) {
    ItemDrawing& drawing = *dc.drawing;
    if (!drawing.text.empty()) drawing.text += ' ';
    drawing.text.append(text);
    drawing.text_colour = dc.text_colour;
    // An opaque text's background is the item's when nothing else filled it.
    if (dc.bk_mode == OPAQUE && drawing.fill < 0) drawing.fill = static_cast<long>(dc.bk_colour);
}

// Fills a rectangle of a printer's page with a brush's colour.
void Fill(Dc& dc, const RECT& r, const LOGBRUSH& brush) {
    // Noted before the page is looked for, because an item being drawn can be recorded without any
    // page to paint on.
    if (dc.drawing) KeepFill(*dc.drawing, r, brush);
    cairo_t* cr = PageOf(dc);
    if (cr == nullptr || brush.lbStyle != BS_SOLID) return;
    text::SetColour(cr, brush.lbColor);
    // RECT's right and bottom edges are exclusive, so plain differences give the width and height
    // cairo wants.
    cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_fill(cr);
}

// The caller must hold the lock for as long as it uses the result, which may point into the object
// table. Null means no such object, or an object that is a font.
const LOGBRUSH* BrushOf(State& state, HBRUSH hbr) {
    std::uint32_t value = Value(hbr);
    // A brush may also be given as a system colour index + 1.
    if (value >= 1 && value <= static_cast<std::uint32_t>(kSysColourCount)) {
        // A colour index has no table entry to point to, so the brush is built here, one per
        // thread; the next such call on the thread overwrites it. Value 16, for example, is index
        // 15, the button face.
        static thread_local LOGBRUSH colour;
        colour = {BS_SOLID, kSysColours[value - 1], 0};
        return &colour;
    }
    auto it = state.objects.find(value);
    if (it == state.objects.end()) return nullptr;
    auto* brush = std::get_if<BrushObject>(&it->second.what);
    return brush != nullptr ? &brush->logbrush : nullptr;
}

// A DC's setting: replaced (answering the old value) or read; `failure`
// for no such DC.
template <class T>
T Swap(HDC hdc, T Dc::*field, std::type_identity_t<T> value, std::type_identity_t<T> failure) {
    // With no such DC the lambda doesn't run and the failure value is what comes back. The
    // type_identity_t parameters let T be deduced from the field alone, so constants of another
    // integer type convert to it.
    T previous = failure;
    WithDc(hdc, [&](Dc& dc) { previous = std::exchange(dc.*field, value); });
    return previous;
}

template <class T>
T Read(HDC hdc, T Dc::*field, std::type_identity_t<T> failure) {
    T value = failure;
    WithDc(hdc, [&](Dc& dc) { value = dc.*field; });
    return value;
}

// Runs `use` with a DC and a brush: 1, or 0 when either is none.
template <class F>
int WithBrush(HDC hdc, const RECT* r, HBRUSH hbr, F&& use) {
    if (r == nullptr) return 0;
    State& state = TheState();
    // Held from the lookup to the end of `use`, so that no other thread can delete the brush while
    // its LOGBRUSH is being read.
    std::lock_guard guard(state.lock);
    const LOGBRUSH* brush = BrushOf(state, hbr);
    if (brush == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return WithDc(hdc, [&](Dc& dc) { use(dc, *brush); }) ? 1 : 0;
}

}  // namespace

// The lock is held for the object's whole life, and a pointer from Find is good only that long:
// afterwards another thread may delete the DC.
DcAccess::DcAccess() { TheState().lock.lock(); }
DcAccess::~DcAccess() { TheState().lock.unlock(); }

// Takes no lock itself, as the DcAccess it is called on already has it. Null for an unknown
// handle.
Dc* DcAccess::Find(HDC hdc) {
    State& state = TheState();
    auto it = state.dcs.find(Value(hdc));
    return it == state.dcs.end() ? nullptr : &it->second;
}

// Builds the DC completely, with its font and brush, before entering it in the table. Each call
// makes a new entry that stays until ReleaseDC or DeleteDC removes it.
HDC NewDc(DcKind kind, HWND window, bool printer_caps) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    Dc dc;
    dc.kind = kind;
    dc.window = window;
    dc.printer_caps = printer_caps;
    std::uint32_t font = Stock(state, SYSTEM_FONT);
    // Cannot throw: SYSTEM_FONT is an index StockObject knows, and stock objects are not erased.
    LOGFONTA lf = std::get<FontObject>(state.objects.at(font).what).logfont;
    if (kind == DcKind::Printer || printer_caps) {
        // A printer starts with a 10-point font of its own resolution.
        lf = MakeLogFont(-(10 * printer::kDpi / 72), FW_NORMAL, dialog_font::kFaceName);
        // Marked as stock because it is shared: a program that deletes the font it got back from
        // SelectObject must not take it from the other printer DCs. At 300 dpi its height would be
        // 10 * 300 / 72 = 41 dots.
        if (state.printer_font == 0) state.printer_font = AddObject(state, Object{FontObject{lf}, true});
        font = state.printer_font;
    }
    SelectFont(dc, font, lf);
    dc.brush_handle = MakeHandle<HGDIOBJ>(Stock(state, WHITE_BRUSH));
    std::uint32_t handle = state.next_dc;
    state.next_dc += 4;
    state.dcs.emplace(handle, std::move(dc));
    return MakeHandle<HDC>(handle);
}

// -1 for printer and memory DCs and for an unknown handle, none of which belong to a display.
int DisplayOfDc(HDC hdc) {
    int display = -1;
    WithDc(hdc, [&](Dc& dc) {
        if (dc.kind == DcKind::Screen) display = dc.display;
    });
    return display;
}

// What is drawn through this DC is gathered in `into`. Ownership is shared, so the caller can
// release the DC first and read the record afterwards. Being of the Screen kind, the DC is let go
// by ReleaseDC.
HDC NewDrawingDc(HWND window, std::shared_ptr<ItemDrawing> into) {
    HDC hdc = NewDc(DcKind::Screen, window);
    WithDc(hdc, [&](Dc& dc) { dc.drawing = std::move(into); });
    return hdc;
}

}  // namespace win32::gdi

using namespace win32::gdi;

extern "C" {

HDC WINAPI GetDC(HWND hWnd) {
    // A null window is allowed and gives a DC for the screen as a whole; only a handle that is not
    // a window fails.
    if (hWnd != nullptr && !IsWindow(hWnd)) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return NewDc(DcKind::Screen, hWnd);
}

HDC WINAPI GetWindowDC(HWND hWnd) { return GetDC(hWnd); }

// The window is ignored: the DC handle alone decides. Memory and printer DCs are refused with 0
// and left in place, since they belong to DeleteDC.
int WINAPI ReleaseDC(HWND, HDC hDC) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    auto it = state.dcs.find(Value(hDC));
    if (it == state.dcs.end() || it->second.kind != DcKind::Screen) return 0;
    state.dcs.erase(it);
    return 1;
}

HDC WINAPI CreateCompatibleDC(HDC hdc) {
    bool paper = false;
    // A null DC means compatible with the screen, while an unknown one fails. The printer trait
    // passes on through a chain of memory DCs, because IsPrinterLike reads it from either kind.
    if (hdc != nullptr && !WithDc(hdc, [&](Dc& dc) { paper = IsPrinterLike(dc); })) return nullptr;
    return NewDc(DcKind::Memory, nullptr, paper);
}

BOOL WINAPI DeleteDC(HDC hdc) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    auto it = state.dcs.find(Value(hdc));
    if (it == state.dcs.end()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Must come before the erase, which destroys the Dc that the document hangs on.
    DropDocument(it->second);
    state.dcs.erase(it);
    return TRUE;
}

int WINAPI GetDeviceCaps(HDC hdc, int index) {
    int value = 0;
    // Stays -1 for printer and memory DCs, whose figures then come from Caps alone. The number is
    // carried out of the lambda so that the display can be asked once the lock is free.
    int display = -1;
    WithDc(hdc, [&](Dc& dc) {
        value = Caps(dc, index);
        if (dc.kind == DcKind::Screen) display = dc.display;
    });
    // A screen's mode and size are the machine's display's, read outside the lock.
    if (display >= 0 && (index == HORZRES || index == VERTRES || index == BITSPIXEL || index == HORZSIZE ||
                         index == VERTSIZE))
        value = win32::display::Caps(display, index, value);
    return value;
}

int WINAPI SetMapMode(HDC hdc, int iMode) {
    int previous = 0;
    // The DC is checked before the mode, so an unknown one fails whatever the mode. Nothing is
    // stored: MM_TEXT is the one mode accepted, hence always the previous one.
    if (!WithDc(hdc, [&](Dc&) { previous = MM_TEXT; })) return 0;
    if (iMode != MM_TEXT) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return previous;
}

// The empty lambda only tests that the DC exists; the calls below use the same idiom.
int WINAPI GetMapMode(HDC hdc) { return WithDc(hdc, [](Dc&) {}) ? MM_TEXT : 0; }

// MM_TEXT: logical and device units are the same.
BOOL WINAPI DPtoLP(HDC hdc, LPPOINT lppt, int c) { return lppt != nullptr && c >= 0 && WithDc(hdc, [](Dc&) {}); }
// The points are left untouched, so success says no more than that the arguments and the DC are
// valid.
BOOL WINAPI LPtoDP(HDC hdc, LPPOINT lppt, int c) { return lppt != nullptr && c >= 0 && WithDc(hdc, [](Dc&) {}); }

HGDIOBJ WINAPI GetStockObject(int i) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    return MakeHandle<HGDIOBJ>(Stock(state, i));
}

HFONT WINAPI CreateFontIndirectA(const LOGFONTA* lplf) {
    if (lplf == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FontObject font{*lplf};
    // The caller's name may fill the field without a null; ending it here keeps later readers of
    // the stored LOGFONT inside the array.
    font.logfont.lfFaceName[LF_FACESIZE - 1] = '\0';
    State& state = TheState();
    std::lock_guard guard(state.lock);
    return MakeHandle<HFONT>(AddObject(state, Object{font, false}));
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    // The top byte of a COLORREF is not colour: 0x02123456 is stored as 0x123456.
    return MakeHandle<HBRUSH>(AddObject(state, Object{BrushObject{{BS_SOLID, color & 0xFFFFFF, 0}}, false}));
}

DWORD WINAPI GetSysColor(int nIndex) {
    return nIndex >= 0 && nIndex < kSysColourCount ? kSysColours[nIndex] : 0;
}

HBRUSH WINAPI GetSysColorBrush(int nIndex) {
    if (nIndex < 0 || nIndex >= kSysColourCount) return nullptr;
    State& state = TheState();
    std::lock_guard guard(state.lock);
    auto it = state.colour_brush.find(nIndex);
    if (it != state.colour_brush.end()) return MakeHandle<HBRUSH>(it->second);
    // Made once for each index and marked as stock, so DeleteObject on it answers TRUE but the
    // cached handle stays good.
    std::uint32_t handle = AddObject(state, Object{BrushObject{{BS_SOLID, kSysColours[nIndex], 0}}, true});
    state.colour_brush[nIndex] = handle;
    return MakeHandle<HBRUSH>(handle);
}

// Answers the previous object of the same kind, so a program can put it back later. A font
// replaces only the font and a brush only the brush. The lock covers both lookups, which keeps
// `object` valid inside the lambda.
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    auto object = state.objects.find(Value(h));
    if (object == state.objects.end()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ previous = nullptr;
    if (!WithDc(hdc, [&](Dc& dc) {
            if (auto* font = std::get_if<FontObject>(&object->second.what)) {
                previous = dc.font_handle;
                SelectFont(dc, object->first, font->logfont);
            } else {
                previous = dc.brush_handle;
                // Only the handle is recorded: FillRect and FrameRect paint with the brush they
                // are given, not with the selected one.
                dc.brush_handle = h;
            }
        }))
        return nullptr;
    return previous;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    auto it = state.objects.find(Value(ho));
    if (it == state.objects.end()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Deleting a stock object succeeds without effect. A font that is still selected can be
    // deleted too, since the DC draws from its own copy.
    if (!it->second.stock) state.objects.erase(it);
    return TRUE;
}

int WINAPI GetObjectA(HANDLE h, int c, LPVOID pv) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    auto it = state.objects.find(Value(h));
    if (it == state.objects.end() || c < 0) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const void* data = nullptr;
    int size = 0;
    if (auto* font = std::get_if<FontObject>(&it->second.what)) {
        data = &font->logfont;
        size = sizeof(LOGFONTA);
    } else {
        data = &std::get<BrushObject>(it->second.what).logbrush;
        size = sizeof(LOGBRUSH);
    }
    // A null buffer asks for the size needed, whatever c is.
    if (pv == nullptr) return size;
    // A short buffer gets the leading bytes only. For a font (60 bytes), c = 10 copies 10 and c =
    // 100 copies 60.
    int n = std::min(c, size);
    std::memcpy(pv, data, static_cast<std::size_t>(n));
    return n;
}

BOOL WINAPI GetTextMetricsA(HDC hdc, LPTEXTMETRICA lptm) {
    if (lptm == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithDc(hdc, [&](Dc& dc) {
        text::Metrics m = text::MetricsOf(dc.font);
        // Taken from Caps directly, so a screen DC reports the dialog font's resolution, in step
        // with the metrics above.
        int dpi = Caps(dc, LOGPIXELSY);
        *lptm = TEXTMETRICA{};
        lptm->tmHeight = m.height;
        lptm->tmAscent = m.ascent;
        lptm->tmDescent = m.descent;
        lptm->tmInternalLeading = m.internal_leading;
        lptm->tmExternalLeading = m.external_leading;
        lptm->tmAveCharWidth = m.ave_char_width;
        lptm->tmMaxCharWidth = m.max_char_width;
        lptm->tmWeight = dc.font.weight;
        lptm->tmDigitizedAspectX = dpi;
        lptm->tmDigitizedAspectY = dpi;
        lptm->tmFirstChar = dialog_font::kFirstChar;
        lptm->tmLastChar = 0xFF;
        lptm->tmDefaultChar = 0x80;
        lptm->tmBreakChar = ' ';
        lptm->tmItalic = dc.font.italic ? 1 : 0;
        lptm->tmUnderlined = dc.font.underline ? 1 : 0;
        lptm->tmStruckOut = dc.font.strike_out ? 1 : 0;
        lptm->tmPitchAndFamily = FF_SWISS | 1;  // the low bit: a variable pitch
        // The character set the LOGFONT asked for, although FontOf picks the code page actually
        // drawn without looking at it.
        lptm->tmCharSet = dc.charset;
    });
}

BOOL WINAPI GetTextExtentPoint32A(HDC hdc, LPCSTR lpString, int c, LPSIZE psizl) {
    if (psizl == nullptr || c < 0 || (lpString == nullptr && c > 0)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithDc(hdc, [&](Dc& dc) {
        psizl->cx = text::Width(dc.font, TextOf(lpString, c));
        // The height is that of the font's line, whatever the text, so an empty string still has
        // one.
        psizl->cy = dc.font.height;
    });
}

int WINAPI GetTextFaceA(HDC hdc, int c, LPSTR lpName) {
    int n = 0;
    WithDc(hdc, [&](Dc& dc) {
        int length = static_cast<int>(std::strlen(dc.face));
        if (lpName == nullptr) {
            // The size query counts the closing null, but the copy below answers the characters
            // without it. "Arial" gives 6 for a null buffer; a buffer of 4 gets "Ari" and the
            // answer 3.
            n = length + 1;
        } else if (c > 0) {
            n = std::min(length, c - 1);
            std::memcpy(lpName, dc.face, static_cast<std::size_t>(n));
            lpName[n] = '\0';
        }
    });
    return n;
}

BOOL WINAPI TextOutA(HDC hdc, int x, int y, LPCSTR lpString, int c) {
    if (c < 0 || (lpString == nullptr && c > 0)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithDc(hdc, [&](Dc& dc) {
        // The text is recorded first, since the lines after this need a page and return without
        // one.
        if (dc.drawing) KeepText(dc, TextOf(lpString, c));
        cairo_t* cr = PageOf(dc);
        if (cr == nullptr) return;
        text::Line line;
        line.text.assign(TextOf(lpString, c));
        line.width = text::Width(dc.font, line.text);
        // The background goes down before the glyphs, which it would otherwise cover. It spans
        // exactly the measured width and one line's height.
        if (dc.bk_mode == OPAQUE)
            Fill(dc, RECT{x, y, x + line.width, y + dc.font.height}, LOGBRUSH{BS_SOLID, dc.bk_colour, 0});
        text::SetColour(cr, dc.text_colour);
        text::DrawLine(cr, dc.font, line, x, y, 0);
    });
}

int WINAPI DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, LPRECT lprc, UINT format) {
    if (lpchText == nullptr || lprc == nullptr || cchText < -1) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string_view s = TextOf(lpchText, cchText);
    int height = 0;
    WithDc(hdc, [&](Dc& dc) {
        if (s.empty()) {
            // An empty text measures as nothing: the rectangle collapses to its top left corner
            // and the answer is 0. Without DT_CALCRECT it is left alone.
            if ((format & DT_CALCRECT) != 0) lprc->right = lprc->left, lprc->bottom = lprc->top;
            return;
        }
        text::Box box = BoxOf(*lprc);
        text::Layout layout = text::Lay(dc.font, s, box.right - box.left, format);
        int top = text::FirstTop(layout, box, format);
        // Measured from the top of the box to the bottom of the text, not the text alone: a first
        // line starting 12 below the top with a layout 16 high gives 28.
        height = top - box.top + layout.height();
        // Measuring keeps left and top and moves the other two edges to fit. It returns before
        // anything is recorded or drawn, so a program may measure first and draw afterwards
        // without doubling an item's text.
        if ((format & DT_CALCRECT) != 0) {
            lprc->right = lprc->left + layout.width;
            lprc->bottom = lprc->top + layout.height();
            return;
        }
        if (dc.drawing) KeepText(dc, s);
        if (cairo_t* cr = PageOf(dc)) {
            text::SetColour(cr, dc.text_colour);
            text::DrawInBox(cr, dc.font, s, box, format);
        }
    });
    return height;
}

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color) {
    // With the top byte masked off no stored colour can equal CLR_INVALID, so that answer always
    // means failure.
    return Swap(hdc, &Dc::text_colour, color & 0xFFFFFF, CLR_INVALID);
}
COLORREF WINAPI GetTextColor(HDC hdc) { return Read(hdc, &Dc::text_colour, CLR_INVALID); }
COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color) {
    return Swap(hdc, &Dc::bk_colour, color & 0xFFFFFF, CLR_INVALID);
}
COLORREF WINAPI GetBkColor(HDC hdc) { return Read(hdc, &Dc::bk_colour, CLR_INVALID); }

int WINAPI SetBkMode(HDC hdc, int mode) {
    // Other modes, 0 among them, are refused, so a 0 from Swap still means that there is no such
    // DC.
    if (mode != TRANSPARENT && mode != OPAQUE) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Swap(hdc, &Dc::bk_mode, mode, 0);
}
int WINAPI GetBkMode(HDC hdc) { return Read(hdc, &Dc::bk_mode, 0); }

int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    return WithBrush(hDC, lprc, hbr, [&](Dc& dc, const LOGBRUSH& brush) { Fill(dc, *lprc, brush); });
}

// Four strips one unit thick, drawn inside the rectangle: for 0,0,10,5 the bottom one is rows 4 to
// 5 and the right one columns 9 to 10. Corners are filled twice, which a solid colour doesn't
// show. Each strip passes through KeepFill by itself, so a frame around an ordinary item is too
// thin to count as its background.
int WINAPI FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    return WithBrush(hDC, lprc, hbr, [&](Dc& dc, const LOGBRUSH& brush) {
        const RECT& r = *lprc;
        Fill(dc, RECT{r.left, r.top, r.right, r.top + 1}, brush);
        Fill(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, brush);
        Fill(dc, RECT{r.left, r.top, r.left + 1, r.bottom}, brush);
        Fill(dc, RECT{r.right - 1, r.top, r.right, r.bottom}, brush);
    });
}

// A focus rectangle is drawn on the screen only, which is headless.
BOOL WINAPI DrawFocusRect(HDC hDC, const RECT* lprc) { return lprc != nullptr && WithDc(hDC, [](Dc&) {}); }

// Of the frame controls only the check box is drawn, and only into an
// owner-drawn item, where the picture of the screen shows it.
BOOL WINAPI DrawFrameControl(HDC hdc, LPRECT lprc, UINT uType, UINT uState) {
    if (lprc == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithDc(hdc, [&](Dc& dc) {
        // The low five bits tell the button kinds apart. DFCS_BUTTONCHECK is 0, so the kind has to
        // be compared as a number, not tested as a flag.
        UINT kind = uState & 0x1F;
        // Controls that are not drawn still answer TRUE when the DC exists.
        if (!dc.drawing || uType != DFC_BUTTON || (kind != DFCS_BUTTONCHECK && kind != DFCS_BUTTON3STATE)) return;
        bool checked = (uState & DFCS_CHECKED) != 0;
        // 0 is clear, 1 ticked and 2 the third state. DFCS_BUTTON3STATE with DFCS_CHECKED is
        // 0x408: the kind is 8 and the checked bit is set, so 2 is kept.
        dc.drawing->check = !checked ? 0 : kind == DFCS_BUTTON3STATE ? 2 : 1;
        dc.drawing->check_inactive = (uState & DFCS_INACTIVE) != 0;
    });
}

}  // extern "C"
