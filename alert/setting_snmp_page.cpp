// The SNMP page: the system's SNMP agent and its trap destinations per
// community, kept in the SNMP service's TrapConfiguration key, a subkey per
// community with the destinations as values "0", "1", ... Changes stay in
// the tree until Apply, which rewrites the whole key and restarts the agent
// so that it reads them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "alert_settings.h"
#include "app_path_library.h"
#include "local_alerts.h"
#include "mfc_app.h"
#include "program_utilities.h"
#include "service_helper.h"
#include "setting_sheet.h"
#include "vrnagent.h"

namespace {

constexpr char kTrapConfigurationKey[] = "System\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration";
constexpr char kPublic[] = "public";
constexpr UINT kStatusId = 1300, kTreeId = 1301, kAddId = 1302, kRemoveId = 1303, kEditId = 1304, kNoteId = 1305;
constexpr UINT kDestinationLabelId = 9003;
// Positions in the image list, which OnInitDialog fills from icons 130, 131 and 132 in that order.
constexpr int kSelectedCommunityImage = 0, kCommunityImage = 1, kDestinationImage = 2;
// How long the 9x agent's -CLOSE run may take before it is given up on.
constexpr DWORD kCloseWaitMs = 30000;

// A key's subkey names and string values whole, however long: the page
// rewrites the whole key on apply, so what it did not read would be lost.
std::vector<CString> SubkeyNames(HKEY key) {
  std::vector<CString> names;
  DWORD count = 0, longest = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return names;
  // The reported longest name leaves out the closing zero, so the buffer needs at least one
  // character more.
  std::vector<char> name(longest + 2);
  for (DWORD i = 0;; ++i) {
    // The call overwrites the length with that of the name it found, so the full buffer size is
    // set again each time round.
    DWORD length = static_cast<DWORD>(name.size());
    LONG error = RegEnumKeyExA(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error == ERROR_MORE_DATA) {  // grew meanwhile: read again
      name.resize(name.size() * 2);
      // Cancels the loop's ++i so that the same index is read again with the larger buffer. At
      // index 0 the unsigned value wraps round and the increment brings it back to 0.
      --i;
      continue;
    }
    if (error != ERROR_SUCCESS) break;
    names.emplace_back(name.data(), static_cast<int>(length));
  }
  return names;
}

// The destinations: the string values' data, each up to its first zero.
// A value of another type is no destination.
std::vector<CString> DestinationTexts(HKEY key) {
  std::vector<CString> texts;
  DWORD longest_name = 0, longest_data = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                       &longest_data, nullptr, nullptr) != ERROR_SUCCESS)
    return texts;
  std::vector<char> name(longest_name + 2), data(longest_data + 2);
  for (DWORD i = 0;; ++i) {
    // One byte of the data buffer is held back: a longest value of 10 bytes makes a buffer of 12,
    // of which 11 are offered. Both sizes are set anew because the call overwrites them.
    DWORD name_length = static_cast<DWORD>(name.size()), size = static_cast<DWORD>(data.size() - 1), type = 0;
    LONG error = RegEnumValueA(key, i, name.data(), &name_length, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                               &size);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error == ERROR_MORE_DATA) {
      name.resize(name.size() * 2);
      data.resize(data.size() * 2);
      --i;
      continue;
    }
    if (error != ERROR_SUCCESS) break;
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    size = std::min<DWORD>(size, static_cast<DWORD>(data.size() - 1));
    // Registry strings need not end in a zero, so the search for one stops at the size read. Six
    // bytes holding "host1" and its zero give a text of 5 characters; without the zero, five bytes
    // give the same.
    texts.emplace_back(data.data(), static_cast<int>(strnlen(data.data(), size)));
  }
  return texts;
}

// Case does not count, so a stored "Public" is taken for the community and no second one is added
// beside it.
bool IsPublic(const CString& name) { return name.CompareNoCase(kPublic) == 0; }

}  // namespace

// ---- the destination dialog ------------------------------------------------------

CTrapDestinationDialog::CTrapDestinationDialog(LPCSTR caption, LPCSTR destination, CWnd* pParent)
    : CDialog(108, pParent), m_strCaption(caption), m_strDestination(destination) {}

void CTrapDestinationDialog::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  // Works both ways: the caller's text goes into the box at the start, and after OK the caller
  // reads the typed text from m_strDestination.
  DDX_Text(pDX, 1700, m_strDestination);
}

