// The alert program's only top-level window: hidden, it registers the
// program's messages, runs the ten poll threads and answers the library's
// poll-now broadcasts, power and session notifications and the close and
// settings requests.
#pragma once

#include <windows.h>

#include "device_detectors.h"
#include "mfc_wnd.h"
#include "presence_probes.h"

// Registered at the frame's construction; 0 until then.
extern UINT g_uCloseMessage;           // "TORVELIN: Close"
extern UINT g_uHardwareAlertMessage;   // "HARDWARE ALERT"
extern UINT g_uLocalAlertMessage;      // "TORVELIN ALERT"
extern UINT g_uChangeSettingsMessage;  // "TORVELIN: Change settings"
extern UINT g_uPollNowMessage;         // "KAVRIM:  Device info requested"

inline constexpr char kCloseMessageText[] = "TORVELIN: Close";
inline constexpr char kHardwareAlertMessageText[] = "HARDWARE ALERT";
inline constexpr char kLocalAlertMessageText[] = "TORVELIN ALERT";
inline constexpr char kChangeSettingsMessageText[] = "TORVELIN: Change settings";
inline constexpr char kTerminateThreadsEvent[] = "TORVELIN_TERMINATE_THREADS";
inline constexpr LPARAM kChangeSettingsCode = 515;
inline constexpr UINT WM_ALERT_WINDOW_CLOSED = 0x1B60;
inline constexpr UINT kFrameMenu = 128;
inline constexpr UINT kSettingsCaption = 5000;

// The poll families, in the order their threads start.
enum PollFamily : int {
  kCpuThermal,
  kIdeDrives,
  kScsiDrives,
  kEccMemory,
  kMemoryConfig,
  kMonitors,
  kCpuErrors,
  kHood,
  kBatteries,
  kPcCards,
  kPollFamilies
};

struct PollFamilyInfo {
  const char* event_name;  // "IDENT_TIMER_..."
  DWORD first_wait_ms;
  bool once;  // one pass after the first wait, no probe, no poll value
};
const PollFamilyInfo& PollFamilyOf(int family);

class CMainFrame : public CFrameWnd {
  DECLARE_DYNCREATE(CMainFrame)
 public:
  // Creates the window, registers the messages and starts the poll threads.
  CMainFrame() : CMainFrame(&RaiseAlert, DevicePresenceProbes()) {}
  // The same, its detectors raising their alerts through `raise` and the
  // families' presence told by `probes`.
  CMainFrame(RaiseAlertFunction raise, CPresenceProbes& probes);
  ~CMainFrame() override;

  BOOL IsCreated() const { return m_hWnd != nullptr; }

  // A family's presence probe, its state before the first pass and one
  // detector pass.
  virtual BOOL IsFamilySupported(int family);
  virtual void PrepareFamily(int family);
  virtual void DetectFamily(int family);

  // Dialog guards (kinds 1 to 8 and the settings sheet, kind 20).
  DWORD m_dwGuards[12] = {};
  CWnd* m_pKind6Dialogs[8] = {};
  CWnd* m_pSettingSheet = nullptr;

  // The sender of the message being handled may change the agent: this
  // process, its own account, an administrator or the system account.
  static BOOL SenderMayChangeAgent();
  // The message being handled came from a thread of this process, so a
  // pointer it carries points into this process.
  static BOOL SenderIsThisProcess();

 protected:
  int OnCreate(LPCREATESTRUCT lpCreateStruct);
  void OnEndSession(BOOL bEnding);
  void OnDestroy();
  LRESULT OnCloseRequest(WPARAM wParam, LPARAM lParam);
  LRESULT OnChangeSettings(WPARAM wParam, LPARAM lParam);
  LRESULT ShowLocalAlert(WPARAM wParam, LPARAM lParam);
  LRESULT PollNow(WPARAM wParam, LPARAM lParam);
  LRESULT OnPowerBroadcast(WPARAM wParam, LPARAM lParam);
  LRESULT OnAlertWindowClosed(WPARAM wParam, LPARAM lParam);
  void OnAppAbout();
  void PostNcDestroy() override;

  void OpenSettingSheet();

  DECLARE_MESSAGE_MAP()

 private:
  friend DWORD WINAPI PollThread(LPVOID parameter);
  void StartPollThreads();
  // Waits, with a bound, until the poll threads have left; answers any
  // message they send the frame meanwhile.
  bool JoinPollThreads();
  // After them, the channel threads of the alerts raised until then.
  bool JoinAlertThreads();
  static bool JoinThreads(HANDLE* running, DWORD count, DWORD bound_ms);
  void PollFamilyLoop(int family);
  void StartSnmpAgent();

  // Before the threads that use it; it goes after they have left.
  CDeviceDetectors m_detectors;
  HANDLE m_hPollThreads[kPollFamilies] = {};
  HANDLE m_hTerminate = nullptr;
  bool m_bThreadsLeft = true;
};

// The family event of a poll-now reason; -1 when the reason names none.
int PollFamilyOfReason(WPARAM reason);
