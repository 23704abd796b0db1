// The alerts the detectors raise, recorded in place of their delivery.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace raised {

struct Alert {
  DWORD type, channels, a, b, c, d;
  std::string text;  // AlertType 12: the text b points to (b itself is 0 here)
  bool operator==(const Alert&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Alert& x) {
  out << "{type " << x.type << ", channels " << x.channels << std::hex << ", a " << x.a << ", b " << x.b << ", c "
      << x.c << ", d " << x.d << std::dec;
  if (!x.text.empty()) out << ", \"" << x.text << "\"";
  return out << "}";
}

inline std::mutex g_lock;
inline std::vector<Alert> g_alerts;

inline void Record(DWORD type, DWORD channels, DWORD a, DWORD b, DWORD c, DWORD d) {
  Alert alert{type, channels, a, b, c, d, ""};
  if (type == 12) {
    alert.text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(b));
    alert.b = 0;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_alerts.push_back(alert);
}

// What was raised since the last call.
inline std::vector<Alert> Take() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<Alert> taken;
  taken.swap(g_alerts);
  return taken;
}

}  // namespace raised
