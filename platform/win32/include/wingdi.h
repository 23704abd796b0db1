// Device contexts, fonts, brushes, colours, text and printing documents.
//
// One font face stands behind every LOGFONT: the dialog font, scaled to the
// font's height, so what a program measures is the same on every machine.
// The screen is headless: drawing on a window's DC changes nothing that is
// seen (pictures of the screen are drawn from the windows themselves). A
// printer's DC draws into the document it prints.
#pragma once

#include "windef.h"
#include "winuser.h"

// Declares what a 32-bit program needs to draw, measure text and print: handle types, the
// structures it passes, constants and the calls. Everything runs through a device context: the
// program obtains an HDC, selects objects into it, measures or draws, and then gives it back with
// the call that matches how it was obtained. ReleaseDC pairs with GetDC, EndPaint with BeginPaint,
// and DeleteDC with the creating calls. On a printer's DC, pages go between StartPage and EndPage,
// inside StartDocA and EndDoc. Compile-time checks fix the structures' layout, and the unsuffixed
// names at the end map to the ANSI functions.
typedef struct HDC__* HDC;
// An untyped pointer, so a font, pen or bitmap handle passes without a cast; in C++ the way back,
// such as keeping SelectObject's result as an HFONT, needs one.
typedef void* HGDIOBJ;
typedef struct HFONT__* HFONT;
typedef struct HPEN__* HPEN;
typedef struct HBITMAP__* HBITMAP;
// Laid out as 0x00BBGGRR, with red in the lowest byte.
typedef DWORD COLORREF;
typedef DWORD* LPCOLORREF;

// Each part is cut to a byte first, so 256 becomes 0 and cannot spill into the next colour.
// RGB(0x12, 0x34, 0x56) gives 0x00563412.
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
// The cast to WORD drops blue before the shift: 0x00563412 becomes 0x3412, then 0x34.
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))
// RGB leaves the top byte zero, so no colour it builds can equal this value; white is 0x00FFFFFF.
#define CLR_INVALID 0xFFFFFFFF

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

#define LF_FACESIZE 32

// Five LONGs and eight BYTEs put the face name at offset 28; its 32 characters, terminating zero
// included, bring the size to 60.
typedef struct tagLOGFONTA {
    // By Win32 convention a negative height asks for a character height, a positive one for a cell
    // height that includes internal leading, and 0 for the default.
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    CHAR lfFaceName[LF_FACESIZE];
} LOGFONTA, *PLOGFONTA, *LPLOGFONTA, LOGFONT, *LPLOGFONT;

// Eleven LONGs take 44 bytes and nine BYTEs run to offset 53; alignment then pads the size to 56.
typedef struct tagTEXTMETRICA {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    BYTE tmFirstChar;
    BYTE tmLastChar;
    BYTE tmDefaultChar;
    BYTE tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
} TEXTMETRICA, *PTEXTMETRICA, *LPTEXTMETRICA, TEXTMETRIC, *LPTEXTMETRIC;

typedef struct tagLOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    ULONG_PTR lbHatch;
} LOGBRUSH, *PLOGBRUSH, *LPLOGBRUSH;

