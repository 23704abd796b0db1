/*
 * Hosts the five pages in one sheet and shares a single extra button among them. A page asks for
 * the button with WM_SET_TEST_BUTTON, the sheet shows, greys or hides it, and a click goes back to
 * whichever page is active. OK and Cancel first visit the pages that have a window, then the
 * closing is reported to the frame while the sheet still exists, and a modeless sheet finally
 * deletes itself in PostNcDestroy.
 */
#include "setting_sheet.h"

#include "main_frame.h"
#include "mfc_app.h"

// ---- the plain pages ----------------------------------------------------------

IMPLEMENT_DYNCREATE(CSettingSNMPPage, CPropertyPage)
IMPLEMENT_DYNCREATE(CSettingDMIPage, CPropertyPage)
IMPLEMENT_DYNCREATE(CSettingBackupPage, CPropertyPage)
IMPLEMENT_DYNCREATE(CSettingVersionPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CSettingPlainPage, CPropertyPage)
  ON_MESSAGE(WM_COMMANDHELP, OnCommandHelp)
END_MESSAGE_MAP()

CSettingPlainPage::CSettingPlainPage(UINT nIDTemplate, UINT nIDCaption, DWORD dwHelpContext, LPARAM lTestMode)
    : CPropertyPage(nIDTemplate, nIDCaption), m_dwHelpContext(dwHelpContext), m_lTestMode(lTestMode) {
  m_psp.dwFlags |= PSP_HASHELP;
}

BOOL CSettingPlainPage::OnSetActive() {
  ::SendMessageA(::GetParent(m_hWnd), WM_SET_TEST_BUTTON, 0, m_lTestMode);
  return CPropertyPage::OnSetActive();
}

LRESULT CSettingPlainPage::OnCommandHelp(WPARAM, LPARAM) {
  if (CWinApp* app = AfxGetApp()) app->WinHelp(m_dwHelpContext, HELP_CONTEXT);
  return TRUE;
}

// ---- the sheet ----------------------------------------------------------------

IMPLEMENT_DYNAMIC(CSettingSheet, CPropertySheet)

BEGIN_MESSAGE_MAP(CSettingSheet, CPropertySheet)
  ON_WM_CLOSE()
  ON_COMMAND(ID_HELP, OnHelp)
  ON_COMMAND(IDOK, OnOK)
  ON_COMMAND(IDCANCEL, OnCancel)
  ON_BN_CLICKED(kTestButtonId, OnTestButton)
  ON_MESSAGE(WM_SET_TEST_BUTTON, OnSetTestButton)
END_MESSAGE_MAP()

CSettingSheet::CSettingSheet(UINT nIDCaption, CWnd* pOwnerFrame, UINT iSelectPage)
    : CPropertySheet(nIDCaption, nullptr, iSelectPage), m_pOwnerFrame(pOwnerFrame) {
  // The order of these calls fixes the page indexes 0 to 4, and kVersionPageIndex must go on
  // matching the version page's place.
  AddPage(&m_alertPage);
  AddPage(&m_snmpPage);
  AddPage(&m_dmiPage);
  AddPage(&m_backupPage);
  AddPage(&m_versionPage);
  m_psh.dwFlags |= PSH_HASHELP | PSH_USEHICON;
  m_psh.hIcon = ::LoadIconA(mfc::ResourceModule(), MAKEINTRESOURCEA(128));
}

CSettingSheet::~CSettingSheet() = default;

BOOL CSettingSheet::CreateModeless(DWORD kind, DWORD unit) {
  m_dwKind = kind;
  m_dwUnit = unit;
  return Create(nullptr, static_cast<DWORD>(-1), WS_EX_TOOLWINDOW);
}

void CSettingSheet::PostNcDestroy() {
  CPropertySheet::PostNcDestroy();
  // A modeless sheet has to be made with new, since it frees itself here; no member may be touched
  // afterwards.
  if (m_bModeless) delete this;
}

BOOL CSettingSheet::OnInitDialog() {
  CString demo;
  demo.LoadString(kDemoText);
  RECT none{0, 0, 0, 0};
  m_wndTestButton.Create(demo, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, none, this, kTestButtonId);
  // As a modal sheet's, so that OK, Cancel and Apply stay.
  BOOL modeless = m_bModeless;
  // Cleared for the base call alone: ReportClosed and PostNcDestroy depend on the real value.
  m_bModeless = FALSE;
  BOOL result = CPropertySheet::OnInitDialog();
  m_bModeless = modeless;
  HWND ok = ::GetDlgItem(m_hWnd, IDOK);
  if (ok != nullptr && m_wndTestButton.m_hWnd != nullptr) {
    m_wndTestButton.SendMessage(WM_SETFONT, static_cast<WPARAM>(::SendMessageA(ok, WM_GETFONT, 0, 0)), FALSE);
    RECT rect{};
    ::GetWindowRect(ok, &rect);
    ScreenToClient(&rect);
    int width = rect.right - rect.left;
    // Left of OK, in the same size with a gap of 5: an OK button at 200 with width 75 puts this
    // one at 200 - 5 - 75 = 120.
    m_wndTestButton.MoveWindow(rect.left - 5 - width, rect.top, width, rect.bottom - rect.top);
  }
  CenterWindow();
  SetForegroundWindow();
  ShowWindow(SW_SHOW);
  SetActivePage(kVersionPageIndex);
  return result;
}

void CSettingSheet::ReportClosed() {
  if (m_bReported || !m_bModeless || m_pOwnerFrame == nullptr || m_pOwnerFrame->m_hWnd == nullptr) return;
  // Set before the message goes out, so a close caused by the frame's handler is not reported a
  // second time.
  m_bReported = TRUE;
  m_pOwnerFrame->SendMessage(WM_ALERT_WINDOW_CLOSED, m_dwKind, static_cast<LPARAM>(m_dwUnit));
}

void CSettingSheet::OnOK() {
  // A page that was never opened has no window and is skipped; the SNMP page would otherwise
  // rewrite its registry key from a tree it never filled.
  for (int i = 0; i < GetPageCount(); ++i)
    if (CPropertyPage* page = GetPage(i); page->m_hWnd != nullptr) page->OnApply();
  ReportClosed();
  EndDialog(IDOK);
}

void CSettingSheet::OnCancel() {
  for (int i = 0; i < GetPageCount(); ++i)
    if (CPropertyPage* page = GetPage(i); page->m_hWnd != nullptr) page->OnCancel();
  ReportClosed();
  EndDialog(IDCANCEL);
}

void CSettingSheet::OnClose() {
  ReportClosed();
  CPropertySheet::OnClose();
}

void CSettingSheet::OnHelp() { SendMessage(WM_COMMANDHELP); }

void CSettingSheet::OnTestButton() {
  CPropertyPage* page = GetActivePage();
  if (page == &m_alertPage) m_alertPage.ShowDemoAlert();
  else if (page == &m_snmpPage) m_snmpPage.SendTestTrap();
}

LRESULT CSettingSheet::OnSetTestButton(WPARAM wParam, LPARAM lParam) {
  // A request that comes before the button exists is dropped.
  if (m_wndTestButton.m_hWnd == nullptr) return 0;
  m_wndTestButton.ShowWindow(lParam == 0 ? SW_HIDE : SW_SHOW);
  m_wndTestButton.EnableWindow(wParam != 0);
  CString text;
  text.LoadString(lParam == 1 ? kDemoText : kTestText);
  m_wndTestButton.SetWindowText(text);
  return 0;
}
