/*
 * Lets the user switch alert families on or off and edit the recommended actions shown with each.
 * The table kFamilies drives the page: one index serves as table row, list position and place in
 * m_strActions. OnInitDialog probes the machine and loads texts and enable bits into members, the
 * handlers change those members, and OnApply writes them to the registry. The edit box holds the
 * text of row m_nSelected, so it must be stored before that index moves.
 */
#include "setting_alert_page.h"

#include <algorithm>

#include "alert_dialog.h"
#include "alert_settings.h"
#include "local_alerts.h"
#include "mfc_app.h"
#include "program_utilities.h"
#include "setting_sheet.h"

namespace {

// What the machine must have for a family to be offered. Several rows can share one: kPcCard
// serves three, kMonitor and kBattery two each.
enum class Feature { kCpuThermal, kIde, kScsi, kEcc, kMonitor, kAlways, kCpuCrc, kUltraAta, kBatteryCapacity, kBattery, kPcCard };

struct PageFamily {
  UINT item;  // the item's text and id
  // The family's bit in the enable flags. It can't be worked out from the row: item 5112 has
  // 0x4000 while 5113, the next row, has 0x2000.
  DWORD bit;
  Feature feature;
  // Registry value that keeps the user's recommended actions for the family.
  LPCSTR value;
  UINT first, last;  // default recommended actions
  UINT title, message;
};

// Rows must stay in list order, since handlers use the list's index directly as the row. The IDE
// and SCSI rows share their default, title and message texts and differ in item, bit, feature and
// value.
constexpr PageFamily kFamilies[kAlertFamilies] = {
    {5100, 0x2, Feature::kCpuThermal, "CPUThermalAlertMsg", 3002, 3009, 3000, 3001},
    {5101, 0x4, Feature::kIde, "IDEDriveAlertMsg", 3102, 3105, 3100, 3101},
    {5102, 0x8, Feature::kScsi, "SCSIDriveAlertMsg", 3102, 3105, 3100, 3101},
    {5103, 0x10, Feature::kEcc, "ECCMemoryAlertMsg", 3202, 3207, 3200, 3201},
    {5104, 0x20, Feature::kMonitor, "MonitorThermalAlertMsg", 3302, 3306, 3300, 3301},
    {5105, 0x40, Feature::kMonitor, "MonitorMiscAlertMsg", 3402, 3405, 3400, 3401},
    {5106, 0x80, Feature::kAlways, "MemoryConfigChgMsg", 3502, 3504, 3500, 3501},
    {5107, 0x100, Feature::kCpuCrc, "CPUCRCAlertMsg", 3602, 3604, 3600, 3601},
    {5108, 0x200, Feature::kUltraAta, "ULTRACRCAlertMsg", 3702, 3705, 3700, 3701},
    {5109, 0x400, Feature::kBatteryCapacity, "BatteryCapacityAlertMsg", 3802, 3805, 3800, 3801},
    {5110, 0x800, Feature::kBattery, "BatteryChargeAlertMsg", 3902, 3906, 3900, 3901},
    {5111, 0x1000, Feature::kBattery, "BatteryFailedAlertMsg", 4002, 4004, 4000, 4001},
    {5112, 0x4000, Feature::kPcCard, "PcCardSafeAlertMsg", 8002, 8008, 8000, 8001},
    {5113, 0x2000, Feature::kPcCard, "PcCardWarningAlertMsg", 8012, 8015, 8010, 8011},
    {5114, 0x8000, Feature::kPcCard, "PcCardCriticalAlertMsg", 8022, 8025, 8020, 8021},
};

constexpr int kListId = 1201, kDescriptionId = 1202, kEditId = 1203, kSetDefaultId = 1204;

// Applied on load, exchange and save, so a text longer than the limit loses its tail and one of
// exactly the limit is kept whole.
CString Cut(const CString& text) {
  return text.GetLength() > kMaxRecommendedActions ? text.Left(kMaxRecommendedActions) : text;
}

// The break goes before a line, and not before the first, so the text neither starts nor ends with
// an empty line.
void Line(CString& text, const CString& line) {
  if (!text.IsEmpty()) text += '\n';
  text += line;
}

// The lines of the sample drive, from its model on.
void SampleDrive(CString& text, LPCSTR model) {
  Line(text, FormatAlertText(3109, "s", model));
  Line(text, FormatAlertText(3110, "lg", 500.0));
  Line(text, FormatAlertText(3111, "s", "123456789"));
  Line(text, FormatAlertText(3112, "s", "12345"));
  Line(text, FormatAlertText(3113, "s", "987654321"));
}

// The sample details of a family, in the order of its real dialog's.
CString SampleDetails(UINT item) {
  CString text;
  switch (item) {
    case 5101:
    case 5108:
      // The quoted letters must match the C types of the arguments after them: d for the int 1736,
      // u for 0u, ld for 566L, lg for 500.0.
      Line(text, FormatAlertText(3106, "du", 1736, 0u));
      Line(text, FormatAlertText(3107, "uu", 0u, 0u));
      SampleDrive(text, "IDE MODEL");
      break;
    case 5102:
      Line(text, FormatAlertText(3106, "du", 6636, 0u));
      Line(text, FormatAlertText(3108, "uu", 0u, 0u));
      SampleDrive(text, "SCSI MODEL");
      break;
    case 5103:
      Line(text, FormatAlertText(3208, "s", "1"));
      Line(text, FormatAlertText(3209, "s", "123456789"));
      Line(text, FormatAlertText(3210, "s", "DIMM"));
      Line(text, FormatAlertText(3211, "d", 16));
      break;
    case 5104:
    case 5105:
      // The two monitor families differ in this line alone: 5104 shows "TMP", 5105 the longer
      // list.
      Line(text, FormatAlertText(3307, "s", item == 5104 ? "TMP" : "VTG, CRN, HDF, VDF, IOC"));
      Line(text, FormatAlertText(3308, "s", "123456789"));
      Line(text, FormatAlertText(3309, "s", "12345"));
      Line(text, FormatAlertText(3310, "s", "VRN"));
      break;
    case 5106:
      // Built without Line because it is two blocks, headed by 3505 and 3506, with a blank line
      // between them; only the first has the 3508 part.
      text = LoadAlertText(3505) + FormatAlertText(3507, "ddsd", 1, 16, "DIMM", 70) + ", " +
             FormatAlertText(3508, "s", "123456789") + "\n\n" + LoadAlertText(3506) +
             FormatAlertText(3507, "ddsd", 1, 4, "SIMM", 60);
      break;
    case 5107:
      Line(text, FormatAlertText(3605, "s", "CPU Model"));
      Line(text, FormatAlertText(3606, "ld", 566L));
      Line(text, FormatAlertText(3607, "s", "0x05"));
      Line(text, FormatAlertText(3608, "s", "1"));
      Line(text, FormatAlertText(3113, "s", "987654321"));
      break;
    case 5109:
    case 5110:
    case 5111:
      Line(text, FormatAlertText(3806, "d", 0));
      // Of the three battery families, just 5109 has this extra line.
      if (item == 5109) Line(text, FormatAlertText(3807, "d", 80));
      Line(text, FormatAlertText(3808, "s", "123456789"));
      Line(text, FormatAlertText(3113, "s", "987654321"));
      break;
    case 5112: Line(text, FormatAlertText(8032, "d", 1)); break;
    case 5113:
    case 5114:
      Line(text, FormatAlertText(8030, "s", "Varnel Computer Corp."));
      Line(text, FormatAlertText(8031, "s", "PCMCIA 28800 FAX/DATA MODEM"));
      Line(text, FormatAlertText(8032, "d", 1));
      break;
    default: break;
  }
  return text;
}

}  // namespace

