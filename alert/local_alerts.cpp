/*
 * Decides whether an alert is shown on this machine and makes the four texts of its dialog.
 * ShowLocalAlertMessage tests the enable bits, unpacks the alert's words and calls a Show
 * function, which gathers the details and opens the dialog through the target's callback. For some
 * kinds a word in target.guards remembers what is already on screen: its bits are taken atomically
 * before the dialog opens, so that two alerts at once cannot both open it, and are given back if
 * opening fails. Resource texts with arguments have their conversions checked before they are
 * formatted.
 */
#include "local_alerts.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "alert_settings.h"
#include "program_utilities.h"

namespace {

// Sockets are one byte: a library that answers every socket ends here.
constexpr unsigned kMaxSockets = 256;
constexpr DWORD kUnknownBank = 0xFFFF;

// Marks a monitor-fault slot whose dialog is being opened.
CWnd* const kOpening = reinterpret_cast<CWnd*>(1);

// Kinds count from 1 and the guard words from 0, so a kind of 0 must not be passed. The reference
// works on the target's own word, which must outlive it and be reached only atomically meanwhile.
std::atomic_ref<DWORD> Guard(const LocalAlertTarget& target, DWORD kind) {
  return std::atomic_ref<DWORD>(target.guards[kind - 1]);
}

// The conversions of a printf format: length modifier and letter of each.
std::string Conversions(const char* format) {
  // Flags, width and precision are skipped, and %% counts as no conversion: "%5.1lf of %d%%" gives
  // "lfd".
  std::string found;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0123456789.", *p) != nullptr) ++p;
    while (*p == 'l' || *p == 'h') found += *p++;
    // A lone % at the end stops here, before the loop's own step would go past the closing null.
    if (*p == '\0') break;
    found += *p;
  }
  return found;
}

CString FormatChecked(const CString& format, const char* conversions, va_list arguments) {
  // A resource text whose conversions differ from the caller's is returned unformatted, because
  // FormatV would read arguments of the wrong type or number. The match is exact: a text with %ld
  // does not pass for "d".
  if (Conversions(format) != conversions) return format;
  CString text;
  text.FormatV(format, arguments);
  return text;
}

// The attribute lets the compiler check the arguments, which works here because callers pass
// literal formats.
CString Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
CString Formatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  CString text;
  text.FormatV(format, arguments);
  va_end(arguments);
  return text;
}

void AddLine(CString& text, const CString& line) {
  // The line feed goes before a line and not after it, so the finished text does not end in one.
  if (!text.IsEmpty()) text += '\n';
  text += line;
}

CString SystemSerial() { return CProbeScope().GetSystemSerialNumber(); }

// The lines an IDE drive and a SCSI disk share, from the model on.
template <class View>
void AddDriveLines(CString& text, const View& view) {
  AddLine(text, FormatAlertText(3109, "s", static_cast<LPCSTR>(view.GetModel())));
  // The expected conversion is "lg", so the capacity has to be passed as a double.
  AddLine(text, FormatAlertText(3110, "lg", static_cast<double>(view.GetCapacityMB())));
  AddLine(text, FormatAlertText(3111, "s", static_cast<LPCSTR>(view.GetSerialNumber())));
  AddLine(text, FormatAlertText(3112, "s", static_cast<LPCSTR>(view.GetFirmwareRevision())));
  AddLine(text, FormatAlertText(3113, "s", static_cast<LPCSTR>(SystemSerial())));
}

// The byte of the display's guard word (displays 4-7 share 0-3's bytes).
DWORD DisplayShift(DWORD display) { return 8 * (display % 4); }

// One family's texts; the kinds' guards are the caller's.
struct Family {
  DWORD kind;
  UINT title;
  UINT message;
  // Name of the stored setting whose text, when not empty, replaces the default actions.
  LPCSTR value;
  // This text goes in without a number; those after it, up to and including last, are the steps.
  UINT first;
  UINT last;
};

