// Windows and messages across threads and processes: broadcasts, sends that
// wait for their answer, sends crossing each other, destruction and timers.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Checks windows and messages between threads and processes on a machine with a virtual clock.
// Helper processes with a listener window play the foreign side, driven by messages registered by
// name; where a test needs window procedures of its own, worker threads of the test process take
// that part. Procedures and timer callbacks report through globals, which a test may read once the
// message or the thread concerned is done. Since virtual time moves on when all threads wait,
// timers and time-outs can be compared to the exact millisecond.
class Windows : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};

    // Starts a listener window in a process of its own and waits until it exists.
    PROCESS_INFORMATION StartListener(const std::string& title) {
        // The event's name comes from the title, so two listeners alive at once need different
        // titles. The event is made before the helper starts and is a manual reset one, so a
        // helper that is ready early is not missed.
        std::string ready = title + " ready";
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
        // Both names are quoted because they may hold spaces, as "Old title" does.
        PROCESS_INFORMATION info = machine.StartHelper("listen \"" + title + "\" \"" + ready + "\"");
        EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
        CloseHandle(event);
        return info;
    }
};

UINT Registered(const char* text) { return RegisterWindowMessageA(text); }

// A window class of the test process whose procedure is `proc`.
HWND MakeWindow(WNDPROC proc, const char* title = "", HWND parent = nullptr, DWORD style = 0) {
    // Each window gets a class of its own, as a class name can be registered once and each window
    // may want another procedure. The counter has no lock: Worker::Start returns after the
    // worker's window is made, so calls from two threads do not overlap, and new tests have to
    // keep to that.
    static int classes = 0;
    std::string name = "TestWindow" + std::to_string(++classes);
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name.c_str();
    if (RegisterClassA(&wc) == 0) return nullptr;
    return CreateWindowExA(0, name.c_str(), title, style, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
}

TEST_F(Windows, ARegisteredMessageHasOneNumberOnTheMachine) {
    UINT number = Registered("Test Message");
    // Registered messages take their numbers from 0xC000 to 0xFFFF, above those a program chooses
    // for itself.
    EXPECT_GE(number, 0xC000u);
    // The text is compared without regard to case, here and in the other process below.
    EXPECT_EQ(Registered("TEST MESSAGE"), number);
    EXPECT_NE(Registered("Another message"), number);
    // The helper ends with the number it was given as its exit code, which shows that both
    // processes share one table.
    EXPECT_EQ(TestMachine::Finish(machine.StartHelper("register \"test message\"")), number);
    EXPECT_EQ(Registered(""), 0u);
}

TEST_F(Windows, APostedBroadcastReachesTheWindowsOfTwoOtherProcesses) {
    PROCESS_INFORMATION a = StartListener("Listener A");
    PROCESS_INFORMATION b = StartListener("Listener B");
    // Class and title are written in another case than the listener's to show that the search
    // ignores it.
    HWND window_a = FindWindowA("testlistener", "LISTENER A");
    ASSERT_NE(window_a, nullptr);
    DWORD process = 0;
    EXPECT_NE(GetWindowThreadProcessId(window_a, &process), 0u);
    EXPECT_EQ(process, a.dwProcessId);
    EXPECT_FALSE(IsWindowVisible(window_a));

    // The listener takes wparam as its exit code. The post returns at once; the waits in Finish
    // show that both processes got the message.
    ASSERT_TRUE(PostMessageA(HWND_BROADCAST, Registered("test: quit with"), 42, 0));
    EXPECT_EQ(TestMachine::Finish(a), 42u);
    EXPECT_EQ(TestMachine::Finish(b), 42u);
    // Their windows went with their threads.
    EXPECT_FALSE(IsWindow(window_a));
    EXPECT_EQ(FindWindowA("TestListener", nullptr), nullptr);
}

TEST_F(Windows, ASentBroadcastReturnsOnlyAfterASlowWindowHasAnswered) {
    PROCESS_INFORMATION slow = StartListener("Slow");
    // Opened before the send, so that the state the listener gives it is still there to be read
    // with a zero wait afterwards.
    HANDLE answered = CreateEventA(nullptr, TRUE, FALSE, "Slow answered");
    DWORD start = GetTickCount();
    // The wparam is the time in milliseconds the listener spends before it answers.
    SendMessageA(HWND_BROADCAST, Registered("test: slow"), 5000, 0);
    EXPECT_GE(GetTickCount() - start, 5000u);
    EXPECT_EQ(WaitForSingleObject(answered, 0), WAIT_OBJECT_0);
    // A send to the one window answers its result.
    EXPECT_EQ(SendMessageA(FindWindowA(nullptr, "Slow"), Registered("test: slow"), 10, 0), 7);
    PostMessageA(HWND_BROADCAST, Registered("test: quit with"), 0, 0);
    EXPECT_EQ(TestMachine::Finish(slow), 0u);
    CloseHandle(answered);
}

TEST_F(Windows, ASendToAHungWindowTimesOutAndOneToAWindowThatDiesAnswersZero) {
    PROCESS_INFORMATION listener = StartListener("Hung");
    HWND hwnd = FindWindowA(nullptr, "Hung");
    // A mark: a send that times out must leave the result as it was.
    DWORD_PTR result = 99;
    // The listener stays busy for 60000 ms and the sender gives up after 100, so the time-out
    // comes while the message is still being handled.
    EXPECT_EQ(SendMessageTimeoutA(hwnd, Registered("test: slow"), 60000, 0, SMTO_NORMAL, 100, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(result, 99u);
    // The listener ends inside the next send: the sender is let go with 0.
    EXPECT_EQ(SendMessageA(hwnd, Registered("test: die"), 0, 0), 0);
    // The listener's own exit code on this message, so it ended itself and was not stopped from
    // outside.
    EXPECT_EQ(TestMachine::Finish(listener), 3u);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(Windows, TextIsCopiedAcrossProcesses) {
    PROCESS_INFORMATION listener = StartListener("Old title");
    HWND hwnd = FindWindowA(nullptr, "Old title");
    ASSERT_TRUE(SetWindowTextA(hwnd, "New title"));
    char buffer[32] = {};
    // The length does not count the terminator: "New title" has 9 characters.
    EXPECT_EQ(GetWindowTextA(hwnd, buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "New title");
    // The window's own answer, cut to the buffer.
    char small[4] = {'x', 'x', 'x', 'x'};
    // The listener answers in its own process and the text is carried back into this buffer. Of
    // its 4 bytes one is the terminator, which leaves 3 characters.
    EXPECT_EQ(SendMessageA(hwnd, WM_GETTEXT, sizeof small, reinterpret_cast<LPARAM>(small)), 3);
    EXPECT_STREQ(small, "New");
    EXPECT_EQ(FindWindowA("TestListener", "new TITLE"), hwnd);
    SendMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(TestMachine::Finish(listener), 0u);
}

// ---- two threads of the test process -------------------------------------

HWND g_main_window = nullptr;

// Answers ten times the wparam, so a result shows which procedure ran and with what: 4 gives 40, 5
// gives 50.
LRESULT CALLBACK MainProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_USER + 2) return static_cast<LRESULT>(wparam * 10);
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Sends back to the thread that is waiting for it, then adds 1: a wparam of 4 comes back as 4 * 10
// + 1 = 41.
LRESULT CALLBACK WorkerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Answers with what the main thread's window answers to it, while the
    // main thread still waits for this answer.
    if (message == WM_USER + 1) return SendMessageA(g_main_window, WM_USER + 2, wparam, 0) + 1;
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// A second thread with a window and a message loop. After Start, `window` and `id` may be read; to
// end it, post WM_QUIT to `id` and call Join, and after that read `quit_code`. The thread works on
// this object through a pointer, so the object must stay alive until Join returns.
struct Worker {
    HWND window = nullptr;
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    DWORD id = 0;
    WPARAM quit_code = 0;
    // Called on the worker thread, because a window belongs to the thread that creates it and its
    // messages are handled there.
    HWND (*make)() = nullptr;
    bool filter_on_window = false;

    static DWORD WINAPI Run(LPVOID self) {
        auto* w = static_cast<Worker*>(self);
        w->window = w->make();
        SetEvent(w->ready);
        MSG msg;
        while (GetMessageA(&msg, w->filter_on_window ? w->window : nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        // GetMessageA returns 0 for WM_QUIT but still fills in the message, so wParam holds the
        // code that was posted.
        w->quit_code = msg.wParam;
        return 0;
    }
    void Start(HWND (*maker)(), bool filter = false) {
        // The thread reads both fields as soon as it runs, so they are set before it is created.
        make = maker;
        filter_on_window = filter;
        thread = CreateThread(nullptr, 0, Run, this, 0, &id);
        WaitForSingleObject(ready, INFINITE);
    }
    // Waits without limit, so WM_QUIT must have been posted to the thread before.
    void Join() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(ready);
    }
};

TEST_F(Windows, ACrossThreadSendIsHandledWhileTheSenderItselfReceivesASend) {
    g_main_window = MakeWindow(MainProc);
    Worker worker;
    worker.Start([] { return MakeWindow(WorkerProc); });
    // While it waits for this answer the main thread has to run MainProc for the worker's own
    // send. If it did not, each thread would wait for the other.
    EXPECT_EQ(SendMessageA(worker.window, WM_USER + 1, 4, 0), 41);
    // A send to a window of the sender's own thread runs at once.
    EXPECT_EQ(SendMessageA(g_main_window, WM_USER + 2, 3, 0), 30);
    PostThreadMessageA(worker.id, WM_QUIT, 0, 0);
    worker.Join();
    // The worker never destroyed its window; the end of the thread did.
    EXPECT_FALSE(IsWindow(worker.window));
    DestroyWindow(g_main_window);
}

TEST_F(Windows, WmQuitPostedToAThreadEndsALoopThatFiltersOnItsWindow) {
    Worker worker;
    worker.Start([] { return MakeWindow(DefWindowProcA); }, true);
    // WM_QUIT belongs to the thread and to no window, so it must get past the loop's window
    // filter. If it were held back, Join would not return.
    ASSERT_TRUE(PostThreadMessageA(worker.id, WM_QUIT, 9, 0));
    worker.Join();
    EXPECT_EQ(worker.quit_code, 9u);
}

TEST_F(Windows, WmQuitPostedToAWindowThatIsThenDestroyedIsKeptForNoWindow) {
    HWND hwnd = MakeWindow(DefWindowProcA, "Going");
    ASSERT_TRUE(PostMessageA(hwnd, WM_USER, 1, 0));
    ASSERT_TRUE(PostMessageA(hwnd, WM_QUIT, 3, 0));
    // Takes the queued WM_USER away with the window, while the WM_QUIT stays and loses its window
    // handle.
    ASSERT_TRUE(DestroyWindow(hwnd));
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit stays, the other message goes";
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.wParam, 3u);
    // The quit was the last message, and it comes just once.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

struct Search {
    HWND wanted;
    bool found;
};

// Goes on after a match as well, so the enumeration runs to its end.
BOOL CALLBACK FindInEnumeration(HWND hwnd, LPARAM lparam) {
    auto* search = reinterpret_cast<Search*>(lparam);
    if (hwnd == search->wanted) search->found = true;
    return TRUE;
}

TEST_F(Windows, TheDesktopAsParentMakesATopLevelWindow) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "OnTheDesktop";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND hwnd = CreateWindowExA(0, "OnTheDesktop", "Top", WS_POPUP, 0, 0, 10, 10, GetDesktopWindow(), nullptr,
                                nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr) << GetLastError();
    // The desktop as parent counts as no parent, and the window is listed among the top-level
    // ones.
    EXPECT_EQ(GetParent(hwnd), nullptr);
    Search search{hwnd, false};
    EnumWindows(FindInEnumeration, reinterpret_cast<LPARAM>(&search));
    EXPECT_TRUE(search.found) << "one of the top-level windows";
    EXPECT_TRUE(DestroyWindow(hwnd));
}

std::vector<std::string> g_events;
// RecordingProc tells the windows apart by these handles. They are set when creation returns, so
// messages during creation would be "?"; that does no harm, as the procedure records destruction
// alone.
HWND g_parent, g_child, g_owned;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    const char* who = hwnd == g_parent ? "parent" : hwnd == g_child ? "child" : hwnd == g_owned ? "owned" : "?";
    if (message == WM_DESTROY) g_events.push_back(std::string("destroy ") + who);
    if (message == WM_NCDESTROY) g_events.push_back(std::string("ncdestroy ") + who);
    // The quit waits in the queue until the destruction, which runs inside the dispatch of
    // WM_CLOSE, is over. That is why the later entries are still recorded.
    if (message == WM_DESTROY && hwnd == g_parent) PostQuitMessage(5);
    // Here WM_CLOSE becomes a DestroyWindow of the window.
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

TEST_F(Windows, WmCloseDestroysOwnedWindowsThenTheTreeAndEndsTheLoop) {
    g_events.clear();
    g_parent = MakeWindow(RecordingProc, "Parent");
    g_child = MakeWindow(RecordingProc, "Child", g_parent, WS_CHILD);
    // Without WS_CHILD the same argument names an owner and not a parent; GetParent answers it
    // here too.
    g_owned = MakeWindow(RecordingProc, "Owned", g_parent);
    ASSERT_NE(g_child, nullptr);
    EXPECT_EQ(GetParent(g_child), g_parent);
    EXPECT_EQ(GetParent(g_owned), g_parent);

    ASSERT_TRUE(PostMessageA(g_parent, WM_CLOSE, 0, 0));
    MSG msg;
    // Stops the loop after 100 messages if other messages keep coming and no quit is among them.
    int loops = 0;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0 && ++loops < 100) DispatchMessageA(&msg);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 5u);
    // The owned window is gone completely before the parent hears anything. In the tree WM_DESTROY
    // goes from the parent down, while WM_NCDESTROY comes for the child first and for the parent
    // last.
    EXPECT_EQ(g_events, (std::vector<std::string>{"destroy owned", "ncdestroy owned", "destroy parent",
                                                  "destroy child", "ncdestroy child", "ncdestroy parent"}));
    for (HWND hwnd : {g_parent, g_child, g_owned}) EXPECT_FALSE(IsWindow(hwnd));
}

int g_ticks = 0;
// Runs inside DispatchMessageA on the thread that set the timer, so the counter needs no lock.
void CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_ticks; }

TEST_F(Windows, TimersComeOnTheMachineClock) {
    HWND hwnd = MakeWindow(DefWindowProcA);
    ASSERT_EQ(SetTimer(hwnd, 20, 100, nullptr), 20u);
    g_ticks = 0;
    // Without a window the id passed is not used; the system chooses one and returns it, and that
    // id is needed to kill the timer.
    UINT_PTR thread_timer = SetTimer(nullptr, 0, 250, CountTick);
    ASSERT_NE(thread_timer, 0u);
    DWORD start = GetTickCount();
    int window_ticks = 0;
    MSG msg;
    while (window_ticks < 5 && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == hwnd && msg.wParam == 20) ++window_ticks;
        // The dispatch is what calls CountTick. The thread timer's message has no window, so the
        // count above passes it by.
        DispatchMessageA(&msg);
    }
    EXPECT_GE(GetTickCount() - start, 500u);
    // Both timers are due at 500, so this also needs the thread timer's second tick to be
    // dispatched before the window's fifth tick ends the loop.
    EXPECT_EQ(g_ticks, 2);  // at 250 and 500
    EXPECT_TRUE(KillTimer(hwnd, 20));
    EXPECT_TRUE(KillTimer(nullptr, thread_timer));
    EXPECT_FALSE(KillTimer(hwnd, 20));
    // No tick of the killed timer may be left in the queue. The window is compared only when a
    // message was taken, as msg is otherwise not filled in.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE) && msg.hwnd == hwnd);
    DestroyWindow(hwnd);
}

