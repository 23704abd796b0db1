// One DMI event: the family's event generation row, the row of the group it
// names, and where the event comes from, originated as one event.
#include <cstring>
#include <string>

#include "event_table.h"
#include "service_layer.h"
#include "service_objects.h"

namespace {

// The service layer's attribute ids start here.
constexpr uint32_t kFirstEventAttribute = 1;
constexpr uint32_t kAssociatedGroupValue = 4;  // the fifth value of the event generation row
constexpr DWORD kComputerNameBuffer = 128;

// A partial reply counts as success too. The lookup helpers turn both statuses into kDmiOk, so
// OriginateDmiEvent can compare with kDmiOk alone.
bool IsSuccess(uint32_t status) { return status == kDmiOk || status == kDmiMoreData; }

// Compares bytes, case included. Equal lengths are checked first so that memcmp stays inside both
// texts, and a null string or text matches nothing, not even another null.
bool SameClass(const DmiString* a, const DmiString* b) {
  return a != nullptr && b != nullptr && a->text != nullptr && b->text != nullptr && a->length == b->length &&
         std::memcmp(a->text, b->text, a->length) == 0;
}

// A null result comes with a status other than kDmiOk, which the caller returns as it is. Alert
// type 13, for instance, has no family and so no class text, and gives 901.
DmiString* EventClassForType(uint32_t alert_type, ServiceObjects& objects, uint32_t& status) {
  const char* text = DmiEventClassString(DmiEventFamilyOf(alert_type));
  if (text == nullptr) {
    status = kDmiStatusRefused;
    return nullptr;
  }
  status = kDmiOk;
  // Kept before the status is looked at, so a string handed out along with an error is still
  // released.
  DmiString* made = objects.Keep(g_wcdmi.NewString(text, g_registration.memory_context, &status));
  // Null with an OK status becomes an error; otherwise the caller would return 0 for an event that
  // was never originated.
  if (made == nullptr && status == kDmiOk) status = kDmiOutOfMemory;
  return status == kDmiOk ? made : nullptr;
}

// The first component that holds a group of the class; an empty list is no
// component at all.
uint32_t FindComponentByClass(DmiString* event_class, uint32_t& component) {
  // Null until the call fills it, which is how the release below knows whether there is a list to
  // free.
  DmiComponentList* list = nullptr;
  uint32_t status = g_wcdmi.ListComponentsByClass(g_registration.handle, kDmiFirst, 1, 0, 0, 0, event_class,
                                                  nullptr, &list);
  if (IsSuccess(status)) {
    if (list != nullptr && list->count > 0 && list->entries != nullptr)
      component = list->entries[0].id;
    else
      status = kDmiComponentNotFound;
  }
  // Freed here rather than kept in a ServiceObjects: the id was copied out, so nothing points into
  // the list any more.
  if (list != nullptr) g_wcdmi.FreeComponentList(list, g_registration.memory_context, nullptr);
  return IsSuccess(status) ? kDmiOk : status;
}

// The first group of the component with that class; group 0 when none has.
uint32_t FindGroupByClass(uint32_t component, const DmiString* group_class, uint32_t& group) {
  // Finding no match is not an error: the status stays kDmiOk, the caller passes group 0 on to
  // GetRows, and the outcome of that read decides.
  group = 0;
  DmiGroupList* list = nullptr;
  uint32_t status = g_wcdmi.ListGroups(g_registration.handle, kDmiNext, 0, 0, 0, component, 0, &list);
  if (IsSuccess(status) && list != nullptr && list->entries != nullptr) {
    for (uint32_t i = 0; i < list->count; ++i) {
      if (SameClass(list->entries[i].class_name, group_class)) {
        group = list->entries[i].id;
        break;
      }
    }
  }
  if (list != nullptr) g_wcdmi.FreeGroupList(list, g_registration.memory_context, nullptr);
  return IsSuccess(status) ? kDmiOk : status;
}

// Integer keys {attribute n+1 = keys[n]}.
DmiValueList* IntegerKeys(std::initializer_list<uint32_t> keys, ServiceObjects& objects, uint32_t& status) {
  // The keys {3, 2} become attribute 1 = 3 and attribute 2 = 2, both integers. On failure the
  // result is null and the status is not kDmiOk.
  status = kDmiOk;
  DmiValueList* list = objects.Keep(
      g_wcdmi.NewValueList(static_cast<uint32_t>(keys.size()), g_registration.memory_context, &status));
  // The count must match before the loop writes, since the loop indexes the entries by the number
  // of keys.
  if (list == nullptr || status != kDmiOk || list->count != keys.size() || list->entries == nullptr) {
    if (status == kDmiOk) status = kDmiOutOfMemory;
    return nullptr;
  }
  uint32_t attribute = 1;
  for (uint32_t key : keys) {
    // The entry is bound before the increment on the next line, so slot 0 gets attribute 1 and
    // slot 1 gets attribute 2.
    DmiValueEntry& entry = list->entries[attribute - 1];
    entry.attribute = attribute++;
    entry.type = kDmiTypeInteger;
    entry.value.integer = key;
  }
  return list;
}

// The associated group's keys: the disks by storage class and index, the
// monitor by none (its group has one row), every other family by the key.
uint32_t KeysForType(uint32_t alert_type, uint32_t key, ServiceObjects& objects, DmiValueList*& keys) {
  // Alert type 1 with key 2 gives {3, 2}, and type 3 with key 0 gives {0}. Null keys are a valid
  // answer for the monitor, so callers must judge success by the status and not by the pointer.
  uint32_t status = kDmiOk;
  switch (DmiEventFamilyOf(alert_type)) {
    case DmiEventFamily::kDisks:
      keys = IntegerKeys({3, key}, objects, status);
      break;
    case DmiEventFamily::kMonitor:
      keys = nullptr;
      break;
    default:
      keys = IntegerKeys({key}, objects, status);
      break;
  }
  return status;
}

// Reads one row of the group (the first, or the one the keys name); the
// row stays the reply's, released with it.
uint32_t BuildEventKeys(uint32_t component, uint32_t group, uint32_t mode, DmiValueList* keys,
                        ServiceObjects& objects, const DmiRowData*& row) {
  uint32_t status = kDmiOk;
  DmiRowRequestList* request =
      objects.Keep(g_wcdmi.NewRowRequestList(1, g_registration.memory_context, &status));
  if (request == nullptr || status != kDmiOk || request->count != 1 || request->entries == nullptr)
    return status != kDmiOk ? status : kDmiOutOfMemory;
  // The entry points at the caller's key list. That list was kept earlier than the request, so the
  // reverse release order frees the request first.
  request->entries[0] = {component, group, mode, keys, nullptr};
  DmiRowDataList* reply = nullptr;
  status = g_wcdmi.GetRows(g_registration.handle, request, &reply);
  // Kept before the status check, so a reply that arrives with a failure is released as well.
  objects.Keep(reply);
  if (!IsSuccess(status)) return status;
  if (reply == nullptr || reply->count == 0 || reply->entries == nullptr) return kDmiRowNotFound;
  // Points into the reply, so the row is valid only as long as `objects` lives.
  row = &reply->entries[0];
  return kDmiOk;
}

// The class string the event generation row names in its fifth value.
uint32_t AssociatedGroupClass(const DmiRowData& row, ServiceObjects& objects, DmiString*& group_class) {
  const DmiValueList* values = row.values;
  // The index is 4, so a row with four values or fewer has no class to offer.
  if (values == nullptr || values->entries == nullptr || values->count <= kAssociatedGroupValue)
    return kDmiAttributeNotFound;
  const DmiValueEntry& entry = values->entries[kAssociatedGroupValue];
  if (entry.type != kDmiTypeDisplayString || entry.value.string == nullptr || entry.value.string->text == nullptr)
    return kDmiAttributeNotFound;
  // The length field bounds the text, which need not end in a zero; the copy supplies the
  // terminator that c_str() needs.
  const std::string text(entry.value.string->text, entry.value.string->length);
  uint32_t status = kDmiOk;
  group_class = objects.Keep(g_wcdmi.NewString(text.c_str(), g_registration.memory_context, &status));
  if (group_class == nullptr && status == kDmiOk) status = kDmiOutOfMemory;
  return status;
}

// Empty when the name cannot be read; the event source is then built with an empty third value
// rather than failing.
std::string ComputerName() {
  char name[kComputerNameBuffer] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return {};
  return std::string(name, strnlen(name, sizeof name));
}

// Where the event comes from: {"dce", "ncacn_ip_tcp", the computer's name}
// as display strings, in the associated group's row.
bool BuildEventSource(const DmiRowData& associated, ServiceObjects& objects, DmiRowData& source) {
  // The position gives the attribute: "dce" becomes 1, the protocol 2 and the computer's name 3.
  const std::string texts[] = {"dce", "ncacn_ip_tcp", ComputerName()};
  uint32_t status = kDmiOk;
  DmiValueList* values = objects.Keep(g_wcdmi.NewValueList(3, g_registration.memory_context, &status));
  if (values == nullptr || status != kDmiOk || values->count != 3 || values->entries == nullptr) return false;
  for (uint32_t i = 0; i < 3; ++i) {
    DmiString* text = objects.Keep(g_wcdmi.NewString(texts[i].c_str(), g_registration.memory_context, &status));
    if (text == nullptr || status != kDmiOk) return false;
    values->entries[i].attribute = i + 1;
    values->entries[i].type = kDmiTypeDisplayString;
    values->entries[i].value.string = text;
  }
  // Takes the component and group ids of the associated row but its own values, which `objects`
  // keeps alive after this function returns.
  source = {associated.component, associated.group, nullptr, nullptr, values};
  return true;
}

// The order is fixed: generation, associated, source. The assignments copy the row structures with
// their pointers, not the value lists behind them, so the replies and the source values must
// outlive the OriginateEvent call.
DmiRowDataList* BuildEventRows(const DmiRowData& generation, const DmiRowData& associated,
                               const DmiRowData& source, ServiceObjects& objects) {
  uint32_t status = kDmiOk;
  DmiRowDataList* rows = objects.Keep(g_wcdmi.NewRowDataList(3, g_registration.memory_context, &status));
  if (rows == nullptr || status != kDmiOk || rows->count != 3 || rows->entries == nullptr) return nullptr;
  rows->entries[0] = generation;
  rows->entries[1] = associated;
  rows->entries[2] = source;
  return rows;
}

}  // namespace