BOOL CTrapDestinationDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(m_strCaption);
  SetDlgItemText(kDestinationLabelId, LoadAlertText(5408));
  UpdateData(FALSE);
  return TRUE;
}

// ---- the page ----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSettingSNMPPage, CSettingPlainPage)
  ON_BN_CLICKED(kAddId, OnAdd)
  ON_BN_CLICKED(kRemoveId, OnRemove)
  ON_BN_CLICKED(kEditId, OnEdit)
  ON_NOTIFY(TVN_SELCHANGED, kTreeId, OnTreeSelChanged)
  ON_NOTIFY(TVN_BEGINLABELEDIT, kTreeId, OnBeginLabelEdit)
  ON_NOTIFY(TVN_ENDLABELEDIT, kTreeId, OnEndLabelEdit)
END_MESSAGE_MAP()

CSettingSNMPPage::CSettingSNMPPage() : CSettingPlainPage(104, 5200, 68, 2) {}
CSettingSNMPPage::~CSettingSNMPPage() = default;

void CSettingSNMPPage::DoDataExchange(CDataExchange* pDX) {
  CSettingPlainPage::DoDataExchange(pDX);
  DDX_Control(pDX, kTreeId, m_treeCtrl);
  DDX_Text(pDX, kStatusId, m_strStatus);
  DDX_Text(pDX, kNoteId, m_strNote);
}

BOOL IsSnmpEditDisabled() {
  CAlertRegKey key;
  DWORD disabled = 0;
  // A key that cannot be had, like a missing value below, counts as not disabled.
  if (key.Create(HKEY_LOCAL_MACHINE, kAlertParametersKey) != ERROR_SUCCESS) return FALSE;
  return key.QueryDword("DisableSnmpEdit", &disabled) == ERROR_SUCCESS && disabled != 0;
}

BOOL CSettingSNMPPage::OnInitDialog() {
  CSettingPlainPage::OnInitDialog();
  if (m_treeCtrl.m_hWnd == nullptr) UpdateData(FALSE);  // the tree bound to its member
  // The images only when all three icons are there.
  HINSTANCE resources = mfc::ResourceModule() != nullptr ? mfc::ResourceModule() : ::GetModuleHandleA(nullptr);
  HICON icons[3] = {};
  bool all = true;
  // The load stands before "&& all", so all three icons are tried even after one has failed.
  for (int i = 0; i < 3; ++i) all = (icons[i] = ::LoadIconA(resources, MAKEINTRESOURCEA(130 + i))) != nullptr && all;
  if (all && m_imageList.Create(16, 15, ILC_MASK, 3, 0)) {
    for (HICON icon : icons) m_imageList.Add(icon);
    m_treeCtrl.SetImageList(&m_imageList, TVSIL_NORMAL);
  }
  CProbeScope probe;
  // The administrator check comes first and the registry setting can only take the permission
  // away. Both must be settled before UpdateButtons, which reads the result together with
  // m_nSnmpStatus.
  m_bEditAllowed = probe.IsAdminMutexPresent();
  m_nSnmpStatus = !probe.IsSnmpAgentRunning() ? 0 : probe.HasCimExtensionAgent() ? 2 : 1;
  m_strStatus = probe.GetSnmpStatusText();
  if (IsSnmpEditDisabled()) m_bEditAllowed = FALSE;
  LoadTrapDestinations();
  UpdateButtons();
  m_strNote = FormatAlertText(5205, "s", static_cast<LPCSTR>(LoadAlertText(5200)));
  SetDlgItemText(kDestinationLabelId, LoadAlertText(5408));
  SetDlgItemText(kAddId, LoadAlertText(5409));
  SetDlgItemText(kRemoveId, LoadAlertText(5410));
  SetDlgItemText(kEditId, LoadAlertText(5411));
  // Status and note reach their controls only here, so both members have to be set before this
  // call.
  UpdateData(FALSE);
  SetForegroundWindow();
  return TRUE;
}

HTREEITEM CSettingSNMPPage::InsertTreeItem(LPCSTR text, HTREEITEM parent, HTREEITEM after) {
  // The tree has two levels: an item without a parent is a community, which changes its image when
  // selected, and an item with one is a destination, which keeps the same image.
  bool root = parent == nullptr || parent == TVI_ROOT;
  if (!root) m_treeCtrl.Expand(parent, TVE_EXPAND);
  int image = root ? kCommunityImage : kDestinationImage;
  return m_treeCtrl.InsertItem(text, image, root ? kSelectedCommunityImage : kDestinationImage, root ? TVI_ROOT : parent,
                               after);
}

