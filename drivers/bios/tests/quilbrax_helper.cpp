// A second process for the driver tests: one request per command line, its
// Win32 error as the exit code.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "quilbrax_protocol.h"

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    HANDLE h = CreateFileA(quilbrax::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    std::string command = argv[1];
    if (command == "free-selector") {  // SELECTOR (hex)
        quilbrax::SelectorRequest request{};
        request.selector = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 16));
        quilbrax::SelectorRequest answer{};
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(h, quilbrax::IOCTL_QUILBRAX_FREE_SELECTOR, &request, sizeof request, &answer,
                                  sizeof answer, &bytes, nullptr);
        return ok ? 0 : static_cast<int>(GetLastError());
    }
    if (command == "alloc-selector") {  // PHYSICAL (hex): ends holding it; the exit code is the selector
        quilbrax::SelectorRequest request{static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16)), 0xFFF, 0x12,
                                          16, quilbrax::kSelectorBasePhysical, 0, 0};
        quilbrax::SelectorRequest answer{};
        DWORD bytes = 0;
        if (!DeviceIoControl(h, quilbrax::IOCTL_QUILBRAX_ALLOC_SELECTOR, &request, sizeof request, &answer,
                             sizeof answer, &bytes, nullptr))
            return 0;
        return answer.selector;
    }
    return 100;
}
