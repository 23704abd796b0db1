// The Alert on LAN instrumentation's attribute source: the agent's
// configuration as DMI groups 1 (component identification), 2 (agent
// configuration), 3 (events, keyed by event id), 4 (event destination),
// 5 (client capabilities, keyed by capability id) and 6 (sub-capabilities,
// keyed by sub-capability id). What the agent answers is kept for 2 seconds
// (an event's state for 1 second) and then asked again.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ci_framework.h"

namespace pelusar {

inline constexpr DWORD kGroupComponentId = 1;
inline constexpr DWORD kGroupAgentConfig = 2;
inline constexpr DWORD kGroupEventTable = 3;
inline constexpr DWORD kGroupEventDestination = 4;
inline constexpr DWORD kGroupClientCapability = 5;
inline constexpr DWORD kGroupSubCapability = 6;

// The longest text an answer holds; a longer one is cut.
inline constexpr std::uint32_t kMaxAnswerText = 256;

inline constexpr char kHardwareVersionKey[] = "Software\\Intel\\Alert on LAN\\Agent";
inline constexpr char kHardwareVersionValue[] = "Hardware.Version";
inline constexpr char kProxyLcidKey[] = "Software\\Intel\\CIMgr\\Instrumentation\\Intel.IOAol.2.1";
inline constexpr char kProxyLcidValue[] = "Proxy LCID";

// At the library's detach: the agent's thread ends on a FreeLibrary; the
// caches and the client's BSTR are freed.
void ShutDownAolSource(bool process_ending);

// Tests: forgets the connection, the caches and the group table, so the
// next request starts as the first of a process.
void ResetAolSourceForTests();

}  // namespace pelusar
