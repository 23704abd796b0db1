// The registry calls: thin stubs over the server, which owns the machine's
// registry. Each returns the Win32 error code and leaves the last error be.
// The server answers into buffers of the sizes the caller gave; nothing is
// copied here beyond those sizes. Reads are kept, as the server answered
// them, while the registry's epoch stands still (no write by anyone) and
// the handle stays open: a key that was not found, and a handle's values,
// subkeys and information.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client.h"
#include "kept_answers.h"

using win32::Call;

namespace {

win32::KeptAnswers& Kept() {
    static win32::KeptAnswers kept(&arena::SystemPage::registry_epoch);
    return kept;
}

// Answers that come from what the store holds and the handle's rights
// alone; others (a bad handle, an unreachable machine) are asked again.
bool Keepable(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: case ERROR_ACCESS_DENIED: case ERROR_FILE_NOT_FOUND: case ERROR_MORE_DATA:
    case ERROR_NO_MORE_ITEMS: case ERROR_KEY_DELETED: return true;
    default: return false;
    }
}

bool IsPredefined(std::uint32_t key) { return key >= 0x80000000u && key <= 0x80000006u; }

std::string Word(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// How an open handle was opened, while nothing was written since: two
// handles opened alike in one epoch stand for one key with the same rights,
// so they share what is kept.
struct Binding {
    std::string origin;
    win32::KeptAnswers::Mark epoch;
};

std::mutex g_bindings_mutex;
std::unordered_map<std::uint32_t, Binding> g_bindings;

// Handles the program closed that stay open at the server, by the way they
// were opened, for the next open alike in the same epoch: then neither the
// close nor the open is a request. A parked handle is no key to the program
// (ERROR_INVALID_HANDLE), and one of an older epoch is closed when found.
constexpr std::size_t kMaxParked = 32;
std::unordered_map<std::string, std::vector<std::uint32_t>> g_parked;
std::vector<std::uint32_t> g_parked_order;  // oldest first

bool IsCurrent(const win32::KeptAnswers::Mark& epoch, const win32::KeptAnswers::Mark& now) {
    return now.join != 0 && epoch.join == now.join && epoch.epoch == now.epoch;
}

std::uint32_t g_parked_join = 0;

// Drops what belonged to an earlier stay on a machine (the lock held):
// that server and its handles are gone.
void Rejoin() {
    std::uint32_t join = win32::JoinGeneration();
    if (join == g_parked_join) return;
    g_parked.clear();
    g_parked_order.clear();
    g_bindings.clear();
    g_parked_join = join;
}

bool IsParked(std::uint32_t key) {
    std::lock_guard lock(g_bindings_mutex);
    Rejoin();
    return std::find(g_parked_order.begin(), g_parked_order.end(), key) != g_parked_order.end();
}

// Takes `key` off the parked lists (the lock held); its binding stays.
void Unpark(std::uint32_t key, const std::string& origin) {
    std::erase(g_parked_order, key);
    auto found = g_parked.find(origin);
    if (found == g_parked.end()) return;
    std::erase(found->second, key);
    if (found->second.empty()) g_parked.erase(found);
}

// Closes parked handles at the server (the lock not held).
void CloseParked(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& keys) {
    for (auto [key, join] : keys)
        if (join == win32::JoinGeneration()) win32::Call(proto::RegistryCloseKey{key});
}

// What answers about `key` are kept under: a predefined key, the way the
// handle was opened in this epoch, or else the handle itself.
std::string OwnerOf(std::uint32_t key) {
    if (IsPredefined(key)) return "p" + Word(key);
    win32::KeptAnswers::Mark now = Kept().Epoch();
    std::lock_guard lock(g_bindings_mutex);
    auto found = g_bindings.find(key);
    if (found != g_bindings.end() && IsCurrent(found->second.epoch, now)) return found->second.origin;
    return win32::KeptAnswers::HandleOwner(key);
}

void Unbind(std::uint32_t key) {
    std::lock_guard lock(g_bindings_mutex);
    g_bindings.erase(key);
}

// A request about the handle `key`, answered as kept or from the server.
// `keep` says which answers may be kept.
template <class R>
DWORD Asked(std::uint32_t key, const R& request, const std::string& name, typename R::Reply* reply,
            std::string* out, bool (*keep)(DWORD) = Keepable) {
    if (IsParked(key)) return ERROR_INVALID_HANDLE;
    std::string question(reinterpret_cast<const char*>(&request), sizeof request);
    question += Word(static_cast<std::uint32_t>(proto::CodeOf<R>::value));
    question += name;
    std::string owner = OwnerOf(key);
    // Every request names its key first; kept by the way the key was opened,
    // the question is the same whatever the handle's value.
    if (owner[0] != 'h') std::memset(question.data(), 0, sizeof(std::uint32_t));
    win32::KeptAnswer answer;
    if (Kept().Find(owner, question, answer)) {
        if (reply != nullptr && answer.reply.size() == sizeof *reply) std::memcpy(reply, answer.reply.data(), sizeof *reply);
        if (out != nullptr) *out = answer.data;
        return answer.error;
    }
    win32::KeptAnswers::Mark mark = Kept().Now(key);
    std::string data;
    DWORD error = win32::Call(request, wire::AsBytes(name), reply, &data);
    if (keep(error)) {
        answer.error = error;
        if (reply != nullptr) answer.reply.assign(reinterpret_cast<const char*>(reply), sizeof *reply);
        answer.data = data;
        Kept().Keep(mark, owner, question, std::move(answer));
    }
    if (out != nullptr) *out = std::move(data);
    return error;
}

bool NotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND; }

