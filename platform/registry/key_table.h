// The registry keys one process has open: the handle layer the server keeps
// per process. Each call answers as the Win32 call of the same name does,
// with a Win32 error code.
//
// Windows NT: the rights asked for at open (generic rights mapped, and
// MAXIMUM_ALLOWED giving all the caller may have) are granted or refused
// (ERROR_ACCESS_DENIED) then, and every later call on the handle needs its
// own right: KEY_QUERY_VALUE to query a value, enumerate values or query the
// key's information, KEY_ENUMERATE_SUB_KEYS to enumerate subkeys,
// KEY_SET_VALUE to set or delete a value. HKEY_LOCAL_MACHINE (and the views
// onto it) is writable only by the system account and administrators: a
// plain user gets at most KEY_READ there and cannot create or delete keys in
// it. Creating or deleting a subkey needs no right on the parent's handle:
// NT checks the key's security descriptor there, not the handle.
//
// Windows 9x checks nothing: every handle may do everything.
//
// The predefined keys need no opening; each call on one acts on its view
// (RegistryStore's PredefinedView) with all the rights the caller may have.
// Handles are unique per open, as on NT; a handle whose key was deleted
// answers ERROR_KEY_DELETED to everything but RegCloseKey.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "registry_store.h"

namespace registry {

// Who the calling process runs as.
enum class Caller : std::uint8_t { system, administrator, user };

class KeyTable {
public:
    // `user`: the key under HKEY_USERS that is HKEY_CURRENT_USER for this
    // process; it is made when first used.
    KeyTable(RegistryStore& store, Caller caller, std::string user);
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    // The first handle value; handles go up in fours from it and are reused
    // once closed.
    static constexpr HKEY kFirstHandle = 0x00000100;

    // RegCreateKeyExA. `options` other than REG_OPTION_VOLATILE bits are
    // ignored; volatile keys are kept like the others. `disposition` may be
    // null. On NT a new key needs the parent key's security to allow it,
    // whatever rights the parent's handle holds. A failure sets `*result` to 0.
    Status CreateKey(HKEY parent, std::string_view subkey, std::string_view class_name, std::uint32_t options,
                     std::uint32_t access, HKEY* result, std::uint32_t* disposition);
    // RegOpenKeyExA; an empty subkey opens a new handle to `parent`'s key.
    // A failure sets `*result` to 0.
    Status OpenKey(HKEY parent, std::string_view subkey, std::uint32_t access, HKEY* result);
    Status CloseKey(HKEY key);

    // RegQueryInfoKeyA: every pointer may be null. `class_len` holds the
    // class buffer's size in characters with the terminator, and receives the
    // class's length without it; a buffer too small gives ERROR_MORE_DATA
    // (the other fields are filled all the same).
    Status QueryInfoKey(HKEY key, char* class_name, std::uint32_t* class_len, std::uint32_t* subkeys,
                        std::uint32_t* max_subkey_len, std::uint32_t* max_class_len, std::uint32_t* values,
                        std::uint32_t* max_value_name_len, std::uint32_t* max_value_len,
                        std::uint32_t* security_len, FileTime* last_write);

    // RegEnumKeyA: `name_size` counts the terminator.
    Status EnumKey(HKEY key, std::uint32_t index, char* name, std::uint32_t name_size);
    // RegEnumKeyExA: `name_len` in: buffer size with the terminator; out: the
    // length without it. `class_name`, `class_len` and `last_write` may be null.
    Status EnumKeyEx(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_len, char* class_name,
                     std::uint32_t* class_len, FileTime* last_write);
    // RegEnumValueA: the name as for EnumKeyEx; type, data and size as for
    // QueryValueEx. A name buffer too small gives ERROR_MORE_DATA with the
    // type and the size the data needs.
    Status EnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_len, std::uint32_t* type,
                     std::uint8_t* data, std::uint32_t* data_len);

    // RegQueryValueExA: a null `data` asks the size only; a `data_len` too
    // small gives ERROR_MORE_DATA with the size needed and nothing copied;
    // data without `data_len` is ERROR_INVALID_PARAMETER. The data is the
    // stored bytes; a string stored without its terminator gets one when
    // the buffer has room (the size stays the stored one).
    Status QueryValueEx(HKEY key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* data_len);
    // RegSetValueExA: stores `type` and `data` as given, but a REG_SZ,
    // REG_EXPAND_SZ or REG_MULTI_SZ without its terminating zero gets one.
    Status SetValueEx(HKEY key, std::string_view name, std::uint32_t type, std::span<const std::uint8_t> data);

    // RegDeleteKeyA. An empty subkey deletes `key`'s own key.
    Status DeleteKey(HKEY key, std::string_view subkey);
    Status DeleteValue(HKEY key, std::string_view name);
    Status FlushKey(HKEY key);

    std::size_t open_count() const;

private:
    struct Entry {
        KeyId key;
        std::uint32_t granted = 0;
    };
    // The handle's entry; ERROR_INVALID_HANDLE or ERROR_KEY_DELETED.
    Result<Entry> Resolve(HKEY key);
    // The handle's entry when it holds `right` (NT only).
    Result<Entry> Require(HKEY key, std::uint32_t right);
    // What the caller may have on keys of `hive`.
    std::uint32_t MaximumRights(Hive hive) const;
    // The rights granted for `access`, or ERROR_ACCESS_DENIED.
    Result<std::uint32_t> Grant(Hive hive, std::uint32_t access) const;
    HKEY Insert(Entry entry);

    RegistryStore& store_;
    Caller caller_;
    std::string user_;
    mutable std::mutex mutex_;
    std::map<HKEY, Entry> open_;
};

}  // namespace registry
