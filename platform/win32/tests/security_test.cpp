// Who may open a named object: on Windows NT its creator's account, the
// system account and administrators, or everyone under a NULL DACL; on
// Windows 9x everyone.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// One row of the table: an account creates a named event, with or without a NULL DACL, and another
// account opens it. The row is independent of the others, since the test builds a new machine for
// each.
struct Case {
    const char* what;
    const char* personality;
    // Becomes Options::user_is_admin, so it describes the logged-on user, the account this test
    // process runs as. It says nothing about the helper's account.
    bool user_is_admin;
    // "test" makes this process the creator and sends the opener's side to the helper. With
    // another value the roles swap: the helper creates under that account and this process opens.
    const char* creator;  // account of the process that creates the event
    bool null_dacl;
    // Read only when creator is "test". In the other rows the opener is this process whatever
    // stands here, so those rows say "test".
    const char* opener;   // "test": this process, the logged-on user; else the helper's account
    DWORD expected;       // 0 opened, else the error
};

// The second and third rows differ only in null_dacl, and the second and fourth only in
// user_is_admin, so each pair shows that one thing alone turns ERROR_ACCESS_DENIED into success.
const Case kCases[] = {
    {"NT: the system account opens a user's event", "nt4", false, "test", false, "system", 0},
    {"NT: a plain user is denied the system's event", "nt4", false, "system", false, "test", ERROR_ACCESS_DENIED},
    {"NT: a NULL DACL opens it to the plain user", "nt4", false, "system", true, "test", 0},
    {"NT: an administrator opens the system's event", "nt4", true, "system", false, "test", 0},
    {"NT: another process of the user opens the user's event", "nt4", false, "test", false, "user", 0},
    {"9x: no security at all", "windows98", false, "system", false, "test", 0},
};

TEST(Security, OpeningANamedObject) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Options options;
        options.personality = c.personality;
        options.user_is_admin = c.user_is_admin;
        TestMachine machine(options);
        // The events the helper signals are open to everyone.
        SECURITY_DESCRIPTOR sd;
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        // The DACL is marked present (TRUE) but is null, which grants everyone all access. Passing
        // no security attributes would instead give the creator's default DACL, and a helper under
        // another account could then be refused.
        SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
        SECURITY_ATTRIBUTES everyone{sizeof everyone, &sd, FALSE};
        // Both events are manual-reset, so a signal set before the other side waits is not lost.
        // They must exist before the helper starts, because it gets only their names.
        HANDLE ready = CreateEventA(&everyone, TRUE, FALSE, "ready");
        HANDLE done = CreateEventA(&everyone, TRUE, FALSE, "done");

        // The side that is not this process has to run under another account, so it goes to the
        // helper program. Which side that is depends on the creator.
        if (std::string(c.creator) == "test") {
            HANDLE event = CreateEventA(c.null_dacl ? &everyone : nullptr, TRUE, FALSE, "VrnOnDeviceChangeEventName");
            ASSERT_NE(event, nullptr);
            // The helper's result is compared directly with the expected error, 0 meaning that it
            // opened the event. Our own handle stays open during the call; without it the name
            // would vanish and there would be nothing to open.
            EXPECT_EQ(static_cast<DWORD>(machine.RunExternal({"open-event", "VrnOnDeviceChangeEventName"}, c.opener)),
                      c.expected);
            CloseHandle(event);
        } else {
            // The creator keeps its event until we say done.
            struct Run {
                // Both pointers refer to locals of this loop pass. They stay valid because the
                // pass waits for the thread to end before it leaves this block.
                TestMachine* machine;
                const Case* c;
                // Static, because CreateThread takes a plain function and one pointer. The
                // helper's result becomes the thread's exit code, which is how it gets back to the
                // test.
                static DWORD WINAPI Go(LPVOID self) {
                    auto* run = static_cast<Run*>(self);
                    return static_cast<DWORD>(run->machine->RunExternal(
                        {"create-event", "VrnOnDeviceChangeEventName", run->c->null_dacl ? "1" : "0", "ready", "done"},
                        run->c->creator));
                }
            } run{&machine, &c};
            // RunExternal gives its result only when the helper is through, and the helper waits
            // for "done". Called on this thread it would never let the test reach SetEvent(done).
            HANDLE creator = CreateThread(nullptr, 0, Run::Go, &run, 0, nullptr);
            // Opening before the helper has created the event would fail for want of the name, not
            // for want of rights. The limit of 10 seconds turns a helper that never got that far
            // into a failed test.
            ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
            HANDLE opened = OpenEventA(SYNCHRONIZE, FALSE, "VrnOnDeviceChangeEventName");
            // GetLastError counts only after a failed open, as a success need not clear it. It has
            // to be read before another call can change it.
            EXPECT_EQ(opened != nullptr ? 0 : GetLastError(), c.expected);
            // CreateEvent of an existing name is an open too, with the same answer.
            HANDLE created = CreateEventA(nullptr, TRUE, FALSE, "VrnOnDeviceChangeEventName");
            // A successful create of an existing name leaves ERROR_ALREADY_EXISTS behind, so the
            // null check must come first here too: a valid handle counts as 0.
            EXPECT_EQ(created != nullptr ? 0 : GetLastError(), c.expected);
            if (opened) CloseHandle(opened);
            if (created) CloseHandle(created);
            // Signalled before the wait below; the other way round, the thread would wait for the
            // helper, the helper for "done", and the test for the thread.
            SetEvent(done);
            WaitForSingleObject(creator, INFINITE);
            // Starts at 1 so that a failed GetExitCodeThread cannot pass for a helper that ended
            // with 0.
            DWORD code = 1;
            GetExitCodeThread(creator, &code);
            EXPECT_EQ(code, 0u);
            CloseHandle(creator);
        }
        CloseHandle(done);
        CloseHandle(ready);
    }
}

