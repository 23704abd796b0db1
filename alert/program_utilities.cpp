/*
 * Answers questions about the system through Win32 calls and about the machine through the
 * library's request function, whose pointer is tested before each use because the library may not
 * be bound. The process checks share one snapshot walk, and the OS checks build on GetPlatformId.
 * Platform, OS kind and the portable answer are cached for the whole process, whichever
 * CProbeScope asks. The time functions at the end convert between the machine's local clock and
 * seconds since 1970, and GetHoodRemovedTime relies on the first of them.
 */
#include "program_utilities.h"

#include <tlhelp32.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "library_binding.h"
#include "local_alerts.h"
#include "service_helper.h"

namespace {

// Writers store `value` before they set `asked`, so a thread that sees `asked` true reads a
// finished value. Two threads may both compute the answer at first; each then stores its own.
template <class T>
struct Cache {
  std::atomic<bool> asked{false};
  std::atomic<T> value{};
};

Cache<DWORD> g_platform;
Cache<DWORD> g_os_kind;
Cache<DWORD> g_os_version;
Cache<BOOL> g_portable;

constexpr LONG kClassSecurity = 14;
constexpr LONG kClassHoodRemoval = 27;

// "SNMP", and "%s is not active.", "... without ..." and "... with ..." the
// maker's extensions.
constexpr UINT kSnmpName = 5200;
constexpr UINT kSnmpNotActive = 5202;
constexpr UINT kSnmpWithoutExtension = 5203;
constexpr UINT kSnmpWithExtension = 5204;

using SnapshotFunction = HANDLE(WINAPI*)(DWORD, DWORD);
using ProcessWalkFunction = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32);

// Walks the process snapshot with the entry points looked up by name (they
// are missing on Windows NT 4); false when there are none.
template <class Visit>
bool WalkProcesses(Visit&& visit) {
  // Taken with LoadLibrary and released at the end, so the module's reference count comes out
  // unchanged.
  HMODULE kernel = LoadLibraryA("KERNEL32.DLL");
  if (kernel == nullptr) return false;
  auto snapshot = reinterpret_cast<SnapshotFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "CreateToolhelp32Snapshot")));
  auto first = reinterpret_cast<ProcessWalkFunction>(reinterpret_cast<void*>(GetProcAddress(kernel, "Process32First")));
  auto next = reinterpret_cast<ProcessWalkFunction>(reinterpret_cast<void*>(GetProcAddress(kernel, "Process32Next")));
  bool available = snapshot != nullptr && first != nullptr && next != nullptr;
  if (available) {
    HANDLE handle = snapshot(TH32CS_SNAPPROCESS, 0);
    if (handle != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32 entry{};
      // Process32First fails unless the size is set beforehand.
      entry.dwSize = sizeof entry;
      // The walk ends with the list or as soon as `visit` returns true.
      for (BOOL more = first(handle, &entry); more && !visit(entry); more = next(handle, &entry)) {
      }
      CloseHandle(handle);
    }
  }
  FreeLibrary(kernel);
  // Tells whether the entry points exist, not whether the snapshot worked: a failed snapshot looks
  // like an empty process list.
  return available;
}

}  // namespace

bool FileNameIs(LPCSTR path, LPCSTR name) {
  if (path == nullptr || name == nullptr) return false;
  // Ends up just past the last separator, so C:\WINNT\snmp.exe is compared from snmp.exe on.
  const char* file = path;
  for (const char* at = path; *at != '\0'; ++at)
    if (*at == '\\' || *at == '/' || *at == ':') file = at + 1;
  for (; *file != '\0' && *name != '\0'; ++file, ++name)
    if (std::tolower(static_cast<unsigned char>(*file)) != std::tolower(static_cast<unsigned char>(*name))) return false;
  // Both must end together, or a name that is merely the start of the other would match.
  return *file == '\0' && *name == '\0';
}

DWORD CProbeScope::GetPlatformId() {
  if (!g_platform.asked) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // A failed call leaves `asked` false, so the next caller tries again; until one succeeds the
    // result is 0.
    if (GetVersionExA(&info)) {
      g_platform.value = info.dwPlatformId;
      g_platform.asked = true;
    }
  }
  return g_platform.value;
}

