// What IOS and the system's IDE port driver tell each other.
#pragma once

#include "ios.h"

namespace vmm::ios {

// IOS: every registered driver hears an event (on this ring-0 thread).
void Broadcast(std::uint16_t function, DCB* dcb);

// The port driver: takes the machine's IDE channels (interrupt lines, late
// answers, faults to the log) at boot; the bottom of every DCB's chain.
void StartPortDriver();
void PortCalldown(IOP* iop);

}  // namespace vmm::ios
