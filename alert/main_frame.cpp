#include "main_frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "alert_dispatch.h"
#include "about_dialog.h"
#include "alert_settings.h"
#include "setting_sheet.h"
#include "library_binding.h"
#include "local_alerts.h"
#include "program_globals.h"
#include "program_utilities.h"
#include "win32_sender.h"

UINT g_uCloseMessage = 0;
UINT g_uHardwareAlertMessage = 0;
UINT g_uLocalAlertMessage = 0;
UINT g_uChangeSettingsMessage = 0;
UINT g_uPollNowMessage = 0;

namespace {

constexpr PollFamilyInfo kFamilies[kPollFamilies] = {
    {"IDENT_TIMER_CPU_THERMAL", 60000, false},
    {"IDENT_TIMER_IDE_DFP", 180000, false},
    {"IDENT_TIMER_SCSI_DFP", 180000, false},
    {"IDENT_TIMER_ECC", 60000, false},
    {"IDENT_TIMER_MEMORY_CONFIG_CHG", 180000, true},
    {"IDENT_TIMER_MONITOR", 180000, false},
    {"IDENT_TIMER_CPU_CRC", 180000, false},
    {"IDENT_TIMER_HOOD", 180000, true},
    {"IDENT_TIMER_BATTERY", 120000, false},
    {"IDENT_TIMER_PCCARD", 60000, false},
};

// A family's poll value; the IDE and SCSI threads share one.
DWORD ReadPollValue(CAlertParameters& parameters, int family) {
  DWORD minutes = 0;
  switch (family) {
    case kCpuThermal: parameters.GetCpuThermalPollFreq(&minutes); break;
    case kIdeDrives:
    case kScsiDrives: parameters.GetDrivePollFreq(&minutes); break;
    case kEccMemory: parameters.GetEccMemoryPollFreq(&minutes); break;
    case kMonitors: parameters.GetMonitorPollFreq(&minutes); break;
    case kCpuErrors: parameters.GetCpuCrcPollFreq(&minutes); break;
    case kBatteries: parameters.GetBatteryPollFreq(&minutes); break;
    case kPcCards: parameters.GetPcCardPollFreq(&minutes); break;
    default: break;
  }
  return minutes;
}

// Long enough for a detector pass of many library requests.
constexpr DWORD kJoinBoundMs = 60000;
// A DMI delivery gives up its busy retries when the terminate event is set
// (the event library watches it), so what is left of one at the stop is one
// registration and an origination; the bound keeps a hung channel from
// holding the stop for longer.
constexpr DWORD kAlertJoinBoundMs = 30000;

HANDLE OpenTerminateEvent() { return CreateEventA(nullptr, TRUE, FALSE, kTerminateThreadsEvent); }

void SignalFamily(int family) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kFamilies[family].event_name);
  if (event == nullptr) return;
  SetEvent(event);
  CloseHandle(event);
}

// Time-out or the family's own event: poll; anything else ends the thread.
bool KeepPolling(DWORD result) { return result == WAIT_TIMEOUT || result == WAIT_OBJECT_0 + 1; }

struct PollStart {
  CMainFrame* frame;
  int family;
};

}  // namespace

const PollFamilyInfo& PollFamilyOf(int family) { return kFamilies[family]; }

int PollFamilyOfReason(WPARAM reason) {
  switch (reason) {
    case 1: return kIdeDrives;
    case 2: return kCpuThermal;
    case 4: return kScsiDrives;
    case 5: return kEccMemory;
    case 6: return kHood;
    case 7: return kMonitors;
    case 8: return kMemoryConfig;
    case 9: return kCpuErrors;
    case 10: return kBatteries;
    case 11: return kPcCards;
    default: return -1;
  }
}

IMPLEMENT_DYNCREATE(CMainFrame, CFrameWnd)

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
  ON_WM_CREATE()
  ON_WM_ENDSESSION()
  ON_WM_DESTROY()
  ON_REGISTERED_MESSAGE(g_uCloseMessage, OnCloseRequest)
  ON_REGISTERED_MESSAGE(g_uLocalAlertMessage, ShowLocalAlert)
  ON_REGISTERED_MESSAGE(g_uChangeSettingsMessage, OnChangeSettings)
  ON_REGISTERED_MESSAGE(g_uPollNowMessage, PollNow)
  ON_MESSAGE(WM_POWERBROADCAST, OnPowerBroadcast)
  ON_MESSAGE(WM_ALERT_WINDOW_CLOSED, OnAlertWindowClosed)
  ON_COMMAND(ID_APP_ABOUT, OnAppAbout)