BOOL CProbeScope::HasDefaultPrinter() {
  PRINTDLGA dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.Flags = PD_RETURNDEFAULT | PD_NOSELECTION | PD_NOPAGENUMS | PD_HIDEPRINTTOFILE;
  if (!PrintDlgA(&dialog)) return FALSE;
  // PrintDlg allocates both blocks and leaves them to the caller, who needs only the fact that
  // they could be made.
  GlobalFree(dialog.hDevMode);
  GlobalFree(dialog.hDevNames);
  return TRUE;
}

DWORD CProbeScope::GetOsKind(DWORD* version) {
  if (!g_os_kind.asked) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Platform numbers 1 and 2 equal the kinds "other 9x" and "other NT", so they serve as the
    // fallback when the system call below fails.
    DWORD kind = GetPlatformId();
    DWORD number = 0;
    if (GetVersionExA(&info)) {
      // Version 4.10 becomes 410 and 3.51 becomes 351.
      number = info.dwMajorVersion * 100 + info.dwMinorVersion;
      if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        kind = number == 410 ? 2 : 1;
      } else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        kind = number == 351 ? 3 : number == 400 ? 4 : number == 500 ? 5 : 2;
      }
    }
    g_os_version.value = number;
    g_os_kind.value = kind;
    g_os_kind.asked = true;
  }
  if (version != nullptr) *version = g_os_version.value;
  return g_os_kind.value;
}

BOOL CProbeScope::IsAdminMutexPresent() {
  DWORD version = 0;
  if (GetPlatformId() != VER_PLATFORM_WIN32_NT) return TRUE;
  GetOsKind(&version);
  if (version == 351) return TRUE;
  return MutexExists(kAdminMutexName);
}

BOOL CProbeScope::IsPortableSystem() {
  if (!g_portable.asked) {
    BYTE record[249] = {};
    // An unbound library or a failed request gives FALSE, and that answer is cached too, so the
    // first call must come after the library is bound.
    g_portable.value = g_pfnCHCIRequest != nullptr &&
                       g_pfnCHCIRequest(0, kClassSecurity, 0, sizeof record, nullptr, record) == 0 && record[44] == 2;
    g_portable.asked = true;
  }
  return g_portable.value;
}

BOOL CProbeScope::HasCimExtensionAgent() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents", 0,
                    KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return FALSE;
  // One byte beyond the size passed to the query stays zero and ends the text.
  char text[261] = {};
  DWORD size = 260;
  LONG error = RegQueryValueExA(key, "LumoraAgent", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS && text[0] != '\0';
}

BOOL CProbeScope::IsSnmpAgentRunning() {
  switch (GetPlatformId()) {
    case VER_PLATFORM_WIN32_WINDOWS: return IsProcessRunning("SNMP.EXE");
    case VER_PLATFORM_WIN32_NT: return CServiceHelper(kAlertServiceName).IsServiceRunning("SNMP");
    default: return FALSE;
  }
}

CString CProbeScope::GetSnmpStatusText() {
  CString agent;
  agent.LoadString(kSnmpName);
  // The extension is looked up only when the agent runs; a stopped agent is reported as not active
  // even with the extension registered.
  UINT text = !IsSnmpAgentRunning()      ? kSnmpNotActive
              : HasCimExtensionAgent()   ? kSnmpWithExtension
                                         : kSnmpWithoutExtension;
  return FormatAlertText(text, "s", static_cast<LPCSTR>(agent));
}

CString CProbeScope::GetSystemSerialNumber() {
  // 17 bytes are requested into 18, so the last one ends the string.
  char serial[18] = {};
  if (g_pfnCHCIRequest == nullptr || g_pfnCHCIRequest(0, kClassSecurity, 27, 17, nullptr, serial) != 0) return "";
  return serial;
}

