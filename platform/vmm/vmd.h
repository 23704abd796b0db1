// VMD, the virtual mouse device: its version and the mouse it found, from
// the machine's mouse (the description's `mouse` section, changed by
// `machine change mouse ...`).
//
// The registers, as this platform answers them: VMD_Get_Version EAX 0400h
// (4.00); VMD_Get_Mouse_Data AH the mouse type (0 none, 1 bus, 2 serial,
// 3 InPort, 4 PS/2, 5 HP), AL its interrupt, ECX its serial port number
// (1 = COM1; 0 unless serial), DH the number of buttons, DL 0. Without a
// mouse every register but EAX is 0.
#pragma once

#include <cstdint>

namespace vmm {

struct VmdMouseData {
    std::uint8_t ah = 0, al = 0;
    std::uint32_t ecx = 0;
    std::uint8_t dh = 0, dl = 0;
};

inline constexpr std::uint32_t kVmdVersion = 0x0400;

std::uint32_t VMD_Get_Version();
VmdMouseData VMD_Get_Mouse_Data();

}  // namespace vmm
