// The machine's device nodes: the devices the configuration manager of
// Windows 9x lists (and Windows NT enumerates), each with the resources it
// was given. Made from the description (its ports), so that every reader of
// the configuration data sees the same machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

struct DevnodeMemory {
    std::uint32_t base, end;
    std::uint16_t flags;
    std::uint32_t alignment_mask;  // of the LogConfig range that holds it
};

struct DevnodeIo {
    std::uint16_t base, end;
    std::uint16_t alignment_mask;
};

struct Devnode {
    std::string hardware_key;  // below HKLM\Enum (9x); its last part is the instance
    std::string class_name;    // "Class" of its Enum key
    std::string driver;        // "Driver": below ...\Services\Class
    int parent = -1;           // index of the parent node; -1 the root
    std::vector<DevnodeMemory> memory;
    std::vector<DevnodeIo> io;
    std::vector<std::uint8_t> irq;
    std::vector<std::uint8_t> dma;
    std::string nt_service;    // the NT service that drives it ("" none)
    std::string port_name;     // "COM1", "LPT1" or ""
};

struct DevnodeConfig : FamilyConfig {
    std::vector<Devnode> nodes;  // parents before their children
};

// The node list of a description (never null once the description loaded).
const DevnodeConfig* FindDevnodes(const struct MachineDescription& description);

}  // namespace simpc
