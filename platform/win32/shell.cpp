// The shell's notification area, ShellExecute and the cursor. An icon is
// kept by the machine server, which shows it on the task bar; a person
// clicks it through the machine tool, and its window hears the callback.
#include <cstring>
#include <string>

#include "client.h"

using win32::Call;
using win32::HandleValue;

namespace {

constexpr DWORD kFirstIconSize = 88;  // the record of the first shells: no balloon fields
constexpr int kSeNoAssociation = 31;

void Log(const std::string& line) { Call(proto::MachineLog{}, wire::AsBytes(line)); }

}  // namespace

extern "C" {

WIN32_EXPORT BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData) {
    if (lpData == nullptr || (lpData->cbSize != kFirstIconSize && lpData->cbSize != sizeof(NOTIFYICONDATAA)) ||
        dwMessage > NIM_DELETE) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::size_t tip = strnlen(lpData->szTip, sizeof lpData->szTip - 1);
    proto::NotifyIcon request{static_cast<proto::NotifyAction>(dwMessage), HandleValue(lpData->hWnd), lpData->uID,
                              lpData->uFlags, lpData->uCallbackMessage, 0};
    return win32::Succeeded(Call(request, wire::Bytes(reinterpret_cast<const std::uint8_t*>(lpData->szTip), tip)));
}

WIN32_EXPORT HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR, LPCSTR, INT) {
    // The machine's shell knows no protocol or file associations of its own:
    // the caller hears so and may start a program itself.
    Log(std::string("ShellExecute ") + (lpOperation != nullptr ? lpOperation : "open") + " \"" +
        (lpFile != nullptr ? lpFile : "") + "\": no association");
    return reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(kSeNoAssociation));
}

WIN32_EXPORT BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    if (lpPoint == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The machine has no mouse of its own: the cursor rests on the notification area.
    lpPoint->x = 990;
    lpPoint->y = 755;
    return TRUE;
}

}  // extern "C"
