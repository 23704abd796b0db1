// Windows, window classes, message queues, timers and registered messages.
#pragma once

#include "windef.h"

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
// Returning FALSE ends the enumeration early.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
typedef struct HMENU__* HMENU;
typedef struct HICON__* HICON;
// The same type as HICON, so the compiler does not tell a cursor from an icon.
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

// right and bottom lie just outside the rectangle: left 10 and right 30 make a width of 20,
// covering columns 10 to 29.
typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

// hwnd is null for a message posted to a thread rather than a window. time and pt record the
// moment and the cursor position of the message.
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    // Extra bytes kept for each window, reached through SetWindowLongA with offsets from 0
    // upwards.
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *PWNDCLASSA, *LPWNDCLASSA, WNDCLASS, *LPWNDCLASS;

// Holds the arguments of CreateWindowExA in reverse order, so cy comes before cx and y before x.
// WM_NCCREATE and WM_CREATE carry its address in lParam, which is how lpParam reaches the window
// procedure.
typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    // For a child window this holds the child's identifier instead of a menu.
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA, CREATESTRUCT, *LPCREATESTRUCT;

#ifdef __cplusplus
// The sizes hold for 4-byte pointers and handles: MSG is five 4-byte members, the time at offset
// 16 among them, and an 8-byte POINT, 28 in all. A 64-bit build stops here.
static_assert(sizeof(MSG) == 28 && sizeof(WNDCLASSA) == 40 && sizeof(CREATESTRUCTA) == 48);
static_assert(offsetof(MSG, time) == 16 && offsetof(CREATESTRUCTA, style) == 32);
#endif

// Errors of this family (kept here, beside the calls that give them)
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_MESSAGE_SYNC_ONLY 1159L
// The guard tests this one name for the whole group, so a header that defines it earlier must
// supply the other codes too.
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_TLW_WITH_WSCHILD 1406L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

#define HWND_BROADCAST ((HWND)0xFFFF)
// As the parent in CreateWindowExA it makes a message-only window, which is not shown or
// enumerated and gets no broadcasts.
#define HWND_MESSAGE ((HWND)-3)
// The smallest int, which is no sensible coordinate. It has to be recognised before any arithmetic
// on positions or sizes.
#define CW_USEDEFAULT ((int)0x80000000)

// Window messages
#define WM_NULL 0x0000
// Returning -1 makes the creation fail, and CreateWindowExA then returns null.
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
// Not dispatched to a window: retrieving it makes GetMessageA return 0, which ends the message
// loop.
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
#define WM_SHOWWINDOW 0x0018
// Comes before WM_CREATE, and a FALSE answer abandons the window. A procedure that keeps a pointer
// in GWL_USERDATA can store it here.
#define WM_NCCREATE 0x0081
// The last message a window receives, after WM_DESTROY, and so the place to free data tied to it.
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE 0x0219
// From here to 7FFFh the numbers belong to the window class, so the same value means different
// things to different controls. PSM_SETCURSEL, for instance, is 0x0465. Messages private to a
// program start at WM_APP.
#define WM_USER 0x0400
#define WM_APP 0x8000

// WM_POWERBROADCAST events and the answer that refuses a suspend
#define PBT_APMQUERYSUSPEND 0x0000
#define PBT_APMQUERYSTANDBY 0x0001
#define PBT_APMQUERYSUSPENDFAILED 0x0002
#define PBT_APMQUERYSTANDBYFAILED 0x0003
#define PBT_APMSUSPEND 0x0004
#define PBT_APMSTANDBY 0x0005
#define PBT_APMRESUMECRITICAL 0x0006
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMRESUMESTANDBY 0x0008
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define BROADCAST_QUERY_DENY 0x424D5144

// A bit within WM_ENDSESSION's lParam; test it with a mask, as other bits may be set.
#define ENDSESSION_LOGOFF 0x80000000
#define DBT_DEVNODES_CHANGED 0x0007

// Window styles
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
// Equal to WS_BORDER | WS_DLGFRAME. Testing for a caption means comparing the masked value with
// all of WS_CAPTION, since a plain border already gives a nonzero result.
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
// Adds up to 00CF0000h. WS_OVERLAPPED is zero and adds nothing, so a window is overlapped when it
// has neither WS_POPUP nor WS_CHILD.
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_TOOLWINDOW 0x00000080L

