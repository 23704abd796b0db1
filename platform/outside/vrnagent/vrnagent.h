// VRNAGENT.DLL: the maker's SNMP extension agent, a stand-in of our own. The
// alert program hands it alerts (SnmpExtensionNotify) and test traps
// (VrnGenericTrap) in its own process; the system's SNMP agent, which loads
// the same library as an extension agent, is woken through the trap event
// and takes the traps with SnmpExtensionTrap. The traps wait in the
// library's shared data between the two.
//
// The traps (the numbers are ours; machines/README.md says the same):
//   enterprise      1.3.6.1.4.1.49152.1        (kEnterprise)
//   generic trap    6, enterprise-specific
//   specific trap   100 + AlertType for SnmpExtensionNotify (100..123),
//                   1 for VrnGenericTrap
//   bindings        1.3.6.1.4.1.49152.1.1.0   INTEGER  the AlertType
//                   1.3.6.1.4.1.49152.1.2.0   Gauge32  the value (b)
//                   1.3.6.1.4.1.49152.1.3.0   OCTET STRING the text
//   An alert carries the type and the value; AlertType 12 (memory
//   configuration change), whose b is the change text, carries the type,
//   the value 0 and the text. A generic trap carries the text only. Texts
//   are cut at kMaxTrapText bytes.
#pragma once

#include <windows.h>

namespace vrnagent {

inline constexpr UINT kEnterprise[] = {1, 3, 6, 1, 4, 1, 49152, 1};
inline constexpr UINT kAlertTypeBinding = 1;  // enterprise.1.0
inline constexpr UINT kValueBinding = 2;      // enterprise.2.0
inline constexpr UINT kTextBinding = 3;       // enterprise.3.0
inline constexpr LONG kAlertTrapBase = 100;
inline constexpr LONG kGenericTextTrap = 1;
inline constexpr DWORD kMemoryConfigChange = 12;  // the alert whose b is a text
inline constexpr unsigned kMaxTrapText = 255;
// Traps that wait for the agent; more are dropped (the call answers FALSE).
inline constexpr unsigned kQueueLength = 64;
// Owned by the SNMP agent's thread that loaded the library, while it serves;
// with no owner a trap is refused (the call answers FALSE).
inline constexpr char kAgentMutexName[] = "VRNAGENT agent serving";

}  // namespace vrnagent

// The alert program's entry points (the agent's other programs call them by name).
typedef BOOL(WINAPI* PFNSNMPEXTENSIONNOTIFY)(DWORD alert_type, DWORD value);
typedef BOOL(__attribute__((cdecl))* PFNVRNGENERICTRAP)(LPCSTR text);
