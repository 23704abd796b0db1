#include "alert_dispatch.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "app_path_library.h"
#include "library_binding.h"
#include "main_frame.h"
#include "moskelar.h"
#include "program_globals.h"
#include "vrnagent.h"

namespace {

constexpr DWORD kAlertTypes = 24;

// A channel's own copy of the record. AlertType 12's b names the change
// text: each copy carries a text of its own, so it outlives the detector's.
struct AlertCopy {
  AlertRecord record;
  std::string text;
};

AlertCopy* CopyOf(const AlertRecord& record) {
  auto* copy = new AlertCopy{record, {}};
  if (record.type == ALERT_MEMORY_CONFIG_CHANGE && record.b != 0) {
    copy->text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(record.b));
    copy->record.b = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(copy->text.c_str()));
  }
  return copy;
}

// The channel threads still running, and per alert type the DMI deliveries
// waiting for the one thread of that type.
class Deliveries {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
  }

  std::vector<HANDLE> Close() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
    // What has not begun is dropped; what runs is waited for.
    for (std::deque<AlertCopy*>& queue : dmi_waiting_) {
      for (AlertCopy* copy : queue) delete copy;
      queue.clear();
    }
    std::vector<HANDLE> running;
    running.swap(running_);
    return running;
  }

  // Starts `thread` on the copy; the copy is freed when none can start.
  void Start(LPTHREAD_START_ROUTINE thread, AlertCopy* copy) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!StartLocked(thread, copy)) delete copy;
  }

  // One DMI thread per type at a time: a later alert of the type waits for
  // it, unless one with the same event already waits.
  void StartDmi(AlertCopy* copy, DWORD value) {
    std::lock_guard<std::mutex> hold(lock_);
    DWORD type = copy->record.type;
    if (!dmi_running_[type]) {
      dmi_running_[type] = StartLocked(DmiAlertThread, copy);
      if (!dmi_running_[type]) delete copy;
      return;
    }
    for (const AlertCopy* waiting : dmi_waiting_[type]) {
      const AlertRecord& r = waiting->record;
      if (DmiEventValue(r.type, r.a, r.b, r.c, r.d) == value) {
        delete copy;
        return;
      }
    }
    if (open_) dmi_waiting_[type].push_back(copy);
    else delete copy;
  }

  // The next delivery for the DMI thread of `type`; nullptr ends it.
  AlertCopy* NextDmi(DWORD type) {
    std::lock_guard<std::mutex> hold(lock_);
    std::deque<AlertCopy*>& queue = dmi_waiting_[type];
    if (queue.empty()) {
      dmi_running_[type] = false;
      return nullptr;
    }
    AlertCopy* copy = queue.front();
    queue.pop_front();
    return copy;
  }

 private:
  bool StartLocked(LPTHREAD_START_ROUTINE thread, AlertCopy* copy) {
    if (!open_) return false;
    // Threads that have left are forgotten once there are many, so the list
    // stays short; the few of one alert are all kept until the stop.
    if (running_.size() >= kForgetFrom)
      std::erase_if(running_, [](HANDLE handle) {
        if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return false;
        CloseHandle(handle);
        return true;
      });
    HANDLE handle = CreateThread(nullptr, 0, thread, copy, 0, nullptr);
    if (handle == nullptr) return false;
    running_.push_back(handle);
    return true;
  }

  static constexpr std::size_t kForgetFrom = 16;

  std::mutex lock_;
  bool open_ = true;
  std::vector<HANDLE> running_;
  bool dmi_running_[kAlertTypes] = {};
  std::deque<AlertCopy*> dmi_waiting_[kAlertTypes];
};

// Never destroyed: a thread past the stop's bound may still come back to it
// while the process ends.
Deliveries& TheDeliveries() {
  static auto* deliveries = new Deliveries;
  return *deliveries;
}

template <class F>
F Bind(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Lowest set bit among bits 0..7 of the socket map, counted from 1; 9 when
// none is set.
DWORD FirstChangedSocket(DWORD sockets) {
  for (DWORD bit = 0; bit < 8; ++bit)
    if (sockets & (1u << bit)) return bit + 1;
  return 9;
}

constexpr DWORD kIdeUnit = 0x10000;
constexpr DWORD kScsiDriveKind = 2;

// Logical unit, target, bus and controller of a packed SCSI address in one
// 16-bit unit number.
DWORD ScsiDiskUnit(DWORD packed) {
  DWORD lun = packed & 0x7, target = (packed >> 8) & 0xF, bus = (packed >> 16) & 0x7, controller = (packed >> 24) & 0x3F;
  return lun | target << 3 | bus << 7 | controller << 10;
}

}  // namespace

