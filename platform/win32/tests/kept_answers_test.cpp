// What a process keeps of the server's registry and inventory answers: a
// repeated read makes no request, and every write by anyone, every change
// of the simulated PC and every closed or deleted key shows at the next
// read. Garbage in the words the server moves costs only a refill.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "protocol.h"
#include "system_page.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Builds a fresh simulated machine in each test, warms the process's kept answers with a first
// read, then makes a change and checks that the very next read shows it. Changes come from this
// process through a second handle, from helper processes, from the device tool or from the
// scenario clock. The helpers return values and failures alike as text, so one comparison covers
// both. Where the saving itself is tested, the process's request count is taken after the warming
// reads, so that only the repeats are measured.
constexpr LONG kOk = ERROR_SUCCESS;

LONG SetString(HKEY key, const char* name, const std::string& text) {
    // The size counts the terminating null, as REG_SZ data should: "one" is stored as 4 bytes.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
}

// A key under HKEY_LOCAL_MACHINE holding "Value".
bool MakeValue(const char* path, const char* value) {
    HKEY made = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &made) != kOk) return false;
    bool set = SetString(made, "Value", value) == kOk;
    RegCloseKey(made);
    return set;
}

// The value, or "error N".
std::string Read(HKEY key, const char* name) {
    char text[64] = {};
    // One byte of the zeroed buffer is withheld from the call, so the text is terminated even when
    // the stored data has no null. Up to 63 bytes fit; longer data comes back as an error text.
    DWORD size = sizeof text - 1;
    LONG e = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    return e == kOk ? std::string(text) : "error " + std::to_string(e);
}

// Opens, reads and closes, as the agent's detectors do each pass.
std::string OpenAndRead(const char* path, const char* name) {
    // A failed open reads "open error N" and a failed query "error N", so a test can tell a
    // missing key ("open error 2") from a missing value in an existing key ("error 2").
    HKEY key = nullptr;
    LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
    if (e != kOk) return "open error " + std::to_string(e);
    std::string value = Read(key, name);
    RegCloseKey(key);
    return value;
}

bool MonitorPresent() {
    DISPLAY_DEVICEA device{};
    // The call checks the structure's size, so cb has to be set first. Index 0 with an adapter
    // name asks for the first monitor on that adapter.
    device.cb = sizeof device;
    return EnumDisplayDevicesA("\\\\.\\Display1", 0, &device, 0) != FALSE;
}

TEST(KeptAnswers, ARepeatedReadMakesNoRequestAndAnotherProcesssWriteShows) {
    TestMachine machine{{.personality = "nt4"}};
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                              nullptr),
              kOk);
    ASSERT_EQ(SetString(made, "Value", "one"), kOk);
    RegCloseKey(made);

    EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), "one");
    // The failed open is warmed too: that a key does not exist is also an answer to keep.
    EXPECT_EQ(OpenAndRead("SOFTWARE\\Missing", "Value"), "open error 2");
    double before = machine.RequestsOfThisProcess();
    // Ten passes make 40 calls: a failed open, an open, a query and a close each. The bound below
    // allows 21 requests, so the queries and the failed opens have to be answered without the
    // server.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(OpenAndRead("SOFTWARE\\Missing", "Value"), "open error 2");
        EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), "one");
    }
    // The listing itself is one request; each pass opens and closes once.
    EXPECT_LE(machine.RequestsOfThisProcess() - before, 1 + 10 * 2);

    // Finish gives the helper's exit code, so the other process has made its write before the next
    // read here.
    ASSERT_EQ(TestMachine::Finish(machine.StartHelper("reg-set HKLM SOFTWARE\\Kept Value two")), 0u);
    EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), "two");
    // The kept "not found" has to give way as well, once another process creates the key.
    ASSERT_EQ(TestMachine::Finish(machine.StartHelper("reg-set HKLM SOFTWARE\\Missing Value here")), 0u);
    EXPECT_EQ(OpenAndRead("SOFTWARE\\Missing", "Value"), "here");
}

