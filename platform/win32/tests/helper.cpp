// A small program the tests start on a machine, one action per command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arena.h"

namespace {

HANDLE MakeNamedEvent(const char* name, bool null_dacl) {
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    return CreateEventA(null_dacl ? &sa : nullptr, TRUE, FALSE, name);
}

void Signal(const char* name) {
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    SetEvent(event);
    CloseHandle(event);
}

void WaitNamed(const char* name) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    WaitForSingleObject(event, INFINITE);
}

// ---- windows and messages ---------------------------------------------------

// The registered messages a listener answers.
struct ListenerMessages {
    UINT quit_with = RegisterWindowMessageA("test: quit with");  // wParam: the exit code
    UINT slow = RegisterWindowMessageA("test: slow");            // sleeps wParam ms, answers 7
    UINT die = RegisterWindowMessageA("test: die");              // the process ends inside the send
};

ListenerMessages* g_listener = nullptr;
std::string g_listener_title;

LRESULT CALLBACK ListenerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == g_listener->quit_with) {
        PostQuitMessage(static_cast<int>(wparam));
        return 0;
    }
    if (message == g_listener->slow) {
        Sleep(static_cast<DWORD>(wparam));
        Signal((g_listener_title + " answered").c_str());
        return 7;
    }
    if (message == g_listener->die) ExitProcess(3);
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// A top-level window titled TITLE on this process's main thread; READY is
// signalled once it exists. Ends with the code of the WM_QUIT that ends its loop.
int Listen(const char* title, const char* ready) {
    ListenerMessages messages;
    g_listener = &messages;
    g_listener_title = title;
    WNDCLASSA wc{};
    wc.lpfnWndProc = ListenerProc;
    wc.lpszClassName = "TestListener";
    if (RegisterClassA(&wc) == 0) return 102;
    if (CreateWindowExA(0, "TestListener", title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr) == nullptr)
        return 103;
    Signal(ready);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return static_cast<int>(msg.wParam);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string command = argv[1];
    auto arg = [&](int i) { return i < argc ? argv[i] : ""; };

    if (command == "exit") ExitProcess(static_cast<UINT>(std::strtoul(arg(2), nullptr, 0)));
    if (command == "return") return std::atoi(arg(2));
    if (command == "sleep") {
        Sleep(static_cast<DWORD>(std::strtoul(arg(2), nullptr, 0)));
        return 0;
    }
    if (command == "hold-mutex") {  // NAME READY: own the mutex, say so, wait for ever
        CreateMutexA(nullptr, TRUE, arg(2));
        Signal(arg(3));
        Sleep(INFINITE);
    }
    if (command == "open-event") {  // NAME: 0 or the error
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, arg(2));
        return event != nullptr ? 0 : static_cast<int>(GetLastError());
    }
    if (command == "create-event") {  // NAME NULLDACL READY DONE: keep it until DONE
        HANDLE event = MakeNamedEvent(arg(2), std::atoi(arg(3)) != 0);
        if (event == nullptr) return static_cast<int>(GetLastError());
        Signal(arg(4));
        WaitNamed(arg(5));
        return 0;
    }
    if (command == "map-write") {  // NAME TEXT
        HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, arg(2));
        char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (view == nullptr) return static_cast<int>(GetLastError());
        std::strcpy(view, arg(3));
        return 0;
    }
    if (command == "arena-read") {  // OFFSET: the byte there
        GetTickCount();  // joins the machine, and so maps the arena
        return *static_cast<unsigned char*>(arena::Linear(static_cast<std::uint32_t>(std::strtoul(arg(2), nullptr, 0))));
    }
    if (command == "wait-event") {
        WaitNamed(arg(2));
        return 0;
    }
    if (command == "cycle") {  // NAME COUNT READY GO: the library's request cycle
        long count = std::atol(arg(3));
        Signal(arg(4));
        WaitNamed(arg(5));
        for (long i = 0; i < count; ++i) {
            HANDLE mutex = CreateMutexA(nullptr, TRUE, arg(2));
            if (GetLastError() == ERROR_ALREADY_EXISTS) WaitForSingleObject(mutex, INFINITE);
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        }
        return 0;
    }
    // ---- windows and messages ----
    if (command == "listen") ExitProcess(static_cast<UINT>(Listen(arg(2), arg(3))));  // TITLE READY
    if (command == "register") ExitProcess(RegisterWindowMessageA(arg(2)));          // TEXT: its number
    return 101;
}
