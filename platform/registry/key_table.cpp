/*
 * Turns a process's registry handles into keys of the store and answers in Win32 terms. A public
 * call locks mutex_, finds the handle's entry through Resolve, or through Require where the handle
 * needs a right, passes its KeyId to the store and copies what comes back into the caller's
 * buffers. OpenKey and CreateKey add entries to open_ through Insert, and CloseKey removes them.
 * The private helpers expect the lock to be held already; one thread cannot lock a std::mutex
 * twice, so a locked method must not call another that locks.
 */
#include "key_table.h"

#include <cstring>
#include <vector>

namespace registry {

namespace {

// A range test, so a value between the two ends that PredefinedView has no case for is refused
// there with ERROR_INVALID_HANDLE and is not looked up in open_.
bool IsPredefined(HKEY key) { return key >= HKEY_CLASSES_ROOT && key <= HKEY_DYN_DATA; }

// Bits outside KEY_ALL_ACCESS and MAXIMUM_ALLOWED are dropped here, so they cannot make Grant
// refuse a request. GENERIC_READ | KEY_SET_VALUE, for example, comes out as KEY_READ |
// KEY_SET_VALUE.
std::uint32_t MapGeneric(std::uint32_t access) {
    std::uint32_t out = access & (KEY_ALL_ACCESS | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ) out |= KEY_READ;
    if (access & GENERIC_WRITE) out |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (access & GENERIC_ALL) out |= KEY_ALL_ACCESS;
    return out;
}

// A name into a caller's buffer of `*len` characters with the terminator;
// `*len` receives the length without it.
Status CopyName(const std::string& text, char* buffer, std::uint32_t* len) {
    if (!buffer || !len) return ERROR_INVALID_PARAMETER;
    // Equal is too small as well, because the terminator needs a place: a 4-character name needs
    // *len of 5. *len is left as it was, and a caller that owes the needed length sets it itself.
    if (*len <= text.size()) return ERROR_MORE_DATA;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *len = static_cast<std::uint32_t>(text.size());
    return ERROR_SUCCESS;
}

bool IsString(std::uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Looks at the last byte only, so a REG_MULTI_SZ ending in a single zero counts as terminated.
// Empty data has no last byte to read and gets no terminator.
bool LacksTerminator(std::uint32_t type, std::span<const std::uint8_t> data) {
    return IsString(type) && !data.empty() && data.back() != 0;
}

// Value data as RegQueryValueEx gives it. A string stored without its
// terminator gets one in a buffer with room for it; the size stays the
// stored one.
Status CopyData(const Value& value, std::uint32_t* type, std::uint8_t* data, std::uint32_t* data_len) {
    if (data && !data_len) return ERROR_INVALID_PARAMETER;
    // Written before the size test, so a caller that gets ERROR_MORE_DATA still learns the type.
    if (type) *type = value.type;
    if (!data_len) return ERROR_SUCCESS;
    auto size = static_cast<std::uint32_t>(value.data.size());
    if (data) {
        if (*data_len < size) {
            *data_len = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, value.data.data(), size);
        // A REG_SZ stored as the 3 bytes "abc" gets a zero in data[3] when the buffer holds 4, and
        // the reported size is 3. With a buffer of exactly 3 the call succeeds without a
        // terminator.
        if (*data_len > size && LacksTerminator(value.type, value.data)) data[size] = 0;
    }
    *data_len = size;
    return ERROR_SUCCESS;
}

}  // namespace

KeyTable::KeyTable(RegistryStore& store, Caller caller, std::string user)
    : store_(store), caller_(caller), user_(std::move(user)) {}

std::size_t KeyTable::open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

std::uint32_t KeyTable::MaximumRights(Hive hive) const {
    if (store_.personality() == Personality::nt && hive == Hive::local_machine && caller_ == Caller::user)
        return KEY_READ;
    return KEY_ALL_ACCESS;
}

// On NT a request is granted whole or not at all: a plain user asking KEY_READ | KEY_SET_VALUE
// under local_machine has KEY_SET_VALUE left over after ~most and is refused. MAXIMUM_ALLOWED is
// tested first, so it wins over other rights asked with it and yields `most`.
Result<std::uint32_t> KeyTable::Grant(Hive hive, std::uint32_t access) const {
    std::uint32_t most = MaximumRights(hive);
    if (store_.personality() == Personality::win9x) return most;
    std::uint32_t want = MapGeneric(access);
    if (want & MAXIMUM_ALLOWED) return most;
    if (want & ~most) return Result<std::uint32_t>::Failure(ERROR_ACCESS_DENIED);
    return want;
}

// A predefined key is worked out anew on each call, and its view's key is created when missing, so
// a view deleted earlier comes back at its next use. The entry is returned by value and stays
// usable whatever happens to open_.
Result<KeyTable::Entry> KeyTable::Resolve(HKEY key) {
    using R = Result<Entry>;
    if (IsPredefined(key)) {
        Result<View> view = PredefinedView(key, store_.personality(), user_);
        if (!view) return R::Failure(view.error());
        Result<KeyId> root = store_.Root(view->hive);
        if (!root) return R::Failure(root.error());
        Entry entry{*root, MaximumRights(view->hive)};
        if (!view->path.empty()) {
            // The view's key is there on the real platform from the start.
            Result<KeyId> target = store_.OpenKey(*root, view->path);
            if (target.error() == ERROR_FILE_NOT_FOUND) {
                Result<Created> made = store_.CreateKey(*root, view->path);
                if (!made) return R::Failure(made.error());
                target = made->key;
            }
            if (!target) return R::Failure(target.error());
            entry.key = *target;
        }
        return entry;
    }
    auto it = open_.find(key);
    if (it == open_.end()) return R::Failure(ERROR_INVALID_HANDLE);
    // The key can have been deleted through another handle, or by another user of the same store,
    // since this entry was made.
    if (!store_.Exists(it->second.key)) return R::Failure(ERROR_KEY_DELETED);
    return it->second;
}

Result<KeyTable::Entry> KeyTable::Require(HKEY key, std::uint32_t right) {
    Result<Entry> entry = Resolve(key);
    // Every bit of `right` must be in the granted set; on Windows 9x the test is skipped.
    if (entry && store_.personality() == Personality::nt && (entry->granted & right) != right)
        return Result<Entry>::Failure(ERROR_ACCESS_DENIED);
    return entry;
}

// Finds the lowest free value by walking the map, which is sorted by handle, until a gap shows.
// With 0x100, 0x104 and 0x10C open, the loop stops at 0x10C and returns 0x108. This relies on all
// handles being spaced by 4 from kFirstHandle.
HKEY KeyTable::Insert(Entry entry) {
    HKEY handle = kFirstHandle;
    for (const auto& [h, e] : open_) {
        if (h != handle) break;
        handle += 4;
    }
    open_.emplace(handle, entry);
    return handle;
}

Status KeyTable::OpenKey(HKEY parent, std::string_view subkey, std::uint32_t access, HKEY* result) {
    std::lock_guard lock(mutex_);
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = 0;  // what a failure leaves
    Result<Entry> base = Resolve(parent);
    if (!base) return base.error();
    // The key is looked up before the rights are judged, so a missing key answers
    // ERROR_FILE_NOT_FOUND even to a caller who would be refused.
    Result<KeyId> key = store_.OpenKey(base->key, subkey);
    if (!key) return key.error();
    Result<std::uint32_t> granted = Grant(key->hive, access);
    if (!granted) return granted.error();
    *result = Insert(Entry{*key, *granted});
    return ERROR_SUCCESS;
}

Status KeyTable::CreateKey(HKEY parent, std::string_view subkey, std::string_view class_name, std::uint32_t,
                           std::uint32_t access, HKEY* result, std::uint32_t* disposition) {
    std::lock_guard lock(mutex_);
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = 0;  // what a failure leaves
    Result<Entry> base = Resolve(parent);
    if (!base) return base.error();
    // Judged before anything is created, so a refused request leaves no new key behind.
    Result<std::uint32_t> granted = Grant(base->key.hive, access);
    if (!granted) return granted.error();
    // Opening comes first, so a caller who may not create keys can still get an existing one
    // through this call.
    Result<KeyId> key = store_.OpenKey(base->key, subkey);
    bool created = false;
    if (key.error() == ERROR_FILE_NOT_FOUND) {
        // NT checks the parent key's security here, not the handle's rights.
        if (store_.personality() == Personality::nt && !(MaximumRights(base->key.hive) & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        Result<Created> made = store_.CreateKey(base->key, subkey, class_name);
        if (!made) return made.error();
        key = made->key;
        // Taken from the store, because another user of it may have created the key since the
        // OpenKey above; the disposition then reports an existing key.
        created = made->created;
    }
    if (!key) return key.error();
    *result = Insert(Entry{*key, *granted});
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

Status KeyTable::CloseKey(HKEY key) {
    std::lock_guard lock(mutex_);
    if (IsPredefined(key)) return ERROR_SUCCESS;
    // Erases without asking Resolve, so the handle of a deleted key can be closed too, and Insert
    // can hand its value out again.
    return open_.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

Status KeyTable::QueryInfoKey(HKEY key, char* class_name, std::uint32_t* class_len, std::uint32_t* subkeys,
                              std::uint32_t* max_subkey_len, std::uint32_t* max_class_len, std::uint32_t* values,
                              std::uint32_t* max_value_name_len, std::uint32_t* max_value_len,
                              std::uint32_t* security_len, FileTime* last_write) {
    std::lock_guard lock(mutex_);
    if (class_name && !class_len) return ERROR_INVALID_PARAMETER;
    Result<Entry> entry = Require(key, KEY_QUERY_VALUE);
    if (!entry) return entry.error();
    Result<KeyInfo> info = store_.QueryInfo(entry->key);
    if (!info) return info.error();
    if (subkeys) *subkeys = info->subkeys;
    if (max_subkey_len) *max_subkey_len = info->max_subkey_len;
    if (max_class_len) *max_class_len = info->max_class_len;
    if (values) *values = info->values;
    if (max_value_name_len) *max_value_name_len = info->max_value_name_len;
    if (max_value_len) *max_value_len = info->max_value_len;
    if (security_len) *security_len = info->security_len;
    if (last_write) *last_write = info->last_write;
    if (class_name) {
        Status s = CopyName(info->class_name, class_name, class_len);
        // CopyName leaves the length alone when it fails. A 5-character class in a buffer of 5
        // gives ERROR_MORE_DATA and a length of 5; the caller must add one for the terminator.
        if (s == ERROR_MORE_DATA) *class_len = static_cast<std::uint32_t>(info->class_name.size());
        return s;
    }
    if (class_len) *class_len = static_cast<std::uint32_t>(info->class_name.size());
    return ERROR_SUCCESS;
}

// Takes no lock, since EnumKeyEx does. The length written back goes to the local copy of
// name_size, so the caller doesn't see it.
Status KeyTable::EnumKey(HKEY key, std::uint32_t index, char* name, std::uint32_t name_size) {
    return EnumKeyEx(key, index, name, &name_size, nullptr, nullptr, nullptr);
}

Status KeyTable::EnumKeyEx(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_len, char* class_name,
                           std::uint32_t* class_len, FileTime* last_write) {
    std::lock_guard lock(mutex_);
    if (!name || !name_len || (class_name && !class_len)) return ERROR_INVALID_PARAMETER;
    Result<Entry> entry = Require(key, KEY_ENUMERATE_SUB_KEYS);
    if (!entry) return entry.error();
    Result<SubkeyEntry> sub = store_.EnumSubkey(entry->key, index);
    if (!sub) return sub.error();
    // Tested before the name is copied, so a short buffer of either kind leaves both untouched,
    // and the class copy below cannot fail.
    if (class_name && *class_len <= sub->class_name.size()) return ERROR_MORE_DATA;
    if (Status s = CopyName(sub->name, name, name_len)) return s;
    if (class_name) CopyName(sub->class_name, class_name, class_len);
    else if (class_len) *class_len = static_cast<std::uint32_t>(sub->class_name.size());
    if (last_write) *last_write = sub->last_write;
    return ERROR_SUCCESS;
}

Status KeyTable::EnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_len, std::uint32_t* type,
                           std::uint8_t* data, std::uint32_t* data_len) {
    std::lock_guard lock(mutex_);
    if (!name || !name_len || (data && !data_len)) return ERROR_INVALID_PARAMETER;
    Result<Entry> entry = Require(key, KEY_QUERY_VALUE);
    if (!entry) return entry.error();
    Result<Value> value = store_.EnumValue(entry->key, index);
    if (!value) return value.error();
    if (Status s = CopyName(value->name, name, name_len)) {
        // The caller still learns the type and the size the data needs.
        if (type) *type = value->type;
        if (data_len) *data_len = static_cast<std::uint32_t>(value->data.size());
        return s;
    }
    return CopyData(*value, type, data, data_len);
}

Status KeyTable::QueryValueEx(HKEY key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                              std::uint32_t* data_len) {
    std::lock_guard lock(mutex_);
    if (data && !data_len) return ERROR_INVALID_PARAMETER;
    Result<Entry> entry = Require(key, KEY_QUERY_VALUE);
    if (!entry) return entry.error();
    Result<Value> value = store_.QueryValue(entry->key, name);
    if (!value) return value.error();
    return CopyData(*value, type, data, data_len);
}

Status KeyTable::SetValueEx(HKEY key, std::string_view name, std::uint32_t type,
                            std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    Result<Entry> entry = Require(key, KEY_SET_VALUE);
    if (!entry) return entry.error();
    // Stored as given: the caller's side knows the bytes after the data
    // and so which terminator rule of its platform applies.
    return store_.SetValue(entry->key, name, type, data);
}

Status KeyTable::DeleteKey(HKEY key, std::string_view subkey) {
    std::lock_guard lock(mutex_);
    Result<Entry> entry = Resolve(key);
    if (!entry) return entry.error();
    // The rights come from the hive and not from entry->granted, so a handle opened with KEY_READ
    // alone can delete when its caller may. Other handles to the deleted keys stay in open_ until
    // closed.
    if (store_.personality() == Personality::nt && (MaximumRights(entry->key.hive) & DELETE) == 0)
        return ERROR_ACCESS_DENIED;
    return store_.DeleteKey(entry->key, subkey);
}

Status KeyTable::DeleteValue(HKEY key, std::string_view name) {
    std::lock_guard lock(mutex_);
    Result<Entry> entry = Require(key, KEY_SET_VALUE);
    if (!entry) return entry.error();
    return store_.DeleteValue(entry->key, name);
}

Status KeyTable::FlushKey(HKEY key) {
    std::lock_guard lock(mutex_);
    Result<Entry> entry = Resolve(key);
    if (!entry) return entry.error();
    return store_.Flush(entry->key);
}

}  // namespace registry
