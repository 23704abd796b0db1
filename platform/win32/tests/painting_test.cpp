// What of a window wants painting and when WM_PAINT comes, and the state of
// its scroll bars, as the coming owner-drawn lists, sheets and trees use
// them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Checks which part of a window is waiting to be painted, when WM_PAINT reaches a message loop,
// and how a scroll bar keeps its state. The fixture makes one visible 100 x 80 window before a
// test and destroys it afterwards. Messages run through PaintingProc, which logs paints, erases
// and WM_USER in g_seen, and the tests compare that log with the exact order they expect. Update
// gives the pending area as text without painting it, so tests can look between steps.
std::vector<std::string> g_seen;
// What PaintingProc returns for WM_ERASEBKGND: nonzero says the background was erased, and 0 makes
// BeginPaint leave fErase set.
LRESULT g_erase_answer = 1;

// Turns messages into short log entries that a test can compare as a whole. The messages it does
// not log go to DefWindowProcA.
LRESULT CALLBACK PaintingProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint sends WM_ERASEBKGND from inside this call when an erase is due, so "erase
        // background" is logged ahead of the paint entry. It also empties the update region;
        // without it WM_PAINT would keep coming.
        BeginPaint(hwnd, &paint);
        const RECT& r = paint.rcPaint;
        g_seen.push_back("paint " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                         std::to_string(r.right) + "," + std::to_string(r.bottom) + (paint.fErase ? " erase" : ""));
        EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_ERASEBKGND: g_seen.push_back("erase background"); return g_erase_answer;
    case WM_USER: g_seen.push_back("posted"); return 0;
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

class Painting : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};
    HWND window = nullptr;

    void SetUp() override {
        // The globals outlive a test, so both are reset here. Clearing comes before the window is
        // made: an erase or paint sent during creation would stay in the log and fail an exact
        // comparison.
        g_seen.clear();
        g_erase_answer = 1;
        WNDCLASSA wc{};
        wc.lpfnWndProc = PaintingProc;
        wc.lpszClassName = "Painted";
        RegisterClassA(&wc);
        // No frame: the client area is the window, 100 x 80.
        window = CreateWindowExA(0, "Painted", "", WS_POPUP | WS_VISIBLE | WS_VSCROLL, 0, 0, 100, 80, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(window, nullptr);
    }
    // Runs before the fixture's members are destroyed, so the window goes while machine still
    // exists.
    void TearDown() override { DestroyWindow(window); }

    void Pump() {
        MSG msg;
        // WM_PAINT is made anew as long as a part is invalid, so a window that failed to validate
        // would keep this loop going for ever. The cap of 50 turns that into a failed expectation.
        for (int i = 0; i < 50 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&msg);
    }
    std::string Update() {
        // The -1 values show whether the call wrote the rectangle: with nothing to paint it must
        // be set to zeros, giving "none 0,0,0,0". FALSE keeps the query from causing an erase.
        RECT r{-1, -1, -1, -1};
        BOOL any = GetUpdateRect(window, &r, FALSE);
        return std::string(any ? "" : "none ") + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
               std::to_string(r.right) + "," + std::to_string(r.bottom);
    }
};

