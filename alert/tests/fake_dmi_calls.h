// What the fake DMI event library records of its calls, in a named mapping
// of the machine, so that a test reads it whichever process made the call.
#pragma once

#include <windows.h>

inline constexpr char kFakeDmiCallsMapping[] = "FAKE MOSKELAR CALLS";

#pragma pack(push, 1)
struct FakeDmiCall {
  DWORD type;
  DWORD value;
};
struct FakeDmiCalls {
  LONG hold_ms;                  // set by a test: each call takes this long
  LONG started;                  // calls begun
  LONG finished;                 // calls returned
  LONG in_flight[32];            // per type, calls running now
  LONG most_in_flight[32];       // per type, the most that ran at once
  FakeDmiCall calls[256];        // in the order they began
};
#pragma pack(pop)
static_assert(sizeof(FakeDmiCall) == 8 && sizeof(FakeDmiCalls) == 12 + 256 + 2048);

// The records of this machine, made when missing; the view stays mapped.
inline FakeDmiCalls* OpenFakeDmiCalls(HANDLE* mapping) {
  *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(FakeDmiCalls),
                                kFakeDmiCallsMapping);
  if (*mapping == nullptr) return nullptr;
  return static_cast<FakeDmiCalls*>(MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, sizeof(FakeDmiCalls)));
}
