// Property sheets, the tab control and owner-drawn list items: the common
// controls' part of the subset.
#pragma once

#include "windef.h"
#include "windlg.h"
#include "wingdi.h"
#include "winuser.h"

#ifndef WIN32_EXPORT
#define WIN32_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- notifications -----------------------------------------------------------

typedef struct tagNMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR, *LPNMHDR;

// ---- owner-drawn items --------------------------------------------------------

#define ODA_DRAWENTIRE 0x0001
// The ODA values tell what made the redraw necessary and can arrive combined, so test them with a
// mask. The ODS values below tell how the item must look now.
#define ODA_SELECT 0x0002
#define ODA_FOCUS 0x0004
#define ODS_SELECTED 0x0001
#define ODS_DISABLED 0x0004
#define ODS_FOCUS 0x0010

// The owner receives this with the type, identifiers and data filled in, and answers by writing
// itemWidth and itemHeight.
typedef struct tagMEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
} MEASUREITEMSTRUCT, *LPMEASUREITEMSTRUCT;

// itemState describes the state after the change, so a full draw can rely on it alone. hDC belongs
// to the control: restore whatever was selected into it, and keep the drawing inside rcItem.
typedef struct tagDRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
} DRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;

// Sent as an item goes away. itemData is the owner's own value, so this is the place to free what
// it points to.
typedef struct tagDELETEITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    HWND hwndItem;
    ULONG_PTR itemData;
} DELETEITEMSTRUCT, *LPDELETEITEMSTRUCT;

#define LB_GETITEMRECT 0x0198
// The result packs two values: the nearest item's index in the low word, and 1 in the high word
// when the point lies outside the client area.
#define LB_ITEMFROMPOINT 0x01A9

// ---- the tab control ----------------------------------------------------------

#define WC_TABCONTROLA "SysTabControl32"
#define TCIF_TEXT 0x0001
#define TCIF_PARAM 0x0008
#define TCM_FIRST 0x1300
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_GETITEMA (TCM_FIRST + 5)
#define TCM_INSERTITEMA (TCM_FIRST + 7)
#define TCM_DELETEITEM (TCM_FIRST + 8)
#define TCM_GETITEMRECT (TCM_FIRST + 10)
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_ADJUSTRECT (TCM_FIRST + 40)
// Notification codes count down from zero in unsigned arithmetic, so 0U - 550U wraps to FFFFFDDAh
// and TCN_SELCHANGE is FFFFFDD9h. Compare them as UINT, the type of NMHDR.code.
#define TCN_FIRST (0U - 550U)
#define TCN_SELCHANGE (TCN_FIRST - 1)
// Sent before the selection moves; a TRUE answer keeps the old tab. TCN_SELCHANGE comes afterwards
// and cannot refuse.
#define TCN_SELCHANGING (TCN_FIRST - 2)

// mask names the members that take part in a call. To read text, the caller supplies the pszText
// buffer and puts its size in cchTextMax.
typedef struct tagTCITEMA {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
} TCITEMA, *LPTCITEMA;

// ---- property sheets ----------------------------------------------------------

struct _PSP;
typedef struct _PSP* HPROPSHEETPAGE;
struct _PROPSHEETPAGEA;
// The page structure is declared ahead of this type because each refers to the other.
typedef UINT(CALLBACK* LPFNPSPCALLBACKA)(HWND hwnd, UINT uMsg, struct _PROPSHEETPAGEA* ppsp);
typedef int(CALLBACK* PFNPROPSHEETCALLBACK)(HWND hwnd, UINT uMsg, LPARAM lParam);

#define PSP_DEFAULT 0x0000
#define PSP_USETITLE 0x0008
#define PSP_HASHELP 0x0020
#define PSP_USECALLBACK 0x0080

// Optional members count only with their flag: pszTitle with PSP_USETITLE, pfnCallback with
// PSP_USECALLBACK.
typedef struct _PROPSHEETPAGEA {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    LPCSTR pszTemplate;
    HICON hIcon;
    LPCSTR pszTitle;  // a string resource's number when below 10000h
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKA pfnCallback;
    UINT* pcRefParent;
} PROPSHEETPAGEA, *LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA* LPCPROPSHEETPAGEA;

#define PSH_DEFAULT 0x0000
#define PSH_PROPTITLE 0x0001
#define PSH_USEHICON 0x0002
#define PSH_PROPSHEETPAGE 0x0008
#define PSH_HASHELP 0x0200
#define PSH_MODELESS 0x0400
#define PSH_NOAPPLYNOW 0x0080
#define PSH_USECALLBACK 0x0100

typedef struct _PROPSHEETHEADERA {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    HICON hIcon;
    LPCSTR pszCaption;
    UINT nPages;
    UINT nStartPage;
    // Both members share one pointer, and PSH_PROPSHEETPAGE decides how it is read. nPages gives
    // the array's length in either case.
    union {
        LPCPROPSHEETPAGEA ppsp;  // PSH_PROPSHEETPAGE
        HPROPSHEETPAGE* phpage;
    };
    PFNPROPSHEETCALLBACK pfnCallback;
} PROPSHEETHEADERA, *LPPROPSHEETHEADERA;
typedef const PROPSHEETHEADERA* LPCPROPSHEETHEADERA;

// The sheet's callback: before its window is made (hwnd 0, lParam the
// sheet's DLGTEMPLATE, whose styles the callback may change) and once the
// window exists, as it initializes and before its pages are made.
#pragma pack(push, 2)
typedef struct {
    // The fields add up to 4 + 4 + 2 + 4 * 2 = 18 bytes. Without the two-byte packing the DWORDs'
    // alignment would round the size up to 20.
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    short x, y, cx, cy;
} DLGTEMPLATE, *LPDLGTEMPLATE;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(DLGTEMPLATE) == 18, "DLGTEMPLATE");
#endif
#define PSCB_INITIALIZED 1
#define PSCB_PRECREATE 2

// The header comes first, so a WM_NOTIFY lParam can be read as an NMHDR, and then cast to this
// once the code is known.
typedef struct _PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;
} PSHNOTIFY, *LPPSHNOTIFY;

// Wraps like TCN_FIRST: 0U - 200U is FFFFFF38h, which makes PSN_APPLY FFFFFF36h.
#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_HELP (PSN_FIRST - 5)
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_PRESSBUTTON (WM_USER + 113)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
// These number the sheet's buttons for PSM_PRESSBUTTON and are not control identifiers:
// PSBTN_CANCEL is 5, while IDCANCEL is 2.
#define PSBTN_OK 1
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5
#define PSBTN_HELP 6

// The sheet's own controls.
#define IDHELP 9
#define ID_APPLY_NOW 0x3021
#define ID_SHEET_TABS 0x3020

WIN32_EXPORT HPROPSHEETPAGE WINAPI CreatePropertySheetPageA(LPCPROPSHEETPAGEA constPropSheetPagePointer);
// For a page that was created but never handed to a sheet; PropertySheetA takes over the pages it
// is given.
WIN32_EXPORT BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage);
// Modal: 1 when ended by OK, 0 by Cancel, -1 on failure. Modeless: the
// sheet's window (0 on failure).
WIN32_EXPORT INT_PTR WINAPI PropertySheetA(LPCPROPSHEETHEADERA lppsph);

#ifdef __cplusplus
}
#endif