typedef struct tagPAINTSTRUCT {
    HDC hdc;
    // Nonzero tells the program that the background still has to be erased.
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *PPAINTSTRUCT, *LPPAINTSTRUCT;

typedef struct _DOCINFOA {
    // The caller sets this to sizeof(DOCINFOA), which is 20 here, before StartDocA.
    int cbSize;
    LPCSTR lpszDocName;
    LPCSTR lpszOutput;
    LPCSTR lpszDatatype;
    DWORD fwType;
} DOCINFOA, *LPDOCINFOA, DOCINFO, *LPDOCINFO;

#ifdef __cplusplus
static_assert(sizeof(LOGFONTA) == 60 && offsetof(LOGFONTA, lfFaceName) == 28);
static_assert(sizeof(TEXTMETRICA) == 56 && offsetof(TEXTMETRICA, tmFirstChar) == 44 &&
              offsetof(TEXTMETRICA, tmCharSet) == 52);
// These three structures hold pointers or a pointer-sized integer, so the sizes hold only where a
// pointer takes four bytes. A 64-bit build stops here.
static_assert(sizeof(PAINTSTRUCT) == 64 && sizeof(DOCINFOA) == 20 && sizeof(LOGBRUSH) == 12);
#endif

// Errors of this family
#ifndef ERROR_INVALID_PRINTER_NAME
#define ERROR_INVALID_PRINTER_NAME 1801L
#endif

// Font weights, character sets, pitch and family
#define FW_DONTCARE 0
#define FW_NORMAL 400
#define FW_BOLD 700
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define DEFAULT_PITCH 0
#define VARIABLE_PITCH 2
#define FF_SWISS 0x20

// Stock objects
#define WHITE_BRUSH 0
// The stock numbers listed have gaps at 9 and 15, so a plain range check from 0 to 17 would let
// through numbers with no name here.
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define OEM_FIXED_FONT 10
#define ANSI_FIXED_FONT 11
#define ANSI_VAR_FONT 12
#define SYSTEM_FONT 13
#define DEVICE_DEFAULT_FONT 14
#define SYSTEM_FIXED_FONT 16
#define DEFAULT_GUI_FONT 17

// Brush styles
#define BS_SOLID 0
#define BS_NULL 1

// Background modes
#define TRANSPARENT 1
// OPAQUE fills the background behind text with the SetBkColor colour; TRANSPARENT leaves what is
// there.
#define OPAQUE 2

// Mapping modes: the platform knows MM_TEXT only
#define MM_TEXT 1

// GetDeviceCaps
#define DRIVERVERSION 0
#define TECHNOLOGY 2
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define NUMCOLORS 24
#define LOGPIXELSX 88
#define LOGPIXELSY 90
// The physical values describe the whole sheet in device units, while HORZRES and VERTRES cover
// the printable part; the offsets lead from the sheet's corner to that part.
#define PHYSICALWIDTH 110
#define PHYSICALHEIGHT 111
#define PHYSICALOFFSETX 112
#define PHYSICALOFFSETY 113
// Answers to TECHNOLOGY, not DrawText flags, despite the prefix: 1 and 2 are also DT_CENTER and
// DT_RIGHT.
#define DT_RASDISPLAY 1
#define DT_RASPRINTER 2

// DrawText
#define DT_TOP 0x00000000
// Zero, like DT_TOP, so it cannot be tested with &; left alignment is the absence of DT_CENTER and
// DT_RIGHT.
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
// Vertical centring and DT_BOTTOM take effect only together with DT_SINGLELINE.
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOCLIP 0x00000100
#define DT_EXTERNALLEADING 0x00000200
// Measures instead of drawing: the rectangle passed in is an output and gets adjusted to the text.
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800
#define DT_PATH_ELLIPSIS 0x00004000
#define DT_END_ELLIPSIS 0x00008000
#define DT_WORD_ELLIPSIS 0x00040000

// GetSysColor
#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
// An alias has the same number as its partner, so the two cannot both be case labels in one
// switch.
#define COLOR_DESKTOP COLOR_BACKGROUND
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_ACTIVEBORDER 10
#define COLOR_INACTIVEBORDER 11
#define COLOR_APPWORKSPACE 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_3DFACE COLOR_BTNFACE
#define COLOR_BTNSHADOW 16
#define COLOR_3DSHADOW COLOR_BTNSHADOW
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DHILIGHT COLOR_BTNHIGHLIGHT
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24

// Printing: StartDoc, EndPage, ... fail with SP_ERROR
#define SP_ERROR (-1)

WIN32_BEGIN_DECLS

WIN32_EXPORT HDC WINAPI GetDC(HWND hWnd);
WIN32_EXPORT HDC WINAPI GetWindowDC(HWND hWnd);
WIN32_EXPORT int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
WIN32_EXPORT HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
WIN32_EXPORT BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
WIN32_EXPORT HDC WINAPI CreateCompatibleDC(HDC hdc);
// lpszDriver "DISPLAY" gives a DC of the screen; else lpszDevice names the
// machine's printer. lpInitData is a DEVMODEA (commdlg.h) or NULL.
WIN32_EXPORT HDC WINAPI CreateDCA(LPCSTR lpszDriver, LPCSTR lpszDevice, LPCSTR lpszOutput, const void* lpInitData);
WIN32_EXPORT BOOL WINAPI DeleteDC(HDC hdc);
WIN32_EXPORT int WINAPI GetDeviceCaps(HDC hdc, int index);
WIN32_EXPORT int WINAPI SetMapMode(HDC hdc, int iMode);
WIN32_EXPORT int WINAPI GetMapMode(HDC hdc);
// The count is in points, not bytes.
WIN32_EXPORT BOOL WINAPI DPtoLP(HDC hdc, LPPOINT lppt, int c);
WIN32_EXPORT BOOL WINAPI LPtoDP(HDC hdc, LPPOINT lppt, int c);

WIN32_EXPORT HGDIOBJ WINAPI GetStockObject(int i);
// Returns the object that was selected before. Callers keep it and select it back before deleting
// their own object.
WIN32_EXPORT HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h);
WIN32_EXPORT BOOL WINAPI DeleteObject(HGDIOBJ ho);
WIN32_EXPORT int WINAPI GetObjectA(HANDLE h, int c, LPVOID pv);
WIN32_EXPORT HFONT WINAPI CreateFontIndirectA(const LOGFONTA* lplf);
WIN32_EXPORT HBRUSH WINAPI CreateSolidBrush(COLORREF color);
WIN32_EXPORT HBRUSH WINAPI GetSysColorBrush(int nIndex);
WIN32_EXPORT DWORD WINAPI GetSysColor(int nIndex);