// Each write, by this process, on another handle than the one read.
TEST(KeptAnswers, EveryKindOfWriteShowsOnTheNextRead) {
    struct Case {
        const char* name;
        // A lambda without captures converts to this pointer. An ASSERT inside it leaves only the
        // lambda; the checks after the call still run.
        void (*write)(HKEY writer);
        const char* value;      // what the read handle then reads
        // The two differ only for a deleted key: the handle still open gets 1018 (key deleted),
        // while a new open finds no such path and gets 2.
        const char* reopened;   // what a new open and read then give
    };
    const Case cases[] = {
        {"set", [](HKEY w) { ASSERT_EQ(SetString(w, "Value", "new"), kOk); }, "new", "new"},
        {"delete value", [](HKEY w) { ASSERT_EQ(RegDeleteValueA(w, "Value"), kOk); }, "error 2", "error 2"},
        {"delete key", [](HKEY) { ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept"), kOk); },
         "error 1018", "open error 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine for each case, since the key deleted in one would be missing in the next.
        TestMachine machine{{.personality = "nt4"}};
        HKEY reader = nullptr, writer = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &writer, nullptr),
                  kOk);
        ASSERT_EQ(SetString(writer, "Value", "old"), kOk);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", 0, KEY_READ, &reader), kOk);
        // Both ways of reading are warmed before the write, through the standing handle and
        // through a new open, so each has an old answer that could wrongly survive.
        EXPECT_EQ(Read(reader, "Value"), "old");
        EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), "old");
        c.write(writer);
        EXPECT_EQ(Read(reader, "Value"), c.value);
        EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), c.reopened);
        RegCloseKey(reader);
        RegCloseKey(writer);
    }
}

TEST(KeptAnswers, AKeyMadeAgainIsNotTheDeletedOneUnderAnOldHandle) {
    TestMachine machine{{.personality = "nt4"}};
    HKEY old_key = nullptr, made = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Again", &made), kOk);
    ASSERT_EQ(SetString(made, "Value", "first"), kOk);
    RegCloseKey(made);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Again", 0, KEY_READ, &old_key), kOk);
    // Leaves "first" as an answer under the old handle, which neither the deletion nor the new key
    // of the same path may bring back.
    EXPECT_EQ(Read(old_key, "Value"), "first");
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Again"), kOk);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Again", &made), kOk);
    ASSERT_EQ(SetString(made, "Value", "second"), kOk);
    RegCloseKey(made);
    EXPECT_EQ(OpenAndRead("SOFTWARE\\Again", "Value"), "second");
    // Read twice because the first read may fetch the answer and the second may use the kept one;
    // both must belong to the new key.
    EXPECT_EQ(OpenAndRead("SOFTWARE\\Again", "Value"), "second");
    // The handle stays bound to the deleted key, not to its path, so it does not see "second".
    EXPECT_EQ(Read(old_key, "Value"), "error 1018");
    RegCloseKey(old_key);
    // A closed handle is no key, whatever was kept for it.
    EXPECT_EQ(Read(old_key, "Value"), "error 6");
}

TEST(KeptAnswers, HandlesOpenedWithLessRightsKeepTheirOwnAnswers) {
    TestMachine machine{{.personality = "nt4"}};
    HKEY made = nullptr, full = nullptr, bare = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", &made), kOk);
    ASSERT_EQ(SetString(made, "Value", "x"), kOk);
    RegCloseKey(made);
    // The second pass opens after handles of both kinds were closed, so anything left over from
    // the first pass must be matched by its rights as well as its path.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, KEY_READ, &full), kOk);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, KEY_SET_VALUE, &bare), kOk);
        EXPECT_EQ(Read(full, "Value"), "x");
        // KEY_SET_VALUE does not include the right to query, hence error 5 (access denied), even
        // though the full handle has just read the same value.
        EXPECT_EQ(Read(bare, "Value"), "error 5");
        RegCloseKey(full);
        RegCloseKey(bare);
    }
}

// A closed handle may stay open at the server for the next open alike; to
// the program it is closed all the same.
TEST(KeptAnswers, AClosedHandleIsNoKeyToAnyCall) {
    TestMachine machine{{.personality = "nt4"}};
    ASSERT_TRUE(MakeValue("SOFTWARE\\Closed", "v"));
    HKEY key = nullptr;
    // Full access, so that no failure below can be put down to missing rights.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Closed", 0, KEY_ALL_ACCESS, &key), kOk);
    EXPECT_EQ(Read(key, "Value"), "v");
    ASSERT_EQ(RegCloseKey(key), kOk);
    struct Case {
        const char* name;
        LONG (*call)(HKEY);
    };
    const Case cases[] = {
        {"query", [](HKEY k) { return RegQueryValueExA(k, "Value", nullptr, nullptr, nullptr, nullptr); }},
        {"set", [](HKEY k) { return SetString(k, "Value", "w"); }},
        {"delete value", [](HKEY k) { return RegDeleteValueA(k, "Value"); }},
        {"enumerate", [](HKEY k) {
             char name[32];
             return RegEnumKeyA(k, 0, name, sizeof name);
         }},
        {"open under", [](HKEY k) {
             HKEY sub = nullptr;
             return RegOpenKeyExA(k, "", 0, KEY_READ, &sub);
         }},
        {"create under", [](HKEY k) {
             HKEY sub = nullptr;
             return RegCreateKeyA(k, "Sub", &sub);
         }},
        {"flush", [](HKEY k) { return RegFlushKey(k); }},
        {"close again", [](HKEY k) { return RegCloseKey(k); }},
    };
    // The closing case matters as much as the others: a second close must fail, not release
    // something twice.
    for (const Case& c : cases) EXPECT_EQ(c.call(key), ERROR_INVALID_HANDLE) << c.name;
    // The value is still "v", so neither the set nor the delete through the closed handle reached
    // the key.
    EXPECT_EQ(OpenAndRead("SOFTWARE\\Closed", "Value"), "v");
}

