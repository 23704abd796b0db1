// The device detectors and presence probes against a scripted library: per
// family, a sequence of answers pass by pass and the alerts it raises; the
// probes' answers and their caching; the two registry-kept families on a
// machine's registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "alert_settings.h"
#include "device_detectors.h"
#include "library_binding.h"
#include "presence_probes.h"
#include "program_utilities.h"
#include "raised_alerts.h"
#include "record_views.h"
#include "test_machine.h"

using raised::Alert;
using testing_machine::TestMachine;

namespace {

// ---- a library scripted per class and whole key ---------------------------------

namespace fake {

struct Reply {
  DWORD status = 0;
  std::vector<uint8_t> record;  // written whatever the status, as a careless library might
};

// Keyed by class number and the whole key, so one unit of a class can be scripted without touching
// its neighbours. A pair that is not in the map gets g_missing.
std::map<std::pair<LONG, uint32_t>, Reply> g_replies;
// The answer for each unit a test has not scripted. A test that needs settled absence sets it to
// 10; Bind puts it back to 3.
DWORD g_missing = 3;
// Atomic because one probe test lets two threads into Request.
std::atomic<int> g_requests{0};
std::function<void()> g_during;  // runs inside each request

// The key's width in bytes per class. Request copies just this many, so a one-byte key does not
// drag in whatever lies behind it in the caller's memory, which would make the lookup in g_replies
// miss.
std::size_t KeyBytes(LONG class_number) {
  switch (class_number) {
    case 6:
    case 20:
    case 21: return 1;
    case 19:
    case 27: return 0;
    default: return 4;
  }
}

// Stands in for the library's request function: it counts the call, runs the test's hook, looks
// the reply up by class and key, copies the asked part of the record and returns the scripted
// status. The hook runs before the lookup, so it can hold a caller inside a request.
DWORD WINAPI Request(LONG, LONG class_number, DWORD offset, DWORD length, void* key, void* buffer) {
  ++g_requests;
  if (g_during) g_during();
  uint32_t k = 0;
  // The bytes of k past the key's width stay zero from the line above, so a one-byte key 3 is
  // found under 3 on this little-endian platform.
  if (key != nullptr) std::memcpy(&k, key, KeyBytes(class_number));
  auto it = g_replies.find({class_number, k});
  if (it == g_replies.end()) return g_missing;
  const Reply& reply = it->second;
  // A range that goes past the scripted record copies nothing and leaves the buffer as the caller
  // had it, while the status is still returned. An empty record therefore scripts a bare status.
  if (offset + length <= reply.record.size()) std::memcpy(buffer, reply.record.data() + offset, length);
  return reply.status;
}

// Clears the script and points the program's global request pointer at the fake. It comes first in
// a test or case, before any Set, because it wipes all replies.
void Bind() {
  g_replies.clear();
  g_missing = 3;
  g_requests = 0;
  // A hook may hold references to the locals of the test that set it, so it must be gone before
  // the next test's first request.
  g_during = nullptr;
  g_pfnCHCIRequest = Request;
}

// Replaces the unit's whole reply, status included: setting a unit again without a status turns a
// busy answer into a served one.
void Set(LONG class_number, uint32_t key, std::vector<uint8_t> record, DWORD status = 0) {
  g_replies[{class_number, key}] = Reply{status, std::move(record)};
}

// Writes as many bytes as T has. The copy goes through memcpy because the record's fields sit at
// odd offsets such as 21 and 111. Nothing checks the bounds: the record must already reach to `at`
// plus the size of T.
template <class T>
void Put(std::vector<uint8_t>& record, std::size_t at, T value) {
  std::memcpy(record.data() + at, &value, sizeof value);
}

// The library's key has the controller in the lowest byte and the unit in the highest, the reverse
// of the address in the alerts. Target 3, unit 1 on controller 0, bus 0 gives 0x01030000 here and
// 0x00000301 there. The unit is widened first so that the shift by 24 cannot run into an int's
// sign bit.
uint32_t ScsiKey(uint8_t controller, uint8_t bus, uint8_t target, uint8_t unit) {
  return controller | bus << 8 | target << 16 | static_cast<uint32_t>(unit) << 24;
}

}  // namespace fake

// ---- sequences: one answer per pass -> the alerts raised --------------------------

struct Step {
  DWORD status;    // the library's answer
  uint32_t value;  // the device state it delivers (also with a failed answer)
};
constexpr uint32_t kGone = 0xFFFF;  // the unit answers, but there is no device
constexpr DWORD kBusy = 11;         // not served: says nothing about the device

struct Sequence {
  const char* what;
  std::vector<Step> steps;
  // The alerts of all passes in one list, in order. A row does not say which pass raised which
  // alert.
  std::vector<Alert> alerts;
};

using Rig = std::function<void(const Step&)>;
using Pass = void (CDeviceDetectors::*)();

// Runs each sequence on a new detector object that lives through all its steps, since the state
// kept between passes is what is tested. Each step scripts the library through `rig` and then
// makes one pass; `prepare` is the set-up some families need before their first pass.
void Check(const std::vector<Sequence>& table, const Rig& rig, Pass detect, Pass prepare = nullptr) {
  for (const Sequence& sequence : table) {
    SCOPED_TRACE(sequence.what);
    fake::Bind();
    CDeviceDetectors detectors(&raised::Record);
    // Drops whatever an earlier test or sequence left in the recorder, which is shared by the
    // whole process.
    raised::Take();
    // The first answer must stand before the set-up runs, because the set-up asks the library too.
    // The first step is thus seen twice, by the set-up and by the first pass; the ECC row with a
    // bank busy at set-up relies on this.
    rig(sequence.steps.front());
    if (prepare != nullptr) (detectors.*prepare)();
    std::vector<Alert> alerts;
    for (const Step& step : sequence.steps) {
      rig(step);
      (detectors.*detect)();
      for (const Alert& alert : raised::Take()) alerts.push_back(alert);
    }
    EXPECT_EQ(alerts, sequence.alerts);
  }
}

// The common shape of an alert whose third and fourth fields both carry the unit's number, with
// nothing in the rest.
Alert Plain(DWORD type, DWORD a = 0) { return {type, 15, a, a, 0, 0, ""}; }

TEST(Detectors, CpuThermal) {
  // State 1 raises 3, state 2 raises 4 on each pass, and a return to 0 raises 2. In the row with
  // the sensor gone, the answer 10 comes with a 0 in the buffer: taking that 0 as a state would
  // raise a false 2 and then a second 3.
  auto T = [](DWORD type) { return Plain(type); };
  const std::vector<Sequence> table = {
      {"caution, critical on every pass, normal once", {{0, 0}, {0, 0}, {0, 1}, {0, 2}, {0, 2}, {0, 0}},
       {T(3), T(4), T(4), T(2)}},
      {"a state outside 0..2 is ignored", {{0, 5}, {0, 1}}, {T(3)}},
      {"a start in state 0 raises nothing", {{0, 0}}, {}},
      {"a busy answer is no state", {{0, 1}, {kBusy, 0}, {0, 1}}, {T(3)}},
      {"the sensor gone and back", {{0, 1}, {10, 0}, {0, 1}, {0, 0}}, {T(3), T(2)}},
  };
  Check(table,
        [](const Step& s) {
          std::vector<uint8_t> state(4);
          // The class has no key and its record is just the four-byte state.
          fake::Put<uint32_t>(state, 0, s.value);
          fake::Set(19, 0, state, s.status);
        },
        &CDeviceDetectors::DetectCpuThermal);
}

TEST(Detectors, IdeDrives) {
  // Drive index 1 with C: and D:.
  constexpr DWORD kValue = 1u << 26 | 0xC;
  // The value holds the drive index from bit 26 up and the drive letters as bits below: index 1
  // with bits 2 and 3 makes 0x0400000C. State 3 raises 1, state 4 raises 16, and the return to 2
  // raises 0.
  auto I = [](DWORD type) { return Alert{type, 15, kValue, kValue, 1, 0, ""}; };
  // Like kGone, a marker for the rig and not a drive state: it clears the SMART field at offset 25
  // while the drive stays present.
  constexpr uint32_t kNoSmart = 0xFFFE;
  const std::vector<Sequence> table = {
      {"failure predicted, then well again", {{0, 2}, {0, 3}, {0, 3}, {0, 2}}, {I(1), I(0)}},
      {"Ultra ATA CRC errors", {{0, 4}}, {I(16)}},
      {"a drive first seen not monitored raises nothing", {{0, 1}, {0, 3}}, {I(1)}},
      {"SMART unreadable after a failure is not 'OK'", {{0, 3}, {0, 1}, {0, 1}, {0, 3}}, {I(1)}},
      {"a failed request keeps the state", {{0, 3}, {3, 2}, {0, 3}, {0, 2}}, {I(1), I(0)}},
      {"a busy answer is no state", {{0, 3}, {kBusy, 2}, {0, 3}}, {I(1)}},
      {"the drive taken out and put back", {{0, 3}, {0, kGone}, {0, 3}, {0, kGone}, {0, 2}}, {I(1), I(0)}},
      {"no SMART: never watched", {{0, kNoSmart}}, {}},
  };
  Check(table,
        [](const Step& s) {
          std::vector<uint8_t> drive(118);
          // Only the presence field tells that the drive is gone; the request itself still
          // succeeds. The detector must keep its last state over such a pass: 3, gone, 3, gone, 2
          // raises one failure and one OK.
          fake::Put<uint32_t>(drive, 0, s.value == kGone ? 0 : 1);
          fake::Put<uint32_t>(drive, 21, 0xC);
          fake::Put<uint32_t>(drive, 25, s.value == kNoSmart ? 0 : 1);
          fake::Put<uint32_t>(drive, 29, s.value);
          fake::Set(5, 1, drive, s.status);
        },
        &CDeviceDetectors::DetectIdeDrives);
}

// Controller 0 with one bus; the disk at target 3, logical unit 1, letter E:.
void ScsiController(uint8_t buses = 1, DWORD status = 0) {
  std::vector<uint8_t> controller(150);
  // The number of buses to walk. In a record left at zero there is no bus, so no unit is looked
  // for.
  controller[114] = buses;
  fake::Set(21, 0, controller, status);
}

// One disk takes three answers: the controller, the logical unit with its presence field, and the
// disk with its status and letters. The step's status goes to the disk's answer alone, so a busy
// step tests a failed disk read behind a controller and unit that answer well.
void ScsiDisk(const Step& s) {
  ScsiController();
  std::vector<uint8_t> lun(121), disk(81);
  fake::Put<uint32_t>(lun, 111, s.value == kGone ? 0 : 1);
  disk[0] = static_cast<uint8_t>(s.value);
  // Bit 4 is the letter E:, the 0x10 in the expected alerts.
  fake::Put<uint32_t>(disk, 77, 1u << 4);
  fake::Set(30, fake::ScsiKey(0, 0, 3, 1), lun);
  fake::Set(31, fake::ScsiKey(0, 0, 3, 1), disk, s.status);
}

constexpr DWORD kScsiAddress = 0x00000301;
Alert Prediction(DWORD type) { return {type, 11, 0x10, 0x10, 2, kScsiAddress, ""}; }
// The fourth field packs target, bus, controller and status from the top byte down, so status 8 at
// target 3 gives 0x03000008. The fifth is the bare status.
Alert StatusChange(DWORD s) { return {6, 12, 0x10, 3u << 24 | s, s, kScsiAddress, ""}; }

TEST(Detectors, ScsiDrives) {
  // Two things are followed per disk. A status other than 2 raises a status change, and 8 also
  // raises the failure prediction, first in the same pass. The prediction is withdrawn at 2 and
  // not at 5, hence the order in the row 8, 5, 2. A disk first seen at 2 raises nothing.
  const std::vector<Sequence> table = {
      {"2 to 8: failure, then the status change", {{0, 2}, {0, 8}}, {Prediction(1), StatusChange(8)}},
      {"2 to 5: only the status change", {{0, 2}, {0, 5}}, {StatusChange(5)}},
      {"8, 5, 2", {{0, 8}, {0, 5}, {0, 2}},
       {Prediction(1), StatusChange(8), StatusChange(5), Prediction(0), StatusChange(2)}},
      {"the unit gone and back", {{0, 8}, {0, kGone}, {0, 8}}, {Prediction(1), StatusChange(8)}},
      {"a busy disk answer is no state", {{0, 8}, {kBusy, 2}, {0, 8}}, {Prediction(1), StatusChange(8)}},
      {"a failed disk answer keeps the state", {{0, 8}, {3, 2}, {0, 2}},
       {Prediction(1), StatusChange(8), Prediction(0), StatusChange(2)}},
  };
  Check(table, ScsiDisk, &CDeviceDetectors::DetectScsiDrives, &CDeviceDetectors::InitScsiStateTable);
}

// Both alerts name the unit where it is: the packed address is controller,
// bus, target, unit from the top byte down; the status change's value
// target, bus, controller, status.
TEST(Detectors, TheScsiAlertsNameTheUnitsLocation) {
  struct Location {
    uint8_t controller, bus, target, unit;
  };
  // The numbers within a location differ, so two swapped bytes cannot pass. For {1, 2, 5, 3} the
  // key is 0x03050201, the packed address 0x01020503 and the status change's value 0x05020108.
  for (Location at : {Location{1, 2, 5, 3}, Location{2, 1, 3, 5}, Location{0, 3, 15, 7}}) {
    SCOPED_TRACE(std::to_string(at.controller) + ":" + std::to_string(at.bus) + ":" + std::to_string(at.target) +
                 ":" + std::to_string(at.unit));
    fake::Bind();
    // Each controller up to the wanted one answers, so a walk up from 0 meets no gap before it.
    // Four buses cover the highest bus in the table, 3.
    for (uint8_t c = 0; c <= at.controller; ++c) {
      std::vector<uint8_t> controller(150);
      controller[114] = 4;
      fake::Set(21, c, controller);
    }
    std::vector<uint8_t> lun(121), disk(81);
    fake::Put<uint32_t>(lun, 111, 1);
    disk[0] = 8;
    fake::Put<uint32_t>(disk, 77, 1u << 4);
    const uint32_t key = fake::ScsiKey(at.controller, at.bus, at.target, at.unit);
    fake::Set(30, key, lun);
    fake::Set(31, key, disk);
    CDeviceDetectors detectors(&raised::Record);
    raised::Take();
    detectors.InitScsiStateTable();
    detectors.DetectScsiDrives();
    const DWORD packed = static_cast<DWORD>(at.controller) << 24 | at.bus << 16 | at.target << 8 | at.unit;
    const DWORD value = static_cast<DWORD>(at.target) << 24 | at.bus << 16 | at.controller << 8 | 8;
    EXPECT_EQ(raised::Take(), (std::vector<Alert>{{1, 11, 0x10, 0x10, 2, packed, ""}, {6, 12, 0x10, value, 8, packed, ""}}));
  }
}

TEST(Detectors, AScsiControllerUnansweredAtSetUpIsWatchedOnceItAnswers) {
  fake::Bind();
  CDeviceDetectors detectors(&raised::Record);
  raised::Take();
  ScsiDisk({0, 8});
  // Must follow ScsiDisk, which scripts a served controller of its own and would overwrite the
  // busy one.
  ScsiController(1, kBusy);
  detectors.InitScsiStateTable();
  detectors.DetectScsiDrives();
  EXPECT_TRUE(raised::Take().empty());
  ScsiController(1, 0);
  // The controller is found by the pass itself, without another set-up, and its disk, at 8 all
  // along, raises both alerts as if first seen now.
  detectors.DetectScsiDrives();
  EXPECT_EQ(raised::Take(), (std::vector<Alert>{Prediction(1), StatusChange(8)}));
  ASSERT_EQ(detectors.ScsiState().size(), 1u);
  detectors.DetectScsiDrives();
  EXPECT_TRUE(raised::Take().empty());
  EXPECT_EQ(detectors.ScsiState().size(), 1u) << "known controllers are not added again";
}

TEST(Detectors, AScsiLibraryAnsweringEveryControllerEndsAtTheLastKey) {
  fake::Bind();
  // Every one-byte key answers, so no missing controller can end the walk, and a byte counter that
  // wrapped to 0 would go round for good. The zeroed records have no buses, which leaves just the
  // controllers to count.
  for (uint32_t c = 0; c < 256; ++c) fake::Set(21, c, std::vector<uint8_t>(150));
  CDeviceDetectors detectors(&raised::Record);
  detectors.InitScsiStateTable();
  EXPECT_EQ(detectors.ScsiState().size(), 255u);
}

TEST(Detectors, EccMemory) {
  // The second argument is the bank. State 3 raises 8 for that bank and 2 raises 7 after it; state
  // 4 raises 8 too, but with all bits set in place of a bank number.
  auto E = [](DWORD type, DWORD a) { return Plain(type, a); };
  const std::vector<Sequence> table = {
      {"excessive, then normal", {{0, 3}, {0, 2}}, {E(8, 0), E(7, 0)}},
      {"threshold reached, module unknown", {{0, 4}}, {E(8, 0xFFFFFFFF)}},
      {"not monitored", {{0, 1}}, {}},
      {"a busy answer is no state", {{0, 3}, {kBusy, 2}, {0, 3}}, {E(8, 0)}},
      {"the bank gone and back", {{0, 3}, {10, 2}, {0, 3}}, {E(8, 0)}},
      {"a bank busy at set-up that reads good raises nothing", {{kBusy, 2}, {0, 2}}, {}},
  };
  Check(table,
        [](const Step& s) {
          // Byte 4 is the bank's error state. The record stops there, so a longer read gets the
          // status and no bytes.
          fake::Set(6, 0, {0, 0, 0, 0, static_cast<uint8_t>(s.value)}, s.status);
          fake::Set(6, 1, {}, 1);  // past the last module
        },
        &CDeviceDetectors::DetectEccMemory, &CDeviceDetectors::InitEccBankTable);
}

TEST(Detectors, EccBanksPastTheSixteenthAreNotWatched) {
  fake::Bind();
  for (uint32_t bank = 0; bank < 17; ++bank) fake::Set(6, bank, {0, 0, 0, 0, 3});
  fake::Set(6, 17, {}, 1);
  CDeviceDetectors detectors(&raised::Record);
  raised::Take();
  detectors.InitEccBankTable();
  // The count includes the seventeenth bank although it is not watched: all 17 are in state 3, yet
  // 16 alerts come, the last for bank 15 counted from 0.
  EXPECT_EQ(detectors.EccBankCount(), 17);
  detectors.DetectEccMemory();
  std::vector<Alert> alerts = raised::Take();
  ASSERT_EQ(alerts.size(), 16u);
  EXPECT_EQ(alerts.back(), Plain(8, 15));
}

TEST(Detectors, EccMemoryOfALibraryThatAnswersTenForEveryBank) {
  fake::Bind();
  // 10 means an empty bank and does not end the walk, since banks behind it may be filled. The
  // set-up therefore asks all 256 keys, and the pass then asks for the 16 banks it watches.
  fake::g_missing = 10;
  CDeviceDetectors detectors(&raised::Record);
  raised::Take();
  detectors.InitEccBankTable();
  detectors.DetectEccMemory();
  EXPECT_TRUE(raised::Take().empty());
  EXPECT_EQ(fake::g_requests, 256 + 16) << "the one-byte key ends the walk";
}

TEST(Detectors, Monitors) {
  // Display 1; the status byte at `offset` of the step's value.
  auto M = [](DWORD type, DWORD bit) { return Alert{type, 15, 1u << 16 | bit, 1, 0, 0, ""}; };
  struct Byte {
    std::size_t offset;
    DWORD bit;
  };
  // Each of the six status bytes is followed by itself and has its own bit, which does not go up
  // with the offset. The byte at 471 raises 10 for a fault and the other five raise 11; the return
  // to 1 raises 9 for all of them.
  for (Byte b : {Byte{471, 1}, Byte{469, 2}, Byte{470, 4}, Byte{467, 8}, Byte{468, 16}, Byte{472, 32}}) {
    SCOPED_TRACE(b.offset);
    DWORD fault = b.bit == 1 ? 10 : 11;
    const std::vector<Sequence> table = {
        {"1 to 0: nothing, 1 kept", {{0, 0}, {0, 1}}, {}},
        {"a fault, then well again", {{0, 2}, {0, 1}}, {M(fault, b.bit), M(9, b.bit)}},
        {"3 is no state", {{0, 3}}, {}},
        {"a busy answer is no state", {{0, 2}, {kBusy, 1}, {0, 2}}, {M(fault, b.bit)}},
        {"the monitor gone and back", {{0, 2}, {0, kGone}, {0, 2}}, {M(fault, b.bit)}},
    };
    Check(table,
          [&](const Step& s) {
            std::vector<uint8_t> display(480);
            fake::Put<uint32_t>(display, 128, s.value == kGone ? 0 : 1);
            // The other bytes read 1, well, so an alert can come from the tested byte alone.
            for (std::size_t at = 467; at <= 472; ++at) display[at] = 1;
            display[b.offset] = static_cast<uint8_t>(s.value);
            fake::Set(20, 1, display, s.status);
          },
          &CDeviceDetectors::DetectMonitors);
  }
}

// A one-byte state at `offset` of unit `unit` of a class.
Rig ByteAt(LONG class_number, uint32_t unit, std::size_t offset, std::size_t size) {
  // Captures by value, because the rig is used after ByteAt has returned. The value is cut to one
  // byte, so the kGone marker does not work with this rig.
  return [=](const Step& s) {
    std::vector<uint8_t> record(size);
    record[offset] = static_cast<uint8_t>(s.value);
    fake::Set(class_number, unit, record, s.status);
  };
}

TEST(Detectors, CpuErrors) {
  // The processor is unit 2, while units 0 and 1 give the missing status: an unanswered unit must
  // not end this family's walk. The battery and PC Card tables, at units 1 and 3, lean on the
  // same.
  auto C = [](DWORD type) { return Plain(type, 2); };
  const std::vector<Sequence> table = {
      {"excessive, then normal", {{0, 3}, {0, 2}}, {C(15), C(14)}},
      {"not monitored", {{0, 1}}, {}},
      {"normal from the start", {{0, 2}}, {}},
      {"a busy answer is no state", {{0, 3}, {kBusy, 2}, {0, 3}}, {C(15)}},
  };
  Check(table, ByteAt(0, 2, 139, 304), &CDeviceDetectors::DetectCpuErrors);
}

TEST(Detectors, Batteries) {
  // States 3 and 6 both raise 18, 4 raises 19 and 5 raises 20. State 2 raises 17 after one of them
  // and nothing at the start.
  auto B = [](DWORD type) { return Plain(type, 1); };
  const std::vector<Sequence> table = {
      {"degraded", {{0, 3}}, {B(18)}},
      {"6 is degraded too", {{0, 6}}, {B(18)}},
      {"charge fault", {{0, 4}}, {B(19)}},
      {"failed, then good", {{0, 5}, {0, 2}}, {B(20), B(17)}},
      {"good from the start", {{0, 2}}, {}},
      {"a busy answer is no state", {{0, 3}, {kBusy, 2}, {0, 3}}, {B(18)}},
  };
  Check(table, ByteAt(35, 1, 143, 147), &CDeviceDetectors::DetectBatteries);
}

TEST(Detectors, PcCards) {
  // Here the status 10 is a real answer, an empty socket, and its state byte counts: 4 followed by
  // 10 with a 2 raises 23 and 21. For the other families a 10 leaves the state alone. A value such
  // as 5 raises nothing but is remembered, so the 2 after it is a change and raises 21.
  auto K = [](DWORD type) { return Plain(type, 3); };
  const std::vector<Sequence> table = {
      {"critical, then the card out (10) with its byte at 2", {{0, 4}, {10, 2}}, {K(23), K(21)}},
      {"warning", {{0, 3}}, {K(22)}},
      {"another value is kept without an alert", {{0, 5}, {0, 2}}, {K(21)}},
      {"a busy answer is no state", {{0, 4}, {kBusy, 2}, {0, 4}}, {K(23)}},
      {"no such slot (1) is no state", {{0, 4}, {1, 2}, {0, 4}}, {K(23)}},
  };
  Check(table, ByteAt(42, 3, 373, 376), &CDeviceDetectors::DetectPcCards);
}

TEST(Detectors, APcCardViewGivesTheLibrarysOwnStatus) {
  fake::Bind();
  std::vector<uint8_t> socket(376);
  // Copies the ten letters without a terminator; the zeros of the record end the string.
  std::memcpy(socket.data(), "Card Maker", 10);
  fake::Set(42, 1, socket, 10);
  CPcCardRecord view;
  EXPECT_EQ(view.Read(1), 10u) << "an empty socket, its fields written";
  EXPECT_STREQ(view.GetManufacturer(), "Card Maker");
  fake::Set(42, 1, socket, 1);
  EXPECT_EQ(view.Read(1), 1u) << "no such slot";
  fake::Set(42, 1, socket, 0);
  EXPECT_EQ(view.Read(1), 0u);
}

// ---- presence probes --------------------------------------------------------------

std::vector<uint8_t> IdeDrive(uint32_t smart, uint8_t transfer_mode) {
  std::vector<uint8_t> drive(118);
  fake::Put<uint32_t>(drive, 0, 1);
  fake::Put<uint32_t>(drive, 25, smart);
  // The transfer mode is the record's last byte. In the cases below 6 stands for a selected Ultra
  // DMA mode and 5 for one that is merely supported.
  drive[117] = transfer_mode;
  return drive;
}

TEST(Probes, EachAnswersWhatItsLibraryClassSays) {
  using Probe = BOOL (CDevicePresenceProbes::*)();
  // Each case scripts just what its probe needs; other units give the missing status or the 10 the
  // case sets. Several put the device at a higher index, such as drive 8 or display 3, to show
  // that the walk goes past units that do not answer.
  struct Case {
    const char* what;
    Probe probe;
    std::function<void()> setup;
    BOOL present;
  } cases[] = {
      {"thermal", &CDevicePresenceProbes::IsCpuThermalSupported, [] { fake::Set(19, 0, {0, 0, 0, 0}); }, TRUE},
      {"thermal absent (10)", &CDevicePresenceProbes::IsCpuThermalSupported, [] { fake::g_missing = 10; }, FALSE},
      {"an IDE drive at index 8 counts", &CDevicePresenceProbes::IsIdeDfpSupported,
       [] { fake::Set(5, 8, IdeDrive(1, 5)); }, TRUE},
      {"an IDE drive without SMART", &CDevicePresenceProbes::IsIdeDfpSupported, [] { fake::Set(5, 0, IdeDrive(0, 5)); },
       FALSE},
      {"Ultra DMA selected", &CDevicePresenceProbes::IsUltraAtaSupported, [] { fake::Set(5, 3, IdeDrive(0, 6)); }, TRUE},
      {"Ultra DMA only supported", &CDevicePresenceProbes::IsUltraAtaSupported, [] { fake::Set(5, 3, IdeDrive(1, 5)); },
       FALSE},
      {"a SCSI unit with failure prediction", &CDevicePresenceProbes::IsScsiDfpSupported,
       [] {
         // The unit's record is enough for this probe: no disk answer is scripted for it.
         ScsiController();
         std::vector<uint8_t> lun(121);
         fake::Put<uint32_t>(lun, 111, 1);
         fake::Set(30, fake::ScsiKey(0, 0, 9, 2), lun);
       },
       TRUE},
      {"no SCSI controller", &CDevicePresenceProbes::IsScsiDfpSupported, [] {}, FALSE},
      {"ECC: bank 0 empty (10), bank 1 watched", &CDevicePresenceProbes::IsEccSupported,
       [] {
         fake::Set(6, 0, {}, 10);
         fake::Set(6, 1, {0, 0, 0, 0, 2});
       },
       TRUE},
      {"ECC: not monitored", &CDevicePresenceProbes::IsEccSupported,
       [] {
         fake::Set(6, 0, {0, 0, 0, 0, 1});
         fake::Set(6, 1, {}, 1);
       },
       FALSE},
      {"ECC: 10 for every bank ends at the last key", &CDevicePresenceProbes::IsEccSupported,
       [] { fake::g_missing = 10; }, FALSE},
      {"a monitor with a status byte", &CDevicePresenceProbes::IsMonitorSupported,
       [] {
         std::vector<uint8_t> display(480);
         fake::Put<uint32_t>(display, 128, 1);
         // One nonzero status byte out of the six makes the monitor count; the next case is the
         // same display with all of them at zero.
         display[469] = 1;
         fake::Set(20, 3, display);
       },
       TRUE},
      {"a monitor without status bytes", &CDevicePresenceProbes::IsMonitorSupported,
       [] {
         std::vector<uint8_t> display(480);
         fake::Put<uint32_t>(display, 128, 1);
         fake::Set(20, 3, display);
       },
       FALSE},
      {"processor errors watched", &CDevicePresenceProbes::IsCpuCrcSupported, [] { ByteAt(0, 1, 139, 304)({0, 2}); },
       TRUE},
      {"processor errors not monitored", &CDevicePresenceProbes::IsCpuCrcSupported,
       [] { ByteAt(0, 1, 139, 304)({0, 1}); }, FALSE},
      {"a battery", &CDevicePresenceProbes::IsBatterySupported, [] { ByteAt(35, 3, 143, 147)({0, 2}); }, TRUE},
      {"battery capacity: never", &CDevicePresenceProbes::IsBatteryCapacitySupported,
       [] { ByteAt(35, 3, 143, 147)({0, 2}); }, FALSE},
      {"a served PC Card socket, empty", &CDevicePresenceProbes::IsPcCardSupported,
       [] {
         std::vector<uint8_t> socket(376);
         // This field, and not the status, tells a served socket from an unserved one: both cases
         // answer 10, and the one with zeros here is not counted.
         fake::Put<uint16_t>(socket, 366, 0x0101);
         fake::Set(42, 2, socket, 10);
       },
       TRUE},
      {"an unserved PC Card socket", &CDevicePresenceProbes::IsPcCardSupported,
       [] { fake::Set(42, 2, std::vector<uint8_t>(376), 10); }, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Bind();
    c.setup();
    // A new object per case, because probes keep their answers and the previous case's would
    // otherwise be returned.
    CDevicePresenceProbes probes;
    EXPECT_EQ((probes.*c.probe)(), c.present);
  }
}

TEST(Probes, ACachedProbeAsksTheLibraryOnceButAnUnservedAnswerIsAskedAgain) {
  fake::Bind();
  fake::Set(19, 0, {0, 0, 0, 0}, kBusy);
  CDevicePresenceProbes probes;
  EXPECT_FALSE(probes.IsCpuThermalSupported());
  fake::Set(19, 0, {0, 0, 0, 0});
  EXPECT_TRUE(probes.IsCpuThermalSupported()) << "the busy answer was not kept";
  // The sensor is scripted away, yet the probe must go on answering TRUE from what it kept,
  // without a request.
  fake::Set(19, 0, {0, 0, 0, 0}, 10);
  int asked = fake::g_requests;
  EXPECT_TRUE(probes.IsCpuThermalSupported());
  EXPECT_EQ(fake::g_requests, asked);
  // A settled absence is kept too; the battery and PC Card probes ask each time.
  CDevicePresenceProbes others;
  fake::g_missing = 10;
  EXPECT_FALSE(others.IsMonitorSupported());
  ByteAt(35, 0, 143, 147)({0, 2});
  EXPECT_TRUE(others.IsBatterySupported());
  std::vector<uint8_t> display(480);
  fake::Put<uint32_t>(display, 128, 1);
  display[467] = 1;
  // The display appears after the probe has settled on absence, so the FALSE below comes from the
  // kept answer.
  fake::Set(20, 0, display);
  EXPECT_FALSE(others.IsMonitorSupported());
}

// The local messages' default counts only answers that stand: a probe whose
// walk met a busy library, cached or asked each time, is unanswered.
TEST(Probes, ABusyLibraryLeavesTheLocalMessagesDefaultUnanswered) {
  struct Case {
    const char* what;
    std::function<void()> busy;
  } cases[] = {
      {"the monitor probe (cached)", [] { fake::Set(20, 0, std::vector<uint8_t>(480), kBusy); }},
      {"the battery probe (asked each time)", [] { fake::Set(35, 0, {}, kBusy); }},
      {"the PC Card probe (asked each time)", [] { fake::Set(42, 0, std::vector<uint8_t>(376), kBusy); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Bind();
    // With settled absence everywhere else, the one busy unit is all that can leave the default
    // unanswered.
    fake::g_missing = 10;
    CDevicePresenceProbes probes;
    c.busy();
    // Starts at the opposite of what is expected, so the call must write it. The second call
    // likewise starts from the false left by the first.
    bool answered = true;
    DefaultLocalAlertBits(probes, &answered);
    EXPECT_FALSE(answered);
    // Drops the busy reply but keeps the same probes object: had the busy answer been cached, the
    // second call would still be unanswered.
    fake::Bind();
    fake::g_missing = 10;
    DefaultLocalAlertBits(probes, &answered);
    EXPECT_TRUE(answered) << "asked again once the library serves";
  }
}

TEST(Probes, ASecondCallerDuringTheFirstProbeGetsItsAnswer) {
  fake::Bind();
  fake::Set(19, 0, {0, 0, 0, 0});
  std::atomic<bool> inside{false}, release{false}, second_called{false};
  // Holds the first request inside the library until the main thread releases it, so the second
  // caller can arrive while the first probe is still under way.
  fake::g_during = [&] {
    inside = true;
    while (!release) std::this_thread::yield();
  };
  CDevicePresenceProbes probes;
  BOOL first = FALSE, second = FALSE;
  std::thread a([&] { first = probes.IsCpuThermalSupported(); });
  while (!inside) std::this_thread::yield();
  std::thread b([&] {
    // Set just before the call, so it does not prove that the thread has reached the probe. A
    // thread that comes late finds the kept answer and the test still passes; a slow machine
    // cannot make it fail.
    second_called = true;
    second = probes.IsCpuThermalSupported();
  });
  while (!second_called) std::this_thread::yield();
  // Time for the second caller to reach the probe while the first is inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // A second caller that did not wait would have sent a request of its own, making two.
  EXPECT_EQ(fake::g_requests, 1);
}

// ---- memory configuration and cover, kept in the registry --------------------------

std::vector<uint8_t> Module(uint32_t kilobytes, const char* serial, uint16_t mhz = 100) {
  std::vector<uint8_t> record(266);
  record[1] = 3;
  // Put takes its width from the parameter's type, four bytes here and two for the speed below;
  // changing a parameter's type changes how much of the record is written. The size is in
  // kilobytes: 65536 is the 64 MB of the report.
  fake::Put(record, 157, kilobytes);
  fake::Put(record, 230, mhz);
  std::memcpy(record.data() + 111, serial, std::strlen(serial));
  return record;
}

class KeptInRegistry : public ::testing::Test {
 protected:
  KeptInRegistry() : machine({.virtual_clock = true}) {
    fake::Bind();
    raised::Take();
  }

  // One run of the program's memory configuration pass.
  static std::vector<Alert> MemoryRun() {
    // A new detector object each time, as at a program start. What one run passes to the next goes
    // through the registry.
    CDeviceDetectors detectors(&raised::Record);
    detectors.DetectMemoryConfigChange();
    return raised::Take();
  }

  static bool StoredModule(LPCSTR subkey, int socket) {
    std::string key = std::string(kAlertServiceKey) + "\\" + subkey;
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    // Asks for the size alone, with no buffer: success means that the value exists, whatever it
    // holds.
    bool there = RegQueryValueExA(handle, ("MemorySocket" + std::to_string(socket)).c_str(), nullptr, nullptr,
                                  nullptr, &size) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return there;
  }

  TestMachine machine;
};

// First among the tests that open the settings: the process's first open
// seeds the kept configuration.
TEST_F(KeptInRegistry, AMemoryClassThatDoesNotAnswerStoresAndRaisesNothing) {
  fake::g_missing = 10;
  EXPECT_TRUE(MemoryRun().empty());
  EXPECT_FALSE(StoredModule("MemoryInfo", 0)) << "a failed read is no empty socket";
  EXPECT_FALSE(StoredModule("PreviousMemoryInfo", 0));
}

TEST_F(KeptInRegistry, AModuleRemovedIsReportedAtTheNextRunOnly) {
  fake::Set(6, 0, Module(65536, "AAAA"));
  fake::Set(6, 1, Module(131072, "BBBB"));
  fake::Set(6, 2, {}, 1);
  // The first run finds nothing kept, so it stores what it sees as the configuration to compare
  // with and raises nothing.
  EXPECT_TRUE(MemoryRun().empty());
  // A served answer with size 0 is an empty socket. This differs from a failed read, which says
  // nothing about the socket.
  fake::Set(6, 1, Module(0, ""));
  std::vector<Alert> alerts = MemoryRun();
  ASSERT_EQ(alerts.size(), 1u);
  // The third field has one bit per changed socket, counted from 0, so socket 1 gives 2. The text
  // counts from 1 and calls the same socket 2.
  EXPECT_EQ(alerts[0], (Alert{12, 15, 2, 0, 0, 0,
                              "Memory configuration change.  The following have changed:\n"
                              "Prev:\n1: 64 MB, 100 MHz, AAAA\n2: 128 MB, 100 MHz, BBBB\n\n"
                              "Curr:\n1: 64 MB, 100 MHz, AAAA\n2: Empty\n"}));
  CAlertParameters parameters;
  parameters.Open();
  CMemoryModuleRecord previous;
  ASSERT_EQ(parameters.ReadPreviousMemoryInfo(1, previous), 0u);
  EXPECT_STREQ(previous.GetSerialNumber(), "BBBB") << "the configuration before the change";
  EXPECT_TRUE(MemoryRun().empty()) << "the same configuration at the next start";
}

// Every pass keeps what was accepted before it as the previous
// configuration, changed or not: after two changes it is the middle one,
// which seeding never stored.
TEST_F(KeptInRegistry, ThePreviousConfigurationIsTheOneBeforeTheLastCheck) {
  fake::Set(6, 0, Module(65536, "AAAA"));
  fake::Set(6, 1, {}, 1);
  EXPECT_TRUE(MemoryRun().empty());
  // Opens the settings anew on each call, so it reads what the last run stored.
  auto previous = [] {
    CAlertParameters parameters;
    parameters.Open();
    CMemoryModuleRecord kept;
    EXPECT_EQ(parameters.ReadPreviousMemoryInfo(0, kept), 0u);
    return std::string(kept.GetSerialNumber());
  };
  fake::Set(6, 0, Module(65536, "BBBB"));
  EXPECT_EQ(MemoryRun().size(), 1u);
  EXPECT_EQ(previous(), "AAAA");
  EXPECT_TRUE(MemoryRun().empty());
  EXPECT_EQ(previous(), "BBBB") << "the configuration accepted before this check";
  fake::Set(6, 0, Module(65536, "CCCC"));
  EXPECT_EQ(MemoryRun().size(), 1u);
  EXPECT_EQ(previous(), "BBBB");
}

TEST_F(KeptInRegistry, AModuleReadWithItsSerialPairsReversedIsTheSame) {
  fake::Set(6, 0, Module(65536, "ABCD"));
  fake::Set(6, 1, {}, 1);
  EXPECT_TRUE(MemoryRun().empty());
  // The pairs AB and CD have changed places. The comparison must take both orders for one serial
  // number, or such a reading would be reported as a new module.
  fake::Set(6, 0, Module(65536, "CDAB"));
  EXPECT_TRUE(MemoryRun().empty());
}

TEST_F(KeptInRegistry, AFailedModuleReadEndsTheWalkWithoutAChange) {
  fake::Set(6, 0, Module(65536, "AAAA"));
  fake::Set(6, 1, Module(131072, "BBBB"));
  fake::Set(6, 2, {}, 1);
  EXPECT_TRUE(MemoryRun().empty());
  // Socket 0 unserved (its buffer scribbled with zeros), socket 1 removed.
  fake::Set(6, 0, Module(0, ""), kBusy);
  // The removal is there during the failed run but goes unseen, because the walk ends at socket 0.
  // It can still be reported by the run after it only if the failed run has stored nothing.
  fake::Set(6, 1, Module(0, ""));
  EXPECT_TRUE(MemoryRun().empty());
  fake::Set(6, 0, Module(65536, "AAAA"));
  std::vector<Alert> alerts = MemoryRun();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].a, 2u) << "socket 1 alone, against what was kept before the failed run";
}

TEST_F(KeptInRegistry, ThirtyThreeSocketsAllChangedMarkTheFirstThirtyTwo) {
  // More sockets than the alert's mask has bits. All of them go from 64 to 128 MB below, and
  // sockets 0 to 31 fill the mask.
  for (uint32_t socket = 0; socket < 40; ++socket) fake::Set(6, socket, Module(65536, "AAAA"));
  EXPECT_TRUE(MemoryRun().empty());
  for (uint32_t socket = 0; socket < 40; ++socket) fake::Set(6, socket, Module(131072, "AAAA"));
  std::vector<Alert> alerts = MemoryRun();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].a, 0xFFFFFFFFu);
}