constexpr Family kCpuThermal{kCpuThermalDialog, 3000, 3001, "CPUThermalAlertMsg", 3002, 3009};
// The two drive families differ only in the setting's name, so IDE and SCSI can have their own
// actions under the same title and message.
constexpr Family kIdeDrive{kDriveDialog, 3100, 3101, "IDEDriveAlertMsg", 3102, 3105};
constexpr Family kScsiDrive{kDriveDialog, 3100, 3101, "SCSIDriveAlertMsg", 3102, 3105};
constexpr Family kEccMemory{kEccMemoryDialog, 3200, 3201, "ECCMemoryAlertMsg", 3202, 3207};
constexpr Family kMonitorThermal{kMonitorThermalDialog, 3300, 3301, "MonitorThermalAlertMsg", 3302, 3306};
constexpr Family kMonitorFault{kMonitorFaultDialog, 3400, 3401, "MonitorMiscAlertMsg", 3402, 3405};
constexpr Family kMemoryConfig{kMemoryConfigDialog, 3500, 3501, "MemoryConfigChgMsg", 3502, 3504};
constexpr Family kCpuError{kCpuErrorDialog, 3600, 3601, "CPUCRCAlertMsg", 3602, 3604};
constexpr Family kUltraAta{kUltraAtaDialog, 3700, 3701, "ULTRACRCAlertMsg", 3702, 3705};
constexpr Family kBatteryCapacity{kBatteryDialog, 3800, 3801, "BatteryCapacityAlertMsg", 3802, 3805};
constexpr Family kBatteryCharge{kBatteryDialog, 3900, 3901, "BatteryChargeAlertMsg", 3902, 3906};
constexpr Family kBatteryFailed{kBatteryDialog, 4000, 4001, "BatteryFailedAlertMsg", 4002, 4004};
constexpr Family kPcCardSafe{kPcCardSafeDialog, 8000, 8001, "PcCardSafeAlertMsg", 8002, 8008};
constexpr Family kPcCardWarning{kPcCardWarningDialog, 8010, 8011, "PcCardWarningAlertMsg", 8012, 8015};
constexpr Family kPcCardCritical{kPcCardCriticalDialog, 8020, 8021, "PcCardCriticalAlertMsg", 8022, 8025};

// `drives`: the drive-letter text for the messages that name the drives.
AlertDialogTexts TextsOf(const Family& family, const CString& details, const CString* drives = nullptr) {
  AlertDialogTexts texts;
  texts.title = LoadAlertText(family.title);
  // A message that names the drives needs exactly one %s in its resource. Without drives the text
  // is not formatted at all, so a percent sign in it stays as it is.
  texts.message = drives != nullptr ? FormatAlertText(family.message, "s", static_cast<LPCSTR>(*drives))
                                    : LoadAlertText(family.message);
  texts.actions = BuildRecommendedActions(family.value, family.first, family.last);
  // Covers the first showing of a dialog; updates of an open one do not come through here and call
  // CutDetails themselves.
  texts.details = CutDetails(details);
  return texts;
}

void Open(const LocalAlertTarget& target, const AlertDialogTexts& texts, DWORD kind, DWORD unit) {
  target.open(target.frame, texts, kind, unit);
}

// A guarded kind whose dialog could not be opened lets the next alert try.
void OpenGuarded(const LocalAlertTarget& target, const AlertDialogTexts& texts, DWORD kind, DWORD unit,
                 DWORD bits) {
  // Gives back just the caller's bits, so other units guarded in the same word stay guarded.
  if (target.open(target.frame, texts, kind, unit) == nullptr) Guard(target, kind).fetch_and(~bits);
}

// Sets the guard's bits; false when they were set already.
bool TakeGuard(const LocalAlertTarget& target, DWORD kind, DWORD bits) {
  // fetch_or answers the word as it was before, so of two threads bringing the same bit only one
  // sees it clear and goes on.
  return (Guard(target, kind).fetch_or(bits) & bits) == 0;
}

