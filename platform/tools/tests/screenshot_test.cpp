// `machine screenshot`: a picture of the screen with a program's window on it.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

constexpr std::uint32_t kFace = 0xC0C0C0, kBlack = 0;

LRESULT CALLBACK Plain(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(hwnd, msg, wparam, lparam);
}

// A class of windows that draw nothing of their own.
bool RegisterPlain(const char* name) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Plain;
    wc.lpszClassName = name;
    return RegisterClassA(&wc) != 0;
}

int Tool(const std::string& dir, const std::string& arguments) {
    std::string command = std::string(MACHINE_TOOL) + " --machine '" + dir + "' " + arguments + " 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A picture read back: its size and the colour of its pixels.
class Picture {
public:
    explicit Picture(const std::string& png) : surface_(cairo_image_surface_create_from_png(png.c_str())) {}
    ~Picture() { cairo_surface_destroy(surface_); }
    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    // 0x00RRGGBB
    std::uint32_t At(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        std::uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        return pixel & 0xFFFFFF;
    }
    // How many pixels of a rectangle have `colour`.
    int Count(int left, int top, int right, int bottom, std::uint32_t colour) const {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) n += At(x, y) == colour;
        return n;
    }

    // How many pixels of a rectangle are dark (text, in the grey shades of
    // its smoothed edges too).
    int CountDark(int left, int top, int right, int bottom) const {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) {
                std::uint32_t p = At(x, y);
                n += (p & 0xFF) < 0xA0 && ((p >> 8) & 0xFF) < 0xA0 && (p >> 16) < 0xA0;
            }
        return n;
    }

private:
    cairo_surface_t* surface_;
};

