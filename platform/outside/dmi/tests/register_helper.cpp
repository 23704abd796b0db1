// A program of the machine that registers with the DMI service layer and
// never unregisters: "fill" registers until the provider answers busy and
// ends, the number it got written to HKLM\SOFTWARE\Tests "Registered";
// "hold EVENT" registers the same way, sets the named event and waits to
// be ended.
#include <windows.h>

#include <cstring>

#include "dmi_service.h"

int main(int argc, char** argv) {
    if (argc < 2) return -1;
    HMODULE module = LoadLibraryA(kWcdmiLibrary);
    auto reg = reinterpret_cast<PFN_DmiRegister>(
        reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(kOrdDmiRegister))));
    if (reg == nullptr) return -2;
    DWORD count = 0;
    std::uint32_t handle = 0;
    while (reg(&handle) == kDmiOk) ++count;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tests", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExA(key, "Registered", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count);
        RegCloseKey(key);
    }
    if (std::strcmp(argv[1], "hold") == 0 && argc == 3) {
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        SetEvent(ready);
        Sleep(INFINITE);
    }
    return 0;
}
