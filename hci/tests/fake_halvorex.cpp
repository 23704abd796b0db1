// A stand-in for the machine-check driver that answers only the poll event's
// registration: it signals the event it was handed and lets its handle go,
// so that a test sees the driver got the library's event and that the
// library itself keeps the event.
#include <cstring>

#include "halvorex_protocol.h"
#include "vmm.h"

using namespace vmm;

namespace {

std::uint32_t Control(std::uint32_t message, ControlRegs& regs) {
  if (message != W32_DeviceIoControl) return 0;
  auto& p = *FromLinear<DIOCParams>(regs.esi);
  if (p.dwIoControlCode == DIOC_OPEN || p.dwIoControlCode == DIOC_CLOSEHANDLE) return 0;
  if (p.dwIoControlCode != halvorex::IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT) return 50;
  if (p.cbInBuffer < 4 || p.cbOutBuffer < 4) return 87;
  std::uint32_t event = 0;
  std::memcpy(&event, FromLinear<std::uint32_t>(p.lpvInBuffer), sizeof event);
  if (!_VWIN32_SetWin32Event(event)) return 87;
  _VWIN32_CloseVxDHandle(event);
  std::uint32_t previous = 0;
  std::memcpy(FromLinear<std::uint32_t>(p.lpvOutBuffer), &previous, sizeof previous);
  if (p.lpcbBytesReturned != 0) *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof previous;
  return 0;
}

}  // namespace

VXD_DESCRIPTOR(HALVOREX, "HALVOREX", 1, 0, 0, 0x80000000, Control, nullptr, nullptr, nullptr);
