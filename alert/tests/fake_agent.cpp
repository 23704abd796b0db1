// An SNMP extension agent that notes the alert it is handed, waiting first
// for the test's go, so that a test can change what the alert pointed to
// before the agent reads it.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "fake_library_calls.h"

WIN32_BEGIN_DECLS

WIN32_EXPORT BOOL WINAPI SnmpExtensionNotify(DWORD type, DWORD value) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, kFakeAgentGo);
  WaitForSingleObject(go, INFINITE);
  CloseHandle(go);
  HANDLE mapping = nullptr;
  FakeLibraryCalls* calls = OpenFakeLibraryCalls(&mapping);
  if (calls == nullptr) return FALSE;
  calls->agent_type = type;
  if (type == 12 && value != 0)
    std::strncpy(calls->agent_text, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(value)),
                 sizeof calls->agent_text - 1);
  InterlockedIncrement(&calls->agent_calls);
  UnmapViewOfFile(calls);
  CloseHandle(mapping);
  return TRUE;
}

WIN32_END_DECLS
