// What the window and message halves of the client share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace win32::user {

// SendMessageA and its timeout and notify forms (flags: proto::kSend*);
// `error` gets the Win32 error (0, 1400, 1460, ...).
LRESULT Send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::uint32_t flags, std::uint32_t timeout_ms,
             DWORD* error);

// A window went: its timer procedures are no longer called.
void ForgetTimers(HWND hwnd);
// ... and nothing of it is painted or scrolled (paint.cpp).
void ForgetPainting(HWND hwnd);
// ... and the posted messages the thread took ahead for it go.
void ForgetPosted(HWND hwnd);
// A WM_PAINT for a window of this thread that passes the filter and has
// something to paint, into `msg` when given.
bool PendingPaint(HWND filter, UINT first, UINT last, MSG* msg);

// A line in the machine log; a caller's text, at most 1024 characters (help.cpp).
void Log(const std::string& line);
std::string Text(LPCSTR text);

// A window's children, oldest first.
std::vector<HWND> ChildWindows(HWND hwnd);

// What CreateWindowExA takes (no creation parameter).
struct NewWindowSpec {
    DWORD ex_style;
    LPCSTR class_name;
    LPCSTR text;
    DWORD style;
    int x, y, width, height;
    HWND parent;
    HMENU menu;
    HINSTANCE instance;
};
// Makes the windows on the machine in one request (a dialog's controls):
// each made window's handle, NULL for each the request did not make (to be
// made alone by CreateWindowExA, which then answers as it would). None has
// had its creation messages yet: FinishWindow sends them, in order.
std::vector<HWND> MakeWindows(const std::vector<NewWindowSpec>& specs);
// A window MakeWindows made, after its WM_NCCREATE and WM_CREATE; NULL when
// its procedure refused (the window is gone again).
HWND FinishWindow(HWND hwnd, const NewWindowSpec& spec);
// Takes a window MakeWindows made off the machine before its creation
// messages: it gets none, WM_DESTROY neither.
void UnmakeWindow(HWND hwnd);

// Publishes what a control shows beyond its text, for the tool (controls.cpp).
void PublishState(HWND hwnd, const std::string& state);

// The classes of the dialog controls and of dialogs, registered once per
// process on first use (controls.cpp).
void RegisterControlClasses();

// The tab control's window procedure (property_sheet.cpp).
LRESULT CALLBACK TabControlProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// The tree view's window procedure (tree_view.cpp).
LRESULT CALLBACK TreeViewProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// CW_USEDEFAULT in a top-level window's place or size (geometry.cpp).
void DefaultPlace(DWORD style, int& x, int& y, int& width, int& height);
// The frame around a window's client area (caption, border, edges), as
// widths of each side.
RECT FrameOf(DWORD style, DWORD ex_style);

}  // namespace win32::user