BOOL CSettingSNMPPage::LoadTrapDestinations() {
  // Emptied first, so that loading again does not list everything twice.
  m_treeCtrl.DeleteAllItems();
  HKEY traps = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTrapConfigurationKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &traps,
                      nullptr) != ERROR_SUCCESS)
    return FALSE;
  std::vector<CString> communities = SubkeyNames(traps);
  bool has_public = false;
  for (const CString& community : communities) {
    HTREEITEM item = InsertTreeItem(community, TVI_ROOT, TVI_LAST);
    has_public = has_public || IsPublic(community);
    HKEY key = nullptr;
    if (RegCreateKeyExA(traps, community, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
      continue;
    for (const CString& destination : DestinationTexts(key)) InsertTreeItem(destination, item, TVI_LAST);
    RegCloseKey(key);
  }
  RegCloseKey(traps);
  // The tree gets a "public" community even when the registry has none, because OnTreeSelChanged
  // enables Add for that community alone. It goes before the others: subkeys "a" and "b" show as
  // public, a, b. The next apply then writes it as a real subkey.
  if (!has_public) InsertTreeItem(kPublic, TVI_ROOT, communities.empty() ? TVI_LAST : TVI_FIRST);
  return TRUE;
}

void CSettingSNMPPage::SaveTrapDestinations() {
  for (HTREEITEM community = m_treeCtrl.GetRootItem(); community != nullptr;
       community = m_treeCtrl.GetNextSiblingItem(community)) {
    CString name = kTrapConfigurationKey;
    name += "\\";
    name += m_treeCtrl.GetItemText(community);
    CAlertRegKey key;
    // Creating the key is enough to keep a community that has no destinations.
    if (key.Create(HKEY_LOCAL_MACHINE, name) != ERROR_SUCCESS) continue;
    // Numbering starts at 0 in each community and follows the order in the tree. With "0", "1" and
    // "2" loaded and the middle one removed, "0" and "1" are written. An old "2" would survive
    // this, so the key must have been deleted beforehand, as OnApply does.
    int index = 0;
    for (HTREEITEM destination = m_treeCtrl.GetChildItem(community); destination != nullptr;
         destination = m_treeCtrl.GetNextSiblingItem(destination)) {
      char value[16];
      std::snprintf(value, sizeof value, "%d", index++);
      key.SetString(value, m_treeCtrl.GetItemText(destination));
    }
  }
}

// Deletes the subkeys as well: on NT a plain RegDeleteKey refuses a key that has any, and each
// community is one.
LONG DeleteTrapConfiguration() { return RegDeleteKeyTree(HKEY_LOCAL_MACHINE, kTrapConfigurationKey); }

LONG RestartSnmpAgent() {
  switch (CProbeScope().GetPlatformId()) {
    case VER_PLATFORM_WIN32_WINDOWS: {
      char program[MAX_PATH] = {};
      // The 10 characters kept free are the 9 of "\SNMP.EXE" and the closing zero. The longest
      // directory accepted has 249 characters, which makes 259 with both and fits in MAX_PATH,
      // 260. A directory that does not fit returns the size it needs, which the next line rejects
      // too.
      UINT length = GetWindowsDirectoryA(program, MAX_PATH - 10);
      if (length == 0 || length >= MAX_PATH - 10) return -1;
      std::strcat(program, "\\SNMP.EXE");
      // The program's name leads its command line, as every program expects.
      CString close = CString("\"") + program + "\" -CLOSE";
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      DWORD flags = CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE;
      // The command line parameter is not const, hence GetBuffer. When this run cannot be started,
      // the wait is skipped and the agent is still started below.
      if (CreateProcessA(program, close.GetBuffer(close.GetLength()), nullptr, nullptr, FALSE, flags, nullptr,
                         nullptr, &startup, &info)) {
        // An agent that does not close is not waited for without end.
        WaitForSingleObject(info.hProcess, kCloseWaitMs);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
      }
      Sleep(2000);
      CString start = CString("\"") + program + "\"";
      BOOL started = CreateProcessA(program, start.GetBuffer(start.GetLength()), nullptr, nullptr, FALSE, flags,
                                    nullptr, nullptr, &startup, &info);
      if (started) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
      }
      Sleep(2000);
      return started ? 0 : static_cast<LONG>(GetLastError());
    }
    case VER_PLATFORM_WIN32_NT: {
      CServiceHelper services(kAlertServiceName);
      DWORD stopped = services.StopOtherService("SNMP");
      // The service is started only after a stop that returned 0; otherwise the stop's error is
      // the result.
      return static_cast<LONG>(stopped == 0 ? services.StartOtherService("SNMP") : stopped);
    }
    default: return -1;
  }
}

