#include "alert_app.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "library_binding.h"
#include "main_frame.h"
#include "program_globals.h"

namespace {

// A stop that came before the frame could hear it, and whether the frame
// is there to hear one: whichever side comes second posts the close.
std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_frame_ready{false};

CAlertApp* g_app = nullptr;

void PostClose() { PostMessageA(HWND_BROADCAST, RegisterWindowMessageA(kCloseMessageText), 0, 0); }

void ShowLibraryError() {
  char text[256] = {};
  if (LoadStringA(nullptr, kLibraryNotLoadedMessage, text, sizeof text) <= 0)
    std::snprintf(text, sizeof text, "ERROR: KAVRIM.DLL could not be loaded.");
  MessageBoxA(nullptr, text, "Torvelin", MB_OK);
}

}  // namespace

CServiceHelper& TheServiceHelper() { return g_app->m_service; }

void BroadcastCloseRequest() {
  g_stop_requested = true;
  if (g_frame_ready) PostClose();
}

void ActOnEarlyStop() {
  g_frame_ready = true;
  if (g_stop_requested) PostClose();
}

CAlertApp::CAlertApp() : CWinApp("Torvelin") {
  g_app = this;
  std::free(const_cast<char*>(m_pszHelpFilePath));
  m_pszHelpFilePath = strdup(kHelpFileName);
}

BOOL CAlertApp::InitInstance() {
  g_OsVersion.dwOSVersionInfoSize = sizeof g_OsVersion;
  if (!GetVersionExA(&g_OsVersion)) return FALSE;
  m_nCmdShow = SW_HIDE;
  m_hInstanceEvent = nullptr;
  g_bSessionEnding = FALSE;
  g_hMainWnd = nullptr;

  BOOL run = TRUE;
  ParseAlertCommandLine(m_lpCmdLine, run);
  if (!run) return FALSE;

  m_hInstanceEvent = CreateEventA(nullptr, TRUE, FALSE, kInstanceEvent);
  if (m_hInstanceEvent == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (m_hInstanceEvent != nullptr) CloseHandle(m_hInstanceEvent);
    m_hInstanceEvent = nullptr;
    return FALSE;
  }

  g_hDmiResponseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  // Set before the service thread runs, so that no stop finds it unset.
  g_pfnStopCallback = BroadcastCloseRequest;
  if (!g_bDebugMode && !m_service.Start()) return FALSE;

  if (IsWindowsNt() && g_OsVersion.dwMajorVersion >= 4) {
    // Off for every thread of the program (-1), not only this one.
    if (HMODULE imm = GetModuleHandleA("imm32.dll")) {
      using DisableIme = BOOL(WINAPI*)(DWORD);
      if (auto disable = reinterpret_cast<DisableIme>(reinterpret_cast<void*>(GetProcAddress(imm, "ImmDisableIme")))) disable(0xFFFFFFFF);
    }
  }

  if (!g_bDebugMode && !m_service.WaitForServiceStart()) return FALSE;

  HciBinding binding = LoadHciLibrary(m_hHciLibrary);
  if (binding == HciBinding::kNotLoaded) {
    ShowLibraryError();
    return FALSE;
  }
  if (binding != HciBinding::kBound) return FALSE;
  if (!HciVersionMatches()) {
    ShowLibraryError();
    return FALSE;
  }

  auto* frame = new CMainFrame;
  if (!frame->IsCreated()) {
    delete frame;
    return FALSE;
  }
  m_pMainWnd = frame;
  frame->ShowWindow(g_bDebugMode ? SW_SHOWNORMAL : m_nCmdShow);
  frame->UpdateWindow();
  g_hMainWnd = frame->m_hWnd;
  g_pMainFrame = frame;
  ActOnEarlyStop();
  return TRUE;
}

int CAlertApp::ExitInstance() {
  if (g_bSessionEnding.exchange(FALSE)) return 5;
  // Only the running instance may end the service: a second one, or a /C
  // or /L run, leaves the first alone.
  if (m_hInstanceEvent != nullptr) {
    m_service.Stop();
    HANDLE terminate = CreateEventA(nullptr, TRUE, FALSE, kTerminateThreadsEvent);
    if (terminate != nullptr) {
      PulseEvent(terminate);
      Sleep(0);
      CloseHandle(terminate);
    }
    SetEvent(m_hInstanceEvent);
    Sleep(0);
    CloseHandle(m_hInstanceEvent);
    m_hInstanceEvent = nullptr;
    // The frame's object went with its window (the class library's frame
    // deletes itself); one still here had no window to lose.
    if (g_pMainFrame != nullptr && g_pMainFrame->m_hWnd != nullptr) g_pMainFrame->DestroyWindow();
  }
  if (m_hHciLibrary != nullptr) {
    FreeLibrary(m_hHciLibrary);
    m_hHciLibrary = nullptr;
  }
  if (g_hDmiResponseEvent != nullptr) {
    CloseHandle(g_hDmiResponseEvent);
    g_hDmiResponseEvent = nullptr;
  }
  return CWinApp::ExitInstance();
}

void CAlertApp::WinHelp(DWORD_PTR dwData, UINT nCmd) {
  // The tray program shows help on the user's desktop, which a service cannot reach.
  CNamedPipe pipe(kTrayPipeName, kTrayPipeBufferSize);
  if (!pipe.Start(FALSE)) {
    // No tray program to show it: the platform's own help.
    CWinApp::WinHelp(dwData, nCmd);
    return;
  }
  HelpRequest request{};
  request.type = kPipeHelpRequest;
  request.data = static_cast<std::uint32_t>(dwData);
  request.command = nCmd;
  // The name keeps its terminating zero.
  std::snprintf(request.file, sizeof request.file, "%s", m_pszHelpFilePath != nullptr ? m_pszHelpFilePath : "");
  DWORD written = 0;
  pipe.Write(&request, sizeof request, &written);
  pipe.Close();
}