// TRUE only for a stored four-byte value other than 0. A missing key or value leaves editing
// enabled, as does one of another size: a longer one fails the query, a shorter one the size test.
BOOL IsAlertEditDisabled() {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAlertParametersKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  DWORD value = 0, size = sizeof value;
  LONG error = ::RegQueryValueExA(key, "DisableAlertEdit", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  return error == ERROR_SUCCESS && size == sizeof value && value != 0;
}

IMPLEMENT_DYNCREATE(CSettingAlertPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CSettingAlertPage, CPropertyPage)
  ON_LBN_SELCHANGE(kListId, OnSelChange)
  ON_BN_CLICKED(kSetDefaultId, OnSetDefault)
  ON_EN_CHANGE(kEditId, OnEditChange)
  ON_MESSAGE(WM_COMMANDHELP, OnCommandHelp)
  ON_MESSAGE(WM_CHECKLIST_ITEM_CHECKED, OnItemChecked)
END_MESSAGE_MAP()

CSettingAlertPage::CSettingAlertPage() : CPropertyPage(kAlertPageTemplate, 5404) { m_psp.dwFlags |= PSP_HASHELP; }

CSettingAlertPage::~CSettingAlertPage() = default;

void CSettingAlertPage::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, kListId, m_wndList);
  // With nothing selected GetCurSel gives -1, which is why the users of m_nSelected check its
  // range first.
  if (pDX->m_bSaveAndValidate) m_nSelected = m_wndList.GetCurSel();
  else m_wndList.SetCurSel(m_nSelected);
  DDX_Text(pDX, kDescriptionId, m_strDescription);
  DDX_Text(pDX, kEditId, m_strEdit);
  if (pDX->m_bSaveAndValidate) m_strEdit = Cut(m_strEdit);
}

