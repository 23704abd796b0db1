// What SendDmiEvent does for each alert type: the family's record value,
// the record's fields and the value the originated event is keyed by.
#pragma once

#include <cstdint>

#include "dmi_event_record.h"

// The value names "1".."8" are the family numbers.
enum class DmiEventFamily : uint8_t {
  kNone = 0,
  kProcessor = 1,
  kDisks = 2,
  kMemory = 3,
  kMemoryConfiguration = 4,
  kCover = 5,
  kMonitor = 6,
  kBattery = 7,
  kPcCard = 8,
};

enum class DmiEventAction : uint8_t {
  kRefuse,   // status 901
  kNothing,  // returns 0, sends nothing
  kSend,
};

// Where a record field or the key comes from.
enum class DmiEventSource : uint8_t {
  kZero,
  kThree,  // the disks' storage class
  kValue,  // SendDmiEvent's second argument
  kIndex,  // the storage index (disks) or the slot index (PC Card)
};

struct DmiEventRow {
  DmiEventAction action;
  DmiEventFamily family;
  uint32_t event_type;
  uint32_t severity;
  DmiEventSource data1;
  DmiEventSource data2;
  DmiEventSource key;
};

inline constexpr int kDmiStatusRefused = 901;
inline constexpr int kDmiStatusNoRows = 904;

// The row of `alert_type` for that value (monitor types send only value 0).
DmiEventRow SelectDmiEventRow(uint32_t alert_type, uint32_t value);

// The family of the type's row, whatever the value (kNone: no family).
DmiEventFamily DmiEventFamilyOf(uint32_t alert_type);

// The family's value name: "1".."8".
const char* DmiEventValueName(DmiEventFamily family);

// The class string of the family's event generation group; null for kNone.
const char* DmiEventClassString(DmiEventFamily family);

// The field's value for this call.
uint32_t DmiEventField(DmiEventSource source, uint32_t value, uint32_t index);

inline DmiEventRecord MakeDmiEventRecord(const DmiEventRow& row, uint32_t value, uint32_t index) {
  return {row.event_type, row.severity, DmiEventField(row.data1, value, index), DmiEventField(row.data2, value, index)};
}