void ShowCpuThermal(const LocalAlertTarget& target) {
  DWORD clear = 0;
  // No processor is named, so the whole word is one flag: the alert that changes it from 0 to 1
  // opens the dialog, and others return while it is set. The caution and critical alerts share it.
  if (!Guard(target, kCpuThermalDialog).compare_exchange_strong(clear, 1)) return;
  OpenGuarded(target, TextsOf(kCpuThermal, CString()), kCpuThermalDialog, 0, 0xFFFFFFFF);
}

// Takes no guard, so each alert asks for a dialog of its own. The kind comes from the family
// because drive failures and Ultra ATA errors both pass through here.
void ShowIdeDrive(const LocalAlertTarget& target, const Family& family, DWORD index) {
  CIdeDriveRecord view;
  view.Read(index);
  CString drives = view.GetDriveLetters();
  Open(target, TextsOf(family, BuildIdeDriveDetails(view), &drives), family.kind, 0);
}

void ShowScsiDrive(const LocalAlertTarget& target, DWORD address) {
  CScsiDeviceRecord view;
  view.Read(address);
  CString drives = view.GetDriveLetters();
  Open(target, TextsOf(kScsiDrive, BuildScsiDriveDetails(view), &drives), kDriveDialog, 0);
}

void ShowEccMemory(const LocalAlertTarget& target, WORD bank) {
  // The word has 32 bits, so bank 33 shares bit 1 with bank 1, and the unknown bank shares bit 31
  // with bank 31. While a bit is set, alerts of the banks sharing it are held back.
  DWORD bit = bank == kUnknownBank ? 0x80000000u : 1u << (bank % 32);
  if (!TakeGuard(target, kEccMemoryDialog, bit)) return;
  CMemoryModuleRecord view;
  // An unidentified module has no record to read; BuildEccMemoryDetails gets the same bank and
  // then leaves the view unused.
  if (bank != kUnknownBank) view.Read(static_cast<BYTE>(bank));
  // The guard bit is passed twice, once as the dialog's unit and once as the bit to give back when
  // opening fails.
  OpenGuarded(target, TextsOf(kEccMemory, BuildEccMemoryDetails(bank, view)), kEccMemoryDialog, bit, bit);
}

void ShowMonitorThermal(const LocalAlertTarget& target, DWORD display) {
  // The lowest bit of a display's byte is also the temperature fault of MonitorFaultCodes, so one
  // value serves as guard and as fault mask: display 2 gives 0x10000, which is shown as TMP.
  DWORD bit = 1u << DisplayShift(display);
  if (!TakeGuard(target, kMonitorThermalDialog, bit)) return;
  CMonitorRecord view;
  view.Read(static_cast<BYTE>(display));
  OpenGuarded(target, TextsOf(kMonitorThermal, BuildMonitorDetails(view, display, bit)), kMonitorThermalDialog,
              display, bit);
}