END_MESSAGE_MAP()

CMainFrame::CMainFrame(RaiseAlertFunction raise, CPresenceProbes& probes) : m_detectors(raise) {
  Create(nullptr, "Torvelin", WS_OVERLAPPEDWINDOW, rectDefault, nullptr, MAKEINTRESOURCEA(kFrameMenu));
  // Held for the frame's life: an event whose last handle closed would
  // forget it was set, and a thread that opens it late would wait on.
  m_hTerminate = OpenTerminateEvent();
  if (m_hTerminate != nullptr) ResetEvent(m_hTerminate);
  g_uCloseMessage = RegisterWindowMessageA(kCloseMessageText);
  g_uHardwareAlertMessage = RegisterWindowMessageA(kHardwareAlertMessageText);
  g_uLocalAlertMessage = RegisterWindowMessageA(kLocalAlertMessageText);
  g_uChangeSettingsMessage = RegisterWindowMessageA(kChangeSettingsMessageText);
  g_uPollNowMessage = RegisterWindowMessageA("KAVRIM:  Device info requested");
  SetPresenceProbes(&probes);
  // Without a window nothing would ever stop the threads.
  if (IsCreated()) {
    StartAlertDelivery();
    StartPollThreads();
  }
}

CMainFrame::~CMainFrame() {
  // The threads have left (OnDestroy); a frame whose window never existed
  // started none.
  for (HANDLE& thread : m_hPollThreads)
    if (thread != nullptr) {
      CloseHandle(thread);
      thread = nullptr;
    }
  if (m_hTerminate != nullptr) CloseHandle(m_hTerminate);
}

BOOL CMainFrame::IsFamilySupported(int family) {
  CPresenceProbes& probes = PresenceProbes();
  switch (family) {
    case kCpuThermal: return probes.IsCpuThermalSupported();
    case kIdeDrives: return probes.IsIdeDfpSupported();
    case kScsiDrives: return probes.IsScsiDfpSupported();
    case kEccMemory: return probes.IsEccSupported();
    case kMonitors: return probes.IsMonitorSupported();
    case kCpuErrors: return probes.IsCpuCrcSupported();
    case kBatteries: return probes.IsBatterySupported();
    case kPcCards: return probes.IsPcCardSupported();
    default: return TRUE;
  }
}

void CMainFrame::PrepareFamily(int family) { m_detectors.Prepare(family); }
void CMainFrame::DetectFamily(int family) { m_detectors.Detect(family); }

DWORD WINAPI PollThread(LPVOID parameter) {
  PollStart start = *static_cast<PollStart*>(parameter);
  delete static_cast<PollStart*>(parameter);
  start.frame->PollFamilyLoop(start.family);
  return 0;
}

void CMainFrame::StartPollThreads() {
  for (int family = 0; family < kPollFamilies; ++family) {
    auto* start = new PollStart{this, family};
    m_hPollThreads[family] = CreateThread(nullptr, 0, PollThread, start, 0, nullptr);
    if (m_hPollThreads[family] == nullptr) delete start;
  }
}

void CMainFrame::PollFamilyLoop(int family) {
  const PollFamilyInfo& info = kFamilies[family];
  HANDLE events[2] = {OpenTerminateEvent(), CreateEventA(nullptr, FALSE, FALSE, info.event_name)};
  // A missing event makes the wait fail, which ends the thread.
  DWORD result = WaitForMultipleObjects(2, events, FALSE, info.first_wait_ms);
  if (KeepPolling(result)) {
    if (info.once) {
      DetectFamily(family);
    } else {
      CAlertParameters parameters;
      parameters.Open();
      DWORD minutes = ReadPollValue(parameters, family);
      if (IsFamilySupported(family)) {
        PrepareFamily(family);
        DWORD interval = minutes * 60000;
        do DetectFamily(family);
        while (KeepPolling(WaitForMultipleObjects(2, events, FALSE, interval)));
      }
    }
  }
  for (HANDLE event : events)
    if (event != nullptr) CloseHandle(event);
}