void CSettingSNMPPage::UpdateButtons() {
  // The tree can be used whenever the agent runs, while the buttons also need the extension agent
  // and the right to edit. This is the state before a selection; OnTreeSelChanged then sets the
  // buttons by the selected item.
  m_treeCtrl.EnableWindow(m_nSnmpStatus != 0);
  BOOL edit = m_nSnmpStatus == 2 && m_bEditAllowed;
  for (UINT id : {kAddId, kRemoveId, kEditId})
    if (CWnd* button = GetDlgItem(id)) button->EnableWindow(edit);
}

HTREEITEM CSettingSNMPPage::SelectedCommunity() {
  HTREEITEM selected = m_treeCtrl.GetSelectedItem();
  if (selected == nullptr) return nullptr;
  // With two levels, an item without a parent is itself the community.
  HTREEITEM parent = m_treeCtrl.GetParentItem(selected);
  return parent != nullptr ? parent : selected;
}

void CSettingSNMPPage::Changed() {
  SetModified(TRUE);
  // SetModified only enables Apply; this flag makes OnApply restart the agent and SendTestTrap ask
  // for saving first. Every edit of the tree has to come through here.
  m_bTrapConfigChanged = TRUE;
}

void CSettingSNMPPage::OnTreeSelChanged(NMHDR*, LRESULT* pResult) {
  HTREEITEM selected = m_treeCtrl.GetSelectedItem();
  HTREEITEM community = SelectedCommunity();
  // With editing allowed, selecting "public" itself enables Add alone, and selecting a destination
  // under it enables all three buttons. Under another community all three are greyed.
  BOOL add = community != nullptr && IsPublic(m_treeCtrl.GetItemText(community)) && m_bEditAllowed;
  BOOL destination = selected != nullptr && selected != community;
  if (CWnd* button = GetDlgItem(kAddId)) button->EnableWindow(add);
  if (CWnd* button = GetDlgItem(kRemoveId)) button->EnableWindow(add && destination);
  if (CWnd* button = GetDlgItem(kEditId)) button->EnableWindow(add && destination);
  *pResult = 0;
}

void CSettingSNMPPage::OnBeginLabelEdit(NMHDR* pNMHDR, LRESULT* pResult) {
  // A result of TRUE stops the label edit. Besides a missing right to edit, having children stops
  // it, so a community with destinations cannot be renamed in place.
  const auto* info = reinterpret_cast<const NMTVDISPINFOA*>(pNMHDR);
  *pResult = !m_bEditAllowed || m_treeCtrl.ItemHasChildren(info->item.hItem) ? TRUE : FALSE;
}

void CSettingSNMPPage::OnEndLabelEdit(NMHDR* pNMHDR, LRESULT* pResult) {
  const auto* info = reinterpret_cast<const NMTVDISPINFOA*>(pNMHDR);
  *pResult = FALSE;
  // The text is null when the edit was cancelled: the old label stays and nothing counts as
  // changed.
  if (info->item.pszText == nullptr) return;
  m_treeCtrl.SetItemText(info->item.hItem, info->item.pszText);
  Changed();
  *pResult = TRUE;
}

void CSettingSNMPPage::OnAdd() {
  HTREEITEM selected = m_treeCtrl.GetSelectedItem();
  HTREEITEM community = SelectedCommunity();
  if (community != nullptr) {
    CString name = m_treeCtrl.GetItemText(community);
    CTrapDestinationDialog dialog(FormatAlertText(5210, "s", static_cast<LPCSTR>(name)), "", this);
    if (dialog.DoModal() == IDOK) {
      Changed();
      // With a destination selected the new one goes right after it, otherwise to the end: A, B, C
      // with A selected becomes A, new, B, C. The place matters, since saving numbers the values
      // in this order.
      HTREEITEM after = selected != community ? selected : TVI_LAST;
      HTREEITEM added = InsertTreeItem(dialog.m_strDestination, community, after);
      // Selecting the new item also brings TVN_SELCHANGED, which sets the three buttons for it.
      if (added != nullptr) m_treeCtrl.SelectItem(added);
    }
  }
  // The first destination added can make the Test button usable.
  UpdateTestButton();
}