std::uint32_t KeyValue(HKEY key) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)); }
HKEY MakeKey(std::uint32_t value) { return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(value)); }

// A name the caller gave, NULL being the empty name.
std::string Text(LPCSTR text) { return text != nullptr ? std::string(text) : std::string(); }

wire::Bytes Bytes(const std::string& text) { return wire::AsBytes(text); }

// Copies `n` bytes of `from` and a terminator into a buffer of `size` characters.
void CopyName(const std::string& from, std::size_t n, LPSTR to, DWORD size) {
    if (to == nullptr || size == 0) return;
    n = std::min<std::size_t>({n, from.size(), size - 1});
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// What a failed open or create leaves in the caller's handle: NULL, except
// when the parent itself was no key, which leaves it as it was.
LONG Failed(LONG error, PHKEY result) {
    if (error != ERROR_INVALID_HANDLE && error != ERROR_BADKEY) *result = nullptr;
    return error;
}

LONG Open(HKEY parent, LPCSTR subkey, REGSAM access, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    std::string name = Text(subkey);
    if (name.size() > proto::kMaxRegistryPath) return Failed(ERROR_INVALID_PARAMETER, result);
    proto::RegistryOpenKey::Reply reply{};
    proto::RegistryOpenKey request{KeyValue(parent), access};
    if (IsParked(request.parent)) return Failed(ERROR_INVALID_HANDLE, result);
    // Of an open, only a key not found is kept: a handle is new each time,
    // or one the program closed after an open alike.
    std::string parent_owner = OwnerOf(request.parent);
    std::string origin = parent_owner[0] != 'h' ? parent_owner + "/" + Word(access) + name + '\0' : std::string();
    win32::KeptAnswers::Mark before = Kept().Epoch();
    if (!origin.empty()) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stale;
        std::uint32_t reused = 0;
        {
            std::lock_guard lock(g_bindings_mutex);
            Rejoin();
            auto found = g_parked.find(origin);
            std::vector<std::uint32_t> keys = found != g_parked.end() ? found->second : std::vector<std::uint32_t>{};
            for (std::uint32_t key : keys) {
                Binding& binding = g_bindings[key];
                Unpark(key, origin);
                if (reused == 0 && IsCurrent(binding.epoch, before)) {
                    reused = key;
                } else {
                    stale.emplace_back(key, binding.epoch.join);
                    g_bindings.erase(key);
                }
            }
        }
        CloseParked(stale);
        if (reused != 0) {
            *result = MakeKey(reused);
            return ERROR_SUCCESS;
        }
    }
    LONG error = static_cast<LONG>(Asked(request.parent, request, name, &reply, nullptr, NotFound));
    if (error != ERROR_SUCCESS) return Failed(error, result);
    Kept().Forget(reply.key);
    win32::KeptAnswers::Mark after = Kept().Epoch();
    {
        std::lock_guard lock(g_bindings_mutex);
        Rejoin();
        g_bindings.erase(reply.key);
        if (!origin.empty() && IsCurrent(before, after)) g_bindings[reply.key] = {origin, after};
    }
    *result = MakeKey(reply.key);
    return error;
}

