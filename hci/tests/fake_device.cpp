// A driver that answers only its opening and closing, under the name given
// at build time: it stands for the drivers whose opening the library's
// start-up is tested with.
#include "vmm.h"

using namespace vmm;

namespace {

std::uint32_t Control(std::uint32_t message, ControlRegs& regs) {
  if (message != W32_DeviceIoControl) return 0;
  auto& p = *FromLinear<DIOCParams>(regs.esi);
  return p.dwIoControlCode == DIOC_OPEN || p.dwIoControlCode == DIOC_CLOSEHANDLE ? 0 : 50;
}

}  // namespace

VXD_DESCRIPTOR(FAKEDEV, FAKE_DEVICE_NAME, 1, 0, 0, 0x80000000, Control, nullptr, nullptr, nullptr);
