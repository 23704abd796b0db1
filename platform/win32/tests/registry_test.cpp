// The registry through the Win32 calls, from processes of a machine: access
// on NT and 9x, the buffer rules, enumeration orders, deleting keys, the
// roots each platform has, several processes, a writer killed mid-way and
// the tool's text round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol.h"
#include "test_machine.h"
#include "integrity.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Typed LONG like the results of the registry calls, so that the comparisons don't mix signed and
// unsigned.
constexpr LONG kOk = ERROR_SUCCESS;

// Opens the key or makes it, along with missing parents: "SOFTWARE\\Tree\\Branch\\Leaf" works on a
// new machine. A failure gives null and, if asked for, the error code. The caller closes the key.
HKEY Create(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS, LONG* error = nullptr) {
    HKEY key = nullptr;
    LONG e = RegCreateKeyExA(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr);
    if (error != nullptr) *error = e;
    return e == kOk ? key : nullptr;
}

// The size counts the terminator, as REG_SZ data should: "hello" is stored as 6 bytes.
LONG SetString(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
}

// Collects names in the platform's own order, which the ordering test relies on. It stops at the
// first index that does not answer success, so a key without subkeys gives an empty list. The keys
// must not change during the walk, as indexes would shift.
std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == kOk; ++i) names.push_back(name);
    return names;
}

// Runs the machine tool; its output lands in `out`.
int RunTool(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
    // The arguments are put in front before any pointer is taken, because an insert moves the
    // strings. From here on `args` must stay as it is until the spawn, since argv points into it.
    args.insert(args.begin(), {MACHINE_TOOL, "--machine", dir});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    // The spawn finds the end of the arguments by this null.
    argv.push_back(nullptr);
    std::string out_path = dir + "/tool.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1, standard output, goes to a file that is emptied for each run; standard error
    // stays with the test, so the tool's complaints are seen in its log.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    // Waiting first means that the output is complete when it is read below.
    waitpid(pid, &status, 0);
    if (out != nullptr) {
        std::ifstream in(out_path);
        std::stringstream text;
        text << in.rdbuf();
        *out = text.str();
    }
    // An exit status lies between 0 and 255, so -1 can stand for a tool that did not start or was
    // ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Registry, WhoMayWriteHklmFollowsThePlatform) {
    // The result is the Win32 error the helper should exit with. On NT, HKLM is open to an
    // administrator or the system account while a plain user has HKCU; on 9x anyone may write.
    struct Case {
        const char* personality;
        bool admin;
        const char* account;
        const char* root;
        int result;
    } cases[] = {
        {"nt4", false, "user", "HKLM", ERROR_ACCESS_DENIED},
        {"nt4", false, "user", "HKCU", 0},
        {"nt4", false, "system", "HKLM", 0},
        {"nt4", true, "user", "HKLM", 0},
        {"windows2000", false, "user", "HKLM", ERROR_ACCESS_DENIED},
        {"windows98", false, "user", "HKLM", 0},
        {"windows95", false, "user", "HKLM", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.personality) + " " + c.account + (c.admin ? " admin " : " ") + c.root);
        TestMachine machine{{.personality = c.personality, .user_is_admin = c.admin}};
        EXPECT_EQ(machine.RunExternal({"reg-set", c.root, "SOFTWARE\\Varnel", "Version", "1.0"}, c.account), c.result);
        // A second process reads the value back. After a denied write it must find nothing, which
        // shows that the refusal left no trace.
        EXPECT_EQ(machine.RunExternal({"reg-expect", c.root, "SOFTWARE\\Varnel", "Version", "1.0"}, c.account),
                  c.result == 0 ? 0 : static_cast<int>(ERROR_FILE_NOT_FOUND));
    }
}

