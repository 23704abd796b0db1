// The shell's notification area and ShellExecute, menus, and the cursor.
#pragma once

#include "windef.h"
#include "winuser.h"

#ifndef WM_MOUSEMOVE
// Each message is guarded separately, so this header can follow another that already defines some
// of them.
#define WM_MOUSEMOVE 0x0200
#endif
#ifndef WM_LBUTTONDOWN
#define WM_LBUTTONDOWN 0x0201
#endif
#ifndef WM_LBUTTONUP
#define WM_LBUTTONUP 0x0202
#endif
#ifndef WM_RBUTTONDOWN
#define WM_RBUTTONDOWN 0x0204
#endif
#ifndef WM_RBUTTONUP
#define WM_RBUTTONUP 0x0205
#endif
#ifndef WM_RBUTTONDBLCLK
// Reaches a window only if its class has CS_DBLCLKS; otherwise the second press is another
// WM_RBUTTONDOWN.
#define WM_RBUTTONDBLCLK 0x0206
#endif
#ifndef WM_QUERYENDSESSION
#define WM_QUERYENDSESSION 0x0011
#endif
#ifndef WS_EX_TOOLWINDOW
#define WS_EX_TOOLWINDOW 0x00000080L
#endif
#ifndef WS_EX_TRANSPARENT
#define WS_EX_TRANSPARENT 0x00000020L
#endif

#ifndef ERROR_INVALID_MENU_HANDLE
#define ERROR_INVALID_MENU_HANDLE 1401L
#endif
#ifndef ERROR_MENU_ITEM_NOT_FOUND
#define ERROR_MENU_ITEM_NOT_FOUND 1456L
#endif

// ---- the notification area ----
#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004

// hWnd and uID together identify an icon, so NIM_MODIFY and NIM_DELETE must repeat the pair given
// to NIM_ADD. uFlags says which of the message, icon and tip members are valid.
typedef struct _NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    UINT uTimeout;
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
} NOTIFYICONDATAA, *PNOTIFYICONDATAA;

// ---- menus ----
#define MF_BYCOMMAND 0x00000000L
// MF_BYCOMMAND is zero and cannot be tested as a bit; the absence of this flag means an item is
// named by its command.
#define MF_BYPOSITION 0x00000400L
#define MF_STRING 0x00000000L
#define MF_ENABLED 0x00000000L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_CHECKED 0x00000008L
#define MF_POPUP 0x00000010L
#define MF_SEPARATOR 0x00000800L
#define MF_DEFAULT 0x00001000L
#define TPM_LEFTALIGN 0x0000L
#define TPM_RIGHTBUTTON 0x0002L
// Makes the tracking call return the chosen command's identifier, or 0 for none, although its type
// is BOOL.
#define TPM_RETURNCMD 0x0100L

typedef struct tagTPMPARAMS {
    UINT cbSize;
    RECT rcExclude;
} TPMPARAMS, *LPTPMPARAMS;

#ifdef __cplusplus
extern "C" {
#endif

WIN32_EXPORT BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData);
// The HINSTANCE is a number in disguise: above 32 means success, and 32 or less is an error code.
WIN32_EXPORT HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                                            LPCSTR lpDirectory, INT nShowCmd);
WIN32_EXPORT BOOL WINAPI GetCursorPos(LPPOINT lpPoint);

WIN32_EXPORT HMENU WINAPI LoadMenuA(HINSTANCE hInstance, LPCSTR lpMenuName);
// The submenu still belongs to its parent, and destroying the parent destroys it too.
WIN32_EXPORT HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos);
WIN32_EXPORT int WINAPI GetMenuItemCount(HMENU hMenu);
// An item that opens a submenu has no command and gives (UINT)-1.
WIN32_EXPORT UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos);
// A missing item gives (UINT)-1. For a submenu the low byte holds the flags and the next byte its
// item count.
WIN32_EXPORT UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags);
WIN32_EXPORT int WINAPI GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags);
// With MF_POPUP in uFlags, uIDNewItem carries a menu handle instead of a command identifier.
WIN32_EXPORT BOOL WINAPI ModifyMenuA(HMENU hMnu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem);
// Returns the previous state, or -1 when the item does not exist, so 0 means it was enabled and
// not that the call failed.
WIN32_EXPORT BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable);
WIN32_EXPORT BOOL WINAPI SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos);
WIN32_EXPORT UINT WINAPI GetMenuDefaultItem(HMENU hMenu, UINT fByPos, UINT gmdiFlags);
WIN32_EXPORT BOOL WINAPI DestroyMenu(HMENU hMenu);
WIN32_EXPORT BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd,
                                        const RECT* prcRect);
WIN32_EXPORT BOOL WINAPI TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hWnd, LPTPMPARAMS lptpm);

#ifdef __cplusplus
}
// Six 4-byte members, 128 tip bytes, 8 of state, 256 of info, 4 of timeout, 64 of title and 4 of
// flags make 488.
static_assert(sizeof(NOTIFYICONDATAA) == 488);
#endif

#define Shell_NotifyIcon Shell_NotifyIconA
#define ShellExecute ShellExecuteA
#define LoadMenu LoadMenuA