bool CMainFrame::JoinPollThreads() {
  HANDLE running[kPollFamilies];
  DWORD count = 0;
  for (HANDLE thread : m_hPollThreads)
    if (thread != nullptr) running[count++] = thread;
  return JoinThreads(running, count, kJoinBoundMs);
}

bool CMainFrame::JoinAlertThreads() {
  std::vector<HANDLE> running = StopAlertDelivery();
  bool left = true;
  // As many at a time as one wait can hold.
  for (std::size_t at = 0; at < running.size(); at += MAXIMUM_WAIT_OBJECTS) {
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(running.size() - at, MAXIMUM_WAIT_OBJECTS));
    left = JoinThreads(running.data() + at, count, kAlertJoinBoundMs) && left;
  }
  for (HANDLE thread : running) CloseHandle(thread);
  return left;
}

bool CMainFrame::JoinThreads(HANDLE* running, DWORD count, DWORD bound_ms) {
  DWORD deadline = GetTickCount() + bound_ms;
  while (count > 0) {
    DWORD now = GetTickCount();
    if (static_cast<LONG>(deadline - now) <= 0) break;
    DWORD result = MsgWaitForMultipleObjects(count, running, FALSE, deadline - now, QS_SENDMESSAGE);
    if (result < WAIT_OBJECT_0 + count) {
      running[result - WAIT_OBJECT_0] = running[--count];
    } else if (result == WAIT_OBJECT_0 + count) {
      // A synchronous send to this window (a detector's, the local
      // channel's): answer it.
      MSG msg;
      PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    } else {
      break;
    }
  }
  return count == 0;
}

int CMainFrame::OnCreate(LPCREATESTRUCT lpCreateStruct) {
  return CFrameWnd::OnCreate(lpCreateStruct) == -1 ? -1 : 0;
}

void CMainFrame::OnEndSession(BOOL bEnding) {
  g_bSessionEnding = bEnding;
  if (m_pSettingSheet != nullptr) {
    CWnd* sheet = m_pSettingSheet;
    m_pSettingSheet = nullptr;
    sheet->DestroyWindow();
  }
  CFrameWnd::OnEndSession(bEnding);
}

void CMainFrame::OnDestroy() {
  if (m_hTerminate != nullptr) SetEvent(m_hTerminate);
  // What the threads use goes with the frame: they leave first.
  m_bThreadsLeft = JoinPollThreads();
  // Then the alerts they raised: no channel thread may outlive the program.
  m_bThreadsLeft = JoinAlertThreads() && m_bThreadsLeft;
  // The dialogs are owned windows: they go with the frame and delete
  // themselves, so the frame forgets them here and deletes none.
  for (CWnd*& dialog : m_pKind6Dialogs) dialog = nullptr;
  // The sheet has no owner window: it is closed here, and deletes itself.
  if (CWnd* sheet = std::exchange(m_pSettingSheet, nullptr)) sheet->DestroyWindow();
  CFrameWnd::OnDestroy();
}

void CMainFrame::PostNcDestroy() {
  if (g_pMainFrame == this) g_pMainFrame = nullptr;
  if (g_hMainWnd == m_hWnd || g_hMainWnd == nullptr) g_hMainWnd = nullptr;
  // A thread still inside a pass past the bound keeps the frame it uses:
  // the process is ending, and freed memory under it would be worse.
  if (m_bThreadsLeft) CFrameWnd::PostNcDestroy();
}

BOOL CMainFrame::SenderMayChangeAgent() {
  MESSAGE_SENDER sender{};
  if (!GetMessageSender(&sender)) return TRUE;  // called directly by this thread
  if (sender.dwProcessId == GetCurrentProcessId()) return TRUE;
  return (sender.dwRights & (SENDER_ADMINISTRATOR | SENDER_SAME_ACCOUNT)) != 0;
}

BOOL CMainFrame::SenderIsThisProcess() {
  MESSAGE_SENDER sender{};
  if (!GetMessageSender(&sender)) return TRUE;
  return sender.dwProcessId == GetCurrentProcessId();
}

LRESULT CMainFrame::OnCloseRequest(WPARAM, LPARAM) {
  if (!SenderMayChangeAgent()) return 0;
  HWND main = g_hMainWnd != nullptr ? g_hMainWnd : m_hWnd;
  ::SendMessageA(main, WM_CLOSE, 0, 0);
  return 0;
}

LRESULT CMainFrame::OnChangeSettings(WPARAM, LPARAM lParam) {
  if (lParam == kChangeSettingsCode && SenderMayChangeAgent()) OpenSettingSheet();
  return 0;
}

