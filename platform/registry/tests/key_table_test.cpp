/*
 * Checks a KeyTable, one process's handles over a registry store, against what Win32 callers
 * expect: rights, buffer sizes, handle lifetime and the predefined keys. A small fixture fills a
 * new store and puts a table over it, and most tests then walk rows of inputs and expected status
 * codes. One shared list of handle calls serves both the rights test and the deleted-handle test,
 * so its order is tied to the columns of the rights rows. Where the table's own answer is not
 * proof enough, a test goes to the store underneath or to a second table over it.
 */
#include <cstring>
#include <functional>

#include "key_table.h"
#include "registry_fixture.h"

namespace registry::testing {
namespace {

// A store with one key holding one value and one subkey, and a table for
// one process over it.
class Table : public StoreFixture {
public:
    // The base class is built first and destroyed last, so the store is there for as long as the
    // table that refers to it. The user name given here has to match the key made under
    // Hive::users below, or HKEY_CURRENT_USER would lead elsewhere.
    explicit Table(Personality p = Personality::nt, Caller caller = Caller::administrator)
        : StoreFixture(p), table(*store, caller, "S-1-5-21-7-1000") {
        KeyId key = Create("SOFTWARE\\Varnel");
        // The explicit length keeps the terminator, so the value is 4 bytes; the size checks in
        // the tests count on that.
        EXPECT_EQ(store->SetValue(key, "Name", REG_SZ, Bytes(std::string_view("abc\0", 4))), ERROR_SUCCESS);
        Create("SOFTWARE\\Varnel\\Sub");
        Create("S-1-5-21-7-1000\\Software", Hive::users);
    }
    // Uses EXPECT, since a fatal ASSERT cannot stand in a function that returns a value; a failed
    // open is recorded and the test runs on.
    HKEY Open(std::uint32_t access, HKEY parent = HKEY_LOCAL_MACHINE, std::string_view path = "SOFTWARE\\Varnel") {
        HKEY h = 0;
        EXPECT_EQ(table.OpenKey(parent, path, access, &h), ERROR_SUCCESS);
        return h;
    }
    KeyTable table;
};

// One call on a handle, as the right it needs sees it.
struct Call {
    const char* name;
    // Table and handle are both arguments, so the same call can be tried on an open handle, a
    // deleted key's handle, a number never given out or a predefined key.
    std::function<Status(KeyTable&, HKEY)> run;
};

// The order is part of the contract: RightsAskedAtOpenAreCheckedOnEveryCall matches its statuses
// to these entries by index, so a new call needs a new column in each of its rows. Some entries
// change the store when they succeed, such as DeleteValue removing the "Name" that the first entry
// queries, so a caller that expects success needs a new Table per call.
std::vector<Call> Calls() {
    return {
        {"QueryValueEx",
         [](KeyTable& t, HKEY h) { return t.QueryValueEx(h, "Name", nullptr, nullptr, nullptr); }},
        {"EnumValue",
         [](KeyTable& t, HKEY h) {
             char name[16];
             std::uint32_t len = sizeof name;
             return t.EnumValue(h, 0, name, &len, nullptr, nullptr, nullptr);
         }},
        {"QueryInfoKey",
         [](KeyTable& t, HKEY h) {
             std::uint32_t n = 0;
             return t.QueryInfoKey(h, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
         }},
        {"EnumKey",
         [](KeyTable& t, HKEY h) {
             char name[16];
             return t.EnumKey(h, 0, name, sizeof name);
         }},
        {"SetValueEx", [](KeyTable& t, HKEY h) { return t.SetValueEx(h, "New", REG_DWORD, Dword(1)); }},
        {"DeleteValue", [](KeyTable& t, HKEY h) { return t.DeleteValue(h, "Name"); }},
        {"CreateKey (new)",
         [](KeyTable& t, HKEY h) {
             HKEY sub = 0;
             // The status is kept before the handle is closed, so the result of CloseKey cannot
             // hide that of the call under test.
             Status s = t.CreateKey(h, "Made", "", 0, KEY_READ, &sub, nullptr);
             t.CloseKey(sub);
             return s;
         }},
        {"CreateKey (existing)",
         [](KeyTable& t, HKEY h) {
             HKEY sub = 0;
             // "Sub" comes from the Table constructor, so this takes the path that opens a key
             // already there.
             Status s = t.CreateKey(h, "Sub", "", 0, KEY_READ, &sub, nullptr);
             t.CloseKey(sub);
             return s;
         }},
        {"OpenKey", [](KeyTable& t, HKEY h) {
             HKEY sub = 0;
             Status s = t.OpenKey(h, "Sub", KEY_READ, &sub);
             t.CloseKey(sub);
             return s;
         }},
        {"FlushKey", [](KeyTable& t, HKEY h) { return t.FlushKey(h); }},
    };
}

constexpr Status OK = ERROR_SUCCESS, DENIED = ERROR_ACCESS_DENIED;

// A handle carries the rights it was opened with, and a call is judged by those. KEY_QUERY_VALUE
// admits the first three calls, KEY_ENUMERATE_SUB_KEYS the fourth and KEY_SET_VALUE the next two;
// the last four succeed even on a handle opened with no rights. The combined and generic masks
// must give the union of their parts: KEY_READ passes the first four calls and fails the two that
// write.
TEST(KeyTable, RightsAskedAtOpenAreCheckedOnEveryCall) {
    // The expected status of each of Calls() in order. Creating a subkey
    // needs no right on the parent's handle: NT checks the key's security.
    struct Row {
        const char* what;
        std::uint32_t access;
        std::vector<Status> nt;
    } rows[] = {
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, {OK, OK, OK, DENIED, DENIED, DENIED, OK, OK, OK, OK}},
        {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, {DENIED, DENIED, DENIED, OK, DENIED, DENIED, OK, OK, OK, OK}},
        {"KEY_SET_VALUE", KEY_SET_VALUE, {DENIED, DENIED, DENIED, DENIED, OK, OK, OK, OK, OK, OK}},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, {DENIED, DENIED, DENIED, DENIED, DENIED, DENIED, OK, OK, OK, OK}},
        {"KEY_NOTIFY", KEY_NOTIFY, {DENIED, DENIED, DENIED, DENIED, DENIED, DENIED, OK, OK, OK, OK}},
        {"KEY_READ", KEY_READ, {OK, OK, OK, OK, DENIED, DENIED, OK, OK, OK, OK}},
        {"KEY_WRITE", KEY_WRITE, {DENIED, DENIED, DENIED, DENIED, OK, OK, OK, OK, OK, OK}},
        {"GENERIC_READ", GENERIC_READ, {OK, OK, OK, OK, DENIED, DENIED, OK, OK, OK, OK}},
        {"GENERIC_WRITE", GENERIC_WRITE, {DENIED, DENIED, DENIED, DENIED, OK, OK, OK, OK, OK, OK}},
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, {OK, OK, OK, OK, OK, OK, OK, OK, OK, OK}},
        {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, {OK, OK, OK, OK, OK, OK, OK, OK, OK, OK}},
        {"no rights", 0, {DENIED, DENIED, DENIED, DENIED, DENIED, DENIED, OK, OK, OK, OK}},
    };
    auto calls = Calls();
    for (Personality p : {Personality::nt, Personality::win9x}) {
        for (const auto& row : rows) {
            // Guards the indexing of row.nt below when a call is added to the list but not to the
            // rows.
            ASSERT_EQ(row.nt.size(), calls.size());
            for (std::size_t i = 0; i < calls.size(); ++i) {
                SCOPED_TRACE(std::string(PersonalityName(p)) + " " + row.what + " " + calls[i].name);
                // A new store for each combination, so a value deleted or a key made by one call
                // cannot change the outcome of the next.
                Table t(p);
                HKEY h = t.Open(row.access);
                // 9x checks nothing.
                EXPECT_EQ(calls[i].run(t.table, h), p == Personality::nt ? row.nt[i] : OK);
            }
        }
    }
}