DWORD CProbeScope::GetHoodRemovedTime(std::time_t* time) {
  BYTE record[7] = {};
  if (time == nullptr || g_pfnCHCIRequest == nullptr ||
      g_pfnCHCIRequest(0, kClassHoodRemoval, 0, sizeof record, nullptr, record) != 0)
    return 7;
  // The year is stored low byte first: 0xCF, 0x07 gives 0x07CF, which is 1999.
  WORD year = static_cast<WORD>(record[0] | record[1] << 8);
  // Month and day are checked here because the conversion would carry a bad day into another
  // month. The time fields are not checked and do carry over.
  if (year < 1900 || record[2] < 1 || record[2] > 12 || record[3] < 1 || record[3] > 31) return 7;
  SYSTEMTIME local{};
  local.wYear = year;
  local.wMonth = record[2];
  local.wDay = record[3];
  local.wHour = record[4];
  local.wMinute = record[5];
  local.wSecond = record[6];
  DWORD seconds = 0;
  if (!MachineLocalTimeToSeconds(local, &seconds)) return 7;
  *time = static_cast<std::time_t>(seconds);
  return 0;
}

DWORD CProbeScope::FindProcessId(LPCSTR name) {
  DWORD id = 0;
  // Returning true stops the walk, so the first match wins; without one `id` stays 0.
  if (!WalkProcesses([&](const PROCESSENTRY32& entry) {
        if (!FileNameIs(entry.szExeFile, name)) return false;
        id = entry.th32ProcessID;
        return true;
      }))
    return 1;
  return id;
}

BOOL CProbeScope::IsProcessRunning(LPCSTR name) {
  bool found = false;
  // The assignment is also the stop signal. Without process snapshots the visitor never runs and
  // the answer is FALSE.
  WalkProcesses([&](const PROCESSENTRY32& entry) { return found = FileNameIs(entry.szExeFile, name); });
  return found;
}

BOOL CProbeScope::MutexExists(LPCSTR name) {
  HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
  if (mutex == nullptr) return FALSE;
  // An open handle would keep the mutex alive after its owner has gone and make later checks
  // succeed.
  CloseHandle(mutex);
  return TRUE;
}

namespace {

// FILETIME counts units of 100 nanoseconds from 1601; the next constant is the distance from there
// to 1970.
constexpr uint64_t kFileTimePerSecond = 10000000;
constexpr uint64_t kFileTime1970 = 11644473600ull * kFileTimePerSecond;

// Days from 1 January 1970 to the first of the month (month 1..12).
int64_t DaysToMonth(int64_t year, unsigned month) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t of_era = year - era * 400;
  // Days from 1 March to the first of the month: April gives (153 + 2) / 5 = 31, May (306 + 2) / 5
  // = 61.
  const int64_t of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  // 400 years have 146097 days, and 719468 is the day number of 1 January 1970. For March 2000,
  // era is 5 and of_cycle 0: 730485 - 719468 = 11017.
  return era * 146097 + of_cycle - 719468;
}

}  // namespace

bool MachineLocalTimeToSeconds(const SYSTEMTIME& local, DWORD* seconds) {
  if (seconds == nullptr || local.wMonth < 1 || local.wMonth > 12) return false;
  const int64_t days = DaysToMonth(local.wYear, local.wMonth) + local.wDay - 1;
  const int64_t since_1970 = days * 86400 + local.wHour * 3600 + local.wMinute * 60 + local.wSecond;
  // Must come before the cast to unsigned below, which would turn a negative count into a huge
  // one.
  if (since_1970 < 0) return false;
  const uint64_t local_time = kFileTime1970 + static_cast<uint64_t>(since_1970) * kFileTimePerSecond;
  FILETIME in{static_cast<DWORD>(local_time), static_cast<DWORD>(local_time >> 32)}, utc{};
  if (!LocalFileTimeToFileTime(&in, &utc)) return false;
  const uint64_t value = uint64_t{utc.dwHighDateTime} << 32 | utc.dwLowDateTime;
  // Checked again because the zone shift can move a time across either limit. The first comparison
  // also keeps the unsigned subtraction from wrapping.
  if (value < kFileTime1970 || (value - kFileTime1970) / kFileTimePerSecond > 0xFFFFFFFFu) return false;
  *seconds = static_cast<DWORD>((value - kFileTime1970) / kFileTimePerSecond);
  return true;
}

bool SecondsToMachineLocalTime(DWORD seconds, SYSTEMTIME* local) {
  // Widened before multiplying: in 32 bits the product would overflow from 430 seconds on.
  const uint64_t value = kFileTime1970 + uint64_t{seconds} * kFileTimePerSecond;
  FILETIME utc{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)}, in_zone{};
  return local != nullptr && FileTimeToLocalFileTime(&utc, &in_zone) && FileTimeToSystemTime(&in_zone, local);
}
