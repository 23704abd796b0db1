// The Backup page: whether backup software that acts on drive-failure
// notices is active. Each product is known by its engine's process, its
// service or its mutex, and its SmartDrive key where it has one.
#include "program_utilities.h"
#include "service_helper.h"
#include "setting_sheet.h"

namespace {

constexpr UINT kBackupStatusId = 1500;
constexpr UINT kNotDetectedText = 5300;  // 5301: detected

// A product's SmartDrive key under HKEY_LOCAL_MACHINE says it is enabled
// (read only: any user may look).
BOOL SmartDriveEnabled(LPCSTR key) {
  HKEY smart = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &smart) != ERROR_SUCCESS) return FALSE;
  DWORD enable = 0, type = 0, size = sizeof enable;
  LONG read = RegQueryValueExA(smart, "Enable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size);
  RegCloseKey(smart);
  return read == ERROR_SUCCESS && type == REG_DWORD && size == sizeof enable && enable == 1;
}

bool OnNt() { return CProbeScope().GetPlatformId() == VER_PLATFORM_WIN32_NT; }

}  // namespace

BOOL CSettingBackupPage::IsBackupExecClientActive() {
  if (OnNt()) {
    CServiceHelper services(kAlertServiceName);
    return services.IsServiceRunning("Backup Exec SMART Client") || services.IsServiceRunning("SMARTClient");
  }
  return CProbeScope().IsProcessRunning("BEDFPSVC.EXE");
}

BOOL CSettingBackupPage::IsCheyenneSmartDriveActive() {
  CProbeScope probe;
  if (OnNt())
    return SmartDriveEnabled("Software\\Cheyenne\\ARCserve\\CurrentVersion\\ASDM32\\SmartDrive") &&
           probe.MutexExists("ASDM32Mutex");
  // With ARCsolo enabled only its engine counts.
  if (SmartDriveEnabled("Software\\Cheyenne\\ARCsolo\\CurrentVersion\\ASEngine\\SmartDrive"))
    return probe.IsProcessRunning("ASENGINE.EXE");
  return SmartDriveEnabled("Software\\Cheyenne\\Backup\\CurrentVersion\\CBEngine\\SmartDrive") &&
         probe.IsProcessRunning("CBENGINE.EXE");
}

BOOL CSettingBackupPage::IsProactiveBackupActive() { return IsBackupExecClientActive() || IsCheyenneSmartDriveActive(); }

void CSettingBackupPage::DoDataExchange(CDataExchange* pDX) {
  CSettingPlainPage::DoDataExchange(pDX);
  DDX_Text(pDX, kBackupStatusId, m_strStatus);
}

BOOL CSettingBackupPage::OnInitDialog() {
  CSettingPlainPage::OnInitDialog();
  m_strStatus.LoadString(kNotDetectedText + (IsProactiveBackupActive() ? 1 : 0));
  UpdateData(FALSE);
  SetForegroundWindow();
  return TRUE;
}
