// A DMI event library that records each SendDmiEvent and originates
// nothing, for the tests of the alert program's DMI channel.
#include <windows.h>

#include "fake_library_calls.h"

namespace {

void RaiseMost(LONG volatile* most, LONG now) {
  for (LONG seen = *most; now > seen; seen = *most)
    if (InterlockedCompareExchange(most, now, seen) == seen) break;
}

}  // namespace

WIN32_BEGIN_DECLS

WIN32_EXPORT INT __attribute__((cdecl)) SendDmiEvent(DWORD type, DWORD value) {
  HANDLE mapping = nullptr;
  FakeLibraryCalls* calls = OpenFakeLibraryCalls(&mapping);
  if (calls == nullptr) return 1;
  LONG slot = InterlockedIncrement(&calls->started) - 1;
  if (slot < 256) calls->calls[slot] = {type, value};
  DWORD index = type % 32;
  RaiseMost(&calls->most_in_flight[index], InterlockedIncrement(&calls->in_flight[index]));
  if (calls->hold_ms > 0) Sleep(static_cast<DWORD>(calls->hold_ms));
  InterlockedDecrement(&calls->in_flight[index]);
  InterlockedIncrement(&calls->finished);
  UnmapViewOfFile(calls);
  CloseHandle(mapping);
  return 0;
}

WIN32_END_DECLS
