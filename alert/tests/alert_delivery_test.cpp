// Every alert type from RaiseAlert to its ends on the default Windows 98
// machine and the NT machine: the broadcast at another program's window,
// the trap at a real snmptrapd, the DMI event library with the DMI service
// layer (the family's record in the registry, the event in the provider's
// log with its three rows), and the local message at the frame.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "delivery_fixture.h"
#include "dmi_service.h"

using namespace delivery_test;

namespace {

constexpr char kDmiEventKey[] = "System\\CurrentControlSet\\Services\\DmiEvent";

#pragma pack(push, 1)
struct DmiRecord {
  DWORD event_type, severity, data1, data2;
  bool operator==(const DmiRecord&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(DmiRecord) == 16);

// What the DMI side shows of one alert; family 0 for none.
struct DmiOutcome {
  char family;        // the record's value name, '1'..'8'
  DmiRecord record;
  const char* event_class;
};

constexpr char kProcessor[] = "EventGeneration|DMTF^^Processor|001";
constexpr char kDisks[] = "EventGeneration|DMTF^^Disks|001";
constexpr char kMemory[] = "EventGeneration|DMTF^^Physical Memory Array|001";
constexpr char kMemoryConfig[] = "EventGeneration|Varnel^^Memory Configuration Event|001";
constexpr char kCover[] = "EventGeneration|Varnel^^Hood Removal Event|001";
constexpr char kMonitor[] = "EventGeneration|Varnel^^Monitor Event|001";
constexpr char kBattery[] = "EventGeneration|DMTF^^Portable Battery|001";
constexpr char kPcCard[] = "EventGeneration|Varnel^^PC Card Event|001";

struct EndCase {
  RaisedAlert alert;
  DmiOutcome dmi;
};

// The IDE drive at index 1 is storage index 2: without the firmware drivers
// on this machine the library sees no diskette drive to count first. No slot
// library on the machine: PC Card slot 0.
const EndCase kCases[] = {
    {{"IDE drive OK", 0, 15, kDriveCD, kDriveCD, 1, 0}, {'2', {1, 4, 3, 2}, kDisks}},
    {{"IDE drive failure predicted", 1, 15, kDriveCD, kDriveCD, 1, 0}, {'2', {2, 8, 3, 2}, kDisks}},
    {{"processor temperature normal", 2, 15, 0, 0, 0, 0}, {'1', {2, 4, 0, 0}, kProcessor}},
    {{"processor temperature caution", 3, 15, 0, 0, 0, 0}, {'1', {1, 8, 0, 0}, kProcessor}},
    {{"processor temperature critical", 4, 15, 0, 0, 0, 0}, {'1', {1, 16, 0, 0}, kProcessor}},
    {{"cover removed", 5, 12, 915148800, 0, 0, 0}, {'5', {1, 8, 0, 0}, kCover}},
    {{"SCSI status change", 6, 12, 0x8, 3u << 24 | 4, 4, PackedScsiAddress(0, 0, 3, 0)}, {0, {}, nullptr}},
    {{"memory errors normal", 7, 15, 1, 1, 0, 0}, {'3', {1, 4, 1, 0}, kMemory}},
    {{"memory errors excessive", 8, 15, 2, 2, 0, 0}, {'3', {2, 8, 2, 0}, kMemory}},
    {{"monitor OK", 9, 15, 1, 0, 0, 0}, {'6', {1, 4, 0, 0}, kMonitor}},
    {{"monitor over temperature", 10, 15, 2, 0, 0, 0}, {'6', {2, 8, 0, 0}, kMonitor}},
    {{"monitor fault", 11, 15, 4, 0, 0, 0}, {'6', {3, 32, 0, 0}, kMonitor}},
    {{"processor errors normal", 14, 15, 1, 1, 0, 0}, {0, {}, nullptr}},
    {{"processor errors excessive", 15, 15, 0, 0, 0, 0}, {0, {}, nullptr}},
    {{"Ultra ATA errors", 16, 15, IdeDriveValue(0, 0x4), IdeDriveValue(0, 0x4), 1, 0}, {0, {}, nullptr}},
    {{"battery OK", 17, 15, 0, 0, 0, 0}, {0, {}, nullptr}},
    {{"battery degraded", 18, 15, 1, 1, 0, 0}, {'7', {1, 8, 1, 0}, kBattery}},
    {{"battery charge fault", 19, 15, 0, 0, 0, 0}, {'7', {3, 16, 0, 0}, kBattery}},
    {{"battery failed", 20, 15, 1, 1, 0, 0}, {'7', {2, 32, 1, 0}, kBattery}},
    {{"PC Card temperature safe", 21, 15, 1, 1, 0, 0}, {'8', {1, 4, 0, 0}, kPcCard}},
    {{"PC Card temperature warning", 22, 15, 0, 0, 0, 0}, {'8', {2, 8, 0, 0}, kPcCard}},
    {{"PC Card temperature critical", 23, 15, 1, 1, 0, 0}, {'8', {3, 16, 0, 0}, kPcCard}},
};

// The family's record, zeros when there is none.
DmiRecord RecordOf(char family) {
  DmiRecord record{};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmiEventKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return record;
  char name[2] = {family, 0};
  DWORD size = sizeof record, type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&record), &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size != sizeof record)
    record = {};
  RegCloseKey(key);
  return record;
}

