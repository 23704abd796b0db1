// Frames with message maps, the application's message loop, worker threads
// and the synchronisation objects, on a machine of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfc_app.h"
#include "mfc_string.h"
#include "mfc_sync.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// The handlers run on the frame's thread and append here in the order they are called, so the list
// shows both what arrived and when.
std::vector<std::string> g_events;
UINT g_ask_message = 0;
bool g_frame_deleted = false;
LRESULT g_answer = 0;

// The value lies between WM_USER and WM_APP, the range a window class may use for its own
// messages.
constexpr UINT kPrivateMessage = 0x1B60;

// The constructor makes the window, so OnCreate already runs inside it. The frame deletes itself
// when its window is destroyed, so it has to be made with new and not deleted by the test.
class CTestFrame : public CFrameWnd {
    DECLARE_DYNCREATE(CTestFrame)
public:
    CTestFrame() { Create(nullptr, "Test frame"); }
    ~CTestFrame() override { g_frame_deleted = true; }

protected:
    int OnCreate(LPCREATESTRUCT lpCreateStruct) {
        g_events.push_back(std::string("create ") + lpCreateStruct->lpszName);
        return CFrameWnd::OnCreate(lpCreateStruct);
    }
    void OnDestroy() {
        g_events.push_back("destroy");
        CFrameWnd::OnDestroy();
    }
    LRESULT OnAsk(WPARAM wParam, LPARAM) {
        g_events.push_back("ask");
        return static_cast<LRESULT>(wParam + 1);
    }
    LRESULT OnPrivate(WPARAM wParam, LPARAM lParam) {
        g_events.push_back("private " + std::to_string(wParam) + " " + std::to_string(lParam));
        return 0;
    }
    void OnTest() { g_events.push_back("command"); }

    DECLARE_MESSAGE_MAP()
};

}  // namespace

IMPLEMENT_DYNCREATE(CTestFrame, CFrameWnd)

BEGIN_MESSAGE_MAP(CTestFrame, CFrameWnd)
    ON_WM_CREATE()
    ON_WM_DESTROY()
    ON_REGISTERED_MESSAGE(g_ask_message, OnAsk)
    ON_MESSAGE(kPrivateMessage, OnPrivate)
    ON_COMMAND(100, OnTest)
END_MESSAGE_MAP()

namespace {

// Drives the frame from another thread as other programs would.
UINT DriveFrame(LPVOID window) {
    HWND hwnd = static_cast<HWND>(window);
    // A send waits for the frame's thread to answer, so "ask" is recorded before anything below is
    // posted. 41 comes back as 42, which proves that both the parameter and the result crossed the
    // threads.
    g_answer = SendMessageA(hwnd, g_ask_message, 41, 0);
    PostMessageA(hwnd, kPrivateMessage, 2, 3);
    PostMessageA(hwnd, WM_COMMAND, 100, 0);
    PostMessageA(hwnd, WM_COMMAND, 101, 0);  // nobody's command
    // Posted messages are taken in order, so the close comes last and the ones before it are still
    // handled.
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    return 0;
}

class CTestApp : public CWinApp {
public:
    CTestApp() : CWinApp("Test application") {}
    BOOL InitInstance() override {
        // The number has to be registered before the frame exists and the driving thread starts,
        // as both depend on it.
        g_ask_message = RegisterWindowMessageA("test: ask");
        auto* frame = new CTestFrame;
        m_pMainWnd = frame;
        // The handle is copied because the frame object is gone when the test asks whether the
        // window still exists.
        window = frame->m_hWnd;
        frame->ShowWindow(m_nCmdShow);
        frame->UpdateWindow();
        // The thread is started last, when the window can already receive messages. If it fails to
        // start, InitInstance answers false, as nothing would ever close the frame.
        return AfxBeginThread(DriveFrame, window) != nullptr;
    }
    int ExitInstance() override {
        g_events.push_back("exit");
        return CWinApp::ExitInstance();
    }
    HWND window = nullptr;
};

class ClassLibrary : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};
};

TEST_F(ClassLibrary, WmCloseDestroysTheFrameAndEndsTheApplicationsLoop) {
    g_events.clear();
    g_frame_deleted = false;
    CTestApp app;
    char command_line[] = "/D debug";
    // AfxWinMain gets no application argument; it finds the object constructed above. It returns
    // once the loop has ended, and g_answer was written before the close was posted, so the
    // results can be read without a lock.
    EXPECT_EQ(AfxWinMain(nullptr, nullptr, command_line, SW_HIDE), 0);
    EXPECT_STREQ(app.m_lpCmdLine, "/D debug");
    EXPECT_EQ(app.m_nCmdShow, SW_HIDE);
    EXPECT_EQ(g_answer, 42);
    EXPECT_EQ(g_events, (std::vector<std::string>{"create Test frame", "ask", "private 2 3", "command", "destroy",
                                                  "exit"}));
    EXPECT_TRUE(g_frame_deleted);
    EXPECT_EQ(app.m_pMainWnd, nullptr);
    EXPECT_FALSE(IsWindow(app.window));
}

