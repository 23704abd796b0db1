// The library's own code against the provider, with some of the client
// library's entries wrapped: two calls of one process at once, a layer
// that knows no component of the class, and an event generation row too
// short to name its group.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "dmi_machine.h"
#include "moskelar.h"
#include "service_layer.h"

using dmi_testing::DmiMachine;

namespace {

template <class F>
F Ordinal(HMODULE module, unsigned ordinal) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

// The client library's own entries, as the loader binds them for the library.
WcdmiEntries RealEntries(HMODULE m) {
  // The members are filled by position, so this order must follow the declaration of WcdmiEntries.
  return {Ordinal<PFN_DmiRegister>(m, kOrdDmiRegister),
          Ordinal<PFN_DmiUnregister>(m, kOrdDmiUnregister),
          Ordinal<PFN_DmiGetVersion>(m, kOrdDmiGetVersion),
          Ordinal<PFN_DmiListComponentsByClass>(m, kOrdDmiListComponentsByClass),
          Ordinal<PFN_DmiListGroups>(m, kOrdDmiListGroups),
          Ordinal<PFN_DmiGetRows>(m, kOrdDmiGetRows),
          Ordinal<PFN_DmiSetDefaultNode>(m, kOrdDmiSetDefaultNode),
          Ordinal<PFN_DmiOriginateEvent>(m, kOrdDmiOriginateEvent),
          Ordinal<PFN_DmiNewString>(m, kOrdDmiNewString),
          Ordinal<PFN_DmiFreeString>(m, kOrdDmiFreeString),
          Ordinal<PFN_DmiNewValueList>(m, kOrdDmiNewValueList),
          Ordinal<PFN_DmiFreeValueList>(m, kOrdDmiFreeValueList),
          Ordinal<PFN_DmiFreeGroupList>(m, kOrdDmiFreeGroupList),
          Ordinal<PFN_DmiFreeComponentList>(m, kOrdDmiFreeComponentList),
          Ordinal<PFN_DmiFreeFileTypeList>(m, kOrdDmiFreeFileTypeList),
          Ordinal<PFN_DmiNewRowRequestList>(m, kOrdDmiNewRowRequestList),
          Ordinal<PFN_DmiFreeRowRequestList>(m, kOrdDmiFreeRowRequestList),
          Ordinal<PFN_DmiNewRowDataList>(m, kOrdDmiNewRowDataList),
          Ordinal<PFN_DmiFreeRowDataList>(m, kOrdDmiFreeRowDataList),
          Ordinal<PFN_DmiNewNodeAddress>(m, kOrdDmiNewNodeAddress),
          Ordinal<PFN_DmiFreeNodeAddress>(m, kOrdDmiFreeNodeAddress)};
}

// The unwrapped entries. Wrappers forward through these, since a call through g_wcdmi would come
// back to the wrapper itself.
WcdmiEntries g_real{};

// Runs the library's code inside the test program, so SendDmiEvent is called directly and Load is
// not needed. Each test starts with the real entries in g_wcdmi and replaces just those it wants
// to watch or falsify.
class WrappedLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_real = RealEntries(machine_.wcdmi());
    // A fatal failure here keeps the test body from running with null entries.
    ASSERT_NE(g_real.Register, nullptr);
    g_wcdmi = g_real;
    // Clears the registration state, so that nothing from an earlier test's machine is carried
    // over.
    g_registration = {};
  }
  // Runs before machine_ is destroyed, so g_wcdmi holds no pointers into the client library once
  // that is freed.
  void TearDown() override { g_wcdmi = {}; }

  DmiMachine machine_;
};

// ---- two calls at once ----------------------------------------------------

// Which thread registered which handle, and which handles each thread's
// requests carried.
struct HandleUse {
  std::mutex lock;
  // Both maps are keyed by thread id; the lock guards them and `first`, since both senders write
  // here.
  std::map<DWORD, std::set<uint32_t>> registered, used;
  DWORD first = 0;
  HANDLE first_registered = nullptr;
  HANDLE second_arrived = nullptr;

  void Use(uint32_t handle) {
    std::lock_guard<std::mutex> held(lock);
    const DWORD self = GetCurrentThreadId();
    used[self].insert(handle);
    // Only a thread other than the first to register sets the event, so the first cannot end its
    // own wait.
    if (first != 0 && self != first) SetEvent(second_arrived);
  }
} g_use;

uint32_t DMI_API RecordRegister(uint32_t* handle) {
  // The real call comes first because it fills in the handle that is recorded below.
  const uint32_t status = g_real.Register(handle);
  {
    std::lock_guard<std::mutex> held(g_use.lock);
    g_use.registered[GetCurrentThreadId()].insert(*handle);
    // Set before the event is signalled, so the thread the test waited for is known as the first
    // by the time the second one starts.
    if (g_use.first == 0) g_use.first = GetCurrentThreadId();
  }
  SetEvent(g_use.first_registered);
  return status;
}

