// The 16-byte event record each event family keeps in the registry, read
// back by the monitor instrumentation while the service layer builds a
// monitor event.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kDmiEventKey[] = "System\\CurrentControlSet\\Services\\DmiEvent";

#pragma pack(push, 1)
struct DmiEventRecord {
  uint32_t eventType;
  uint32_t severity;  // 4 OK, 8 non-critical, 16 critical, 32 non-recoverable
  uint32_t data1;
  uint32_t data2;
};
#pragma pack(pop)
static_assert(sizeof(DmiEventRecord) == 16);
static_assert(offsetof(DmiEventRecord, eventType) == 0);
static_assert(offsetof(DmiEventRecord, severity) == 4);
static_assert(offsetof(DmiEventRecord, data1) == 8);
static_assert(offsetof(DmiEventRecord, data2) == 12);

// Sets the family's value ("1".."8") to the record, the key made when
// missing: true when the value was written.
bool WriteDmiEventRecord(const char* value_name, const DmiEventRecord& record);
