// TESTPEER.VXD: answers TESTVXD's directed message; the block's addresses
// are the sender's ring-0 memory, reached through the copy services.
#include <cstdio>
#include <cstring>

#include "test_driver_codes.h"
#include "vmm.h"

using namespace vmm;

namespace {

// Handles three kinds of message. Device-control calls get 0 for open and close and 50 for other
// codes, other system messages are logged and accepted with 0, and the private message copies the
// sender's text back behind "peer:".
std::uint32_t PeerControl(std::uint32_t message, ControlRegs& regs) {
    if (message == W32_DeviceIoControl) {
        auto& p = *FromLinear<DIOCParams>(regs.esi);
        return p.dwIoControlCode == DIOC_OPEN || p.dwIoControlCode == DIOC_CLOSEHANDLE ? 0 : 50;
    }
    if (message != test_driver::kPrivateMessage) {
        char line[48];
        std::snprintf(line, sizeof line, "TESTPEER: message %02Xh", message);
        Out_Debug_String(line);
        return 0;
    }
    DIOCParams block;
    if (!CopyFromCaller(regs.esi, &block, sizeof block)) return 87;
    char text[64] = "peer:";
    // Caps the input at 59 bytes, so a 100-byte message gives a 64-byte reply with no terminator;
    // empty input gives just the 5-byte prefix.
    std::uint32_t n = block.cbInBuffer < sizeof text - 5 ? block.cbInBuffer : sizeof text - 5;
    if (!CopyFromCaller(block.lpvInBuffer, text + 5, n)) return 998;
    std::uint32_t total = 5 + n;
    // The size test runs first, so a short buffer is left untouched.
    if (total > block.cbOutBuffer || !CopyToCaller(block.lpvOutBuffer, text, total) ||
        !CopyToCaller(block.lpcbBytesReturned, &total, 4))
        return 122;
    return 0;
}

}  // namespace

VXD_DESCRIPTOR(TESTPEER, "TESTPEER", 1, 0, 0, 0x80000000, PeerControl, nullptr, nullptr, nullptr);