LONG Create(HKEY parent, LPCSTR subkey, LPCSTR class_name, DWORD options, REGSAM access, PHKEY result,
            LPDWORD disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    std::string data = Text(subkey);
    auto subkey_len = static_cast<std::uint32_t>(data.size());
    data += Text(class_name);
    if (subkey_len > proto::kMaxRegistryPath || data.size() - subkey_len > proto::kMaxRegistryPath)
        return Failed(ERROR_INVALID_PARAMETER, result);
    if (IsParked(KeyValue(parent))) return Failed(ERROR_INVALID_HANDLE, result);
    proto::RegistryCreateKey::Reply reply{};
    LONG error = static_cast<LONG>(
        Call(proto::RegistryCreateKey{KeyValue(parent), subkey_len, options, access}, Bytes(data), &reply));
    if (error != ERROR_SUCCESS) return Failed(error, result);
    Unbind(reply.key);
    Kept().Forget(reply.key);
    *result = MakeKey(reply.key);
    if (disposition != nullptr) *disposition = reply.disposition;
    return ERROR_SUCCESS;
}

LONG EnumKey(HKEY key, DWORD index, LPSTR name, LPDWORD name_len, LPSTR class_name, LPDWORD class_len,
             PFILETIME last_write) {
    if (name == nullptr || name_len == nullptr) return ERROR_INVALID_PARAMETER;
    proto::RegistryEnumKey request{KeyValue(key), index, *name_len, 0, class_len != nullptr ? *class_len : 0};
    if (class_name != nullptr) request.given |= proto::kRegClass;
    if (class_len != nullptr) request.given |= proto::kRegClassLen;
    proto::RegistryEnumKey::Reply reply{};
    std::string text;
    LONG error = static_cast<LONG>(Asked(request.key, request, {}, &reply, &text));
    if (error != ERROR_SUCCESS) return error;
    std::size_t zero = std::min(text.find('\0'), text.size());
    if (zero >= *name_len) return ERROR_MORE_DATA;
    CopyName(text, zero, name, *name_len);
    *name_len = static_cast<DWORD>(zero);
    if (class_name != nullptr && class_len != nullptr) {
        std::string cls = zero < text.size() ? text.substr(zero + 1) : std::string();
        CopyName(cls, cls.size(), class_name, *class_len);
    }
    if (class_len != nullptr) *class_len = reply.class_len;
    if (last_write != nullptr) {
        last_write->dwLowDateTime = static_cast<DWORD>(reply.last_write);
        last_write->dwHighDateTime = static_cast<DWORD>(reply.last_write >> 32);
    }
    return ERROR_SUCCESS;
}

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The byte at `at`, when this process may read it; never a fault.
bool PeekByte(const BYTE* at, BYTE& out) {
    iovec local{&out, 1};
    iovec remote{const_cast<BYTE*>(at), 1};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == 1;
}

