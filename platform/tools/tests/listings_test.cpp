// The tool's listings of a machine with more to list than one message of
// the machine's protocol can carry: every one comes whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

LRESULT CALLBACK Plain(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(hwnd, msg, wparam, lparam);
}

// The tool's output and exit code.
std::string Tool(const std::string& dir, const std::string& arguments, int& code) {
    std::string command = std::string(MACHINE_TOOL) + " --machine '" + dir + "' " + arguments + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(Listings, LargerThanAMessageComeWhole) {
    TestMachine machine;
    WNDCLASSA wc{};
    wc.lpfnWndProc = Plain;
    wc.lpszClassName = "ListingTest";
    ASSERT_NE(RegisterClassA(&wc), 0);
    // 150 windows with long titles and 600 long object names: each listing
    // well past 128 KB.
    constexpr int kWindows = 150, kObjects = 600;
    std::vector<HWND> windows;
    for (int i = 0; i < kWindows; ++i) {
        std::string title = "Alert " + std::to_string(i) + " " + std::string(1000, 'w');
        HWND w = CreateWindowExA(0, "ListingTest", title.c_str(), WS_POPUP | WS_CAPTION | WS_VISIBLE, i, i, 300, 100,
                                 nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(w, nullptr);
        windows.push_back(w);
    }
    // One of them a dialog of many controls.
    for (int i = 0; i < kWindows; ++i) {
        std::string label = "Label " + std::to_string(i) + " " + std::string(1000, 'l');
        ASSERT_NE(CreateWindowExA(0, "Static", label.c_str(), WS_CHILD | WS_VISIBLE, 0, i, 200, 1, windows[0],
                                  nullptr, nullptr, nullptr),
                  nullptr);
    }
    std::vector<HANDLE> events;
    for (int i = 0; i < kObjects; ++i) {
        std::string name = "listing event " + std::to_string(i) + " " + std::string(230, 'e');
        HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        ASSERT_NE(e, nullptr);
        events.push_back(e);
    }
    int code = -1;
    std::string listed = Tool(machine.dir(), "windows", code);
    EXPECT_EQ(code, 0) << listed.substr(0, 200);
    EXPECT_EQ(Count(listed, std::string(1000, 'w')), kWindows);
    EXPECT_NE(listed.find("title \"Alert 149 "), std::string::npos);
    EXPECT_EQ(Count(listed, std::string(1000, 'l')), kWindows);
    char handle[16];
    std::snprintf(handle, sizeof handle, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(windows[0])));
    listed = Tool(machine.dir(), std::string("dialog ") + handle, code);
    EXPECT_EQ(code, 0) << listed.substr(0, 200);
    EXPECT_EQ(Count(listed, std::string(1000, 'l')), kWindows);
    listed = Tool(machine.dir(), "objects", code);
    EXPECT_EQ(code, 0) << listed.substr(0, 200);
    EXPECT_EQ(Count(listed, std::string(230, 'e')), kObjects);
    listed = Tool(machine.dir(), "status", code);
    EXPECT_EQ(code, 0) << listed.substr(0, 200);
    std::string png = machine.dir() + "/screen.png";
    listed = Tool(machine.dir(), "screenshot '" + png + "'", code);
    EXPECT_EQ(code, 0) << listed;
    for (HANDLE e : events) CloseHandle(e);
    for (HWND w : windows) DestroyWindow(w);
}

// A Japanese machine's window titles in its code page: `windows` shows
// them in UTF-8 with line feeds escaped, a trail byte 5Ch (the second byte
// of 表 and ソ) undoubled; `dialog` the same.
TEST(Listings, TextsInUtf8WithLineFeedsEscaped) {
    TestMachine machine({.overrides = "language: 0x0411"});
    ASSERT_EQ(GetACP(), 932u);
    // 表示 / ソフト "quoted", in code page 932.
    const char title[] = "\x95\x5C\x8E\xA6\n\x83\x5C\x83\x74\x83\x67 \"q\"";
    HWND window = CreateWindowExA(0, "Static", title, WS_POPUP, 0, 0, 100, 20, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    const std::string shown = "\"表示\\nソフト \\\"q\\\"\"";
    int code = -1;
    std::string listed = Tool(machine.dir(), "windows", code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(listed.find("title " + shown), std::string::npos) << listed;
    char handle[16];
    std::snprintf(handle, sizeof handle, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(window)));
    listed = Tool(machine.dir(), std::string("dialog ") + handle, code);
    EXPECT_NE(listed.find("text " + shown), std::string::npos) << listed;
    DestroyWindow(window);
}

}  // namespace