// Answers from the flags that OnInitDialog took from the probes, so it means nothing before that
// has run.
BOOL CSettingAlertPage::HasFeature(int family) const {
  switch (kFamilies[family].feature) {
    case Feature::kCpuThermal: return m_bCpuThermal;
    case Feature::kIde: return m_bIdeDfp;
    case Feature::kScsi: return m_bScsiDfp;
    case Feature::kEcc: return m_bEcc;
    case Feature::kMonitor: return m_bMonitor;
    case Feature::kAlways: return TRUE;
    case Feature::kCpuCrc: return m_bCpuCrc;
    case Feature::kUltraAta: return m_bUltraAta;
    case Feature::kBatteryCapacity: return m_bBatteryCapacity;
    case Feature::kBattery: return m_bBattery;
    case Feature::kPcCard: return m_bPcCard;
  }
  return FALSE;
}

BOOL CSettingAlertPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // Set Default as wide as its text.
  CString set_default;
  set_default.LoadString(5403);
  SetDlgItemText(kSetDefaultId, set_default);
  if (CWnd* button = GetDlgItem(kSetDefaultId)) {
    HDC dc = ::GetDC(button->m_hWnd);
    // A fresh device context has the system font, so the button's own must be selected for the
    // measured width to fit. The old font goes back before the context is released.
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(button->SendMessage(WM_GETFONT)));
    SIZE size{};
    ::GetTextExtentPoint32A(dc, set_default, set_default.GetLength(), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(button->m_hWnd, dc);
    RECT rect{};
    button->GetWindowRect(&rect);
    // GetWindowRect gives screen coordinates, but MoveWindow takes the page's. A text 90 pixels
    // wide makes the button 100 wide, with its left, top and height unchanged.
    ScreenToClient(&rect);
    button->MoveWindow(rect.left, rect.top, size.cx + 10, rect.bottom - rect.top);
  }

  // Lives to the end of this method, so the probes below run within its lifetime.
  CProbeScope scope;
  // Both must hold: the mutex is present and the registry does not disable editing.
  m_bEditAllowed = scope.IsAdminMutexPresent() && !IsAlertEditDisabled();
  m_bPortable = scope.IsPortableSystem();
  CPresenceProbes& probes = PresenceProbes();
  m_bCpuThermal = probes.IsCpuThermalSupported();
  m_bIdeDfp = probes.IsIdeDfpSupported();
  m_bScsiDfp = probes.IsScsiDfpSupported();
  m_bEcc = probes.IsEccSupported();
  m_bMonitor = probes.IsMonitorSupported();
  m_bCpuCrc = probes.IsCpuCrcSupported();
  m_bUltraAta = probes.IsUltraAtaSupported();
  m_bBatteryCapacity = probes.IsBatteryCapacitySupported();
  m_bBattery = probes.IsBatterySupported();
  m_bPcCard = probes.IsPcCardSupported();

  // The list, as wide as its widest item.
  HDC dc = ::GetDC(m_wndList.m_hWnd);
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(m_wndList.SendMessage(WM_GETFONT)));
  int widest = 0;
  for (int i = 0; i < FamilyCount(); ++i) {
    CString text = LoadAlertText(kFamilies[i].item);
    int at = m_wndList.AddItem(text, RGB(0, 0, 0), nullptr);
    m_wndList.SetItemId(at, kFamilies[i].item);
    SIZE size{};
    ::GetTextExtentPoint32A(dc, text, text.GetLength(), &size);
    // The check box stands beside the text, so its width counts toward the scroll range.
    widest = std::max<int>(widest, size.cx + CCheckListBox::kCheckWidth);
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(m_wndList.m_hWnd, dc);
  m_wndList.SetHorizontalExtent(widest);

  CAlertParameters parameters;
  if (parameters.Open()) {
    for (int i = 0; i < FamilyCount(); ++i) {
      CString text;
      // A failed read and an empty value both lead to the default text, so a text the user saved
      // as empty comes back as the default when the page is next opened.
      if (parameters.QueryString(kFamilies[i].value, text) != 0) text.Empty();
      if (text.IsEmpty()) text = DefaultRecommendedActions(kFamilies[i].first, kFamilies[i].last);
      m_strActions[i] = Cut(text);
    }
  }
  // Families the machine lacks lose their bits, written back at once.
  DWORD bits = 0;
  parameters.GetEnableLocalAlertMsgFlag(&bits);
  // Runs over the whole table, not just the rows listed, so an unlisted family loses its bit too.
  // Without Feature::kBattery, for example, 0x1806 becomes 0x0006. Bits that belong to no row are
  // kept.
  for (int i = 0; i < kAlertFamilies; ++i)
    if (!HasFeature(i)) bits &= ~kFamilies[i].bit;
  parameters.SetEnableLocalAlertMsgFlag(bits);
  parameters.Close();
  m_dwEnableFlags = bits;
  m_bEditWorking = m_bEditAllowed;
  m_nSelected = 0;
  m_strEdit = m_strActions[0];
  // Comes before UpdateData(FALSE), as it sets m_strDescription, which the exchange then puts on
  // the page along with the selection and the edit text.
  UpdateControls();
  UpdateData(FALSE);
  return TRUE;
}

