// `machine screenshot`: a picture of the screen with a program's window on it.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

LRESULT CALLBACK Plain(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(hwnd, msg, wparam, lparam);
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

private:
    cairo_surface_t* surface_;
};

TEST(Screenshot, AWindowWithItsCaptionAndTextOnTheDesktop) {
    TestMachine machine;
    WNDCLASSA wc{};
    wc.lpfnWndProc = Plain;
    wc.lpszClassName = "ScreenshotTest";
    ASSERT_NE(RegisterClassA(&wc), 0);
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
    constexpr std::uint32_t kDesktop = 0x008080, kCaption = 0x000080, kFace = 0xC0C0C0, kBlack = 0;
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

}  // namespace