TEST(KeptAnswers, OpensAlikeAtOnceAreDifferentHandlesAndADeletedKeyIsNotReopened) {
    TestMachine machine{{.personality = "nt4"}};
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Twice", &made), kOk);
    RegCloseKey(made);
    HKEY a = nullptr, b = nullptr;
    // On the second pass both handles of the first are closed and might be used again, yet two
    // opens held at once must still differ.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Twice", 0, KEY_READ, &a), kOk);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Twice", 0, KEY_READ, &b), kOk);
        EXPECT_NE(a, b);
        ASSERT_EQ(RegCloseKey(a), kOk);
        ASSERT_EQ(RegCloseKey(b), kOk);
    }
    // Another process changes an unrelated key between the last close and the deletion.
    ASSERT_EQ(TestMachine::Finish(machine.StartHelper("reg-set HKLM SOFTWARE\\Other Value x")), 0u);
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Twice"), kOk);
    // Both handles were closed before the deletion, so an open kept for reuse must not make the
    // key appear to exist.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Twice", 0, KEY_READ, &a), ERROR_FILE_NOT_FOUND);
}

TEST(KeptAnswers, GarbageInTheRegistryEpochOnlyCostsARefill) {
    TestMachine machine{{.personality = "nt4"}};
    ASSERT_TRUE(MakeValue("SOFTWARE\\Kept", "one"));
    EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), "one");
    // A reference into the shared arena: assigning to it changes the word that other processes see
    // as well.
    auto& word = arena::System()->registry_epoch;
    // What the registry really holds, carried from round to round: "one", then "0", "4294967295"
    // and "305419896".
    std::string value = "one";
    for (std::uint32_t garbage : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        // Each round checks both directions: with the word overwritten the old value still reads
        // correctly, and the helper's write after it still shows.
        word = garbage;
        EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), value);
        ASSERT_EQ(TestMachine::Finish(machine.StartHelper("reg-set HKLM SOFTWARE\\Kept Value " +
                                                          std::to_string(garbage))),
                  0u);
        value = std::to_string(garbage);
        EXPECT_EQ(OpenAndRead("SOFTWARE\\Kept", "Value"), value);
    }
}

TEST(KeptAnswers, TheInventoryFollowsTheToolsChangesAndTheScenario) {
    // On the virtual clock the sleep of 120 s below passes the scenario's 90 s mark, where
    // display0 goes absent.
    TestMachine machine{{.virtual_clock = true,
                         .overrides = "scenario:\n  - at: 90s\n    device: display0\n    set: {present: false}\n"}};
    EXPECT_TRUE(MonitorPresent());
    double before = machine.RequestsOfThisProcess();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(MonitorPresent());
    // Five repeats may cost one request in all, not one each.
    EXPECT_LE(machine.RequestsOfThisProcess() - before, 1);
    Sleep(120000);
    EXPECT_FALSE(MonitorPresent());
    // The tool's change comes after the scenario's and wins over it, in both directions.
    ASSERT_EQ(machine.ChangeDevice("display0", "present", "true"), "");
    EXPECT_TRUE(MonitorPresent());
    ASSERT_EQ(machine.ChangeDevice("display0", "present", "false"), "");
    EXPECT_FALSE(MonitorPresent());
    // Garbage in the hardware epoch: the next change still shows.
    arena::System()->hardware_epoch = 0xFFFFFFFFu;
    // Still absent: the overwritten word must not bring back an earlier "present".
    EXPECT_FALSE(MonitorPresent());
    ASSERT_EQ(machine.ChangeDevice("display0", "present", "true"), "");
    EXPECT_TRUE(MonitorPresent());
}

}  // namespace
