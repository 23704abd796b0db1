#include "kavrim_app.h"

#include "floppy.h"
#include "ide_drive.h"

#include <new>

#include "alert_host.h"
#include "devnode.h"
#include "docking.h"
#include "ecc_monitor.h"
#include "firmware_calls.h"
#include "floppy.h"
#include "processor.h"
#include "halvorex_protocol.h"
#include "ide_drive.h"
#include "irq_dma.h"
#include "keyboard.h"
#include "memory.h"
#include "mouse.h"
#include "named_mutex_lock.h"
#include "parallel.h"
#include "pccard.h"
#include "platform_version.h"
#include "power.h"
#include "quilbrax_protocol.h"
#include "request.h"
#include "scsi.h"
#include "security.h"
#include "serial.h"
#include "slots.h"
#include "smart_battery.h"
#include "smbios_table.h"
#include "sys_board.h"
#include "video.h"
#include "usb_topology.h"

namespace {

constexpr char kNimbarkoPath[] = "\\\\.\\NIMBARKO";
constexpr char kSmartVsdPath[] = "\\\\.\\SMARTVSD";
constexpr char kWexpodPath[] = "\\\\.\\WEXPOD";
constexpr char kVwin32Path[] = "\\\\.\\VWIN32";
constexpr char kVrnClntMgmtPath[] = "\\\\.\\VRNClntMgmt";

using OpenVxDHandleFunction = DWORD(WINAPI*)(HANDLE);

// Hands the driver-side event to the machine-check driver, which answers
// the handle it had before.
bool SendPollEvent(HANDLE driver, DWORD driver_event) {
  DWORD previous = 0;
  DWORD returned = 0;
  return DeviceIoControl(driver, halvorex::IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT, &driver_event,
                         sizeof driver_event, &previous, sizeof previous, &returned, nullptr) != FALSE;
}

HANDLE OpenDevice(const char* path, DWORD access, DWORD flags) {
  return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

void CloseDevice(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

CKavrimApp* g_app = nullptr;

template <class T>
void Create(CObject*& slot) {
  slot = new (std::nothrow) T;
}

template <class T>
void Delete(CObject*& slot) {
  delete static_cast<T*>(slot);
  slot = nullptr;
}

}  // namespace

CKavrimApp::CKavrimApp(SharedEccState* shared)
    : CWinApp(kLibraryFileName),
      m_hMainDriver(INVALID_HANDLE_VALUE),
      m_hDfpDriver(INVALID_HANDLE_VALUE),
      m_hSmartDriver(INVALID_HANDLE_VALUE),
      m_hDevNodeDriver(INVALID_HANDLE_VALUE),
      m_hVwin32(INVALID_HANDLE_VALUE),
      m_hEccMutex(nullptr),
      m_hMcaDriver(INVALID_HANDLE_VALUE),
      m_nDeviceInfoMessage(0),
      m_pObjects{},
      m_pEcc(nullptr),
      m_shared(shared) {
  g_app = this;
}

CKavrimApp::~CKavrimApp() {
  if (g_app == this) g_app = nullptr;
}

CKavrimApp& KavrimApp() { return *g_app; }
CKavrimApp* KavrimAppIfRunning() { return g_app; }

BOOL CKavrimApp::InitInstance() {
  // Never released: the library stays in the process until it ends, whatever
  // its hosts free.
  LoadLibraryA(kLibraryFileName);

  NamedMutexLock initialization(kInitializationMutexName, kInitializationWaitMs);
  ReadPlatformVersion();
  CreateObjects();
  if (PlatformValue() == kPlatform9x) OpenDrivers9x();
  if (PlatformValue() == kPlatformNt) OpenDriversNt();
  SetMainDriver(m_hMainDriver);
  SetDevNodeDriver(m_hDevNodeDriver);
  // The families that read the firmware or load an outside library at
  // start-up do so here, once they are part of the library: after the
  // drivers are open, else they would find no firmware for the process.
  LoadScsiLibrary();
  if (auto* pccard = Object<PCCardController>(SLOT_PC_CARD_CONTROLLER)) pccard->Init();
  if (auto* batteries = Object<CI2CSubsystem>(SLOT_I2C_SUBSYSTEM)) batteries->LoadI2CLibrary();
  SysBoard().Refresh();
  if (auto* modules = Object<CModuleSubsystem>(SLOT_MODULE_SUBSYSTEM)) modules->Load();
  if (auto* memory = Object<CSysMemory>(SLOT_SYS_MEMORY)) memory->Refresh();
  StartEccMonitorIfOwner();
  RegisterCpuPollEvent();
  StartDeviceChangeThread();
  return TRUE;
}

int CKavrimApp::ExitInstance() {
  {
    NamedMutexLock initialization(kInitializationMutexName, kInitializationWaitMs);
    StopDeviceChangeThread();
    StopEccMonitorIfOwner();
    // The families release their outside libraries, device lists and
    // firmware copies here, once they are part of the library.
    {
      // No request of another thread may be inside the SCSI library while
      // it drops its data; one that holds the mutex too long keeps it bound.
      NamedMutexLock requests(kRequestMutexName, kRequestWaitMs);
      if (requests.held()) UnloadScsiLibrary();
    }
    CSmbiosTable::RequestRelease();
    ApmObject().Forget();
    CloseCpuPollHandle();
    SetDevNodeDriver(INVALID_HANDLE_VALUE);
    if (PlatformValue() == kPlatform9x) CloseDrivers9x();
    if (PlatformValue() == kPlatformNt) CloseDriversNt();
    DeleteObjects();
  }
  SetMainDriver(INVALID_HANDLE_VALUE);
  CloseDevice(m_hMainDriver);
  return CWinApp::ExitInstance();
}

void CKavrimApp::CreateObjects() {
  Create<IDEController>(m_pObjects[SLOT_IDE_CONTROLLER]);
  Create<Mouse>(m_pObjects[SLOT_MOUSE]);
  Create<CVideoController>(m_pObjects[SLOT_VIDEO_CONTROLLER]);
  Create<PCCardController>(m_pObjects[SLOT_PC_CARD_CONTROLLER]);
  Create<CI2CSubsystem>(m_pObjects[SLOT_I2C_SUBSYSTEM]);
  Create<CSlots>(m_pObjects[SLOT_SLOTS]);
  Create<CSerial>(m_pObjects[SLOT_SERIAL]);
  Create<CParallel>(m_pObjects[SLOT_PARALLEL]);
  Create<CCpuSubsystem>(m_pObjects[SLOT_CPU_SUBSYSTEM]);
  Create<CModuleSubsystem>(m_pObjects[SLOT_MODULE_SUBSYSTEM]);
  Create<CSysMemory>(m_pObjects[SLOT_SYS_MEMORY]);
  m_pEcc = new (std::nothrow) ECC;
  Create<CSecurity>(m_pObjects[SLOT_SECURITY]);
  Create<CFloppy>(m_pObjects[SLOT_FLOPPY]);
  Create<DockingStation>(m_pObjects[SLOT_DOCKING_STATION]);
}

void CKavrimApp::DeleteObjects() {
  Delete<DockingStation>(m_pObjects[SLOT_DOCKING_STATION]);
  Delete<CFloppy>(m_pObjects[SLOT_FLOPPY]);
  delete m_pEcc;
  m_pEcc = nullptr;
  Delete<CSecurity>(m_pObjects[SLOT_SECURITY]);
  Delete<CModuleSubsystem>(m_pObjects[SLOT_MODULE_SUBSYSTEM]);
  Delete<CSysMemory>(m_pObjects[SLOT_SYS_MEMORY]);
  Delete<IDEController>(m_pObjects[SLOT_IDE_CONTROLLER]);
  Delete<Mouse>(m_pObjects[SLOT_MOUSE]);
  Delete<CVideoController>(m_pObjects[SLOT_VIDEO_CONTROLLER]);
  Delete<PCCardController>(m_pObjects[SLOT_PC_CARD_CONTROLLER]);
  Delete<CI2CSubsystem>(m_pObjects[SLOT_I2C_SUBSYSTEM]);
  Delete<CSlots>(m_pObjects[SLOT_SLOTS]);
  Delete<CCpuSubsystem>(m_pObjects[SLOT_CPU_SUBSYSTEM]);
  Delete<CSerial>(m_pObjects[SLOT_SERIAL]);
  Delete<CParallel>(m_pObjects[SLOT_PARALLEL]);
}

void CKavrimApp::OpenDrivers9x() {
  m_hMainDriver = OpenDevice(quilbrax::kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_DELETE_ON_CLOSE);
  m_hDfpDriver = OpenDevice(kNimbarkoPath, GENERIC_READ | GENERIC_WRITE, 0);
  if (m_hDfpDriver == INVALID_HANDLE_VALUE) m_hSmartDriver = OpenDevice(kSmartVsdPath, 0, 0);
  m_hDevNodeDriver = OpenDevice(kWexpodPath, 0, 0);
  m_hVwin32 = OpenDevice(kVwin32Path, 0, FILE_FLAG_DELETE_ON_CLOSE);
  m_nDeviceInfoMessage = RegisterWindowMessageA(kDeviceInfoMessageName);
}

void CKavrimApp::OpenDriversNt() {
  m_hMainDriver = OpenDevice(kVrnClntMgmtPath, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
  // Without the maker's driver no device-info broadcast is ever sent.
  if (m_hMainDriver != INVALID_HANDLE_VALUE) m_nDeviceInfoMessage = RegisterWindowMessageA(kDeviceInfoMessageName);
}

void CKavrimApp::CloseDrivers9x() {
  CloseDevice(m_hVwin32);
  CloseDevice(m_hDevNodeDriver);
  CloseDevice(m_hDfpDriver);
  CloseDevice(m_hSmartDriver);
  FreeIrqDmaTables();
  ClearKeyboards();
  ClearMice();
  ReleaseUsbTopology();
  FreeDynConfig();
}

// The NT board list is freed by its family; the resource lists here.
void CKavrimApp::CloseDriversNt() {
  ForgetResourceList();
  ClearKeyboards();
  ClearMice();
  ReleaseUsbTopology();
}

void CKavrimApp::RegisterCpuPollEvent() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version) && version.dwPlatformId == kPlatformNt) return;

