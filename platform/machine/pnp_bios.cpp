#include "pnp_bios.h"

#include <algorithm>

#include "devnodes.h"
#include "firmware_image.h"
#include "machine.h"

namespace simpc::firmware {

namespace {

// Plug and Play BIOS return codes.
constexpr std::uint16_t kSuccess = 0x00, kInvalidNode = 0x8A, kBadParameter = 0x82;
constexpr std::uint8_t kLastNode = 0xFF;

// "PNP0C01" as the compressed EISA id: three 5-bit letters, four hex digits.
std::uint32_t CompressedId(const std::string& key) {
    const std::size_t star = key.find('*');
    if (star == std::string::npos || key.size() < star + 8) return 0;
    const char* id = key.c_str() + star + 1;
    auto hex = [](char c) -> std::uint32_t { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
    const std::uint16_t letters = static_cast<std::uint16_t>(((id[0] - '@') & 0x1F) << 10 |
                                                             ((id[1] - '@') & 0x1F) << 5 | ((id[2] - '@') & 0x1F));
    const std::uint16_t digits =
        static_cast<std::uint16_t>(hex(id[3]) << 12 | hex(id[4]) << 8 | hex(id[5]) << 4 | hex(id[6]));
    // Stored big-endian byte by byte, as the id's bytes appear in memory.
    return std::uint32_t(letters >> 8) | std::uint32_t(letters & 0xFF) << 8 | std::uint32_t(digits >> 8) << 16 |
           std::uint32_t(digits & 0xFF) << 24;
}

// One node as function 1 returns it: size, handle, id, type code,
// attributes, and its allocated resources as small resource items.
std::vector<std::uint8_t> NodeBytes(const Devnode& node, std::uint8_t handle) {
    Bytes resources;
    for (const DevnodeIo& io : node.io)
        resources.u8(0x47).u8(1).u16(io.base).u16(io.base).u8(1).u8(static_cast<std::uint8_t>(io.end - io.base + 1));
    for (const DevnodeIrq& irq : node.irq) resources.u8(0x22).u16(static_cast<std::uint16_t>(1u << irq.number));
    for (std::uint8_t dma : node.dma) resources.u8(0x2A).u8(static_cast<std::uint8_t>(1u << dma)).u8(0);
    resources.u8(0x79).u8(0);
    Bytes b;
    b.u16(0).u8(handle).u32(CompressedId(node.hardware_key)).u8(0).u8(0).u8(0).u16(0x0180);
    b.append(resources.data());
    b.set16(0, static_cast<std::uint16_t>(b.size()));
    return b.data();
}

std::uint16_t Word(std::span<const std::uint8_t> frame, std::size_t i) {
    return static_cast<std::uint16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
}

// The BIOS reaches its data through the caller's last word, which must
// name segment 40h (base 400h).
bool BiosSelectorGiven(const Machine& machine, std::span<const std::uint8_t> frame, const BiosAddressing& addressing) {
    std::uint8_t data[16];
    if (frame.size() < 8 || !addressing.read || !addressing.read(Word(frame, 3), 0, data)) return false;
    return std::equal(std::begin(data), std::end(data), machine.Physical().begin() + 0x400);
}

}  // namespace

void RegisterPnpServices(Machine& machine) {
    // The BIOS's own nodes, as the machine started.
    auto nodes = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    if (DeviceTree* tree = FindDeviceTree(machine))
        for (const Devnode& node : tree->Nodes())
            if (node.pnp_bios && node.Present() && nodes->size() < kLastNode)
                nodes->push_back(NodeBytes(node, static_cast<std::uint8_t>(nodes->size())));

    // Function 0: {u8 node count, u16 largest node size} at the far pointer.
    machine.OnPnpFunction(0, [&machine, nodes](std::span<const std::uint8_t> frame, const BiosAddressing& addressing) {
        if (!BiosSelectorGiven(machine, frame, addressing)) return kBadParameter;
        std::size_t largest = 0;
        for (const auto& n : *nodes) largest = std::max(largest, n.size());
        Bytes answer;
        answer.u8(static_cast<std::uint8_t>(nodes->size())).u16(static_cast<std::uint16_t>(largest));
        if (!addressing.write || !addressing.write(Word(frame, 2), Word(frame, 1), answer.data())) return kBadParameter;
        return kSuccess;
    });
    // Function 1: the far pointer's first byte names the node; the answer
    // is the next node's number (FFh after the last), then the node.
    machine.OnPnpFunction(1, [&machine, nodes](std::span<const std::uint8_t> frame, const BiosAddressing& addressing) {
        if (!BiosSelectorGiven(machine, frame, addressing) || !addressing.write) return kBadParameter;
        std::uint8_t wanted = 0;
        if (!addressing.read(Word(frame, 2), Word(frame, 1), std::span<std::uint8_t>(&wanted, 1))) return kBadParameter;
        if (wanted >= nodes->size()) return kInvalidNode;
        Bytes answer;
        answer.u8(wanted + 1u < nodes->size() ? static_cast<std::uint8_t>(wanted + 1) : kLastNode);
        answer.append((*nodes)[wanted]);
        if (!addressing.write(Word(frame, 2), Word(frame, 1), answer.data())) return kBadParameter;
        return kSuccess;
    });
}

}  // namespace simpc::firmware
