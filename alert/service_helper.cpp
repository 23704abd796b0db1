/*
 * Runs the alert program as a service and reports its state. Start makes a thread that enters the
 * NT dispatcher or, on Windows 9x, goes straight in; both routes meet in RunService, which makes
 * the named termination event, reports running and waits on it. Stop and WaitForServiceStart reach
 * that event by its name alone. On NT the control handler runs on another thread than RunService,
 * so the two share m_status under m_statusLock.
 */
#include "service_helper.h"

#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "program_globals.h"

namespace {

// The last try is not followed by a sleep, so 120 tries a second apart wait about 119 seconds.
constexpr int kStartTries = 120;
constexpr DWORD kStartTryMs = 1000;
constexpr DWORD kOtherServicePollMs = 1000;
constexpr int kOtherServicePolls = 60;  // a minute, then given up

// On NT this thread stays in the dispatcher, which calls ServiceMain on a thread of its own; on 9x
// this same thread runs the service.
DWORD WINAPI ServiceThreadEntry(LPVOID) {
  CServiceHelper& helper = TheServiceHelper();
  return IsWindowsNt() ? helper.NtDispatcherThread() : helper.Win9xServiceThread();
}

void WINAPI ServiceMainEntry(DWORD argc, LPSTR* argv) { TheServiceHelper().ServiceMain(argc, argv); }

void WINAPI ServiceCtrlHandlerEntry(DWORD control) { TheServiceHelper().ServiceCtrlHandler(control); }

}  // namespace

CServiceHelper::CServiceHelper(LPCSTR name) {
  std::snprintf(m_szName, sizeof m_szName, "%s", name);
  // Both sides must build the same name: "TORVELIN" gives "TORVELIN_SERVICE_TERMINATION". A name
  // cut to 63 characters plus the suffix's 20 still fits the 96 bytes.
  std::snprintf(m_szTermination, sizeof m_szTermination, "%s%s", m_szName, kTerminationSuffix);
  m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_version.dwOSVersionInfoSize = sizeof m_version;
  GetVersionExA(&m_version);
  // Fails quietly on 9x and for other users; only the other-service calls use it.
  m_hManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
}

CServiceHelper::~CServiceHelper() {
  if (m_hManager != nullptr) CloseServiceHandle(m_hManager);
  if (m_hStopRequested != nullptr) CloseHandle(m_hStopRequested);
}

BOOL CServiceHelper::Start() {
  if (m_version.dwPlatformId != VER_PLATFORM_WIN32_NT && m_version.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS)
    return FALSE;
  HANDLE thread = CreateThread(nullptr, 0, ServiceThreadEntry, nullptr, 0, nullptr);
  if (thread == nullptr) return FALSE;
  // Closing the handle leaves the thread running. TRUE means just that the thread was made;
  // WaitForServiceStart tells when the service is up.
  CloseHandle(thread);
  Sleep(0);
  return TRUE;
}

BOOL CServiceHelper::Stop() {
  // With the name in use this opens the service's own event. With no service there, a new event is
  // made, set and gone at the close, without effect.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, m_szTermination);
  if (event != nullptr) {
    SetEvent(event);
    Sleep(0);
    CloseHandle(event);
  }
  return TRUE;
}

BOOL CServiceHelper::WaitForServiceStart() {
  for (int i = 0; i < kStartTries; ++i) {
    // The open is a test of existence: RunService makes the event just before it reports running,
    // so TRUE can come slightly ahead of that report.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, m_szTermination);
    if (event != nullptr) {
      CloseHandle(event);
      return TRUE;
    }
    if (i + 1 < kStartTries) Sleep(kStartTryMs);
  }
  return FALSE;
}

void CServiceHelper::SetStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
  std::lock_guard<std::mutex> hold(m_statusLock);
  SetStatusLocked(state, exit_code, wait_hint);
}

