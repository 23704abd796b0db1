/*
 * Runs a hidden modal dialog whose visible side is a notification-area icon with a menu.
 * OnInitDialog reads web addresses from the registry, fills the shared icon data, starts the close
 * thread and adds the icon; from then on the icon's mouse events return through OnTrayCallback as
 * plain window messages, and menu picks arrive as commands. The close thread waits on a named
 * event, removes the icon and sends WM_CLOSE, which ends the dialog. The constructor registers the
 * callback message that both the message map and the icon data rely on.
 */
#include "tray_dialog.h"

#include <cstring>

#include "admin_helper_app.h"
#include "open_url.h"
#include "tray_ids.h"

UINT CTrayDialog::s_trayCallbackMessage = 0;
BOOL CTrayDialog::s_iconShown = FALSE;
NOTIFYICONDATAA CTrayDialog::s_iconData{};

namespace {

// A text value of HKEY_LOCAL_MACHINE, up to `size` bytes, always terminated.
void ReadText(LPCSTR key, LPCSTR value, char* out, DWORD size) {
  out[0] = '\0';
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return;
  // One byte is held back for the terminator, as registry text may be stored without one. A value
  // that is missing, too long or not REG_SZ ends up as empty text, which callers detect by the
  // first character.
  DWORD type = 0, length = size - 1;
  if (RegQueryValueExA(handle, value, nullptr, &type, reinterpret_cast<LPBYTE>(out), &length) != ERROR_SUCCESS ||
      type != REG_SZ)
    length = 0;
  out[length < size ? length : size - 1] = '\0';
  RegCloseKey(handle);
}

BOOL HideTaskbarIcon() {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAlertParametersKey, 0, KEY_READ, &handle) != ERROR_SUCCESS) return FALSE;
  DWORD value = 0, size = sizeof value, type = 0;
  LONG read = RegQueryValueExA(handle, "HideTaskbarIcon", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(handle);
  // The value counts only if it is exactly four bytes and nonzero. A missing key or value gives
  // FALSE, so the icon shows by default.
  return read == ERROR_SUCCESS && size == sizeof value && value != 0;
}

CString Loaded(UINT id) {
  CString text;
  text.LoadString(id);
  return text;
}

DWORD WINAPI TrayCloseThread(LPVOID parameter) {
  HWND dialog = static_cast<HWND>(parameter);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kTrayCloseEventName);
  if (event == nullptr) return 1;
  // The thread sleeps here for nearly all of its life; a signal on the named event, which another
  // process can open by name, is the order to quit.
  WaitForSingleObject(event, INFINITE);
  CloseHandle(event);
  // These are the conditions under which OnInitDialog adds the icon; a zero cbSize means the icon
  // data was never filled. The icon goes first because the shell identifies it by the window that
  // WM_CLOSE is about to end.
  if (CTrayDialog::s_iconShown && CTrayDialog::s_iconData.cbSize != 0 && CTrayDialog::ShowsIcons())
    Shell_NotifyIconA(NIM_DELETE, &CTrayDialog::s_iconData);
  SendMessageA(dialog, WM_CLOSE, 0, 0);
  return 0;
}

}  // namespace