TEST_F(Painting, InvalidatingAndValidatingAddAndTakeParts) {
    // The rows build on each other, so their order matters. The answer is the box around the
    // region, not the region: taking 92,72,95,75 out of 90,70,100,80 leaves a hole but the same
    // box. Taking everything above y = 25 from the two overlapping parts does move the box, from
    // 10,10,50,40 to 10,25,50,40.
    struct Step {
        const char* what;
        bool invalidate;  // else validate
        bool whole;       // NULL for the rectangle
        RECT rect;
        const char* update;  // GetUpdateRect's answer after the step
    } steps[] = {
        {"nothing yet", false, false, {0, 0, 0, 0}, "none 0,0,0,0"},
        {"a part", true, false, {10, 10, 30, 30}, "10,10,30,30"},
        {"another", true, false, {20, 20, 50, 40}, "10,10,50,40"},
        {"the top taken", false, false, {0, 0, 100, 25}, "10,25,50,40"},
        {"the rest taken", false, true, {}, "none 0,0,0,0"},
        {"past the client area", true, false, {90, 70, 200, 200}, "90,70,100,80"},
        {"the middle of it taken", false, false, {92, 72, 95, 75}, "90,70,100,80"},
        {"an empty part adds nothing", true, false, {5, 5, 5, 50}, "90,70,100,80"},
        {"the whole", true, true, {}, "0,0,100,80"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const RECT* rect = s.whole ? nullptr : &s.rect;
        // The first row calls neither function; it checks that a new window starts with nothing to
        // paint.
        if (std::string(s.what) != "nothing yet") {
            EXPECT_TRUE(s.invalidate ? InvalidateRect(window, rect, FALSE) : ValidateRect(window, rect));
        }
        EXPECT_EQ(Update(), s.update);
    }
    EXPECT_FALSE(InvalidateRect(reinterpret_cast<HWND>(0x4321), nullptr, FALSE));
    EXPECT_FALSE(GetUpdateRect(reinterpret_cast<HWND>(0x4321), nullptr, FALSE));
}

TEST_F(Painting, WmPaintComesAfterThePostedMessagesUntilBeginPaintTakesTheParts) {
    ASSERT_TRUE(PostMessageA(window, WM_USER, 0, 0));
    ASSERT_TRUE(InvalidateRect(window, nullptr, TRUE));
    RECT corner{0, 0, 10, 10};
    // The corner already lies inside the invalid area, and its FALSE must not cancel the erase
    // asked for just before. One paint of the whole area follows, still with an erase.
    InvalidateRect(window, &corner, FALSE);
    Pump();
    EXPECT_EQ(g_seen, (std::vector<std::string>{"posted", "erase background", "paint 0,0,100,80"}));
    EXPECT_EQ(Update(), "none 0,0,0,0");
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) << "painted: nothing more comes";

    // A window that does not erase its background is told to in fErase.
    g_seen.clear();
    g_erase_answer = 0;
    RECT part{5, 5, 15, 15};
    InvalidateRect(window, &part, TRUE);
    // UpdateWindow paints at once, and only when something wants it.
    EXPECT_TRUE(UpdateWindow(window));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"erase background", "paint 5,5,15,15 erase"}));
    // Nothing is invalid now, so this succeeds without sending anything and the log stays at two
    // entries.
    EXPECT_TRUE(UpdateWindow(window));
    EXPECT_EQ(g_seen.size(), 2u);

    // WM_PAINT passes a filter that lets it through, and only such.
    InvalidateRect(window, &part, FALSE);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
    // PM_REMOVE does not take WM_PAINT away, because it stands for the invalid region and not for
    // a queued entry. The next peek therefore finds it again.
    ASSERT_TRUE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_PAINT));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) << "it stays until painted";
    EXPECT_EQ(msg.hwnd, window);
    // DefWindowProc paints it as it stands.
    EXPECT_EQ(DefWindowProcA(window, WM_PAINT, 0, 0), 0);
    EXPECT_EQ(Update(), "none 0,0,0,0");
}

TEST_F(Painting, AnotherThreadsInvalidationWakesTheWindowsLoop) {
    std::thread other([&] {
        Sleep(100);
        RECT part{1, 2, 3, 4};
        InvalidateRect(window, &part, FALSE);
    });
    MSG msg{};
    // Limits the loop to nine messages, in case others keep arriving. It stops with WM_PAINT
    // fetched but not dispatched, so the paint is logged only by the dispatch after the join.
    int got = 0;
    while (++got < 10 && GetMessageA(&msg, nullptr, 0, 0) > 0 && msg.message != WM_PAINT) DispatchMessageA(&msg);
    other.join();
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_PAINT));
    DispatchMessageA(&msg);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"paint 1,2,3,4"}));
}

