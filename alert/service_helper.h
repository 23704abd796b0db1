// The layer that makes the alert program a service: of the service control
// manager on Windows NT, a registered service process on Windows 9x.
#pragma once

#include <windows.h>

inline constexpr char kAlertServiceName[] = "TORVELIN";
inline constexpr char kTerminationSuffix[] = "_SERVICE_TERMINATION";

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

  char m_szName[64] = {};
  char m_szTermination[96] = {};
  SC_HANDLE m_hManager = nullptr;
  SERVICE_STATUS_HANDLE m_hStatus = 0;
  DWORD m_dwCheckPoint = 1;
  OSVERSIONINFOA m_version{};
};

// The one helper of the process (the application's).
CServiceHelper& TheServiceHelper();