// The provider's log as the machine tool lists it: one text per event.
std::vector<std::string> Events(const std::string& machine_dir) {
  std::string command = std::string(MACHINE_TOOL) + " --machine " + machine_dir + " dmi events 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  std::vector<std::string> events;
  for (std::size_t at = out.find("event "); at != std::string::npos;) {
    std::size_t next = out.find("\nevent ", at);
    events.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
    at = next == std::string::npos ? next : next + 1;
  }
  return events;
}

TEST_P(Delivery, EachAlertTypeReachesEveryEndOfItsChannels) {
  ASSERT_NO_FATAL_FAILURE(StartWithTraps("dmi: {installed: true}", false, {"MOSKELAR.DLL", "KAVRIM.DLL"}));
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kDmiProviderReadyEvent);  // the provider serves
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  CloseHandle(ready);
  std::size_t events = 0;
  for (const EndCase& row : kCases) {
    SCOPED_TRACE(row.alert.name);
    ASSERT_NO_FATAL_FAILURE(RaiseAndSee(row.alert));
    if (row.dmi.family == 0) continue;
    ++events;
    std::vector<std::string> log;
    EXPECT_TRUE(PumpUntil([&] { return (log = Events(machine->dir())).size() == events; }, 20000)) << log.size();
    EXPECT_EQ(RecordOf(row.dmi.family), row.dmi.record);
    if (log.size() != events) continue;
    const std::string& event = log.back();
    std::size_t rows = 0;
    for (std::size_t at = event.find("\n  row "); at != std::string::npos; at = event.find("\n  row ", at + 1)) ++rows;
    EXPECT_EQ(rows, 3u) << event;
    EXPECT_NE(event.find("row 1 component"), std::string::npos) << event;
    EXPECT_NE(event.find("class \"" + std::string(row.dmi.event_class) + "\""), std::string::npos) << event;
    EXPECT_NE(event.find("values {1=\"dce\" 2=\"ncacn_ip_tcp\""), std::string::npos) << event;
    // A disk's row is keyed by the disks' class number and its storage index.
    if (row.dmi.family == '2') {
      EXPECT_NE(event.find("keys {1=3 2=" + std::to_string(row.dmi.record.data2) + "}"), std::string::npos) << event;
    }
  }
  // The memory configuration change, sockets 2 and 5, with its text as b.
  char text[] = "Sockets 2 and 5 changed";
  ASSERT_NO_FATAL_FAILURE(RaiseAndSee({"memory configuration change", ALERT_MEMORY_CONFIG_CHANGE, 15, 0x24,
                                       static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(text)), 0, 0},
                                      "Sockets 2 and 5 changed"));
  std::vector<std::string> log;
  EXPECT_TRUE(PumpUntil([&] { return (log = Events(machine->dir())).size() == events + 1; }, 20000));
  EXPECT_EQ(RecordOf('4'), (DmiRecord{1, 8, 0, 0}));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(kMemoryConfig), std::string::npos) << log.back();
  WaitAndClose(StopAlertDelivery());
  EXPECT_EQ(g_local, local);
}

INSTANTIATE_TEST_SUITE_P(Machines, Delivery, ::testing::Values("windows98", "nt4"),
                         [](const auto& info) { return std::string(info.param) == "nt4" ? "Nt" : "Windows98"; });

}  // namespace
