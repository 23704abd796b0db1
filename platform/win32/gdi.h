// What the GDI calls (gdi.cpp) and the printer (print.cpp) share: the
// process's device contexts and drawing objects.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "text/text_layout.h"

typedef struct _cairo cairo_t;

namespace win32::gdi {

// The machine's one printer: Letter paper at 600 dots per inch, its
// printable area a quarter inch in from each edge.
namespace printer {
inline constexpr char kName[] = "Letter Printer";
inline constexpr char kDriver[] = "WINSPOOL";
inline constexpr char kPort[] = "LPT1:";
inline constexpr int kDpi = 600;
inline constexpr int kPaperWidth = 5100;   // 8.5 inches
inline constexpr int kPaperHeight = 6600;  // 11 inches
inline constexpr int kOffsetX = 150;
inline constexpr int kOffsetY = 150;
inline constexpr int kPrintableWidth = kPaperWidth - 2 * kOffsetX;
inline constexpr int kPrintableHeight = kPaperHeight - 2 * kOffsetY;
}  // namespace printer

// Whether the machine has its printer (its description may say it has none).
bool MachineHasPrinter();

// A document being printed on a printer's DC (print.cpp).
struct Document;

enum class DcKind { Screen, Memory, Printer };

// What an owner drew of one owner-drawn item, kept for the screen's picture
// (the screen itself is headless): its texts, their colour, the fill that
// covers most of the item, and a check box drawn in it.
struct ItemDrawing {
    RECT item{};
    std::string text;            // the texts drawn, in order, a blank between
    COLORREF text_colour = 0;    // the last text's
    long fill = -1;              // a colour, or -1 for none
    long fill_area = 0;
    int check = -1;              // a check box: 0 clear, 1 checked, 2 indeterminate; -1 none
    bool check_inactive = false;
};

struct Dc {
    DcKind kind = DcKind::Screen;
    bool printer_caps = false;  // a memory DC made compatible with a printer's
    HWND window = nullptr;
    HGDIOBJ font_handle = nullptr;
    text::Font font;
    char face[LF_FACESIZE] = {};
    BYTE charset = ANSI_CHARSET;
    HGDIOBJ brush_handle = nullptr;
    COLORREF text_colour = 0;
    COLORREF bk_colour = 0xFFFFFF;
    int bk_mode = OPAQUE;
    std::shared_ptr<Document> document;
    int display = 0;  // a screen DC's GDI display (CreateDCA "\\.\DisplayN": N-1)
    std::shared_ptr<ItemDrawing> drawing;  // an owner-drawn item being drawn
};

// A new DC of `kind` with its default font and brush selected.
HDC NewDc(DcKind kind, HWND window = nullptr, bool printer_caps = false);

// The GDI display of a screen DC; -1 for another DC or none.
int DisplayOfDc(HDC hdc);

// A screen DC of `window` that keeps what is drawn into `into`.
HDC NewDrawingDc(HWND window, std::shared_ptr<ItemDrawing> into);

// Runs `use` on the DC while the process's GDI lock is held; false (and
// ERROR_INVALID_HANDLE) for no such DC.
template <class F>
bool WithDc(HDC hdc, F&& use);

// The lock and lookup behind WithDc.
struct DcAccess {
    DcAccess();
    ~DcAccess();
    DcAccess(const DcAccess&) = delete;
    DcAccess& operator=(const DcAccess&) = delete;
    Dc* Find(HDC hdc);
};

template <class F>
bool WithDc(HDC hdc, F&& use) {
    DcAccess access;
    Dc* dc = access.Find(hdc);
    if (dc == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    use(*dc);
    return true;
}

// The page a printer's DC draws on, in its device units; null when no page
// is started.
cairo_t* PageOf(Dc& dc);

// Ends an unfinished document of a DC being deleted: nothing is printed.
void DropDocument(Dc& dc);

}  // namespace win32::gdi
