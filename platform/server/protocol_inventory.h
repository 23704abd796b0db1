// The machine's inventory for the management instrumentation that runs in
// each client (platform/com): what a program cannot learn from its own
// calls. Part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

// Data of the reply: one line per item, a kind and then tab-separated
// key=value fields ("drive\tnumber=0\tmodel=..."), made from the machine's
// state at the time of the request. Kinds: "wmi" (installed=0/1, delay_ms:
// the time the service takes to make each object of an answer),
// "system" (maker, model, memory, user), "drive" (one per present IDE drive, in
// drive order), "volume" (one per drive letter, in letter order: letter,
// kind diskette/disk/cdrom/removable, drive, index, partition, volume,
// size_mb), "network" (one per network adapter: its TCP/IP
// addresses, subnet masks and gateways, each a comma-separated list),
// "video" (one per display adapter, in display order, with its mode list),
// "display" (one per monitor: present, escape and registry 0/1, its EDID in
// hex or ""), "battery" (one per battery in its slot, in slot order).
struct QueryInventory {
    using Reply = Empty;
};

}  // namespace proto

#define PROTOCOL_INVENTORY(X) X(QueryInventory)