// The bytes a string value is stored with. Windows NT takes the zero just
// after the data when the size did not count it (the caller forgot it) and
// otherwise the bytes as given. Windows 9x takes a string up to its zero
// whatever the size says; here only within the size, with a zero added
// when none is there, as reading on past the caller's size could fault.
std::string StoredBytes(DWORD type, const BYTE* data, DWORD size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!IsString(type) || size == 0) return bytes;
    if (win32::IsNt()) {
        BYTE after = 1;
        if (bytes.back() != '\0' && PeekByte(data + size, after) && after == 0) bytes += '\0';
        return bytes;
    }
    if (type != REG_MULTI_SZ) bytes.resize(::strnlen(bytes.data(), bytes.size()));
    if (bytes.empty() || bytes.back() != '\0') bytes += '\0';
    return bytes;
}

}  // namespace

extern "C" {

LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                            LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return Create(hKey, lpSubKey, lpClass, dwOptions, samDesired, phkResult, lpdwDisposition);
}

LONG WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    return Create(hKey, lpSubKey, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, phkResult, nullptr);
}

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return Open(hKey, lpSubKey, samDesired, phkResult);
}

LONG WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    // No subkey answers the handle given, unchecked (NULL too); only
    // RegOpenKeyExA opens a new handle then.
    if (phkResult != nullptr && (lpSubKey == nullptr || *lpSubKey == '\0')) {
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    return Open(hKey, lpSubKey, MAXIMUM_ALLOWED, phkResult);
}

LONG WINAPI RegCloseKey(HKEY hKey) {
    std::uint32_t key = KeyValue(hKey);
    if (!IsPredefined(key)) {
        // A handle opened alike in this epoch is parked, not closed.
        win32::KeptAnswers::Mark now = Kept().Epoch();
        std::vector<std::pair<std::uint32_t, std::uint32_t>> evicted;
        bool parked = false;
        {
            std::lock_guard lock(g_bindings_mutex);
            Rejoin();
            if (std::find(g_parked_order.begin(), g_parked_order.end(), key) != g_parked_order.end())
                return ERROR_INVALID_HANDLE;
            auto found = g_bindings.find(key);
            if (found != g_bindings.end() && IsCurrent(found->second.epoch, now)) {
                g_parked[found->second.origin].push_back(key);
                g_parked_order.push_back(key);
                parked = true;
                while (g_parked_order.size() > kMaxParked) {
                    std::uint32_t oldest = g_parked_order.front();
                    Binding& binding = g_bindings[oldest];
                    evicted.emplace_back(oldest, binding.epoch.join);
                    Unpark(oldest, binding.origin);
                    g_bindings.erase(oldest);
                }
            }
        }
        CloseParked(evicted);
        if (parked) {
            Kept().Forget(key);
            return ERROR_SUCCESS;
        }
    }
    // Forgotten before, so that no answer asked for meanwhile is kept, and
    // after, as the server may give the value to a new key at once.
    Unbind(KeyValue(hKey));
    Kept().Forget(KeyValue(hKey));
    auto error = static_cast<LONG>(Call(proto::RegistryCloseKey{KeyValue(hKey)}));
    Unbind(KeyValue(hKey));
    Kept().Forget(KeyValue(hKey));
    return error;
}