std::optional<DWORD> DmiEventValue(DWORD type, DWORD a, DWORD b, DWORD c, DWORD d) {
  DWORD ide = c != kScsiDriveKind ? kIdeUnit : 0;
  switch (type) {
    case ALERT_DRIVE_OK:
    case ALERT_DRIVE_FAILURE_PREDICTED:
      // The DMI library numbers a disk by this unit: an IDE drive's index,
      // or a SCSI disk's own place on its controllers (every SCSI disk would
      // otherwise be the first).
      return c == kScsiDriveKind ? ScsiDiskUnit(d) : ((a >> 26) & 7) | ide;
    case ALERT_CPU_THERMAL_NORMAL:
    case ALERT_CPU_THERMAL_CAUTION:
    case ALERT_CPU_THERMAL_CRITICAL:
    case ALERT_HOOD_REMOVED: return 0;
    case ALERT_SCSI_STATUS_CHANGE: return (a & 0xFF) | ((a >> 8) & 0xFF) << 3 | ((d >> 10) & 0x3FC0) | ide;
    case ALERT_ECC_NORMAL:
    case ALERT_ECC_EXCESSIVE:
    case ALERT_BATTERY_DEGRADED:
    case ALERT_BATTERY_CHARGE_FAULT:
    case ALERT_BATTERY_FAILED:
    case ALERT_PCCARD_THERMAL_SAFE:
    case ALERT_PCCARD_THERMAL_WARNING:
    case ALERT_PCCARD_THERMAL_CRITICAL: return a;
    case ALERT_MONITOR_OK:
    case ALERT_MONITOR_THERMAL:
    case ALERT_MONITOR_FAULT: return b;
    case ALERT_MEMORY_CONFIG_CHANGE: return FirstChangedSocket(a);
    // The processor-error types are refused by the DMI library; 13, 16, 17
    // and the types above 23 send nothing.
    default: return std::nullopt;
  }
}

void SendAlertDmiEvent(DWORD type, DWORD a, DWORD b, DWORD c, DWORD d) {
  std::optional<DWORD> value = DmiEventValue(type, a, b, c, d);
  if (!value) return;
  HMODULE library = LoadAppPathLibrary(kAlertProgramName, kDmiEventLibrary);
  if (library == nullptr) return;
  if (auto send = Bind<PFN_SendDmiEvent>(library, "SendDmiEvent")) send(type, *value);
  FreeLibrary(library);
}

DWORD WINAPI SnmpAlertThread(LPVOID parameter) {
  auto* copy = static_cast<AlertCopy*>(parameter);
  // Loaded anew for each alert, so an updated agent counts at the next one.
  if (HMODULE agent = LoadAppPathLibrary(kAlertProgramName, kAgentLibraryName)) {
    if (auto notify = Bind<PFNSNMPEXTENSIONNOTIFY>(agent, "SnmpExtensionNotify"))
      notify(copy->record.type, copy->record.b);
    FreeLibrary(agent);
  }
  delete copy;
  return 0;
}

DWORD WINAPI EventLogAlertThread(LPVOID parameter) {
  auto* copy = static_cast<AlertCopy*>(parameter);
  auto* info = new LocalAlertInfo{copy->record.a, copy->record.c, copy->record.d};
  WriteAlertEvent(static_cast<WORD>(copy->record.type), info);
  delete info;
  delete copy;
  return 0;
}

DWORD WINAPI DmiAlertThread(LPVOID parameter) {
  auto* copy = static_cast<AlertCopy*>(parameter);
  DWORD type = copy->record.type;
  do {
    const AlertRecord& r = copy->record;
    SendAlertDmiEvent(r.type, r.a, r.b, r.c, r.d);
    delete copy;
  } while ((copy = TheDeliveries().NextDmi(type)) != nullptr);
  return 0;
}

DWORD WINAPI LocalAlertThread(LPVOID parameter) {
  auto* copy = static_cast<AlertCopy*>(parameter);
  auto* info = new LocalAlertInfo{copy->record.a, copy->record.c, copy->record.d};
  // Only the program's own frame acts on it, and the address means
  // something only in this process: a broadcast would hand it to every
  // program and wait for the slowest of their windows.
  HWND frame = g_hMainWnd;
  if (frame != nullptr)
    SendMessageA(frame, RegisterWindowMessageA(kLocalAlertMessageText), copy->record.type,
                 static_cast<LPARAM>(reinterpret_cast<std::uintptr_t>(info)));
  delete info;
  delete copy;
  return 0;
}

void RaiseAlert(DWORD type, DWORD channels, DWORD a, DWORD b, DWORD c, DWORD d) {
  auto* record = new AlertRecord{type, channels, a, b, c, d};
  if (channels & ALERT_CHANNEL_BROADCAST)
    PostMessageA(HWND_BROADCAST, RegisterWindowMessageA(kHardwareAlertMessageText), type, static_cast<LPARAM>(a));
  if (channels & ALERT_CHANNEL_SNMP) TheDeliveries().Start(SnmpAlertThread, CopyOf(*record));
  if ((channels & ALERT_CHANNEL_EVENTLOG) && IsWindowsNt()) TheDeliveries().Start(EventLogAlertThread, CopyOf(*record));
  if (std::optional<DWORD> value = DmiEventValue(type, a, b, c, d); value && type < kAlertTypes)
    TheDeliveries().StartDmi(CopyOf(*record), *value);
  if (channels & ALERT_CHANNEL_LOCAL) TheDeliveries().Start(LocalAlertThread, CopyOf(*record));
  delete record;
}

void StartAlertDelivery() { TheDeliveries().Open(); }

std::vector<HANDLE> StopAlertDelivery() { return TheDeliveries().Close(); }