// Brings the controls into line with m_nSelected, m_dwEnableFlags and the probe results. Call it
// after changing the selection or a bit.
void CSettingAlertPage::UpdateControls() {
  ::SendMessageA(::GetParent(m_hWnd), WM_SET_TEST_BUTTON, EditingAllowed(), 1);
  // An index outside the list becomes -1, which makes `on` false and so disables Set Default and
  // the edit box.
  int selected = m_nSelected >= 0 && m_nSelected < FamilyCount() ? m_nSelected : -1;
  BOOL on = selected >= 0 && (m_dwEnableFlags & kFamilies[selected].bit) != 0;
  if (CWnd* button = GetDlgItem(kSetDefaultId)) button->EnableWindow(EditingAllowed() && on);
  if (CWnd* edit = GetDlgItem(kEditId)) edit->EnableWindow(EditingAllowed() && on);
  for (int i = 0; i < FamilyCount() && i < m_wndList.GetCount(); ++i) {
    BOOL present = HasFeature(i);
    m_wndList.SetItemEnabled(i, EditingAllowed() && present);
    m_wndList.SetItemColor(i, present ? RGB(0, 0, 0) : RGB(0x80, 0x80, 0x80));
    m_wndList.SetCheck(i, (m_dwEnableFlags & kFamilies[i].bit) != 0 ? 1 : 0);
  }
  ::InvalidateRect(m_wndList.m_hWnd, nullptr, TRUE);
  // Absence is tested first, so a family the machine lacks shows 5120 even on a locked page. 5121
  // appears only if the text can be edited now; otherwise the description is empty.
  if (selected >= 0 && !HasFeature(selected)) m_strDescription.LoadString(5120);
  else if (EditingAllowed() && on) m_strDescription.LoadString(5121);
  else m_strDescription.Empty();
  SetDlgItemText(kDescriptionId, m_strDescription);
}

void CSettingAlertPage::StoreEditText() {
  if (m_nSelected < 0 || m_nSelected >= FamilyCount()) return;
  // GetBuffer leaves room for the limit plus the final zero, which is the size passed to
  // GetDlgItemText. The control is read directly because typing does not update m_strEdit.
  char* buffer = m_strEdit.GetBuffer(kMaxRecommendedActions);
  ::GetDlgItemTextA(m_hWnd, kEditId, buffer, kMaxRecommendedActions + 1);
  m_strEdit.ReleaseBuffer();
  m_strActions[m_nSelected] = m_strEdit;
}