TEST(Registry, TheRightsOfAnOpenAreCheckedOnEveryLaterCall) {
    struct Case {
        const char* personality;
        // On 9x the rights asked for at the open are not enforced, so the same calls succeed
        // there.
        LONG denied;  // what a call outside the rights answers
    } cases[] = {{"nt4", ERROR_ACCESS_DENIED}, {"windows98", kOk}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        TestMachine machine{{.personality = c.personality, .user_is_admin = false}};
        // The system account makes SOFTWARE first, because the plain user of this machine could
        // not do so on NT and the later open needs it to exist.
        ASSERT_EQ(machine.RunExternal({"reg-set", "HKLM", "SOFTWARE", "", "made by the system"}, "system"), 0);
        HKEY full = Create(HKEY_CURRENT_USER, "Software\\Varnel");
        ASSERT_NE(full, nullptr);
        ASSERT_EQ(SetString(full, "Name", "x"), kOk);
        // This subkey gives the enumeration below something to find at index 0; without it 9x
        // would answer that there are no more items.
        ASSERT_EQ(RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Varnel\\Sub")), kOk);

        HKEY query = nullptr;
        // The handle may query values and nothing else: setting, deleting and enumerating subkeys
        // each need a further right.
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Varnel", 0, KEY_QUERY_VALUE, &query), kOk);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(query, "Name", nullptr, nullptr, nullptr, &size), kOk);
        EXPECT_EQ(SetString(query, "Name", "y"), c.denied);
        // On 9x the value is really deleted here, so nothing after this may count on "Name".
        EXPECT_EQ(RegDeleteValueA(query, "Name"), c.denied);
        char name[64];
        EXPECT_EQ(RegEnumKeyA(query, 0, name, sizeof name), c.denied);
        // Creating checks the key's security, not the handle's rights.
        HKEY sub = nullptr;
        // KEY_QUERY_VALUE holds no right to create subkeys, yet this succeeds on both platforms,
        // as the user may write to this part of the registry.
        EXPECT_EQ(RegCreateKeyExA(query, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), kOk);
        RegCloseKey(sub);
        RegCloseKey(query);

        // A plain user on NT reads HKEY_LOCAL_MACHINE but cannot change it.
        HKEY software = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &software), kOk);
        // On NT this fails by the handle's rights, as KEY_READ does not include setting; the
        // creation that follows is refused by the security of the key itself.
        EXPECT_EQ(SetString(software, "x", "y"), c.denied);
        LONG made = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &sub,
                                    nullptr);
        EXPECT_EQ(made, c.denied);
        // Where the creation went through, the new key is closed and removed again.
        if (made == kOk) {
            RegCloseKey(sub);
            EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New"), kOk);
        }
        RegCloseKey(software);
        RegCloseKey(full);
        // A handle that is no key.
        EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
    }
}

