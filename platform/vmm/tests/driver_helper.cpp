// A program the driver tests start on a machine, one action per command line.
#include <windows.h>

#include <cstring>
#include <string>

#include "test_driver_codes.h"

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    std::string command = argv[1];
    std::string device = std::string("\\\\.\\") + argv[2];
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    if (command == "echo" && argc > 3) {  // DEVICE TEXT: 0 when the text comes back reversed
        std::string text = argv[3], back(text.size(), '\0');
        DWORD bytes = 0;
        if (!DeviceIoControl(h, test_driver::kEcho, text.data(), static_cast<DWORD>(text.size()), back.data(),
                             static_cast<DWORD>(back.size()), &bytes, nullptr))
            return static_cast<int>(GetLastError());
        return std::string(text.rbegin(), text.rend()) == back && bytes == text.size() ? 0 : 99;
    }
    if (command == "keep-event" && argc > 3) {  // DEVICE EVENT: hand the driver a ring-0 handle, then end
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, argv[3]);
        // Windows 9x's kernel32 only: found at run time, as the system does.
        using OpenVxDHandleFn = HANDLE(WINAPI*)(HANDLE);
        auto open_vxd = reinterpret_cast<OpenVxDHandleFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "OpenVxDHandle")));
        if (open_vxd == nullptr) return 98;
        HANDLE ring0 = open_vxd(event);
        if (ring0 == nullptr) return static_cast<int>(GetLastError());
        DWORD value = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(ring0)), bytes = 0;
        if (!DeviceIoControl(h, test_driver::kKeepEvent, &value, sizeof value, nullptr, 0, &bytes, nullptr))
            return static_cast<int>(GetLastError());
        return 0;
    }
    return 100;
}
