// What the dialog manager shares with message boxes (dialog.cpp).
#pragma once

#include <windows.h>

#include <vector>

#include "resource_format.h"

#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif

namespace win32::user {

// A dialog made from a template read from a module or built in memory;
// `modal` dialogs are ended by EndDialog for RunModal.
HWND CreateDialogFromTemplate(HINSTANCE instance, const rsrc::Dialog& d, HWND parent, DLGPROC proc, LPARAM param,
                              bool modal);
bool LoadDialogTemplate(HINSTANCE instance, LPCSTR name, rsrc::Dialog& out);
// Runs a modal dialog's loop with its owner disabled; destroys the dialog
// and answers its EndDialog result (-1 when it went without one).
INT_PTR RunModal(HWND hwnd, HWND owner);
// The siblings of `control` from the WS_GROUP that starts its group to the
// next one; itself alone when it has no parent.
std::vector<HWND> GroupOf(HWND control);
// Whether the dialog manager keeps state for `hwnd` (a "#32770" window).
bool IsDialogWindow(HWND hwnd);

}  // namespace win32::user
