/*
 * Turns one alert into an entry of the NT System log. WriteAlertEvent passes it to
 * ReportAlertEvent, which registers the source, has BuildAlertEventStrings make the insertion
 * strings and then reports them. The alert type indexes kEntries, and the row's builder decodes
 * the words of the LocalAlertInfo, reads the matching hardware record and adds its texts. These
 * are then copied to plain heap arrays, which the caller gives back through FreeEventStrings with
 * the same count. Windows puts insertion strings into a message by position, so the order in which
 * a builder adds them is part of the entry's format.
 */
#include "event_log_entries.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "alert_settings.h"
#include "program_utilities.h"
#include "record_views.h"

namespace {

// String resources of the entries.
constexpr UINT kDiskControllerDrive = 3107;  // "Disk Controller %u Hard Drive %u"
constexpr UINT kBusDevice = 3108;            // "Bus %u, Device %u"
constexpr UINT kSocketLine = 3507;           // "Socket #%d: %d MB, %s, %d MHz"
constexpr UINT kSerialNumber = 3508;         // "S/N %s"
constexpr UINT kMonitorHardware = 6000;
constexpr UINT kMonitorTemperature = 6001;

constexpr WORD kInformation = EVENTLOG_INFORMATION_TYPE;
constexpr WORD kWarning = EVENTLOG_WARNING_TYPE;
constexpr WORD kError = EVENTLOG_ERROR_TYPE;
// Marks a table row without an entry. ReportAlertEvent also starts from it and logs an error if
// the type is still unset after the build.
constexpr WORD kTypeNotSet = 0xFFFF;
constexpr DWORD kUnknownBank = 0xFFFF;

// Variable arguments are neither converted nor checked against the resource text, so callers cast
// them to the exact type the conversion expects, a CString to LPCSTR above all.
CString FormatResource(UINT id, ...) {
  CString format;
  format.LoadString(id);
  va_list args;
  va_start(args, id);
  CString text;
  text.FormatV(format, args);
  va_end(args);
  return text;
}

CString Number(long value) {
  CString text;
  text.Format("%ld", value);
  return text;
}

// The strings of one entry, each cut to the bound.
class EntryStrings {
 public:
  // The bound leaves out the closing null: a text of 9000 characters is stored as its first 8191.
  void Add(const CString& text) {
    texts_.push_back(text.GetLength() > kMaxAlertEventString ? text.Left(kMaxAlertEventString) : text);
  }
  void AddNumber(long value) { Add(Number(value)); }
  const std::vector<CString>& Texts() const { return texts_; }

