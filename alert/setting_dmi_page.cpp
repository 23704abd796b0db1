// The DMI page: the service provider's state, description and version. The
// probe can take seconds (each of its commands may wait 4 s), so it runs on
// a thread of its own. Its findings wait in a record the page and the thread
// share; the thread tells the page by a posted message, and only while the
// page is there, so a page closed meanwhile is never written.
#include <mutex>
#include <string>

#include "dmi_sp_probe.h"
#include "main_frame.h"
#include "setting_sheet.h"

namespace {

constexpr UINT WM_DMI_PROBED = WM_APP + 0x136;
constexpr UINT kStatusId = 1400, kDescriptionId = 1401, kVersionId = 1402, kNoteId = 1403;
constexpr UINT kDescriptionLabelId = 9002, kVersionLabelId = 9001;
constexpr UINT kKindText = 5201, kNotActiveText = 5202, kNoteText = 5205;
constexpr UINT kDescriptionLabel = 5406, kVersionLabel = 5407;

CString Formatted(UINT id, const CString& kind) {
  CString format, text;
  format.LoadString(id);
  text.Format(format, static_cast<LPCSTR>(kind));
  return text;
}

}  // namespace

struct DmiProbeShare {
  std::mutex lock;
  HWND page = nullptr;  // null once the page is gone
  CString texts[4];     // status, description, version, note
};

BEGIN_MESSAGE_MAP(CSettingDMIPage, CSettingPlainPage)
  ON_MESSAGE(WM_DMI_PROBED, OnProbed)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CSettingDMIPage::~CSettingDMIPage() { Detach(); }

BOOL CSettingDMIPage::OnInitDialog() {
  CSettingPlainPage::OnInitDialog();
  CString label;
  label.LoadString(kDescriptionLabel);
  SetDlgItemText(kDescriptionLabelId, label);
  label.LoadString(kVersionLabel);
  SetDlgItemText(kVersionLabelId, label);
  for (UINT id : {kStatusId, kDescriptionId, kVersionId, kNoteId}) SetDlgItemText(id, "");
  m_pShare = std::make_shared<DmiProbeShare>();
  m_pShare->page = m_hWnd;
  // The thread holds the record too, for as long as it runs.
  auto* held = new std::shared_ptr<DmiProbeShare>(m_pShare);
  m_hProbeThread = ::CreateThread(nullptr, 0, DmiProbeThread, held, 0, nullptr);
  if (m_hProbeThread == nullptr) delete held;
  SetForegroundWindow();
  return TRUE;
}

DWORD WINAPI CSettingDMIPage::DmiProbeThread(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<DmiProbeShare>> held(static_cast<std::shared_ptr<DmiProbeShare>*>(parameter));
  DmiProbeShare& share = **held;
  HANDLE terminate = ::CreateEventA(nullptr, TRUE, FALSE, kTerminateThreadsEvent);
  {
    CDmiSpProbe probe;
    CString kind;
    kind.LoadString(kKindText);
    CString status = Formatted(kNotActiveText + probe.HasVendorComponent(), kind);
    bool stopping = terminate != nullptr && ::WaitForSingleObject(terminate, 0) == WAIT_OBJECT_0;
    std::lock_guard<std::mutex> guard(share.lock);
    if (!stopping && share.page != nullptr) {
      share.texts[0] = status;
      share.texts[1] = probe.GetDescription();
      share.texts[2] = probe.GetVersion();
      share.texts[3] = Formatted(kNoteText, kind);
      ::PostMessageA(share.page, WM_DMI_PROBED, 0, 0);
    }
  }  // the probe unregisters as it goes
  if (terminate != nullptr) ::CloseHandle(terminate);
  return 0;
}

LRESULT CSettingDMIPage::OnProbed(WPARAM, LPARAM) {
  if (!m_pShare) return 0;
  CString texts[4];
  {
    std::lock_guard<std::mutex> guard(m_pShare->lock);
    for (int i = 0; i < 4; ++i) texts[i] = m_pShare->texts[i];
  }
  const UINT ids[4] = {kStatusId, kDescriptionId, kVersionId, kNoteId};
  for (int i = 0; i < 4; ++i) SetDlgItemText(ids[i], texts[i]);
  return 0;
}

void CSettingDMIPage::OnOK() { CSettingPlainPage::OnOK(); }

void CSettingDMIPage::OnCancel() { CSettingPlainPage::OnCancel(); }

void CSettingDMIPage::OnDestroy() {
  Detach();
  CSettingPlainPage::OnDestroy();
}

void CSettingDMIPage::Detach() {
  if (m_pShare) {
    std::lock_guard<std::mutex> guard(m_pShare->lock);
    m_pShare->page = nullptr;
  }
  m_pShare.reset();
  if (m_hProbeThread != nullptr) ::CloseHandle(m_hProbeThread);
  m_hProbeThread = nullptr;
}
