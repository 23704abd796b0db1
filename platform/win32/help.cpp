// Help on a headless machine: no viewer runs, the request leaves a line in
// the machine log, so a person or a test sees what the program asked.
#include <windows.h>

#include <cstring>
#include <string>

#include "client.h"
#include "user.h"

using win32::Call;

namespace win32::user {

void Log(const std::string& line) {
    Call(proto::MachineLog{}, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

std::string Text(LPCSTR text) { return text != nullptr ? std::string(text, ::strnlen(text, 1024)) : std::string(); }

}  // namespace win32::user

using win32::user::Log;
using win32::user::Text;

extern "C" {

BOOL WINAPI WinHelpA(HWND, LPCSTR lpszHelp, UINT uCommand, ULONG_PTR dwData) {
    Log("WinHelp \"" + Text(lpszHelp) + "\" command " + std::to_string(uCommand) + " data " +
        std::to_string(static_cast<unsigned long>(dwData)));
    return TRUE;
}

}  // extern "C"
