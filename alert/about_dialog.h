// The program's About dialog (template 100): its name, copyright and the
// version line with the library's interface version and the date of the
// program's own file.
#pragma once

#include <windows.h>

#include "about_dialog_ids.h"
#include "mfc_dialog.h"
#include "mfc_string.h"

// The standard About command of the frame's menu.
inline constexpr UINT ID_APP_ABOUT = 0xE140;

// String 5400, then "  %d.%02d," with the library's interface version and
// "  %d-%d-%d" with the program file's last-write date; each part left out
// when it cannot be had.
CString BuildAboutVersionText();

class CAboutDialog : public CDialog {
 public:
  CAboutDialog() : CDialog(IDD_ABOUT_DIALOG) {}

 protected:
  BOOL OnInitDialog() override;
};
