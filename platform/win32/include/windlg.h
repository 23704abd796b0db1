// Dialogs, their controls, message boxes, pictures from resources and the
// place of windows on the screen.
#pragma once

#include "windef.h"
#include "winuser.h"

// Declares what a program needs to build and run dialogs: the messages and styles of the standard
// controls, the calls that create a dialog from a template, and those that place, paint and
// illustrate windows. A dialog's messages go to its DLGPROC, which reaches the controls by number
// through GetDlgItem and the calls modelled on it, while controls report back with notification
// codes. Modal dialogs run inside DialogBoxParamA until EndDialog supplies the result; modeless
// ones come from CreateDialogParamA and need IsDialogMessageA in the caller's message loop. Many
// constants share values, so their meaning depends on the window class or the field they stand in.
typedef struct HFONT__* HFONT;
typedef struct HBITMAP__* HBITMAP;
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
// Packs two 16-bit values into one message parameter: MAKELPARAM(0, 100) is 0x00640000, which
// PBM_SETRANGE reads as the range 0 to 100. Anything above 16 bits in either half is cut off.
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))

#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
// Like its neighbours, a marker for SetWindowPos's hWndInsertAfter and not a window; no message
// can be sent to it as a handle of its own.
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)

// More window messages
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_NEXTDLGCTL 0x0028
#define WM_GETDLGCODE 0x0087
#define WM_SETICON 0x0080
#define WM_GETICON 0x007F
// Returning TRUE lets the system give the focus to the control named in wParam; a procedure that
// has set the focus itself returns FALSE, or its choice is overridden.
#define WM_INITDIALOG 0x0110
// The WM_CTLCOLOR messages expect a brush handle as the answer, which the dialog procedure returns
// directly.
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSTATIC 0x0138
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORBTN 0x0135
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_CONTEXTMENU 0x007B
#define WM_NOTIFY 0x004E
#define WM_MEASUREITEM 0x002C
#define WM_DRAWITEM 0x002B
#define WM_DELETEITEM 0x002D
#define WM_COMPAREITEM 0x0039
#define ICON_SMALL 0
#define ICON_BIG 1

// Virtual keys a dialog and its controls answer
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_F2 0x71

// The mouse messages' key flags (wParam)
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008

// WM_GETDLGCODE answers
#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
// The same bit as DLGC_WANTALLKEYS, so an answer with either name claims the key in the same way.
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_HASSETSEL 0x0008
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_RADIOBUTTON 0x0040
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000

// Painting and scroll bars
#define WM_ERASEBKGND 0x0014
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define SB_HORZ 0
#define SB_VERT 1
#define SB_CTL 2
#define SIF_RANGE 0x0001
#define SIF_PAGE 0x0002
#define SIF_POS 0x0004
#define SIF_DISABLENOSCROLL 0x0008
#define SIF_TRACKPOS 0x0010
// Comes to 0x17: it leaves out SIF_DISABLENOSCROLL, which changes how a bar with nothing to scroll
// is shown and names no field.
#define SIF_ALL (SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS)
#ifndef ERROR_NO_SCROLLBARS
#define ERROR_NO_SCROLLBARS 1447L
#endif
// The caller sets cbSize to the structure's size and fMask to the fields it means before either
// call. The page size shortens the reachable range: with nMin 0, nMax 99 and nPage 10, the highest
// position is 99 - (10 - 1) = 90.
typedef struct tagSCROLLINFO {
    UINT cbSize;
    UINT fMask;
    int nMin;
    int nMax;
    UINT nPage;
    int nPos;
    int nTrackPos;
} SCROLLINFO, *LPSCROLLINFO;
typedef const SCROLLINFO* LPCSCROLLINFO;
#ifdef __cplusplus
static_assert(sizeof(SCROLLINFO) == 28 && offsetof(SCROLLINFO, nPos) == 20);
#endif

