/*
 * Maps an alert type to what is recorded and sent, using constant tables and no changing state.
 * SelectDmiEventRow picks the row, the row's family indexes the value names and class strings, and
 * DmiEventField turns the row's sources into numbers for the call. Type 1 with value 7 and index 2
 * thus gives the record {2, 8, 3, 2} and key 2. The tables are tied together by position only, so
 * a new family needs an entry in both string tables at its enum number.
 */
#include "event_table.h"

#include <iterator>

namespace {

using A = DmiEventAction;
using F = DmiEventFamily;
using S = DmiEventSource;

// This row and the next differ only in the action, which is what SendDmiEvent checks before it
// opens a session.
constexpr DmiEventRow kRefused{A::kRefuse, F::kNone, 0, 0, S::kZero, S::kZero, S::kZero};
constexpr DmiEventRow kNothing{A::kNothing, F::kNone, 0, 0, S::kZero, S::kZero, S::kZero};

// Indexed by AlertType.
constexpr DmiEventRow kRows[] = {
    /* 0 drive OK */ {A::kSend, F::kDisks, 1, 4, S::kThree, S::kIndex, S::kIndex},
    /* 1 drive failure predicted */ {A::kSend, F::kDisks, 2, 8, S::kThree, S::kIndex, S::kIndex},
    /* 2 processor temperature normal */ {A::kSend, F::kProcessor, 2, 4, S::kZero, S::kZero, S::kValue},
    /* 3 processor temperature caution */ {A::kSend, F::kProcessor, 1, 8, S::kZero, S::kZero, S::kValue},
    /* 4 processor temperature critical */ {A::kSend, F::kProcessor, 1, 16, S::kZero, S::kZero, S::kValue},
    /* 5 cover removed */ {A::kSend, F::kCover, 1, 8, S::kZero, S::kZero, S::kValue},
    /* 6 SCSI status change */ kNothing,
    /* 7 memory errors normal */ {A::kSend, F::kMemory, 1, 4, S::kValue, S::kZero, S::kValue},
    /* 8 memory errors excessive */ {A::kSend, F::kMemory, 2, 8, S::kValue, S::kZero, S::kValue},
    /* 9 monitor OK */ {A::kSend, F::kMonitor, 1, 4, S::kZero, S::kZero, S::kZero},
    /* 10 monitor over-temperature */ {A::kSend, F::kMonitor, 2, 8, S::kZero, S::kZero, S::kZero},
    /* 11 monitor fault */ {A::kSend, F::kMonitor, 3, 32, S::kZero, S::kZero, S::kZero},
    /* 12 memory configuration changed */ {A::kSend, F::kMemoryConfiguration, 1, 8, S::kZero, S::kZero, S::kValue},
    /* 13 */ kRefused,
    /* 14 processor errors */ kRefused,
    /* 15 */ kRefused,
    /* 16 Ultra ATA errors */ kNothing,
    /* 17 */ kRefused,
    /* 18 battery degraded */ {A::kSend, F::kBattery, 1, 8, S::kValue, S::kZero, S::kValue},
    /* 19 battery charge fault */ {A::kSend, F::kBattery, 3, 16, S::kValue, S::kZero, S::kValue},
    /* 20 battery failed */ {A::kSend, F::kBattery, 2, 32, S::kValue, S::kZero, S::kValue},
    /* 21 PC Card temperature safe */ {A::kSend, F::kPcCard, 1, 4, S::kIndex, S::kZero, S::kIndex},
    /* 22 PC Card temperature warning */ {A::kSend, F::kPcCard, 2, 8, S::kIndex, S::kZero, S::kIndex},
    /* 23 PC Card temperature critical */ {A::kSend, F::kPcCard, 3, 16, S::kIndex, S::kZero, S::kIndex},
};
// Catches a row added or dropped by mistake, but not two rows swapped: the position alone makes a
// row belong to its alert type.
static_assert(std::size(kRows) == 24);

// Indexed by family number, not by alert type; slot 0 is kNone.
constexpr const char* kClassStrings[] = {
    nullptr,
    "EventGeneration|DMTF^^Processor|001",
    "EventGeneration|DMTF^^Disks|001",
    "EventGeneration|DMTF^^Physical Memory Array|001",
    "EventGeneration|Varnel^^Memory Configuration Event|001",
    "EventGeneration|Varnel^^Hood Removal Event|001",
    "EventGeneration|Varnel^^Monitor Event|001",
    "EventGeneration|DMTF^^Portable Battery|001",
    "EventGeneration|Varnel^^PC Card Event|001",
};

constexpr const char* kValueNames[] = {"", "1", "2", "3", "4", "5", "6", "7", "8"};

}  // namespace

DmiEventRow SelectDmiEventRow(uint32_t alert_type, uint32_t value) {
  // Types 24 and above are refused before the table is indexed.
  if (alert_type >= std::size(kRows)) return kRefused;
  const DmiEventRow& row = kRows[alert_type];
  // The monitor instrumentation serves the first display alone.
  if (row.family == F::kMonitor && value != 0) return kNothing;
  return row;
}

// The monitor's value rule does not apply here: type 9 with value 1 selects kNothing above, yet
// its family is still kMonitor.
DmiEventFamily DmiEventFamilyOf(uint32_t alert_type) {
  return alert_type < std::size(kRows) ? kRows[alert_type].family : F::kNone;
}

// kNone and numbers past the table both give the empty name.
const char* DmiEventValueName(DmiEventFamily family) {
  const auto at = static_cast<std::size_t>(family);
  return at < std::size(kValueNames) ? kValueNames[at] : "";
}

// A null result makes EventClassForType answer with 901.
const char* DmiEventClassString(DmiEventFamily family) {
  const auto at = static_cast<std::size_t>(family);
  return at < std::size(kClassStrings) ? kClassStrings[at] : nullptr;
}

// Each row source is resolved on its own, so one call can mix them: a battery row takes data1 and
// the key from the value and sets data2 to 0.
uint32_t DmiEventField(DmiEventSource source, uint32_t value, uint32_t index) {
  switch (source) {
    case S::kThree:
      return 3;
    case S::kValue:
      return value;
    case S::kIndex:
      return index;
    case S::kZero:
      break;
  }
  return 0;
}
