// The machine's registry: one SQLite database per machine, owned by the
// server. Keys are addressed by a root and a path of names separated by
// backslashes; names compare without regard to letter case and keep the case
// they were created with. Values keep their type and bytes exactly as given.
//
// Every write runs in one transaction that is committed before the call
// returns. The database runs in WAL mode with synchronous=NORMAL: a commit is
// one append to the log and no fsync, so a write that returned survives any
// process being killed (the server too: the log is in the host's page cache),
// and a write cut short leaves no trace; only a power loss of the host can
// lose the last commits, as Windows loses what it has not yet flushed. Flush
// (RegFlushKey) forces a full sync: the log is synced and checkpointed into
// the database file, which is synced too.
//
// Roots: HKEY_LOCAL_MACHINE and HKEY_USERS live in the file. HKEY_DYN_DATA
// lives in memory only, exists on Windows 9x only, and starts empty each
// time the store opens: the machine fills it. HKEY_CLASSES_ROOT,
// HKEY_CURRENT_USER and HKEY_CURRENT_CONFIG are views onto keys of these
// roots (see View).
//
// Orders of enumeration. Windows NT keeps subkeys sorted by name without
// regard to case (names folded to upper case, then compared byte by byte),
// so an index moves when a key is added before it. Windows 9x keeps them in
// a chain to which a new key is appended: creation order. Values are kept in
// creation order on both; setting an existing value keeps its place.
//
// The store does no access checks; KeyTable does them for the callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "registry_types.h"

struct sqlite3;

namespace registry {

enum class Personality : std::uint8_t { nt, win9x };

// A value or a Win32 error code.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    static Result Failure(Status error) { return Result(error, 0); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    Status error() const { return ok() ? ERROR_SUCCESS : std::get<1>(v_).code; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

private:
    struct Failed {
        Status code;
    };
    Result(Status error, int) : v_(Failed{error}) {}
    std::variant<T, Failed> v_;
};

// The roots the store keeps keys under.
enum class Hive : std::uint8_t { local_machine, users, dyn_data };

// One key: its hive and its row there. Rows are never reused, so a KeyId of
// a deleted key stays deleted.
struct KeyId {
    Hive hive = Hive::local_machine;
    std::int64_t row = 0;
    bool operator==(const KeyId&) const = default;
};

struct KeyInfo {
    std::string class_name;
    std::uint32_t subkeys = 0;
    std::uint32_t max_subkey_len = 0;   // characters, no terminator
    std::uint32_t max_class_len = 0;    // of the subkeys' classes
    std::uint32_t values = 0;
    std::uint32_t max_value_name_len = 0;
    std::uint32_t max_value_len = 0;    // bytes
    std::uint32_t security_len = 0;     // size of the key's security descriptor
    FileTime last_write = 0;
};

struct SubkeyEntry {
    std::string name;
    std::string class_name;
    FileTime last_write = 0;
};

struct Value {
    std::string name;
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct Created {
    KeyId key;
    bool created = false;  // false: the key was there already
};

// Longest key name, as on both platforms.
inline constexpr std::size_t kMaxKeyNameLen = 255;
inline constexpr std::size_t kMaxValueNameLen = 16383;

class RegistryStore {
public:
    // The machine's FILETIME now; stamps the last write time of keys.
    using Clock = std::function<FileTime()>;

    // Opens or creates the database at `path`. A file that is not a sound
    // registry database gives ERROR_BADDB; one that cannot be opened,
    // ERROR_CANTOPEN.
    static Result<std::unique_ptr<RegistryStore>> Open(const std::string& path,
                                                       Personality personality, Clock clock);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    Personality personality() const { return personality_; }

    // The key of a hive; HKEY_DYN_DATA on Windows NT: ERROR_INVALID_HANDLE.
    Result<KeyId> Root(Hive hive) const;

    // Keys. An empty path names `parent` itself. A path may end in
    // backslashes (on 9x also start with one); an empty name elsewhere is
    // ERROR_BAD_PATHNAME, a name longer than kMaxKeyNameLen or holding a
    // control character ERROR_INVALID_PARAMETER.
    Result<KeyId> OpenKey(KeyId parent, std::string_view path);
    // Creates every missing key on the path; a new key takes `class_name`.
    Result<Created> CreateKey(KeyId parent, std::string_view path, std::string_view class_name = {});
    bool Exists(KeyId key);
    // Windows NT refuses a key that has subkeys (ERROR_ACCESS_DENIED);
    // Windows 9x deletes it with everything below it. A root cannot go.
    Status DeleteKey(KeyId parent, std::string_view path);

    Result<KeyInfo> QueryInfo(KeyId key);
    // By index in the platform's order; past the end: ERROR_NO_MORE_ITEMS.
    Result<SubkeyEntry> EnumSubkey(KeyId key, std::uint32_t index);
    Result<Value> EnumValue(KeyId key, std::uint32_t index);

    // Values; the empty name is the key's default value.
    Result<Value> QueryValue(KeyId key, std::string_view name);
    Status SetValue(KeyId key, std::string_view name, std::uint32_t type,
                    std::span<const std::uint8_t> data);
    Status DeleteValue(KeyId key, std::string_view name);

    // Syncs every committed write to the database file (a checkpoint of the
    // log, synced); ERROR_KEY_DELETED for a deleted key.
    Status Flush(KeyId key);

    // "HKEY_LOCAL_MACHINE\SOFTWARE\Classes" for a key; "" for a deleted one.
    std::string PathOf(KeyId key);

    // Runs `body` as one transaction: every write in it lands, or none does
    // (a failure is a status other than ERROR_SUCCESS).
    Status Transaction(const std::function<Status()>& body);

    // Called before each write (a key made or deleted, a value set or
    // deleted) changes anything, so that whoever keeps answers may drop them.
    void OnWrite(std::function<void()> hook) { on_write_ = std::move(hook); }

private:
    struct Db;
    RegistryStore(Personality personality, Clock clock);
    Db* DbOf(Hive hive) const;
    FileTime Now() const { return clock_ ? clock_() : 0; }
    // Sets a key's last write time.
    Status Stamp(Db* db, std::int64_t row, FileTime when);

    void Writing() const {
        if (on_write_) on_write_();
    }

    Personality personality_;
    Clock clock_;
    std::function<void()> on_write_;
    std::recursive_mutex mutex_;
    std::unique_ptr<Db> file_;
    std::unique_ptr<Db> dyn_;
};

// The predefined keys that are views onto a key of a hive.
struct View {
    Hive hive;
    std::string path;
};
// HKEY_CLASSES_ROOT: HKEY_LOCAL_MACHINE\SOFTWARE\Classes on both platforms.
// HKEY_CURRENT_USER: HKEY_USERS\<user> (the user's profile key name: ".Default",
// a user name on 9x or a SID on NT); with no user there is none.
// HKEY_CURRENT_CONFIG: HKEY_LOCAL_MACHINE\Config\0001 on 9x,
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Hardware Profiles\Current on NT.
// HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_DYN_DATA: their own hive, empty path.
// Anything else: ERROR_INVALID_HANDLE.
Result<View> PredefinedView(HKEY key, Personality personality, std::string_view user);

// The text name of a predefined key ("HKEY_LOCAL_MACHINE"), and back; the
// short forms HKLM, HKCU, HKCR, HKU, HKCC and HKDD are accepted too.
const char* PredefinedName(HKEY key);
bool ParsePredefined(std::string_view name, HKEY* key);

// Folds a name for comparing: ASCII letters to upper case.
std::string FoldName(std::string_view name);

}  // namespace registry
