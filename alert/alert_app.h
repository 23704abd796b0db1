// The alert program's application object: start-up, help routing and
// shut-down.
#pragma once

#include <windows.h>

#include <cstddef>

#include "mfc_app.h"
#include "service_helper.h"

inline constexpr char kInstanceEvent[] = "EVENT: TORVELIN IS ALREADY RUNNING";
inline constexpr char kHelpFileName[] = "Orbdoc3.hlp";
inline constexpr char kHelpPipeName[] = "\\\\.\\pipe\\PIPE_QUANDREL_SEND";

// The help call the tray program shows: 268 bytes on its pipe.
#pragma pack(push, 1)
struct HelpRequest {
  DWORD type;  // 0: help
  DWORD data;
  DWORD command;
  char file[256];
};
#pragma pack(pop)
static_assert(sizeof(HelpRequest) == 268, "HelpRequest is 268 bytes");
static_assert(offsetof(HelpRequest, file) == 12, "the file name at 12");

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
