// Kernel objects as the real platform behaves: the 183 rule, mutex
// ownership and abandonment, PulseEvent, auto reset, waits for all.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "protocol.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Virtual time: a thread's timed wait ends only once every other thread
// waits too, so the order of events in these tests is always the same.
class Sync : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};
};

// Starts a thread that waits on `handle` and records the result.
struct Waiter {
    HANDLE thread = nullptr;
    std::atomic<DWORD> result{0xDEAD};
    HANDLE object = nullptr;
    DWORD timeout = INFINITE;

    static DWORD WINAPI Run(LPVOID self) {
        auto* waiter = static_cast<Waiter*>(self);
        waiter->result = WaitForSingleObject(waiter->object, waiter->timeout);
        return 0;
    }
    void Start(HANDLE h, DWORD ms = INFINITE) {
        object = h;
        timeout = ms;
        thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    // Waits until the thread has ended.
    void Join() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
};

// Gives started waiter threads time to block in the server.
void LetThreadsBlock() { Sleep(100); }

TEST_F(Sync, CreatingAnExistingNameAnswers183ForEveryType) {
    struct Case {
        const char* what;
        HANDLE (*create)(const char*);
    } cases[] = {
        {"event", [](const char* n) { return CreateEventA(nullptr, TRUE, FALSE, n); }},
        {"mutex", [](const char* n) { return CreateMutexA(nullptr, FALSE, n); }},
        {"semaphore", [](const char* n) { return CreateSemaphoreA(nullptr, 1, 1, n); }},
        {"mapping", [](const char* n) { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string("Object ") + c.what;
        HANDLE first = c.create(name.c_str());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(GetLastError(), 0u);
        HANDLE second = c.create(name.c_str());
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_NE(first, second);
        CloseHandle(second);
        CloseHandle(first);
        // The name goes with its last handle.
        HANDLE again = c.create(name.c_str());
        EXPECT_EQ(GetLastError(), 0u);
        CloseHandle(again);
    }
}

TEST_F(Sync, ANameOfAnotherTypeAnswers6) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "shared name");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "shared name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "shared name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "no such name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(event);
}

TEST_F(Sync, InitialOwnershipIsGrantedOnlyWhenTheMutexIsNew) {
    HANDLE mine = CreateMutexA(nullptr, TRUE, "g_miCHCIRequest");
    ASSERT_NE(mine, nullptr);
    // Another thread asking for initial ownership of the existing mutex does
    // not get it: its wait has to time out while we hold it.
    struct Probe {
        static DWORD WINAPI Run(LPVOID) {
            HANDLE m = CreateMutexA(nullptr, TRUE, "g_miCHCIRequest");
            DWORD existed = GetLastError();
            DWORD wait = WaitForSingleObject(m, 0);
            CloseHandle(m);
            return existed == ERROR_ALREADY_EXISTS && wait == WAIT_TIMEOUT ? 1 : 0;
        }
    };
    HANDLE thread = CreateThread(nullptr, 0, Probe::Run, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(ReleaseMutex(mine));
    CloseHandle(thread);
    CloseHandle(mine);
}

TEST_F(Sync, MutexRecursionAndReleaseByANonOwner) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursion count 2
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    // Owned by another thread: releasing it here fails with 288.
    struct Owner {
        static DWORD WINAPI Run(LPVOID m) {
            WaitForSingleObject(m, INFINITE);
            Sleep(INFINITE);
            return 0;
        }
    };
    HANDLE thread = CreateThread(nullptr, 0, Owner::Run, mutex, 0, nullptr);
    LetThreadsBlock();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    TerminateThread(thread, 7);
    CloseHandle(thread);
    CloseHandle(mutex);
}

TEST_F(Sync, AMutexOfAKilledProcessIsAbandonedToTheNextWaiter) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "holder ready");
    PROCESS_INFORMATION holder = machine.StartHelper("hold-mutex \"Varnel Lumora Agents Initialization\" \"holder ready\"");
    ASSERT_NE(holder.hProcess, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);

    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Varnel Lumora Agents Initialization");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    Waiter waiter;
    waiter.Start(mutex);
    LetThreadsBlock();
    EXPECT_EQ(waiter.result.load(), 0xDEADu);

    ASSERT_TRUE(TerminateProcess(holder.hProcess, 3));
    waiter.Join();
    EXPECT_EQ(waiter.result.load(), static_cast<DWORD>(WAIT_ABANDONED));
    // The waiter took ownership: its thread ended holding it, so it is
    // abandoned again, and we take it now.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(TestMachine::Finish(holder), 3u);
    CloseHandle(mutex);
    CloseHandle(ready);
}

