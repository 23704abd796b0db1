// What the window and message halves of the client share.
#pragma once

#include <windows.h>

#include <cstdint>

namespace win32::user {

// SendMessageA and its timeout and notify forms (flags: proto::kSend*);
// `error` gets the Win32 error (0, 1400, 1460, ...).
LRESULT Send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::uint32_t flags, std::uint32_t timeout_ms,
             DWORD* error);

// A window went: its timer procedures are no longer called.
void ForgetTimers(HWND hwnd);

}  // namespace win32::user