// ShowWindow
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// PeekMessage
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// GetQueueStatus and MsgWaitForMultipleObjects(Ex)
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_INPUT (QS_MOUSE | QS_KEY)
// Leaves out sent messages and QS_ALLPOSTMESSAGE: 07h | 08h | 10h | 20h | 80h is BFh. QS_ALLINPUT
// adds 40h to reach FFh.
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)
#define MWMO_WAITALL 0x0001
#define MWMO_ALERTABLE 0x0002
// Wakes for input that is already in the queue even if an earlier call has seen it. Without it a
// wait can sleep on messages that were looked at but not removed.
#define MWMO_INPUTAVAILABLE 0x0004

// SendMessageTimeout
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002

// Window longs
#define GWL_WNDPROC (-4)
// The built-in values have negative indexes, which keeps them apart from the offsets into
// cbWndExtra.
#define GWL_HINSTANCE (-6)
#define GWL_HWNDPARENT (-8)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)

// Class styles
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_GLOBALCLASS 0x4000

// Stores a 16-bit number in a pointer: 101 becomes address 65h, and 10005h is cut to 5. A receiver
// must check for a value below 10000h before treating it as a string.
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA

WIN32_BEGIN_DECLS

WIN32_EXPORT UINT WINAPI RegisterWindowMessageA(LPCSTR lpString);

// Returns 0 on failure, also when the class already exists.
WIN32_EXPORT ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
WIN32_EXPORT BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
WIN32_EXPORT BOOL WINAPI GetClassInfoA(HINSTANCE hInstance, LPCSTR lpClassName, LPWNDCLASSA lpWndClass);
WIN32_EXPORT HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                                         DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                         HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
WIN32_EXPORT BOOL WINAPI DestroyWindow(HWND hWnd);
// A window procedure passes on what it does not handle. Dropping WM_NCCREATE, for example, would
// return 0 and abort the creation.
WIN32_EXPORT LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Used when a window's procedure has been replaced: the new one passes messages on to the value
// SetWindowLongA returned for GWL_WNDPROC.
WIN32_EXPORT LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                            LPARAM lParam);
WIN32_EXPORT BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
WIN32_EXPORT BOOL WINAPI UpdateWindow(HWND hWnd);
WIN32_EXPORT BOOL WINAPI IsWindow(HWND hWnd);
WIN32_EXPORT BOOL WINAPI IsWindowVisible(HWND hWnd);
WIN32_EXPORT BOOL WINAPI IsWindowEnabled(HWND hWnd);
WIN32_EXPORT BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
WIN32_EXPORT BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
// nMaxCount includes the terminating zero, so a buffer of 10 receives at most 9 characters. The
// result does not count the zero.
WIN32_EXPORT int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
WIN32_EXPORT int WINAPI GetWindowTextLengthA(HWND hWnd);
WIN32_EXPORT int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
WIN32_EXPORT BOOL WINAPI SetForegroundWindow(HWND hWnd);
WIN32_EXPORT HWND WINAPI GetParent(HWND hWnd);
WIN32_EXPORT HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
WIN32_EXPORT BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
// The thread's identifier is the return value; the process's goes through the pointer, which may
// be null.
WIN32_EXPORT DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
// Returns the previous value, which may itself be 0. To tell that from failure, clear the last
// error beforehand and check it afterwards.
WIN32_EXPORT LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
WIN32_EXPORT LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);