// Takes the window to the other thread and brings the two results back; they are read after that
// thread has ended.
struct TimerCalls {
    HWND hwnd;
    UINT_PTR set_result = 0;
    BOOL kill_result = FALSE;
};

// The window belongs to the test's thread, so the ticks of timer 9 go to that thread's loop and
// not to this one.
DWORD WINAPI SetAndKillFromAnotherThread(LPVOID p) {
    auto* calls = static_cast<TimerCalls*>(p);
    calls->set_result = SetTimer(calls->hwnd, 9, 50, nullptr);
    calls->kill_result = KillTimer(calls->hwnd, 7);
    return 0;
}

// Runs the loop until the window's timer `id` comes; answers the machine
// time it took and whether the window's timer `unwanted` came meanwhile.
DWORD UntilTimer(HWND hwnd, UINT_PTR id, UINT_PTR unwanted, bool* saw_unwanted) {
    DWORD start = GetTickCount();
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        // Dispatched before the message is looked at, so that callbacks of thread timers run and
        // are counted in the meantime.
        DispatchMessageA(&msg);
        // Messages of thread timers carry no window and are passed over, even when their id equals
        // one of the window's.
        if (msg.message != WM_TIMER || msg.hwnd != hwnd) continue;
        if (msg.wParam == unwanted) *saw_unwanted = true;
        if (msg.wParam == id) break;
    }
    return GetTickCount() - start;
}

