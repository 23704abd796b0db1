// GetPrivateProfileStringA: one key of one section of an initialization
// file (a name without a folder is in the Windows folder). Section and key
// names match without regard to case; the value loses its surrounding
// blanks and one pair of quotes. Only named keys are looked up: without a
// section or key name the default is the answer. Files past 64K are read
// as far as 64K.
#include <windows.h>

#include <strings.h>

#include <cstring>
#include <string>

namespace {

constexpr DWORD kMaxFile = 64 * 1024;

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool ReadIni(LPCSTR name, std::string& text) {
    std::string path = name;
    if (path.find('\\') == std::string::npos && path.find(':') == std::string::npos) {
        char windows[MAX_PATH] = {};
        UINT length = GetWindowsDirectoryA(windows, sizeof windows);
        if (length == 0 || length >= sizeof windows) return false;
        path = std::string(windows) + "\\" + path;
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    text.resize(kMaxFile);
    DWORD read = 0;
    const BOOL ok = ReadFile(file, text.data(), kMaxFile, &read, nullptr);
    CloseHandle(file);
    text.resize(ok ? read : 0);
    return ok != FALSE;
}

bool FindValue(const std::string& text, LPCSTR section, LPCSTR key, std::string& value) {
    bool inside = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            inside = close != std::string::npos && ::strcasecmp(Trim(line.substr(1, close - 1)).c_str(), section) == 0;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inside || equals == std::string::npos) continue;
        if (::strcasecmp(Trim(line.substr(0, equals)).c_str(), key) != 0) continue;
        value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

WIN32_EXPORT DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                                   LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) return 0;
    std::string value = Trim(lpDefault != nullptr ? lpDefault : "");
    std::string text;
    if (lpAppName != nullptr && lpKeyName != nullptr && lpFileName != nullptr && ReadIni(lpFileName, text)) {
        std::string found;
        if (FindValue(text, lpAppName, lpKeyName, found)) value = found;
    }
    const std::size_t n = std::min<std::size_t>(value.size(), nSize - 1);
    std::memcpy(lpReturnedString, value.data(), n);
    lpReturnedString[n] = '\0';
    return static_cast<DWORD>(n);
}

}  // extern "C"