TEST(Registry, QueryValueAnswersSizesAnd234) {
    TestMachine machine;
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel");
    const BYTE stored[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(RegSetValueExA(key, "Data", 0, REG_BINARY, stored, sizeof stored), kOk);
    // The stored value has 10 bytes. Whenever a size is given it comes back as 10, whether the
    // data fitted or not, so a caller can ask once, allocate and ask again. A buffer without a
    // size is refused, since the call could not know its room.
    struct Case {
        const char* what;
        bool data;
        bool give_size;
        DWORD size;
        LONG result;
        DWORD size_after;
    } cases[] = {
        {"size only", false, true, 0, kOk, 10},
        {"exact", true, true, 10, kOk, 10},
        {"roomy", true, true, 64, kOk, 10},
        {"one short", true, true, 9, ERROR_MORE_DATA, 10},
        {"empty buffer", true, true, 0, ERROR_MORE_DATA, 10},
        {"data without a size", true, false, 0, ERROR_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE buffer[64];
        // The filler occurs nowhere in the stored bytes 1 to 10, so each byte the call writes can
        // be told from one it left alone.
        std::memset(buffer, 0xEE, sizeof buffer);
        DWORD type = 0, size = c.size;
        LONG result = RegQueryValueExA(key, "Data", nullptr, &type, c.data ? buffer : nullptr,
                                       c.give_size ? &size : nullptr);
        EXPECT_EQ(result, c.result);
        if (c.give_size) {
            EXPECT_EQ(size, c.size_after);
        }
        if (result == kOk) {
            EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
            if (c.data) {
                EXPECT_EQ(std::memcmp(buffer, stored, sizeof stored), 0);
            }
        }
        // Nothing lands past what the caller gave.
        std::size_t untouched = c.data && result == kOk ? sizeof stored : 0;
        // After a failure the check starts at byte 0: a buffer one byte short gets nothing, not
        // nine bytes. After a success it starts behind the 10 bytes of data.
        for (std::size_t i = untouched; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
    }
    // The size starts at 4 so that the 0 is known to come from the call.
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(size, 0u);


    // Larger than one message moves: refused whole, and nothing stored.
    std::vector<BYTE> big(200 * 1024, 7);
    // The data is 200 * 1024 = 204800 bytes.
    EXPECT_EQ(RegSetValueExA(key, "Big", 0, REG_BINARY, big.data(), big.size()), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RegQueryValueExA(key, "Big", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // The limit itself must still be accepted and read back, so the bound is inclusive.
    std::vector<BYTE> largest(proto::kMaxRegistryData, 9);
    ASSERT_EQ(RegSetValueExA(key, "Largest", 0, REG_BINARY, largest.data(), largest.size()), kOk);
    // The 100 spare bytes show that the size shrinks to what is stored and does not echo the room
    // offered.
    std::vector<BYTE> back(largest.size() + 100);
    size = back.size();
    ASSERT_EQ(RegQueryValueExA(key, "Largest", nullptr, nullptr, back.data(), &size), kOk);
    EXPECT_EQ(size, largest.size());

    // The default value through the old call: the string with its terminator.
    ASSERT_EQ(SetString(key, "", "default"), kOk);
    char value[16];
    // The old call takes a signed LONG for the length, unlike the DWORD of the newer one.
    LONG length = sizeof value;
    EXPECT_EQ(RegQueryValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", value, &length), kOk);
    EXPECT_STREQ(value, "default");
    // "default" is 7 characters, and the terminator makes 8.
    EXPECT_EQ(length, 8);
    length = 4;
    // A null subkey reads the default value of the key itself. With room for 4 the call fails and
    // tells the 8 it needs.
    EXPECT_EQ(RegQueryValueA(key, nullptr, value, &length), ERROR_MORE_DATA);
    EXPECT_EQ(length, 8);
    RegCloseKey(key);
}

TEST(Registry, QueryInfoKeyFillsEveryField) {
    // With the virtual clock, the time read below can be compared closely with the time the key
    // was stamped.
    TestMachine machine{{.personality = "nt4", .virtual_clock = true}};
    HKEY key = nullptr;
    // The class parameter is a writable char pointer, hence an array.
    char cls[] = "VarnelClass";
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Info", 0, cls, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              kOk);
    // The disposition tells a new key from one that was there before.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // The names are chosen for their lengths: the longest subkey name has 16 characters and the
    // value name 9. "twelve chars" takes 13 bytes as data, because data counts its terminator and
    // names do not.
    RegCloseKey(Create(key, "LongerSubkeyName"));
    RegCloseKey(Create(key, "S"));
    ASSERT_EQ(SetString(key, "ValueName", "twelve chars"), kOk);
    FILETIME before{};
    GetSystemTimeAsFileTime(&before);

    char buffer[32];
    DWORD cls_len = sizeof buffer, subkeys = 0, max_subkey = 0, max_class = 0, values = 0, max_name = 0,
          max_value = 0, security = 0;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyA(key, buffer, &cls_len, nullptr, &subkeys, &max_subkey, &max_class, &values,
                               &max_name, &max_value, &security, &written),
              kOk);
    EXPECT_STREQ(buffer, "VarnelClass");
    EXPECT_EQ(cls_len, 11u);
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(max_subkey, 16u);
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(max_name, 9u);
    EXPECT_EQ(max_value, 13u);
    // The machine's clock stamps the key (virtual time stands still here).
    auto as64 = [](FILETIME t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // The two 32-bit halves are joined into one count of 100 ns units, so 10000000 is one second
    // of leeway either way. Adding it to one side, not subtracting from the other, keeps the
    // unsigned numbers from wrapping.
    EXPECT_NE(as64(written), 0u);
    EXPECT_LE(as64(written), as64(before) + 10000000);
    EXPECT_GE(as64(written) + 10000000, as64(before));

    // Too small a class buffer: 234 and the length, the other fields filled.
    cls_len = 4;
    // Cleared so that the 2 below must come from this call and not from the one before.
    subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyA(key, buffer, &cls_len, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // The length excludes the terminator, so a caller needs 11 + 1 = 12 bytes.
    EXPECT_EQ(cls_len, 11u);
    EXPECT_EQ(subkeys, 2u);

    // RegEnumKeyExA gives the class and time of each subkey.
    char name[8];
    // Eight bytes cannot hold "LongerSubkeyName", which NT's alphabetical order puts at index 0
    // before "S".
    DWORD name_len = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &name_len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // Two is the least that holds "S" and its terminator; on return the length is 1, without it.
    name_len = 2;
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &name_len, nullptr, nullptr, nullptr, &written), kOk);
    EXPECT_STREQ(name, "S");
    EXPECT_EQ(name_len, 1u);
    RegCloseKey(key);
}

TEST(Registry, EnumerationOrderAndDeletingIndexZeroInALoop) {
    // The four names tell the two orders apart: sorted by plain byte value "b" would come after
    // "C", and in the order made it comes first.
    struct Case {
        const char* personality;
        std::vector<std::string> order;
    } cases[] = {
        {"nt4", {"A", "b", "C", "d_"}},       // without regard to case
        {"windows98", {"b", "d_", "A", "C"}},  // as made
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        TestMachine machine{{.personality = c.personality}};
        HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Order");
        for (const char* name : {"b", "d_", "A", "C"}) RegCloseKey(Create(key, name));
        EXPECT_EQ(SubkeyNames(key), c.order);
        EXPECT_EQ(SubkeyNames(key), c.order) << "stable while nothing changes";

        // Values in the order made on both; setting one again keeps its place.
        for (const char* name : {"zeta", "Alpha", "mid"}) ASSERT_EQ(SetString(key, name, name), kOk);
        // A value that was deleted and added anew would move to the end, and "Alpha" would then be
        // first.
        ASSERT_EQ(SetString(key, "zeta", "again"), kOk);
        std::vector<std::string> values;
        char name[32];
        BYTE data[32];
        // Both lengths are room on the way in and actual length on the way out, so the loop resets
        // them every round. Left alone, the 4 from "zeta" would be too little for "Alpha", and the
        // walk would end early.
        DWORD name_len = sizeof name, type = 0, size = sizeof data;
        for (DWORD i = 0; RegEnumValueA(key, i, name, &name_len, nullptr, &type, data, &size) == kOk; ++i) {
            values.push_back(name);
            name_len = sizeof name;
            size = sizeof data;
        }
        EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));
        name_len = sizeof name;
        size = 2;
        EXPECT_EQ(RegEnumValueA(key, 0, name, &name_len, nullptr, &type, data, &size), ERROR_MORE_DATA);
        // The data of "zeta" is now "again", 5 characters and a terminator.
        EXPECT_EQ(size, 6u);
        name_len = sizeof name;
        // Three values have the indexes 0 to 2, so 3 is the first one past the end.
        EXPECT_EQ(RegEnumValueA(key, 3, name, &name_len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

        while (RegEnumKeyA(key, 0, name, sizeof name) == kOk) ASSERT_EQ(RegDeleteKeyA(key, name), kOk);
        // The loop above asks for index 0 each time, because deleting a key moves the rest up; a
        // rising index would skip every second one. The values below go the same way.
        EXPECT_TRUE(SubkeyNames(key).empty());
        name_len = sizeof name;
        while (RegEnumValueA(key, 0, name, &name_len, nullptr, nullptr, nullptr, nullptr) == kOk) {
            ASSERT_EQ(RegDeleteValueA(key, name), kOk);
            name_len = sizeof name;
        }
        // Starting at 9 shows that the 0 is written by the call.
        DWORD count = 9;
        ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                                   nullptr, nullptr, nullptr),
                  kOk);
        EXPECT_EQ(count, 0u);
        // A null subkey does not mean the key itself here, as it does for the open calls.
        EXPECT_EQ(RegDeleteKeyA(key, nullptr), ERROR_INVALID_PARAMETER);
        RegCloseKey(key);
    }
}

TEST(Registry, DeletingAKeyWithSubkeysAndTheDynamicRoot) {
    // NT refuses to delete a key that still has subkeys; 9x removes the whole tree below it.
    struct Case {
        const char* personality;
        LONG delete_result;
        LONG dyn_data;
    } cases[] = {
        {"nt4", ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE},
        {"windows95", kOk, kOk},
        {"windows98", kOk, kOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        TestMachine machine{{.personality = c.personality}};
        RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\Branch\\Leaf"));
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), c.delete_result);
        HKEY key = nullptr;
        // Looking one level down shows that a refused deletion left the tree whole and that an
        // accepted one took the lower keys as well.
        LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\Branch", 0, KEY_READ, &key);
        EXPECT_EQ(opened, c.delete_result == kOk ? ERROR_FILE_NOT_FOUND : kOk);
        if (opened == kOk) RegCloseKey(key);

        // HKEY_DYN_DATA: on 9x only, holding what the machine puts there.
        LONG dyn = RegOpenKeyExA(HKEY_DYN_DATA, "", 0, KEY_READ, &key);
        EXPECT_EQ(dyn, c.dyn_data);
        if (dyn == kOk) {
            EXPECT_EQ(SubkeyNames(key), std::vector<std::string>{"Config Manager"});
            RegCloseKey(key);
        }
    }
}

TEST(Registry, ProcessesSeeEachOthersWrites) {
    TestMachine machine{{.personality = "nt4"}};
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared");
    ASSERT_EQ(SetString(key, "FromTest", "hello"), kOk);
    // The helper exits with 0 when the value is what it expects, so its exit code carries the
    // comparison.
    EXPECT_EQ(TestMachine::Finish(machine.StartHelper("reg-expect HKLM SOFTWARE\\Shared FromTest hello")), 0u);
    EXPECT_EQ(TestMachine::Finish(machine.StartHelper("reg-set HKLM SOFTWARE\\Shared FromHelper there")), 0u);
    char text[16] = {};
    DWORD size = sizeof text;
    // This handle was opened before the helper wrote, so an open key must show later changes made
    // by other processes.
    ASSERT_EQ(RegQueryValueExA(key, "FromHelper", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), kOk);
    EXPECT_STREQ(text, "there");
    RegCloseKey(key);
}

TEST(Registry, AWriterKilledMidWayKeepsEveryWriteThatReturned) {
    TestMachine machine;
    // Shared memory without a file behind it starts as zeros, and the helper finds it by its name.
    // It carries the count of finished writes, which outlives the writer because this process
    // holds the mapping too.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "writes done");
    auto* done = static_cast<volatile LONG*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(done, nullptr);
    PROCESS_INFORMATION writer = machine.StartHelper("reg-write-forever \"writes done\"");
    // At most 2000 rounds of 5 ms, about 10 seconds, for the first 100 writes; the kill should hit
    // a writer in full swing, not one still starting.
    for (int i = 0; i < 2000 && *done < 100; ++i) Sleep(5);
    ASSERT_GE(*done, 100) << "the writer did not get going";
    ASSERT_TRUE(TerminateProcess(writer.hProcess, 9));
    EXPECT_EQ(TestMachine::Finish(writer), 9u);
    // Read after the writer has ended, so the count is final. A write that was stored but not yet
    // counted may exist too; the loop below asks nothing about it.
    LONG reported = *done;

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Durable", 0, KEY_READ, &key), kOk);
    // The longest value is 500 + 299 = 799 bytes, so 1024 is enough.
    std::vector<char> data(1024);
    for (LONG n = 0; n < reported; ++n) {
        std::string name = "v" + std::to_string(n);
        DWORD size = data.size();
        ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size),
                  kOk)
            << name;
        // Length and letter both follow from the number, so a cut or mixed-up value shows. For n =
        // 30 it is 530 times 'e' (30 % 26 = 4); for n = 300 the length is back at 500 and the
        // letter is 'o'.
        ASSERT_EQ(std::string(data.data(), size), std::string(500 + n % 300, static_cast<char>('a' + n % 26)));
    }
    RegCloseKey(key);
    // Whole values alone do not prove that the database behind them survived the kill, so its
    // structure is checked as well.
    EXPECT_EQ(registry::IntegrityCheck(machine.dir() + "/registry.db"), "ok");
    // UnmapViewOfFile takes a plain pointer, so the volatile is cast away once the counter is no
    // longer read.
    UnmapViewOfFile(const_cast<LONG*>(done));
    CloseHandle(mapping);
}