BOOL OpenWebPage(LPCSTR url) {
  auto result = reinterpret_cast<std::uintptr_t>(ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteA signals success by a value above 32; 32 and below are error codes, and then the
  // fallback browser launch decides the result.
  if (result > 32) return TRUE;
  return OpenUrlWithHtmBrowser(url);
}

BEGIN_MESSAGE_MAP(CTrayDialog, CDialog)
  ON_REGISTERED_MESSAGE(CTrayDialog::s_trayCallbackMessage, OnTrayCallback)
  ON_WM_QUERYENDSESSION()
  ON_MESSAGE(kStayHiddenMessage, OnStayHidden)
  ON_COMMAND(ID_MENU_PROPERTIES, OnProperties)
  ON_COMMAND(ID_MENU_HELP, OnHelp)
  ON_MESSAGE(WM_LBUTTONDBLCLK, OnLButtonDblClk)
  ON_MESSAGE(WM_RBUTTONDOWN, ShowContextMenu)
  ON_WM_CLOSE()
  ON_COMMAND(ID_MENU_OPEN, OnOpen)
  ON_COMMAND(ID_MENU_DIAGNOSTICS, OnDiagnostics)
END_MESSAGE_MAP()

CTrayDialog::CTrayDialog() : CDialog(IDD_TRAY_DIALOG) {
  s_trayCallbackMessage = RegisterWindowMessageA(kTrayCallbackMessageText);
}

CTrayDialog::~CTrayDialog() {
  if (m_hCloseThread != INVALID_HANDLE_VALUE && m_hCloseThread != nullptr) {
    // A zero wait only asks whether the thread has ended. If it still waits for its event it is
    // stopped, since it holds the handle of a dialog that is going away.
    if (WaitForSingleObject(m_hCloseThread, 0) == WAIT_TIMEOUT) TerminateThread(m_hCloseThread, 0);
    CloseHandle(m_hCloseThread);
  }
}

BOOL CTrayDialog::ShowsIcons() {
  return g_TrayOsVersion.dwPlatformId != VER_PLATFORM_WIN32_NT || g_TrayOsVersion.dwMajorVersion >= 4;
}

BOOL CTrayDialog::OnInitDialog() {
  ::SetWindowPos(m_hWnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_HIDEWINDOW);
  // The tool window style keeps the dialog out of the taskbar and the Alt+Tab list.
  LONG ex = ::GetWindowLongA(m_hWnd, GWL_EXSTYLE);
  ::SetWindowLongA(m_hWnd, GWL_EXSTYLE, ex | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT);
  ::ShowWindow(m_hWnd, SW_HIDE);
  CDialog::OnInitDialog();
  m_managementUrl[0] = m_diagnosticsAgentUrl[0] = '\0';
  s_iconShown = TRUE;
  if (HideTaskbarIcon()) s_iconShown = FALSE;
  ReadText("Software\\Varnel\\Varnel Web SnapIn\\VrnDmiWebMgmt", "URL", m_managementUrl, sizeof m_managementUrl);
  // The second key is read only when the first gave no address. If both fail, the address stays
  // empty and OnOpen shows the settings instead.
  if (m_managementUrl[0] == '\0')
    ReadText("Software\\Varnel\\Varnel Web SnapIn\\VrnSNMPWebMgmt", "URL", m_managementUrl, sizeof m_managementUrl);
  ReadText("Software\\Varnel\\Varnel Web Snapin\\VrnDfwWebAgent", "URL", m_diagnosticsAgentUrl,
           sizeof m_diagnosticsAgentUrl);
  if (s_iconShown && ShowsIcons()) {
    s_iconData = {};
    s_iconData.cbSize = sizeof s_iconData;
    s_iconData.hWnd = m_hWnd;
    s_iconData.uID = IDR_TRAY_ICON;
    s_iconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    s_iconData.uCallbackMessage = s_trayCallbackMessage;
    s_iconData.hIcon = static_cast<HICON>(
        LoadImageA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDR_TRAY_ICON), IMAGE_ICON, 16, 16, 0));
    CString tip = Loaded(IDS_TRAY_TIP);
    // The structure was zeroed above and the copy stops one byte short, so a tip of any length
    // stays terminated.
    std::strncpy(s_iconData.szTip, tip, sizeof s_iconData.szTip - 1);
    // An icon a former instance left behind goes first.
    Shell_NotifyIconA(NIM_DELETE, &s_iconData);
  }
  ::PostMessageA(m_hWnd, kStayHiddenMessage, 0, 0);
  m_hCloseThread = ::CreateThread(nullptr, 0, TrayCloseThread, m_hWnd, 0, nullptr);
  if (m_hCloseThread == nullptr) m_hCloseThread = INVALID_HANDLE_VALUE;
  if (s_iconShown && ShowsIcons()) {
    // The shell may not be ready to take icons yet, so adding is tried three times with half a
    // second between tries: at most one second of sleep, and none after the last failure.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Shell_NotifyIconA(NIM_ADD, &s_iconData)) break;
      if (attempt < 2) Sleep(500);
    }
  }
  return TRUE;
}

