// The tray program's hidden dialog: its notification-area icon and the
// icon's menu, and the close thread that ends it when the program is told to.
#pragma once

#include <windows.h>

#include "mfc_dialog.h"
#include "mfc_string.h"

inline constexpr char kTrayCallbackMessageText[] = "TORVELIN DBLCLK";
inline constexpr char kChangeSettingsMessageText[] = "TORVELIN: Change settings";
inline constexpr LPARAM kOpenSettingsSheet = 515;
inline constexpr char kAlertParametersKey[] = "System\\CurrentControlSet\\Services\\TORVELIN\\Parameters";
// Posted to itself at start: the modal loop shows a dialog, this one stays hidden.
inline constexpr UINT kStayHiddenMessage = WM_APP + 1;
inline constexpr char kDiagnosticsPageUrl[] = "http://localhost:2301/DMIAGENT/ALRTDIAG.HTM";

// Opens a page with the shell, else with the open command of ".htm".
BOOL OpenWebPage(LPCSTR url);

class CTrayDialog : public CDialog {
 public:
  CTrayDialog();
  ~CTrayDialog() override;

  BOOL OnInitDialog() override;
  // Enter and Escape never end it.
  void OnOK() override {}
  void OnCancel() override {}

  LRESULT OnTrayCallback(WPARAM wParam, LPARAM lParam);
  LRESULT OnQueryEndSession();
  LRESULT OnStayHidden(WPARAM, LPARAM);
  LRESULT OnLButtonDblClk(WPARAM, LPARAM);
  LRESULT ShowContextMenu(WPARAM, LPARAM);
  void OnProperties();
  void OnHelp();
  void OnClose();
  void OnOpen();
  void OnDiagnostics();

  char m_managementUrl[260] = {};
  char m_diagnosticsAgentUrl[260] = {};
  HANDLE m_hCloseThread = INVALID_HANDLE_VALUE;

  static UINT s_trayCallbackMessage;
  static BOOL s_iconShown;
  static NOTIFYICONDATAA s_iconData;
  // Whether this system shows notification icons (Windows 9x, NT 4 and later).
  static BOOL ShowsIcons();

  DECLARE_MESSAGE_MAP()
};