TEST(Registry, TheToolExportsImportsAndShows) {
    // The test later deletes Varnel while it still has the subkey Agent, so it needs a machine
    // that deletes whole trees, as the default one does.
    TestMachine machine;
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Agent");
    const BYTE binary[] = {0, 1, 0xFF, 0x7F};
    // With the zero the compiler adds, sizeof is 9: "one", "two", a terminator for each and the
    // one that ends the list.
    const char multi[] = "one\0two\0";
    DWORD dword = 0x2A;
    // Six characters and no terminator, to see what the set and the round trip make of it.
    const char odd[] = {'n', 'o', ' ', 'e', 'n', 'd'};
    // Backslashes and quotes have to be escaped in the text form, so this value tests both
    // directions.
    ASSERT_EQ(SetString(key, "Path", "C:\\WINDOWS\\Torvelin.exe \"quoted\""), kOk);
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dword), 4), kOk);
    ASSERT_EQ(RegSetValueExA(key, "Bytes", 0, REG_BINARY, binary, sizeof binary), kOk);
    ASSERT_EQ(RegSetValueExA(key, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi), kOk);
    ASSERT_EQ(RegSetValueExA(key, "Odd", 0, REG_SZ, reinterpret_cast<const BYTE*>(odd), sizeof odd), kOk);
    RegCloseKey(key);

    std::string exported;
    ASSERT_EQ(RunTool(machine.dir(), {"registry", "export", "HKLM\\SOFTWARE\\Varnel"}, &exported), 0);
    // A search backwards from position 0 can match only at the start, so this asks for the header
    // to come first.
    EXPECT_EQ(exported.rfind("REGEDIT4", 0), 0u) << exported;
    EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Agent]"), std::string::npos) << exported;
    std::string whole;
    // Without a key the tool exports everything, so the value must turn up here as well.
    ASSERT_EQ(RunTool(machine.dir(), {"registry", "export"}, &whole), 0);
    // 0x2A is written as eight hex digits, with leading zeros and in lower case.
    EXPECT_NE(whole.find("\"Count\"=dword:0000002a"), std::string::npos) << whole;

    // Gone, and back from the text byte for byte.
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel"), kOk);
    std::string file = machine.dir() + "/varnel.reg";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the tool opens it.
    std::ofstream(file) << exported;
    ASSERT_EQ(RunTool(machine.dir(), {"registry", "import", file}), 0);
    std::string again;
    ASSERT_EQ(RunTool(machine.dir(), {"registry", "export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel"}, &again), 0);
    // The second export names the root in full where the first used HKLM; equal texts show that
    // both spellings lead to the same key and the same output.
    EXPECT_EQ(again, exported);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Agent", 0, KEY_READ, &key), kOk);
    // The bytes are given with a length because they contain zeros. A DWORD is stored low byte
    // first, so 0x2A becomes 2A 00 00 00.
    struct Expect {
        const char* name;
        DWORD type;
        std::string bytes;
    } expects[] = {
        {"Bytes", REG_BINARY, std::string(reinterpret_cast<const char*>(binary), sizeof binary)},
        {"List", REG_MULTI_SZ, std::string(multi, sizeof multi)},
        {"Odd", REG_SZ, std::string(odd, sizeof odd) + '\0'},  // stored with its terminator
        {"Count", REG_DWORD, std::string("\x2A\0\0\0", 4)},
    };
    for (const auto& e : expects) {
        SCOPED_TRACE(e.name);
        char buffer[64];
        DWORD type = 0, size = sizeof buffer;
        ASSERT_EQ(RegQueryValueExA(key, e.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), kOk);
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(std::string(buffer, size), e.bytes);
    }
    RegCloseKey(key);

    std::string shown;
    ASSERT_EQ(RunTool(machine.dir(), {"registry", "show", "HKLM\\SOFTWARE\\Varnel\\Agent"}, &shown), 0);
    EXPECT_NE(shown.find("Count"), std::string::npos) << shown;
    // A key that does not exist has to show in the exit status, so that scripts can tell.
    EXPECT_NE(RunTool(machine.dir(), {"registry", "show", "HKLM\\SOFTWARE\\Nothing"}), 0);
    // "zz" is no hex number. The import must fail as a whole, so not even the key named before the
    // bad line is made.
    std::ofstream(file) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Half]\n\"x\"=dword:zz\n";
    EXPECT_NE(RunTool(machine.dir(), {"registry", "import", file}), 0);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Half", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, AStringSetWithoutItsTerminatorFollowsEachPlatformsRule) {
    // `memory` is what the caller's buffer holds; `size` what it says. NT
    // takes the zero right after the data, else the bytes as given; 9x
    // takes a string up to its zero whatever the size says (never reading
    // past the size: a zero is added where none is within it).
    struct Case {
        DWORD type;
        std::string memory;
        DWORD size;
        // The bytes that should be stored on each platform. With "abcx" and size 3, the byte after
        // the data is no zero: NT stores 3 bytes, 9x adds a zero and stores 4. With "ab\0cd\0" and
        // size 6, NT keeps all 6 while 9x stops after the first zero and keeps 3. Binary data is
        // never adjusted.
        std::string nt, win9x;
    } cases[] = {
        {REG_SZ, std::string("abc\0", 4), 3, std::string("abc\0", 4), std::string("abc\0", 4)},
        {REG_SZ, std::string("abcx\0", 5), 3, "abc", std::string("abc\0", 4)},
        {REG_SZ, std::string("ab\0cd\0", 6), 6, std::string("ab\0cd\0", 6), std::string("ab\0", 3)},
        {REG_EXPAND_SZ, std::string("%WINDIR%\0", 9), 8, std::string("%WINDIR%\0", 9), std::string("%WINDIR%\0", 9)},
        {REG_EXPAND_SZ, std::string("%WINDIR%x\0", 10), 8, "%WINDIR%", std::string("%WINDIR%\0", 9)},
        {REG_MULTI_SZ, std::string("a\0b\0\0", 5), 3, std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
        {REG_MULTI_SZ, std::string("a\0bc\0", 5), 3, std::string("a\0b", 3), std::string("a\0b\0", 4)},
        {REG_SZ, std::string("ended\0x", 7), 6, std::string("ended\0", 6), std::string("ended\0", 6)},
        {REG_BINARY, std::string("abc\0", 4), 3, "abc", "abc"},
    };
    for (const char* personality : {"nt4", "windows98"}) {
        SCOPED_TRACE(personality);
        TestMachine machine{{.personality = personality}};
        bool nt = std::string(personality) == "nt4";
        HKEY key = Create(HKEY_CURRENT_USER, "Software\\Varnel");
        ASSERT_NE(key, nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE("type " + std::to_string(c.type) + " size " + std::to_string(c.size) + " of \"" + c.memory +
                         "\"");
            const std::string& stored = nt ? c.nt : c.win9x;
            // The size is often smaller than the memory behind the pointer. That is the point: the
            // byte just past the stated size must be readable, since its value decides what NT
            // stores.
            ASSERT_EQ(RegSetValueExA(key, "Value", 0, c.type, reinterpret_cast<const BYTE*>(c.memory.data()), c.size),
                      kOk);
            // The size is asked for without a buffer first and then with one; both ways must
            // report the stored length.
            DWORD size = 0;
            ASSERT_EQ(RegQueryValueExA(key, "Value", nullptr, nullptr, nullptr, &size), kOk);
            EXPECT_EQ(size, stored.size());
            char buffer[16];
            // The filler is not zero, so a terminator seen in the data was really written by the
            // call.
            std::memset(buffer, 0x55, sizeof buffer);
            size = sizeof buffer;
            ASSERT_EQ(RegQueryValueExA(key, "Value", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), kOk);
            EXPECT_EQ(std::string(buffer, size), stored);
        }
        RegCloseKey(key);
    }
}

