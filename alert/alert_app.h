// The alert program's application object: start-up, help routing and
// shut-down.
#pragma once

#include <windows.h>

#include "mfc_app.h"
#include "named_pipe.h"
#include "service_helper.h"

inline constexpr char kInstanceEvent[] = "EVENT: TORVELIN IS ALREADY RUNNING";
inline constexpr char kHelpFileName[] = "Orbdoc3.hlp";

class CAlertApp : public CWinApp {
 public:
  CAlertApp();

  BOOL InitInstance() override;
  int ExitInstance() override;
  void WinHelp(DWORD_PTR dwData, UINT nCmd = HELP_CONTEXT) override;

  CServiceHelper m_service{kAlertServiceName};
  HANDLE m_hInstanceEvent = nullptr;
  HMODULE m_hHciLibrary = nullptr;
};

// The stop callback: asks the frame to close; a stop before the frame
// exists is kept until it does.
void BroadcastCloseRequest();
// Start-up calls it once the frame is there.
void ActOnEarlyStop();