void CMainFrame::OpenSettingSheet() {
  // One sheet at a time: a second request brings it forward.
  if (m_pSettingSheet != nullptr) {
    m_pSettingSheet->SetForegroundWindow();
    return;
  }
  auto* sheet = new CSettingSheet(kSettingsCaption, this, 0);
  m_pSettingSheet = sheet;
  if (!sheet->CreateModeless(kSettingSheetKind, 0)) {
    m_pSettingSheet = nullptr;
    if (sheet->m_hWnd == nullptr) delete sheet;  // a made window deletes its own object
  }
}

LRESULT CMainFrame::ShowLocalAlert(WPARAM wParam, LPARAM lParam) {
  // lParam points to the alert's text in the sender: only ours is readable.
  if (!SenderIsThisProcess() || lParam == 0) return 0;
  LocalAlertInfo info;
  std::memcpy(&info, reinterpret_cast<const void*>(lParam), sizeof info);
  // Read once for this alert: a change on the settings page counts from
  // the next one.
  CAlertParameters parameters;
  parameters.Open();
  DWORD bits = 0;
  if (parameters.GetEnableLocalAlertMsgFlag(&bits) != 0) bits = DefaultLocalAlertBits(PresenceProbes());
  parameters.Close();
  LocalAlertTarget target;
  target.frame = this;
  target.guards = m_dwGuards;
  target.kind6_dialogs = m_pKind6Dialogs;
  ShowLocalAlertMessage(target, static_cast<DWORD>(wParam), info, bits);
  return 0;
}

LRESULT CMainFrame::PollNow(WPARAM wParam, LPARAM) {
  int family = PollFamilyOfReason(wParam);
  if (family >= 0) SignalFamily(family);
  return 0;
}

LRESULT CMainFrame::OnPowerBroadcast(WPARAM wParam, LPARAM) {
  LONG op = 0;
  switch (wParam) {
    case PBT_APMQUERYSUSPEND:
    case PBT_APMQUERYSTANDBY: op = 2; break;
    case PBT_APMQUERYSUSPENDFAILED:
    case PBT_APMQUERYSTANDBYFAILED:
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND:
    case PBT_APMRESUMESTANDBY: op = 3; break;
    default: return 0;
  }
  if (g_pfnCHCIRequest != nullptr) g_pfnCHCIRequest(op, 0, 0, 0, nullptr, nullptr);
  bool resume = wParam == PBT_APMRESUMECRITICAL || wParam == PBT_APMRESUMESUSPEND || wParam == PBT_APMRESUMESTANDBY;
  if (resume && !IsWindowsNt()) StartSnmpAgent();
  return 0;
}

void CMainFrame::StartSnmpAgent() {
  CProbeScope scope;
  // 1: no process list to tell; starting a second agent is worse.
  if (scope.FindProcessId("SNMP.EXE") != 0) return;
  // By its full path: never a program of that name elsewhere on the path.
  char folder[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) return;
  std::string command = std::string(folder) + "\\SNMP.EXE";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(command.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP | CREATE_NEW_CONSOLE, nullptr, nullptr,
                      &startup, &process))
    return;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

LRESULT CMainFrame::OnAlertWindowClosed(WPARAM wParam, LPARAM lParam) {
  DWORD unit = static_cast<DWORD>(lParam);
  DWORD byte_mask = ~(0xFFu << (8 * (unit % 4)));
  // The alerts take the guards atomically; so are they released.
  auto guard = [this](int kind) { return std::atomic_ref<DWORD>(m_dwGuards[kind - 1]); };
  switch (wParam) {
    case 1: guard(1).store(0); break;
    case 2:
    case 3:
    case 4:
    case 8: guard(static_cast<int>(wParam)).fetch_and(~unit); break;
    case 5: guard(5).fetch_and(byte_mask); break;
    case 6:
      // Eight dialogs: a forged unit beyond them changes nothing.
      if (unit >= 8) break;
      std::atomic_ref<CWnd*>(m_pKind6Dialogs[unit]).store(nullptr);
      guard(6).fetch_and(byte_mask);
      break;
    case 20: m_pSettingSheet = nullptr; break;
    default: break;
  }
  return 0;
}

void CMainFrame::OnAppAbout() {
  CAboutDialog about;
  about.DoModal();
}