TEST(Registry, AStringStoredWithoutItsTerminatorIsReadWithOneWhereRoomIs) {
    TestMachine machine;
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel");  // the machine runs from here on
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
    // A string stored without one (here by an import) gets it in a buffer
    // with room; the size stays the stored one, and a tight buffer keeps
    // every byte past the data.
    std::string file = machine.dir() + "/raw.reg";
    // hex(1) gives type 1, REG_SZ, with raw bytes: 61, 62, 63 are "abc". The import is used
    // because SetString would always store a terminator.
    std::ofstream(file) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel]\n\"Raw\"=hex(1):61,62,63\n";
    ASSERT_EQ(RunTool(machine.dir(), {"registry", "import", file}), 0);
    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel", 0, KEY_READ, &raw), kOk);
    // With 4 bytes of room the zero goes into buffer[3]; with 3 that byte lies outside what the
    // caller gave and must keep its filler. The call succeeds in both cases.
    for (DWORD room : {4u, 3u}) {
        SCOPED_TRACE("buffer of " + std::to_string(room));
        char buffer[8];
        std::memset(buffer, 0x55, sizeof buffer);
        DWORD size = room;
        ASSERT_EQ(RegQueryValueExA(raw, "Raw", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), kOk);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        EXPECT_EQ(buffer[3], room > 3 ? '\0' : '\x55');
    }
    RegCloseKey(raw);
}

