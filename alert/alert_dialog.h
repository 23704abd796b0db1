// The alert dialog: a caption, the message, the recommended actions, the
// details of the device, OK, Print and Diagnostics, and for a PC Card at a
// critical temperature a two-minute countdown after which its slot is
// powered off. Modeless and topmost; its closing is reported to the frame,
// which releases the guard of its kind and unit.
#pragma once

#include <windows.h>

#include "mfc_controls.h"
#include "mfc_dialog.h"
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

// The dialog kind with the power-off countdown, its length and its timer.
inline constexpr DWORD kPowerOffDialogKind = 13;
inline constexpr DWORD kPowerOffSeconds = 120;
inline constexpr UINT_PTR kCountdownTimer = 20;

inline constexpr char kDiagnosticsUrl[] = "http://127.0.0.1:2301/DMIAGENT/ALRTDIAG.HTM";
// What the user is told when Print could not print the alert (the string
// table has no text for it).
inline constexpr char kPrintFailedText[] = "The alert could not be printed.";

class CAlertDialog : public CDialog {
 public:
  // Copies the texts (NULL counts as empty; details longer than the dialog
  // shows are cut) and writes them as the last alert.
  CAlertDialog(LPCSTR title, LPCSTR message, LPCSTR actions, LPCSTR details, CWnd* parent);
  ~CAlertDialog() override;

  // The window from the template; the object deletes itself when it goes.
  BOOL CreateModeless(DWORD kind, DWORD unit);
  void SetDetails(const CString& details);

  DWORD GetKind() const { return m_dwKind; }
  DWORD GetUnit() const { return m_dwUnit; }

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  void PostNcDestroy() override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  void OnPrint();
  void OnTimer(UINT_PTR nIDEvent);
  void OnDiagnostics();
  void OnDestroy();

  DECLARE_MESSAGE_MAP()

 private:
  void CreateTextFont();
  void LayOut();
  void WidenForDiagnostics();
  void ShowCountdown(DWORD left);
  // Reports the closing once, then destroys the window.
  void Close();
  void StopCountdown();

  CString m_strTitle;
  CString m_strMessage;
  CString m_strDetails;
  CString m_strActions;
  CStatic m_wndResult;     // 1107
  CStatic m_wndCountdown;  // 1106
  HWND m_hFrame = nullptr;
  HFONT m_hFont = nullptr;
  int m_nCharWidth = 0;
  int m_nLineHeight = 0;
  DWORD m_dwKind = 0;
  DWORD m_dwUnit = 0;
  BOOL m_bModeless = FALSE;
  BOOL m_bClosing = FALSE;
  DWORD m_dwCountdownStart = 0;
  UINT_PTR m_nTimer = 0;
};

// Powers the slot off through the PC Card library; TRUE when it says done.
// A slot number beyond a byte names no slot: nothing is powered off.
BOOL PowerOffPcCard(DWORD slot);
// Both web snap-ins have a URL: the diagnostics page can be served.
BOOL IsDiagnosticsAvailable();
// 0 for an empty text, else the line feeds + 1.
int CountTextLines(LPCSTR text);
