// The alert dialog as the local alert messages use it: the four texts it
// shows, the call that opens it for a dialog kind and unit, and the call
// that gives an open monitor-fault dialog its new details.
#pragma once

#include <windows.h>

#include "mfc_string.h"
#include "mfc_wnd.h"

struct AlertDialogTexts {
  CString title;    // the caption
  CString message;
  CString actions;  // the recommended actions, with their heading
  CString details;  // lines joined by "\n"; empty when the family has none
};

// Opens the modeless, topmost alert dialog of `kind` and `unit`, owned by
// `frame`, after writing the last-alert values (SaveLastAlert). When the
// user closes it, it sends WM_ALERT_WINDOW_CLOSED (kind, unit) to `frame`
// before it goes. Returns the dialog, or nullptr when none could be made.
CWnd* ShowAlertDialog(CWnd* frame, const AlertDialogTexts& texts, DWORD kind, DWORD unit);

// New details for an open dialog: shown at once, and printed from now on.
void SetAlertDialogDetails(CWnd* dialog, const CString& details);