TEST_F(ClassLibrary, AFrameIsFoundByItsWindowAndReportsItsClass) {
    g_ask_message = RegisterWindowMessageA("test: ask");
    auto* frame = new CTestFrame;
    HWND hwnd = frame->GetSafeHwnd();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(CWnd::FromHandle(hwnd), frame);
    EXPECT_STREQ(frame->GetRuntimeClass()->m_lpszClassName, "CTestFrame");
    EXPECT_TRUE(frame->IsKindOf(RUNTIME_CLASS(CFrameWnd)));
    EXPECT_EQ(frame->SendMessage(g_ask_message, 1), 2);
    char title[32];
    frame->GetWindowText(title, sizeof title);
    EXPECT_STREQ(title, "Test frame");
    // A window the class library did not make gets a temporary object.
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "Plain";
    RegisterClassA(&wc);
    HWND plain = CreateWindowExA(0, "Plain", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    CWnd* temporary = CWnd::FromHandle(plain);
    ASSERT_NE(temporary, nullptr);
    EXPECT_EQ(temporary->m_hWnd, plain);
    // The permanent lookup knows only windows that have an object of their own, so it tells the
    // frame from the plain window.
    EXPECT_EQ(CWnd::FromHandlePermanent(plain), nullptr);
    // From here the frame pointer must not be used; only the handle may still be asked about.
    EXPECT_TRUE(frame->DestroyWindow());  // the frame deletes itself
    EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), nullptr);
    DestroyWindow(plain);
}

// ---- threads and synchronisation --------------------------------------------

struct Counting {
    // Guards the counter, which both threads read and write in separate steps.
    CCriticalSection section;
    long counter = 0;
};

UINT Count(LPVOID parameter) {
    auto* counting = static_cast<Counting*>(parameter);
    for (int i = 0; i < 200; ++i) {
        CSingleLock lock(&counting->section, TRUE);
        long seen = counting->counter;
        // The sleep falls between reading and writing the counter, at rounds 0, 50, 100 and 150.
        // Without the lock, the other thread's additions in that gap would be overwritten.
        if (i % 50 == 0) Sleep(1);  // let the other thread try to get in
        counting->counter = seen + 1;
    }
    return 7;
}

// Holds the mutex and ends without letting it go.
UINT AbandonMutex(LPVOID) {
    // The name makes this the same mutex as the test's own, which keeps it in being after this
    // thread ends.
    CMutex mutex(FALSE, "Test mutex");
    mutex.Lock();
    return 0;
}

CWinThread* StartKept(AFX_THREADPROC proc, LPVOID parameter) {
    // The thread starts suspended so that automatic deletion is off before it can run. A quick
    // thread could otherwise delete its object before Join used it.
    CWinThread* thread = AfxBeginThread(proc, parameter, 0, 0, CREATE_SUSPENDED);
    thread->m_bAutoDelete = FALSE;
    thread->ResumeThread();
    return thread;
}

DWORD Join(CWinThread* thread) {
    WaitForSingleObject(*thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(*thread, &code);
    delete thread;
    return code;
}

TEST_F(ClassLibrary, WorkerThreadsShareACriticalSectionAndAMutexLeftBehindIsHeld) {
    Counting counting;
    CWinThread* first = StartKept(Count, &counting);
    CWinThread* second = StartKept(Count, &counting);
    EXPECT_EQ(Join(first), 7u);
    EXPECT_EQ(Join(second), 7u);
    EXPECT_EQ(counting.counter, 400);

    CMutex mutex(FALSE, "Test mutex");
    Join(StartKept(AbandonMutex, nullptr));
    CSingleLock lock(&mutex);
    // The wait system reports a mutex whose owner ended as abandoned but still grants it, so the
    // lock must count that as success.
    EXPECT_TRUE(lock.Lock(1000));
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLocked());

    // The event starts unset, so the first wait runs into its 50 ms limit. Once it is set, a wait
    // of 0 succeeds at once.
    CEvent event(FALSE, TRUE);
    CSingleLock wait(&event);
    EXPECT_FALSE(wait.Lock(50));
    event.SetEvent();
    EXPECT_TRUE(wait.Lock(0));
}

}  // namespace

namespace {

// No reader is installed here, so the text comes through the default one. An id that the table
// lacks answers false.
TEST(ResourceStrings, CStringLoadsFromTheCurrentResourceModule) {
    testing_machine::TestMachine machine;
    CString text;
    EXPECT_TRUE(text.LoadString(7000));
    EXPECT_STREQ(static_cast<LPCTSTR>(text), "From the program's string table");
    EXPECT_FALSE(text.LoadString(7001));
}

}  // namespace