uint32_t DMI_API RecordUnregister(uint32_t handle) {
  // Giving a handle back counts as a use too, so a thread that released the other's registration
  // would fail the test.
  g_use.Use(handle);
  return g_real.Unregister(handle);
}

// The first call waits here a while for the second to reach the layer.
uint32_t DMI_API RecordListComponents(uint32_t handle, uint32_t mode, uint32_t max, uint32_t pragma,
                                      uint32_t description, uint32_t component, DmiString* class_name,
                                      DmiValueList* keys, DmiComponentList** reply) {
  g_use.Use(handle);
  // Holding the first call between its registration and its later requests makes the two overlap:
  // a handle shared between calls would by then be the second thread's, and show up in the first
  // one's ListGroups or GetRows. The wait is bounded, so a second call that is held up until the
  // first ends delays the test by five seconds and does not hang it.
  if (GetCurrentThreadId() == g_use.first) WaitForSingleObject(g_use.second_arrived, 5000);
  return g_real.ListComponentsByClass(handle, mode, max, pragma, description, component, class_name, keys, reply);
}

uint32_t DMI_API RecordListGroups(uint32_t handle, uint32_t mode, uint32_t max, uint32_t pragma,
                                  uint32_t description, uint32_t component, uint32_t group, DmiGroupList** reply) {
  g_use.Use(handle);
  return g_real.ListGroups(handle, mode, max, pragma, description, component, group, reply);
}

uint32_t DMI_API RecordGetRows(uint32_t handle, DmiRowRequestList* request, DmiRowDataList** reply) {
  g_use.Use(handle);
  return g_real.GetRows(handle, request, reply);
}

struct Call {
  DWORD type, value;
  // Starts at -1 so that a call that never ran is not taken for a success.
  LONG status = -1;
};

// The Call belongs to the test's stack frame, so the test must wait for the thread before it reads
// the status or returns.
DWORD WINAPI RunCall(LPVOID argument) {
  auto* call = static_cast<Call*>(argument);
  call->status = SendDmiEvent(call->type, call->value);
  return 0;
}

TEST_F(WrappedLayer, TwoCallsAtOnceEachUseARegistrationOfTheirOwn) {
  // Resets itself after its single waiter. The other event stays set once signalled, so further
  // component lookups by the first thread pass without waiting.
  g_use.first_registered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_use.second_arrived = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_wcdmi.Register = RecordRegister;
  g_wcdmi.Unregister = RecordUnregister;
  g_wcdmi.ListComponentsByClass = RecordListComponents;
  g_wcdmi.ListGroups = RecordListGroups;
  g_wcdmi.GetRows = RecordGetRows;
  const uint32_t allocations = machine_.Allocations();

  Call first{3, 2}, second{4, 3};
  HANDLE threads[2];
  threads[0] = CreateThread(nullptr, 0, RunCall, &first, 0, nullptr);
  // Starting the second thread only now fixes which of the two is the first.
  ASSERT_EQ(WaitForSingleObject(g_use.first_registered, INFINITE), WAIT_OBJECT_0);
  threads[1] = CreateThread(nullptr, 0, RunCall, &second, 0, nullptr);
  ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);

  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(machine_.Events().size(), 2u);
  // Both threads must have reached the layer, or the check below would pass with nothing to
  // compare.
  ASSERT_EQ(g_use.used.size(), 2u);
  // If the first thread registered handle 1 and the second handle 2, a request from the first
  // carrying 2 finds no entry in its own set and fails.
  for (const auto& [thread, handles] : g_use.used)
    for (uint32_t handle : handles)
      EXPECT_EQ(g_use.registered[thread].count(handle), 1u) << "thread " << thread << " used handle " << handle
                                                            << " it did not register";
  EXPECT_EQ(machine_.Allocations(), allocations);
  for (HANDLE h : {threads[0], threads[1], g_use.first_registered, g_use.second_arrived}) CloseHandle(h);
}

// ---- what the layer answers ------------------------------------------------

// The layer holds no component of the class: an empty list.
uint32_t DMI_API ListNoComponent(uint32_t handle, uint32_t mode, uint32_t max, uint32_t pragma, uint32_t description,
                                 uint32_t component, DmiString*, DmiValueList* keys, DmiComponentList** reply) {
  char text[] = "EventGeneration|Nobody^^None|001";
  // The length leaves out the terminating null. Only the class name is exchanged; the real entry
  // still builds the reply, so the library releases it in the usual way.
  DmiString unknown{sizeof text - 1, text};
  return g_real.ListComponentsByClass(handle, mode, max, pragma, description, component, &unknown, keys, reply);
}

