// The layer that makes the alert program a service: of the service control
// manager on Windows NT, a registered service process on Windows 9x.
#pragma once

#include <windows.h>

#include <mutex>

inline constexpr char kAlertServiceName[] = "TORVELIN";
inline constexpr char kTerminationSuffix[] = "_SERVICE_TERMINATION";

// While a stop is pending the service reports progress this often, each
// report promising the next within its wait hint; for at most the stop's
// bound (the frame's bounded joins, with room), after which a stop that has
// not ended is shown as hung.
inline constexpr DWORD kStopReportMs = 1000;
inline constexpr DWORD kStopWaitHintMs = 3000;
inline constexpr DWORD kStopBoundMs = 120000;

class CServiceHelper {
 public:
  explicit CServiceHelper(LPCSTR name);
  ~CServiceHelper();
  CServiceHelper(const CServiceHelper&) = delete;
  CServiceHelper& operator=(const CServiceHelper&) = delete;

  // Starts the service thread; FALSE on an unknown platform or failure.
  BOOL Start();
  // Sets the termination event, which ends the service.
  BOOL Stop();
  // TRUE once the service thread has made the termination event.
  BOOL WaitForServiceStart();
  void SetStatus(DWORD state, DWORD exit_code, DWORD wait_hint);
  // The status last reported.
  SERVICE_STATUS Status();
  void ReportServiceError(LPCSTR text);

  // For the settings pages: 0, or 5 when the service cannot be opened; a
  // service that stays pending is given up on after a minute.
  DWORD StopOtherService(LPCSTR name);
  DWORD StartOtherService(LPCSTR name);
  BOOL IsServiceRunning(LPCSTR name);

  // The service thread's steps.
  DWORD Win9xServiceThread();
  DWORD NtDispatcherThread();
  void ServiceMain(DWORD argc, LPSTR* argv);
  void ServiceCtrlHandler(DWORD control);
  void RunService();

  const char* TerminationEventName() const { return m_szTermination; }
  SERVICE_STATUS m_status{};

 private:
  DWORD WaitWhilePending(SC_HANDLE service, DWORD pending);
  void SetStatusLocked(DWORD state, DWORD exit_code, DWORD wait_hint);
  void WaitForTermination(HANDLE termination);

  char m_szName[64] = {};
  char m_szTermination[96] = {};
  SC_HANDLE m_hManager = nullptr;
  SERVICE_STATUS_HANDLE m_hStatus = 0;
  DWORD m_dwCheckPoint = 1;
  OSVERSIONINFOA m_version{};
  // The handler (on the dispatcher's thread) and the service thread both
  // report.
  std::mutex m_statusLock;
  // Set by the handler at a stop; the service thread then reports progress.
  HANDLE m_hStopRequested = nullptr;
};

// The one helper of the process (the application's).
CServiceHelper& TheServiceHelper();
