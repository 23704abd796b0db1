// The state a ring-0 thread carries between kernel services.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kernel.h"

namespace vmm::kernel {

struct ThreadState {
    ClientRegs client;
    // Nested execution: one entry per Begin_Nest_*; true for V86 mode.
    std::vector<bool> nest;
    std::vector<std::uint16_t> pushed;
    std::uint16_t far_segment = 0;
    std::uint32_t far_offset = 0;
    bool interrupts = true;
    std::uint32_t critical = 0;       // Begin_Critical_Section depth
    std::uint32_t must_complete = 0;
    std::uint32_t delay_us = 0;       // VTD_Delay not yet slept
    std::uint32_t blocked_id = 0;
    bool id_signalled = false;
    // The ring-0 copies of the buffers of the DeviceIoControl call served
    // (address, size): memory of the server, present and global.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ring0_buffers;
};

}  // namespace vmm::kernel
