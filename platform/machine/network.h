// The network adapters of the `network` section: what the server publishes
// to clients for the NetBIOS and UUID calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

// The clients see the adapters in fixed slots of the system page.
inline constexpr std::size_t kMaxNetworkAdapters = 8;

struct NetworkAdapter {
    std::array<std::uint8_t, 6> address{};
    bool netbios = true;  // bound to NetBIOS: listed by its adapter enumeration
    // TCP/IP, when the adapter is bound to it: dotted addresses, the
    // subnet mask of each address, the default gateways.
    std::vector<std::string> ip_addresses, ip_subnets, gateways;
};

struct NetworkSection : FamilyConfig {
    std::vector<NetworkAdapter> adapters;
};

// The adapters of a description; empty when it has no `network` section.
std::vector<NetworkAdapter> NetworkAdapters(const struct MachineDescription& description);

}  // namespace simpc