// Each row opens an existing object with one access mask and then tries the handle: a wait shows
// SYNCHRONIZE, a set or release shows the right to modify. The same rows run on both
// personalities; on Windows 9x both attempts count as permitted whatever the row says.
TEST(Security, GenericRightsMapToEachObjectTypesOwn) {
    enum Kind { kEvent, kMutex, kSemaphore };
    struct Row {
        const char* what;
        Kind kind;
        DWORD access;
        bool may_wait;    // SYNCHRONIZE
        bool may_modify;  // SetEvent, ReleaseSemaphore
    } rows[] = {
        {"event GENERIC_EXECUTE", kEvent, GENERIC_EXECUTE, true, false},
        {"event GENERIC_WRITE", kEvent, GENERIC_WRITE, false, true},
        {"event GENERIC_READ", kEvent, GENERIC_READ, false, false},
        {"event GENERIC_ALL", kEvent, GENERIC_ALL, true, true},
        {"event MAXIMUM_ALLOWED", kEvent, MAXIMUM_ALLOWED, true, true},
        {"event EVENT_MODIFY_STATE", kEvent, EVENT_MODIFY_STATE, false, true},
        {"mutex GENERIC_EXECUTE", kMutex, GENERIC_EXECUTE, true, false},
        {"mutex GENERIC_READ", kMutex, GENERIC_READ, false, false},
        {"semaphore GENERIC_EXECUTE", kSemaphore, GENERIC_EXECUTE, true, false},
        {"semaphore GENERIC_WRITE", kSemaphore, GENERIC_WRITE, false, true},
    };
    for (const char* personality : {"nt4", "windows98"}) {
        TestMachine machine{{.personality = personality}};
        bool nt = std::string(personality) == "nt4";
        // Manual-reset and signalled from the start, so a permitted wait returns at once and uses
        // nothing up. The rows can therefore share one event.
        HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "Rights event");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "Rights mutex");
        // Created full, 100 of 100. A permitted release then fails for the count and a forbidden
        // one for the rights, and the two errors tell them apart.
        HANDLE semaphore = CreateSemaphoreA(nullptr, 100, 100, "Rights semaphore");
        ASSERT_TRUE(event && mutex && semaphore);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(personality) + " " + row.what);
            // Opening by name gives a second handle that carries only the row's access. The
            // handles from the Create calls keep full rights and are used below to put things
            // back.
            HANDLE h = row.kind == kEvent   ? OpenEventA(row.access, FALSE, "Rights event")
                       : row.kind == kMutex ? OpenMutexA(row.access, FALSE, "Rights mutex")
                                            : OpenSemaphoreA(row.access, FALSE, "Rights semaphore");
            ASSERT_NE(h, nullptr);
            // Windows 9x checks no rights.
            bool may_wait = row.may_wait || !nt;
            // A successful wait does not reset the last error, so it is cleared first; otherwise
            // the 0 expected below could be spoiled by an earlier row.
            SetLastError(0);
            DWORD waited = WaitForSingleObject(h, 0);
            EXPECT_EQ(waited, may_wait ? WAIT_OBJECT_0 : WAIT_FAILED);
            EXPECT_EQ(GetLastError(), may_wait ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED));
            // Released through the creator's handle, so giving the mutex back does not depend on
            // the rights under test.
            if (row.kind == kMutex && waited == WAIT_OBJECT_0) ReleaseMutex(mutex);
            // The permitted wait took the count from 100 to 99. Without this release the attempt
            // below would succeed and bring it back to 100, instead of failing with
            // ERROR_TOO_MANY_POSTS.
            if (row.kind == kSemaphore && waited == WAIT_OBJECT_0) ReleaseSemaphore(semaphore, 1, nullptr);
            if (row.kind != kMutex) {
                bool may_modify = row.may_modify || !nt;
                SetLastError(0);
                BOOL modified = row.kind == kEvent ? SetEvent(h) : ReleaseSemaphore(h, 1, nullptr);
                // For a semaphore the call is expected to fail in every row, since the count is
                // full. Only its error, checked below, shows whether the right was there.
                EXPECT_EQ(modified != FALSE, may_modify && row.kind == kEvent) << "modify";
                if (row.kind == kEvent) {
                    EXPECT_EQ(GetLastError(), may_modify ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED));
                } else {
                    // The semaphore is full: a release allowed answers
                    // ERROR_TOO_MANY_POSTS, one not allowed 5.
                    EXPECT_EQ(GetLastError(), may_modify ? static_cast<DWORD>(ERROR_TOO_MANY_POSTS)
                                                         : static_cast<DWORD>(ERROR_ACCESS_DENIED));
                }
            }
            CloseHandle(h);
        }
        CloseHandle(semaphore);
        CloseHandle(mutex);
        CloseHandle(event);
    }
}

}  // namespace