LRESULT CTrayDialog::OnTrayCallback(WPARAM wParam, LPARAM lParam) {
  (void)wParam;
  // A double click and a right click come as the dialog's own mouse messages.
  ::PostMessageA(m_hWnd, static_cast<UINT>(lParam), 0, 0);
  return 0;
}

LRESULT CTrayDialog::OnQueryEndSession() { return TRUE; }

LRESULT CTrayDialog::OnStayHidden(WPARAM, LPARAM) {
  ::ShowWindow(m_hWnd, SW_HIDE);
  return 0;
}

void CTrayDialog::OnProperties() {
  // An administrator's request is broadcast as a registered message, so the window that owns the
  // settings can react without its handle being known here. Anyone else gets a beep and a message
  // box.
  if (IsUserAdministrator()) {
    ::PostMessageA(HWND_BROADCAST, RegisterWindowMessageA(kChangeSettingsMessageText), 0, kOpenSettingsSheet);
    return;
  }
  MessageBeep(MB_ICONEXCLAMATION);
  AfxMessageBox(IDS_NOT_ADMINISTRATOR, MB_OK);
}

void CTrayDialog::OnHelp() {
  CWinApp* app = AfxGetApp();
  if (app != nullptr && app->m_pMainWnd != nullptr) app->WinHelp(1);
}

LRESULT CTrayDialog::OnLButtonDblClk(WPARAM, LPARAM) {
  OnOpen();
  return 0;
}

LRESULT CTrayDialog::ShowContextMenu(WPARAM, LPARAM) {
  HMENU menu = LoadMenuA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_ALERT_CONTEXT_MENU));
  if (menu == nullptr) return 0;
  // TrackPopupMenu needs a popup, not the menu bar that the resource loads as, hence the first
  // submenu. Destroying the bar later frees the popup too.
  HMENU popup = GetSubMenu(menu, 0);
  if (popup != nullptr) {
    ModifyMenuA(popup, ID_MENU_OPEN, MF_BYCOMMAND | MF_STRING, ID_MENU_OPEN, Loaded(IDS_MENU_OPEN));
    ModifyMenuA(popup, ID_MENU_PROPERTIES, MF_BYCOMMAND | MF_STRING, ID_MENU_PROPERTIES, Loaded(IDS_MENU_PROPERTIES));
    ModifyMenuA(popup, ID_MENU_HELP, MF_BYCOMMAND | MF_STRING, ID_MENU_HELP, Loaded(IDS_MENU_HELP));
    ModifyMenuA(popup, ID_MENU_DIAGNOSTICS, MF_BYCOMMAND | MF_STRING, ID_MENU_DIAGNOSTICS,
                Loaded(IDS_MENU_DIAGNOSTICS));
    // The agent's address serves only as a sign that the agent is installed; OnDiagnostics opens a
    // fixed page.
    if (m_diagnosticsAgentUrl[0] == '\0') EnableMenuItem(popup, ID_MENU_DIAGNOSTICS, MF_BYCOMMAND | MF_GRAYED);
    SetMenuDefaultItem(popup, ID_MENU_OPEN, FALSE);
    ::SetForegroundWindow(m_hWnd);
    POINT at{};
    GetCursorPos(&at);
    // The dialog was brought to the foreground above because otherwise the menu would stay open
    // when the user clicks elsewhere. The pick comes back to this window as WM_COMMAND.
    TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, m_hWnd, nullptr);
  }
  DestroyMenu(menu);
  return 0;
}

void CTrayDialog::OnClose() { EndDialog(0); }

void CTrayDialog::OnOpen() {
  if (m_managementUrl[0] != '\0')
    OpenWebPage(m_managementUrl);
  else
    OnProperties();
}

void CTrayDialog::OnDiagnostics() { OpenWebPage(kDiagnosticsPageUrl); }
