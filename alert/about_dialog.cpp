#include "about_dialog.h"

#include "library_binding.h"
#include "program_globals.h"

namespace {

constexpr UINT kVersionText = 5400;
constexpr UINT kProductText = 5412;
constexpr UINT kCopyrightText = 5413;

CString Loaded(UINT id) {
  CString text;
  text.LoadString(id);
  return text;
}

// The program's file as the installation places it.
bool ProgramFileDate(SYSTEMTIME& date) {
  char folder[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  // When the buffer is too small the call returns the size it needs, so a length at or above the
  // buffer's size means no folder was written.
  if (length == 0 || length >= sizeof folder) return false;
  CString path = CString(folder) + (IsWindowsNt() ? "\\SYSTEM32\\TORVELIN.EXE" : "\\Torvelin.exe");
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME written{};
  BOOL read = GetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);
  return read && FileTimeToSystemTime(&written, &date);
}

}  // namespace

CString BuildAboutVersionText() {
  CString text = Loaded(kVersionText);
  DWORD version = 0;
  if (g_pfnCHCIGetVersion != nullptr && g_pfnCHCIGetVersion(&version) == 0) {
    CString part;
    // The high word is the major number and the low word the minor: 0x00020005 gives "  2.05,".
    part.Format("  %d.%02d,", static_cast<int>(HIWORD(version)), static_cast<int>(LOWORD(version)));
    text += part;
  }
  SYSTEMTIME date{};
  if (ProgramFileDate(date)) {
    CString part;
    part.Format("  %d-%d-%d", date.wMonth, date.wDay, date.wYear);
    text += part;
  }
  return text;
}

BOOL CAboutDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  ::SetDlgItemTextA(m_hWnd, IDC_ABOUT_NAME, Loaded(kProductText));
  ::SetDlgItemTextA(m_hWnd, IDC_ABOUT_COPYRIGHT, Loaded(kCopyrightText));
  ::SetDlgItemTextA(m_hWnd, IDC_ABOUT_VERSION, BuildAboutVersionText());
  return TRUE;
}
