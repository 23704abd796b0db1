// QBXPEER.VXD: a driver that sends QUILBRAX.VXD requests through the
// private directed control message, as the BIOS extension driver does.
// Request 100h: in {u32 code, u16 client DS, u16 out size, request bytes};
// out {u32 result, u32 bytes returned, answer bytes}.
// Request 101h: out the I/O permission map's byte of ports 20h-27h.
// Request 102h: out what drivers hold (vmm::ResourceCounts).
#include <cstring>
#include <vector>

#include "memory.h"
#include "vmm.h"

using namespace vmm;

namespace {

std::uint32_t Forward(DIOCParams& p) {
    auto* in = FromLinear<std::uint8_t>(p.lpvInBuffer);
    auto* out = FromLinear<std::uint8_t>(p.lpvOutBuffer);
    if (in == nullptr || p.cbInBuffer < 8 || out == nullptr || p.cbOutBuffer < 8) return 87;
    std::uint32_t code;
    std::uint16_t ds, out_size;
    std::memcpy(&code, in, 4);
    std::memcpy(&ds, in + 4, 2);
    std::memcpy(&out_size, in + 6, 2);
    if (out_size > p.cbOutBuffer - 8) return 87;
    std::vector<std::uint8_t> request(in + 8, in + p.cbInBuffer), answer(out_size);
    DDB* target = Get_DDB(0, "QUILBRAX");
    if (target == nullptr) return 2;
    std::uint32_t bytes = 0;
    DIOCParams block{};
    block.dwIoControlCode = code;
    block.lpvInBuffer = request.empty() ? 0 : Linear(request.data());
    block.cbInBuffer = static_cast<std::uint32_t>(request.size());
    block.lpvOutBuffer = answer.empty() ? 0 : Linear(answer.data());
    block.cbOutBuffer = out_size;
    block.lpcbBytesReturned = Linear(&bytes);
    ClientRegs client = Client();
    client.ds = ds;
    ControlRegs regs;
    regs.esi = Linear(&block);
    regs.edi = Linear(&client);
    std::uint32_t result = Directed_Sys_Control(target, 0x70000000u, regs);
    std::memcpy(out, &result, 4);
    std::memcpy(out + 4, &bytes, 4);
    if (!answer.empty()) std::memcpy(out + 8, answer.data(), answer.size());
    *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = 8 + out_size;
    return 0;
}

std::uint32_t PeerControl(std::uint32_t message, ControlRegs& regs) {
    if (message != W32_DeviceIoControl) return 0;
    auto& p = *FromLinear<DIOCParams>(regs.esi);
    if (p.dwIoControlCode == 0x100) return Forward(p);
    if (p.dwIoControlCode == 0x101) {
        if (p.lpvOutBuffer == 0 || p.cbOutBuffer < 1) return 122;
        *FromLinear<std::uint8_t>(p.lpvOutBuffer) = IoPermissionMap()[0x20 / 8];
        *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = 1;
        return 0;
    }
    if (p.dwIoControlCode == 0x102) {
        const ResourceCounts counts = Counts();
        if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof counts) return 122;
        std::memcpy(FromLinear<void>(p.lpvOutBuffer), &counts, sizeof counts);
        *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof counts;
        return 0;
    }
    return p.dwIoControlCode == DIOC_OPEN || p.dwIoControlCode == DIOC_CLOSEHANDLE ? 0 : 50;
}

}  // namespace

VXD_DESCRIPTOR(QBXPEER, "QBXPEER", 1, 0, 0, 0x80000000, PeerControl, nullptr, nullptr, nullptr);