void ShowMonitorFault(const LocalAlertTarget& target, DWORD display, WORD fault) {
  std::atomic_ref<DWORD> guard = Guard(target, kMonitorFaultDialog);
  CMonitorRecord view;
  // The frame keeps eight dialogs: a display beyond them is shown, unguarded.
  if (display >= 8) {
    view.Read(static_cast<BYTE>(display));
    // Made from this fault alone, as no guard collects earlier ones. Display 9 with fault 2 gives
    // 0x200, which MonitorFaultCodes shifts back by the same 8 bits.
    DWORD bits = static_cast<DWORD>(fault & 0xFF) << DisplayShift(display);
    Open(target, TextsOf(kMonitorFault, BuildMonitorDetails(view, display, bits)), kMonitorFaultDialog, display);
    return;
  }
  DWORD bit = static_cast<DWORD>(fault & 0xFF) << DisplayShift(display);
  // The guard is set before the slot is looked at. A thread that finds a dialog on its way can
  // then leave its fault to the opening thread, which reads the guard again afterwards.
  if (!TakeGuard(target, kMonitorFaultDialog, bit)) return;
  view.Read(static_cast<BYTE>(display));
  std::atomic_ref<CWnd*> slot(target.kind6_dialogs[display]);
  CWnd* open = nullptr;
  // Only one thread moves the slot from null to kOpening, and that one opens the dialog; another
  // finds the slot's present value in open.
  if (!slot.compare_exchange_strong(open, kOpening)) {
    // A dialog of this display is up (or on its way, and will show this
    // fault too): it collects the fault.
    if (open != kOpening) target.update(open, CutDetails(BuildMonitorDetails(view, display, guard.load())));
    return;
  }
  // Read from the guard instead of using bit alone, so faults recorded in the meantime are already
  // in the first text.
  DWORD shown = guard.load();
  CWnd* dialog = target.open(target.frame, TextsOf(kMonitorFault, BuildMonitorDetails(view, display, shown)),
                             kMonitorFaultDialog, display);
  // Both marks must be undone: a slot left at kOpening would keep this display from getting a
  // dialog, and a bit left set would hold back the same fault.
  if (dialog == nullptr) {
    slot.store(nullptr);
    guard.fetch_and(~bit);
    return;
  }
  // The pointer is stored before the guard is read again. A fault recorded earlier is seen by that
  // read, and one recorded later finds the dialog in the slot and updates it itself.
  slot.store(dialog);
  // Faults that came while the dialog was being opened.
  DWORD now = guard.load();
  // Limits the comparison to this display's byte, since the word holds three more: for display 1
  // the mask is 0xFF00.
  DWORD mask = 0xFFu << DisplayShift(display);
  if ((now & mask) != (shown & mask)) target.update(dialog, CutDetails(BuildMonitorDetails(view, display, now)));
}

void ShowCpuError(const LocalAlertTarget& target, DWORD processor) {
  // Processors 32 apart share a bit: 33 uses bit 1, as processor 1 does.
  DWORD bit = 1u << (processor % 32);
  if (!TakeGuard(target, kCpuErrorDialog, bit)) return;
  CProcessorRecord view;
  view.Read(processor);
  OpenGuarded(target, TextsOf(kCpuError, BuildProcessorDetails(view)), kCpuErrorDialog, bit, bit);
}

void ShowBattery(const LocalAlertTarget& target, const Family& family, int state, DWORD battery) {
  CBatteryRecord view;
  view.Read(battery);
  Open(target, TextsOf(family, BuildBatteryDetails(view, state)), kBatteryDialog, battery);
}

void ShowPcCard(const LocalAlertTarget& target, const Family& family, DWORD slot) {
  CPcCardRecord view;
  DWORD status = view.Read(slot);
  // The safe alert needs only the slot; the others name the card.
  if (family.kind == kPcCardSafeDialog) {
    // An answer of 1 drops the safe alert as well. Other answers let it through, because the slot
    // number comes from the alert and not from the record.
    if (status == 1) return;
    Open(target, TextsOf(family, FormatAlertText(8032, "d", static_cast<int>(slot))), family.kind, slot);
    return;
  }
  // The details name the card from its record, so nothing is shown unless that record was read
  // with an answer of 0.
  if (status != 0) return;
  Open(target, TextsOf(family, BuildPcCardDetails(view)), family.kind, slot);
}