// Killed while nobody waits, its mutex is in its slot: the next wait finds
// the owner gone.
TEST_F(Sync, AMutexOfAProcessKilledWithNoWaiterIsAbandoned) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "holder ready");
    PROCESS_INFORMATION holder = machine.StartHelper("hold-mutex \"killed alone\" \"holder ready\"");
    ASSERT_NE(holder.hProcess, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "killed alone");
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateProcess(holder.hProcess, 3));
    EXPECT_EQ(TestMachine::Finish(holder), 3u);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    CloseHandle(ready);
}

TEST_F(Sync, PulseEventWakesOnlyTheThreadsWaitingThen) {
    struct Case {
        BOOL manual;
        int woken;  // of three waiters
    } cases[] = {{TRUE, 3}, {FALSE, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        HANDLE event = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        Waiter waiters[3];
        for (auto& w : waiters) w.Start(event, 2000);
        LetThreadsBlock();
        EXPECT_TRUE(PulseEvent(event));
        for (auto& w : waiters) w.Join();
        int woken = 0;
        for (auto& w : waiters) woken += w.result.load() == WAIT_OBJECT_0;
        EXPECT_EQ(woken, c.woken);
        // Nobody waiting later sees it: the pulse left it not signalled.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    }
}

TEST_F(Sync, AnAutoResetEventReleasesOneWaiterPerSet) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Waiter waiters[2];
    for (auto& w : waiters) w.Start(event, 1000);
    LetThreadsBlock();
    SetEvent(event);
    for (auto& w : waiters) w.Join();
    EXPECT_EQ((waiters[0].result == WAIT_OBJECT_0) + (waiters[1].result == WAIT_OBJECT_0), 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // A set with no waiter stays until one wait takes it.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(Sync, WaitForAllTakesAllOrNothing) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[] = {semaphore, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // The semaphore was not taken by the failed wait.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    ReleaseSemaphore(semaphore, 1, nullptr);

    SetEvent(event);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // Wait for any answers the lowest signalled index.
    SetEvent(event);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The same object twice in a wait for all is refused.
    HANDLE twice[] = {event, event};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(event);
    CloseHandle(semaphore);
}

TEST_F(Sync, SemaphoreCountsAndItsLimit) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 2, nullptr);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(semaphore);
}

TEST_F(Sync, BadHandlesFailCleanly) {
    HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(bogus));
    EXPECT_FALSE(CloseHandle(bogus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(WaitForMultipleObjects(0, &event, FALSE, 0), WAIT_FAILED);
}

// Opening a name the process holds, and closing one of several handles,
// make no request; each handle is still its own, and a closed one is dead.
TEST_F(Sync, HandlesOfAHeldNameAreDistinctAndCloseAlone) {
    struct Case {
        const char* what;
        HANDLE (*make)(const char*);
        HANDLE (*again)(const char*);
        bool (*use)(HANDLE);
    } cases[] = {
        {"event, created again", [](const char* n) { return CreateEventA(nullptr, TRUE, FALSE, n); },
         [](const char* n) { return CreateEventA(nullptr, TRUE, FALSE, n); }, [](HANDLE h) { return !!SetEvent(h); }},
        {"event, opened", [](const char* n) { return CreateEventA(nullptr, TRUE, FALSE, n); },
         [](const char* n) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, n); }, [](HANDLE h) { return !!SetEvent(h); }},
        {"mutex, created again", [](const char* n) { return CreateMutexA(nullptr, FALSE, n); },
         [](const char* n) { return CreateMutexA(nullptr, TRUE, n); },
         [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h); }},
        {"mutex, opened", [](const char* n) { return CreateMutexA(nullptr, FALSE, n); },
         [](const char* n) { return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, n); },
         [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h); }},
        {"semaphore, created again", [](const char* n) { return CreateSemaphoreA(nullptr, 0, 9, n); },
         [](const char* n) { return CreateSemaphoreA(nullptr, 0, 9, n); },
         [](HANDLE h) { return !!ReleaseSemaphore(h, 1, nullptr); }},
        {"semaphore, opened", [](const char* n) { return CreateSemaphoreA(nullptr, 0, 9, n); },
         [](const char* n) { return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, n); },
         [](HANDLE h) { return !!ReleaseSemaphore(h, 1, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE first = c.make("held name");
        ASSERT_NE(first, nullptr);
        double before = machine.RequestsOfThisProcess();
        HANDLE second = c.again("held name");
        HANDLE third = c.again("held name");
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(first != second && second != third && first != third);
        EXPECT_TRUE(CloseHandle(first));
        EXPECT_EQ(machine.RequestsOfThisProcess(), before);
        EXPECT_FALSE(c.use(first));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(CloseHandle(first));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_TRUE(c.use(second));
        EXPECT_TRUE(CloseHandle(second));
        EXPECT_TRUE(c.use(third));
        EXPECT_TRUE(CloseHandle(third));
        // The name goes with its last handle.
        HANDLE again = c.make("held name");
        EXPECT_EQ(GetLastError(), 0u);
        CloseHandle(again);
    }
}