TEST_F(Painting, AScrollBarKeepsItsRangePageAndPositionInsideIt) {
    // Odd starting values prove that each field is filled in by the call and not left as it was.
    SCROLLINFO info{sizeof info, SIF_ALL, -1, -1, 9, -1, -1};
    ASSERT_TRUE(GetScrollInfo(window, SB_VERT, &info));
    EXPECT_EQ(info.nMin, 0);
    EXPECT_EQ(info.nMax, 100) << "a standard scroll bar's first range";
    EXPECT_EQ(info.nPage, 0u);
    EXPECT_EQ(info.nPos, 0);
    SetLastError(0);
    EXPECT_FALSE(GetScrollInfo(window, SB_HORZ, &info)) << "the window has no horizontal bar";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SCROLLBARS));
    EXPECT_FALSE(GetScrollInfo(window, SB_CTL, &info)) << "nor is it a scroll bar control";

    // The cases run on one bar and each starts from what the last one left. The highest position
    // is max - (page - 1), so 0..99 with page 10 stops at 90, and 95 becomes 90. A page is cut to
    // the size of the range: 20 over 0..9 becomes 10. Fields outside the mask are ignored, which
    // is why the zeros beside SIF_POS leave 0..99 alone.
    struct Case {
        const char* what;
        UINT mask;
        int min, max;
        UINT page;
        int pos;
        int answer;  // SetScrollInfo's: the position
        int min_out, max_out;
        UINT page_out;
    } cases[] = {
        {"range and page, position past the last page", SIF_ALL, 0, 99, 10, 95, 90, 0, 99, 10},
        {"the position alone", SIF_POS, 0, 0, 0, 40, 40, 0, 99, 10},
        {"below the range", SIF_POS, 0, 0, 0, -5, 0, 0, 99, 10},
        {"a page larger than the range", SIF_RANGE | SIF_PAGE, 0, 9, 20, 0, 0, 0, 9, 10},
        {"a range that moves the position", SIF_RANGE | SIF_PAGE | SIF_POS, 50, 60, 0, 10, 50, 50, 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCROLLINFO set{sizeof set, c.mask, c.min, c.max, c.page, c.pos, 0};
        EXPECT_EQ(SetScrollInfo(window, SB_VERT, &set, TRUE), c.answer);
        SCROLLINFO got{sizeof got, SIF_ALL, 0, 0, 0, 0, 0};
        ASSERT_TRUE(GetScrollInfo(window, SB_VERT, &got));
        EXPECT_EQ(got.nMin, c.min_out);
        EXPECT_EQ(got.nMax, c.max_out);
        EXPECT_EQ(got.nPage, c.page_out);
        EXPECT_EQ(got.nPos, c.answer);
        EXPECT_EQ(got.nTrackPos, c.answer) << "nothing drags the thumb";
    }
    EXPECT_EQ(SetScrollPos(window, SB_VERT, 55, TRUE), 50) << "the position before";
    EXPECT_EQ(GetScrollPos(window, SB_VERT), 55);
    // The window was created without a horizontal bar and the query above failed, yet setting a
    // range gives it one that can be read back.
    EXPECT_TRUE(SetScrollRange(window, SB_HORZ, 0, 20, FALSE));
    int low = -1, high = -1;
    EXPECT_TRUE(GetScrollRange(window, SB_HORZ, &low, &high));
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 20);
    // The size is wrong on purpose. The 0 returned is a refusal and not a position, since the bar
    // still stands at 55.
    SCROLLINFO bad{sizeof bad - 8, SIF_ALL, 0, 1, 0, 0, 0};
    EXPECT_EQ(SetScrollInfo(window, SB_VERT, &bad, TRUE), 0);
    EXPECT_EQ(GetScrollPos(window, SB_VERT), 55) << "a wrong size changes nothing";
}

}  // namespace