// Owner-drawn controls
#define ODT_LISTBOX 2
// Carries two items for the owner to order when a sorted, owner-drawn list holds no strings. The
// answer is -1, 0 or 1 as item 1 sorts before, with or after item 2.
typedef struct tagCOMPAREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    HWND hwndItem;
    UINT itemID1;
    ULONG_PTR itemData1;
    UINT itemID2;
    ULONG_PTR itemData2;
    DWORD dwLocaleId;
} COMPAREITEMSTRUCT, *PCOMPAREITEMSTRUCT, *LPCOMPAREITEMSTRUCT;
#ifdef __cplusplus
static_assert(sizeof(COMPAREITEMSTRUCT) == 32 && offsetof(COMPAREITEMSTRUCT, itemData2) == 24);
#endif

// Window styles of dialogs and controls
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_CONTROLPARENT 0x00010000L
// Tells whoever reads a template that a font follows the title; with the bit wrong, the data after
// it is read from the wrong place.
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_SETFOREGROUND 0x200L
#define DS_CONTROL 0x400L
#define DS_CENTER 0x800L

// SetWindowPos
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
// Needed after a change of frame styles, since the frame's measurements are otherwise kept from
// before.
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

// GetSystemMetrics
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CYVSCROLL 20
#define SM_CXHSCROLL 21
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CYMENU 15
#define SM_CXFULLSCREEN 16
#define SM_CYFULLSCREEN 17
#define SM_CXFRAME 32
#define SM_CYFRAME 33
#define SM_CMOUSEBUTTONS 43
#define SM_MOUSEPRESENT 19
#define SM_CMONITORS 80
#define SM_CXEDGE 45
#define SM_CYEDGE 46
#define SM_CXSMICON 49
#define SM_CYSMICON 50

// Dialog window longs and messages
#define DWL_MSGRESULT 0
#define DWL_DLGPROC 4
#define DWL_USER 8
// Extra window bytes a private dialog class has to reserve at the least; the three longs above
// take the first 12, and a class's own data goes after all 30.
#define DLGWINDOWEXTRA 30
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
// Stands in the high word of DM_GETDEFID's answer when a default button exists, with its number in
// the low word: button 1 gives 0x534B0001, and no default gives 0.
#define DC_HASDEFID 0x534B
// An atom in place of a string: 0x8002 is 32770, the class "#32770". The pointer must not be read
// as text.
#define WC_DIALOG ((LPCSTR)(ULONG_PTR)0x8002)

// Statics
#define SS_LEFT 0x0000L
#define SS_CENTER 0x0001L
#define SS_RIGHT 0x0002L
#define SS_ICON 0x0003L
#define SS_LEFTNOWORDWRAP 0x000CL
#define SS_BITMAP 0x000EL
// The low five bits hold one number and not separate flags: SS_ICON is 3, which is also SS_CENTER
// | SS_RIGHT. Mask before comparing, so that 0x0203 gives 3, an icon, with SS_CENTERIMAGE left
// over.
#define SS_TYPEMASK 0x001FL
#define SS_NOPREFIX 0x0080L
#define SS_NOTIFY 0x0100L
#define SS_CENTERIMAGE 0x0200L
#define SS_REALSIZECONTROL 0x0040L
#define SS_SUNKEN 0x1000L
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173

// Buttons
#define BS_PUSHBUTTON 0x0000L
#define BS_DEFPUSHBUTTON 0x0001L
#define BS_CHECKBOX 0x0002L
#define BS_AUTOCHECKBOX 0x0003L
#define BS_RADIOBUTTON 0x0004L
#define BS_3STATE 0x0005L
#define BS_AUTO3STATE 0x0006L
#define BS_GROUPBOX 0x0007L
#define BS_AUTORADIOBUTTON 0x0009L
#define BS_OWNERDRAW 0x000BL
// Button kinds are numbers too. Testing for the bit of BS_DEFPUSHBUTTON would also match
// BS_AUTOCHECKBOX (3) and BS_AUTORADIOBUTTON (9); compare the masked value.
#define BS_TYPEMASK 0x000FL
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BM_GETIMAGE 0x00F6
#define BM_SETIMAGE 0x00F7
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
// A bit added on top of the check state in BM_GETSTATE's answer: a checked button held down gives
// 5, so mask with 3 before comparing with BST_CHECKED.
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008
// Arrives in the high word of WM_COMMAND's wParam. A menu choice also has 0 there, and the
// control's handle in lParam tells the two apart.
#define BN_CLICKED 0
#define BN_DOUBLECLICKED 5

