/*
 * Finds the open command of the .htm class in the registry, takes its program and leading
 * arguments, and starts that program with the URL as the last, quoted argument.
 * BuildBrowserCommand does all the checking and leaves `command` empty whenever it returns false,
 * so OpenUrlWithHtmBrowser runs nothing but a finished command.
 */
#include "open_url.h"

#include <cctype>
#include <cstring>

namespace {

constexpr DWORD kMaxValue = 260;

// The default value of an HKEY_CLASSES_ROOT key, at most kMaxValue bytes.
bool ClassesText(const std::string& path, std::string& text) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  // One byte longer than the query may fill and zeroed, so a value stored without its terminator
  // still ends inside the buffer.
  char buffer[kMaxValue + 1] = {};
  DWORD size = kMaxValue;
  DWORD type = 0;
  LONG error = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  text.assign(buffer, ::strnlen(buffer, size));
  return !text.empty();
}

bool IsFullPath(const std::string& path) {
  bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
               path[2] == '\\';
  return drive || path.compare(0, 2, "\\\\") == 0;
}

std::string Trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

bool BuildBrowserCommand(LPCSTR url, std::string& command) {
  command.clear();
  if (url == nullptr || *url == '\0') return false;
  // The URL is placed between quotes below; a quote inside it would end the argument early.
  for (const char* p = url; *p != '\0'; ++p)
    if (*p == '"' || static_cast<unsigned char>(*p) < 0x20) return false;
  std::string class_name, open;
  // The class names a key below HKEY_CLASSES_ROOT, never a path through it.
  if (!ClassesText(".htm", class_name) || class_name.find('\\') != std::string::npos ||
      !ClassesText(class_name + "\\shell\\open\\command", open))
    return false;
  // The program: quoted up to its closing quote, else up to the first blank.
  std::string program, rest;
  if (open[0] == '"') {
    std::size_t close = open.find('"', 1);
    if (close == std::string::npos) return false;
    program = open.substr(1, close - 1);
    rest = open.substr(close + 1);
  } else {
    std::size_t blank = open.find(' ');
    program = open.substr(0, blank);
    rest = blank == std::string::npos ? "" : open.substr(blank);
  }
  // REG_EXPAND_SZ text arrives here unexpanded, so a program such as %ProgramFiles%\x.exe is
  // refused.
  if (!IsFullPath(program) || program.find('%') != std::string::npos) return false;
  // The arguments before "%1" (a quote that opens it goes with it).
  std::size_t placeholder = rest.find("%1");
  if (placeholder != std::string::npos) {
    // With rest ` -new "%1"` the cut falls on the quote, leaving ` -new `, which is trimmed to
    // `-new`.
    if (placeholder > 0 && rest[placeholder - 1] == '"') --placeholder;
    rest.resize(placeholder);
  }
  rest = Trimmed(rest);
  command = "\"" + program + "\"" + (rest.empty() ? "" : " " + rest) + " \"" + url + "\"";
  if (command.size() > kMaxBrowserCommand) {
    command.clear();
    return false;
  }
  return true;
}

BOOL OpenUrlWithHtmBrowser(LPCSTR url) {
  std::string command;
  if (!BuildBrowserCommand(url, command)) return FALSE;
  // WinExec reports success with a value above 31.
  return WinExec(command.c_str(), SW_SHOWNORMAL) >= 32;
}