CString MemoryModuleLine(const CMemoryModuleRecord& module, unsigned socket) {
  CString line = FormatAlertText(3507, "ddsd", static_cast<int>(socket + 1), static_cast<int>(module.GetSizeMB()),
                                 static_cast<LPCSTR>(module.GetTypeName()), static_cast<int>(module.GetSpeedMHz()));
  // An empty socket keeps only its label: "Socket #3: 0 MB, , 0 MHz" is cut to "Socket #3:". A
  // text without a colon is left whole.
  if (module.GetSizeMB() == 0) {
    int colon = line.Find(':');
    if (colon >= 0) line = line.Left(colon + 1);
  }
  CString serial = module.GetSerialNumber();
  if (!serial.IsEmpty()) line += ", " + FormatAlertText(3508, "s", static_cast<LPCSTR>(serial));
  return line + "\n";
}

// Works from the size alone to tell an empty socket. Index 0 with 128 MB at 100 MHz and no serial
// number gives "1: 128 MB, 100 MHz".
CString ChangeTextLine(const CMemoryModuleRecord& module, unsigned socket) {
  CString line;
  if (module.GetSizeMB() == 0) return Formatted("%u: Empty\n", socket + 1);
  line = Formatted("%u: %lu MB, %u MHz", socket + 1, static_cast<unsigned long>(module.GetSizeMB()),
                   static_cast<unsigned>(module.GetSpeedMHz()));
  CString serial = module.GetSerialNumber();
  if (!serial.IsEmpty()) line += ", " + serial;
  return line + "\n";
}

}  // namespace

void ShowLocalAlertMessage(const LocalAlertTarget& target, DWORD type, const LocalAlertInfo& info,
                           DWORD enable_bits) {
  // Without the master bit nothing is shown, whatever the other bits say; with it, each case still
  // asks for its own bit.
  if ((enable_bits & LOCAL_ALERT_MASTER) == 0) return;
  auto enabled = [&](DWORD bit) { return (enable_bits & bit) != 0; };
  DWORD a = info.a;
  switch (type) {
    case ALERT_DRIVE_FAILURE_PREDICTED:
      // c tells the drive's kind, 1 for IDE and 2 for SCSI, and with another value no dialog
      // opens. The IDE index is in bits 26 to 28 of a, while the SCSI address is d as it stands.
      if (info.c == 1 && enabled(LOCAL_ALERT_IDE_DRIVE)) ShowIdeDrive(target, kIdeDrive, (a >> 26) & 7);
      if (info.c == 2 && enabled(LOCAL_ALERT_SCSI_DRIVE)) ShowScsiDrive(target, info.d);
      break;
    case ALERT_CPU_THERMAL_CAUTION:
    case ALERT_CPU_THERMAL_CRITICAL:
      if (enabled(LOCAL_ALERT_CPU_THERMAL)) ShowCpuThermal(target);
      break;
    case ALERT_ECC_EXCESSIVE:
      if (enabled(LOCAL_ALERT_ECC_MEMORY)) ShowEccMemory(target, static_cast<WORD>(a & 0xFFFF));
      break;
    case ALERT_MONITOR_THERMAL:
      // Both monitor alerts carry the display in the high word: 0x00030001 is display 3.
      if (enabled(LOCAL_ALERT_MONITOR_THERMAL)) ShowMonitorThermal(target, a >> 16);
      break;
    case ALERT_MONITOR_FAULT:
      if (enabled(LOCAL_ALERT_MONITOR_MISC)) ShowMonitorFault(target, a >> 16, static_cast<WORD>(a & 0xFFFF));
      break;
    case ALERT_MEMORY_CONFIG_CHANGE:
      if (enabled(LOCAL_ALERT_MEMORY_CONFIG))
        Open(target, TextsOf(kMemoryConfig, BuildMemoryConfigDetails()), kMemoryConfigDialog, 0);
      break;
    case ALERT_CPU_CRC_EXCESSIVE:
      if (enabled(LOCAL_ALERT_CPU_CRC)) ShowCpuError(target, a);
      break;
    case ALERT_ULTRA_ATA_CRC:
      if (enabled(LOCAL_ALERT_ULTRA_CRC)) ShowIdeDrive(target, kUltraAta, (a >> 26) & 7);
      break;
    case ALERT_BATTERY_DEGRADED:
      if (enabled(LOCAL_ALERT_BATTERY_CAPACITY)) ShowBattery(target, kBatteryCapacity, 3, a);
      break;
    case ALERT_BATTERY_CHARGE_FAULT:
      if (enabled(LOCAL_ALERT_BATTERY_CHARGE)) ShowBattery(target, kBatteryCharge, 4, a);
      break;
    case ALERT_BATTERY_FAILED:
      if (enabled(LOCAL_ALERT_BATTERY_FAILED)) ShowBattery(target, kBatteryFailed, 5, a);
      break;
    case ALERT_PCCARD_THERMAL_SAFE:
      if (enabled(LOCAL_ALERT_PC_CARD_SAFE)) ShowPcCard(target, kPcCardSafe, a);
      break;
    case ALERT_PCCARD_THERMAL_WARNING:
      if (enabled(LOCAL_ALERT_PC_CARD_WARNING)) ShowPcCard(target, kPcCardWarning, a);
      break;
    case ALERT_PCCARD_THERMAL_CRITICAL:
      if (enabled(LOCAL_ALERT_PC_CARD_CRITICAL)) ShowPcCard(target, kPcCardCritical, a);
      break;
    default:
      break;
  }
}

