/*
 * Keeps the alert program's settings and last known hardware state in the registry, and fills in
 * whatever is absent. Opening the parameters creates the service key and, once per process, seeds
 * it through the bound hardware library. The getters then read a value, fall back to a default or
 * a fresh hardware reading when it is missing or malformed, and in several cases write the result
 * back for the next reader. The parameter methods return 0 for success and 7 for failure, whereas
 * the general key class passes Windows error codes through. The process shares one seeding flag
 * and one pointer to the presence probes.
 */
#include "alert_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "library_binding.h"
#include "program_utilities.h"

namespace {

// Shared by every parameters object in the process, so seeding is not repeated for each object
// that opens the key.
std::atomic<bool> g_seeded{false};
// Stands in while no probes are registered, which keeps the pointer below from ever being null.
CPresenceProbes g_no_probes;
std::atomic<CPresenceProbes*> g_probes{&g_no_probes};

constexpr DWORD kMinimumPoll = 1;
constexpr DWORD kMaximumPoll = 800;
constexpr char kHoodStamp[] = "HoodRemovedTimeStamp";
constexpr char kLocalAlertFlag[] = "EnableLocalAlertMsgFlag";

// Socket 3 gives "MemorySocket3". The byte is promoted to int for %d, and the longest name, for
// socket 255, fits the buffer easily.
CString SocketValueName(BYTE socket) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%d", "MemorySocket", socket);
  return name;
}

// A decimal number, blanks around it allowed; one past 32 bits counts as
// the largest (it is clamped anyway).
bool ParseMinutes(const char* text, DWORD size, DWORD* value) {
  // Registry text may lack its terminating zero, so the scan is bounded by the size read.
  const char* end = text + strnlen(text, size);
  while (text < end && *text == ' ') ++text;
  while (end > text && end[-1] == ' ') --end;
  if (text == end) return false;
  uint64_t number = 0;
  for (; text < end; ++text) {
    if (*text < '0' || *text > '9') return false;
    // Capping at every digit keeps the product far below the 64-bit limit, however many digits
    // follow. "4294967296" ends as 4294967295, and a later digit leaves it there.
    number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(*text - '0'), 0xFFFFFFFFu);
  }
  *value = static_cast<DWORD>(number);
  return true;
}

// A value that exists but holds no bytes counts as missing too, so the default writers replace it.
bool ValueMissing(HKEY key, LPCSTR name) {
  DWORD size = 0;
  return RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0;
}

}  // namespace

// Only the pointer is kept: the caller still owns the probes and must keep them alive until
// another set, or null, is registered. Null brings back the built-in probes that answer FALSE.
void SetPresenceProbes(CPresenceProbes* probes) { g_probes = probes != nullptr ? probes : &g_no_probes; }
CPresenceProbes& PresenceProbes() { return *g_probes.load(); }

ProbeAnswer CPresenceProbes::Answer(PresenceProbe probe) {
  switch (probe) {
    case PresenceProbe::kCpuThermal: return {IsCpuThermalSupported()};
    case PresenceProbe::kIdeDfp: return {IsIdeDfpSupported()};
    case PresenceProbe::kScsiDfp: return {IsScsiDfpSupported()};
    case PresenceProbe::kEcc: return {IsEccSupported()};
    case PresenceProbe::kMonitor: return {IsMonitorSupported()};
    case PresenceProbe::kCpuCrc: return {IsCpuCrcSupported()};
    case PresenceProbe::kUltraAta: return {IsUltraAtaSupported()};
    case PresenceProbe::kBatteryCapacity: return {IsBatteryCapacitySupported()};
    case PresenceProbe::kBattery: return {IsBatterySupported()};
    case PresenceProbe::kPcCard: return {IsPcCardSupported()};
  }
  // Reached only by a number outside the enumeration; it answers not present, and settled.
  return {};
}