 private:
  std::vector<CString> texts_;
};

CString SystemSerialNumber() { return CProbeScope().GetSystemSerialNumber(); }

// The drive's index is in bits 26 to 28, so it runs from 0 to 7: an a of 0x08000000 gives drive 2.
DWORD IdeDriveIndex(const LocalAlertInfo& info) { return (info.a >> 26) & 7; }

// ---- drives ----------------------------------------------------------------------

// The IDE and SCSI views answer the same questions.
template <class Drive>
void DriveStrings(const Drive& drive, EntryStrings& out) {
  // An empty text is still added, since leaving it out would move the machine's serial number into
  // its place.
  out.Add(drive.GetDriveLetters());
  out.Add(drive.GetModel());
  out.Add(drive.GetSerialNumber());
  out.Add(SystemSerialNumber());
}

// Serves IDE and SCSI alike because both records have the same getters; what differs, the error
// prefix and the location, comes from the caller. error_format needs exactly one %d: "1736-%d"
// with error 5 gives 1736-5.
template <class Drive>
void FailureStrings(const Drive& drive, LPCSTR error_format, const CString& location, EntryStrings& out) {
  CString error;
  error.Format(error_format, drive.GetErrorNumber());
  out.Add(error);
  out.Add(drive.GetDriveLetters());
  out.Add(location);
  out.Add(drive.GetModel());
  out.AddNumber(static_cast<long>(drive.GetCapacityMB()));
  out.Add(drive.GetSerialNumber());
  out.Add(drive.GetFirmwareRevision());
  out.Add(SystemSerialNumber());
}

// Also does the whole work of UltraAta, so that entry has the same eight strings as a predicted
// IDE failure.
void IdeFailureStrings(DWORD index, EntryStrings& out) {
  CIdeDriveRecord drive;
  drive.Read(index);
  FailureStrings(drive, "1736-%d",
                 FormatResource(kDiskControllerDrive, static_cast<unsigned>(drive.GetController()),
                                static_cast<unsigned>(drive.GetDriveOnController())),
                 out);
}

void DriveOk(const LocalAlertInfo& info, EntryStrings& out) {
  // A c of 1 means an IDE drive indexed from a; with other values the unit is read as SCSI, by the
  // address in d.
  if (info.c == 1) {
    CIdeDriveRecord drive;
    drive.Read(IdeDriveIndex(info));
    return DriveStrings(drive, out);
  }
  CScsiDeviceRecord unit;
  unit.Read(info.d);
  DriveStrings(unit, out);
}

void DriveFailure(const LocalAlertInfo& info, EntryStrings& out) {
  if (info.c == 1) return IdeFailureStrings(IdeDriveIndex(info), out);
  CScsiDeviceRecord unit;
  unit.Read(info.d);
  FailureStrings(unit, "6636-%d",
                 FormatResource(kBusDevice, static_cast<unsigned>(unit.GetBus()), static_cast<unsigned>(unit.GetTarget())),
                 out);
}

void UltraAta(const LocalAlertInfo& info, EntryStrings& out) {
  IdeFailureStrings(IdeDriveIndex(info), out);
}

// c is written whole, then the top three bytes of d from high to low: a d of 0x02010300 gives 2, 1
// and 3.
void ScsiStatus(const LocalAlertInfo& info, EntryStrings& out) {
  out.AddNumber(static_cast<long>(info.c));
  out.AddNumber(static_cast<long>(info.d >> 24));
  out.AddNumber(static_cast<long>((info.d >> 16) & 0xFF));
  out.AddNumber(static_cast<long>((info.d >> 8) & 0xFF));
}

// ---- cover, memory -----------------------------------------------------------------

void HoodRemoved(const LocalAlertInfo& info, EntryStrings& out) {
  // The machine's local time, as the stamp was made from it.
  SYSTEMTIME local{};
  // Zeroed first, so that a stamp that cannot be converted still gives two strings, both empty,
  // and the count stays two.
  char date[32] = {}, time[32] = {};
  if (SecondsToMachineLocalTime(info.a, &local)) {
    // The year modulo 100 keeps two digits: 2003 is printed as 03.
    std::snprintf(date, sizeof date, "%02u/%02u/%02u", local.wMonth, local.wDay, local.wYear % 100u);
    std::snprintf(time, sizeof time, "%02u:%02u:%02u", local.wHour, local.wMinute, local.wSecond);
  }
  out.Add(date);
  out.Add(time);
}

// One rule for the bank with the dialog's: the low 16 bits, 0FFFFh for a
// module that could not be identified (no number, no module).
DWORD Bank(const LocalAlertInfo& info) { return info.a & 0xFFFF; }

// The unknown bank gives an empty text instead of 65535; the callers add it all the same, so the
// strings after it keep their places.
CString BankText(DWORD bank) { return bank == kUnknownBank ? CString() : Number(static_cast<long>(bank)); }

void EccNormal(const LocalAlertInfo& info, EntryStrings& out) {
  out.Add(BankText(Bank(info)));
}

void EccExcessive(const LocalAlertInfo& info, EntryStrings& out) {
  DWORD bank = Bank(info);
  CMemoryModuleRecord module;
  // Read takes a byte, so a bank above 0xFF is not looked up: cast down, 0x0102 would read module
  // 2. Such a bank, the unknown one included, gets empty texts and a size of 0, which is why the
  // same test stands before each use of the record below.
  if (bank <= 0xFF) module.Read(static_cast<BYTE>(bank));
  out.Add(BankText(bank));
  out.Add(bank <= 0xFF ? module.GetSerialNumber() : CString());
  out.Add(bank <= 0xFF ? module.GetTypeName() : CString());
  out.AddNumber(bank <= 0xFF ? static_cast<long>(module.GetSizeMB()) : 0);
}

// Socket numbers stay zero-based here, as in the list of changed sockets. The serial number is
// appended only when there is one, so a module without it leaves no bare S/N. The closing line
// feed counts in the length that AppendLine checks.
CString ModuleLine(BYTE socket, const CMemoryModuleRecord& module) {
  CString line = FormatResource(kSocketLine, static_cast<int>(socket), static_cast<int>(module.GetSizeMB()),
                                static_cast<LPCSTR>(module.GetTypeName()), static_cast<int>(module.GetSpeedMHz()));
  CString serial = module.GetSerialNumber();
  if (!serial.IsEmpty()) line += ", " + FormatResource(kSerialNumber, static_cast<LPCSTR>(serial));
  return line + "\n";
}

// Whole lines only, so a cut string never ends in half a module.
void AppendLine(CString& text, const CString& line) {
  // The limit itself is still allowed: at 8180 characters a line of 11 fits exactly, and one of 12
  // is left out.
  if (text.GetLength() + line.GetLength() <= kMaxAlertEventString) text += line;
}

// The stored configuration is the one before the change: the detector has
// already written the current modules as MemoryInfo when it raises this.
void MemoryConfigChange(const LocalAlertInfo& info, EntryStrings& out) {
  CAlertParameters parameters;
  parameters.Open();
  CString changed, stored, current;
  for (unsigned socket = 0; socket < 256; ++socket) {
    CMemoryModuleRecord now;
    // An answer of 1 ends the list of sockets; with another answer the loop goes on. The limit of
    // 256 keeps the cast to BYTE from wrapping back to socket 0.
    if (now.Read(static_cast<BYTE>(socket)) == 1) break;
    // The change mask has 32 bits, so the socket is tested first: shifting a 32-bit value by 32 or
    // more is undefined. A mask of 5 names sockets 0 and 2, which becomes "0, 2" once the last
    // separator is cut.
    if (socket < 32 && (info.a >> socket) & 1) {
      CString number;
      number.Format("%u, ", socket);
      changed += number;
    }
    CMemoryModuleRecord before;
    parameters.ReadPreviousMemoryInfo(static_cast<BYTE>(socket), before);
    AppendLine(stored, ModuleLine(static_cast<BYTE>(socket), before));
    AppendLine(current, ModuleLine(static_cast<BYTE>(socket), now));
  }
  // Each number was added with a comma and a space, so two characters come off; the test keeps the
  // length from going negative when no bit was set.
  if (!changed.IsEmpty()) changed = changed.Left(changed.GetLength() - 2);
  out.Add(changed);
  out.Add(stored);
  out.Add(current);
}

// ---- monitors, processors, batteries, PC Cards --------------------------------------

CString MonitorKind(DWORD fault) {
  CString text;
  // Only a value of exactly 1 selects the temperature text; one with more bits, such as 3, gets
  // the hardware text.
  text.LoadString(fault == 1 ? kMonitorTemperature : kMonitorHardware);
  return text;
}

void MonitorOk(const LocalAlertInfo& info, EntryStrings& out) {
  out.Add(MonitorKind(info.a & 0xFF));
}

void MonitorFault(const LocalAlertInfo& info, EntryStrings& out) {
  // The fault is in the low word and the display in the high one: 0x00020004 is fault CRN on
  // display 2.
  DWORD fault = info.a & 0xFFFF;
  static const struct {
    DWORD bit;
    const char* code;
  } kCodes[] = {{1, "TMP"}, {2, "VTG"}, {4, "CRN"}, {8, "HDF"}, {16, "VDF"}, {32, "IOC"}};
  const char* code = "";
  // Compares for equality, not for a set bit, so a code appears for a single fault only. A
  // combination such as 3 leaves the code empty, and the empty string still holds its place.
  for (const auto& c : kCodes)
    if (fault == c.bit) code = c.code;
  CMonitorRecord monitor;
  monitor.Read(static_cast<BYTE>(info.a >> 16));
  out.Add(MonitorKind(fault));
  out.Add(code);
  out.Add(monitor.GetSerialNumber());
  out.Add(monitor.GetModel());
  out.Add(monitor.GetManufacturer());
}

void ProcessorErrors(const LocalAlertInfo& info, EntryStrings& out) {
  CProcessorRecord processor;
  processor.Read(info.a);
  out.Add(processor.GetModel());
  out.AddNumber(static_cast<long>(processor.GetSpeedMHz()));
  // Written in decimal: a revision byte of 0x0A appears as 10.
  out.AddNumber(processor.GetRevisionByte());
  out.AddNumber(static_cast<long>(processor.GetSocketNumber()));
  out.Add(SystemSerialNumber());
}

void BatteryDegraded(const LocalAlertInfo& info, EntryStrings& out) {
  CBatteryRecord battery;
  battery.Read(info.a);
  // Batteries count from 0 in the alert and from 1 in the message, so an a of 0 is reported as
  // battery 1.
  out.AddNumber(static_cast<long>(info.a) + 1);
  out.AddNumber(static_cast<long>(battery.GetCapacityLostPercent()));
  out.Add(battery.GetSerialNumber());
  out.Add(SystemSerialNumber());
}

void BatteryFault(const LocalAlertInfo& info, EntryStrings& out) {
  CBatteryRecord battery;
  battery.Read(info.a);
  out.AddNumber(static_cast<long>(info.a) + 1);
  out.Add(battery.GetSerialNumber());
  out.Add(SystemSerialNumber());
}

void PcCardSafe(const LocalAlertInfo& info, EntryStrings& out) {
  out.AddNumber(static_cast<long>(info.a));
}

// A card's texts when the view has them; for an empty slot, and for a view
// the library could not answer just now, the entry still names the slot.
void PcCardHot(const LocalAlertInfo& info, EntryStrings& out) {
  CPcCardRecord card;
  if (card.Read(info.a) == 0) {
    out.Add(card.GetManufacturer());
    out.Add(card.GetProductName());
  }
  out.AddNumber(static_cast<long>(info.a));
}

void NoStrings(const LocalAlertInfo&, EntryStrings&) {}

// build must be set wherever event_id is not 0, because BuildAlertEventStrings calls it without a
// test; types with nothing to insert use NoStrings for this.
struct EntryKind {
  DWORD event_id;  // 0: the type has no entry
  WORD event_type;
  void (*build)(const LocalAlertInfo& info, EntryStrings& out);
};

// The position in the table is the alert type, so rows must not be moved or removed; a type
// without an entry keeps its place with an ID of 0. Types 10 and 11 share one entry, and so do 19
// and 20.
constexpr EntryKind kEntries[] = {
    /* 0 */ {0x800203EA, kInformation, DriveOk},
    /* 1 */ {0x800203EB, kError, DriveFailure},
    /* 2 */ {0x800203E8, kInformation, NoStrings},
    /* 3 */ {0x800203E9, kWarning, NoStrings},
    /* 4 */ {0xC00203FA, kError, NoStrings},
    /* 5 */ {0x800203F2, kError, HoodRemoved},
    /* 6 */ {0x800203EC, kError, ScsiStatus},
    /* 7 */ {0x800203ED, kInformation, EccNormal},
    /* 8 */ {0x800203EE, kError, EccExcessive},
    /* 9 */ {0x800203EF, kInformation, MonitorOk},
    /* 10 */ {0x800203F0, kError, MonitorFault},
    /* 11 */ {0x800203F0, kError, MonitorFault},
    /* 12 */ {0x800203F1, kWarning, MemoryConfigChange},
    /* 13 */ {0, kTypeNotSet, nullptr},
    /* 14 */ {0x800203F3, kInformation, NoStrings},
    /* 15 */ {0x800203F4, kError, ProcessorErrors},
    /* 16 */ {0x800203F5, kError, UltraAta},
    /* 17 */ {0, kTypeNotSet, nullptr},
    /* 18 */ {0x800203F6, kError, BatteryDegraded},
    /* 19 */ {0x800203F7, kError, BatteryFault},
    /* 20 */ {0x800203F7, kError, BatteryFault},
    /* 21 */ {0x800203F8, kError, PcCardSafe},
    /* 22 */ {0x800203F9, kError, PcCardHot},
    /* 23 */ {0x800203FA, kError, PcCardHot},
};

// Each text in its own allocation, then the array; null when memory runs out
// (what was allocated is freed).
LPSTR* CopyStrings(const std::vector<CString>& texts) {
  // An alert without strings still gets an array, so null can only mean that memory ran out.
  auto* array = new (std::nothrow) LPSTR[texts.empty() ? 1 : texts.size()];
  if (array == nullptr) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The length leaves out the closing null, hence one more byte in both the allocation and the
    // copy.
    std::size_t length = static_cast<std::size_t>(texts[i].GetLength());
    array[i] = new (std::nothrow) char[length + 1];
    if (array[i] == nullptr) {
      // Only the first i strings exist here, so i is the count to free: a failure at index 2
      // releases elements 0 and 1 and then the array.
      FreeEventStrings(array, static_cast<WORD>(i));
      return nullptr;
    }
    std::memcpy(array[i], static_cast<LPCSTR>(texts[i]), length + 1);
  }
  return array;
}

