// The settings sheet "Alert Properties": one modeless property sheet with
// the Alert, SNMP, DMI, Backup and Version pages and a button 1800 that the
// active page shows as Demo or Test, or hides. When it closes it tells the
// frame, which then forgets it.
#pragma once

#include <windows.h>

#include "mfc_controls.h"
#include "mfc_sheet.h"
#include "setting_alert_page.h"

// A page to the sheet: wParam enables button 1800; lParam 0 hides it, 1
// shows it as "Demo", any other value as "Test".
inline constexpr UINT WM_SET_TEST_BUTTON = 0x1B61;
inline constexpr UINT kTestButtonId = 1800;
inline constexpr DWORD kSettingSheetKind = 20;
inline constexpr UINT kDemoText = 5220;
inline constexpr UINT kTestText = 5221;
inline constexpr int kVersionPageIndex = 4;

// The SNMP, DMI, Backup and Version pages: their titles, help and what they
// ask of button 1800; their contents come with their own pages' work.
class CSettingPlainPage : public CPropertyPage {
 public:
  CSettingPlainPage(UINT nIDTemplate, UINT nIDCaption, DWORD dwHelpContext, LPARAM lTestMode);
  BOOL OnSetActive() override;

 protected:
  LRESULT OnCommandHelp(WPARAM wParam, LPARAM lParam);
  DWORD m_dwHelpContext;
  LPARAM m_lTestMode;
  DECLARE_MESSAGE_MAP()
};

class CSettingSNMPPage : public CSettingPlainPage {
  DECLARE_DYNCREATE(CSettingSNMPPage)
 public:
  CSettingSNMPPage() : CSettingPlainPage(104, 5200, 68, 2) {}
  // The test trap comes with the trap settings; nothing to send yet.
  void SendTestTrap() {}
};

class CSettingDMIPage : public CSettingPlainPage {
  DECLARE_DYNCREATE(CSettingDMIPage)
 public:
  CSettingDMIPage() : CSettingPlainPage(105, 5201, 69, 0) {}
};

// Backup: whether backup software that takes drive-failure notices is
// active (setting_backup_page.cpp).
class CSettingBackupPage : public CSettingPlainPage {
  DECLARE_DYNCREATE(CSettingBackupPage)
 public:
  CSettingBackupPage() : CSettingPlainPage(106, 5405, 70, 0) {}
  BOOL OnInitDialog() override;
  // Any product of the known ones is active on this platform.
  static BOOL IsProactiveBackupActive();

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  static BOOL IsBackupExecClientActive();
  static BOOL IsCheyenneSmartDriveActive();
  CString m_strStatus;
};

// Version: the product, the library's version and the program file's date
// (setting_version_page.cpp).
class CSettingVersionPage : public CSettingPlainPage {
  DECLARE_DYNCREATE(CSettingVersionPage)
 public:
  CSettingVersionPage() : CSettingPlainPage(107, 5400, 71, 0) {}
  BOOL OnInitDialog() override;
  // "Version", the library's ProductVersion after a blank when it has one,
  // and the date of the file `program` (month-day-year, UTC) after two blanks.
  static CString VersionText(LPCSTR program);
};

class CSettingSheet : public CPropertySheet {
  DECLARE_DYNAMIC(CSettingSheet)
 public:
  CSettingSheet(UINT nIDCaption, CWnd* pOwnerFrame, UINT iSelectPage = 0);
  ~CSettingSheet() override;

  // The sheet as a top-level window of its own (no owner window), a tool
  // window; TRUE when it was made.
  BOOL CreateModeless(DWORD kind, DWORD unit);

  CSettingAlertPage m_alertPage;
  CSettingSNMPPage m_snmpPage;
  CSettingDMIPage m_dmiPage;
  CSettingBackupPage m_backupPage;
  CSettingVersionPage m_versionPage;
  CButton m_wndTestButton;
  DWORD m_dwKind = kSettingSheetKind;
  DWORD m_dwUnit = 0;
  CWnd* m_pOwnerFrame = nullptr;

 protected:
  void PostNcDestroy() override;
  BOOL OnInitDialog() override;
  void OnClose();
  void OnHelp();
  void OnOK();
  void OnCancel();
  void OnTestButton();
  LRESULT OnSetTestButton(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

 private:
  // Tells the frame once that the sheet goes.
  void ReportClosed();
  BOOL m_bReported = FALSE;
};