// A window of this thread that hears "HARDWARE ALERT".
std::vector<std::pair<WPARAM, LPARAM>> g_heard;
UINT g_hardware_alert = 0;

LRESULT CALLBACK Listener(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == g_hardware_alert) {
    g_heard.emplace_back(wparam, lparam);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

// Lets the window handle what is waiting, then hands over what it heard and leaves the list empty,
// so that each case sees just its own broadcasts.
std::vector<std::pair<WPARAM, LPARAM>> Heard() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  std::vector<std::pair<WPARAM, LPARAM>> heard;
  heard.swap(g_heard);
  return heard;
}

TEST_F(KeptInRegistry, ACoverRemovalDifferentFromTheStampIsToldOnce) {
  g_hardware_alert = RegisterWindowMessageA("HARDWARE ALERT");
  WNDCLASSA wc{};
  wc.lpfnWndProc = Listener;
  wc.lpszClassName = "HardwareAlertListener";
  RegisterClassA(&wc);
  HWND listener = CreateWindowExA(0, "HardwareAlertListener", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  // Scripts a removal time and returns it in seconds as the program's own conversion gives it, so
  // the expected values do not depend on the time zone. The first two bytes are the year, low byte
  // first: 0x07CF is 1999; month, day and 10:20:30 follow.
  auto removal = [](uint8_t month, uint8_t day) {
    fake::Set(27, 0, {0xCF, 0x07, month, day, 10, 20, 30});
    std::time_t when = 0;
    CProbeScope().GetHoodRemovedTime(&when);
    return static_cast<DWORD>(when);
  };
  CDeviceDetectors detectors(&raised::Record);
  removal(5, 2);
  detectors.DetectHoodRemoval();  // the stamp is the removal time already
  EXPECT_TRUE(raised::Take().empty());
  // The rows run in order on one detector, each against the stamp left by the one before. April
  // after June is told as well: the test is for a different time, not a later one.
  struct Case {
    const char* what;
    uint8_t month, day;
    bool told;
  } cases[] = {
      {"a later removal", 6, 1, true},
      {"the same again", 6, 1, false},
      {"an earlier time", 4, 9, true},
      {"month 13 is no time", 13, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD seconds = removal(c.month, c.day);
    detectors.DetectHoodRemoval();
    std::vector<Alert> alerts = raised::Take();
    std::vector<std::pair<WPARAM, LPARAM>> heard = Heard();
    if (!c.told) {
      EXPECT_TRUE(alerts.empty());
      EXPECT_TRUE(heard.empty());
      continue;
    }
    // The alert and the broadcast both carry the type 5 and the removal time. The broadcast has
    // them as its two message parameters.
    EXPECT_EQ(alerts, (std::vector<Alert>{{5, 12, seconds, 0, 0, 0, ""}}));
    EXPECT_EQ(heard, (std::vector<std::pair<WPARAM, LPARAM>>{{5, static_cast<LPARAM>(seconds)}}));
    CAlertParameters parameters;
    parameters.Open();
    DWORD stamp = 0;
    // The told time must have become the stamp; otherwise the next pass would tell the same
    // removal again.
    EXPECT_EQ(parameters.GetHoodRemovedTimeStamp(&stamp), 0u);
    EXPECT_EQ(stamp, seconds);
  }
  DestroyWindow(listener);
}

}  // namespace
