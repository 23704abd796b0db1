// A thread's own windows: it reads their data and sends them messages
// without asking the machine, and still sees at once what other threads
// change in them.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "protocol.h"
#include "test_machine.h"
#include "win32_sender.h"

using testing_machine::TestMachine;

namespace {

// Shows by counting requests that a thread answers for its own windows from what it keeps, and
// that this never hides a change made elsewhere. The counting tests make their windows first,
// measure, use the windows and measure again. The others let a second thread change or inspect a
// window through OnAnotherThread, during which the owning thread goes on answering messages, and
// then compare what both see. Make creates the windows with Proc as their procedure, and Proc
// leaves the sender of the test message in g_sender.
class OwnWindows : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};

    // The requests this process's threads made so far.
    double Requests() { return machine.RequestsOfThisProcess(); }
};

// Overwritten at each WM_USER + 1, so a test that needs an earlier sender copies it before the
// next send. Proc runs on the thread that owns the window, which is also the one that reads this.
MESSAGE_SENDER g_sender{};

// The answer tells how the message came: 11 for a send from the window's own thread, 12 when
// InSendMessage is TRUE because another thread sent it.
LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_USER + 1) {
        GetMessageSender(&g_sender);
        return 11 + static_cast<LRESULT>(InSendMessage());
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Its 22 cannot be mistaken for either answer of Proc, so it proves that the replaced procedure
// ran.
LRESULT CALLBACK OtherProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_USER + 1) return 22;
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Registering a name that already exists fails, and that is ignored here. The extra bytes
// therefore count only when the class name is new; a later call with another number does not
// change the class.
HWND Make(const char* class_name, HWND parent, DWORD style, int id, int extra = 0) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.cbWndExtra = extra;
    wc.lpszClassName = class_name;
    RegisterClassA(&wc);
    // For a child window the menu argument carries its id, hence the cast.
    return CreateWindowExA(0, class_name, "", style, 0, 0, 10, 10, parent,
                           reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(id)), nullptr, nullptr);
}

// A window's class name and title.
std::string Names(HWND hwnd) {
    char class_name[32] = {}, title[32] = {};
    GetClassNameA(hwnd, class_name, sizeof class_name);
    GetWindowTextA(hwnd, title, sizeof title);
    // The length is asked for separately instead of being taken from the text, so a kept title and
    // a kept length that disagree would show.
    return std::string(class_name) + " \"" + title + "\" " + std::to_string(GetWindowTextLengthA(hwnd));
}

// Runs `work` on another thread while this one answers what it sends here.
void OnAnotherThread(const std::function<void()>& work) {
    // Manual reset, so the event stays set once the work is done and the wait below cannot miss
    // it.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        work();
        SetEvent(done);
    });
    MSG msg;
    // The second result means that messages wait in the queue, not that the work is done.
    // PeekMessageA also delivers messages sent from other threads; without this loop a
    // SendMessageA from the work to a window of this thread would wait forever, and so would the
    // join.
    while (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1)
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    // The thread uses locals of this function and of the test by reference, so it must have ended
    // before they go.
    other.join();
    CloseHandle(done);
}

