// The system ROM interface.
#include "quilbrax.h"

namespace quilbrax {

void RomFlashInit() {}
void RomFlashCleanup() {}
std::uint32_t RomFlashIoControl(vmm::DIOCParams&) { return 20; }

}  // namespace quilbrax
