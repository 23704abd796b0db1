// The agent's folder on a test machine, C:\AGENT, as the alert program's
// App Paths entry names it.
#pragma once

#include <windows.h>

inline constexpr char kAgentFolder[] = "C:\\AGENT";

inline LONG SetAgentAppPath() {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Torvelin.exe",
                               0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return error;
  error = RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(kAgentFolder), sizeof kAgentFolder);
  RegCloseKey(key);
  return error;
}
