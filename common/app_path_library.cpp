#include "app_path_library.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The `Path` value as text: its bytes up to the first zero, whatever its
// type and whether or not it carries a terminator. Empty when missing.
std::string ReadPathValue(HKEY key) {
  DWORD size = 0;
  if (RegQueryValueExA(key, "Path", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) return {};
  // One byte more than the value, zero: the text ends inside the buffer.
  std::vector<char> data(size + 1, '\0');
  DWORD read = size;
  if (RegQueryValueExA(key, "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &read) != ERROR_SUCCESS)
    return {};
  return std::string(data.data(), strnlen(data.data(), read));
}

}  // namespace

HMODULE LoadSystemFolderLibrary(LPCSTR library) {
  if (library == nullptr || *library == '\0') return nullptr;
  char folder[MAX_PATH + 1] = {};
  UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::string path(folder, length);
  if (path.back() != '\\') path += '\\';
  return LoadLibraryA((path + library).c_str());
}

HMODULE LoadAppPathLibrary(LPCSTR executable, LPCSTR library) {
  if (executable == nullptr || library == nullptr || *library == '\0') return nullptr;
  HKEY key = nullptr;
  std::string key_name = std::string(kAppPathsKey) + executable;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  std::string list = ReadPathValue(key);
  RegCloseKey(key);

  if (list.find_first_not_of(';') == std::string::npos) return LoadSystemFolderLibrary(library);
  std::string_view rest = list;
  while (true) {
    rest.remove_prefix(std::min(rest.find_first_not_of(';'), rest.size()));
    if (rest.empty()) return nullptr;
    std::size_t end = std::min(rest.find(';'), rest.size());
    std::string candidate(rest.substr(0, end));
    rest.remove_prefix(end);
    if (candidate.back() != '\\') candidate += '\\';
    candidate += library;
    if (HMODULE module = LoadLibraryA(candidate.c_str())) return module;
  }
}