// The value names are fixed, so the texts of one alert replace those of the alert before.
void SaveLastAlert(const AlertDialogTexts& texts) {
  CAlertParameters parameters;
  parameters.Open();
  parameters.SetString("AlertTitle", texts.title);
  parameters.SetString("AlertMsg", texts.message);
  parameters.SetString("AlertRecommendSteps", texts.actions);
  parameters.SetString("AlertAssetInfo", texts.details);
  parameters.Close();
}

CString LoadAlertText(UINT id) {
  CString text;
  text.LoadString(id);
  return text;
}

// conversions lists what the text must contain, in order and without percent signs: "ddsd" stands
// for two ints, a string and an int. The arguments must have just these types.
CString FormatAlertText(UINT id, const char* conversions, ...) {
  va_list arguments;
  va_start(arguments, conversions);
  CString text = FormatChecked(LoadAlertText(id), conversions, arguments);
  va_end(arguments);
  return text;
}

CString BuildRecommendedActions(LPCSTR value, UINT first, UINT last) {
  CAlertParameters parameters;
  parameters.Open();
  CString custom;
  // Emptied on failure, so that nothing left in custom passes for a stored text. A missing setting
  // and an empty one both lead to the default actions.
  if (parameters.QueryString(value, custom) != 0) custom.Empty();
  parameters.Close();
  if (!custom.IsEmpty()) return custom;
  return DefaultRecommendedActions(first, last);
}

CString DefaultRecommendedActions(UINT first, UINT last) {
  CString text = LoadAlertText(first);
  for (UINT id = first + 1; id <= last; ++id) {
    // A single step gets no number. For 3002 to 3009 the steps are 3003 to 3009, numbered 1 to 7.
    // No line breaks are added here, so they have to come from the resource texts.
    if (last - first > 1) text += Formatted("%u) ", id - first);
    text += LoadAlertText(id);
  }
  return text;
}

CString CutDetails(const CString& details) {
  int lines = 0;  // whole lines that fit, ending at `end`
  int end = 0;
  // Runs one past the last character so that the end of the text closes the final line. With lines
  // ending at 10, at 30 and beyond the length limit, the result is the first 30 characters without
  // their line feed. A line feed at the very end counts as one more, empty line.
  for (int at = 0; at <= details.GetLength(); ++at) {
    if (at < details.GetLength() && details[at] != '\n') continue;
    if (at > kMaxDetailsLength || lines == kMaxDetailsLines) break;
    end = at;
    ++lines;
  }
  if (end == details.GetLength()) return details;
  if (lines > 0) return details.Left(end);
  // One line longer than all: cut it inside, never in a character's middle.
  int cut = 0;
  while (cut < details.GetLength()) {
    // A lead byte and the byte after it go together as 2; a lead byte at the very end counts as 1.
    // With one byte of room left, a two-byte character is dropped whole.
    int size = IsDBCSLeadByte(static_cast<BYTE>(details[cut])) && cut + 1 < details.GetLength() ? 2 : 1;
    if (cut + size > kMaxDetailsLength) break;
    cut += size;
  }
  return details.Left(cut);
}