TEST_F(Windows, SetTimerWithAnIdInUseReplacesItAndAnyThreadOfTheProcessMaySetOrKill) {
    HWND hwnd = MakeWindow(DefWindowProcA);
    ASSERT_EQ(SetTimer(hwnd, 7, 1000, nullptr), 7u);
    // Replaces the timer and starts its time afresh, so the first tick is due at 250 and not at
    // 1000.
    ASSERT_EQ(SetTimer(hwnd, 7, 250, nullptr), 7u);
    g_ticks = 0;
    UINT_PTR thread_timer = SetTimer(nullptr, 0, 1000, CountTick);
    ASSERT_NE(thread_timer, 0u);
    // With no window, the id of a living thread timer means that timer: it keeps its id and takes
    // the new interval of 100.
    EXPECT_EQ(SetTimer(nullptr, thread_timer, 100, CountTick), thread_timer);
    bool unwanted = false;
    EXPECT_EQ(UntilTimer(hwnd, 7, 0, &unwanted), 250u);
    EXPECT_EQ(g_ticks, 2);  // at 100 and 200: the thread timer of 1000 ms is gone
    // With the thread timer killed, nothing ticks by 1250.
    EXPECT_TRUE(KillTimer(nullptr, thread_timer));
    // Set at 250 on the test's clock, so its tick is due at 1250.
    ASSERT_EQ(SetTimer(hwnd, 7, 1000, nullptr), 7u);
    EXPECT_EQ(UntilTimer(hwnd, 7, 0, &unwanted), 1000u);
    EXPECT_EQ(g_ticks, 2);

    // Another thread sets timer 9 and kills timer 7 of this thread's window.
    TimerCalls calls{hwnd};
    HANDLE thread = CreateThread(nullptr, 0, SetAndKillFromAnotherThread, &calls, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(calls.kill_result);
    ASSERT_EQ(calls.set_result, 9u);  // else timer 9 never comes
    UntilTimer(hwnd, 9, 7, &unwanted);
    EXPECT_FALSE(unwanted) << "timer 7 came after it was killed";
    EXPECT_TRUE(KillTimer(hwnd, 9));

    // Another process's window is not this process's to time.
    PROCESS_INFORMATION listener = StartListener("Timer target");
    HWND other = FindWindowA(nullptr, "Timer target");
    ASSERT_NE(other, nullptr);
    // Within one process the thread does not matter, as timer 9 showed, but a window of another
    // process is refused.
    EXPECT_EQ(SetTimer(other, 1, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(KillTimer(other, 1));
    PostMessageA(HWND_BROADCAST, Registered("test: quit with"), 0, 0);
    EXPECT_EQ(TestMachine::Finish(listener), 0u);
    DestroyWindow(hwnd);
}

// The last error is kept for each thread, so it goes back to the test as the thread's exit code; 0
// means the window was destroyed.
DWORD WINAPI DestroyFromAnotherThread(LPVOID window) {
    return DestroyWindow(static_cast<HWND>(window)) ? 0 : GetLastError();
}

TEST_F(Windows, WindowCallsRefuseWhatTheyCannotDo) {
    HWND hwnd = MakeWindow(DefWindowProcA, "Mine");
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "Twice";
    // Registered once here, so the first case is the second time. The case of a child without a
    // parent uses this class too, so its failure cannot come from an unknown class.
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND bogus = reinterpret_cast<HWND>(0x12345678);
    // Each call answers true for success, so all rows must give false and leave their own error.
    struct Case {
        const char* what;
        std::function<bool()> call;
        DWORD error;
    } cases[] = {
        {"register a class twice", [&] { return RegisterClassA(&wc) != 0; }, ERROR_CLASS_ALREADY_EXISTS},
        {"create of no class",
         [] { return CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); },
         ERROR_CANNOT_FIND_WND_CLASS},
        {"child without parent",
         [] { return CreateWindowExA(0, "Twice", "", WS_CHILD, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); },
         ERROR_TLW_WITH_WSCHILD},
        {"post a pointer", [&] { return PostMessageA(hwnd, WM_SETTEXT, 0, 0) != 0; }, ERROR_MESSAGE_SYNC_ONLY},
        {"post a device event with its structure",
         [&] { return PostMessageA(hwnd, WM_DEVICECHANGE, 0x8000 /* DBT_DEVICEARRIVAL */, 0x1000) != 0; },
         ERROR_MESSAGE_SYNC_ONLY},
        {"notify a device event with its structure",
         [&] { return SendNotifyMessageA(hwnd, WM_DEVICECHANGE, 0x8004 /* DBT_DEVICEREMOVECOMPLETE */, 0x1000) != 0; },
         ERROR_MESSAGE_SYNC_ONLY},
        {"post to no window", [&] { return PostMessageA(bogus, WM_USER, 0, 0) != 0; }, ERROR_INVALID_WINDOW_HANDLE},
        {"post to no thread", [] { return PostThreadMessageA(0x7FFFFFF0, WM_USER, 0, 0) != 0; },
         ERROR_INVALID_THREAD_ID},
        {"send to no window", [&] { return SendMessageA(bogus, WM_USER, 0, 0) != 0; }, ERROR_INVALID_WINDOW_HANDLE},
        {"window long out of range", [&] { return GetWindowLongA(hwnd, 64) != 0; }, ERROR_INVALID_INDEX},
        {"timer on no window", [&] { return SetTimer(bogus, 1, 10, nullptr) != 0; }, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the error of the row before, so a call that fails without setting one is noticed.
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A device event without a structure posts.
    EXPECT_TRUE(PostMessageA(hwnd, WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */, 0));
    // Another thread may not destroy the window.
    HANDLE thread = CreateThread(nullptr, 0, DestroyFromAnotherThread, hwnd, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(hwnd));
    // Answers the value it replaces, which is 0 in a new window.
    EXPECT_EQ(SetWindowLongA(hwnd, GWL_USERDATA, 77), 0);
    EXPECT_EQ(GetWindowLongA(hwnd, GWL_USERDATA), 77);
    EXPECT_TRUE(DestroyWindow(hwnd));
}

// ---- waiting on objects and messages at once ------------------------------

struct Later {
    DWORD ms;
    std::function<void()> action;
    // Works on the caller's object, which must live until the thread has ended. `action` must be
    // set: calling an empty std::function throws.
    static DWORD WINAPI Run(LPVOID self) {
        auto* later = static_cast<Later*>(self);
        Sleep(later->ms);
        later->action();
        return 0;
    }
};

// Runs `action` on a thread of its own after `ms` of machine time.
HANDLE AfterMs(Later& later) { return CreateThread(nullptr, 0, Later::Run, &later, 0, nullptr); }

// Empties the calling thread's queue, so that messages of one step do not end the next step's
// wait.
void Drain() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

TEST_F(Windows, MsgWaitEndsOnAnObjectOnNewInputOrAtItsTimeout) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD self = GetCurrentThreadId();
    // The wait is for one object, so WAIT_OBJECT_0 is the event and WAIT_OBJECT_0 + 1 is input. A
    // case where nothing fitting comes runs to the limit of 500 ms.
    struct Case {
        const char* what;
        std::function<void()> before;   // on this thread, before the wait
        DWORD later_ms;                 // then, on another thread (0: nothing)
        std::function<void()> later;
        BOOL wait_all;
        DWORD mask, flags;
        DWORD result;
        DWORD elapsed;  // machine time
    } cases[] = {
        {"a signaled object", [&] { SetEvent(event); }, 0, nullptr, FALSE, QS_ALLINPUT, 0, WAIT_OBJECT_0, 0},
        {"nothing comes", nullptr, 0, nullptr, FALSE, QS_ALLINPUT, 0, WAIT_TIMEOUT, 500},
        {"the object set by another thread", nullptr, 300, [&] { SetEvent(event); }, FALSE, QS_ALLINPUT, 0,
         WAIT_OBJECT_0, 300},
        {"a message posted by another thread", nullptr, 200,
         [&] { PostThreadMessageA(self, WM_USER, 0, 0); }, FALSE, QS_ALLINPUT, 0, WAIT_OBJECT_0 + 1, 200},
        {"a message posted before", [&] { PostThreadMessageA(self, WM_USER, 0, 0); }, 0, nullptr, FALSE,
         QS_POSTMESSAGE, 0, WAIT_OBJECT_0 + 1, 0},
        {"a posted message outside the mask", [&] { PostThreadMessageA(self, WM_USER, 0, 0); }, 0, nullptr, FALSE,
         QS_TIMER, 0, WAIT_TIMEOUT, 500},
        {"a timer of the mask", [&] { SetTimer(nullptr, 0, 100, nullptr); }, 0, nullptr, FALSE, QS_TIMER, 0,
         WAIT_OBJECT_0 + 1, 100},
        {"a message seen and left", [&] {
             MSG msg;
             PostThreadMessageA(self, WM_USER, 0, 0);
             // Looking without removing marks the message as seen. It stays in the queue, but the
             // wait ends on input that is new since the last look, so it runs its full 500 ms.
             PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
         }, 0, nullptr, FALSE, QS_ALLINPUT, 0, WAIT_TIMEOUT, 500},
        {"a message seen and left, input available asked", [&] {
             MSG msg;
             PostThreadMessageA(self, WM_USER, 0, 0);
             // The same queue as in the case before; the flag makes input that was already seen
             // count as well, so the wait ends at 0 ms.
             PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
         }, 0, nullptr, FALSE, QS_ALLINPUT, MWMO_INPUTAVAILABLE, WAIT_OBJECT_0 + 1, 0},
        {"all: the object without input", [&] { SetEvent(event); }, 0, nullptr, TRUE, QS_ALLINPUT, 0, WAIT_TIMEOUT,
         500},
        {"all: the object, then input", [&] { SetEvent(event); }, 200,
         [&] { PostThreadMessageA(self, WM_USER, 0, 0); }, TRUE, QS_ALLINPUT, 0, WAIT_OBJECT_0, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetEvent(event);
        Drain();
        if (c.before) c.before();
        Later later{c.later_ms, c.later};
        // An empty `later` starts no thread. Otherwise the thread uses the object above, so it is
        // waited for before this round of the loop ends.
        HANDLE thread = c.later ? AfterMs(later) : nullptr;
        DWORD start = GetTickCount();
        DWORD result = MsgWaitForMultipleObjectsEx(1, &event, 500, c.mask, c.flags | (c.wait_all ? MWMO_WAITALL : 0));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(GetTickCount() - start, c.elapsed);
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        MSG msg;
        // The timer case does not keep its timer's id. It is read from the WM_TIMER left in the
        // queue and the timer is killed, or it would go on ticking into the later cases.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.message == WM_TIMER) KillTimer(nullptr, msg.wParam);
    }
    // Only input, through the older call; and its refusals.
    PostThreadMessageA(self, WM_USER, 0, 0);
    // With no objects the index of the input is 0, so WAIT_OBJECT_0 means input here.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    Drain();
    HANDLE many[MAXIMUM_WAIT_OBJECTS] = {};
    // The queue takes a place of its own in the wait, so one handle fewer than
    // MAXIMUM_WAIT_OBJECTS is the most that can be passed. The handles themselves are valid, which
    // leaves the count as the reason for the refusal.
    for (HANDLE& h : many) h = event;
    SetLastError(0);
    EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7FF0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &bogus, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST_F(Windows, GetQueueStatusTellsWhatIsThereAndWhatIsNew) {
    DWORD self = GetCurrentThreadId();
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
    PostThreadMessageA(self, WM_USER, 0, 0);
    // The high word tells what kinds are in the queue, the low word what has come since the last
    // look. A message just posted shows in both.
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), static_cast<DWORD>(QS_POSTMESSAGE << 16 | QS_POSTMESSAGE));
    // Seen now: still there, no longer new.
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), static_cast<DWORD>(QS_POSTMESSAGE << 16));
    // Kinds that were not asked for are left out, though the posted message is still there.
    EXPECT_EQ(GetQueueStatus(QS_TIMER), 0u);
    Drain();
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
    SetLastError(0);
    // A refused flag gives 0 just as an empty queue does, so the last error is what tells them
    // apart.
    EXPECT_EQ(GetQueueStatus(0x8000), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

// Holds ReplyEarlyProc inside its message until the test has its answer.
HANDLE g_go = nullptr;
// These three start as the opposite of what the test expects, so the checks also fail when the
// procedure did not run.
BOOL g_in_send = FALSE;
BOOL g_replied = FALSE;
BOOL g_replied_again = TRUE;

LRESULT CALLBACK ReplyEarlyProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_USER + 5) return DefWindowProcA(hwnd, message, wparam, lparam);
    g_in_send = InSendMessage();
    g_replied = ReplyMessage(42);
    // The first reply used up the sender's wait, so this one has nobody to answer and its 43 goes
    // nowhere.
    g_replied_again = ReplyMessage(43);
    // The sender has its answer while this procedure still runs.
    WaitForSingleObject(g_go, INFINITE);
    // Not seen by the sender, which already has 42.
    return 7;
}

BOOL g_own_in_send = TRUE;
// Tells through its result whether the reply was taken: 2 if it was, 3 if there was no other
// thread to answer.
LRESULT CALLBACK OwnSendProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_USER + 6) {
        g_own_in_send = InSendMessage();
        return ReplyMessage(1) ? 2 : 3;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

TEST_F(Windows, ReplyMessageLetsTheSenderGoOnWhileTheProcedureRuns) {
    g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Worker worker;
    worker.Start([] { return MakeWindow(ReplyEarlyProc); });
    // Returns while the worker still waits for g_go. If the reply did not free the sender,
    // SetEvent below would not be reached and both threads would wait for each other.
    EXPECT_EQ(SendMessageA(worker.window, WM_USER + 5, 0, 0), 42);
    SetEvent(g_go);
    // A send of the thread to its own window is no send from another thread.
    HWND own = MakeWindow(OwnSendProc);
    EXPECT_EQ(SendMessageA(own, WM_USER + 6, 0, 0), 3);
    EXPECT_FALSE(g_own_in_send);
    // Outside a window procedure there is no send to be in and none to reply to.
    EXPECT_FALSE(InSendMessage());
    EXPECT_FALSE(ReplyMessage(0));
    PostThreadMessageA(worker.id, WM_QUIT, 0, 0);
    // Has to come before the checks of the flags, which the worker writes, and before g_go is
    // closed, on which it waits.
    worker.Join();
    // Read once the worker's procedure has returned.
    EXPECT_TRUE(g_in_send);
    EXPECT_TRUE(g_replied);
    EXPECT_FALSE(g_replied_again) << "nothing is left to answer";
    DestroyWindow(own);
    CloseHandle(g_go);
}

TEST_F(Windows, MsgWaitWakesForAMessageSentByAnotherThread) {
    HWND hwnd = MakeWindow(MainProc);
    struct Sender {
        HWND target;
        LRESULT result = 0;
        static DWORD WINAPI Run(LPVOID self) {
            auto* s = static_cast<Sender*>(self);
            // Lets the test thread get into its wait first, so that the wait is ended by the
            // send's arrival.
            Sleep(100);
            s->result = SendMessageA(s->target, WM_USER + 2, 5, 0);
            return 0;
        }
    } sender{hwnd};
    HANDLE thread = CreateThread(nullptr, 0, Sender::Run, &sender, 0, nullptr);
    // The thread itself is the object: it ends only once its send is answered.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0 + 1);
    // The wait has reported the send but not run it, so it still shows as present in the high
    // word.
    EXPECT_EQ(GetQueueStatus(QS_SENDMESSAGE) >> 16, static_cast<DWORD>(QS_SENDMESSAGE));
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) << "the sent message runs inside the peek";
    // The peek has run MainProc and answered the sender, so the thread can end, and now its handle
    // ends the wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0);
    CloseHandle(thread);
    // 5 * 10 from MainProc, read after the sending thread has ended.
    EXPECT_EQ(sender.result, 50);
    DestroyWindow(hwnd);
}

}  // namespace
