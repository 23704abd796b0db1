// The library's application object: one per process, started when the
// library is attached to a process and stopped when it is detached. It owns
// the inventory objects, the driver handles, the device-info message, the
// memory-error monitor's ownership and the device-change thread.
#pragma once

#include <windows.h>

#include <memory>

#include "device_change.h"
#include "inventory.h"
#include "mfc_app.h"
#include "shared_state.h"
#include "stale_marks.h"

inline constexpr char kInitializationMutexName[] = "Varnel Lumora Agents Initialization";
inline constexpr char kHalvorexPollEventName[] = "EventHalvorexvxdPollObject";
inline constexpr char kDeviceInfoMessageName[] = "KAVRIM:  Device info requested";
inline constexpr char kLibraryFileName[] = "KAVRIM.DLL";

// How long start-up and shut-down wait for another process's. A process that
// hangs in its start-up must not keep the library out of every other one;
// the monitor's ownership does not depend on this wait (it is claimed under
// "VRN ECC Mutex").
inline constexpr DWORD kInitializationWaitMs = 180000;

// The wParam of "KAVRIM:  Device info requested": which family to poll now.
enum DeviceInfoReason : DWORD {
  DEVICE_INFO_IDE_DRIVE = 1,
  DEVICE_INFO_CPU_THERMAL = 2,
  DEVICE_INFO_SCSI = 4,
  DEVICE_INFO_ECC = 5,
  DEVICE_INFO_HOOD = 6,
  DEVICE_INFO_MONITOR = 7,
  DEVICE_INFO_MEMORY_CONFIG = 8,
  DEVICE_INFO_CPU_ERRORS = 9,
  DEVICE_INFO_BATTERY = 10,
  DEVICE_INFO_PC_CARD = 11,
};

class CKavrimApp : public CWinApp {
 public:
  // `shared`: the module's shared data section.
  explicit CKavrimApp(SharedEccState* shared);
  ~CKavrimApp() override;

  BOOL InitInstance() override;
  int ExitInstance() override;

  void OpenDrivers9x();
  void OpenDriversNt();
  void CloseDrivers9x();
  void CloseDriversNt();
  void RegisterCpuPollEvent();
  void CloseCpuPollHandle();
  void StartEccMonitorIfOwner();
  void StopEccMonitorIfOwner();
  void StartDeviceChangeThread();
  void StopDeviceChangeThread();
  DWORD GetEccMonitorFlag();
  void SetEccMonitorFlag(DWORD value);

  // Posts "KAVRIM:  Device info requested" to every top-level window;
  // nothing while the message is not registered.
  void PostDeviceInfo(DeviceInfoReason reason) const;


  // The library's shared data section.
  SharedEccState* SharedState() const { return m_shared; }

  // Whether this process started the memory-error monitor.
  bool OwnsEccMonitor() const { return m_bOwnsEccMonitor; }

  // What the families read.
  HANDLE m_hMainDriver;      // Quilbrax on Windows 9x, the maker's VRNClntMgmt on NT
  HANDLE m_hDfpDriver;       // Nimbarko
  HANDLE m_hSmartDriver;     // the system's SMARTVSD, only without Nimbarko
  HANDLE m_hDevNodeDriver;   // Wexpod
  HANDLE m_hVwin32;
  HANDLE m_hEccMutex;        // 0 until created
  HANDLE m_hMcaDriver;       // Halvorex, kept for the poll event's registration
  UINT m_nDeviceInfoMessage; // 0 when not registered
  CObject* m_pObjects[kSubsystemSlotCount];
  ECC* m_pEcc;
  // Shared with the device-change thread, which may outlive this object.
  std::shared_ptr<StaleMarks> m_staleMarks = std::make_shared<StaleMarks>();

  template <class T>
  T* Object(SubsystemSlot slot) const {
    return static_cast<T*>(m_pObjects[slot]);
  }

 private:
  void CreateObjects();
  void DeleteObjects();

  SharedEccState* m_shared;
  SharedEccGuard m_eccGuard;
  bool m_bOwnsEccMonitor = false;
  HANDLE m_hCpuPollEvent = nullptr;
  DeviceChangeThread m_deviceChange;
};

// The process's application object: the library's own, or the one a test
// made.
CKavrimApp& KavrimApp();
// The running application object, or null before start-up and after shut-down.
CKavrimApp* KavrimAppIfRunning();

// True when the executable of this process is the alert program's (its
// file name, at most 260 characters, contains "torvelin" in any case).
bool IsAlertHostProcess();