  m_hMcaDriver = OpenDevice(halvorex::kDevicePath9x, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
  if (m_hMcaDriver == INVALID_HANDLE_VALUE) return;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kHalvorexPollEventName);
  if (event == nullptr) return;
  auto open_vxd_handle = reinterpret_cast<OpenVxDHandleFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "OpenVxDHandle")));
  DWORD driver_event = open_vxd_handle != nullptr ? open_vxd_handle(event) : 0;
  if (driver_event != 0 && SendPollEvent(m_hMcaDriver, driver_event)) {
    // The driver's poll thread waits on it for the life of the process.
    m_hCpuPollEvent = event;
    return;
  }
  CloseHandle(event);
}

void CKavrimApp::CloseCpuPollHandle() { CloseDevice(m_hMcaDriver); }

void CKavrimApp::StartEccMonitorIfOwner() {
  if (!m_eccGuard.Open(m_shared)) return;
  m_hEccMutex = m_eccGuard.mutex();
  // Claimed in one hold of the mutex, so that one process in the system
  // runs the monitor even when start-ups overlap.
  if (IsAlertHostProcess() && m_eccGuard.ClaimMonitor()) {
    m_bOwnsEccMonitor = true;
    if (m_pEcc != nullptr) m_pEcc->StartEccMonitor(m_shared->module_state, m_hEccMutex);
  }
}

