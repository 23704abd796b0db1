// machine-listen: a program of the machine with a hidden top-level window
// that hears the registered messages named on its command line, as any
// other program's window hears a broadcast (the machine tool's `listen`
// verb starts it), and prints one line for each until it is stopped or the
// machine stops.
#include <windows.h>
#include <win32_sender.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

std::map<UINT, std::string> g_names;

LRESULT CALLBACK Hear(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto name = g_names.find(message);
    if (name == g_names.end()) return DefWindowProcA(hwnd, message, wparam, lparam);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    MESSAGE_SENDER sender{};
    std::string from = "from outside the machine";
    if (GetMessageSender(&sender) && sender.dwProcessId != 0) from = "from process " + std::to_string(sender.dwProcessId);
    std::printf("%04u-%02u-%02u %02u:%02u:%02u \"%s\" wParam %lu (0x%lX) lParam %lu (0x%lX) %s\n", now.wYear,
                now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, name->second.c_str(),
                static_cast<unsigned long>(wparam), static_cast<unsigned long>(wparam),
                static_cast<unsigned long>(lparam), static_cast<unsigned long>(lparam), from.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: machine listen MESSAGE...\n", stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        UINT id = RegisterWindowMessageA(argv[i]);
        if (id == 0) {
            std::fprintf(stderr, "machine listen: cannot register \"%s\" (error %lu)\n", argv[i],
                         static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        g_names[id] = argv[i];
    }
    WNDCLASSA wc{};
    wc.lpfnWndProc = Hear;
    wc.lpszClassName = "MachineListener";
    HWND window = RegisterClassA(&wc) != 0 ? CreateWindowExA(0, "MachineListener", "machine listen", 0, 0, 0, 0, 0,
                                                              nullptr, nullptr, nullptr, nullptr)
                                           : nullptr;
    if (window == nullptr) {
        std::fprintf(stderr, "machine listen: cannot make its window (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("listening (Ctrl-C ends)\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}
