#include "event_table.h"
#include "moskelar.h"
#include "service_layer.h"
#include "storage_index.h"

namespace {

// The monitor instrumentation reads the record back while the layer builds
// the event: without it the event would carry the previous state.
constexpr LONG kDmiStatusRecordNotWritten = 906;

// One call at a time in the process: the registration is the process's one
// handle, and a second call would use or drop it under the first.
class CallLock {
 public:
  CallLock() { InitializeCriticalSection(&lock_); }
  ~CallLock() { DeleteCriticalSection(&lock_); }
  CRITICAL_SECTION* get() { return &lock_; }

 private:
  CRITICAL_SECTION lock_;
};

CallLock g_call_lock;

class HeldCall {
 public:
  HeldCall() { EnterCriticalSection(g_call_lock.get()); }
  ~HeldCall() { LeaveCriticalSection(g_call_lock.get()); }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
};

// The storage or slot index of the families numbered by one; 0 otherwise.
LONG FamilyIndex(DmiEventFamily family, DWORD value, uint32_t& index) {
  index = 0;
  if (family == DmiEventFamily::kDisks) return GetDriveIndex(value, index);
  if (family == DmiEventFamily::kPcCard) index = GetPcCardSlotIndex(value);
  return 0;
}

LONG SendRow(const DmiEventRow& row, DWORD alert_type, DWORD value) {
  uint32_t index = 0;
  if (LONG status = FamilyIndex(row.family, value, index); status != 0) return status;
  const bool written = WriteDmiEventRecord(DmiEventValueName(row.family), MakeDmiEventRecord(row, value, index));
  if (!written && row.family == DmiEventFamily::kMonitor) return kDmiStatusRecordNotWritten;
  return static_cast<LONG>(OriginateDmiEvent(DmiEventField(row.key, value, index), alert_type));
}

}  // namespace

LONG DMI_EVENT_API SendDmiEvent(DWORD alert_type, DWORD value) {
  const DmiEventRow row = SelectDmiEventRow(alert_type, value);
  // Nothing to send: no registration, which may wait minutes on a busy layer.
  if (row.action == DmiEventAction::kRefuse) return kDmiStatusRefused;
  if (row.action == DmiEventAction::kNothing) return 0;
  HeldCall held;
  if (uint32_t status = OpenDmiSession(); status != kDmiOk) return static_cast<LONG>(status);
  const LONG status = SendRow(row, alert_type, value);
  CloseDmiSession();
  return status;
}

LONG DMI_EVENT_API GetDmiVersion(CString* description, CString* dmi_level) {
  HeldCall held;
  uint32_t status = OpenDmiSession();
  if (status != kDmiOk) return static_cast<LONG>(status);
  DmiString* level = nullptr;
  DmiString* text = nullptr;
  DmiFileTypeList* file_types = nullptr;
  status = g_wcdmi.GetVersion(g_registration.handle, &level, &text, &file_types);
  if (status == kDmiOk) {
    if (description != nullptr && text != nullptr && text->text != nullptr)
      *description = CString(text->text, static_cast<int>(text->length));
    if (dmi_level != nullptr && level != nullptr && level->text != nullptr)
      *dmi_level = CString(level->text, static_cast<int>(level->length));
  }
  const uint32_t context = g_registration.memory_context;
  if (level != nullptr) g_wcdmi.FreeString(level, context, nullptr);
  if (text != nullptr) g_wcdmi.FreeString(text, context, nullptr);
  if (file_types != nullptr) g_wcdmi.FreeFileTypeList(file_types, context, nullptr);
  CloseDmiSession();
  return static_cast<LONG>(status);
}
