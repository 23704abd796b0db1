#include "admin_helper_app.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "tray_dialog.h"
#include "wmi_report.h"

OSVERSIONINFOA g_TrayOsVersion{};

namespace {

// One report at a time: the request's texts are kept for the report that
// is being built.
std::mutex& ReportLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

struct WmiRequestTexts {
  CString keyword, argument, array_name;
} g_wmiRequest;

// A field of the request up to its first zero, never past its end.
CString Field(const char* at, std::size_t size) { return CString(at, static_cast<int>(strnlen(at, size))); }

// The text goes in pieces the channel carries: the Windows 9x channel takes
// no message longer than its buffer less its length word, and a longer
// report would never arrive.
void WriteReport(CNamedPipe* connection, const std::string& text) {
  DWORD n = 0;
  WmiReportReplyLength length = static_cast<WmiReportReplyLength>(text.size() + 1);
  if (!connection->Write(&length, sizeof length, &n)) return;
  const DWORD piece = connection->BufferSize() > 4 ? connection->BufferSize() - 4 : 1;
  for (DWORD at = 0; at < length;) {
    DWORD size = length - at < piece ? length - at : piece;
    if (!connection->Write(text.c_str() + at, size, &n)) return;
    at += size;
  }
}

}  // namespace

BOOL IsUserAdministrator() {
  if (g_TrayOsVersion.dwPlatformId != VER_PLATFORM_WIN32_NT) return TRUE;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
  BOOL admin = FALSE;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenGroups, nullptr, 0, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    auto* groups = static_cast<TOKEN_GROUPS*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (groups != nullptr && GetTokenInformation(token, TokenGroups, groups, size, &size) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
      for (DWORD i = 0; i < groups->GroupCount && !admin; ++i)
        if (EqualSid(groups->Groups[i].Sid, admins)) admin = TRUE;
      FreeSid(admins);
    }
    if (groups != nullptr) HeapFree(GetProcessHeap(), 0, groups);
  }
  CloseHandle(token);
  return admin;
}

void SignalTrayClose() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kTrayCloseEventName);
  if (event == nullptr) return;
  SetEvent(event);
  CloseHandle(event);
}

void WINAPI OnPipeRequest(void* message, CNamedPipe* connection) {
  const auto* bytes = static_cast<const std::uint8_t*>(message);
  DWORD count = connection->LastCount();
  if (count < sizeof(std::uint32_t)) return;
  std::uint32_t type;
  std::memcpy(&type, bytes, sizeof type);
  switch (type) {
    case kPipeHelpRequest: {
      // Only a whole request: one cut short names a file its sender never meant.
      if (count < sizeof(HelpRequest)) return;
      const auto* help = reinterpret_cast<const HelpRequest*>(bytes);
      char file[sizeof help->file + 1] = {};
      std::memcpy(file, help->file, sizeof help->file);
      WinHelpA(GetDesktopWindow(), file, help->command, help->data);
      break;
    }
    case kPipeAdminQuery: {
      IsAdminReply reply{1, static_cast<std::uint8_t>(IsUserAdministrator() ? 1 : 0), {0, 0, 0}};
      DWORD n = 0;
      connection->Write(&reply, sizeof reply, &n);
      break;
    }
    case kPipeCloseRequest:
      // Any client may ask: the tray program has nothing to guard but its icon.
      SignalTrayClose();
      break;
    case kPipeWmiReportRequest: {
      std::lock_guard guard(ReportLock());
      const auto* request = reinterpret_cast<const WmiReportRequest*>(bytes);
      DWORD size = connection->BufferSize();
      g_wmiRequest.keyword = count > offsetof(WmiReportRequest, keyword) ? Field(request->keyword, 100) : "";
      g_wmiRequest.argument = count > offsetof(WmiReportRequest, argument) ? Field(request->argument, 100) : "";
      g_wmiRequest.array_name = count > offsetof(WmiReportRequest, array_name) && size > 208
                                    ? Field(request->array_name, size - 208)
                                    : "";
      WriteReport(connection, BuildWmiReport(g_wmiRequest.keyword, g_wmiRequest.argument, g_wmiRequest.array_name));
      break;
    }
    default:
      break;
  }
}

DWORD WINAPI StopMutexWatchThread(LPVOID) {
  for (;;) {
    Sleep(1000);
    HANDLE stop = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kStopTrayMutexName);
    if (stop != nullptr) {
      CloseHandle(stop);
      SignalTrayClose();
      return 0;
    }
  }
}

CAdminHelperApp::CAdminHelperApp() : CWinApp("Zophiret") {
  std::free(const_cast<char*>(m_pszHelpFilePath));
  m_pszHelpFilePath = strdup(kTrayHelpFileName);
}

BOOL CAdminHelperApp::InitInstance() {
  m_osVersion.dwOSVersionInfoSize = sizeof m_osVersion;
  GetVersionExA(&m_osVersion);
  g_TrayOsVersion = m_osVersion;
  if (IsUserAdministrator()) m_hAdminMutex = CreateMutexA(nullptr, FALSE, kAdminMutexName);
  auto* pipe = new CNamedPipe(kTrayPipeName, kTrayPipeBufferSize);
  pipe->SetCallback(OnPipeRequest);
  pipe->Start(TRUE);
  HANDLE watch = ::CreateThread(nullptr, 0, StopMutexWatchThread, nullptr, 0, nullptr);
  if (watch != nullptr) CloseHandle(watch);
  auto* dialog = new CTrayDialog();
  m_pMainWnd = dialog;
  dialog->DoModal();
  m_pMainWnd = nullptr;
  // The server's threads are gone before its object and the callback's data.
  pipe->Close();
  delete dialog;
  delete pipe;
  return TRUE;
}

int CAdminHelperApp::ExitInstance() {
  if (m_hAdminMutex != nullptr) CloseHandle(m_hAdminMutex);
  m_hAdminMutex = nullptr;
  return CWinApp::ExitInstance();
}