// The library's requests nest: the cycle inside one that owns the mutex
// makes no request, and the mutex is free only after the last release.
TEST_F(Sync, AThreadTakesAMutexItOwnsAgainWithoutTheServer) {
    HANDLE outer = CreateMutexA(nullptr, TRUE, "nested");
    ASSERT_EQ(GetLastError(), 0u);
    double before = machine.RequestsOfThisProcess();
    HANDLE inner[3];
    for (HANDLE& h : inner) {
        h = CreateMutexA(nullptr, TRUE, "nested");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    }
    for (HANDLE h : inner) {
        EXPECT_TRUE(ReleaseMutex(h));
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(machine.RequestsOfThisProcess(), before);
    EXPECT_EQ(testing_machine::OtherThreadTakes("nested"), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(outer));
    EXPECT_FALSE(ReleaseMutex(outer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(testing_machine::OtherThreadTakes("nested"), WAIT_OBJECT_0);
    CloseHandle(outer);
}

// The library's cycle on a name nobody else holds: the last close parks the
// mutex, so the next cycle is a new mutex again without a request, and a
// parked mutex is gone for whoever looks for the name: the process itself,
// the tool, another process opening or creating it.
TEST_F(Sync, AMutexParkedAtItsLastCloseIsGoneForEveryone) {
    auto cycle = [] {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, "parked");
        DWORD error = GetLastError();
        bool ours = testing_machine::OtherThreadTakes("parked") == WAIT_TIMEOUT;
        bool released = ReleaseMutex(mutex) != FALSE;
        CloseHandle(mutex);
        return error == 0 && ours && released;
    };
    auto listed = [this] {
        std::string text;
        machine.Tool(static_cast<int>(proto::Code::ListObjects), "", text);
        return text.find("mutex parked") != std::string::npos;
    };
    struct Case {
        const char* who;
        std::function<bool()> finds_nothing;
    } cases[] = {
        {"this process opening it",
         [] { return OpenMutexA(SYNCHRONIZE, FALSE, "parked") == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND; }},
        {"the tool", [&] { return !listed(); }},
        {"another process opening it", [this] { return TestMachine::Finish(machine.StartHelper("open-mutex parked")) == ERROR_FILE_NOT_FOUND; }},
        {"another process creating it", [this] { return TestMachine::Finish(machine.StartHelper("create-mutex parked")) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_TRUE(cycle());
        double before = machine.RequestsOfThisProcess();
        HANDLE mutex = CreateMutexA(nullptr, TRUE, "parked");
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_TRUE(CloseHandle(mutex));
        EXPECT_EQ(machine.RequestsOfThisProcess(), before);
        EXPECT_TRUE(c.finds_nothing());
        EXPECT_FALSE(listed());
        // Whoever looked, the next creation is a new mutex, ours.
        EXPECT_TRUE(cycle());
    }
}

// The mutex of a name made again after its last close is new: free when
// created without ownership, and never abandoned, whether the last close
// parked it or (its owner ended holding it in its slot) closed it.
TEST_F(Sync, AMutexMadeAgainAfterItsLastCloseIsNew) {
    struct Abandon {
        static DWORD WINAPI Run(LPVOID) {
            HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "made again");
            WaitForSingleObject(mutex, INFINITE);
            CloseHandle(mutex);
            return 0;  // ends owning it
        }
    };
    for (bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "abandoned" : "free");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "made again");
        if (abandoned) {
            HANDLE thread = CreateThread(nullptr, 0, Abandon::Run, nullptr, 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        EXPECT_TRUE(CloseHandle(mutex));
        mutex = CreateMutexA(nullptr, FALSE, "made again");
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(testing_machine::OtherThreadTakes("made again"), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

// A name another process holds too is not parked: it lives on for that
// process, and creating it again answers 183 and waits like any creation.
TEST_F(Sync, AMutexAnotherProcessHoldsLivesOnAfterOurLastClose) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "holder ready");
    PROCESS_INFORMATION holder = machine.StartHelper("hold-mutex \"held elsewhere\" \"holder ready\"");
    ASSERT_NE(holder.hProcess, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "held elsewhere");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(mutex));
    mutex = CreateMutexA(nullptr, TRUE, "held elsewhere");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateProcess(holder.hProcess, 3));
    EXPECT_EQ(TestMachine::Finish(holder), 3u);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    CloseHandle(ready);
}

// A thread that took its mutex again and ends, or is ended, abandons it.
TEST_F(Sync, AMutexTakenAgainIsAbandonedWithItsThread) {
    struct Holder {
        static DWORD WINAPI Run(LPVOID terminate) {
            HANDLE outer = CreateMutexA(nullptr, TRUE, "taken again");
            HANDLE inner = CreateMutexA(nullptr, TRUE, "taken again");
            WaitForSingleObject(inner, INFINITE);
            if (terminate != nullptr) Sleep(INFINITE);
            (void)outer;
            return 0;
        }
    };
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "terminated" : "ended");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "taken again");
        HANDLE thread = CreateThread(nullptr, 0, Holder::Run, terminate ? mutex : nullptr, 0, nullptr);
        if (terminate) {
            LetThreadsBlock();
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
            TerminateThread(thread, 7);
        }
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_FALSE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

// A handle the process holds under no name it knows (a duplicate) releases
// the same mutex: the takings the thread kept count first.
TEST_F(Sync, DuplicatesOfANamedHandleKeepItsCountAndItsOthers) {
    HANDLE self = GetCurrentProcess();
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "duplicated");
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(self, mutex, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(ReleaseMutex(copy));
    EXPECT_EQ(testing_machine::OtherThreadTakes("duplicated"), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(testing_machine::OtherThreadTakes("duplicated"), WAIT_OBJECT_0);
    EXPECT_FALSE(ReleaseMutex(copy));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    // Closing the source with the duplicate leaves the name's other handles.
    HANDLE other = CreateMutexA(nullptr, FALSE, "duplicated");
    HANDLE moved = nullptr;
    ASSERT_TRUE(DuplicateHandle(self, mutex, self, &moved, 0, FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(mutex));
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(other));
    EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(moved));
    for (HANDLE h : {copy, other, moved}) EXPECT_TRUE(CloseHandle(h));
}

// On Windows NT a handle without SYNCHRONIZE cannot wait, even on a mutex
// the thread owns.
TEST(SyncNt, AHandleWithoutSynchronizeCannotTakeAnOwnedMutexAgain) {
    TestMachine machine{{.personality = "nt4", .virtual_clock = true}};
    HANDLE owner = CreateMutexA(nullptr, TRUE, "no synchronize");
    HANDLE modify = OpenMutexA(MUTEX_MODIFY_STATE, FALSE, "no synchronize");
    ASSERT_NE(modify, nullptr);
    EXPECT_EQ(WaitForSingleObject(modify, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(ReleaseMutex(owner));
    EXPECT_FALSE(ReleaseMutex(owner));
    CloseHandle(modify);
    CloseHandle(owner);
}

// On NT the fast paths check what the server checks: a handle without the
// right an operation needs is refused, set or not, counted or not.
TEST(SyncNt, NamedEventsAndSemaphoresRefuseWhatTheirHandlesDoNotGrant) {
    TestMachine machine{{.personality = "nt4", .virtual_clock = true}};
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "rights event");
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 2, "rights semaphore");
    struct Case {
        const char* what;
        std::function<bool()> refused;
    } cases[] = {
        {"waiting on a set event without SYNCHRONIZE",
         [] { return WaitForSingleObject(OpenEventA(EVENT_MODIFY_STATE, FALSE, "rights event"), 0) == WAIT_FAILED; }},
        {"setting an event without EVENT_MODIFY_STATE",
         [] { return !SetEvent(OpenEventA(SYNCHRONIZE, FALSE, "rights event")); }},
        {"resetting it", [] { return !ResetEvent(OpenEventA(SYNCHRONIZE, FALSE, "rights event")); }},
        {"waiting on a counted semaphore without SYNCHRONIZE",
         [] {
             return WaitForSingleObject(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "rights semaphore"), 0) ==
                    WAIT_FAILED;
         }},
        {"releasing a semaphore without SEMAPHORE_MODIFY_STATE",
         [] { return !ReleaseSemaphore(OpenSemaphoreA(SYNCHRONIZE, FALSE, "rights semaphore"), 1, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.refused());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // Nothing refused changed them.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 1);
    CloseHandle(event);
    CloseHandle(semaphore);
}

// With nobody waiting, a named event or semaphore is set, reset, taken and
// released in its slot, without a request, and every other thread, process
// and the tool see the state the server would have.
TEST_F(Sync, NamedEventsAndSemaphoresWithNobodyWaitingNeedNoRequest) {
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, "fast manual");
    HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, "fast auto");
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 3, "fast semaphore");
    auto listing = [this] {
        std::string text;
        machine.Tool(static_cast<int>(proto::Code::ListObjects), "", text);
        return text;
    };
    auto other = [](HANDLE h) {
        DWORD got = 0xDEAD;
        std::thread([&] { got = WaitForSingleObject(h, 0); }).join();
        return got;
    };
    ASSERT_NE(listing().find("semaphore fast semaphore 1/3"), std::string::npos);
    struct Case {
        const char* what;
        std::function<bool()> step;
        const char* listed;
    } cases[] = {
        {"set a manual event", [&] { return SetEvent(manual) && WaitForSingleObject(manual, 0) == WAIT_OBJECT_0; },
         "event fast manual manual set"},
        {"a manual event stays set", [&] { return WaitForSingleObject(manual, INFINITE) == WAIT_OBJECT_0; },
         "event fast manual manual set"},
        {"reset it", [&] { return ResetEvent(manual) && WaitForSingleObject(manual, 0) == WAIT_TIMEOUT; },
         "event fast manual manual\n"},
        {"pulse it with nobody waiting", [&] { return SetEvent(manual) && PulseEvent(manual); },
         "event fast manual manual\n"},
        {"set an auto event", [&] { return !!SetEvent(automatic); }, "event fast auto auto set"},
        {"taking it resets it",
         [&] { return WaitForSingleObject(automatic, INFINITE) == WAIT_OBJECT_0 && WaitForSingleObject(automatic, 0) == WAIT_TIMEOUT; },
         "event fast auto auto\n"},
        {"take the semaphore's count", [&] { return WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0; },
         "semaphore fast semaphore 0/3"},
        {"an empty semaphore does not wait at 0", [&] { return WaitForSingleObject(semaphore, 0) == WAIT_TIMEOUT; },
         "semaphore fast semaphore 0/3"},
        {"release it", [&] {
             LONG previous = -1;
             return ReleaseSemaphore(semaphore, 2, &previous) && previous == 0;
         }, "semaphore fast semaphore 2/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double before = machine.RequestsOfThisProcess();
        EXPECT_TRUE(c.step());
        EXPECT_EQ(machine.RequestsOfThisProcess(), before);
        EXPECT_NE(listing().find(c.listed), std::string::npos) << listing();
    }
    // Beyond the maximum is the server's to refuse; then another thread
    // takes what is left and finds the auto event unset.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(other(semaphore), WAIT_OBJECT_0);
    EXPECT_EQ(other(semaphore), WAIT_OBJECT_0);
    EXPECT_EQ(other(semaphore), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(other(automatic), static_cast<DWORD>(WAIT_TIMEOUT));
    for (HANDLE h : {manual, automatic, semaphore}) CloseHandle(h);
}

// A waiter blocked in the server holds the object there: the set or the
// release that would satisfy it goes to the server and wakes it, and an
// auto-reset event or a count it took is gone for the next.
TEST_F(Sync, ANamedEventOrSemaphoreWakesItsWaiter) {
    struct Case {
        const char* what;
        HANDLE object;
        std::function<BOOL(HANDLE)> give;
    } cases[] = {
        {"auto event", CreateEventA(nullptr, FALSE, FALSE, "woken auto"), [](HANDLE h) { return SetEvent(h); }},
        {"semaphore", CreateSemaphoreA(nullptr, 0, 1, "woken semaphore"),
         [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Waiter waiter;
        waiter.Start(c.object, 5000);
        LetThreadsBlock();
        double before = machine.RequestsOfThisProcess();
        EXPECT_TRUE(c.give(c.object));
        waiter.Join();
        EXPECT_GT(machine.RequestsOfThisProcess(), before);
        EXPECT_EQ(waiter.result.load(), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(c.object, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(c.object);
    }
}

TEST_F(Sync, AContendedCriticalSectionWaits) {
    static CRITICAL_SECTION section;
    static int counter = 0;
    InitializeCriticalSection(&section);
    struct Worker {
        static DWORD WINAPI Run(LPVOID) {
            for (int i = 0; i < 2000; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);  // recursion
                int seen = counter;
                if (i % 100 == 0) Sleep(1);
                counter = seen + 1;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
            return 0;
        }
    };
    HANDLE threads[3];
    for (auto& t : threads) t = CreateThread(nullptr, 0, Worker::Run, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(counter, 6000);
    for (auto& t : threads) CloseHandle(t);
    DeleteCriticalSection(&section);
}

}  // namespace