void ShowCreateFailed() {
  CString text;
  text.LoadString(kCreateEventMessageFailed);
  MessageBoxA(nullptr, text, nullptr, MB_OK);
}

BOOL ReportAlertEvent(WORD alert_type, const LocalAlertInfo* info) {
  if (CProbeScope().GetPlatformId() != VER_PLATFORM_WIN32_NT) return FALSE;  // no event log on 9x
  CAlertEventSource source;
  // Comes before the strings are built, so a refused registration leaves nothing to free. The
  // source keeps its key open until this function returns.
  if (!source.Register()) return FALSE;
  WORD event_type = kTypeNotSet;
  DWORD event_id = 0;
  LPSTR* strings = nullptr;
  WORD count = BuildAlertEventStrings(&strings, &event_id, alert_type, info, &event_type);
  // The two special answers must be sorted out before count is used as a count; no strings were
  // handed out in either case.
  if (count == kAlertEventNone) return FALSE;
  if (count == kAlertEventStringsFailed) {
    ShowCreateFailed();
    return FALSE;
  }
  if (event_type == kTypeNotSet) event_type = kError;
  HANDLE log = RegisterEventSourceA(nullptr, kAlertEventSource);
  if (log == nullptr) {
    FreeEventStrings(strings, count);
    return FALSE;
  }
  ReportEventA(log, event_type, kAlertEventCategory, event_id, nullptr, count, 0, const_cast<LPCSTR*>(strings),
               nullptr);
  DeregisterEventSource(log);
  FreeEventStrings(strings, count);
  return TRUE;
}

}  // namespace

