/*
 * Drives a registry store through real database files and checks paths, enumeration order,
 * deletion, value data, key statistics, flushing and transactions. Each test makes its own folder
 * or fixture when it needs one, so no test depends on another having run. Most cases are rows of a
 * table run under SCOPED_TRACE, which names the row in a failure. Where NT and 9x behave
 * differently, the row or the fixture picks the personality. Durability is checked by writing,
 * reopening the same file and reading again with the old key ids.
 */
#include <fstream>

#include "registry_fixture.h"

namespace registry::testing {
namespace {

// The names a store enumerates at 0, 1, ... until ERROR_NO_MORE_ITEMS.
template <class Enum>
std::vector<std::string> Names(Enum enumerate) {
    std::vector<std::string> names;
    // There is no upper bound: the loop ends at the first index that returns an error.
    for (std::uint32_t i = 0;; ++i) {
        auto item = enumerate(i);
        if (!item) {
            // Another error still ends the walk, but fails the test and returns the names gathered
            // so far.
            EXPECT_EQ(item.error(), ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.push_back(item->name);
    }
}
std::vector<std::string> SubkeyNames(RegistryStore& store, KeyId key) {
    return Names([&](std::uint32_t i) { return store.EnumSubkey(key, i); });
}
std::vector<std::string> ValueNames(RegistryStore& store, KeyId key) {
    return Names([&](std::uint32_t i) { return store.EnumValue(key, i); });
}

TEST(RegistryStore, PathsAreCaseInsensitiveAndNamesChecked) {
    StoreFixture f;
    KeyId made = f.Create("Software\\Varnel");
    // The first three rows must find one key despite case or a trailing backslash. A leading or
    // doubled backslash breaks the path as a whole, while a component of 256 characters or one
    // with a control character is a bad name, which has its own status.
    struct Row {
        std::string path;
        Status status;
    } rows[] = {
        {"Software\\Varnel", ERROR_SUCCESS},
        {"SOFTWARE\\VARNEL", ERROR_SUCCESS},
        {"software\\varnel\\", ERROR_SUCCESS},
        {"Software\\Missing", ERROR_FILE_NOT_FOUND},
        {"\\Software", ERROR_BAD_PATHNAME},
        {"Software\\\\Varnel", ERROR_BAD_PATHNAME},
        {"Software\\" + std::string(256, 'x'), ERROR_INVALID_PARAMETER},
        {"Software\\a\nb", ERROR_INVALID_PARAMETER},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto key = f.store->OpenKey(f.Root(), row.path);
        // A successful result reports ERROR_SUCCESS from error(), so one comparison serves good
        // and bad rows.
        EXPECT_EQ(key.error(), row.status);
        if (key) {
            EXPECT_EQ(*key, made);
        }
        // Creation must refuse a malformed path with the same status as opening. The missing key
        // is left out because creating it would succeed.
        if (row.status != ERROR_SUCCESS && row.status != ERROR_FILE_NOT_FOUND) {
            EXPECT_EQ(f.store->CreateKey(f.Root(), row.path).error(), row.status);
        }
    }
    // A name of the longest length is fine; the case first given stays.
    EXPECT_TRUE(f.store->CreateKey(made, std::string(255, 'y')));
    // Asking for an existing key in another case succeeds without creating one, and the path below
    // still shows "Software".
    EXPECT_FALSE(f.store->CreateKey(f.Root(), "SOFTWARE")->created);
    EXPECT_EQ(f.store->PathOf(made), "HKEY_LOCAL_MACHINE\\Software\\Varnel");
}

TEST(RegistryStore, EnumerationOrderFollowsThePlatform) {
    // The names mix cases, include one that is a prefix of another once folded (Alpha, ALPHA2),
    // and have '_' (0x5f), which lies between 'Z' (0x5a) and 'a' (0x61). Folding to lower case
    // would therefore put "_under" first instead of last.
    const std::vector<std::string> created = {"beta", "Alpha", "_under", "gamma", "ALPHA2", "Zeta"};
    struct Row {
        Personality personality;
        std::vector<std::string> subkeys;
    } rows[] = {
        // NT folds to upper case before comparing: '_' sorts after the letters.
        {Personality::nt, {"Alpha", "ALPHA2", "beta", "gamma", "Zeta", "_under"}},
        {Personality::win9x, created},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(PersonalityName(row.personality));
        StoreFixture f(row.personality);
        KeyId key = f.Create("Order");
        for (const auto& name : created) {
            ASSERT_TRUE(f.store->CreateKey(key, name));
            // The value has the same name as the subkey: the two are separate lists, and their
            // orders are compared separately below.
            ASSERT_EQ(f.store->SetValue(key, name, REG_DWORD, Dword(1)), ERROR_SUCCESS);
        }
        EXPECT_EQ(SubkeyNames(*f.store, key), row.subkeys);
        // Values keep creation order on both; an overwrite keeps its place
        // and the name's first case.
        ASSERT_EQ(f.store->SetValue(key, "BETA", REG_SZ, Bytes("x")), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(*f.store, key), created);
        // Stable while nothing changes, and across a reopen.
        f.Reopen();
        // The key id from before the reopen is used again, so ids as well as the order must come
        // back from the file.
        EXPECT_EQ(SubkeyNames(*f.store, key), row.subkeys);
        EXPECT_EQ(ValueNames(*f.store, key), created);
    }
}

// Callers often empty a key by deleting whatever is at index 0 until nothing is left. This works
// only if the remaining items move down after each delete, in sorted and in creation order alike.
TEST(RegistryStore, DeletingIndexZeroInALoopEmptiesAKey) {
    for (Personality p : {Personality::nt, Personality::win9x}) {
        SCOPED_TRACE(PersonalityName(p));
        StoreFixture f(p);
        KeyId key = f.Create("Loop");
        for (const char* name : {"c", "A", "b", "D"}) {
            ASSERT_TRUE(f.store->CreateKey(key, name));
            ASSERT_EQ(f.store->SetValue(key, name, REG_NONE, {}), ERROR_SUCCESS);
        }
        int deletes = 0;
        while (auto v = f.store->EnumValue(key, 0)) {
            ASSERT_EQ(f.store->DeleteValue(key, v->name), ERROR_SUCCESS);
            // The limit stops the loop if a delete reports success but leaves the item in place.
            // The counter runs on into the subkey loop, hence the higher limit there.
            ASSERT_LT(++deletes, 10);
        }
        while (auto sub = f.store->EnumSubkey(key, 0)) {
            ASSERT_EQ(f.store->DeleteKey(key, sub->name), ERROR_SUCCESS);
            ASSERT_LT(++deletes, 20);
        }
        // Four values and four subkeys: fewer would mean an enumeration ended early.
        EXPECT_EQ(deletes, 8);
        auto info = f.store->QueryInfo(key);
        EXPECT_EQ(info->subkeys, 0u);
        EXPECT_EQ(info->values, 0u);
    }
}

TEST(RegistryStore, DeleteKeyWithSubkeys) {
    // NT refuses to delete a key that has subkeys and leaves the whole tree; 9x removes the key
    // with everything below it.
    struct Row {
        Personality personality;
        Status status;
        bool gone;
    } rows[] = {
        {Personality::nt, ERROR_ACCESS_DENIED, false},
        {Personality::win9x, ERROR_SUCCESS, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(PersonalityName(row.personality));
        StoreFixture f(row.personality);
        KeyId top = f.Create("Tree");
        // Missing parents are created on the way, so this one call makes a, b and c, and the
        // delete must reach three levels down.
        KeyId deep = f.Create("Tree\\a\\b\\c");
        ASSERT_EQ(f.store->SetValue(deep, "v", REG_SZ, Bytes("x")), ERROR_SUCCESS);
        EXPECT_EQ(f.store->DeleteKey(f.Root(), "Tree"), row.status);
        EXPECT_EQ(f.store->Exists(top), !row.gone);
        EXPECT_EQ(f.store->Exists(deep), !row.gone);
        // An id held from before the delete reports ERROR_KEY_DELETED, not ERROR_FILE_NOT_FOUND:
        // the key is gone, which is a different answer from a value that is not there.
        EXPECT_EQ(f.store->QueryValue(deep, "v").error(), row.gone ? ERROR_KEY_DELETED : ERROR_SUCCESS);
        // A leaf goes on both; a root and a missing key do not.
        EXPECT_EQ(f.store->DeleteKey(f.Root(), "Other"), ERROR_FILE_NOT_FOUND);
        // An empty path names the starting key itself, here the root, and neither personality lets
        // a root be deleted.
        EXPECT_EQ(f.store->DeleteKey(f.Root(), ""), ERROR_ACCESS_DENIED);
        KeyId leaf = f.Create("Leaf");
        EXPECT_EQ(f.store->DeleteKey(f.Root(), "LEAF"), ERROR_SUCCESS);
        EXPECT_FALSE(f.store->Exists(leaf));
        // Rows are not reused: a new key never takes a deleted key's id.
        KeyId again = f.Create("Leaf");
        EXPECT_NE(again, leaf);
        // "Leaf" exists again at this point, yet the old id must not reach it. With a reused id, a
        // caller still holding the deleted key would write into the new one.
        EXPECT_EQ(f.store->CreateKey(leaf, "x").error(), ERROR_KEY_DELETED);
        EXPECT_EQ(f.store->SetValue(leaf, "x", REG_SZ, {}), ERROR_KEY_DELETED);
    }
}

TEST(RegistryStore, ValuesAreKeptByteForByte) {
    // Type and data need not agree: strings may lack a terminator or hold inner NULs, and a dword
    // may have two bytes. The store must not add, trim, pad or reject any of it. The 70000-byte
    // row is longer than a 16-bit length could express.
    struct Row {
        const char* what;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    } rows[] = {
        {"string with terminator", REG_SZ, Bytes(std::string_view("abc\0", 4))},
        {"string without terminator", REG_SZ, Bytes("abc")},
        {"string with inner nul", REG_SZ, Bytes(std::string_view("a\0b\0\0", 5))},
        {"empty string", REG_SZ, {}},
        {"expand string", REG_EXPAND_SZ, Bytes(std::string_view("%SystemRoot%\\x\0", 15))},
        {"multi string", REG_MULTI_SZ, Bytes(std::string_view("one\0two\0\0", 9))},
        {"binary", REG_BINARY, {0, 1, 0xff, 0x80}},
        {"empty binary", REG_BINARY, {}},
        {"dword", REG_DWORD, Dword(0xdeadbeef)},
        {"short dword", REG_DWORD, {1, 2}},
        {"big-endian dword", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
        {"resource list", REG_RESOURCE_LIST, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0}},
        {"none", REG_NONE, {7}},
        {"link", REG_LINK, Bytes(std::string_view("\\\0R\0", 4))},
        {"unknown type", 0x12345678, {9, 9}},
        {"large", REG_BINARY, std::vector<std::uint8_t>(70000, 0x5a)},
    };
    StoreFixture f;
    KeyId key = f.Create("Values");
    for (const auto& row : rows) ASSERT_EQ(f.store->SetValue(key, row.what, row.type, row.data), ERROR_SUCCESS);
    // Reading after a reopen checks what the file holds, not what the store object might still
    // have in memory.
    f.Reopen();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The lookup uses the folded name, while the name returned must keep the case it was set
        // with.
        auto v = f.store->QueryValue(key, FoldName(row.what));
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->name, row.what);
        EXPECT_EQ(v->type, row.type);
        EXPECT_EQ(v->data, row.data);
    }
    EXPECT_EQ(f.store->QueryValue(key, "missing").error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(f.store->DeleteValue(key, "missing"), ERROR_FILE_NOT_FOUND);
    // One character over the limit is an error; the name is not cut to fit.
    EXPECT_EQ(f.store->SetValue(key, std::string(kMaxValueNameLen + 1, 'n'), REG_SZ, {}), ERROR_INVALID_PARAMETER);
    // The default value is the empty name.
    ASSERT_EQ(f.store->SetValue(key, "", REG_SZ, Bytes("d")), ERROR_SUCCESS);
    EXPECT_EQ(f.store->QueryValue(key, "")->data, Bytes("d"));
}

TEST(RegistryStore, QueryInfoCountsAndStampsWrites) {
    StoreFixture f;
    // Creation happens at 100 and the subkeys are added at 200, so a last write of 200 can only
    // come from the subkeys.
    f.now = 100;
    KeyId key = f.store->CreateKey(f.Root(), "Info", "TopClass")->key;
    f.now = 200;
    ASSERT_TRUE(f.store->CreateKey(key, "short", "c"));
    ASSERT_TRUE(f.store->CreateKey(key, "a longer name", "a class name"));
    auto info = f.store->QueryInfo(key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->class_name, "TopClass");
    EXPECT_EQ(info->subkeys, 2u);
    // Lengths are in characters without a terminator, and each maximum is taken on its own: "a
    // longer name" has 13 and "a class name" has 12. The key's own class is reported separately.
    EXPECT_EQ(info->max_subkey_len, 13u);
    EXPECT_EQ(info->max_class_len, 12u);
    EXPECT_EQ(info->values, 0u);
    EXPECT_EQ(info->max_value_name_len, 0u);
    EXPECT_EQ(info->max_value_len, 0u);
    EXPECT_EQ(info->last_write, 200u) << "a new subkey is a write to its parent";

    // The steps build on each other and must run in this order. After the second, the longest name
    // (11) and the largest data (10) belong to different values. Deleting "NAME" removes "name",
    // and the data maximum falls from 10 to 1, so maxima must follow what remains, not the largest
    // ever seen.
    struct Step {
        const char* what;
        std::function<Status()> write;
        std::uint32_t values, max_name, max_data;
    } steps[] = {
        {"set", [&] { return f.store->SetValue(key, "name", REG_BINARY, std::vector<std::uint8_t>(10)); }, 1, 4, 10},
        {"set longer", [&] { return f.store->SetValue(key, "longer name", REG_SZ, Bytes("x")); }, 2, 11, 10},
        {"delete", [&] { return f.store->DeleteValue(key, "NAME"); }, 1, 11, 1},
        {"delete subkey", [&] { return f.store->DeleteKey(key, "short"); }, 1, 11, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The clock moves before every write, so last_write equals now only if this very step
        // stamped the key.
        f.now += 1000;
        ASSERT_EQ(step.write(), ERROR_SUCCESS);
        info = f.store->QueryInfo(key);
        EXPECT_EQ(info->values, step.values);
        EXPECT_EQ(info->max_value_name_len, step.max_name);
        EXPECT_EQ(info->max_value_len, step.max_data);
        EXPECT_EQ(info->last_write, f.now);
    }
    EXPECT_EQ(info->subkeys, 1u);
    EXPECT_EQ(info->security_len, 140u);
    // Reading stamps nothing.
    f.now += 1000;
    ASSERT_TRUE(f.store->QueryValue(key, "longer name"));
    // The stamp is still that of the last step, 1000 behind the clock, even though a value was
    // read in between.
    EXPECT_EQ(f.store->QueryInfo(key)->last_write, f.now - 1000);
}

TEST(RegistryStore, DynDataIsVolatileAndOnlyOn9x) {
    StoreFixture nt(Personality::nt);
    // On NT the root itself is missing, so there is no key to start from.
    EXPECT_EQ(nt.store->Root(Hive::dyn_data).error(), ERROR_INVALID_HANDLE);

    StoreFixture f(Personality::win9x);
    KeyId root = f.Root(Hive::dyn_data);
    EXPECT_EQ(f.store->QueryInfo(root)->subkeys, 0u) << "empty until the machine fills it";
    KeyId key = f.Create("Config Manager\\Enum\\C29A3A10", Hive::dyn_data);
    ASSERT_EQ(f.store->SetValue(key, "Allocation", REG_BINARY, std::vector<std::uint8_t>{1, 2, 3}), ERROR_SUCCESS);
    EXPECT_EQ(f.store->PathOf(key), "HKEY_DYN_DATA\\Config Manager\\Enum\\C29A3A10");
    // An ordinary key written alongside shows that the reopen drops only the dynamic data and not
    // everything.
    f.Create("Software", Hive::local_machine);
    f.Reopen();
    EXPECT_EQ(f.store->QueryInfo(f.Root(Hive::dyn_data))->subkeys, 0u);
    EXPECT_TRUE(f.store->OpenKey(f.Root(), "Software"));
}

// A commit reaches the log only; a flush puts it in the database file
// itself, so a copy of that file alone (what a host that lost its page cache
// could keep of a log never synced) holds it.
TEST(RegistryStore, FlushPutsCommittedWritesInTheDatabaseFile) {
    StoreFixture f;
    KeyId key = f.Create("SOFTWARE\\Lazy");
    ASSERT_EQ(f.store->SetValue(key, "Before", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    // Copies just the main file under a new name, so a log beside the original is not picked up,
    // then looks for the value in the copy. Each call needs its own copy name because copy_file
    // fails when the target exists.
    auto file_alone = [&](const char* copy) {
        std::filesystem::copy_file(f.folder.File("registry.db"), f.folder.File(copy));
        auto opened = RegistryStore::Open(f.folder.File(copy), Personality::nt, nullptr);
        EXPECT_TRUE(opened);
        if (!opened) return false;
        auto k = (*opened)->OpenKey(*(*opened)->Root(Hive::local_machine), "SOFTWARE\\Lazy");
        return k && (*opened)->QueryValue(*k, "Before").ok();
    };
    // This copy has to be taken before the flush; afterwards the difference could no longer be
    // seen.
    EXPECT_FALSE(file_alone("unflushed.db")) << "a commit alone is not synced into the file";
    ASSERT_EQ(f.store->Flush(key), ERROR_SUCCESS);
    EXPECT_TRUE(file_alone("flushed.db"));
    ASSERT_EQ(f.store->DeleteKey(f.Root(), "SOFTWARE\\Lazy"), ERROR_SUCCESS);
    // Flush takes a key and checks it, so a deleted key is an error even though flushing concerns
    // the whole file.
    EXPECT_EQ(f.store->Flush(key), ERROR_KEY_DELETED);
}

TEST(RegistryStore, ADamagedFileIsRefused) {
    TempFolder folder;
    std::string path = folder.File("registry.db");
    // The temporary stream closes at the end of the statement, so all 8192 bytes are written
    // before the store opens the file.
    std::ofstream(path) << std::string(8192, 'z');
    EXPECT_EQ(RegistryStore::Open(path, Personality::nt, nullptr).error(), ERROR_BADDB);
    // The parent folder does not exist and opening does not create it. This status differs from
    // the damaged file's, so callers can tell the two apart.
    EXPECT_EQ(RegistryStore::Open(folder.File("no/such/dir/r.db"), Personality::nt, nullptr).error(), ERROR_CANTOPEN);
}

TEST(RegistryStore, TransactionIsAllOrNothing) {
    StoreFixture f;
    KeyId key = f.Create("Tx");
    // The status returned by the callback decides the outcome: an error undoes every write made
    // inside and is handed back unchanged. Both writes here must vanish, the value and the subkey.
    Status s = f.store->Transaction([&] {
        f.store->SetValue(key, "a", REG_DWORD, Dword(1));
        f.store->CreateKey(key, "sub");
        return ERROR_INVALID_DATA;
    });
    EXPECT_EQ(s, ERROR_INVALID_DATA);
    EXPECT_EQ(f.store->QueryValue(key, "a").error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(f.store->OpenKey(key, "sub").error(), ERROR_FILE_NOT_FOUND);
    // The same write with a successful status is kept, and the reopen below shows that it reached
    // the disk.
    EXPECT_EQ(f.store->Transaction([&] { return f.store->SetValue(key, "a", REG_DWORD, Dword(1)); }), ERROR_SUCCESS);
    f.Reopen();
    EXPECT_TRUE(f.store->QueryValue(key, "a"));
}

TEST(RegistryStore, PredefinedViews) {
    // A predefined key is a hive plus a path below its root, and both can depend on the
    // personality, as HKEY_CURRENT_CONFIG shows. In rows that expect an error, hive and path are
    // fillers and are not compared.
    struct Row {
        HKEY key;
        Personality personality;
        Status status;
        Hive hive;
        std::string path;
    } rows[] = {
        {HKEY_LOCAL_MACHINE, Personality::nt, ERROR_SUCCESS, Hive::local_machine, ""},
        {HKEY_CLASSES_ROOT, Personality::win9x, ERROR_SUCCESS, Hive::local_machine, "SOFTWARE\\Classes"},
        {HKEY_CURRENT_USER, Personality::nt, ERROR_SUCCESS, Hive::users, "S-1-5-21-1-2-3-1000"},
        {HKEY_CURRENT_CONFIG, Personality::win9x, ERROR_SUCCESS, Hive::local_machine, "Config\\0001"},
        {HKEY_CURRENT_CONFIG, Personality::nt, ERROR_SUCCESS, Hive::local_machine,
         "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
        {HKEY_DYN_DATA, Personality::win9x, ERROR_SUCCESS, Hive::dyn_data, ""},
        {HKEY_DYN_DATA, Personality::nt, ERROR_INVALID_HANDLE, Hive::dyn_data, ""},
        {HKEY_PERFORMANCE_DATA, Personality::nt, ERROR_INVALID_HANDLE, Hive::dyn_data, ""},
        {0x1234, Personality::nt, ERROR_INVALID_HANDLE, Hive::dyn_data, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.key << " " << PersonalityName(row.personality));
        // The user's SID matters just for HKEY_CURRENT_USER, which becomes that user's key under
        // the users hive.
        auto view = PredefinedView(row.key, row.personality, "S-1-5-21-1-2-3-1000");
        ASSERT_EQ(view.error(), row.status);
        if (!view) continue;
        EXPECT_EQ(view->hive, row.hive);
        EXPECT_EQ(view->path, row.path);
    }
    HKEY key = 0;
    // Short and long names are both accepted, and case does not matter.
    EXPECT_TRUE(ParsePredefined("hklm", &key));
    EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(ParsePredefined("HKEY_DYN_DATA", &key));
    EXPECT_EQ(key, HKEY_DYN_DATA);
    EXPECT_FALSE(ParsePredefined("HKEY_NOWHERE", &key));
}

}  // namespace
}  // namespace registry::testing