// Starts from the master and memory configuration bits, 0x81, which need no probe, and adds each
// family's bits. If only the CPU thermal probe says yes, the result is 0x83. If the monitor probe
// is also unsettled, its 0x60 joins to give 0xE3, and answered becomes false.
DWORD DefaultLocalAlertBits(CPresenceProbes& p, bool* answered) {
  static constexpr struct {
    PresenceProbe probe;
    DWORD bits;
  } kFamilies[] = {
      {PresenceProbe::kCpuThermal, LOCAL_ALERT_CPU_THERMAL},
      {PresenceProbe::kIdeDfp, LOCAL_ALERT_IDE_DRIVE},
      {PresenceProbe::kScsiDfp, LOCAL_ALERT_SCSI_DRIVE},
      {PresenceProbe::kEcc, LOCAL_ALERT_ECC_MEMORY},
      {PresenceProbe::kMonitor, LOCAL_ALERT_MONITOR_THERMAL | LOCAL_ALERT_MONITOR_MISC},
      {PresenceProbe::kCpuCrc, LOCAL_ALERT_CPU_CRC},
      {PresenceProbe::kUltraAta, LOCAL_ALERT_ULTRA_CRC},
      {PresenceProbe::kBatteryCapacity, LOCAL_ALERT_BATTERY_CAPACITY},
      {PresenceProbe::kBattery, LOCAL_ALERT_BATTERY_CHARGE | LOCAL_ALERT_BATTERY_FAILED},
      {PresenceProbe::kPcCard, LOCAL_ALERT_PC_CARD_WARNING | LOCAL_ALERT_PC_CARD_SAFE | LOCAL_ALERT_PC_CARD_CRITICAL},
  };
  DWORD bits = LOCAL_ALERT_MASTER | LOCAL_ALERT_MEMORY_CONFIG;
  bool all = true;
  for (const auto& family : kFamilies) {
    ProbeAnswer answer = p.Answer(family.probe);
    if (answer.present || !answer.settled) bits |= family.bits;
    all = all && answer.settled;
  }
  if (answered != nullptr) *answered = all;
  return bits;
}

// ---- CAlertParameters ------------------------------------------------------------

BOOL CAlertParameters::Open() {
  // An object that already holds the key keeps it, so opening twice leaks no handle.
  if (m_hKey == nullptr && !RegCreateInheritableKey(HKEY_LOCAL_MACHINE, kAlertServiceKey, &m_hKey)) return FALSE;
  // The exchange sets the flag and reads its old value in one step, so two threads opening at once
  // cannot both go on to seed.
  if (g_seeded.exchange(true)) return TRUE;
  if (g_pfnCHCIRequest == nullptr) {
    g_seeded = false;  // seeded on the first open after the library is bound
    return FALSE;
  }
  return Seed();
}

void CAlertParameters::Close() {
  if (m_hKey != nullptr) RegCloseKey(m_hKey);
  m_hKey = nullptr;
}

BOOL CAlertParameters::Seed() {
  // The module records are seeded only when neither subkey exists. Once either is there, its
  // contents are kept state that a fresh reading must not overwrite.
  if (!RegKeyExists(m_hKey, "MemoryInfo") && !RegKeyExists(m_hKey, "PreviousMemoryInfo")) {
    // The socket is one byte: a library that answers every socket ends at 255.
    for (unsigned socket = 0; socket < 256; ++socket) {
      CMemoryModuleRecord view;
      // 1 is past the last module; a failed read is no empty socket to keep.
      if (view.Read(static_cast<BYTE>(socket)) != 0) break;
      if (WriteMemoryInfo(view.m_socket, view) != 0 || WritePreviousMemoryInfo(view.m_socket, view) != 0) return FALSE;
    }
  }
  std::time_t removed = 0;
  // Fails the seeding only when the stamp was read but could not be stored. If the library cannot
  // give the time, the value stays missing and GetHoodRemovedTimeStamp asks again later.
  if (ValueMissing(m_hKey, kHoodStamp) && CProbeScope().GetHoodRemovedTime(&removed) == 0 &&
      SetHoodRemovedTimeStamp(static_cast<DWORD>(removed)) != 0)
    return FALSE;
  // Values already present are left alone. These numbers match the fallbacks the getters pass to
  // PollValue, so a change to one belongs in the other.
  return RegSetDwordDefault(m_hKey, "CPUThermalPollFreq", 1) && RegSetDwordDefault(m_hKey, "DrivePollFreq", 120) &&
         RegSetDwordDefault(m_hKey, "MonitorPollFreq", 30) && RegSetDwordDefault(m_hKey, "CPUCRCPollFreq", 30);
}

