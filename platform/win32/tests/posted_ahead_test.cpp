// A thread that takes a posted message from its queue gets those queued
// behind it in the same answer and hands them out itself: the queue behaves
// as if they were still in the machine's hands.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <thread>

#include "system_page.h"
#include "test_machine.h"
#include "win32_sender.h"

using testing_machine::TestMachine;

namespace {

class PostedAhead : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};
};

std::string g_log;  // what the windows' procedures ran, in order

LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message >= WM_USER) {
        MESSAGE_SENDER sender{};
        GetMessageSender(&sender);
        g_log += (InSendMessage() ? "sent " : "posted ") + std::to_string(wparam) +
                 (sender.dwThreadId == GetCurrentThreadId() ? "" : " from another thread") + "; ";
        return 0;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

HWND Make(HWND parent, DWORD style = 0) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "PostedAhead";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "PostedAhead", "", style, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
}

// Takes and runs what the queue holds, as a program's loop does.
void Drain() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

TEST_F(PostedAhead, AQueueFullOfPostedMessagesComesInOrderForAFewRequests) {
    HWND windows[] = {Make(nullptr), Make(nullptr), Make(nullptr)};
    std::thread other([&] {
        for (int i = 0; i < 40; ++i) PostMessageA(windows[i % 3], WM_USER, static_cast<WPARAM>(i), 0);
    });
    other.join();
    g_log.clear();
    double counting = -machine.RequestsOfThisProcess();
    double before = machine.RequestsOfThisProcess();
    counting += before;  // what reading the count itself costs
    Drain();
    double used = machine.RequestsOfThisProcess() - before - counting;
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += "posted " + std::to_string(i) + " from another thread; ";
    EXPECT_EQ(g_log, expected);
    // The first take brings 40 messages; one look finds the queue empty.
    EXPECT_LE(used, 3) << "one request a message would be 41";
    for (HWND hwnd : windows) DestroyWindow(hwnd);
}

// A message sent from another thread runs before the posted messages the
// thread holds, as it would before those still queued in the machine.
TEST_F(PostedAhead, ASentMessageRunsBeforeThePostedOnesTakenAhead) {
    struct Case {
        const char* what;
        bool garbage;  // every bucket of the sent sequence overwritten before the send
    };
    for (const Case& c : {Case{"sequence as the machine keeps it", false}, Case{"garbage in the sequence", true}}) {
        SCOPED_TRACE(c.what);
        HWND hwnd = Make(nullptr);
        for (int i = 1; i <= 3; ++i) PostMessageA(hwnd, WM_USER, static_cast<WPARAM>(i), 0);
        g_log.clear();
        MSG msg;
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        DispatchMessageA(&msg);
        if (c.garbage)
            for (std::uint32_t& word : arena::System()->sent_sequence) word = word * 7919u + 0x9E3779B9u;
        std::thread other([&] { SendNotifyMessageA(hwnd, WM_USER, 9, 0); });
        other.join();
        Drain();
        EXPECT_EQ(g_log, "posted 1; sent 9 from another thread; posted 2; posted 3; ");
        DestroyWindow(hwnd);
    }
}

// Whether the messages behind the first wait in the machine (the first
// take filtered) or in the thread (taken ahead), the thread sees the same:
// a window that goes takes its messages along but a WM_QUIT posted to it,
// filters pick from the middle, and the queue's status counts them.
TEST_F(PostedAhead, TheQueueAnswersTheSameWhereverTheMessagesWait) {
    auto transcript = [](bool ahead) {
        HWND top = Make(nullptr);
        HWND child = Make(top, WS_CHILD);
        HWND gone = Make(nullptr);
        PostMessageA(top, WM_USER, 0, 0);
        PostMessageA(gone, WM_USER, 1, 0);
        PostMessageA(child, WM_USER + 1, 2, 0);
        PostMessageA(gone, WM_QUIT, 3, 0);
        PostMessageA(top, WM_USER, 4, 0);
        PostMessageA(gone, WM_USER, 5, 0);
        PostThreadMessageA(GetCurrentThreadId(), WM_USER + 2, 6, 0);
        std::string seen;
        auto look = [&](BOOL got, const MSG& msg) {
            const char* to = msg.hwnd == top ? "top" : msg.hwnd == child ? "child" : msg.hwnd == nullptr ? "none" : "?";
            seen += got ? std::to_string(msg.wParam) + ":" + to + " " : "nothing ";
        };
        MSG msg{};
        look(ahead ? PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) : PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE), msg);
        DestroyWindow(gone);
        DWORD status = GetQueueStatus(QS_POSTMESSAGE);
        seen += "status " + std::to_string(HIWORD(status) != 0) + " ";
        seen += "input " + std::to_string(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE)) + " ";
        look(PeekMessageA(&msg, top, 0, 0, PM_NOREMOVE), msg);     // within the window: its child's
        look(PeekMessageA(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE), msg);  // WM_QUIT passes any filter
        look(PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE), msg);  // thread messages
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) look(TRUE, msg);
        look(FALSE, msg);
        DestroyWindow(top);
        return seen;
    };
    std::string in_machine = transcript(false);
    EXPECT_EQ(in_machine, "0:top status 1 input 0 2:child 3:none 6:none 2:child 4:top nothing ");
    EXPECT_EQ(transcript(true), in_machine);
}

}  // namespace