void CKavrimApp::StopEccMonitorIfOwner() {
  // Only the process that started the monitor gives up the system's flag.
  if (m_bOwnsEccMonitor) {
    if (m_pEcc != nullptr) m_pEcc->StopEccMonitor();
    m_eccGuard.ReleaseMonitor();
    m_bOwnsEccMonitor = false;
  }
  m_eccGuard.Close();
  m_hEccMutex = nullptr;
}

DWORD CKavrimApp::GetEccMonitorFlag() { return m_eccGuard.GetMonitorFlag(); }
void CKavrimApp::SetEccMonitorFlag(DWORD value) { m_eccGuard.SetMonitorFlag(value); }

void CKavrimApp::StartDeviceChangeThread() {
  // The thread holds only what it shares: a thread that misses its stop
  // deadline may run on after this object.
  m_deviceChange.Start([marks = m_staleMarks] {
    // The tree is rebuilt by its next reader, under the request mutex.
    if (PlatformValue() == kPlatform9x) InvalidateDynConfig();
    marks->Mark(StaleMarks::kPointingDevices);
    marks->Mark(StaleMarks::kKeyboards);
    marks->Mark(StaleMarks::kUsbTopology);
    marks->Mark(StaleMarks::kIdeDrives);
    marks->Mark(StaleMarks::kScsiCache);
  });
}

void CKavrimApp::StopDeviceChangeThread() { m_deviceChange.Stop(); }

void CKavrimApp::PostDeviceInfo(DeviceInfoReason reason) const {
  if (m_nDeviceInfoMessage != 0) PostMessageA(HWND_BROADCAST, m_nDeviceInfoMessage, reason, 0);
}

bool IsAlertHostProcess() {
  char path[MAX_PATH + 1] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  return IsAlertHostPath(path);
}