// Has three outcomes in spite of BOOL: nonzero for a message, 0 for WM_QUIT and -1 for an error. A
// loop that tests only for nonzero keeps running on the error.
WIN32_EXPORT BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Returns at once, with FALSE for an empty queue. It reports WM_QUIT as an ordinary message, so
// the caller has to look for it.
WIN32_EXPORT BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                      UINT wRemoveMsg);
// Posts WM_CHAR for a key press and leaves the message itself unchanged. Call it before
// DispatchMessageA, or text input is lost.
WIN32_EXPORT BOOL WINAPI TranslateMessage(const MSG* lpMsg);
WIN32_EXPORT LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
WIN32_EXPORT void WINAPI PostQuitMessage(int nExitCode);
WIN32_EXPORT BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Waiting input is reported as WAIT_OBJECT_0 + nCount: with two handles, results 0 and 1 are the
// handles and 2 means messages.
WIN32_EXPORT DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                                    DWORD dwMilliseconds, DWORD dwWakeMask);
WIN32_EXPORT DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                                      DWORD dwWakeMask, DWORD dwFlags);
// The high word tells what is in the queue now, the low word what has arrived since the last
// check.
WIN32_EXPORT DWORD WINAPI GetQueueStatus(UINT flags);
WIN32_EXPORT BOOL WINAPI InSendMessage(void);
// Releases the sending thread before the procedure returns, so the receiver can go on to something
// slow or modal without blocking it.
WIN32_EXPORT BOOL WINAPI ReplyMessage(LRESULT lResult);
// The message has no window, so DispatchMessageA does not deliver it; the loop must handle it
// itself. It fails if the thread has no message queue yet.
WIN32_EXPORT BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Waits for the receiver's answer. To a window of another thread it blocks until that thread
// handles messages, so two threads can come to wait on each other.
WIN32_EXPORT LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Returns 0 on timeout or failure; the receiver's own answer goes to lpdwResult and is valid only
// on success.
WIN32_EXPORT LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam,
                                                UINT fuFlags, UINT uTimeout, PDWORD_PTR lpdwResult);
WIN32_EXPORT BOOL WINAPI SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Without a window a new timer gets an identifier of its own; keep the returned value, since
// KillTimer needs it. With a window, reusing an identifier replaces that timer.
WIN32_EXPORT UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
WIN32_EXPORT BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Message boxes: a modal dialog (windlg.h), also written to the machine log.
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_YESNO 0x00000004L
#define MB_ICONSTOP 0x00000010L
// The icons are values of one four-bit field, not separate bits: this one contains MB_ICONSTOP's
// bit. Mask with F0h before comparing.
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
WIN32_EXPORT int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// Help: no help viewer runs on the machine; the call is written to the
// machine log (file, command, data).
#define HELP_CONTEXT 0x0001
#define HELP_QUIT 0x0002
#define HELP_INDEX 0x0003
// The same value as HELP_INDEX, so the two cannot be told apart by the receiver.
#define HELP_CONTENTS 0x0003
#define HELP_HELPONHELP 0x0004
#define HELP_CONTEXTPOPUP 0x0008
#define HELP_FINDER 0x000B
// What dwData means depends on uCommand: a topic number for HELP_CONTEXT, for example.
WIN32_EXPORT BOOL WINAPI WinHelpA(HWND hWndMain, LPCSTR lpszHelp, UINT uCommand, ULONG_PTR dwData);

WIN32_END_DECLS

#define RegisterWindowMessage RegisterWindowMessageA
#define RegisterClass RegisterClassA
#define UnregisterClass UnregisterClassA
#define GetClassInfo GetClassInfoA
#define CreateWindowEx CreateWindowExA
#define CreateWindowA(lpClassName, lpWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent, hMenu, \
                      hInstance, lpParam)                                                           \
    CreateWindowExA(0L, lpClassName, lpWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent, hMenu, \
                    hInstance, lpParam)
#define CreateWindow CreateWindowA
#define DefWindowProc DefWindowProcA
#define CallWindowProc CallWindowProcA
#define SetWindowText SetWindowTextA
#define GetWindowText GetWindowTextA
#define GetWindowTextLength GetWindowTextLengthA
#define GetClassName GetClassNameA
#define FindWindow FindWindowA
#define SetWindowLong SetWindowLongA
#define GetWindowLong GetWindowLongA
#define GetMessage GetMessageA
#define PeekMessage PeekMessageA
#define DispatchMessage DispatchMessageA
#define PostMessage PostMessageA
#define PostThreadMessage PostThreadMessageA
#define SendMessage SendMessageA
#define SendMessageTimeout SendMessageTimeoutA
#define SendNotifyMessage SendNotifyMessageA
