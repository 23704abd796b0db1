// The class table: one row per request class, indexed by class number.
#pragma once

#include <cstdint>

#include "field_handler.h"
#include "hci_status.h"

struct RequestClassEntry {
  HciFieldHandler get;
  uint32_t record_size;
  HciFieldHandler set;
  uint32_t zero;      // always 0; no code reads it
  uint32_t key_size;  // descriptive: what a caller passes; no code reads it
};
static_assert(sizeof(RequestClassEntry) == 20);

extern const RequestClassEntry RequestClassTable[kHciClassCount];

// The reserved classes' get handler (2) and the set handler of every class
// without one (7).
HciStatus HciGetUnsupported(const HciRecordWindow& window, void* key);
HciStatus HciSetUnsupported(const HciRecordWindow& window, void* key);