// The lookup itself succeeds with an empty list, so the status must come from the library's own
// check of the count. The allocation count shows that this early way out releases what it took.
TEST_F(WrappedLayer, NoComponentOfTheClassIsAClearStatusAndNoEvent) {
  g_wcdmi.ListComponentsByClass = ListNoComponent;
  const uint32_t allocations = machine_.Allocations();
  EXPECT_EQ(SendDmiEvent(3, 2), static_cast<LONG>(kDmiComponentNotFound));
  EXPECT_TRUE(machine_.Events().empty());
  EXPECT_EQ(machine_.Allocations(), allocations);
}

// The event generation row comes back with four values; the fifth stays
// where it was, so that a read past the count would find it and go on.
// The count is put back before the reply is released.
struct ShortRow {
  // Non-null while a shortened list is waiting to be restored, which also limits the wrapper to
  // one list at a time.
  DmiValueList* values = nullptr;
  uint32_t count = 0;
} g_short;

uint32_t DMI_API GetShortRow(uint32_t handle, DmiRowRequestList* request, DmiRowDataList** reply) {
  const uint32_t status = g_real.GetRows(handle, request, reply);
  // Picks a reply of one row with at least five values, so that cutting it to four really removes
  // the fifth.
  if (g_short.values == nullptr && *reply != nullptr && (*reply)->count == 1 &&
      (*reply)->entries[0].values != nullptr && (*reply)->entries[0].values->count > 4) {
    // The true count is saved before it is overwritten; FreeShortRow needs it.
    g_short = {(*reply)->entries[0].values, (*reply)->entries[0].values->count};
    g_short.values->count = 4;
  }
  return status;
}

void DMI_ALLOC FreeShortRow(DmiRowDataList* list, uint32_t context, uint32_t* status) {
  // Matched by the list's address, so other replies are released untouched.
  if (g_short.values != nullptr && list != nullptr && list->entries[0].values == g_short.values) {
    g_short.values->count = g_short.count;
    g_short = {};
  }
  g_real.FreeRowDataList(list, context, status);
}

// Both entries have to be wrapped: one shortens the row, the other gives the list its full count
// again in time for the release, on which the allocation check relies.
TEST_F(WrappedLayer, AnEventGenerationRowWithoutItsFifthValueIsAClearStatusAndNoEvent) {
  g_wcdmi.GetRows = GetShortRow;
  g_wcdmi.FreeRowDataList = FreeShortRow;
  const uint32_t allocations = machine_.Allocations();
  EXPECT_EQ(SendDmiEvent(3, 2), static_cast<LONG>(kDmiAttributeNotFound));
  EXPECT_TRUE(machine_.Events().empty());
  EXPECT_EQ(machine_.Allocations(), allocations);
}

// The record is in place while the layer builds the event (the monitor
// instrumentation reads it then); a failed origination is the call's status.
std::optional<DmiEventRecord> g_record_at_origination;

uint32_t DMI_API OriginateAndFail(uint32_t, DmiString*, DmiString*, DmiRowDataList* rows) {
  // Emptied first, so a record that cannot be read shows as absent and not as an earlier one.
  g_record_at_origination.reset();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmiEventKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DmiEventRecord record{};
    DWORD size = sizeof record;
    // Value "1" is the processor family's record, the one alert type 4 writes.
    if (RegQueryValueExA(key, "1", nullptr, nullptr, reinterpret_cast<BYTE*>(&record), &size) == ERROR_SUCCESS)
      g_record_at_origination = record;
    RegCloseKey(key);
  }
  // The real entry is not called, so nothing is logged. The two statuses tell the test whether the
  // event came with its three rows: any other count gives kDmiBadArgument and fails the
  // comparison.
  return rows != nullptr && rows->count == 3 ? kDmiStoreFailed : kDmiBadArgument;
}

TEST_F(WrappedLayer, TheRecordIsWrittenBeforeTheEventAndAFailedOriginationIsTheStatus) {
  g_wcdmi.OriginateEvent = OriginateAndFail;
  const uint32_t allocations = machine_.Allocations();
  EXPECT_EQ(SendDmiEvent(4, 3), static_cast<LONG>(kDmiStoreFailed));
  ASSERT_TRUE(g_record_at_origination.has_value());
  // Type 4 gives event type 1 and severity 16; the processor number 3 is not part of the record,
  // so both data fields are 0.
  EXPECT_TRUE(*g_record_at_origination == (DmiEventRecord{1, 16, 0, 0}));
  // Read again after the call: the failed origination does not take the record back.
  EXPECT_TRUE(machine_.Records()[1] == g_record_at_origination) << "and stays";
  EXPECT_EQ(machine_.Allocations(), allocations);
}

}  // namespace
