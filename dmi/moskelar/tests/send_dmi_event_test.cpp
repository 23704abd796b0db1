// The event library as the alert program loads it, against the service
// layer's provider: per alert type the family record and the event the
// provider logged, the disk and slot numbering, the registration's retries
// in virtual time, and what happens without the layer or a library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmi_machine.h"

using dmi_testing::DmiMachine;
using dmi_testing::LoggedEvent;
using dmi_testing::LoggedRow;
using dmi_testing::LoggedValue;
using dmi_testing::MachineSetup;

namespace {

constexpr DWORD kIde = 0x10000;
constexpr LONG kRefused = 901;

struct TypeCase {
  DWORD type, value;
  LONG status;
  int family;                   // the record written, 0: none
  DmiEventRecord record;
  const char* generation_class;  // the event's, null: none sent
  std::vector<uint32_t> keys;   // the associated row's integer keys, attribute 1 on
};

const char* const kDisks = "EventGeneration|DMTF^^Disks|001";
const char* const kProcessor = "EventGeneration|DMTF^^Processor|001";
const char* const kCover = "EventGeneration|Varnel^^Hood Removal Event|001";
const char* const kMemory = "EventGeneration|DMTF^^Physical Memory Array|001";
const char* const kMonitor = "EventGeneration|Varnel^^Monitor Event|001";
const char* const kMemoryConfiguration = "EventGeneration|Varnel^^Memory Configuration Event|001";
const char* const kBattery = "EventGeneration|DMTF^^Portable Battery|001";
const char* const kPcCard = "EventGeneration|Varnel^^PC Card Event|001";

// One diskette drive and IDE drives at positions 0 and 1; the slot library
// numbers socket n as slot 10 + n.
const TypeCase kTypes[] = {
    {0, kIde | 0, 0, 2, {1, 4, 3, 2}, kDisks, {3, 2}},
    {1, kIde | 1, 0, 2, {2, 8, 3, 3}, kDisks, {3, 3}},
    {2, 1, 0, 1, {2, 4, 0, 0}, kProcessor, {1}},
    {3, 2, 0, 1, {1, 8, 0, 0}, kProcessor, {2}},
    {4, 3, 0, 1, {1, 16, 0, 0}, kProcessor, {3}},
    {5, 0, 0, 5, {1, 8, 0, 0}, kCover, {0}},
    {6, 0x1234, 0, 0, {}, nullptr, {}},
    {7, 4, 0, 3, {1, 4, 4, 0}, kMemory, {4}},
    {8, 5, 0, 3, {2, 8, 5, 0}, kMemory, {5}},
    {9, 0, 0, 6, {1, 4, 0, 0}, kMonitor, {}},
    {10, 0, 0, 6, {2, 8, 0, 0}, kMonitor, {}},
    {11, 0, 0, 6, {3, 32, 0, 0}, kMonitor, {}},
    {12, 9, 0, 4, {1, 8, 0, 0}, kMemoryConfiguration, {9}},
    {13, 0, kRefused, 0, {}, nullptr, {}},
    {14, 0, kRefused, 0, {}, nullptr, {}},
    {15, 0, kRefused, 0, {}, nullptr, {}},
    {16, 0, 0, 0, {}, nullptr, {}},
    {17, 0, kRefused, 0, {}, nullptr, {}},
    {18, 1, 0, 7, {1, 8, 1, 0}, kBattery, {1}},
    {19, 2, 0, 7, {3, 16, 2, 0}, kBattery, {2}},
    {20, 3, 0, 7, {2, 32, 3, 0}, kBattery, {3}},
    {21, 0, 0, 8, {1, 4, 10, 0}, kPcCard, {10}},
    {22, 1, 0, 8, {2, 8, 11, 0}, kPcCard, {11}},
    {23, 2, 0, 8, {3, 16, 12, 0}, kPcCard, {12}},
};

const LoggedValue* ValueOf(const std::vector<LoggedValue>& values, uint32_t attribute) {
  for (const LoggedValue& v : values)
    if (v.attribute == attribute) return &v;
  return nullptr;
}

// The event's three rows: the family's event generation row, the row of the
// group its fifth value names (keyed as the type says), and the source.
void ExpectEvent(const DmiMachine& m, const LoggedEvent& event, const char* generation_class,
                 const std::vector<uint32_t>& keys) {
  ASSERT_EQ(event.rows.size(), 3u);
  const LoggedRow& generation = event.rows[0];
  EXPECT_EQ(generation.group, m.GroupOfClass(generation_class));
  const LoggedValue* names = ValueOf(generation.values, 5);
  ASSERT_NE(names, nullptr);
  const LoggedRow& associated = event.rows[1];
  EXPECT_EQ(associated.group, m.GroupOfClass(names->text)) << names->text;
  EXPECT_NE(associated.group, 0u);
  for (uint32_t i = 0; i < keys.size(); ++i) {
    const LoggedValue* key = ValueOf(associated.values, i + 1);
    ASSERT_NE(key, nullptr) << "attribute " << i + 1;
    EXPECT_EQ(key->type, kDmiTypeInteger);
    EXPECT_EQ(key->number, keys[i]) << "attribute " << i + 1;
  }
  const LoggedRow& source = event.rows[2];
  EXPECT_EQ(source.component, associated.component);
  EXPECT_EQ(source.group, associated.group);
  const std::vector<LoggedValue> where = {{1, kDmiTypeDisplayString, 0, "dce"},
                                          {2, kDmiTypeDisplayString, 0, "ncacn_ip_tcp"},
                                          {3, kDmiTypeDisplayString, 0, "AGENT-PC"}};
  EXPECT_EQ(source.values, where);
}

// Sends one event and checks the one record it may change and the one
// event it may log; the client library's objects are all released after.
void ExpectSent(DmiMachine& m, const TypeCase& c) {
  SCOPED_TRACE("type " + std::to_string(c.type) + " value " + std::to_string(c.value));
  const auto records = m.Records();
  const std::size_t events = m.Events().size();
  const uint32_t allocations = m.Allocations();
  EXPECT_EQ(m.Send(c.type, c.value), c.status);
  const auto now = m.Records();
  for (int family = 1; family <= 8; ++family) {
    if (family == c.family) {
      ASSERT_TRUE(now[family].has_value()) << "record " << family;
      EXPECT_TRUE(*now[family] == c.record) << "record " << family << ": " << now[family]->eventType << " "
                                            << now[family]->severity << " " << now[family]->data1 << " "
                                            << now[family]->data2;
    } else {
      EXPECT_TRUE(now[family] == records[family]) << "record " << family << " untouched";
    }
  }
  const std::vector<LoggedEvent> logged = m.Events();
  if (c.generation_class == nullptr) {
    EXPECT_EQ(logged.size(), events) << "nothing sent";
  } else {
    ASSERT_EQ(logged.size(), events + 1);
    ExpectEvent(m, logged.back(), c.generation_class, c.keys);
  }
  EXPECT_EQ(m.Allocations(), allocations) << "every string and list released";
}

TEST(SendDmiEvent, EveryAlertTypeWritesItsRecordAndOriginatesItsEvent) {
  DmiMachine m;
  ASSERT_EQ(m.Load(), 0u);
  m.SetDrives({{4, 0}, 0b11});
  for (const TypeCase& c : kTypes) ExpectSent(m, c);
}

// Disks are numbered from 1: diskette drives, then the IDE positions, then
// the SCSI disks after the highest IDE position in use, each by its unit.
TEST(SendDmiEvent, DisksAreNumberedWithoutTwoSharingAnIndex) {
  struct Case {
    const char* name;
    FakeDrives drives;
    DWORD value;
    uint32_t index;
  } cases[] = {
      {"second IDE drive, one diskette", {{4, 0}, 0b11}, kIde | 1, 3},
      {"first SCSI disk, one diskette, two IDE drives", {{4, 0}, 0b11}, 0, 4},
      {"second SCSI disk", {{4, 0}, 0b11}, 1, 5},
      {"two diskettes, no IDE drive", {{4, 2}, 0}, 0, 3},
      {"an LS-120 is no diskette", {{5, 0}, 0b1}, kIde | 0, 1},
      // IDE drives at 0 and 2: the third position's drive is 4, and the
      // first SCSI disk comes after it, not after two drives.
      {"IDE drive behind a gap", {{4, 0}, 0b101}, kIde | 2, 4},
      {"first SCSI disk behind an IDE gap", {{4, 0}, 0b101}, 0, 5},
  };
  DmiMachine m;
  ASSERT_EQ(m.Load(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.SetDrives(c.drives);
    ASSERT_EQ(m.Send(1, c.value), 0);
    EXPECT_EQ(+m.Records()[2]->data2, c.index);
    const LoggedEvent event = m.Events().back();
    ASSERT_EQ(event.rows.size(), 3u);
    const LoggedValue* index = ValueOf(event.rows[1].values, 2);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->number, c.index) << "the disk row the event names";
  }
}

// The hardware library itself on the default machine: its diskette drive A
// counts, read through a window of the record's first word.
TEST(SendDmiEvent, TheHardwareLibraryCountsTheDefaultMachinesDiskette) {
  DmiMachine m({.hci_library = "KAVRIM.DLL", .bios_driver = true});
  ASSERT_EQ(m.Load(), 0u);
  ExpectSent(m, {1, kIde | 0, 0, 2, {2, 8, 3, 2}, kDisks, {3, 2}});
}

// A whole IDE record runs the drive's SMART check; numbering needs the
// record's first u32 alone.
TEST(SendDmiEvent, NumberingTheDrivesAsksForTheFirstWordOfEachRecord) {
  DmiMachine m;
  ASSERT_EQ(m.Load(), 0u);
  m.SetDrives({{4, 0}, 0b11});
  ASSERT_EQ(m.Send(0, 0), 0);
  const FakeDriveRequests asked = m.DrivesAsked();
  EXPECT_EQ(asked.requests, 2u + 9u) << "keys 0 and 1 of the diskettes, 0 to 8 of the IDE drives";
  EXPECT_EQ(asked.longest, 4u);
  EXPECT_EQ(asked.smart_checks, 0u);
}

TEST(SendDmiEvent, WithoutTheSlotLibraryAPcCardEventNamesSlotZero) {
  DmiMachine m({.slot_library = nullptr});
  ASSERT_EQ(m.Load(), 0u);
  ExpectSent(m, {22, 3, 0, 8, {2, 8, 0, 0}, kPcCard, {0}});
}

// The slot library itself: the default machine's two sockets are slots 1
// and 2; a socket it does not have is slot 0.
TEST(SendDmiEvent, TheSlotLibraryNumbersTheDefaultMachinesSockets) {
  DmiMachine m({.slot_library = "VRNCI.DLL"});
  ASSERT_EQ(m.Load(), 0u);
  ExpectSent(m, {21, 0, 0, 8, {1, 4, 1, 0}, kPcCard, {1}});
  ExpectSent(m, {23, 1, 0, 8, {3, 16, 2, 0}, kPcCard, {2}});
  ExpectSent(m, {22, 5, 0, 8, {2, 8, 0, 0}, kPcCard, {0}});
}

// The hardware library is what numbers disks: without it, or without its
// request entry, no disk event is sent under a made-up number.
TEST(SendDmiEvent, WithoutTheHardwareLibraryNoDiskEventIsSent) {
  for (const char* library : {static_cast<const char*>(nullptr), "FAKEKAVN.DLL"}) {
    SCOPED_TRACE(library != nullptr ? library : "none");
    DmiMachine m({.hci_library = library});
    ASSERT_EQ(m.Load(), 0u);
    ExpectSent(m, {1, kIde | 1, library == nullptr ? 907 : 908, 0, {}, nullptr, {}});
  }
}

// Loaded by full path only: copies the loader's search would find in the
// Windows folder are not the agent's.
TEST(SendDmiEvent, TheOutsideLibrariesAreOnlyLoadedFromTheirOwnFolders) {
  DmiMachine m({.in_windows_folder = true});
  ASSERT_EQ(m.Load(), 0u);
  ExpectSent(m, {1, kIde | 1, 907, 0, {}, nullptr, {}});
  ExpectSent(m, {22, 3, 0, 8, {2, 8, 0, 0}, kPcCard, {0}});
}

TEST(SendDmiEvent, ABusyLayerIsAskedAThousandTimesMore300MsApart) {
  for (uint32_t busy : {1000u, 1001u}) {
    SCOPED_TRACE(busy);
    DmiMachine m({.busy_registrations = busy});
    ASSERT_EQ(m.Load(), 0u);
    const DWORD start = GetTickCount();
    if (busy == 1000)
      ExpectSent(m, {2, 1, 0, 1, {2, 4, 0, 0}, kProcessor, {1}});
    else
      ExpectSent(m, {2, 1, static_cast<LONG>(kDmiBusy), 0, {}, nullptr, {}});
    EXPECT_EQ(GetTickCount() - start, 1000u * 300u);
  }
}

TEST(SendDmiEvent, AnotherRegistrationFailureIsTriedFiveTimesMore100MsApart) {
  DmiMachine m({.provider = false});
  ASSERT_EQ(m.Load(), 0u);
  const DWORD start = GetTickCount();
  ExpectSent(m, {2, 1, static_cast<LONG>(kDmiNoProvider), 0, {}, nullptr, {}});
  EXPECT_EQ(GetTickCount() - start, 5u * 100u);
}

struct SendCall {
  const DmiMachine* machine;
  LONG status = -1;
};

DWORD WINAPI RunSend(LPVOID argument) {
  auto* call = static_cast<SendCall*>(argument);
  call->status = call->machine->Send(2, 1);
  return 0;
}

DWORD WINAPI HoldAndLeave(LPVOID) {
  CreateMutexA(nullptr, TRUE, "Varnel_DeskMgmt_Win32sl_Register_Mutex");
  return 0;  // its end abandons the mutex
}

// Every process registers under one named mutex: a registration waits for
// its holder, and takes it over when its holder ended without releasing it.
TEST(SendDmiEvent, TheRegistrationWaitsForTheRegisterMutex) {
  DmiMachine m;
  ASSERT_EQ(m.Load(), 0u);
  HANDLE mutex = CreateMutexA(nullptr, TRUE, "Varnel_DeskMgmt_Win32sl_Register_Mutex");
  SendCall call{&m};
  HANDLE sender = CreateThread(nullptr, 0, RunSend, &call, 0, nullptr);
  Sleep(1000);
  EXPECT_EQ(WaitForSingleObject(sender, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "waiting for the mutex";
  ASSERT_TRUE(ReleaseMutex(mutex));
  ASSERT_EQ(WaitForSingleObject(sender, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(call.status, 0);
  CloseHandle(sender);
  CloseHandle(mutex);

  HANDLE holder = CreateThread(nullptr, 0, HoldAndLeave, nullptr, 0, nullptr);
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);
  EXPECT_EQ(m.Send(2, 1), 0) << "an abandoned mutex is held all the same";
  SendCall later{&m};
  sender = CreateThread(nullptr, 0, RunSend, &later, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(sender, 10000), WAIT_OBJECT_0) << "and released after the registration";
  EXPECT_EQ(later.status, 0);
  CloseHandle(sender);
  EXPECT_EQ(m.Events().size(), 3u);
}

// The alert program's stop ends the busy retries at the next wait: its stop
// does not wait out five minutes of a busy layer.
TEST(SendDmiEvent, TheAlertProgramsStopEndsTheBusyRetries) {
  DmiMachine m({.busy = true});
  ASSERT_EQ(m.Load(), 0u);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "TORVELIN_TERMINATE_THREADS");
  SendCall call{&m};
  const DWORD start = GetTickCount();
  HANDLE sender = CreateThread(nullptr, 0, RunSend, &call, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(sender, 10000), static_cast<DWORD>(WAIT_TIMEOUT)) << "retrying";
  SetEvent(stop);
  const DWORD stopped = GetTickCount();
  ASSERT_EQ(WaitForSingleObject(sender, INFINITE), WAIT_OBJECT_0);
  EXPECT_LE(GetTickCount() - stopped, 300u) << "within one wait";
  EXPECT_LT(GetTickCount() - start, 11000u);
  EXPECT_EQ(call.status, static_cast<LONG>(kDmiBusy));
  EXPECT_TRUE(m.Events().empty());
  CloseHandle(sender);
  CloseHandle(stop);
}

// Types that send nothing never register, so a busy layer does not hold
// them for minutes.
TEST(SendDmiEvent, TypesThatSendNothingReturnAtOnceEvenWhenTheLayerIsBusy) {
  DmiMachine m({.busy = true});
  ASSERT_EQ(m.Load(), 0u);
  const DWORD start = GetTickCount();
  for (const TypeCase& c : {TypeCase{6, 1, 0, 0, {}, nullptr, {}}, TypeCase{16, 0, 0, 0, {}, nullptr, {}},
                            TypeCase{9, 1, 0, 0, {}, nullptr, {}}, TypeCase{11, 2, 0, 0, {}, nullptr, {}},
                            TypeCase{14, 0, kRefused, 0, {}, nullptr, {}}, TypeCase{24, 0, kRefused, 0, {}, nullptr, {}}})
    ExpectSent(m, c);
  EXPECT_EQ(GetTickCount() - start, 0u);
}

TEST(SendDmiEvent, TheLibraryDoesNotLoadWithoutTheLayersClientLibrary) {
  DmiMachine m({.layer = false});
  EXPECT_EQ(m.Load(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// The monitor instrumentation reads record "6" back while the layer builds
// the event; other families' events do not depend on their record.
TEST(SendDmiEvent, AMonitorEventWhoseRecordCannotBeWrittenIsNotSent) {
  DmiMachine m({.personality = "nt4", .user_is_admin = false});
  ASSERT_EQ(m.Load(), 0u);
  ExpectSent(m, {10, 0, 906, 0, {}, nullptr, {}});
  ExpectSent(m, {3, 2, 0, 0, {}, kProcessor, {2}});
}

TEST(GetDmiVersion, AnswersTheLayersDescriptionAndLevelOrLeavesBothAsTheyWere) {
  for (bool provider : {true, false}) {
    SCOPED_TRACE(provider);
    DmiMachine m({.provider = provider});
    ASSERT_EQ(m.Load(), 0u);
    CString description("unchanged"), level("unchanged");
    const uint32_t allocations = m.Allocations();
    EXPECT_EQ(m.get_version()(&description, &level), provider ? 0 : static_cast<LONG>(kDmiNoProvider));
    EXPECT_STREQ(description, provider ? "DMI Service Provider 2.0 for Win32" : "unchanged");
    EXPECT_STREQ(level, provider ? "DMI 2.0" : "unchanged");
    EXPECT_EQ(m.Allocations(), allocations);
  }
}

}  // namespace
