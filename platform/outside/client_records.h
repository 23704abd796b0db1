// The system ROM requests of "\\.\VRNClntMgmt": the setting records.
#pragma once

#include <cstdint>

#include "vmm.h"

namespace outside {

// A request of 80002407h-8000243Bh: 90Ah-90Dh answered, the others F3h and 50.
std::uint32_t ServeRomRecords(vmm::DIOCParams& p);

}  // namespace outside