LONG WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                             LPDWORD lpcMaxSubKeyLen, LPDWORD lpcMaxClassLen, LPDWORD lpcValues,
                             LPDWORD lpcMaxValueNameLen, LPDWORD lpcMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                             PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcClass == nullptr)) return ERROR_INVALID_PARAMETER;
    proto::RegistryQueryInfo request{KeyValue(hKey), 0, lpcClass != nullptr ? *lpcClass : 0};
    if (lpClass != nullptr) request.given |= proto::kRegClass;
    if (lpcClass != nullptr) request.given |= proto::kRegClassLen;
    proto::RegistryQueryInfo::Reply reply{};
    std::string text;
    LONG error = static_cast<LONG>(Asked(request.key, request, {}, &reply, &text));
    // ERROR_MORE_DATA for the class still fills every other field.
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return error;
    if (lpClass != nullptr && error == ERROR_SUCCESS) CopyName(text, text.size(), lpClass, *lpcClass);
    if (lpcClass != nullptr) *lpcClass = reply.class_len;
    if (lpcSubKeys != nullptr) *lpcSubKeys = reply.subkeys;
    if (lpcMaxSubKeyLen != nullptr) *lpcMaxSubKeyLen = reply.max_subkey_len;
    if (lpcMaxClassLen != nullptr) *lpcMaxClassLen = reply.max_class_len;
    if (lpcValues != nullptr) *lpcValues = reply.values;
    if (lpcMaxValueNameLen != nullptr) *lpcMaxValueNameLen = reply.max_value_name_len;
    if (lpcMaxValueLen != nullptr) *lpcMaxValueLen = reply.max_value_len;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = reply.security_len;
    if (lpftLastWriteTime != nullptr) {
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(reply.last_write);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(reply.last_write >> 32);
    }
    return error;
}

LONG WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
    return EnumKey(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr);
}

LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcName, LPDWORD lpReserved,
                          LPSTR lpClass, LPDWORD lpcClass, PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcClass == nullptr)) return ERROR_INVALID_PARAMETER;
    return EnumKey(hKey, dwIndex, lpName, lpcName, lpClass, lpcClass, lpftLastWriteTime);
}

LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcValueName, LPDWORD lpReserved,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    proto::RegistryEnumValue request{KeyValue(hKey), dwIndex, *lpcValueName, 0, lpcbData != nullptr ? *lpcbData : 0};
    if (lpType != nullptr) request.given |= proto::kRegType;
    if (lpData != nullptr) request.given |= proto::kRegData;
    if (lpcbData != nullptr) request.given |= proto::kRegSize;
    proto::RegistryEnumValue::Reply reply{};
    std::string text;
    LONG error = static_cast<LONG>(Asked(request.key, request, {}, &reply, &text));
    if (error == ERROR_MORE_DATA) {
        // A name or data buffer too small still tells the type and the size.
        if (lpType != nullptr) *lpType = reply.type;
        if (lpcbData != nullptr) *lpcbData = reply.data_len;
    }
    if (error != ERROR_SUCCESS) return error;
    std::size_t zero = std::min(text.find('\0'), text.size());
    if (zero >= *lpcValueName) return ERROR_MORE_DATA;
    CopyName(text, zero, lpValueName, *lpcValueName);
    *lpcValueName = static_cast<DWORD>(zero);
    if (lpType != nullptr) *lpType = reply.type;
    if (lpData != nullptr) {
        std::size_t at = std::min(zero + 1, text.size());
        // The data, and a terminator the server added to a string without one.
        std::size_t n = std::min<std::size_t>(text.size() - at, *lpcbData);
        std::memcpy(lpData, text.data() + at, n);
    }
    if (lpcbData != nullptr) *lpcbData = reply.data_len;
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    std::string name = Text(lpValueName);
    if (name.size() > proto::kMaxRegistryName) return ERROR_INVALID_PARAMETER;
    proto::RegistryQueryValue request{KeyValue(hKey), 0, lpcbData != nullptr ? *lpcbData : 0};
    if (lpType != nullptr) request.given |= proto::kRegType;
    if (lpData != nullptr) request.given |= proto::kRegData;
    if (lpcbData != nullptr) request.given |= proto::kRegSize;
    proto::RegistryQueryValue::Reply reply{};
    std::string data;
    LONG error = static_cast<LONG>(Asked(request.key, request, name, &reply, &data));
    if (error == ERROR_MORE_DATA) {
        if (lpType != nullptr) *lpType = reply.type;
        if (lpcbData != nullptr) *lpcbData = reply.data_len;
    }
    // A missing value: the size says 0 only to a caller that asked for no data.
    if (error == ERROR_FILE_NOT_FOUND && lpcbData != nullptr && lpData == nullptr) *lpcbData = 0;
    if (error != ERROR_SUCCESS) return error;
    if (lpType != nullptr) *lpType = reply.type;
    if (lpData != nullptr) std::memcpy(lpData, data.data(), std::min<std::size_t>(data.size(), *lpcbData));
    if (lpcbData != nullptr) *lpcbData = reply.data_len;
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpValue, PLONG lpcbValue) {
    if (lpValue != nullptr && (lpcbValue == nullptr || *lpcbValue < 0)) return ERROR_INVALID_PARAMETER;
    HKEY key = hKey;
    bool opened = lpSubKey != nullptr && *lpSubKey != '\0';
    if (opened) {
        if (LONG error = RegOpenKeyExA(hKey, lpSubKey, 0, KEY_QUERY_VALUE, &key)) return error;
    }
    DWORD type = REG_SZ;
    DWORD size = 0;
    std::string text;
    LONG error = RegQueryValueExA(key, "", nullptr, &type, nullptr, &size);
    if (error == ERROR_SUCCESS) {
        text.resize(size);
        error = RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
        text.resize(std::min<std::size_t>(size, text.size()));
        if (error == ERROR_SUCCESS && type != REG_SZ) error = ERROR_INVALID_DATA;
    } else if (error == ERROR_FILE_NOT_FOUND) {
        error = ERROR_SUCCESS;  // a key without a default value reads as the empty string
    }
    if (opened) RegCloseKey(key);
    if (error != ERROR_SUCCESS) return error;
    // The string with one terminator.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    auto needed = static_cast<LONG>(text.size() + 1);
    if (lpValue != nullptr) {
        if (needed > *lpcbValue) error = ERROR_MORE_DATA;
        else std::memcpy(lpValue, text.c_str(), text.size() + 1);
    }
    if (lpcbValue != nullptr) *lpcbValue = needed;
    return error;
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    // Windows 9x wants a string to set, even an empty one.
    if (lpData == nullptr && dwType == REG_SZ && !win32::IsNt()) return ERROR_INVALID_PARAMETER;
    std::string name = Text(lpValueName);
    if (name.size() > proto::kMaxRegistryName) return ERROR_INVALID_PARAMETER;
    // Bigger values than one message moves are refused whole.
    if (cbData > proto::kMaxRegistryData) return ERROR_NOT_ENOUGH_MEMORY;
    std::string data = name;
    if (lpData != nullptr) data += StoredBytes(dwType, lpData, cbData);
    if (data.size() - name.size() > proto::kMaxRegistryData) return ERROR_NOT_ENOUGH_MEMORY;
    auto name_len = static_cast<std::uint32_t>(name.size());
    if (IsParked(KeyValue(hKey))) return ERROR_INVALID_HANDLE;
    return static_cast<LONG>(Call(proto::RegistrySetValue{KeyValue(hKey), name_len, dwType}, Bytes(data)));
}

LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    std::string name = lpSubKey;
    if (name.size() > proto::kMaxRegistryPath) return ERROR_INVALID_PARAMETER;
    if (IsParked(KeyValue(hKey))) return ERROR_INVALID_HANDLE;
    return static_cast<LONG>(Call(proto::RegistryDeleteKey{KeyValue(hKey)}, Bytes(name)));
}

LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    std::string name = Text(lpValueName);
    if (name.size() > proto::kMaxRegistryName) return ERROR_INVALID_PARAMETER;
    if (IsParked(KeyValue(hKey))) return ERROR_INVALID_HANDLE;
    return static_cast<LONG>(Call(proto::RegistryDeleteValue{KeyValue(hKey)}, Bytes(name)));
}

LONG WINAPI RegFlushKey(HKEY hKey) {
    if (IsParked(KeyValue(hKey))) return ERROR_INVALID_HANDLE;
    return static_cast<LONG>(Call(proto::RegistryFlushKey{KeyValue(hKey)}));
}

}  // extern "C"