CString BuildIdeDriveDetails(const CIdeDriveRecord& view) {
  CString text;
  // The fixed number, 1736 here and 6636 for SCSI, is the same one that begins the error text in
  // the event log.
  AddLine(text, FormatAlertText(3106, "du", 1736, static_cast<unsigned>(view.GetErrorNumber())));
  AddLine(text, FormatAlertText(3107, "uu", static_cast<unsigned>(view.GetController()),
                                static_cast<unsigned>(view.GetDriveOnController())));
  AddDriveLines(text, view);
  return text;
}

CString BuildScsiDriveDetails(const CScsiDeviceRecord& view) {
  CString text;
  AddLine(text, FormatAlertText(3106, "du", 6636, static_cast<unsigned>(view.GetErrorNumber())));
  AddLine(text, FormatAlertText(3108, "uu", static_cast<unsigned>(view.GetBus()),
                                static_cast<unsigned>(view.GetTarget())));
  AddDriveLines(text, view);
  return text;
}

CString BuildEccMemoryDetails(WORD bank, const CMemoryModuleRecord& view) {
  bool known = bank != kUnknownBank;
  // The socket shown is one above the bank, so bank 0 is socket 1. It is passed as a string so
  // that an unidentified module can leave the place empty.
  CString socket = known ? Formatted("%u", bank + 1u) : CString();
  CString text;
  AddLine(text, FormatAlertText(3208, "s", static_cast<LPCSTR>(socket)));
  AddLine(text, FormatAlertText(3209, "s", known ? static_cast<LPCSTR>(view.GetSerialNumber()) : ""));
  AddLine(text, FormatAlertText(3210, "s", known ? static_cast<LPCSTR>(view.GetTypeName()) : ""));
  AddLine(text, FormatAlertText(3211, "d", known ? static_cast<int>(view.GetSizeMB()) : 0));
  return text;
}

CString MonitorFaultCodes(DWORD display, DWORD bits) {
  static const char* const kCodes[] = {"TMP", "VTG", "CRN", "HDF", "VDF", "IOC"};
  DWORD byte = (bits >> DisplayShift(display)) & 0xFF;
  CString codes;
  // Six of the byte's eight bits have a code and the top two are passed over: a byte of 5 gives
  // "TMP, CRN".
  for (int bit = 0; bit < 6; ++bit) {
    if ((byte & (1u << bit)) == 0) continue;
    if (!codes.IsEmpty()) codes += ", ";
    codes += kCodes[bit];
  }
  return codes;
}

CString BuildMonitorDetails(const CMonitorRecord& view, DWORD display, DWORD bits) {
  CString text;
  AddLine(text, FormatAlertText(3307, "s", static_cast<LPCSTR>(MonitorFaultCodes(display, bits))));
  AddLine(text, FormatAlertText(3308, "s", static_cast<LPCSTR>(view.GetSerialNumber())));
  AddLine(text, FormatAlertText(3309, "s", static_cast<LPCSTR>(view.GetModel())));
  AddLine(text, FormatAlertText(3310, "s", static_cast<LPCSTR>(view.GetManufacturer())));
  return text;
}

