// The Version page: the product's name, the version of the hardware
// component interface library found through the program's App Paths entry,
// and the date the program's file was last written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_path_library.h"
#include "library_binding.h"
#include "mfc_app.h"
#include "setting_sheet.h"

namespace {

constexpr UINT kVersionTextId = 1600;
constexpr UINT kLogoId = 1601;
constexpr UINT kLogoBitmap = 140;
constexpr UINT kProductNameId = 9004;
constexpr UINT kCopyrightId = 9005;
constexpr UINT kDescriptionId = 9006;

// The library's file: the program's App Paths folder in its short form, or
// only the file's name when the entry has no folder.
std::string LibraryFile() {
  std::string key = std::string(kAppPathsKey) + kAlertProgramName;
  char folder[MAX_PATH] = {};
  HKEY paths = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &paths) == ERROR_SUCCESS) {
    DWORD type = 0, size = sizeof folder - 1;
    if (RegQueryValueExA(paths, "Path", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      folder[0] = '\0';
    folder[std::min<DWORD>(size, sizeof folder - 1)] = '\0';
    RegCloseKey(paths);
  }
  // Of a list of folders the first is the program's own.
  std::string path = folder;
  path = path.substr(0, path.find(';'));
  while (!path.empty() && path.back() == '\\') path.pop_back();
  char shorter[MAX_PATH];
  DWORD n = path.empty() ? 0 : GetShortPathNameA(path.c_str(), shorter, sizeof shorter);
  if (n > 0 && n < sizeof shorter) path = shorter;
  return path + "\\kavrim.dll";
}

// The ProductVersion of a file's version resource in its first language.
std::string ProductVersion(const std::string& file) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
  if (size == 0) return {};
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(file.c_str(), 0, size, block.data())) return {};
  WORD* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      translation == nullptr || length < 2 * sizeof(WORD))
    return {};
  char query[64];
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04X%04X\\ProductVersion", translation[0], translation[1]);
  char* text = nullptr;
  if (!VerQueryValueA(block.data(), query, reinterpret_cast<void**>(&text), &length) || text == nullptr || length == 0)
    return {};
  return std::string(text, strnlen(text, length));
}

}  // namespace

CString CSettingVersionPage::VersionText(LPCSTR program) {
  CString text;
  text.LoadString(5400);
  std::string version = ProductVersion(LibraryFile());
  if (!version.empty()) text += (" " + version).c_str();
  HANDLE file = CreateFileA(program, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    FILETIME written{};
    SYSTEMTIME utc{};
    if (GetFileTime(file, nullptr, nullptr, &written) && FileTimeToSystemTime(&written, &utc)) {
      char date[32];
      std::snprintf(date, sizeof date, "  %d-%d-%d", utc.wMonth, utc.wDay, utc.wYear);
      text += date;
    }
    CloseHandle(file);
  }
  return text;
}

BOOL CSettingVersionPage::OnInitDialog() {
  CSettingPlainPage::OnInitDialog();
  // The program's own picture, from where its strings come (for pictures a
  // null handle would name the system's).
  HINSTANCE resources = mfc::ResourceModule() != nullptr ? mfc::ResourceModule() : ::GetModuleHandleA(nullptr);
  HANDLE logo = LoadImageA(resources, MAKEINTRESOURCEA(kLogoBitmap), IMAGE_BITMAP, 0, 0,
                           LR_SHARED | LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
  if (logo != nullptr) ::SendDlgItemMessageA(m_hWnd, kLogoId, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(logo));
  struct {
    UINT control, text;
  } const labels[] = {{kProductNameId, 5412}, {kCopyrightId, 5413}, {kDescriptionId, 5414}};
  for (const auto& label : labels) {
    CString text;
    text.LoadString(label.text);
    SetDlgItemText(label.control, text);
  }
  char program[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, program, sizeof program);
  SetDlgItemText(kVersionTextId, VersionText(program));
  SetForegroundWindow();
  return TRUE;
}
