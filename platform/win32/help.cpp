// Message boxes and help on a headless machine: both leave a line in the
// machine log, so a person or a test sees what the program showed or asked.
#include <windows.h>

#include <cstring>
#include <string>

#include "client.h"

using win32::Call;

namespace {

void Log(const std::string& line) {
    Call(proto::MachineLog{}, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

std::string Text(LPCSTR text) { return text != nullptr ? std::string(text, ::strnlen(text, 1024)) : std::string(); }

}  // namespace

extern "C" {

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    Log("MessageBox \"" + Text(lpCaption) + "\": " + Text(lpText));
    // The first button of the box's kind: OK, OK, Abort, Yes, Yes, Retry.
    switch (uType & 0xF) {
    case 2: return 3;  // IDABORT
    case 3:
    case 4: return IDYES;
    case 5: return 4;  // IDRETRY
    default: return IDOK;
    }
}

BOOL WINAPI WinHelpA(HWND, LPCSTR lpszHelp, UINT uCommand, ULONG_PTR dwData) {
    Log("WinHelp \"" + Text(lpszHelp) + "\" command " + std::to_string(uCommand) + " data " +
        std::to_string(static_cast<unsigned long>(dwData)));
    return TRUE;
}

}  // extern "C"
