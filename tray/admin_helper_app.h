// The tray program's application object: the administrator check and its
// mutex, the message channel's server and what it answers, and the watch
// for the outside program's stop mutex.
#pragma once

#include <windows.h>

#include "mfc_app.h"
#include "mfc_string.h"
#include "named_pipe.h"

inline constexpr char kAdminMutexName[] = "IsAdminMutex";
inline constexpr char kTrayCloseEventName[] = "QUANDREL_CLOSE_EVENT";
inline constexpr char kStopTrayMutexName[] = "StopZophiretMutex";
inline constexpr char kTrayHelpFileName[] = "Orbdoc3.hlp";

// TRUE for a user in the administrators group (always on Windows 9x).
BOOL IsUserAdministrator();

// The channel's owner callback: one request, answered on its connection.
void WINAPI OnPipeRequest(void* message, CNamedPipe* connection);

DWORD WINAPI StopMutexWatchThread(LPVOID);

// Sets "QUANDREL_CLOSE_EVENT", creating it when needed.
void SignalTrayClose();

class CAdminHelperApp : public CWinApp {
 public:
  CAdminHelperApp();
  BOOL InitInstance() override;
  int ExitInstance() override;

  OSVERSIONINFOA m_osVersion{};
  HANDLE m_hAdminMutex = nullptr;
};

extern OSVERSIONINFOA g_TrayOsVersion;