CAlertEventSource::~CAlertEventSource() {
  if (m_hKey != nullptr) RegCloseKey(m_hKey);
}

// The key's handle is not inherited: programs the alert program starts get
// no write handle to the machine's keys.
BOOL CAlertEventSource::Register() {
  // A second call reuses the open key. After a failure the handle is null again, so the destructor
  // has nothing to close and a later call can try afresh.
  if (m_hKey == nullptr && RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAlertEventSourceKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &m_hKey, nullptr) != ERROR_SUCCESS) {
    m_hKey = nullptr;
    return FALSE;
  }
  const BYTE* file = reinterpret_cast<const BYTE*>(kAlertEventMessageFile);
  // sizeof includes the closing null, which belongs to the data of a REG_EXPAND_SZ value.
  DWORD file_size = sizeof kAlertEventMessageFile;
  // The chain stops at the first value that fails, and the FALSE keeps ReportAlertEvent from
  // writing the entry. The 7 is error, warning and information together (1, 2 and 4).
  return RegSetDwordDefault(m_hKey, "CategoryCount", 1) &&
         RegSetValueDefault(m_hKey, "CategoryMessageFile", REG_EXPAND_SZ, file, file_size) &&
         RegSetDwordDefault(m_hKey, "TypesSupported", 7) &&
         RegSetValueDefault(m_hKey, "EventMessageFile", REG_EXPAND_SZ, file, file_size);
}

