// The maker's NT driver "\\.\VRNClntMgmt": the 8000xxxxh requests of the
// BIOS-services protocol that the library sends on Windows NT, answered on
// the simulated firmware, and the driver's own CMOS write.
//
// Choices of this stand-in where the protocol leaves them open:
// - IOCTL_QUILBRAX_WRITE_CMOS is 80002050h (this driver's own code, added
//   to the protocol header), with a NvramWriteRequest and no output; it
//   answers 8 for a short block and 5 for an index outside the 128-byte bank.
// - CMOS and the vendor store are read and written only below index 80h, so
//   no request can set the NMI-disable bit of port 70h; a range that runs
//   past it answers the bytes up to it and 5.
// - 80002058h has buffered semantics: the data behind the input block is
//   the service's data area (ESI and EDI point at it), and the area comes
//   back behind the output block; bytes returned 40 + out-length.
// - Selectors (80002158h) are the device's own: only a selector it gave out
//   can be freed, and a linear base is the caller's memory.
// - The PCI request serves 01h, 08h-0Ah, 71h and the 1-byte routing form
//   of 0Eh (status, u16 bitmap, u16 table size, the table in the rest of
//   the output) through the PCI BIOS; with `pci.driver_request: false` it
//   is a version without the request and answers it as not supported.
// - Of the system ROM requests only the setting records (90Ah-90Dh) are
//   served, as on Windows 9x; the others answer F3h and 50.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "client_records.h"
#include "devices.h"
#include "quilbrax_protocol.h"
#include "firmware.h"
#include "firmware_access.h"
#include "host.h"
#include "machine.h"
#include "vmm.h"