// Edits
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_PASSWORD 0x0020L
#define ES_AUTOVSCROLL 0x0040L
#define ES_AUTOHSCROLL 0x0080L
#define ES_READONLY 0x0800L
// Lets Enter start a new line in a multiline edit within a dialog, where it would otherwise press
// the default button.
#define ES_WANTRETURN 0x1000L
#define ES_NUMBER 0x2000L
#define EM_GETSEL 0x00B0
// Start 0 with end -1 selects all the text, while a start of -1 drops the selection.
#define EM_SETSEL 0x00B1
#define EM_GETMODIFY 0x00B8
#define EM_SETMODIFY 0x00B9
#define EM_GETLINECOUNT 0x00BA
#define EM_REPLACESEL 0x00C2
// Bounds what the user can type or paste; text set by the program may be longer.
#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETREADONLY 0x00CF
#define EM_GETLIMITTEXT 0x00D5
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
// Sent before the altered text is drawn, EN_CHANGE after, so resizing the control to fit its text
// belongs here.
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501

// List boxes
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_MULTIPLESEL 0x0008L
#define LBS_OWNERDRAWFIXED 0x0010L
#define LBS_OWNERDRAWVARIABLE 0x0020L
// An owner-drawn list without this style stores just the item values, and LB_GETTEXT then hands
// back that value and no text.
#define LBS_HASSTRINGS 0x0040L
#define LBS_EXTENDEDSEL 0x0800L
#define LBS_NOSEL 0x4000L
#define LB_ADDSTRING 0x0180
// Puts the item at the given index (-1 for the end) without sorting, even under LBS_SORT, whereas
// LB_ADDSTRING finds the sorted place.
#define LB_INSERTSTRING 0x0181
// Later items move down by one, so a loop deleting several works from the highest index to the
// lowest.
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETSEL 0x0185
// An index of -1 clears the selection and still returns LB_ERR, which is no failure in that case.
#define LB_SETCURSEL 0x0186
#define LB_GETSEL 0x0187
#define LB_GETCURSEL 0x0188
// Takes no buffer size: ask LB_GETTEXTLEN first and allow one more character for the terminator.
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_SELECTSTRING 0x018C
#define LB_GETTOPINDEX 0x018E
#define LB_FINDSTRING 0x018F
#define LB_GETSELCOUNT 0x0190
#define LB_GETSELITEMS 0x0191
#define LB_SETTOPINDEX 0x0197
#define LB_SELITEMRANGE 0x019B
#define LB_SETCARETINDEX 0x019E
#define LB_GETCARETINDEX 0x019F
#define LB_GETHORIZONTALEXTENT 0x0193
#define LB_SETHORIZONTALEXTENT 0x0194
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_FINDSTRINGEXACT 0x01A2
#define LB_SETITEMHEIGHT 0x01A0
#define LB_GETITEMHEIGHT 0x01A1
#define LB_OKAY 0
// Index 0 is a valid item, so results are compared with this value and not tested for zero.
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
// HIWORD yields it as 65534, which does not equal -2; cast the code to SHORT before comparing.
#define LBN_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SELCANCEL 3

// Progress bars
#define PROGRESS_CLASSA "msctls_progress32"
#define PROGRESS_CLASS PROGRESS_CLASSA
#define PBS_SMOOTH 0x01
// Both limits share one lParam, 16 bits each; PBM_SETRANGE32 takes full integers for longer
// ranges. WM_USER + 1 is also DM_SETDEFID, so sending this to a dialog instead of its bar changes
// the default button.
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
#define PBM_SETRANGE32 (WM_USER + 6)
// wParam chooses whether the low or the high limit is returned; a PBRANGE passed in lParam
// receives both.
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)
typedef struct {
    int iLow;
    int iHigh;
} PBRANGE, *PPBRANGE;

// Message boxes beyond MB_OK ... MB_ICONINFORMATION (winuser.h)
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_RETRYCANCEL 0x00000005L
// Each group of a box's options has its own hex digit. MB_YESNOCANCEL | MB_ICONQUESTION |
// MB_DEFBUTTON2 is 0x123, which the three masks split into 3, 0x20 and 0x100.
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONHAND MB_ICONSTOP
#define MB_ICONERROR MB_ICONSTOP
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK MB_ICONINFORMATION
#define MB_ICONMASK 0x000000F0L
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_DEFMASK 0x00000F00L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5