// Here the caller decides, not the mask. A plain user may read the machine's keys but not change
// them, and may write below the user's own key; on 9x the same user may write anywhere tried here.
TEST(KeyTable, LocalMachineIsWritableOnlyBySystemAndAdministratorsOnNt) {
    struct Row {
        Personality personality;
        Caller caller;
        HKEY root;
        const char* path;
        // In order: opening for KEY_WRITE, setting a value through a MAXIMUM_ALLOWED handle,
        // creating a key directly under the root, and deleting one there.
        Status open_write, set_on_max, create_under_root, delete_key;
    } rows[] = {
        {Personality::nt, Caller::system, HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", OK, OK, OK, OK},
        {Personality::nt, Caller::administrator, HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", OK, OK, OK, OK},
        {Personality::nt, Caller::user, HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", DENIED, DENIED, DENIED, DENIED},
        // HKEY_CLASSES_ROOT is part of HKEY_LOCAL_MACHINE.
        {Personality::nt, Caller::user, HKEY_CLASSES_ROOT, "", DENIED, DENIED, DENIED, DENIED},
        {Personality::nt, Caller::user, HKEY_USERS, "S-1-5-21-7-1000\\Software", OK, OK, OK, OK},
        {Personality::nt, Caller::user, HKEY_CURRENT_USER, "Software", OK, OK, OK, OK},
        {Personality::win9x, Caller::user, HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", OK, OK, OK, OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << PersonalityName(row.personality) << " caller "
                                          << static_cast<int>(row.caller) << " root " << std::hex << row.root);
        Table t(row.personality, row.caller);
        HKEY h = 0;
        EXPECT_EQ(t.table.OpenKey(row.root, row.path, KEY_WRITE, &h), row.open_write);
        EXPECT_EQ(t.table.OpenKey(row.root, row.path, KEY_READ, &h), OK) << "reading is open to all";
        // MAXIMUM_ALLOWED opens even for a caller who may only read, with just the rights that
        // caller has. The refusal shows up later, when the value is set.
        ASSERT_EQ(t.table.OpenKey(row.root, row.path, MAXIMUM_ALLOWED, &h), OK);
        EXPECT_EQ(t.table.SetValueEx(h, "v", REG_DWORD, Dword(2)), row.set_on_max);
        HKEY made = 0;
        EXPECT_EQ(t.table.CreateKey(row.root, "Brand New", "", 0, KEY_READ, &made, nullptr), row.create_under_root);
        // The handle's rights do not decide this, the key's security does, so the expected result
        // follows that of opening the same key for writing.
        EXPECT_EQ(t.table.CreateKey(h, "Sub2", "", 0, KEY_ALL_ACCESS, &made, nullptr),
                  row.open_write == OK ? OK : DENIED);
        // Make a leaf to delete as the system would, then delete as the caller.
        KeyTable system(*t.store, Caller::system, "S-1-5-21-7-1000");
        // Both tables share one store, so the caller's table sees this key. It has to exist, or a
        // refused delete could not be told from a missing key.
        ASSERT_EQ(system.CreateKey(row.root, "Doomed", "", 0, KEY_READ, &made, nullptr), OK);
        EXPECT_EQ(t.table.DeleteKey(row.root, "Doomed"), row.delete_key);
    }
}

TEST(KeyTable, QueryValueAsTheWin32Call) {
    Table t;
    HKEY h = t.Open(KEY_READ);
    struct Row {
        const char* what;
        const char* name;
        // Which of the optional output pointers are passed; the others are null.
        bool type, data, size;
        // Goes in as the buffer's size; size_out is what the same variable must hold afterwards. A
        // value of 4 bytes with room for 3 gives ERROR_MORE_DATA and 4, while a missing value
        // leaves the 100 as it was.
        std::uint32_t capacity;
        Status status;
        std::uint32_t size_out;
        bool copied;
    } rows[] = {
        {"size query", "Name", true, false, true, 0, OK, 4, false},
        {"exact buffer", "NAME", true, true, true, 4, OK, 4, true},
        {"larger buffer", "name", true, true, true, 100, OK, 4, true},
        {"buffer too small", "Name", true, true, true, 3, ERROR_MORE_DATA, 4, false},
        {"zero buffer", "Name", true, true, true, 0, ERROR_MORE_DATA, 4, false},
        {"data without size", "Name", true, true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
        {"existence only", "Name", false, false, false, 0, OK, 0, false},
        {"missing value", "Other", true, true, true, 100, ERROR_FILE_NOT_FOUND, 100, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // 99 is none of the value types defined, so a type that was never written cannot pass for
        // REG_SZ.
        std::uint32_t type = 99, size = row.capacity;
        std::uint8_t buffer[100];
        // The fill makes untouched bytes visible, both where nothing should be copied and right
        // after the data.
        std::memset(buffer, 0xcc, sizeof buffer);
        Status s = t.table.QueryValueEx(h, row.name, row.type ? &type : nullptr, row.data ? buffer : nullptr,
                                        row.size ? &size : nullptr);
        EXPECT_EQ(s, row.status);
        if (row.size) {
            EXPECT_EQ(size, row.size_out);
        }
        if (s == OK && row.type) {
            EXPECT_EQ(type, REG_SZ);
        }
        EXPECT_EQ(std::memcmp(buffer, "abc\0", 4) == 0, row.copied);
        // Nothing but the data is written: no terminator added after it.
        EXPECT_EQ(buffer[4], 0xcc);
    }
    // A string set without its terminator is stored as given (the caller's
    // side applies its platform's rule) and read back with one where room is.
    HKEY w = t.Open(KEY_ALL_ACCESS);
    // Three bytes, with no terminator among them.
    ASSERT_EQ(t.table.SetValueEx(w, "raw", REG_SZ, Bytes("xyz")), OK);
    std::uint8_t buffer[8];
    std::memset(buffer, 0xcc, sizeof buffer);
    std::uint32_t size = sizeof buffer;
    ASSERT_EQ(t.table.QueryValueEx(w, "raw", nullptr, buffer, &size), OK);
    // The size tells what is stored, 3, although a fourth byte was written. The comparison below
    // covers 4 bytes, so it includes that added zero, which the 8-byte buffer has room for.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(buffer, "xyz", 4), 0);
}

// Sizes go in counting the terminator and come out without it: "Sub" needs 4 and reports 3.
// "Classy" is made after "Sub" yet comes first in the enumeration, and the row indexes rely on
// that.
TEST(KeyTable, EnumerationBuffers) {
    Table t;
    HKEY h = t.Open(KEY_ALL_ACCESS);
    HKEY sub = 0;
    ASSERT_EQ(t.table.CreateKey(h, "Classy", "ClassName", 0, KEY_READ, &sub, nullptr), OK);
    struct Row {
        const char* what;
        // "ClassName" has 9 characters and needs 10, so a class_size of 9 fails the whole call
        // even though the key's name fits.
        std::uint32_t index, name_size, class_size;
        Status status;
        std::string name, class_name;
    } rows[] = {
        {"first", 0, 16, 16, OK, "Classy", "ClassName"},
        {"second", 1, 16, 16, OK, "Sub", ""},
        {"name just fits", 1, 4, 16, OK, "Sub", ""},
        {"name one short", 1, 3, 16, ERROR_MORE_DATA, "", ""},
        {"class one short", 0, 16, 9, ERROR_MORE_DATA, "", ""},
        {"past the end", 2, 16, 16, ERROR_NO_MORE_ITEMS, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        char name[16] = {}, cls[16] = {};
        std::uint32_t name_len = row.name_size, class_len = row.class_size;
        FileTime written = 0;
        EXPECT_EQ(t.table.EnumKeyEx(h, row.index, name, &name_len, cls, &class_len, &written), row.status);
        // After a failure only the status is checked, not the buffers or lengths.
        if (row.status != OK) continue;
        EXPECT_EQ(name, row.name);
        EXPECT_EQ(name_len, row.name.size());
        EXPECT_EQ(cls, row.class_name);
        EXPECT_EQ(class_len, row.class_name.size());
        EXPECT_EQ(written, t.now);
        char plain[16];
        // EnumKey takes its size by value and so cannot report a length; the same name_size must
        // be enough for it as for EnumKeyEx.
        EXPECT_EQ(t.table.EnumKey(h, row.index, plain, row.name_size), OK);
        EXPECT_EQ(plain, row.name);
    }
    char name[4];
    // Index 0 is "Classy", which needs 7 bytes with its terminator.
    EXPECT_EQ(t.table.EnumKey(h, 0, name, sizeof name), ERROR_MORE_DATA);
    EXPECT_EQ(t.table.EnumKey(h, 0, nullptr, 16), ERROR_INVALID_PARAMETER);

    // Values: name and data each checked against their buffers.
    char vname[8];
    std::uint8_t data[8];
    std::uint32_t vlen = sizeof vname, type = 0, dlen = 2;
    // The name fits, but 2 bytes are too few for the data. The size needed, 4, comes back in dlen
    // and serves as the capacity for the calls after this one.
    EXPECT_EQ(t.table.EnumValue(h, 0, vname, &vlen, &type, data, &dlen), ERROR_MORE_DATA);
    EXPECT_EQ(dlen, 4u);
    // The length is both input and output, so it has to be set again before each call.
    vlen = 4;
    EXPECT_EQ(t.table.EnumValue(h, 0, vname, &vlen, &type, data, &dlen), ERROR_MORE_DATA) << "name of 4 needs 5";
    vlen = 5;
    EXPECT_EQ(t.table.EnumValue(h, 0, vname, &vlen, &type, data, &dlen), OK);
    EXPECT_EQ(std::string(vname), "Name");
    EXPECT_EQ(vlen, 4u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::memcmp(data, "abc\0", 4), 0);
    vlen = sizeof vname;
    EXPECT_EQ(t.table.EnumValue(h, 1, vname, &vlen, &type, data, &dlen), ERROR_NO_MORE_ITEMS);
}

TEST(KeyTable, QueryInfoKeyFillsEveryField) {
    Table t;
    // Set before the key is made, so the last write time read back at the end can be compared with
    // a known value.
    t.now = 0x01C1234567890000ull;
    HKEY h = 0;
    std::uint32_t disposition = 0;
    ASSERT_EQ(t.table.CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Info", "InfoClass", 0, KEY_ALL_ACCESS, &h, &disposition),
              OK);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HKEY again = 0;
    // Another spelling and an empty class still open the same key, and its class stays
    // "InfoClass", as the query below shows.
    ASSERT_EQ(t.table.CreateKey(HKEY_LOCAL_MACHINE, "software\\info", "", 0, KEY_READ, &again, &disposition), OK);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_NE(again, h) << "each open is a handle of its own";
    HKEY sub = 0;
    ASSERT_EQ(t.table.CreateKey(h, "Twelve chars", "cls", 0, KEY_READ, &sub, nullptr), OK);
    ASSERT_EQ(t.table.SetValueEx(h, "Seven c", REG_BINARY, std::vector<std::uint8_t>(33)), OK);
    // The empty name is the key's default value. It counts like any other, which makes two values
    // here.
    ASSERT_EQ(t.table.SetValueEx(h, "", REG_SZ, Bytes("x")), OK);

    char cls[32];
    std::uint32_t class_len = sizeof cls, subkeys = 0, max_sub = 0, max_class = 0, values = 0, max_name = 0,
                  max_data = 0, security = 0;
    FileTime written = 0;
    ASSERT_EQ(t.table.QueryInfoKey(h, cls, &class_len, &subkeys, &max_sub, &max_class, &values, &max_name, &max_data,
                                   &security, &written),
              OK);
    EXPECT_STREQ(cls, "InfoClass");
    EXPECT_EQ(class_len, 9u);
    EXPECT_EQ(subkeys, 1u);
    // The longest subkey name in characters, without a terminator: "Twelve chars" is 12. A caller
    // sizing a buffer from these name lengths has to add one; the data maximum, 33, is in bytes
    // and needs nothing added.
    EXPECT_EQ(max_sub, 12u);
    EXPECT_EQ(max_class, 3u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(max_name, 7u);
    EXPECT_EQ(max_data, 33u);
    EXPECT_GT(security, 0u);
    EXPECT_EQ(written, t.now);

    // "InfoClass" needs 10 with its terminator. The length comes back as 9, so a retry with
    // exactly that number would fail again.
    class_len = 9;
    EXPECT_EQ(t.table.QueryInfoKey(h, cls, &class_len, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(class_len, 9u);
    // A class buffer without a length is refused, since its size is unknown.
    EXPECT_EQ(t.table.QueryInfoKey(h, cls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr),
              ERROR_INVALID_PARAMETER);
}

TEST(KeyTable, HandlesInvalidClosedAndDeleted) {
    Table t;
    HKEY h = t.Open(KEY_ALL_ACCESS);
    HKEY child = t.Open(KEY_ALL_ACCESS, h, "Sub");
    HKEY other = t.Open(KEY_READ, HKEY_LOCAL_MACHINE, "SOFTWARE");
    // Predefined keys take no slot: only the three handles opened above count.
    EXPECT_EQ(t.table.open_count(), 3u);

    // The subkey goes while a handle to it is open: every call on that
    // handle answers ERROR_KEY_DELETED.
    ASSERT_EQ(t.table.DeleteKey(h, "Sub"), OK);
    for (const auto& call : Calls()) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(call.run(t.table, child), ERROR_KEY_DELETED);
        // A number that was never given out is told apart from a handle whose key is gone.
        EXPECT_EQ(call.run(t.table, 0x7777), ERROR_INVALID_HANDLE);
        EXPECT_EQ(call.run(t.table, HKEY_PERFORMANCE_DATA), ERROR_INVALID_HANDLE);
        EXPECT_EQ(call.run(t.table, HKEY_DYN_DATA), ERROR_INVALID_HANDLE) << "no HKEY_DYN_DATA on NT";
    }
    // A handle to a deleted key still occupies its slot until it is closed, and that close
    // succeeds once.
    EXPECT_EQ(t.table.CloseKey(child), OK);
    EXPECT_EQ(t.table.CloseKey(child), ERROR_INVALID_HANDLE);
    // Closing a predefined key is accepted and has no lasting effect: the next Open goes through
    // HKEY_LOCAL_MACHINE again.
    EXPECT_EQ(t.table.CloseKey(HKEY_LOCAL_MACHINE), OK);
    // A freed handle value is given again.
    HKEY reused = t.Open(KEY_READ);
    // A copy of a closed handle may therefore come to name a different key, so callers must drop
    // it on closing.
    EXPECT_EQ(reused, child);
    EXPECT_EQ(t.table.open_count(), 3u);
    EXPECT_EQ(t.table.CloseKey(other), OK);

    // An empty subkey opens the same key again; deleting it deletes the
    // handle's own key (a leaf on NT).
    HKEY same = t.Open(KEY_READ, h, "");
    ASSERT_EQ(t.table.QueryValueEx(same, "Name", nullptr, nullptr, nullptr), OK);
    // This works only because "Sub" was deleted earlier, which left the key a leaf. The handle was
    // opened with KEY_READ alone: deleting does not ask for a right on the handle.
    EXPECT_EQ(t.table.DeleteKey(same, ""), OK);
    // h was opened separately but names the same key, so the delete reaches it too.
    EXPECT_EQ(t.table.QueryValueEx(h, "Name", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(t.table.DeleteKey(HKEY_LOCAL_MACHINE, ""), DENIED) << "a root cannot go";
}

// Run as 9x because HKEY_DYN_DATA is an invalid handle on NT, and because there a plain user may
// write under all four roots.
TEST(KeyTable, PredefinedKeysActOnTheirViews) {
    Table t(Personality::win9x, Caller::user);
    struct Row {
        HKEY root;
        Hive hive;
        const char* where;
    } rows[] = {
        {HKEY_CURRENT_USER, Hive::users, "S-1-5-21-7-1000\\Control Panel"},
        {HKEY_CLASSES_ROOT, Hive::local_machine, "SOFTWARE\\Classes\\Control Panel"},
        {HKEY_CURRENT_CONFIG, Hive::local_machine, "Config\\0001\\Control Panel"},
        {HKEY_DYN_DATA, Hive::dyn_data, "Control Panel"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        HKEY h = 0;
        ASSERT_EQ(t.table.CreateKey(row.root, "Control Panel", "", 0, KEY_ALL_ACCESS, &h, nullptr), OK);
        ASSERT_EQ(t.table.SetValueEx(h, "v", REG_DWORD, Dword(5)), OK);
        // Looked up in the store by its full place, not through the table, so a wrong mapping
        // cannot confirm itself.
        auto key = t.store->OpenKey(t.Root(row.hive), row.where);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(t.store->QueryValue(*key, "v")->data, Dword(5));
        // A predefined key works as a handle directly, without being opened first.
        ASSERT_EQ(t.table.SetValueEx(row.root, "at the root", REG_DWORD, Dword(6)), OK);
    }
}

}  // namespace
}  // namespace registry::testing
