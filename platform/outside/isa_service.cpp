// "\\.\VRNISA" (see isa_service.h).
#include "isa_service.h"

#include <cstring>
#include <strings.h>

#include "devices.h"
#include "devnodes.h"
#include "host.h"
#include "machine.h"
#include "outside.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace outside {
namespace {

using namespace win32_errors;
using isa_service::Answer;

template <typename T>
void Put(Answer& out, std::size_t at, T value) {
    // The type of `value` sets how many bytes are written; memcpy because the packed record starts
    // at an odd offset.
    std::memcpy(out.record + at, &value, sizeof value);
}

// Relies on `out` arriving zeroed: entries not filled here stay zero.
void Fill(const simpc::Devnode& node, Answer& out) {
    using namespace isa_service;
    out.served = 1;
    std::uint16_t n = 0;
    for (const auto& m : node.memory) {
        // Nine bases of 4 bytes from offset 2 end at 38, where the lengths begin; a tenth would
        // overwrite them.
        if (n == 9) break;
        Put(out, kMemoryBase + 4 * n, m.base);
        // `end` is inclusive: 0xD0000 to 0xD3FFF gives 0x4000.
        Put(out, kMemoryLength + 4 * n, m.end - m.base + 1);
        Put(out, kMemoryAttributes + 2 * n++, m.flags);
    }
    Put(out, kMemoryCount, n);
    n = 0;
    for (const auto& io : node.io) {
        if (n == 20) break;
        Put(out, kIoBase + 2 * n, io.base);
        // Without the cast the sum is an int, and Put would write four bytes into a two-byte
        // entry.
        Put(out, kIoLength + 2 * n++, static_cast<std::uint16_t>(io.end - io.base + 1));
    }
    Put(out, kIoCount, n);
    n = 0;
    for (const auto& irq : node.irq)
        if (n < 7) out.record[kIrq + n++] = irq.number;
    Put(out, kIrqCount, n);
    n = 0;
    for (std::uint8_t channel : node.dma)
        if (n < 7) out.record[kDma + n++] = channel;
    Put(out, kDmaCount, n);
    // Copies at most 127 of the 128 bytes left, so the text keeps its closing zero.
    std::memcpy(out.record + kDescription, node.description.data(), node.description.size() < 128 ? node.description.size() : 127);
}

bool IsBoard(const simpc::Devnode& node) {
    return node.isa_slot != 0 || ::strncasecmp(node.hardware_key.c_str(), "ISAPNP\\", 7) == 0 ||
           ::strncasecmp(node.hardware_key.c_str(), "EISA\\", 5) == 0;
}

// Walks the tree afresh for each query; `served` stays 0 unless a started board matches.
Answer Board(const isa_service::Query& q) {
    Answer answer{};
    simpc::DeviceTree* tree = simpc::FindDeviceTree(vmm::host::Machine());
    if (tree == nullptr || q.slot == 0 || q.slot > 15) return answer;
    // A board in a slot of its own is there; the others take the free
    // slots in tree order, function 0.
    std::uint16_t taken = 0;
    // Slots of their own are gathered first, so that a board without one can't be given a slot
    // claimed later in the tree. With 1 and 3 claimed, the others get 2, 4, 5.
    for (const simpc::Devnode& node : tree->Nodes())
        if (node.Present() && node.isa_slot != 0) taken = static_cast<std::uint16_t>(taken | 1u << node.isa_slot);
    std::uint32_t next = 1;
    for (const simpc::Devnode& node : tree->Nodes()) {
        if (!node.Present() || !IsBoard(node)) continue;
        std::uint32_t slot = node.isa_slot, function = node.isa_function;
        if (slot == 0) {
            while (next <= 15 && (taken & 1u << next) != 0) ++next;
            // Taken before the started check, so a stopped board keeps its number and those after
            // it don't shift. Past 15 the number matches no query.
            slot = next++;
            function = 0;
        }
        if (slot != q.slot || function != q.function) continue;
        if (node.Started()) Fill(node, answer);
        break;
    }
    return answer;
}

// An empty slot is still a success: the caller tells it by `served`, not by the return code.
std::uint32_t Control(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != isa_service::kQueryBoard) return kErrorNotSupported;
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(isa_service::Query)) return kErrorInvalidParameter;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(Answer)) return kErrorInsufficientBuffer;
    isa_service::Query q;
    // The query is copied out before the answer is written, so both buffers may be the same
    // memory.
    std::memcpy(&q, vmm::FromLinear<void>(p.lpvInBuffer), sizeof q);
    const Answer answer = Board(q);
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &answer, sizeof answer);
    if (p.lpcbBytesReturned != 0) *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof answer;
    return 0;
}

vmm::DDB g_service = {vmm::Name8(isa_service::kDeviceName), 1, 0, 0, 0, Control, nullptr, nullptr, nullptr,
                      sizeof(vmm::DDB)};

}  // namespace

// `g_service` has static storage, so the address handed over stays valid while the program runs.
void RegisterIsaService() { vmm::devices::AddBuiltin(isa_service::kDeviceName, &g_service); }

}  // namespace outside