TEST(Screenshot, AWindowWithItsCaptionAndTextOnTheDesktop) {
    TestMachine machine;
    ASSERT_TRUE(RegisterPlain("ScreenshotTest"));
    HWND window = CreateWindowExA(0, "ScreenshotTest", "Drive Failure Predicted",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_DLGFRAME | WS_VISIBLE, 100, 100, 400,
                                  200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    HWND text = CreateWindowExA(0, "Static", "The drive may fail soon.", WS_CHILD | WS_VISIBLE, 10, 10, 300, 40,
                                window, nullptr, nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    HWND check = CreateWindowExA(0, "Button", "Remind me", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 10, 60, 150, 16,
                                 window, nullptr, nullptr, nullptr);
    ASSERT_NE(check, nullptr);
    SendMessageA(check, BM_SETCHECK, BST_CHECKED, 0);
    SetForegroundWindow(window);

    std::string png = machine.dir() + "/screen.png";
    ASSERT_EQ(Tool(machine.dir(), "screenshot '" + png + "'"), 0);
    Picture picture(png);
    ASSERT_TRUE(picture.ok());
    EXPECT_EQ(picture.width(), 1024);
    EXPECT_EQ(picture.height(), 768);
    constexpr std::uint32_t kDesktop = 0x008080, kCaption = 0x000080;
    EXPECT_EQ(picture.At(10, 10), kDesktop);
    EXPECT_EQ(picture.At(700, 500), kDesktop);
    // The window: a caption bar across its top with a title on it, its face,
    // and text in its client area.
    EXPECT_GT(picture.Count(100, 100, 500, 130, kCaption), 300 * 10);
    EXPECT_GT(picture.Count(100, 100, 300, 130, 0xFFFFFF), 20) << "the title";
    EXPECT_GT(picture.Count(100, 130, 500, 300, kFace), 300 * 100);
    EXPECT_GT(picture.Count(100, 130, 500, 300, kBlack), 20) << "the text";
    EXPECT_EQ(Tool(machine.dir(), "screenshot"), 2);
    EXPECT_EQ(Tool(machine.dir(), "screenshot /nonexistent/folder/screen.png"), 1);
    DestroyWindow(window);
}

// An edit with a scroll bar: a thumb in its track when its text runs past
// what it shows, none when all of it is in view.
TEST(Screenshot, TheScrollBarsThumbFollowsTheLinesInView) {
    TestMachine machine;
    ASSERT_TRUE(RegisterPlain("ScrollTest"));
    HWND window = CreateWindowExA(0, "ScrollTest", "Advice", WS_POPUP | WS_CAPTION | WS_DLGFRAME | WS_VISIBLE, 100,
                                  100, 400, 300, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    std::string advice;
    for (int i = 1; i <= 12; ++i) advice += std::to_string(i) + ") Back up the drive.\r\n";
    // 80 pixels high: 16 for each arrow, 48 of track, five lines in view.
    DWORD style = WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY;
    HWND overflowing = CreateWindowExA(0, "Edit", advice.c_str(), style, 10, 10, 200, 80, window, nullptr, nullptr, nullptr);
    HWND fitting = CreateWindowExA(0, "Edit", "1) Back up the drive.", style, 220, 10, 150, 80, window, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(overflowing, nullptr);
    ASSERT_NE(fitting, nullptr);
    std::string png = machine.dir() + "/screen.png";
    ASSERT_EQ(Tool(machine.dir(), "screenshot '" + png + "'"), 0);
    Picture picture(png);
    ASSERT_TRUE(picture.ok());
    RECT a{}, b{};
    GetWindowRect(overflowing, &a);
    GetWindowRect(fitting, &b);
    // The tracks' columns, between the arrows.
    int thumb = picture.Count(a.right - 14, a.top + 17, a.right - 3, a.bottom - 17, kFace);
    EXPECT_GT(thumb, 11 * 8) << "a thumb of at least its least length";
    EXPECT_LT(thumb, 11 * 48) << "shorter than the track: not all is in view";
    EXPECT_LT(picture.Count(a.right - 14, a.top + 17 + 40, a.right - 3, a.bottom - 17, kFace), 11)
        << "at the top: the edit shows its first lines";
    EXPECT_EQ(picture.Count(b.right - 14, b.top + 17, b.right - 3, b.bottom - 17, kFace), 0) << "all in view: no thumb";
    DestroyWindow(window);
}

// An owner that draws its list's items: a check box, a text in a colour, a
// fill; what each item shows is in `g_owned`.
struct Owned {
    const char* text;
    COLORREF colour;
    int check;  // -1: no box
    bool enabled;
    long fill;  // -1: none
};
std::vector<Owned> g_owned;

LRESULT CALLBACK Owner(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_MEASUREITEM) {
        reinterpret_cast<MEASUREITEMSTRUCT*>(lparam)->itemHeight = 20;
        return TRUE;
    }
    if (msg != WM_DRAWITEM) return DefWindowProcA(hwnd, msg, wparam, lparam);
    const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
    const Owned& item = g_owned.at(draw->itemData);
    RECT rect = draw->rcItem;
    if (item.fill >= 0) {
        HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(item.fill));
        FillRect(draw->hDC, &rect, brush);
        DeleteObject(brush);
        SetBkMode(draw->hDC, TRANSPARENT);
    }
    if (item.check >= 0) {
        RECT box{rect.left + 1, rect.top + 3, rect.left + 14, rect.top + 16};
        DrawFrameControl(draw->hDC, &box, DFC_BUTTON,
                         (item.check != 0 ? DFCS_CHECKED : 0) | (item.enabled ? 0 : DFCS_INACTIVE));
        rect.left += 15;
    }
    SetTextColor(draw->hDC, item.colour);
    DrawTextA(draw->hDC, item.text, -1, &rect, DT_SINGLELINE | DT_VCENTER);
    return TRUE;
}

// An owner-drawn list shows what its owner drew, in `machine dialog` and in
// the picture, and is drawn again when its owner invalidates it.
TEST(Screenshot, AnOwnerDrawnListShowsWhatItsOwnerDrew) {
    TestMachine machine;
    WNDCLASSA wc{};
    wc.lpfnWndProc = Owner;
    wc.lpszClassName = "OwnerTest";
    ASSERT_NE(RegisterClassA(&wc), 0);
    g_owned = {{"Fan failure", RGB(0, 0, 0), 1, true, -1},
               {"Cover removed", RGB(0x80, 0x80, 0x80), 0, false, -1},
               {"Batteries", RGB(0, 0, 0), -1, true, RGB(0xFF, 0xFF, 0)}};
    HWND window = CreateWindowExA(0, "OwnerTest", "Alerts", WS_POPUP | WS_CAPTION | WS_VISIBLE, 100, 100, 300, 200,
                                  nullptr, nullptr, nullptr, nullptr);
    HWND list = CreateWindowExA(0, "ListBox", "", WS_CHILD | WS_VISIBLE | WS_BORDER | LBS_OWNERDRAWVARIABLE, 10,
                                10, 200, 100, window, reinterpret_cast<HMENU>(7), nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    for (LPARAM i = 0; i < 3; ++i) ASSERT_EQ(SendMessageA(list, LB_ADDSTRING, 0, i), i);

    char handle[16];
    std::snprintf(handle, sizeof handle, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(window)));
    std::string dialog = std::string(MACHINE_TOOL) + " --machine '" + machine.dir() + "' dialog " + handle;
    std::string listed = testing_machine::Output(dialog);
    EXPECT_NE(listed.find("list 3 item(s) \"Fan failure\",\"Cover removed\",\"Batteries\" selected -1 heights 20,20,20 "
                          "checks 1,0d,- colours 000000,808080,000000 fills FFFFFF,FFFFFF,FFFF00"),
              std::string::npos)
        << listed;

    std::string png = machine.dir() + "/screen.png";
    ASSERT_EQ(Tool(machine.dir(), "screenshot '" + png + "'"), 0);
    {
        Picture picture(png);
        ASSERT_TRUE(picture.ok());
        RECT r{};
        GetWindowRect(list, &r);
        int left = r.left + 1, top = r.top + 1;  // inside the border
        // Inside each box's sunken edge: a mark, or white.
        EXPECT_GT(picture.CountDark(left + 3, top + 6, left + 12, top + 15), 10) << "item 0's check mark";
        EXPECT_GT(picture.CountDark(left + 16, top, left + 150, top + 20), 20) << "item 0's text";
        EXPECT_EQ(picture.CountDark(left + 3, top + 26, left + 12, top + 35), 0) << "item 1's clear box";
        EXPECT_GT(picture.CountDark(left + 16, top + 20, left + 150, top + 40), 10) << "item 1's text";
        EXPECT_EQ(picture.Count(left + 16, top + 20, left + 150, top + 40, kBlack), 0) << "grey, not black";
        EXPECT_GT(picture.Count(left, top + 40, left + 190, top + 60, 0xFFFF00), 190 * 10) << "item 2's fill";
    }

    // The owner changes what it shows and says so: the paint draws it again.
    g_owned[1].check = 1;
    InvalidateRect(list, nullptr, TRUE);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    listed = testing_machine::Output(dialog);
    EXPECT_NE(listed.find("checks 1,1d,-"), std::string::npos) << listed;
    DestroyWindow(window);
}

struct ScriptCase {
    const char* language;
    const char* text;  // UTF-8
};

class ScreenshotInScript : public ::testing::TestWithParam<ScriptCase> {};

// Each script's text is drawn with a face that has its letters: every one
// of them leaves ink in its cell.
TEST_P(ScreenshotInScript, TheTextIsDrawnInItsScript) {
    TestMachine machine({.overrides = std::string("language: ") + GetParam().language});
    ASSERT_TRUE(RegisterPlain("ScriptTest"));
    HWND window = CreateWindowExA(0, "ScriptTest", "", WS_POPUP | WS_VISIBLE, 100, 100, 600, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    std::string text = testing_machine::InCodePage(GetParam().text, GetACP());
    HWND label = CreateWindowExA(0, "Static", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 10, 10, 580,
                                 20, window, nullptr, nullptr, nullptr);
    ASSERT_NE(label, nullptr);
    HDC dc = GetDC(label);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));  // the dialog font, as the picture draws statics
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    ReleaseDC(label, dc);
    std::string png = machine.dir() + "/screen.png";
    ASSERT_EQ(Tool(machine.dir(), "screenshot '" + png + "'"), 0);
    Picture picture(png);
    ASSERT_TRUE(picture.ok());
    RECT r{};
    GetWindowRect(label, &r);
    // Four letters in cells of equal width: ink in each quarter of the text.
    for (int quarter = 0; quarter < 4; ++quarter) {
        int left = r.left + size.cx * quarter / 4, right = r.left + size.cx * (quarter + 1) / 4;
        EXPECT_GT(picture.CountDark(left, r.top, right, r.top + 13), 4) << "letter " << quarter;
    }
    DestroyWindow(window);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScreenshotInScript,
                         ::testing::Values(ScriptCase{"0x0419", "ДДДД"}, ScriptCase{"0x041E", "กขคง"},
                                           ScriptCase{"0x0411", "障害発生"}, ScriptCase{"0x0412", "하드디스"},
                                           ScriptCase{"0x0804", "硬盘驱动"}, ScriptCase{"0x0404", "硬碟機器"}),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                             return std::string("Language") + (info.param.language + 2);
                         });


}  // namespace