// Needs an open registration, and SendDmiEvent holds the call lock around it. The chain runs from
// alert type to class, component, generation row, associated class and associated row; each step
// uses the result of the one before, so the first failure ends it with that step's status.
uint32_t OriginateDmiEvent(uint32_t key, uint32_t alert_type) {
  // Declared first so that every return releases what was obtained so far, and the final return
  // does so only after OriginateEvent has finished with the rows.
  ServiceObjects objects;
  uint32_t status = kDmiOk;
  DmiString* event_class = EventClassForType(alert_type, objects, status);
  if (event_class == nullptr) return status;

  uint32_t component = 0, group = 0;
  if ((status = FindComponentByClass(event_class, component)) != kDmiOk) return status;
  // The same class string that found the component also picks its event generation group.
  if ((status = FindGroupByClass(component, event_class, group)) != kDmiOk) return status;

  DmiValueList* first_keys = IntegerKeys({0}, objects, status);
  if (first_keys == nullptr) return status;
  const DmiRowData* generation = nullptr;
  if ((status = BuildEventKeys(component, group, kDmiFirst, first_keys, objects, generation)) != kDmiOk)
    return status;

  DmiString* associated_class = nullptr;
  if ((status = AssociatedGroupClass(*generation, objects, associated_class)) != kDmiOk) return status;
  uint32_t associated_group = 0;
  if ((status = FindGroupByClass(component, associated_class, associated_group)) != kDmiOk) return status;
  DmiValueList* keys = nullptr;
  if ((status = KeysForType(alert_type, key, objects, keys)) != kDmiOk) return status;
  const DmiRowData* associated = nullptr;
  // Unlike the generation row, which is read with kDmiFirst and key 0, this row is asked for with
  // kDmiUnique and the keys of the affected device.
  if ((status = BuildEventKeys(component, associated_group, kDmiUnique, keys, objects, associated)) != kDmiOk)
    return status;

  DmiRowData source{};
  // The service layer's own status is not passed on from here: a failure to build the source or
  // the row list is reported as 904.
  if (!BuildEventSource(*associated, objects, source)) return kDmiStatusNoRows;
  DmiRowDataList* rows = BuildEventRows(*generation, *associated, source, objects);
  if (rows == nullptr) return kDmiStatusNoRows;
  return g_wcdmi.OriginateEvent(component, nullptr, nullptr, rows);
}
