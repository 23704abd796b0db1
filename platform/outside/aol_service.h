// How the stand-in Alert on LAN agent (AOLAGENT.DLL, an in-process COM
// server) reaches the agent state the machine holds: the device
// "\\.\AOLAGENT", served by the machine server on both platforms, answers
// the whole state as it is now in lines of text, texts as hex of their UTF-8
// bytes ("-" for an empty one):
//   init ERROR
//   client HEX HEX HEX HEX HEX
//   enable 0|1
//   heartbeat N*4 / watchdog N*5 / retransmit N*6 / monitoring N*4
//   destination HEX PORT
//   event ID ENABLED STATUS HEX
//   cap ID STATUS HEX(name) HEX(description)
//   sub ID HEX(name) HEX(description)          (of the cap line before it)
//   fault METHOD HRESULT ERROR DELAY_MS
// The device, its code and the format are the stand-in's own choice: the
// system relies only on the agent's COM interfaces.
#pragma once

#include <cstdint>

namespace aol_service {

inline constexpr char kDevicePath[] = "\\\\.\\AOLAGENT";
inline constexpr char kDeviceName[] = "AOLAGENT";
inline constexpr std::uint32_t kQueryState = 0x80003400u;
// The most a state takes; a longer one is refused (insufficient buffer).
inline constexpr std::uint32_t kMaxState = 48 * 1024;

// Where the machine's agent is installed and registered.
inline constexpr char kAgentModule[] = "C:\\Program Files\\Alert on LAN\\AOLAGENT.DLL";
inline constexpr char kClsidKey[] = "SOFTWARE\\Classes\\CLSID\\{29239950-7241-11D2-999B-00A0C932EE54}";
inline constexpr char kAgentKey[] = "Software\\Intel\\Alert on LAN\\Agent";
inline constexpr char kProxyKey[] = "Software\\Intel\\CIMgr\\Instrumentation\\Intel.IOAol.2.1";

}  // namespace aol_service