CString BuildMemoryConfigDetails() {
  CString previous = LoadAlertText(3505);
  CString current = LoadAlertText(3506);
  CAlertParameters parameters;
  parameters.Open();
  for (unsigned socket = 0; socket < kMaxSockets; ++socket) {
    CMemoryModuleRecord library;
    // The library's record only tells where the sockets end. Both lists are taken from the stored
    // parameters, so they show the change as it was recorded.
    if (library.Read(static_cast<BYTE>(socket)) == 1) break;
    CMemoryModuleRecord before;
    CMemoryModuleRecord now;
    parameters.ReadPreviousMemoryInfo(static_cast<BYTE>(socket), before);
    parameters.ReadMemoryInfo(static_cast<BYTE>(socket), now);
    previous += MemoryModuleLine(before, socket);
    current += MemoryModuleLine(now, socket);
  }
  parameters.Close();
  // Each list already ends in a line feed when it has module lines, so the one added here leaves
  // an empty line between the two.
  CString text = previous + "\n" + current;
  // Details end without a line feed of their own.
  if (!text.IsEmpty() && text[text.GetLength() - 1] == '\n') text = text.Left(text.GetLength() - 1);
  return text;
}

CString BuildProcessorDetails(const CProcessorRecord& view) {
  CString text;
  AddLine(text, FormatAlertText(3605, "s", static_cast<LPCSTR>(view.GetModel())));
  AddLine(text, FormatAlertText(3606, "ld", static_cast<long>(view.GetSpeedMHz())));
  // Formatted beforehand because the resource takes a string here: a value of 10 is shown as 0x0A.
  AddLine(text, FormatAlertText(3607, "s", static_cast<LPCSTR>(Formatted("0x%02X", view.GetSteppingId()))));
  AddLine(text, FormatAlertText(3608, "s",
                                static_cast<LPCSTR>(Formatted("%d", static_cast<int>(view.GetSocketNumber())))));
  AddLine(text, FormatAlertText(3113, "s", static_cast<LPCSTR>(SystemSerial())));
  return text;
}

CString BuildBatteryDetails(const CBatteryRecord& view, int state) {
  CString text;
  AddLine(text, FormatAlertText(3806, "d", static_cast<int>(view.GetRecordIndex() + 1)));
  // Only the capacity alert passes 3; the charge and failure alerts pass 4 and 5 and go without
  // this line.
  if (state == 3) AddLine(text, FormatAlertText(3807, "d", static_cast<int>(view.GetCapacityLostPercent())));
  AddLine(text, FormatAlertText(3808, "s", static_cast<LPCSTR>(view.GetSerialNumber())));
  AddLine(text, FormatAlertText(3113, "s", static_cast<LPCSTR>(SystemSerial())));
  return text;
}

CString BuildPcCardDetails(const CPcCardRecord& view) {
  CString text;
  AddLine(text, FormatAlertText(8030, "s", static_cast<LPCSTR>(view.GetManufacturer())));
  AddLine(text, FormatAlertText(8031, "s", static_cast<LPCSTR>(view.GetProductName())));
  // The slot number is shown as recorded, without the 1 that is added for batteries and memory
  // sockets.
  AddLine(text, FormatAlertText(8032, "d", static_cast<int>(view.GetRecordIndex())));
  return text;
}

// The index in each vector is the socket, so an empty socket needs a record of size 0 in its
// place. The lists are walked separately and may differ in length; an empty one leaves just its
// heading.
CString BuildMemoryChangeText(const std::vector<CMemoryModuleRecord>& stored,
                              const std::vector<CMemoryModuleRecord>& current) {
  CString previous = "Prev:\n";
  CString now = "Curr:\n";
  for (std::size_t socket = 0; socket < stored.size(); ++socket)
    previous += ChangeTextLine(stored[socket], static_cast<unsigned>(socket));
  for (std::size_t socket = 0; socket < current.size(); ++socket)
    now += ChangeTextLine(current[socket], static_cast<unsigned>(socket));
  return "Memory configuration change.  The following have changed:\n" + previous + "\n" + now;
}
