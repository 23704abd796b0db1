// The BIOS setting records of the system ROM interface as the maker's NT
// driver serves them (90Ah-90Dh, the requests the library sends on NT):
// the same blocks and answers as the Windows 9x driver's, on the
// firmware's record service E851h. The other ROM requests are not served.
#include "client_records.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host.h"
#include "machine.h"
#include "quilbrax_protocol.h"
#include "rom_protocol.h"

namespace outside {

namespace {

using namespace quilbrax;

// Failures reach the caller in two forms: these values, or 87, are the function's result, while a
// ROM_ status or the firmware's own goes into the first byte of the request block.
constexpr std::uint32_t kNoRecordList = 55, kDeviceError = 31, kLockFailed = 487, kNotServed = 50;

// One page below 1 MB for the command block, the record's data behind it.
struct RecordService {
    std::uint32_t linear = 0, physical = 0;
    std::uint32_t data_room = 0;
    std::vector<RomRecordListEntry> list;
    bool listed = false;

    bool Ready() {
        if (linear == 0) {
            // The pages form one block: the command at its start, the data right behind it, so
            // data_room is what the command leaves over. If the allocation fails, linear stays 0
            // and the next request tries again.
            data_room = 4 * vmm::kPageSize - sizeof(RomRecordCommand);
            linear = vmm::_PageAllocate(4, vmm::kBelow1MbPages, vmm::PAGEZEROINIT, &physical);
        }
        return linear != 0;
    }
    RomRecordCommand& Command() const { return *vmm::FromLinear<RomRecordCommand>(linear); }
    std::uint8_t* Data() const { return vmm::FromLinear<std::uint8_t>(linear + sizeof(RomRecordCommand)); }

    // One call; its status, FFFFh when the call itself failed.
    std::uint16_t Call(std::uint16_t command, std::uint16_t id, std::uint16_t operation, std::uint32_t& length) {
        // The whole command is rewritten for each call, so an answer in Command() or Data() must
        // be read before the next one. The firmware gets physical addresses; the matching linear
        // ones serve this code.
        Command() = RomRecordCommand{command, id, operation, physical + sizeof(RomRecordCommand), length, 0};
        simpc::BiosRegisters regs;
        regs.eax = 0xE851;
        regs.ecx = physical;
        vmm::host::Machine().Interrupt(0x15, regs);
        length = Command().length;
        // Status starts at 0, so carry with 0 still there means the firmware set none, and becomes
        // FFFFh. Carry with status 5 returns 5.
        return regs.carry() && Command().status == 0 ? 0xFFFF : Command().status;
    }