TEST(Registry, EnumValueWithAShortBufferStillTellsTypeAndSize) {
    TestMachine machine;
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Varnel");
    const BYTE ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(RegSetValueExA(key, "LongName", 0, REG_BINARY, ten, sizeof ten), kOk);
    // "LongName" needs 9 bytes with its terminator and the data 10. Whichever is too small, the
    // answer is the same error.
    struct Case {
        const char* what;
        DWORD name_size;
        DWORD data_size;
    } cases[] = {
        {"name too small", 4, sizeof ten},
        {"data too small", 64, 2},
        {"both too small", 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char name[64];
        BYTE data[16];
        DWORD name_size = c.name_size, type = 0, size = c.data_size;
        EXPECT_EQ(RegEnumValueA(key, 0, name, &name_size, nullptr, &type, data, &size), ERROR_MORE_DATA);
        // Type and size must be right even when only the name was short, so one failed call tells
        // the caller how much to allocate for the data.
        EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(size, sizeof ten);
    }
    RegCloseKey(key);
}

TEST(Registry, KeyPathsAndHandlesAnswerAsEachPlatform) {
    struct Case {
        const char* personality;
        LONG leading;  // a path that starts with a backslash
        LONG null_string;  // REG_SZ set from a NULL pointer, size 0
    } cases[] = {{"nt4", ERROR_BAD_PATHNAME, kOk}, {"windows98", kOk, ERROR_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        TestMachine machine{{.personality = c.personality}};
        HKEY key = Create(HKEY_CURRENT_USER, "Software\\Varnel\\Agent");
        ASSERT_NE(key, nullptr);
        // Trailing backslashes are ignored, however many; a doubled one between two names is a bad
        // path on both platforms. Only a leading one divides them.
        struct Path {
            const char* path;
            LONG result;
        } paths[] = {
            {"Software\\Varnel\\", kOk},
            {"Software\\Varnel\\\\\\", kOk},
            {"\\Software\\Varnel", c.leading},
            {"Software\\\\Varnel", ERROR_BAD_PATHNAME},
        };
        for (const auto& p : paths) {
            SCOPED_TRACE(p.path);
            // A made-up handle that is not null, so that a null afterwards is known to be written
            // by the call.
            HKEY opened = reinterpret_cast<HKEY>(0x1234);
            EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, p.path, 0, KEY_READ, &opened), p.result);
            if (p.result == kOk) RegCloseKey(opened);
            else EXPECT_EQ(opened, nullptr);
            HKEY created = reinterpret_cast<HKEY>(0x1234);
            // Creating must judge each path exactly as opening does. The good paths name a key
            // that exists already, so nothing new is made.
            EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, p.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created,
                                      nullptr),
                      p.result);
            if (p.result == kOk) RegCloseKey(created);
            else EXPECT_EQ(created, nullptr);
        }

        // Failures leave NULL, except a parent that is no key: the handle
        // is left as it was.
        HKEY failed = reinterpret_cast<HKEY>(0x1234);
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Missing", 0, KEY_READ, &failed), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(failed, nullptr);
        for (HKEY parent : {reinterpret_cast<HKEY>(0x4321), static_cast<HKEY>(nullptr)}) {
            SCOPED_TRACE(parent == nullptr ? "NULL parent" : "invalid parent");
            failed = reinterpret_cast<HKEY>(0x1234);
            EXPECT_EQ(RegCreateKeyExA(parent, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &failed, nullptr),
                      ERROR_INVALID_HANDLE);
            EXPECT_EQ(failed, reinterpret_cast<HKEY>(0x1234));
            EXPECT_EQ(RegOpenKeyExA(parent, "x", 0, KEY_READ, &failed), ERROR_INVALID_HANDLE);
            EXPECT_EQ(failed, reinterpret_cast<HKEY>(0x1234));
        }

        // No subkey: RegOpenKeyA answers the handle it was given, even NULL;
        // RegOpenKeyExA opens a new one.
        for (const char* none : {static_cast<const char*>(nullptr), ""}) {
            // RegOpenKeyA hands back the same handle and not a second one, so it is not closed
            // here; doing so would close `key` for the rest of the test. The handle from
            // RegOpenKeyExA is separate and must be closed.
            HKEY same = nullptr;
            EXPECT_EQ(RegOpenKeyA(key, none, &same), kOk);
            EXPECT_EQ(same, key);
            HKEY fresh = nullptr;
            EXPECT_EQ(RegOpenKeyExA(key, none, 0, KEY_READ, &fresh), kOk);
            EXPECT_NE(fresh, key);
            EXPECT_EQ(RegCloseKey(fresh), kOk);
        }
        HKEY null_key = reinterpret_cast<HKEY>(0x1234);
        EXPECT_EQ(RegOpenKeyA(nullptr, nullptr, &null_key), kOk);
        EXPECT_EQ(null_key, nullptr);

        // NT stores an empty string of size 0. 9x refuses a null pointer even with size 0, so
        // nothing is stored and the query below finds no value.
        EXPECT_EQ(RegSetValueExA(key, "Empty", 0, REG_SZ, nullptr, 0), c.null_string);
        DWORD size = 77;
        EXPECT_EQ(RegQueryValueExA(key, "Empty", nullptr, nullptr, nullptr, &size),
                  c.null_string == kOk ? kOk : ERROR_FILE_NOT_FOUND);
        // Both outcomes give 0, but for different reasons: on NT it is the stored length, on 9x
        // the answer for a missing value asked without a buffer.
        EXPECT_EQ(size, 0u);
        // A missing value: the size says 0 only when no data buffer was given.
        char data[8];
        for (bool with_buffer : {false, true}) {
            // The size is set again each round, since the round without a buffer turns it into 0.
            size = 77;
            EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr,
                                       with_buffer ? reinterpret_cast<BYTE*>(data) : nullptr, &size),
                      ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(size, with_buffer ? 77u : 0u) << (with_buffer ? "with a buffer" : "without");
        }
        RegCloseKey(key);
    }
}

TEST(Registry, TheComputerNameIsTheRegistrysAndNeedsRoomForItsTerminator) {
    TestMachine machine;
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // In: the room, with the terminator. Out: the length, without it.
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size)) << GetLastError();
    EXPECT_STREQ(name, "AGENT-PC");
    EXPECT_EQ(size, 8u) << "the length, without the terminator";

    // The name is read from this value on every call, so a change takes effect without restarting
    // the machine.
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(SetString(key, "ComputerName", "LAB7"), kOk);
    RegCloseKey(key);
    // "LAB7" fills these 4 bytes exactly and leaves no room for the terminator, so the call must
    // fail by one byte.
    char small[4] = {'x', 'x', 'x', 'x'};
    size = sizeof small;
    EXPECT_FALSE(GetComputerNameA(small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    // On failure the size does count the terminator, 4 + 1 = 5, unlike the length given on
    // success.
    EXPECT_EQ(size, 5u) << "the room it needs";
    EXPECT_EQ(small[0], 'x') << "nothing written";
    size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_STREQ(name, "LAB7");
}

}  // namespace
