// The Alert page of the settings sheet: the local messages of each alert
// family switched on and off in a check list (greyed where the machine
// lacks the feature), each family's recommended actions edited, restored
// from the string table, and shown in a demonstration alert dialog.
#pragma once

#include <windows.h>

#include "color_check_list.h"
#include "mfc_sheet.h"
#include "mfc_string.h"

inline constexpr UINT kAlertPageTemplate = 103;
inline constexpr int kAlertFamilies = 15;
inline constexpr int kDesktopFamilies = 9;
// Longest recommended-action text the page keeps and writes: what the alert
// dialog's actions box is made for; longer texts are cut.
inline constexpr int kMaxRecommendedActions = 4096;

// TRUE when the REG_DWORD DisableAlertEdit of the Parameters key is nonzero.
BOOL IsAlertEditDisabled();

class CSettingAlertPage : public CPropertyPage {
  DECLARE_DYNCREATE(CSettingAlertPage)
 public:
  CSettingAlertPage();
  ~CSettingAlertPage() override;

  // Button 1800: the selected family's dialog with sample data, modal.
  void ShowDemoAlert();

  int m_nSelected = -1;
  CString m_strDescription;
  CString m_strEdit;
  BOOL m_bEditAllowed = FALSE;
  BOOL m_bEditWorking = FALSE;
  DWORD m_dwEnableFlags = 0;
  CColorCheckListBox m_wndList;
  BOOL m_bCpuThermal = FALSE, m_bIdeDfp = FALSE, m_bScsiDfp = FALSE, m_bEcc = FALSE, m_bMonitor = FALSE,
       m_bCpuCrc = FALSE, m_bUltraAta = FALSE, m_bBattery = FALSE, m_bBatteryCapacity = FALSE, m_bPcCard = FALSE;
  CString m_strActions[kAlertFamilies];

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnApply() override;
  BOOL OnSetActive() override;
  void OnSelChange();
  void OnSetDefault();
  void OnEditChange();
  LRESULT OnCommandHelp(WPARAM wParam, LPARAM lParam);
  LRESULT OnItemChecked(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

 private:
  int FamilyCount() const { return m_bPortable ? kAlertFamilies : kDesktopFamilies; }
  BOOL HasFeature(int family) const;
  BOOL EditingAllowed() const { return m_bEditAllowed && m_bEditWorking; }
  void UpdateControls();
  // The edit box's text into the selected family's.
  void StoreEditText();
  void ShowSelectedText();
  BOOL m_bPortable = FALSE;
};