namespace outside {

namespace {

using namespace quilbrax;

constexpr std::uint32_t kCmosBank = 0x80;

// One request as the handlers see it.
struct Request {
    vmm::DIOCParams& p;
    std::uint8_t* in() const { return vmm::FromLinear<std::uint8_t>(p.lpvInBuffer); }
    std::uint8_t* out() const { return vmm::FromLinear<std::uint8_t>(p.lpvOutBuffer); }
    std::uint32_t in_size() const { return p.lpvInBuffer ? p.cbInBuffer : 0; }
    std::uint32_t out_size() const { return p.lpvOutBuffer ? p.cbOutBuffer : 0; }
    void Returned(std::uint32_t n) const { *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = n; }
    template <class T>
    T Input() const {
        T t{};
        std::memcpy(&t, in(), sizeof t);
        return t;
    }
};

struct State {
    std::set<std::uint32_t> selectors;  // the ones this device gave out
    std::uint32_t data_selector = 0;    // the BIOS data selector (base 400h)
    vmm::MUTEXHANDLE firmware = 0;      // one firmware call at a time
};

State& TheState() {
    static State s;
    return s;
}

simpc::Machine& Machine() { return vmm::host::Machine(); }

// The BIOS data area as a 16-bit data selector, made once.
std::uint32_t DataSelector() {
    State& s = TheState();
    if (s.data_selector == 0) {
        std::uint32_t high, low;
        vmm::_BuildDescriptorDWORDs(0x400, 0xFFFF, 0x93, 0, &high, &low);
        s.data_selector = vmm::_Allocate_GDT_Selector(high, low, 0);
    }
    return s.data_selector;
}

// Firmware calls are serialised (a caller's memory may be reached in the
// middle of one, which lets other ring-0 threads run).
struct FirmwareCall {
    FirmwareCall() {
        if (TheState().firmware == 0) TheState().firmware = vmm::_CreateMutex(0, 0);
        vmm::_EnterMutex(TheState().firmware, 0);
    }
    ~FirmwareCall() { vmm::_LeaveMutex(TheState().firmware); }
};

simpc::BiosRegisters Int15(std::uint16_t ax) {
    simpc::BiosRegisters r;
    r.eax = ax;
    FirmwareCall guard;
    Machine().Interrupt(0x15, r);
    return r;
}

// ---- memory, CMOS, ports --------------------------------------------------

std::uint32_t ReadPhysical(const Request& r) {
    if (r.in_size() != sizeof(ByteRangeRequest)) return QUILBRAX_ERROR_INVALID_PARAMETER;
    auto range = r.Input<ByteRangeRequest>();
    if (r.out_size() < range.count) return QUILBRAX_ERROR_INVALID_PARAMETER;
    if (!Machine().ReadPhysical(range.first, {r.out(), range.count})) return QUILBRAX_ERROR_NOT_FOUND;
    r.Returned(range.count);
    return 0;
}

// Bytes of the standard CMOS bank (ports 70h/71h) or of the vendor store
// (page at 820h, data at 800h-803h).
std::uint8_t ReadByte(bool nvram, std::uint32_t index) {
    if (!nvram) {
        vmm::OutPort(0x70, 1, index);
        return static_cast<std::uint8_t>(vmm::InPort(0x71, 1));
    }
    vmm::OutPort(0x820, 1, index / 4);
    return static_cast<std::uint8_t>(vmm::InPort(static_cast<std::uint16_t>(0x800 + index % 4), 1));
}

void WriteByte(bool nvram, std::uint32_t index, std::uint8_t value) {
    if (!nvram) {
        vmm::OutPort(0x70, 1, index);
        vmm::OutPort(0x71, 1, value);
        return;
    }
    vmm::OutPort(0x820, 1, index / 4);
    vmm::OutPort(static_cast<std::uint16_t>(0x800 + index % 4), 1, value);
}

std::uint32_t ReadBytes(const Request& r, bool nvram) {
    if (r.in_size() != sizeof(ByteRangeRequest)) return QUILBRAX_ERROR_BAD_SIZE;
    auto range = r.Input<ByteRangeRequest>();
    if (r.out_size() < range.count) return QUILBRAX_ERROR_BAD_SIZE;
    std::uint32_t n = 0;
    for (; n < range.count && range.first < kCmosBank && n < kCmosBank - range.first; ++n)
        r.out()[n] = ReadByte(nvram, range.first + n);
    r.Returned(n);
    return n == range.count ? 0u : std::uint32_t{QUILBRAX_ERROR_NOT_FOUND};
}

std::uint32_t WriteOne(const Request& r, bool nvram) {
    if (r.in_size() < sizeof(NvramWriteRequest)) return QUILBRAX_ERROR_BAD_SIZE;
    auto write = r.Input<NvramWriteRequest>();
    if (write.index >= kCmosBank) return QUILBRAX_ERROR_NOT_FOUND;
    WriteByte(nvram, write.index, write.value);
    r.Returned(0);
    return 0;
}

std::uint32_t ReadPort(const Request& r) {
    if (r.in_size() < sizeof(PortReadRequest)) return QUILBRAX_ERROR_INVALID_PARAMETER;
    auto read = r.Input<PortReadRequest>();
    if ((read.size != 1 && read.size != 2) || r.out_size() < read.size) return QUILBRAX_ERROR_INVALID_PARAMETER;
    std::uint32_t value = vmm::InPort(read.port, read.size);
    std::memcpy(r.out(), &value, read.size);
    r.Returned(read.size);
    return 0;
}

std::uint32_t WritePort(const Request& r) {
    if (r.in_size() < sizeof(PortWriteRequest)) return QUILBRAX_ERROR_INVALID_PARAMETER;
    auto write = r.Input<PortWriteRequest>();
    if (write.size == 1) vmm::OutPort(write.port, 1, write.byte_value);
    else if (write.size == 2) vmm::OutPort(write.port, 2, write.word_value);
    else return QUILBRAX_ERROR_INVALID_PARAMETER;
    r.Returned(0);
    return 0;
}

// ---- firmware facts ---------------------------------------------------------

std::uint32_t SystemId(const Request& r) {
    if (r.out_size() < 2) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    simpc::BiosRegisters regs = Int15(0xE800);
    std::uint16_t id = regs.carry() ? 0 : regs.bx();
    std::memcpy(r.out(), &id, 2);
    r.Returned(id != 0 ? 2 : 0);
    return 0;
}

std::uint32_t ReadEdid(const Request& r) {
    if (r.out_size() < 128) return QUILBRAX_ERROR_BAD_SIZE;
    void* area = vmm::_HeapAllocate(128, vmm::PAGEZEROINIT);
    simpc::BiosRegisters regs;
    regs.eax = 0xE813;
    regs.esi = vmm::Linear(area);
    {
        FirmwareCall guard;
        Machine().Interrupt(0x15, regs, vmm::FlatAddressing());
    }
    std::uint32_t result = 0;
    if (regs.carry() || regs.ah() != 0) {
        result = QUILBRAX_ERROR_NOT_FOUND;
    } else {
        std::uint32_t n = std::min<std::uint32_t>(regs.cx(), 128);
        std::memcpy(r.out(), area, n);
        r.Returned(n);
    }
    vmm::_HeapFree(area, 0);
    return result;
}

std::uint32_t SitAddress(const Request& r) {
    if (r.out_size() < 4) return QUILBRAX_ERROR_BAD_SIZE;
    std::uint32_t sit = Machine().FirmwareLayout().sit;
    if (sit == 0) return QUILBRAX_ERROR_NOT_FOUND;
    std::memcpy(r.out(), &sit, 4);
    r.Returned(4);
    return 0;
}

std::uint32_t SmbiosEntry(const Request& r) {
    std::uint32_t entry = Machine().FirmwareLayout().smbios_entry;
    if (entry == 0 || r.out_size() == 0) return QUILBRAX_ERROR_INVALID_PARAMETER;
    std::uint8_t length = 0;
    Machine().ReadPhysical(entry + 5, {&length, 1});
    std::uint32_t n = std::min<std::uint32_t>(length == 0x1E ? 0x1F : length, r.out_size());
    Machine().ReadPhysical(entry, {r.out(), n});
    r.Returned(n);
    return 0;
}

std::uint32_t ProcessorInfo(const Request& r) {
    if (r.in_size() < 12) return QUILBRAX_ERROR_NOT_SUPPORTED;
    std::uint32_t regs[4] = {};
    bool has = vmm::Cpuid(1, regs);
    std::uint32_t serial = has && (regs[3] & (1u << 18)) ? 1 : 0, signature = has ? regs[0] & 0xFF0 : 0;
    std::memcpy(r.in() + 4, &serial, 4);
    std::memcpy(r.in() + 8, &signature, 4);
    r.Returned(12);
    return 0;
}

// ---- PCI BIOS -------------------------------------------------------------------

// B10Eh in its 32-bit form with room for `room` bytes of table: the
// answer's registers, the size the table needs, the table in `table`.
simpc::BiosRegisters CallRouting(std::uint32_t room, std::vector<std::uint8_t>& table, std::uint16_t& needed) {
    simpc::BiosRegisters regs;
    auto* block = static_cast<std::uint8_t*>(vmm::_HeapAllocate(8 + room, vmm::PAGEZEROINIT));
    if (block == nullptr) {
        regs.Fail(0x89);  // buffer too small: nothing to answer into
        return regs;
    }
    const std::uint16_t size = static_cast<std::uint16_t>(room);
    const std::uint32_t at = vmm::Linear(block) + 8;
    std::memcpy(block, &size, 2);
    std::memcpy(block + 2, &at, 4);
    regs.eax = 0xB10E;
    regs.edi = vmm::Linear(block);
    {
        FirmwareCall guard;
        Machine().Interrupt(0x1A, regs, vmm::FlatAddressing());
    }
    std::memcpy(&needed, block, 2);
    table.assign(block + 8, block + 8 + (regs.carry() ? 0 : std::min<std::uint32_t>(needed, room)));
    vmm::_HeapFree(block, 0);
    return regs;
}

// The 1-byte form: the table in the output behind the answer.
std::uint32_t PciRoutingToOutput(const Request& r) {
    if (r.out_size() < sizeof(PciRoutingTableAnswer)) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    std::vector<std::uint8_t> table;
    std::uint16_t needed = 0;
    simpc::BiosRegisters regs =
        CallRouting(std::min<std::uint32_t>(r.out_size() - sizeof(PciRoutingTableAnswer), 0xFFFF), table, needed);
    const PciRoutingTableAnswer answer{regs.ah(), regs.bx(), needed};
    std::memcpy(r.out(), &answer, sizeof answer);
    if (!table.empty()) std::memcpy(r.out() + sizeof answer, table.data(), table.size());
    r.Returned(static_cast<std::uint32_t>(sizeof answer + table.size()));
    return regs.carry() ? 31u : 0u;
}

// The 9-byte form: the table into the caller's buffer, the size it needs
// back into the request.
std::uint32_t PciRoutingToBuffer(const Request& r) {
    if (r.in_size() < sizeof(PciRoutingRequest)) return QUILBRAX_ERROR_INVALID_PARAMETER;
    if (r.out_size() < sizeof(PciRoutingAnswer)) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    auto q = r.Input<PciRoutingRequest>();
    std::vector<std::uint8_t> table;
    std::uint16_t needed = 0;
    simpc::BiosRegisters regs = CallRouting(q.size, table, needed);
    std::memcpy(r.in() + offsetof(PciRoutingRequest, size), &needed, 2);
    if (!table.empty() && (q.buffer == 0 || !vmm::CopyToCaller(q.buffer, table.data(), static_cast<std::uint32_t>(table.size()))))
        return QUILBRAX_ERROR_INVALID_PARAMETER;
    const PciRoutingAnswer answer{regs.ah(), regs.bx()};
    std::memcpy(r.out(), &answer, sizeof answer);
    r.Returned(sizeof answer);
    return regs.carry() ? 31u : 0u;
}

std::uint32_t PciBios(const Request& r) {
    if (!Machine().Description().pci.driver_request) return QUILBRAX_ERROR_NOT_SUPPORTED;
    if (r.in_size() < 1 || r.out_size() == 0) return QUILBRAX_ERROR_INVALID_PARAMETER;
    std::uint8_t function = r.in()[0];
    simpc::BiosRegisters regs;
    if (function == 0x01) {
        if (r.out_size() < 8) return QUILBRAX_ERROR_INVALID_PARAMETER;
        regs.eax = 0xB101;
        {
            FirmwareCall guard;
            Machine().Interrupt(0x1A, regs);
        }
        std::uint32_t present = !regs.carry() && regs.edx == 0x20494350u ? 1 : 0;  // "PCI "
        std::uint8_t answer[8] = {};
        std::memcpy(answer, &present, 4);
        answer[4] = regs.al(), answer[5] = regs.bh(), answer[6] = regs.bl(), answer[7] = regs.cl();
        std::memcpy(r.out(), answer, 8);
        r.Returned(8);
        return regs.carry() ? 31u : 0u;
    }
    if (function == kPciRouting) return r.in_size() == 1 ? PciRoutingToOutput(r) : PciRoutingToBuffer(r);
    bool probe = function == 0x71;
    if (!(function >= 0x08 && function <= 0x0A) && !probe) return QUILBRAX_ERROR_INVALID_PARAMETER;
    if (r.in_size() < (probe ? 8u : 4u) || r.out_size() < 5) return QUILBRAX_ERROR_INVALID_PARAMETER;
    std::uint8_t bus = r.in()[1], devfn = r.in()[2], reg = r.in()[3];
    auto call = [&](std::uint16_t ax, std::uint32_t ecx) {
        simpc::BiosRegisters c;
        c.eax = ax;
        c.ebx = (std::uint32_t(bus) << 8) | ((devfn & 0x1F) << 3) | (devfn >> 5);
        c.edi = reg;
        c.ecx = ecx;
        FirmwareCall guard;
        Machine().Interrupt(0x1A, c);
        return c;
    };
    std::uint8_t status;
    std::uint32_t value = 0;
    if (probe) {
        simpc::BiosRegisters first = call(0xB10A, 0);
        call(0xB10D, 0xFFFFFFFFu);
        simpc::BiosRegisters size = call(0xB10A, 0);
        call(0xB10D, first.ecx);
        status = size.carry() ? size.ah() : 0;
        value = size.ecx;
    } else {
        regs = call(static_cast<std::uint16_t>(0xB100 | function), 0);
        status = regs.carry() ? regs.ah() : 0;
        value = function == 0x08 ? (regs.ecx & 0xFF) : function == 0x09 ? (regs.ecx & 0xFFFF) : regs.ecx;
    }
    r.out()[0] = status;
    std::memcpy(r.out() + 1, &value, 4);
    r.Returned(5);
    return status != 0 ? 31u : 0u;  // the PCI BIOS refused: as the driver answers
}

// ---- BIOS calls --------------------------------------------------------------------

std::uint32_t CallBios32(const Request& r) {
    if (r.in_size() < sizeof(Bios32CallBlock)) return QUILBRAX_ERROR_BAD_SIZE;
    auto block = r.Input<Bios32CallBlock>();
    if (block.in_length > r.in_size() - sizeof block || r.out_size() < sizeof block ||
        block.out_length > r.out_size() - sizeof block)
        return QUILBRAX_ERROR_BAD_SIZE;
    std::uint32_t area_size = std::max({block.in_length, block.out_length, 1u});
    auto* area = static_cast<std::uint8_t*>(vmm::_HeapAllocate(area_size, vmm::PAGEZEROINIT));
    if (area == nullptr) return QUILBRAX_ERROR_BAD_SIZE;
    std::memcpy(area, r.in() + sizeof block, block.in_length);
    simpc::BiosRegisters regs;
    regs.eax = block.eax, regs.ebx = block.ebx, regs.ecx = block.ecx, regs.edx = block.edx;
    regs.eflags = block.eflags;
    regs.esi = regs.edi = vmm::Linear(area);
    {
        FirmwareCall guard;
        Machine().Interrupt(0x15, regs, vmm::FlatAddressing());
    }
    Bios32CallBlock answer = block;
    answer.eax = regs.eax, answer.ebx = regs.ebx, answer.ecx = regs.ecx, answer.edx = regs.edx;
    answer.esi = answer.edi = regs.edi;
    answer.eflags = regs.eflags;
    answer.reserved = 0;
    std::memcpy(r.out(), &answer, 32);
    std::memset(r.out() + 32, 0, sizeof answer - 32);
    std::memcpy(r.out() + sizeof answer, area, block.out_length);
    vmm::_HeapFree(area, 0);
    r.Returned(r.out_size());
    return 0;
}

// 80002060h: the same call with ESI and EDI the caller's own addresses.
std::uint32_t CallBios32Ex(const Request& r) {
    if (r.in_size() < sizeof(Bios32CallBlock) || r.out_size() < sizeof(Bios32CallBlock)) return QUILBRAX_ERROR_INVALID_PARAMETER;
    auto block = r.Input<Bios32CallBlock>();
    if (block.in_length > kBios32ExDataLimit || block.out_length > kBios32ExDataLimit)
        return QUILBRAX_ERROR_INVALID_PARAMETER;
    simpc::BiosRegisters regs;
    regs.eax = block.eax, regs.ebx = block.ebx, regs.ecx = block.ecx, regs.edx = block.edx;
    regs.esi = block.esi, regs.edi = block.edi, regs.eflags = block.eflags;
    {
        FirmwareCall guard;
        Machine().Interrupt(0x15, regs, vmm::FlatAddressing());
    }
    Bios32CallBlock answer = block;
    answer.eax = regs.eax, answer.ebx = regs.ebx, answer.ecx = regs.ecx, answer.edx = regs.edx;
    answer.esi = regs.esi, answer.edi = regs.edi, answer.eflags = regs.eflags;
    std::memcpy(r.out(), &answer, sizeof answer);
    r.Returned(sizeof answer);
    return 0;
}

std::uint32_t ErbAddress(const Request& r) {
    if (r.out_size() < 4) return QUILBRAX_ERROR_BAD_SIZE;
    const auto& layout = Machine().FirmwareLayout();
    std::uint32_t linear = layout.erb == 0 ? vmm::kMapFailed : vmm::_MapPhysToLinear(layout.erb, layout.erb_length, 0);
    if (linear == vmm::kMapFailed) return QUILBRAX_ERROR_NOT_FOUND;
    std::memcpy(r.out(), &linear, 4);
    r.Returned(4);
    return 0;
}

// AH = EAh hands the BIOS the input byte; E843h reads the answer byte.
std::uint32_t CallEa(const Request& r) {
    if (r.in_size() != 1) return QUILBRAX_ERROR_BAD_SIZE;
    Int15(static_cast<std::uint16_t>(0xEA00 | r.in()[0]));
    return 0;
}

std::uint32_t QueryE843(const Request& r) {
    if (r.out_size() == 0) return QUILBRAX_ERROR_BAD_SIZE;
    simpc::BiosRegisters regs = Int15(0xE843);
    if (regs.carry()) return QUILBRAX_ERROR_NOT_SUPPORTED;
    r.out()[0] = regs.al();
    r.Returned(1);
    return 0;
}

// The 16-bit protected-mode entry of an interrupt: the fixed entries of
// INT 13h, 15h and 16h, else the vector's.
std::uint32_t EntryOf(std::uint8_t vector) {
    switch (vector) {
    case 0x13: return simpc::firmware::kInt13Entry;
    case 0x15: return simpc::firmware::kInt15Entry;
    case 0x16: return simpc::firmware::kInt16Entry;
    default: {
        std::uint8_t ivt[4] = {};
        Machine().ReadPhysical(vector * 4u, ivt);
        return (std::uint32_t(ivt[2] | (ivt[3] << 8)) << 4) + (ivt[0] | (ivt[1] << 8));
    }
    }
}

std::uint32_t BiosIntCall(const Request& r) {
    if (r.in_size() < sizeof(BiosIntCallBlock) || r.out_size() < sizeof(BiosIntCallBlock)) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    if (r.in_size() != sizeof(BiosIntCallBlock) || r.out_size() != sizeof(BiosIntCallBlock)) return QUILBRAX_ERROR_INVALID_PARAMETER;
    auto block = r.Input<BiosIntCallBlock>();
    std::uint32_t data = DataSelector();
    if (data == 0) return QUILBRAX_ERROR_NOT_FOUND;
    simpc::BiosRegisters regs;
    regs.eax = block.eax, regs.ebx = block.ebx, regs.ecx = block.ecx, regs.edx = block.edx;
    regs.esi = block.esi, regs.edi = block.edi;
    regs.ds = static_cast<std::uint16_t>(block.ds != 0 ? block.ds : data);
    regs.es = static_cast<std::uint16_t>(block.es != 0 ? block.es : data);
    regs.eflags = 0;
    bool ran;
    {
        FirmwareCall guard;
        ran = Machine().CallEntry(EntryOf(block.interrupt), regs, vmm::SelectorAddressing());
    }
    BiosIntCallBlock answer = block;
    answer.eax = ran ? regs.eax : kBiosFaultedEax;
    answer.ebx = regs.ebx, answer.ecx = regs.ecx, answer.edx = regs.edx;
    answer.esi = regs.esi, answer.edi = regs.edi;
    answer.eflags = regs.eflags;
    std::memcpy(r.out(), &answer, sizeof answer);
    r.Returned(sizeof answer);
    return 0;
}

std::uint32_t CallPmBios(const Request& r) {
    if (r.in_size() < 8 || r.out_size() < 8) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    std::uint32_t entry = vmm::PnpProtectedEntry();
    if (entry == 0) return QUILBRAX_ERROR_NO_PNP_ENTRY;
    std::uint8_t frame[8];
    std::memcpy(frame, r.in(), 8);
    std::uint16_t data = static_cast<std::uint16_t>(DataSelector());
    std::memcpy(frame + 6, &data, 2);
    std::uint16_t ax;
    {
        FirmwareCall guard;
        ax = Machine().CallPnp(frame, vmm::SelectorAddressing());
    }
    std::memcpy(r.out(), frame, 8);
    r.Returned(8);
    return ax == 0 ? 0u : std::uint32_t{QUILBRAX_ERROR_NOT_SUPPORTED};
}

std::uint32_t AllocSelector(const Request& r) {
    if (r.in_size() < sizeof(SelectorRequest) || r.out_size() < sizeof(SelectorRequest)) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    auto request = r.Input<SelectorRequest>();
    std::uint32_t linear = request.base;
    if (request.flags & 1) {
        std::uint64_t size = std::uint64_t(request.limit) + 1;
        linear = size > 0xFFFFFFFFull ? vmm::kMapFailed
                                      : vmm::_MapPhysToLinear(request.base, static_cast<std::uint32_t>(size), 0);
        if (linear == vmm::kMapFailed) return QUILBRAX_ERROR_INVALID_PARAMETER;
    }
    bool big = request.limit > 0xFFFFF;
    std::uint32_t high, low;
    std::uint8_t granularity = static_cast<std::uint8_t>((big ? 0x80 : 0) | (request.size == 64 ? 0x40 : 0));
    vmm::_BuildDescriptorDWORDs(linear, big ? request.limit >> 12 : request.limit,
                                static_cast<std::uint8_t>(0x80 | (request.type & 0x1F)), granularity, &high, &low);
    std::uint32_t selector = vmm::_Allocate_GDT_Selector(high, low, 0);
    if (selector == 0) return QUILBRAX_ERROR_INVALID_PARAMETER;
    TheState().selectors.insert(selector);
    request.selector = static_cast<std::uint16_t>(selector);
    request.linear_base = linear;
    std::memcpy(r.out(), &request, sizeof request);
    r.Returned(sizeof request);
    return 0;
}

std::uint32_t FreeSelector(const Request& r) {
    if (r.in_size() < sizeof(SelectorRequest)) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    auto request = r.Input<SelectorRequest>();
    if (TheState().selectors.erase(request.selector) == 0) return QUILBRAX_ERROR_INVALID_PARAMETER;
    vmm::_Free_GDT_Selector(request.selector, 0);
    r.Returned(0);
    return 0;
}

std::uint32_t ClientManagementControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    Request r{*vmm::FromLinear<vmm::DIOCParams>(regs.esi)};
    r.Returned(0);
    switch (r.p.dwIoControlCode) {
    case vmm::DIOC_OPEN:
    case vmm::DIOC_CLOSEHANDLE: return 0;
    case IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY: return ReadPhysical(r);
    case IOCTL_QUILBRAX_GET_SYSTEM_ID: return SystemId(r);
    case IOCTL_QUILBRAX_READ_EDID: return ReadEdid(r);
    case IOCTL_QUILBRAX_PCI_BIOS: return PciBios(r);
    case IOCTL_QUILBRAX_READ_CMOS: return ReadBytes(r, false);
    case IOCTL_QUILBRAX_READ_NVRAM: return ReadBytes(r, true);
    case IOCTL_QUILBRAX_READ_PORT: return ReadPort(r);
    case IOCTL_QUILBRAX_WRITE_PORT: return WritePort(r);
    case IOCTL_QUILBRAX_GET_SIT_ADDRESS: return SitAddress(r);
    case IOCTL_QUILBRAX_WRITE_CMOS: return WriteOne(r, false);
    case IOCTL_QUILBRAX_WRITE_NVRAM: return WriteOne(r, true);
    case IOCTL_QUILBRAX_CALL_BIOS32: return CallBios32(r);
    case IOCTL_QUILBRAX_CALL_BIOS32_EX: return CallBios32Ex(r);
    case IOCTL_QUILBRAX_GET_ERB_ADDRESS: return ErbAddress(r);
    case IOCTL_QUILBRAX_CALL_EA: return CallEa(r);
    case IOCTL_QUILBRAX_QUERY_E843: return QueryE843(r);
    case IOCTL_QUILBRAX_BIOS_INT_CALL: return BiosIntCall(r);
    case IOCTL_QUILBRAX_CALL_PM_BIOS: return CallPmBios(r);
    case IOCTL_QUILBRAX_ALLOC_SELECTOR: return AllocSelector(r);
    case IOCTL_QUILBRAX_FREE_SELECTOR: return FreeSelector(r);
    case IOCTL_QUILBRAX_GET_PROCESSOR_INFO: return ProcessorInfo(r);
    case IOCTL_QUILBRAX_GET_SMBIOS_ENTRY: return SmbiosEntry(r);
    default:
        if (IsRomRequest(r.p.dwIoControlCode)) return ServeRomRecords(r.p);
        return QUILBRAX_ERROR_NOT_SUPPORTED;
    }
}

vmm::DDB g_client_management = {vmm::Name8("VRNCLNTM"), 1, 0, 0, 0, ClientManagementControl, nullptr, nullptr,
                                nullptr, sizeof(vmm::DDB)};

}  // namespace

void RegisterClientManagement() { vmm::devices::AddBuiltin("VRNClntMgmt", &g_client_management); }

}  // namespace outside