DWORD CAlertParameters::SetDword(LPCSTR name, DWORD value) {
  return RegSetValueExA(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
                 ERROR_SUCCESS
             ? 0
             : 7;
}

// The caller gets a usable period even when 7 is returned, because the fallback is stored before
// the registry is read. A result of 7 can therefore mean a missing value, an unreadable one, or a
// failed correction.
DWORD CAlertParameters::PollValue(LPCSTR name, DWORD fallback, DWORD* minutes) {
  if (minutes == nullptr) return 7;
  *minutes = fallback;
  // Room for any number an administrator may type, and a terminator.
  char data[32] = {};
  // One byte is held back so the text stays terminated. A value longer than 31 bytes makes the
  // query fail, and the fallback serves.
  DWORD type = 0, size = sizeof data - 1;
  if (m_hKey == nullptr ||
      RegQueryValueExA(m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
    return 7;
  DWORD value = 0;
  // A value of another type, or a text without a number, is not read (and
  // so never written over): the default serves.
  if (type == REG_DWORD && size == sizeof value) std::memcpy(&value, data, sizeof value);
  else if ((type != REG_SZ && type != REG_EXPAND_SZ) || !ParseMinutes(data, size, &value)) return 7;
  // A stored 0 becomes 1 and "1000" becomes 800, and the corrected number is written back as a
  // REG_DWORD even if it was text. A value in range, such as " 45 ", is used and left as it
  // stands.
  DWORD clamped = value < kMinimumPoll ? kMinimumPoll : value > kMaximumPoll ? kMaximumPoll : value;
  *minutes = clamped;
  return clamped == value ? 0 : SetDword(name, clamped);
}

// Returns the stored record if its size matches; otherwise reads the socket from the hardware and
// stores that, so the next call finds it. The key handle is closed first because WriteModule opens
// its own.
DWORD CAlertParameters::ReadModule(LPCSTR subkey, BYTE socket, CMemoryModuleRecord& view) {
  HKEY key = nullptr;
  if (m_hKey == nullptr || !RegCreateInheritableKey(m_hKey, subkey, &key)) return 7;
  PersistedMemoryModule stored{};
  DWORD size = sizeof stored;
  LONG error = RegQueryValueExA(key, SocketValueName(socket), nullptr, nullptr, reinterpret_cast<BYTE*>(&stored), &size);
  RegCloseKey(key);
  // A value of another size is not one this program wrote: taken as missing.
  if (error == ERROR_SUCCESS && size == sizeof stored) {
    view.FromPersisted(stored);
    return 0;
  }
  view.Read(socket);
  return WriteModule(subkey, socket, view);
}

// Stores the persisted form whole as one binary value. Its size is what ReadModule checks, so
// changing the structure's size makes it treat older values as missing.
DWORD CAlertParameters::WriteModule(LPCSTR subkey, BYTE socket, const CMemoryModuleRecord& view) {
  HKEY key = nullptr;
  if (m_hKey == nullptr || !RegCreateInheritableKey(m_hKey, subkey, &key)) return 7;
  PersistedMemoryModule stored = view.ToPersisted();
  LONG error = RegSetValueExA(key, SocketValueName(socket), 0, REG_BINARY, reinterpret_cast<const BYTE*>(&stored),
                              sizeof stored);
  RegCloseKey(key);
  return error == ERROR_SUCCESS ? 0 : 7;
}

DWORD CAlertParameters::GetHoodRemovedTimeStamp(DWORD* seconds) {
  if (seconds == nullptr || m_hKey == nullptr) return 7;
  DWORD size = sizeof *seconds;
  if (RegQueryValueExA(m_hKey, kHoodStamp, nullptr, nullptr, reinterpret_cast<BYTE*>(seconds), &size) ==
          ERROR_SUCCESS &&
      size == sizeof *seconds)
    return 0;
  std::time_t removed = 0;
  // No usable stamp is stored, so the library is asked and its answer kept. The caller has the
  // time even if storing it then fails.
  if (CProbeScope().GetHoodRemovedTime(&removed) != 0) return 7;
  *seconds = static_cast<DWORD>(removed);
  return SetHoodRemovedTimeStamp(*seconds);
}

DWORD CAlertParameters::SetHoodRemovedTimeStamp(DWORD seconds) {
  if (m_hKey == nullptr) return 7;
  return RegSetValueExA(m_hKey, kHoodStamp, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&seconds), sizeof seconds) ==
                 ERROR_SUCCESS
             ? 0
             : 7;
}

DWORD CAlertParameters::GetEnableLocalAlertMsgFlag(DWORD* bits) {
  if (bits == nullptr || m_hKey == nullptr) return 7;
  DWORD size = sizeof *bits;
  if (RegQueryValueExA(m_hKey, kLocalAlertFlag, nullptr, nullptr, reinterpret_cast<BYTE*>(bits), &size) ==
          ERROR_SUCCESS &&
      size == sizeof *bits)
    return 0;
  // Kept only once every probe has answered: a probe the library could not
  // serve (busy) would otherwise silence its family for good.
  bool answered = false;
  *bits = DefaultLocalAlertBits(*g_probes.load(), &answered);
  // With an unsettled probe the caller still gets the bits and success, but nothing is stored, so
  // the next call probes again.
  return answered ? SetDword(kLocalAlertFlag, *bits) : 0;
}

DWORD CAlertParameters::SetEnableLocalAlertMsgFlag(DWORD bits) {
  return m_hKey == nullptr ? 7 : SetDword(kLocalAlertFlag, bits);
}

// Asks for the size first, then reads. If the value grew in between, the second query fails and
// the text is emptied; if the first query fails, the text is left untouched.
DWORD CAlertParameters::QueryString(LPCSTR name, CString& text) {
  DWORD size = 0;
  if (m_hKey == nullptr || RegQueryValueExA(m_hKey, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return 7;
  // The extra zero byte also gives an empty value a valid buffer.
  std::vector<char> data(size + 1, '\0');
  DWORD read = size;
  if (RegQueryValueExA(m_hKey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &read) != ERROR_SUCCESS) {
    text.Empty();
    return 7;
  }
  text = CString(data.data(), static_cast<int>(strnlen(data.data(), read)));
  return 0;
}

DWORD CAlertParameters::SetString(LPCSTR name, LPCSTR text) {
  if (m_hKey == nullptr || text == nullptr) return 7;
  // Without the terminating zero: the readers terminate it themselves.
  return RegSetValueExA(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text))) == ERROR_SUCCESS
             ? 0
             : 7;
}

// ---- CAlertRegKey and the helpers ---------------------------------------------

LONG CAlertRegKey::Create(HKEY parent, LPCSTR subkey, DWORD options) {
  // Releases any key held from an earlier call, so one object can be used for several keys in
  // turn.
  Close();
  m_strName = subkey;
  return RegCreateKeyExA(parent, subkey, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &m_hKey, nullptr);
}

LONG CAlertRegKey::Close() {
  if (m_hKey == nullptr) return ERROR_SUCCESS;
  LONG error = RegCloseKey(m_hKey);
  // Clearing the handle makes a second close, such as the destructor's, do nothing.
  m_hKey = nullptr;
  return error;
}

LONG CAlertRegKey::QueryDword(LPCSTR name, DWORD* value) {
  DWORD size = sizeof *value;
  return RegQueryValueExA(m_hKey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
}

LONG CAlertRegKey::SetString(LPCSTR name, LPCSTR text) {
  // The terminating zero is counted in the size here, unlike in CAlertParameters::SetString.
  return RegSetValueExA(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1));
}

LONG CAlertRegKey::EnumKey(DWORD index, CString& name) {
  char buffer[200] = {};
  DWORD length = sizeof buffer;
  LONG error = RegEnumKeyExA(m_hKey, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
  // The name changes only on success; callers step the index until an error such as
  // ERROR_NO_MORE_ITEMS comes back.
  if (error == ERROR_SUCCESS) name = buffer;
  return error;
}

LONG CAlertRegKey::EnumValue(DWORD index, CString& name, CString& text) {
  char name_buffer[200] = {};
  char data[201] = {};
  DWORD name_length = sizeof name_buffer;
  // Leaves the last byte zero. Data over 200 bytes returns an error, and both strings stay as they
  // were.
  DWORD size = sizeof data - 1;
  LONG error = RegEnumValueA(m_hKey, index, name_buffer, &name_length, nullptr, nullptr,
                             reinterpret_cast<BYTE*>(data), &size);
  if (error == ERROR_SUCCESS) {
    name = name_buffer;
    text = CString(data, static_cast<int>(strnlen(data, size)));
  }
  return error;
}

// Any failure to open with full access counts as absent, not only a missing key.
BOOL RegKeyExists(HKEY parent, LPCSTR subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, subkey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return FALSE;
  RegCloseKey(key);
  return TRUE;
}

BOOL RegCreateInheritableKey(HKEY parent, LPCSTR subkey, HKEY* key) {
  // The TRUE makes the handle inheritable by child processes; the null descriptor gives a new key
  // default security. The caller closes the handle.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return RegCreateKeyExA(parent, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, &inherit, key, nullptr) == ERROR_SUCCESS;
}

BOOL RegSetDwordDefault(HKEY key, LPCSTR name, DWORD value) {
  if (!ValueMissing(key, name)) return TRUE;
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

BOOL RegSetValueDefault(HKEY key, LPCSTR name, DWORD type, const BYTE* data, DWORD size) {
  if (!ValueMissing(key, name)) return TRUE;
  // Type 1 is REG_SZ; any other number is stored as REG_EXPAND_SZ.
  return RegSetValueExA(key, name, 0, type == 1 ? REG_SZ : REG_EXPAND_SZ, data, size) == ERROR_SUCCESS;
}

// Deletes children depth first, because RegDeleteKeyA refuses a key that still has subkeys. If a
// child could not be removed, that final call fails and its error reaches the caller.
LONG RegDeleteKeyTree(HKEY parent, LPCSTR subkey) {
  HKEY key = nullptr;
  LONG error = RegOpenKeyExA(parent, subkey, 0, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return error;
  char child[256];
  for (;;) {
    DWORD length = sizeof child;
    // The index stays 0 because each deletion moves the next subkey into first place; counting up
    // would skip some.
    if (RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // A subkey that cannot go would be enumerated again for ever.
    if (RegDeleteKeyTree(key, child) != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return RegDeleteKeyA(parent, subkey);
}
