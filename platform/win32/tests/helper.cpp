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

// ---- registry actions ----

HKEY RootNamed(const std::string& name) {
    if (name == "HKLM") return HKEY_LOCAL_MACHINE;
    if (name == "HKCU") return HKEY_CURRENT_USER;
    if (name == "HKU") return HKEY_USERS;
    return nullptr;
}

// ROOT PATH NAME TEXT: creates the key and sets a string; 0 or the error.
int RegSet(const char* root, const char* path, const char* name, const char* text) {
    HKEY key = nullptr;
    if (LONG error = RegCreateKeyExA(RootNamed(root), path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr))
        return static_cast<int>(error);
    LONG error = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), std::strlen(text) + 1);
    RegCloseKey(key);
    return static_cast<int>(error);
}

// ROOT PATH NAME TEXT: 0 when the value is that string, 200 when it differs, else the error.
int RegExpect(const char* root, const char* path, const char* name, const char* text) {
    HKEY key = nullptr;
    if (LONG error = RegOpenKeyExA(RootNamed(root), path, 0, KEY_QUERY_VALUE, &key)) return static_cast<int>(error);
    char buffer[256] = {};
    DWORD size = sizeof buffer - 1;
    LONG error = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return static_cast<int>(error);
    return std::strcmp(buffer, text) == 0 ? 0 : 200;
}

// MAPPING: writes values to HKLM\SOFTWARE\Durable for ever, counting in the
// mapping's first word each write that returned.
int RegWriteForever(const char* mapping_name) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, mapping_name);
    auto* done = static_cast<volatile LONG*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    HKEY key = nullptr;
    if (done == nullptr || RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Durable", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 1;
    for (LONG n = 0;; ++n) {
        std::string name = "v" + std::to_string(n);
        std::string data(500 + n % 300, static_cast<char>('a' + n % 26));
        if (RegSetValueExA(key, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                           data.size()) != ERROR_SUCCESS)
            return 2;
        InterlockedExchange(const_cast<LONG*>(done), n + 1);
    }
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
UINT g_heard_message = 0;  // what a listener notes in its title, 0 for none
std::string g_heard;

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
    if (g_heard_message != 0 && message == g_heard_message) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%lx:%lx;", static_cast<unsigned long>(wparam),
                      static_cast<unsigned long>(lparam));
        g_heard += entry;
        SetWindowTextA(hwnd, g_heard.c_str());
        return 0;
    }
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
    if (command == "open-mutex") {  // NAME: 0 or the error
        HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, arg(2));
        return mutex != nullptr ? 0 : static_cast<int>(GetLastError());
    }
    if (command == "create-mutex") {  // NAME: 0 when it is new and ours, 183 when it existed
        HANDLE mutex = CreateMutexA(nullptr, TRUE, arg(2));
        if (mutex == nullptr) return 1000 + static_cast<int>(GetLastError());
        return static_cast<int>(GetLastError());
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
    if (command == "reg-set") return RegSet(arg(2), arg(3), arg(4), arg(5));
    if (command == "reg-expect") return RegExpect(arg(2), arg(3), arg(4), arg(5));
    if (command == "reg-write-forever") return RegWriteForever(arg(2));
    if (command == "scm-all-access") {  // 0 or the error of OpenSCManagerA(all access)
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager == nullptr) return static_cast<int>(GetLastError());
        CloseServiceHandle(manager);
        return 0;
    }

    // ---- windows and messages ----
    if (command == "listen") ExitProcess(static_cast<UINT>(Listen(arg(2), arg(3))));  // TITLE READY
    if (command == "hear") {  // TITLE READY TEXT: a listener whose title becomes "wparam:lparam;" (hex) per TEXT
        g_heard_message = RegisterWindowMessageA(arg(4));
        ExitProcess(static_cast<UINT>(Listen(arg(2), arg(3))));
    }
    if (command == "register") ExitProcess(RegisterWindowMessageA(arg(2)));          // TEXT: its number
    if (command == "post-broadcast")  // TEXT WPARAM LPARAM: posts the registered message to every top-level window
        return PostMessageA(HWND_BROADCAST, RegisterWindowMessageA(arg(2)), std::strtoul(arg(3), nullptr, 0),
                            static_cast<LPARAM>(std::strtoul(arg(4), nullptr, 0)))
                   ? 0
                   : static_cast<int>(GetLastError());
    return 101;
}