// Counterpart of StoreEditText; with no valid selection it empties the edit box.
void CSettingAlertPage::ShowSelectedText() {
  m_strEdit = m_nSelected >= 0 && m_nSelected < FamilyCount() ? m_strActions[m_nSelected] : CString();
  SetDlgItemText(kEditId, m_strEdit);
}

void CSettingAlertPage::OnSelChange() {
  // Must come before m_nSelected changes. Going from row 0 to row 3, the box's text is put in
  // m_strActions[0], then m_strActions[3] is shown; the other way round it would overwrite row 3.
  StoreEditText();
  m_nSelected = m_wndList.GetCurSel();
  UpdateControls();
  ShowSelectedText();
}

LRESULT CSettingAlertPage::OnItemChecked(WPARAM wParam, LPARAM lParam) {
  auto index = static_cast<int>(wParam);
  if (index < 0 || index >= FamilyCount()) return 0;
  // Checking row 4 adds 0x20 and clearing it takes 0x20 away, in memory until OnApply.
  if (lParam != 0) m_dwEnableFlags |= kFamilies[index].bit;
  else m_dwEnableFlags &= ~kFamilies[index].bit;
  // Stores the text being edited, then follows the list's selection, so the edit box and Set
  // Default are enabled or disabled by the new bit.
  OnSelChange();
  SetModified();
  return 0;
}

void CSettingAlertPage::OnSetDefault() {
  SetModified();
  if (m_nSelected < 0 || m_nSelected >= FamilyCount()) return;
  // Replaces the row's text without storing the edit box first, so what was typed there is
  // dropped.
  m_strActions[m_nSelected] = DefaultRecommendedActions(kFamilies[m_nSelected].first, kFamilies[m_nSelected].last);
  ShowSelectedText();
}

void CSettingAlertPage::OnEditChange() { SetModified(); }

LRESULT CSettingAlertPage::OnCommandHelp(WPARAM, LPARAM) {
  if (CWinApp* app = AfxGetApp()) app->WinHelp(65, HELP_CONTEXT);
  // Tells the framework that the help command has been handled.
  return TRUE;
}

BOOL CSettingAlertPage::OnApply() {
  // Without a window there is no edit box to read, and if the page was never opened m_strActions
  // is still empty; saving then would blank the stored texts.
  if (m_hWnd == nullptr) return CPropertyPage::OnApply();
  // A locked page shows the settings and changes none of them.
  if (EditingAllowed()) {
    // The latest typing may exist only in the control, as OnEditChange just marks the page
    // modified.
    StoreEditText();
    CAlertParameters parameters;
    if (parameters.Open()) {
      parameters.SetEnableLocalAlertMsgFlag(m_dwEnableFlags);
      // Writes the text of each listed family, edited or not, so a default that was merely shown
      // becomes a stored text.
      for (int i = 0; i < FamilyCount(); ++i) parameters.SetString(kFamilies[i].value, Cut(m_strActions[i]));
      parameters.Close();
    }
  }
  return CPropertyPage::OnApply();
}

BOOL CSettingAlertPage::OnSetActive() {
  ::SendMessageA(::GetParent(m_hWnd), WM_SET_TEST_BUTTON, EditingAllowed(), 1);
  return CPropertyPage::OnSetActive();
}

// Shows the selected family's alert with sample details. The edit box is stored in memory first,
// so the dialog has the wording as typed, before it is applied.
void CSettingAlertPage::ShowDemoAlert() {
  if (m_hWnd == nullptr || m_nSelected < 0 || m_nSelected >= FamilyCount()) return;
  StoreEditText();
  const PageFamily& family = kFamilies[m_nSelected];
  CString demo;
  demo.LoadString(5220);
  CString title;
  // The casts are needed because Format takes variable arguments, which need plain string
  // pointers. The temporary from LoadAlertText lives until the call ends.
  title.Format("%s - %s", static_cast<LPCSTR>(demo), static_cast<LPCSTR>(LoadAlertText(family.title)));
  // The drive messages 3101, for IDE and SCSI, and 3701, for Ultra ATA, take a drive letter, here
  // the sample "C:"; the others are loaded as they stand.
  CString message = family.message == 3101 || family.message == 3701 ? FormatAlertText(family.message, "s", "C:")
                                                                      : LoadAlertText(family.message);
  CAlertDialog dialog(title, message, m_strActions[m_nSelected], SampleDetails(family.item), this);
  dialog.DoModal();
}