WORD BuildAlertEventStrings(LPSTR** strings, DWORD* event_id, WORD alert_type, const LocalAlertInfo* info,
                            WORD* event_type) {
  if (strings == nullptr || event_id == nullptr || event_type == nullptr || info == nullptr)
    return kAlertEventStringsFailed;
  *strings = nullptr;
  // The range is tested before the row is read, so a type beyond the table is answered like one
  // without an entry. The caller's ID and type stay as they were, and the string pointer is
  // already null.
  if (alert_type >= sizeof kEntries / sizeof kEntries[0] || kEntries[alert_type].event_id == 0) return kAlertEventNone;
  const EntryKind& kind = kEntries[alert_type];
  EntryStrings texts;
  kind.build(*info, texts);
  LPSTR* copies = CopyStrings(texts.Texts());
  // The outputs are set only after the copy has succeeded, so a failure here leaves the caller's
  // ID and type unchanged.
  if (copies == nullptr) return kAlertEventStringsFailed;
  *strings = copies;
  *event_id = kind.event_id;
  *event_type = kind.event_type;
  return static_cast<WORD>(texts.Texts().size());
}

// Accepts a null array and a count of 0. The count must be the one the strings were built with: a
// special answer such as 0xFFFF would run the loop past the array.
void FreeEventStrings(LPSTR* strings, WORD count) {
  if (strings == nullptr) return;
  for (WORD i = 0; i < count; ++i) delete[] strings[i];
  delete[] strings;
}

void WriteAlertEvent(WORD type, const LocalAlertInfo* info) { ReportAlertEvent(type, info); }
