// What the fake outside libraries (the DMI event library, the SNMP agent)
// record of their calls, in a named mapping of the machine, so that a test
// reads it whichever process made the call.
#pragma once

#include <windows.h>

inline constexpr char kFakeLibraryCallsMapping[] = "FAKE OUTSIDE LIBRARY CALLS";

#pragma pack(push, 1)
struct FakeDmiCall {
  DWORD type;
  DWORD value;
};
struct FakeLibraryCalls {
  LONG hold_ms;                  // set by a test: each call takes this long
  LONG started;                  // calls begun
  LONG finished;                 // calls returned
  LONG in_flight[32];            // per type, calls running now
  LONG most_in_flight[32];       // per type, the most that ran at once
  FakeDmiCall calls[256];        // in the order they began
  // SnmpExtensionNotify of the fake agent, which reads b only once the
  // named event kFakeAgentGo is set.
  LONG agent_calls;
  DWORD agent_type;
  char agent_text[256];          // AlertType 12's change text
};
#pragma pack(pop)
static_assert(sizeof(FakeDmiCall) == 8 && sizeof(FakeLibraryCalls) == 12 + 256 + 2048 + 8 + 256);
inline constexpr char kFakeAgentGo[] = "FAKE AGENT GO";

// The records of this machine, made when missing; the view stays mapped.
inline FakeLibraryCalls* OpenFakeLibraryCalls(HANDLE* mapping) {
  *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(FakeLibraryCalls),
                                kFakeLibraryCallsMapping);
  if (*mapping == nullptr) return nullptr;
  return static_cast<FakeLibraryCalls*>(MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, sizeof(FakeLibraryCalls)));
}