// Pictures
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2
#define LR_DEFAULTCOLOR 0x0000
#define LR_LOADFROMFILE 0x0010
#define LR_LOADTRANSPARENT 0x0020
// With a width or height of 0, asks for the system's icon or cursor size; without it, 0 means the
// picture's own size.
#define LR_DEFAULTSIZE 0x0040
#define LR_LOADMAP3DCOLORS 0x1000
// Repeated loads give the same handle, which stays the system's and must not be destroyed by the
// caller.
#define LR_SHARED 0x8000
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDI_HAND MAKEINTRESOURCEA(32513)
#define IDI_QUESTION MAKEINTRESOURCEA(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEA(32515)
#define IDI_ASTERISK MAKEINTRESOURCEA(32516)
#define IDI_ERROR IDI_HAND
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_INFORMATION IDI_ASTERISK
// The same number as IDI_APPLICATION; the call or image type decides whether an icon or a cursor
// is looked up.
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_WAIT MAKEINTRESOURCEA(32514)

WIN32_BEGIN_DECLS

// Dialogs. A template is a resource of the module (see resource_format.h).
WIN32_EXPORT HWND WINAPI CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                                            DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Returns the value given to EndDialog, or -1 when the dialog cannot be made, so a dialog's own
// results should avoid -1.
WIN32_EXPORT INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                                            DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Marks the dialog as finished; it closes once its procedure has returned, so code after this call
// still runs. A modeless dialog is ended with DestroyWindow instead.
WIN32_EXPORT BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
// Call it before translating and dispatching: TRUE means the message has been dealt with, and
// dispatching it again would process it twice.
WIN32_EXPORT BOOL WINAPI IsDialogMessageA(HWND hDlg, LPMSG lpMsg);
// For the window procedure of a private dialog class. It calls the DLGPROC itself, so calling it
// from there would recurse.
WIN32_EXPORT LRESULT WINAPI DefDlgProcA(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam);
WIN32_EXPORT HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
WIN32_EXPORT int WINAPI GetDlgCtrlID(HWND hWnd);
WIN32_EXPORT BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
// cchMax counts the terminator: a buffer of 16 holds at most 15 characters.
WIN32_EXPORT UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax);
WIN32_EXPORT BOOL WINAPI SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned);
// A result of 0 may be a real zero or unreadable text; lpTranslated tells which.
WIN32_EXPORT UINT WINAPI GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned);
WIN32_EXPORT LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
WIN32_EXPORT BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
WIN32_EXPORT UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton);
// Clears the buttons numbered from first to last and checks one, so unrelated controls must not
// have numbers inside that range.
WIN32_EXPORT BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton);
// Turns dialog units, quarters of the font's average width and eighths of its height, into pixels.
// With an 8 by 16 font, x 50 becomes 50 * 8 / 4 = 100 and y 14 becomes 14 * 16 / 8 = 28.
WIN32_EXPORT BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect);
// Based on the system font, so it does not suit a dialog whose template picks another;
// MapDialogRect uses the dialog's own.
WIN32_EXPORT LONG WINAPI GetDialogBaseUnits(void);
WIN32_EXPORT HWND WINAPI SetFocus(HWND hWnd);
WIN32_EXPORT HWND WINAPI GetFocus(void);
// The dialog's controls in tab order, around its end; a control that holds
// controls (WS_EX_CONTROLPARENT) stands for them.
WIN32_EXPORT HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious);
// Stays within one group, from a control with WS_GROUP up to the next such control, and wraps
// round inside it.
WIN32_EXPORT HWND WINAPI GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious);

