/*
 * Looks for one word in the lower-cased text after a path's last slash, backslash or colon; a null
 * path fails.
 */
#include "alert_host.h"

#include <cctype>
#include <string>

bool IsAlertHostPath(const char* path) {
  if (path == nullptr) return false;
  std::string name = path;
  std::size_t slash = name.find_last_of("\\/:");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.find("torvelin") != std::string::npos;
}