void CSettingSNMPPage::OnEdit() {
  HTREEITEM selected = m_treeCtrl.GetSelectedItem();
  HTREEITEM community = SelectedCommunity();
  // Only destinations are edited here; for a community, SelectedCommunity returns the selected
  // item itself.
  if (selected == nullptr || selected == community) return;
  CString name = m_treeCtrl.GetItemText(community);
  CTrapDestinationDialog dialog(FormatAlertText(5211, "s", static_cast<LPCSTR>(name)), m_treeCtrl.GetItemText(selected),
                                this);
  if (dialog.DoModal() != IDOK) return;
  Changed();
  m_treeCtrl.SetItemText(selected, dialog.m_strDestination);
}

void CSettingSNMPPage::OnRemove() {
  HTREEITEM selected = m_treeCtrl.GetSelectedItem();
  if (selected != nullptr) {
    m_treeCtrl.DeleteItem(selected);
    Changed();
  }
  // With the last destination gone there is nowhere to send a trap, so the Test button is greyed.
  UpdateTestButton();
}

void CSettingSNMPPage::UpdateTestButton() {
  // One destination in any community is enough, so the search ends at the first community that has
  // a child. The button stays visible as "Test" even when it is greyed, because the mode sent is 2
  // and not 0.
  bool any = false;
  for (HTREEITEM community = m_treeCtrl.GetRootItem(); community != nullptr && !any;
       community = m_treeCtrl.GetNextSiblingItem(community))
    any = m_treeCtrl.GetChildItem(community) != nullptr;
  BOOL enable = any && m_bEditAllowed && m_nSnmpStatus == 2;
  ::SendMessageA(::GetParent(m_hWnd), WM_SET_TEST_BUTTON, enable, 2);
}

BOOL CSettingSNMPPage::OnSetActive() {
  UpdateTestButton();
  m_treeCtrl.SetFocus();
  // Goes past CSettingPlainPage::OnSetActive on purpose: that one sends 0 as the enable value and
  // would grey the button UpdateTestButton has just set.
  return CPropertyPage::OnSetActive();
}

BOOL CSettingSNMPPage::OnApply() {
  // Deletion must come before saving, or removed communities and surplus numbered values would
  // stay in the registry.
  DeleteTrapConfiguration();
  SaveTrapDestinations();
  // The restart is kept for real changes because it holds up the window: on 9x the wait of up to
  // 30 s and two pauses of 2 s can make 34 s.
  if (m_bTrapConfigChanged) {
    HCURSOR previous = ::SetCursor(::LoadCursorA(nullptr, IDC_WAIT));
    RestartSnmpAgent();
    ::SetCursor(previous);
  }
  // Cleared so that OK after Apply does not restart the agent once more.
  m_bTrapConfigChanged = FALSE;
  SetModified(FALSE);
  return CPropertyPage::OnApply();
}

void CSettingSNMPPage::SendTestTrap() {
  CString caption = LoadAlertText(5230);
  // The agent reads its destinations when it starts, so a trap sent now would go by the old ones.
  // OK saves and restarts through OnApply; Cancel sends nothing.
  if (m_bTrapConfigChanged) {
    if (::MessageBoxA(m_hWnd, LoadAlertText(5231), caption, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return;
    OnApply();
  }
  HMODULE agent = LoadAppPathLibrary("Torvelin.exe", "VRNAGENT.DLL");
  if (agent == nullptr) return;
  auto trap = reinterpret_cast<PFNVRNGENERICTRAP>(reinterpret_cast<void*>(GetProcAddress(agent, "VrnGenericTrap")));
  // Without the export no trap is sent and no message appears, but the library is still released
  // below.
  if (trap != nullptr) {
    CString text = LoadAlertText(5233);
    trap(text);
    MessageBeep(MB_OK);
    ::MessageBoxA(m_hWnd, LoadAlertText(5232), caption, MB_OK);
  }
  FreeLibrary(agent);
}
