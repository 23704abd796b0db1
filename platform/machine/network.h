// The network adapters of the `network` section: what the server publishes
// to clients for the NetBIOS and UUID calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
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
    // The device node it is ("pci.0.9.0"; "" none: no driver keys and no
    // NDIS device), its drivers and what its NDIS device answers.
    std::string node;
    std::string vxd = "NETPCI.VXD";      // Windows 9x: the driver key's "DeviceVxDs"
    std::uint32_t vxd_size = 23104;      // Windows 9x: its size in the loader's device list
    std::string nt_driver = "netpci.sys";  // Windows NT: the service's "ImagePath" in System32\DRIVERS
    std::string product = "Netpci";      // the NT service; NT 4's card service is the product and the card number
    std::string manufacturer = "Varnel";
    std::uint32_t link_speed = 100;      // Mbit/s
    std::map<std::uint32_t, std::uint32_t> statistics;  // NDIS OID -> its 4-byte answer
    std::map<std::uint32_t, std::uint8_t> answer_sizes;  // OIDs that answer fewer bytes (1-3) of it
};

// The NDIS device of adapter n (from 0): Windows NT 4 names it by the card's
// service, Windows 2000 by the adapter's configuration id.
std::string NdisDeviceName(const NetworkAdapter& adapter, std::size_t n, bool nt5);

struct NetworkSection : FamilyConfig {
    std::vector<NetworkAdapter> adapters;
};

// The adapters of a description; empty when it has no `network` section.
std::vector<NetworkAdapter> NetworkAdapters(const struct MachineDescription& description);

}  // namespace simpc