    // The list, walked once: ids by commands 0 and 1, sizes by the information operation.
    bool List() {
        if (listed) return true;
        if (!Ready()) return false;
        std::uint32_t length = 0;
        std::vector<std::uint16_t> ids;
        std::uint16_t status = Call(0, 0, 0, length);
        while (status == 0 && ids.size() < 255) {
            ids.push_back(Command().id);
            status = Call(1, ids.back(), 0, length);
        }
        // The walk counts as complete only if it ended on a failing status with id FFFFh. With 255
        // ids taken and another one answered, status is still 0 and the list is refused; listed
        // stays false, so the next request walks again.
        if (status == 0 || Command().id != 0xFFFF) return false;
        for (std::uint16_t id : ids) {
            // Call overwrites length with the firmware's answer, so it is set anew for each
            // record.
            length = sizeof(RomRecordInfo);
            // A record without information is left out of the list, and SizeOf then answers FFFFh
            // for it.
            if (Call(3, id, 0, length) != 0) continue;
            RomRecordInfo info;
            std::memcpy(&info, Data(), sizeof info);
            list.push_back({id, info.first_word, info.size});
        }
        listed = true;
        return true;
    }
    // A count of 4 bytes, then 8 per entry: three records take 28 bytes.
    std::uint32_t ListSize() const { return 4 + 8 * static_cast<std::uint32_t>(list.size()); }
    std::uint32_t SizeOf(std::uint16_t id) const {
        for (const RomRecordListEntry& e : list)
            if (e.id == id) return e.size;
        return 0xFFFF;
    }
};

RecordService& Service() {
    // One instance lasts for the whole run, so the pages and the list are made once and shared by
    // later requests.
    static RecordService service;
    return service;
}

std::uint32_t Fail(std::uint8_t* block, std::uint8_t status, std::uint32_t error) {
    block[0] = status;
    return error;
}

std::uint32_t ListRequest(std::uint8_t* block, std::uint32_t function, std::uint32_t* returned) {
    RecordService& s = Service();
    RomBufferRequest q;
    std::memcpy(&q, block, sizeof q);
    // 90Bh skips the copy and reports only the size, so a caller can learn how large a buffer 90Ah
    // needs.
    if (function == 0x90A) {
        if (q.buffer == 0 || q.length < s.ListSize()) return Fail(block, ROM_BAD_PARAMETER, 87);
        std::vector<std::uint8_t> bytes(s.ListSize());
        const std::uint32_t count = static_cast<std::uint32_t>(s.list.size());
        std::memcpy(bytes.data(), &count, 4);
        if (!s.list.empty()) std::memcpy(bytes.data() + 4, s.list.data(), 8 * s.list.size());
        if (!vmm::CopyToCaller(q.buffer, bytes.data(), s.ListSize())) return Fail(block, ROM_CANNOT_LOCK, kLockFailed);
    }
    q.status = ROM_DONE;
    q.length = s.ListSize();
    std::memcpy(block, &q, sizeof q);
    *returned = sizeof q;
    return 0;
}

std::uint32_t RecordRequest(std::uint8_t* block, std::uint32_t function, std::uint32_t* returned) {
    RecordService& s = Service();
    RomRecordRequest q;
    std::memcpy(&q, block, sizeof q);
    if (q.buffer == 0) return Fail(block, ROM_BAD_PARAMETER, 87);
    std::uint32_t length = 0;
    std::uint16_t status;
    if (function == 0x90C) {
        if (q.length < sizeof(RomRecordInfo)) return Fail(block, ROM_BAD_PARAMETER, 87);
        length = sizeof(RomRecordInfo);
        status = s.Call(3, q.id, 0, length);
        // The firmware may report more than was asked; the copy stays within the size checked
        // above.
        length = std::min<std::uint32_t>(length, sizeof(RomRecordInfo));
    } else {
        if (q.length < s.SizeOf(q.id)) return Fail(block, ROM_BAD_PARAMETER, 87);
        const std::uint32_t wanted = q.length;  // by value: the block is packed
        length = std::min(wanted, s.data_room);
        status = s.Call(3, q.id, 3, length);
        // With room for 100 bytes and 120 reported, 100 are copied.
        length = std::min({length, q.length, s.data_room});
    }
    // Only the low byte fits the block: FFFFh arrives as FFh.
    if (status != 0) return Fail(block, static_cast<std::uint8_t>(status), kDeviceError);
    if (!vmm::CopyToCaller(q.buffer, s.Data(), length)) return Fail(block, ROM_CANNOT_LOCK, kLockFailed);
    q.status = ROM_DONE;
    q.length = length;
    std::memcpy(block, &q, sizeof q);
    *returned = sizeof q;
    return 0;
}

}  // namespace

std::uint32_t ServeRomRecords(vmm::DIOCParams& p) {
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer == 0) return 87;
    auto* block = vmm::FromLinear<std::uint8_t>(p.lpvOutBuffer);
    std::uint32_t ignored = 0;
    std::uint32_t* returned = p.lpcbBytesReturned ? vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) : &ignored;
    // A code below the first wraps to a huge offset and fails the range check. Offset 36 gives
    // 901h + 9 = 90Ah.
    const std::uint32_t offset = p.dwIoControlCode - kRomRequestFirst;
    const std::uint32_t function = 0x901 + offset / 4;
    if (offset % 4 != 0 || function < 0x90A || function > 0x90D) return Fail(block, ROM_NOT_SERVED, kNotServed);
    const std::uint32_t size = function <= 0x90B ? sizeof(RomBufferRequest) : sizeof(RomRecordRequest);
    if (p.cbOutBuffer != size) return Fail(block, ROM_BAD_PARAMETER, 87);
    // This must come before either handler, since both use the pages and the list without checking
    // them.
    if (!Service().List() || Service().list.empty()) return Fail(block, ROM_DEVICE_ERROR, kNoRecordList);
    return function <= 0x90B ? ListRequest(block, function, returned) : RecordRequest(block, function, returned);
}

}  // namespace outside