TEST_F(OwnWindows, ReadingThemAndSendingToThemMakesNoRequest) {
    HWND top = Make("OwnTop", nullptr, WS_VISIBLE, 0, 12);
    HWND first = Make("OwnChild", top, WS_CHILD | WS_VISIBLE, 101);
    HWND second = Make("OwnChild", top, WS_CHILD, 102);
    ASSERT_NE(second, nullptr);
    SetWindowLongA(top, 4, 0x1234);
    // Reading the count may itself make requests. Two readings in a row give that cost: if they
    // answer 40 and 41, counting becomes -40 + 41 = 1, and a later reading of 42 means that
    // nothing else was requested.
    double counting = -Requests();
    double before = Requests();
    counting += before;  // what reading the count itself costs
    EXPECT_EQ(GetDlgItem(top, 102), second);
    EXPECT_EQ(GetDlgCtrlID(first), 101);
    EXPECT_EQ(GetWindowLongA(top, 4), 0x1234);
    EXPECT_EQ(GetWindowLongA(top, 8), 0) << "extra bytes start as zeros";
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(second, GWL_STYLE)) & WS_CHILD, static_cast<DWORD>(WS_CHILD));
    EXPECT_TRUE(IsWindow(first));
    EXPECT_EQ(SendMessageA(first, WM_USER + 1, 0, 0), 11) << "InSendMessage is FALSE for the own thread";
    DWORD_PTR result = 0;
    // The send with a timeout has a result of its own to fill, and must take the same short way
    // within the thread.
    EXPECT_TRUE(SendMessageTimeoutA(second, WM_USER + 1, 0, 0, SMTO_NORMAL, 10, &result));
    EXPECT_EQ(result, 11u);
    EXPECT_EQ(Requests(), before + counting);
    // Destroying the parent destroys its children too, so the handle of the first child must be
    // dead at once, for IsWindow as for sending.
    DestroyWindow(top);
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(SendMessageA(first, WM_USER + 1, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(OwnWindows, TitlesPlacesAndOwnersAreReadWithoutARequest) {
    HWND top = Make("OwnTop", nullptr, WS_VISIBLE, 0);
    HWND child = Make("OwnChild", top, WS_CHILD | WS_VISIBLE, 101);
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "OwnOwned";
    RegisterClassA(&wc);
    HWND owned = CreateWindowExA(0, "OwnOwned", "owned", WS_POPUP, 0, 0, 10, 10, child, nullptr, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    // The title and the place are changed before the counting starts, since these changes do go to
    // the machine. What is counted is reading back the new values.
    SetWindowTextA(child, "set here");
    MoveWindow(child, 3, 4, 20, 10, FALSE);
    double counting = -Requests();
    double before = Requests();
    counting += before;
    EXPECT_EQ(Names(child), "OwnChild \"set here\" 8");
    EXPECT_EQ(Names(owned), "OwnOwned \"owned\" 5");
    RECT rect{};
    GetWindowRect(child, &rect);
    // The rectangle is in screen coordinates, so the width is compared and not the 3, 4 given
    // relative to the parent.
    EXPECT_EQ(rect.right - rect.left, 20);
    EXPECT_EQ(GetParent(owned), top) << "owned by the child's top-level window";
    EXPECT_EQ(Requests(), before + counting);
    DestroyWindow(owned);
    DestroyWindow(top);
}

// Setting what the machine already has, as the thread itself set it, makes
// no request; after another thread's change, the same call reaches it again.
TEST_F(OwnWindows, SettingWhatTheMachineHasMakesNoRequest) {
    HWND top = Make("OwnTop", nullptr, WS_VISIBLE, 0);
    SetWindowTextA(top, "same title");
    double counting = -Requests();
    double before = Requests();
    counting += before;
    EXPECT_TRUE(SetWindowTextA(top, "same title"));
    EXPECT_TRUE(ShowWindow(top, SW_SHOW)) << "it was visible";
    EXPECT_FALSE(EnableWindow(top, TRUE)) << "it was enabled";
    EXPECT_EQ(Requests(), before + counting);
    std::string seen;
    // Calling DefWindowProcA directly changes the title on this second thread, without sending
    // WM_SETTEXT to the owner's procedure.
    OnAnotherThread([&] {
        DefWindowProcA(top, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("other title"));
        EnableWindow(top, FALSE);
    });
    // The owner itself last set this very title. If it went by that alone it would skip the
    // request, and the machine would keep "other title"; the search by title below would then
    // fail.
    EXPECT_TRUE(SetWindowTextA(top, "same title"));
    EXPECT_TRUE(EnableWindow(top, TRUE)) << "it was disabled";
    MoveWindow(top, 7, 8, 30, 20, FALSE);
    SetWindowPos(top, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // Counted after the first move and the first topmost call, which may make requests. The
    // repeats may add nothing beyond the cost of this reading.
    double placed = Requests();
    MoveWindow(top, 7, 8, 30, 20, FALSE);
    SetWindowPos(top, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(Requests(), placed + counting) << "it stays where it is, topmost";
    // The machine's own view: a search by title, and another thread's look.
    OnAnotherThread([&] {
        RECT rect{};
        GetWindowRect(top, &rect);
        seen = std::string(FindWindowA(nullptr, "same title") == top ? "found" : "not found") +
               (IsWindowEnabled(top) ? " enabled" : " disabled") + " at " + std::to_string(rect.left) + "," +
               std::to_string(rect.top) + " " + std::to_string(rect.right - rect.left) +
               ((GetWindowLongA(top, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0 ? " topmost" : "");
    });
    EXPECT_EQ(seen, "found enabled at 7,8 30 topmost");
    DestroyWindow(top);
}

// A message to the own window says who sent it as one from another thread
// of the same process does, but for the thread.
TEST_F(OwnWindows, AnOwnSendHasTheSenderAMessageThroughTheMachineHas) {
    HWND hwnd = Make("OwnSender", nullptr, 0, 0);
    SendMessageA(hwnd, WM_USER + 1, 0, 0);
    // Copied now because the send from the other thread overwrites g_sender.
    MESSAGE_SENDER own = g_sender;
    DWORD other_thread = 0;
    LRESULT answer = 0;
    OnAnotherThread([&] {
        other_thread = GetCurrentThreadId();
        answer = SendMessageA(hwnd, WM_USER + 1, 0, 0);
    });
    EXPECT_EQ(answer, 12) << "from another thread InSendMessage is TRUE";
    EXPECT_EQ(own.dwProcessId, GetCurrentProcessId());
    EXPECT_EQ(own.dwThreadId, GetCurrentThreadId());
    EXPECT_EQ(g_sender.dwThreadId, other_thread);
    // Process and rights must match the message that went through the machine; only the thread ids
    // differ.
    EXPECT_EQ(own.dwRights, g_sender.dwRights);
    DestroyWindow(hwnd);
}

// Each case makes fresh windows, reads them on the owning thread, changes one thing on another
// thread and looks again on the owner.
TEST_F(OwnWindows, WhatOtherThreadsChangeIsSeenAtOnce) {
    struct Case {
        const char* what;
        std::function<void(HWND top, HWND child)> change;  // on another thread
        std::function<bool(HWND top, HWND child)> seen;    // on the owning thread
    };
    // The extra bytes row writes across two values: 0x01020304 at offset 2 stores the bytes 04 03
    // 02 01 at 2 to 5. The long at 0 then reads 0x03040000 and the long at 4 reads 0x0102, so both
    // kept values have to change. In the visible row the child keeps its own style, but is not
    // visible under a hidden parent.
    const Case cases[] = {
        {"style", [](HWND, HWND c) { SetWindowLongA(c, GWL_STYLE, WS_CHILD | WS_TABSTOP); },
         [](HWND, HWND c) { return GetWindowLongA(c, GWL_STYLE) == (WS_CHILD | WS_TABSTOP); }},
        {"extra bytes", [](HWND t, HWND) { SetWindowLongA(t, 2, 0x01020304); },
         [](HWND t, HWND) { return GetWindowLongA(t, 0) == 0x03040000 && GetWindowLongA(t, 4) == 0x0102; }},
        {"id", [](HWND, HWND c) { SetWindowLongA(c, GWL_ID, 777); },
         [](HWND t, HWND c) { return GetDlgItem(t, 777) == c && GetDlgItem(t, 101) == nullptr; }},
        {"enabled", [](HWND, HWND c) { EnableWindow(c, FALSE); }, [](HWND, HWND c) { return !IsWindowEnabled(c); }},
        {"visible", [](HWND t, HWND) { ShowWindow(t, SW_HIDE); }, [](HWND t, HWND c) { return !IsWindowVisible(c) && !IsWindowVisible(t); }},
        {"procedure",
         [](HWND, HWND c) { SetWindowLongA(c, GWL_WNDPROC, static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&OtherProc))); },
         [](HWND, HWND c) { return SendMessageA(c, WM_USER + 1, 0, 0) == 22; }},
        // The default procedure run by another thread on the window sets its title there.
        {"title", [](HWND, HWND c) { DefWindowProcA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("changed")); },
         [](HWND, HWND c) {
             char text[16] = {};
             GetWindowTextA(c, text, sizeof text);
             return std::string(text) == "changed" && GetWindowTextLengthA(c) == 7;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND top = Make("OwnChanged", nullptr, WS_VISIBLE, 0, 8);
        HWND child = Make("OwnChild", top, WS_CHILD | WS_VISIBLE, 101);
        // Read everything once so that it is kept.
        ASSERT_EQ(GetDlgItem(top, 101), child);
        GetWindowLongA(child, GWL_STYLE);
        GetWindowLongA(top, 0);
        GetWindowLongA(top, 4);
        IsWindowEnabled(child);
        IsWindowVisible(child);
        // Sending once uses the window's procedure before it is replaced, so a kept one would be
        // out of date afterwards.
        SendMessageA(child, WM_USER + 1, 0, 0);
        char title[16];
        GetWindowTextA(child, title, sizeof title);
        OnAnotherThread([&] { c.change(top, child); });
        // The change was complete when OnAnotherThread returned, so this first look already has to
        // show it.
        EXPECT_TRUE(c.seen(top, child));
        DestroyWindow(top);
    }
}

// What the owning thread knows of its windows from their making is what the
// machine answers another thread.
TEST_F(OwnWindows, TheOwningThreadSeesTheRecordOthersAreAnswered) {
    struct Case {
        const char* what;
        DWORD style;
        int x, y, width, height;
        bool child;
        bool owned = false;  // a top-level window with the child below as its parent
        bool moved = false;  // moved and sized after its making
    };
    // In the third row 0x7FFFFF00 + 0x1000 is 0x80000F00, beyond the largest signed 32-bit value,
    // and the height is negative. No result is prescribed for such input; the owner and the
    // machine just have to agree on it.
    const Case cases[] = {
        {"top-level, visible", WS_VISIBLE | WS_CAPTION, 10, 20, 300, 200, false},
        {"child, disabled", WS_CHILD | WS_DISABLED, 5, 6, 40, 12, true},
        {"child, hidden, far corner past the range", WS_CHILD, 0x7FFFFF00, 3, 0x1000, -5, true},
        {"owned through a child", WS_POPUP, 1, 2, 3, 4, false, true},
        {"child, moved", WS_CHILD, 1, 2, 3, 4, true, false, true},
    };
    HWND top = Make("OwnRecordTop", nullptr, WS_VISIBLE, 0);
    // A child window to name as parent in the owned row. It is not top-level itself, so the owner
    // has to be found above it.
    HWND below = Make("OwnChild", top, WS_CHILD, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WNDCLASSA wc{};
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = "OwnRecord";
        RegisterClassA(&wc);
        HWND hwnd = CreateWindowExA(0, "OwnRecord", "made", c.style, c.x, c.y, c.width, c.height,
                                    c.child ? top : c.owned ? below : nullptr,
                                    reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(c.child ? 7 : 0)), nullptr,
                                    nullptr);
        ASSERT_NE(hwnd, nullptr);
        if (c.moved) MoveWindow(hwnd, 30, 40, 50, 60, FALSE);
        // One function serves both threads, so a difference in the texts can only come from what
        // the calls answer, and the text shows which value it is.
        auto look = [hwnd] {
            RECT rect{};
            GetWindowRect(hwnd, &rect);
            DWORD process = 0;
            DWORD thread = GetWindowThreadProcessId(hwnd, &process);
            return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
                   std::to_string(rect.bottom) + " parent " + std::to_string(reinterpret_cast<std::uintptr_t>(GetParent(hwnd))) +
                   " visible " + std::to_string(IsWindowVisible(hwnd)) + " enabled " + std::to_string(IsWindowEnabled(hwnd)) +
                   " id " + std::to_string(GetDlgCtrlID(hwnd)) + " thread " + std::to_string(thread) + " process " +
                   std::to_string(process) + " " + Names(hwnd);
        };
        // The owner looks first, before the other thread has asked the machine anything about this
        // window.
        std::string own = look(), other;
        OnAnotherThread([&] { other = look(); });
        EXPECT_EQ(own, other);
        DestroyWindow(hwnd);
    }
    DestroyWindow(top);
}

// A child that another thread puts under the thread's window is among its
// children while it lives.
TEST_F(OwnWindows, AChildMadeByAnotherThreadIsListedWhileItLives) {
    HWND top = Make("OwnParent", nullptr, 0, 0);
    // Asked before the child exists, so that an answer of "none", if it is kept, has to give way
    // once the child is there.
    ASSERT_EQ(GetDlgItem(top, 9), nullptr);
    HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HWND foreign = nullptr;
    std::thread other([&] {
        foreign = Make("OwnForeign", top, WS_CHILD, 9);
        SetEvent(made);
        // Keeps the child alive until the owner has looked. The same thread then destroys it,
        // because a window can be destroyed only by the thread that made it.
        WaitForSingleObject(go, INFINITE);
        DestroyWindow(foreign);
    });
    WaitForSingleObject(made, INFINITE);
    EXPECT_EQ(GetDlgItem(top, 9), foreign);
    SetEvent(go);
    // After the join the child is surely destroyed, so the owner's next look must find nothing
    // under id 9.
    other.join();
    EXPECT_EQ(GetDlgItem(top, 9), nullptr);
    DestroyWindow(top);
    CloseHandle(made);
    CloseHandle(go);
}

}  // namespace
