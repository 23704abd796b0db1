// How the platform's own ring-0 code (the NT driver stand-ins) reaches the
// simulated firmware with the addressing a caller gave it.
#pragma once

#include <cstdint>

#include "bios_registers.h"

namespace vmm {

// Selector:offset through the GDT. A selector over memory that is not the
// machine's (a caller's buffer) reaches the caller's memory.
const simpc::BiosAddressing& SelectorAddressing();
// Flat 32-bit linear addresses, the same way.
const simpc::BiosAddressing& FlatAddressing();
// The Plug and Play BIOS's protected-mode entry (linear), 0 without one.
std::uint32_t PnpProtectedEntry();

}  // namespace vmm