// The caller must hold m_statusLock. The mutex is not recursive, so calling SetStatus from under
// the lock would deadlock.
void CServiceHelper::SetStatusLocked(DWORD state, DWORD exit_code, DWORD wait_hint) {
  m_status.dwCurrentState = state;
  // The machine's shutdown is a stop too, so the program ends cleanly then.
  m_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  m_status.dwWin32ExitCode = exit_code;
  m_status.dwServiceSpecificExitCode = 0;
  m_status.dwWaitHint = wait_hint;
  // Pending reports take rising numbers, settled ones 0. On NT a normal start sends 1 from
  // ServiceMain, 2 from RunService, then 0 for running; the first stop report gets 3.
  m_status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : m_dwCheckPoint++;
  if (m_version.dwPlatformId != VER_PLATFORM_WIN32_NT || g_bDebugMode) return;
  if (!SetServiceStatus(m_hStatus, &m_status)) ReportServiceError("SetServiceStatus");
}

SERVICE_STATUS CServiceHelper::Status() {
  std::lock_guard<std::mutex> hold(m_statusLock);
  return m_status;
}

void CServiceHelper::ReportServiceError(LPCSTR text) {
  if (g_bDebugMode) return;
  char line[160];
  // The error code is read before the event log calls below can replace it.
  std::snprintf(line, sizeof line, "%s: [Error] %d", m_szName, static_cast<int>(GetLastError()));
  if (m_version.dwPlatformId != VER_PLATFORM_WIN32_NT) return;
  HANDLE source = RegisterEventSourceA(nullptr, m_szName);
  if (source == nullptr) return;
  LPCSTR strings[2] = {line, text};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// Waits one second, then polls up to 60 times, about 61 seconds at most. A failed query or a state
// other than `pending` ends the wait early; the result is 0 in each case.
DWORD CServiceHelper::WaitWhilePending(SC_HANDLE service, DWORD pending) {
  Sleep(kOtherServicePollMs);
  SERVICE_STATUS status{};
  for (int i = 0; i < kOtherServicePolls; ++i) {
    if (!QueryServiceStatus(service, &status) || status.dwCurrentState != pending) break;
    Sleep(kOtherServicePollMs);
  }
  return 0;
}

DWORD CServiceHelper::StopOtherService(LPCSTR name) {
  SC_HANDLE service = m_hManager != nullptr ? OpenServiceA(m_hManager, name, SERVICE_ALL_ACCESS) : nullptr;
  if (service == nullptr) return 5;
  SERVICE_STATUS status{};
  // Waits only if the stop was accepted. A refused one, as for a service that is not running,
  // still returns 0.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) WaitWhilePending(service, SERVICE_STOP_PENDING);
  CloseServiceHandle(service);
  return 0;
}

DWORD CServiceHelper::StartOtherService(LPCSTR name) {
  SC_HANDLE service = m_hManager != nullptr ? OpenServiceA(m_hManager, name, SERVICE_ALL_ACCESS) : nullptr;
  if (service == nullptr) return 5;
  if (StartServiceA(service, 0, nullptr)) WaitWhilePending(service, SERVICE_START_PENDING);
  CloseServiceHandle(service);
  return 0;
}

BOOL CServiceHelper::IsServiceRunning(LPCSTR name) {
  SC_HANDLE service = m_hManager != nullptr ? OpenServiceA(m_hManager, name, SERVICE_QUERY_STATUS) : nullptr;
  if (service == nullptr) return FALSE;
  SERVICE_STATUS status{};
  BOOL running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
  CloseServiceHandle(service);
  return running;
}

DWORD CServiceHelper::Win9xServiceThread() {
  HMODULE kernel = LoadLibraryA("KERNEL32.DLL");
  if (kernel != nullptr) {
    using Register = DWORD(WINAPI*)(DWORD, DWORD);
    // Looked up at run time because only the 9x kernel exports it; a static import would keep the
    // program from loading on NT. The 0 passed to it means the current process.
    auto reg = reinterpret_cast<Register>(reinterpret_cast<void*>(GetProcAddress(kernel, "RegisterServiceProcess")));
    if (reg != nullptr) reg(0, RSP_SIMPLE_SERVICE);
    FreeLibrary(kernel);
  }
  RunService();
  return 1;
}

DWORD CServiceHelper::NtDispatcherThread() {
  SERVICE_TABLE_ENTRYA table[2] = {{m_szName, ServiceMainEntry}, {nullptr, nullptr}};
  // Blocks until the service has stopped, and fails at once when the service manager did not start
  // the process.
  if (!StartServiceCtrlDispatcherA(table)) {
    ReportServiceError("StartServiceCtrlDispatcher failed.");
    return 0;
  }
  return 1;
}

void CServiceHelper::ServiceMain(DWORD argc, LPSTR* argv) {
  // Must come before the first SetStatus, which reports through this handle.
  m_hStatus = RegisterServiceCtrlHandlerA(argc > 0 && argv != nullptr ? argv[0] : m_szName, ServiceCtrlHandlerEntry);
  if (m_hStatus == 0) return;
  SetStatus(SERVICE_START_PENDING, 0, 3000);
  RunService();
}

void CServiceHelper::RunService() {
  SetStatus(SERVICE_START_PENDING, 0, 6000);
  // Made before running is reported: no stop is taken while start is
  // pending.
  if (m_hStopRequested == nullptr) m_hStopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // If the event cannot be made, running is never reported and the state goes from start pending
  // to stopped.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, m_szTermination);
  if (event != nullptr) {
    SetStatus(SERVICE_RUNNING, 0, 0);
    WaitForTermination(event);
    CloseHandle(event);
  }
  SetStatus(SERVICE_STOPPED, 0, 0);
}

void CServiceHelper::WaitForTermination(HANDLE termination) {
  HANDLE both[2] = {termination, m_hStopRequested};
  const DWORD count = m_hStopRequested != nullptr ? 2 : 1;
  // The lowest signaled index wins, so if both events are set the program has already closed and
  // no progress reports are needed.
  if (WaitForMultipleObjects(count, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
  // A stop is pending: the check point rises while the program closes, so
  // the service manager sees a stop under way, not a hung one.
  const DWORD start = GetTickCount();
  while (WaitForSingleObject(termination, kStopReportMs) == WAIT_TIMEOUT) {
    // The unsigned difference stays right when the tick count wraps. Past the bound the reports
    // cease, but the wait for the program's end goes on.
    if (GetTickCount() - start >= kStopBoundMs) {
      WaitForSingleObject(termination, INFINITE);
      return;
    }
    SetStatus(SERVICE_STOP_PENDING, 0, kStopWaitHintMs);
  }
}

void CServiceHelper::ServiceCtrlHandler(DWORD control) {
  // A service that has reported its stop stays stopped: a control that
  // crossed its end, or a stop whose program closed before this report,
  // neither brings it back to pending nor reports on a handle that is gone.
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    {
      // The lock ends with this block, so the callback runs without it and may use Status or
      // SetStatus.
      std::lock_guard<std::mutex> hold(m_statusLock);
      if (m_status.dwCurrentState == SERVICE_STOPPED) return;
      m_status.dwCurrentState = SERVICE_STOP_PENDING;
    }
    if (g_pfnStopCallback != nullptr) g_pfnStopCallback();
    if (m_hStopRequested != nullptr) SetEvent(m_hStopRequested);
  }
  std::lock_guard<std::mutex> hold(m_statusLock);
  // Read again, as the service thread may have reported its stop meanwhile. Other controls, such
  // as an interrogation, come straight here and repeat the present state.
  const DWORD state = m_status.dwCurrentState;
  if (state == SERVICE_STOPPED) return;
  SetStatusLocked(state, 0, state == SERVICE_STOP_PENDING ? kStopWaitHintMs : 0);
}

BOOL CallerMayChangeAgent() {
  // Windows 9x has no service manager to ask, so there the answer is TRUE.
  if (!IsWindowsNt()) return TRUE;
  // Only administrators and the system account get the whole service
  // manager: the real check of the caller's rights.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return FALSE;
  CloseServiceHandle(manager);
  return TRUE;
}