// Geometry
WIN32_EXPORT HWND WINAPI GetDesktopWindow(void);
WIN32_EXPORT int WINAPI GetSystemMetrics(int nIndex);
// 0: the keyboard type (4, the 101/102-key keyboard), 1: its subtype (0),
// 2: its number of function keys (12); 0 for any other item.
WIN32_EXPORT int WINAPI GetKeyboardType(int nTypeFlag);
// In screen coordinates, while GetClientRect starts at 0, 0; convert before mixing the two.
WIN32_EXPORT BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
WIN32_EXPORT BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
WIN32_EXPORT BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint);
WIN32_EXPORT BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint);
// A NULL window stands for the screen. A RECT can be passed as two points with cPoints 2.
WIN32_EXPORT int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints);
// Grows a wanted client area to the whole window, so left and top may turn negative; take the size
// from the differences.
WIN32_EXPORT BOOL WINAPI AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle);
WIN32_EXPORT BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
WIN32_EXPORT BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
WIN32_EXPORT BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom);
WIN32_EXPORT BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy);
WIN32_EXPORT BOOL WINAPI InflateRect(LPRECT lprc, int dx, int dy);
// Left and top edges count as inside, right and bottom do not: in 0, 0, 10, 10 the point 9, 9 is
// in and 10, 10 is out.
WIN32_EXPORT BOOL WINAPI PtInRect(const RECT* lprc, POINT pt);
WIN32_EXPORT BOOL WINAPI IsRectEmpty(const RECT* lprc);

// Painting: what of a window's client area wants painting (WM_PAINT comes
// while any does; BeginPaint takes it), and its scroll bars' state.
WIN32_EXPORT BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
// Code that paints without BeginPaint has to call this, or WM_PAINT keeps coming.
WIN32_EXPORT BOOL WINAPI ValidateRect(HWND hWnd, const RECT* lpRect);
WIN32_EXPORT BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase);
// Returns the position after limiting it to the range, which may differ from the one asked for;
// SetScrollPos returns the previous one.
WIN32_EXPORT int WINAPI SetScrollInfo(HWND hwnd, int nBar, LPCSCROLLINFO lpsi, BOOL redraw);
WIN32_EXPORT BOOL WINAPI GetScrollInfo(HWND hwnd, int nBar, LPSCROLLINFO lpsi);
WIN32_EXPORT int WINAPI SetScrollPos(HWND hWnd, int nBar, int nPos, BOOL bRedraw);
WIN32_EXPORT int WINAPI GetScrollPos(HWND hWnd, int nBar);
WIN32_EXPORT BOOL WINAPI SetScrollRange(HWND hWnd, int nBar, int nMinPos, int nMaxPos, BOOL bRedraw);
WIN32_EXPORT BOOL WINAPI GetScrollRange(HWND hWnd, int nBar, LPINT lpMinPos, LPINT lpMaxPos);

// Message boxes are modal dialogs (class "#32770"), answered from outside
// with `machine click`; each is also written to the machine log.
WIN32_EXPORT BOOL WINAPI MessageBeep(UINT uType);

// Pictures from a module's resources (or the system's icons, instance NULL).
WIN32_EXPORT HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, int cx, int cy, UINT fuLoad);
// Gives a shared icon that needs no DestroyIcon, unlike LoadBitmapA, whose bitmap the caller has
// to delete.
WIN32_EXPORT HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
WIN32_EXPORT HBITMAP WINAPI LoadBitmapA(HINSTANCE hInstance, LPCSTR lpBitmapName);
WIN32_EXPORT HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);
WIN32_EXPORT HCURSOR WINAPI SetCursor(HCURSOR hCursor);
WIN32_EXPORT BOOL WINAPI DestroyIcon(HICON hIcon);

WIN32_END_DECLS

#define CreateDialogParam CreateDialogParamA
#define CreateDialogA(hInstance, lpName, hWndParent, lpDialogFunc) \
    CreateDialogParamA(hInstance, lpName, hWndParent, lpDialogFunc, 0L)
#define CreateDialog CreateDialogA
#define DialogBoxParam DialogBoxParamA
#define DialogBoxA(hInstance, lpTemplate, hWndParent, lpDialogFunc) \
    DialogBoxParamA(hInstance, lpTemplate, hWndParent, lpDialogFunc, 0L)
#define DialogBox DialogBoxA
#define IsDialogMessage IsDialogMessageA
#define DefDlgProc DefDlgProcA
#define SetDlgItemText SetDlgItemTextA
#define GetDlgItemText GetDlgItemTextA
#define SendDlgItemMessage SendDlgItemMessageA
#define LoadImage LoadImageA
#define LoadIcon LoadIconA
#define LoadBitmap LoadBitmapA
#define LoadCursor LoadCursorA