WIN32_EXPORT BOOL WINAPI GetTextMetricsA(HDC hdc, LPTEXTMETRICA lptm);
WIN32_EXPORT BOOL WINAPI GetTextExtentPoint32A(HDC hdc, LPCSTR lpString, int c, LPSIZE psizl);
WIN32_EXPORT int WINAPI GetTextFaceA(HDC hdc, int c, LPSTR lpName);
WIN32_EXPORT BOOL WINAPI TextOutA(HDC hdc, int x, int y, LPCSTR lpString, int c);
// A length of -1 means the text ends at its zero; the result is the text's height.
WIN32_EXPORT int WINAPI DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, LPRECT lprc, UINT format);
WIN32_EXPORT COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color);
WIN32_EXPORT COLORREF WINAPI GetTextColor(HDC hdc);
WIN32_EXPORT COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color);
WIN32_EXPORT COLORREF WINAPI GetBkColor(HDC hdc);
WIN32_EXPORT int WINAPI SetBkMode(HDC hdc, int mode);
WIN32_EXPORT int WINAPI GetBkMode(HDC hdc);
WIN32_EXPORT int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
WIN32_EXPORT int WINAPI FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
WIN32_EXPORT BOOL WINAPI DrawFocusRect(HDC hDC, const RECT* lprc);

#define DFC_BUTTON 4
#define DFCS_BUTTONCHECK 0x0000
#define DFCS_BUTTON3STATE 0x0008
#define DFCS_INACTIVE 0x0100
// State bits combine with a button kind: a checked three-state box is 0x0008 | 0x0400 = 0x0408.
#define DFCS_CHECKED 0x0400
WIN32_EXPORT BOOL WINAPI DrawFrameControl(HDC hdc, LPRECT lprc, UINT uType, UINT uState);

WIN32_EXPORT int WINAPI StartDocA(HDC hdc, const DOCINFOA* lpdi);
WIN32_EXPORT int WINAPI StartPage(HDC hdc);
WIN32_EXPORT int WINAPI EndPage(HDC hdc);
WIN32_EXPORT int WINAPI EndDoc(HDC hdc);
WIN32_EXPORT int WINAPI AbortDoc(HDC hdc);

WIN32_END_DECLS

#define CreateDC CreateDCA
#define GetObject GetObjectA
#define CreateFontIndirect CreateFontIndirectA
#define GetTextMetrics GetTextMetricsA
#define GetTextExtentPoint32 GetTextExtentPoint32A
#define GetTextFace GetTextFaceA
#define TextOut TextOutA
#define DrawText DrawTextA
#define StartDoc StartDocA
