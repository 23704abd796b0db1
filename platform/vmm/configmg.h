// CONFIGMG: the device nodes of the disk stack (an IDE controller node per
// channel, a node per drive below it) and their allocated configurations.
#pragma once

#include <cstdint>

namespace vmm {

using DEVNODE = std::uint32_t;
using CONFIGRET = std::uint32_t;
inline constexpr CONFIGRET CR_SUCCESS = 0;
inline constexpr CONFIGRET CR_INVALID_POINTER = 3;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 13;
inline constexpr CONFIGRET CR_NO_MORE_LOG_CONF = 14;

inline constexpr std::uint32_t ALLOC_LOG_CONF = 0;

#pragma pack(push, 1)
// An allocated logical configuration: its I/O ranges and IRQs.
struct CMCONFIG {
    std::uint16_t wNumIOPorts;
    std::uint16_t wIOPortBase[20];
    std::uint16_t wIOPortLength[20];
    std::uint16_t wNumIRQs;
    std::uint8_t bIRQRegisters[7];
    std::uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(CMCONFIG) == 92);

CONFIGRET _CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE node, std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE node, std::uint32_t flags);

namespace configmg {
// The node of an IDE channel's controller and of a drive on it (made on
// first use; the same on every call).
DEVNODE ChannelNode(unsigned channel);
DEVNODE DriveNode(unsigned channel, unsigned unit);
}  // namespace configmg

}  // namespace vmm
