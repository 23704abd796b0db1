// CONFIGMG: the configuration manager's ring-0 calls over the machine's one
// device-node tree (platform/machine/devnodes.h): locating a node by its
// device id, its status, its registry key, its allocated configuration, and
// the parent, child and sibling walk. Handles are the tree's; the root is
// C1000000h.
//
// Choices of this stand-in: a device id is compared without regard to
// letter case; an empty or null id names the root; a removed node is not
// found (nor can it be removed again); Get_DevNode_Key with CM_REGISTRY_HARDWARE or CM_REGISTRY_CONFIG
// gives the node's hardware key "Enum\<device id>" below HKLM, with
// CM_REGISTRY_SOFTWARE its driver key below
// System\CurrentControlSet\Services\Class; a buffer shorter than the key gets as much as fits, the
// rest cut (Get_DevNode_Key_Size counts the terminating zero); a node that
// is not started, or has no resources, has no allocated configuration.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmm {

using DEVNODE = std::uint32_t;
using CONFIGRET = std::uint32_t;
inline constexpr CONFIGRET CR_SUCCESS = 0;
inline constexpr CONFIGRET CR_INVALID_POINTER = 3;
inline constexpr CONFIGRET CR_INVALID_FLAG = 4;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 5;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 13;
inline constexpr CONFIGRET CR_NO_MORE_LOG_CONF = 14;
inline constexpr CONFIGRET CR_FAILURE = 19;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 26;

inline constexpr std::uint32_t ALLOC_LOG_CONF = 0;
inline constexpr std::uint32_t CM_REGISTRY_HARDWARE = 0x000;
inline constexpr std::uint32_t CM_REGISTRY_SOFTWARE = 0x001;
inline constexpr std::uint32_t CM_REGISTRY_CONFIG = 0x200;

inline constexpr std::uint32_t DN_STARTED = 0x00000008;
inline constexpr std::uint32_t DN_HAS_PROBLEM = 0x00000400;

#pragma pack(push, 1)
// An allocated logical configuration.
struct CMCONFIG {
    std::uint16_t wNumMemWindows;
    std::uint32_t dMemBase[9];
    std::uint32_t dMemLength[9];
    std::uint16_t wMemAttrib[9];
    std::uint16_t wNumIOPorts;
    std::uint16_t wIOPortBase[20];
    std::uint16_t wIOPortLength[20];
    std::uint16_t wNumIRQs;
    std::uint8_t bIRQRegisters[7];
    std::uint8_t bIRQAttrib[7];
    std::uint16_t wNumDMAs;
    std::uint8_t bDMALst[7];
    std::uint16_t wDMAAttrib[7];
    std::uint8_t bReserved1[3];
};
#pragma pack(pop)
static_assert(sizeof(CMCONFIG) == 216);
static_assert(offsetof(CMCONFIG, wNumIOPorts) == 92);
static_assert(offsetof(CMCONFIG, wNumIRQs) == 174);
static_assert(offsetof(CMCONFIG, bIRQAttrib) == 183);
static_assert(offsetof(CMCONFIG, wNumDMAs) == 190);
static_assert(offsetof(CMCONFIG, wDMAAttrib) == 199);
static_assert(offsetof(CMCONFIG, bReserved1) == 213);

// IRQ attribute bits of CMCONFIG.
inline constexpr std::uint8_t fIRQD_Share = 0x01;
inline constexpr std::uint8_t fIRQD_Level = 0x02;

CONFIGRET _CONFIGMG_Locate_DevNode(DEVNODE* node, const char* device_id, std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_DevNode_Status(std::uint32_t* status, std::uint32_t* problem, DEVNODE node,
                                       std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_DevNode_Key_Size(std::uint32_t* size, DEVNODE node, const char* subkey, std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_DevNode_Key(DEVNODE node, const char* subkey, void* buffer, std::uint32_t size,
                                    std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE node, std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_Child(DEVNODE* child, DEVNODE node, std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_Sibling(DEVNODE* sibling, DEVNODE node, std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE node, std::uint32_t flags);

// Bus types of Get_Bus_Info; its information is one u32: the socket for a
// node on the PCMCIA bus, 0 for one on PCI.
inline constexpr std::uint32_t BusType_None = 0;
inline constexpr std::uint32_t BusType_PCI = 4;
inline constexpr std::uint32_t BusType_PCMCIA = 8;

// The node's device id, zero-terminated (CR_BUFFER_SMALL when it does not
// fit, nothing written).
CONFIGRET _CONFIGMG_Get_Device_ID(DEVNODE node, char* buffer, std::uint32_t size, std::uint32_t flags);
CONFIGRET _CONFIGMG_Get_Bus_Info(DEVNODE node, std::uint32_t* bus_type, std::uint32_t* info_size, void* info,
                                 std::uint32_t flags);
// Removing a PC Card's node powers its socket off; re-enumerating a CardBus
// bridge powers its socket's card on again (the card's node comes back).
// Other nodes are removed with their subtree; re-enumerating them changes
// nothing.
CONFIGRET _CONFIGMG_Query_Remove_SubTree(DEVNODE node, std::uint32_t flags);
CONFIGRET _CONFIGMG_Remove_SubTree(DEVNODE node, std::uint32_t flags);
CONFIGRET _CONFIGMG_Reenumerate_DevNode(DEVNODE node, std::uint32_t flags);
CONFIGRET _CONFIGMG_Process_Events_Now(std::uint32_t flags);

namespace configmg {
// The node of an IDE channel's controller and of a drive on it (0 when the
// machine has none).
DEVNODE ChannelNode(unsigned channel);
DEVNODE DriveNode(unsigned channel, unsigned unit);
}  // namespace configmg

}  // namespace vmm
