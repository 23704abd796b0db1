// The settings sheet "Alert Properties": one modeless property sheet with
// the Alert, SNMP, DMI, Backup and Version pages and a button 1800 that the
// active page shows as Demo or Test, or hides. When it closes it tells the
// frame, which then forgets it.
#pragma once

#include <windows.h>

#include <memory>

#include "mfc_array.h"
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

// SNMP: whether the system's SNMP agent runs with the maker's extension
// agent, the trap destinations per community as a tree, written to the SNMP
// service's TrapConfiguration key on apply, and the test trap
// (setting_snmp_page.cpp).
class CSettingSNMPPage : public CSettingPlainPage {
  DECLARE_DYNCREATE(CSettingSNMPPage)
 public:
  CSettingSNMPPage();
  ~CSettingSNMPPage() override;
  BOOL OnInitDialog() override;
  BOOL OnApply() override;
  BOOL OnSetActive() override;
  // The sheet's Test button: saves a changed configuration first (asked),
  // then sends a generic trap through the extension agent.
  void SendTestTrap();

  // FALSE when the key can be neither opened nor created (the tree stays empty).
  BOOL LoadTrapDestinations();
  void SaveTrapDestinations();
  HTREEITEM InsertTreeItem(LPCSTR text, HTREEITEM parent, HTREEITEM after);
  void UpdateTestButton();
  void UpdateButtons();

  CTreeCtrl m_treeCtrl;
  CString m_strStatus;
  CString m_strNote;
  CImageList m_imageList;
  CStringArray m_strArray;  // not used
  BOOL m_bEditAllowed = FALSE;
  int m_nSnmpStatus = 0;  // 0 not running, 1 without the extension agent, 2 with it
  BOOL m_bTrapConfigChanged = FALSE;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  void OnAdd();
  void OnRemove();
  void OnEdit();
  void OnTreeSelChanged(NMHDR* pNMHDR, LRESULT* pResult);
  void OnBeginLabelEdit(NMHDR* pNMHDR, LRESULT* pResult);
  void OnEndLabelEdit(NMHDR* pNMHDR, LRESULT* pResult);
  DECLARE_MESSAGE_MAP()

 private:
  // The community of the selected item: its parent, or itself when a root item.
  HTREEITEM SelectedCommunity();
  void Changed();
};

// The dialog in which the SNMP page edits one trap destination (template 108).
class CTrapDestinationDialog : public CDialog {
 public:
  CTrapDestinationDialog(LPCSTR caption, LPCSTR destination, CWnd* pParent);
  BOOL OnInitDialog() override;
  CString m_strCaption;
  CString m_strDestination;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
};

// Deletes the SNMP service's whole TrapConfiguration key.
LONG DeleteTrapConfiguration();
// The way the SNMP agent is restarted on this platform; -1 on another one.
LONG RestartSnmpAgent();
// TRUE when `DisableSnmpEdit` under the alert program's parameters is nonzero.
BOOL IsSnmpEditDisabled();

// DMI: the service provider's state, description and version, found by a
// probe on a thread of its own (setting_dmi_page.cpp). The page never waits
// for the probe: what it finds reaches the page through a record both
// share, and only while the page is there.
struct DmiProbeShare;
class CSettingDMIPage : public CSettingPlainPage {
  DECLARE_DYNCREATE(CSettingDMIPage)
 public:
  CSettingDMIPage() : CSettingPlainPage(105, 5201, 69, 0) {}
  ~CSettingDMIPage() override;
  BOOL OnInitDialog() override;
  // The sheet's OK and Cancel: neither waits for a probe still running.
  void OnOK() override;
  void OnCancel() override;

 protected:
  static DWORD WINAPI DmiProbeThread(LPVOID share);
  LRESULT OnProbed(WPARAM, LPARAM);
  void OnDestroy();
  // Lets a running probe go on alone: it will write nothing.
  void Detach();
  HANDLE m_hProbeThread = nullptr;
  std::shared_ptr<DmiProbeShare> m_pShare;
  DECLARE_MESSAGE_MAP()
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
