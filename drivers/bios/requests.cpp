// The dispatcher of QUILBRAX.VXD's requests and the handlers of the memory,
// selector, port, CMOS, non-volatile store, PCI and driver-list requests.
// Buffers are the ring-0 copies of exactly the sizes the caller gave; every
// size is checked before a byte of them is read or written.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quilbrax.h"

using namespace vmm;

namespace quilbrax {

namespace {

// Carries one request from BiosServicesIoControl through Dispatch to its handler: the raw
// parameters plus who is calling. A handler checks the sizes, copies its block in with In, does
// the work on that copy, and then writes with Out and reports the byte count with Returned.
// Neither In nor Out checks a size itself, so the check has to come first in the handler.
struct Request {
    DIOCParams& p;
    std::uint16_t caller_ds;
    bool directed;

    std::uint8_t* in() const { return FromLinear<std::uint8_t>(p.lpvInBuffer); }
    std::uint8_t* out() const { return FromLinear<std::uint8_t>(p.lpvOutBuffer); }
    // A null buffer counts as size zero whatever length the caller gave, so a handler that checks
    // sizes needs no separate null check before it touches in() or out().
    std::uint32_t in_size() const { return p.lpvInBuffer ? p.cbInBuffer : 0; }
    std::uint32_t out_size() const { return p.lpvOutBuffer ? p.cbOutBuffer : 0; }
    void Returned(std::uint32_t n) const { SetReturned(p, n); }
    // A Win32 caller reached through VWIN32 runs on its own flat ring-3
    // selectors (the host leaves DS 0 for them); a directed caller's DS
    // must pass the check, so that ring 0's own selectors never reach the BIOS.
    bool DsOk() const { return (!directed && caller_ds == 0) || bioscall::DataSelectorOk(caller_ds); }
    // Copies the block out byte by byte instead of casting the pointer, so the buffer needs no
    // particular alignment. The caller must already know that in_size() covers T.
    template <class T>
    T In() const {
        T v;
        std::memcpy(&v, in(), sizeof v);
        return v;
    }
    // Writes v at byte offset `at` of the output. FindVxd uses the offset to lay its answers end
    // to end; the other handlers write at the start.
    template <class T>
    void Out(const T& v, std::uint32_t at = 0) const {
        std::memcpy(out() + at, &v, sizeof v);
    }
};

// Both blocks exactly `size` bytes: shorter is 122, anything else 87.
std::uint32_t ExactBlocks(const Request& r, std::uint32_t size) {
    // Tested before the inequality, so when one block is too short and the other too long the
    // answer is 122, not 87.
    if (r.in_size() < size || r.out_size() < size) return QUILBRAX_ERROR_INSUFFICIENT_BUFFER;
    if (r.in_size() != size || r.out_size() != size) return QUILBRAX_ERROR_INVALID_PARAMETER;
    return 0;
}

// ---- real-mode interrupts --------------------------------------------------------------

std::uint32_t V86Interrupt(const Request& r, std::uint8_t vector) {
    if (std::uint32_t e = ExactBlocks(r, sizeof(V86InterruptBlock))) return e;
    if (!r.DsOk()) return 87;
    auto block = r.In<V86InterruptBlock>();
    const std::uint16_t ax = static_cast<std::uint16_t>(block.eax);
    const std::uint8_t ah = static_cast<std::uint8_t>(ax >> 8);
    // INT 15h functions with AH E0h or E1h, and exactly AX E200h, are refused here with 50. E201h,
    // for example, passes, because only AH is compared for the first two.
    if (vector == 0x15 && (ah == 0xE0 || ah == 0xE1 || ax == 0xE200)) return 50;
    // INT 16h is let through just for AH F0h to F4h; the ordinary keyboard functions such as AH
    // 00h get error 22. INT 13h and 1Ah have no filter of this kind.
    if (vector == 0x16 && (ah < 0xF0 || ah > 0xF4)) return 22;
    bioscall::V86Call call{block.eax, block.ebx, block.ecx, block.edx, block.ds, block.es, block.edi, block.esi,
                           block.eflags, block.in_data, block.in_length, block.out_data, block.out_length};
    std::uint32_t error;
    {
        // The braces limit the guard to the interrupt itself, so it is released before the results
        // are copied back.
        bioscall::Guard guard(bioscall::kLevelV86);
        error = bioscall::RunV86Interrupt(vector, call);
    }
    if (error != 0) return error;
    block.eax = call.eax, block.ebx = call.ebx, block.ecx = call.ecx, block.edx = call.edx;
    block.ds = call.ds, block.es = call.es, block.edi = call.edi, block.esi = call.esi, block.eflags = call.eflags;
    r.Out(block);
    r.Returned(sizeof block);
    return 0;
}

// A machine without an id is not an error here: the request succeeds with zero bytes returned. A
// caller has to look at the count before it uses the output.
std::uint32_t SystemIdRequest(const Request& r) {
    if (r.out_size() < 2) return 122;
    if (!r.DsOk()) return 0;
    std::uint16_t id = 0;
    if (GetSystemId(&id) != 0 || id == 0) return 0;
    r.Out(id);
    r.Returned(2);
    return 0;
}

// ---- memory and selectors ---------------------------------------------------------------

std::uint32_t DescribeSelector(const Request& r) {
    if (r.out_size() < sizeof(SelectorRequest)) return 122;
    auto request = r.In<SelectorRequest>();
    std::uint32_t high, low;
    // Refuses the null selector (index 0, whatever its low three bits) and a descriptor whose
    // present bit, bit 15 of the high dword, is clear.
    if ((request.selector & 0xFFF8) == 0 || !_GetDescriptor(request.selector, &high, &low) || (high & 0x8000) == 0)
        return 87;  // outside the GDT, or nothing there
    // A descriptor scatters the base over three fields: bits 0-15 in the top half of the low
    // dword, bits 16-23 in the lowest byte of the high dword and bits 24-31 in its highest byte.
    const std::uint32_t base = (low >> 16) | ((high & 0xFF) << 16) | (high & 0xFF000000u);
    std::uint32_t physical = base;
    _LinToPhys(base, &physical);
    std::uint32_t limit = (low & 0xFFFF) | (high & 0xF0000);
    // With the granularity bit set the 20-bit limit counts 4 KB pages. For high 00CF9300h and low
    // 0000FFFFh the raw limit is FFFFFh, which becomes FFFFFFFFh; the base is 0, the type 13h and
    // the size 32-bit.
    if (high & 0x800000) limit = (limit << 12) | 0xFFF;
    request.base = physical;
    request.limit = limit;
    request.type = static_cast<std::uint16_t>((high >> 8) & 0x1F);
    request.size = (high & 0x400000) ? kSelector32Bit : 16;
    request.flags = static_cast<std::uint16_t>(request.flags | kSelectorBasePhysical);
    request.linear_base = base;
    r.Out(request);
    r.Returned(sizeof request);
    return 0;
}

// The input size alone selects the form: a physical address, a real-mode segment or a selector.
// The first two map a window of fixed size at the address and answer its linear address. The
// mapping is left in place on return, because the caller goes on to use it.
std::uint32_t MapPhysical(const Request& r) {
    if (r.out_size() < 4) return 122;
    if (!r.DsOk()) return 87;
    std::uint32_t physical;
    switch (r.in_size()) {
    case kMapPhysicalAddressInput: physical = r.In<std::uint32_t>(); break;
    // A segment counts paragraphs of 16 bytes, so F000h gives physical F0000h. The value is
    // widened first so the product keeps its upper bits.
    case kMapPhysicalSegmentInput: physical = std::uint32_t(r.In<std::uint16_t>()) * 16; break;
    case kMapPhysicalSelectorInput: return DescribeSelector(r);
    default: return 87;  // an empty input carries no address to read
    }
    std::uint32_t linear = _MapPhysToLinear(physical, kMapPhysicalWindow, 0);
    if (linear == kMapFailed) return 87;
    r.Out(linear);
    r.Returned(4);
    return 0;
}

// Maps the range just long enough to copy it into the output. The length is checked against the
// output before anything is mapped, and a length of zero succeeds without a mapping.
std::uint32_t ReadPhysicalMemory(const Request& r) {
    if (r.in_size() != sizeof(PhysicalMemoryRequest)) return 87;
    auto request = r.In<PhysicalMemoryRequest>();
    if (r.out_size() < request.length) return 87;
    if (request.length == 0) return 0;
    std::uint32_t linear = _MapPhysToLinear(request.address, request.length, 0);
    if (linear == kMapFailed) return 5;
    std::memcpy(r.out(), FromLinear<void>(linear), request.length);
    UnmapPhysToLinear(linear, request.length);
    r.Returned(request.length);
    return 0;
}

// Builds a GDT selector over either physical memory, which it maps, or the caller's linear memory,
// which it locks. What it took is recorded in an OwnedSelector, so that Release can undo exactly
// that later. In a given entry just one of the two pairs, mapped or locked, is non-zero.
std::uint32_t AllocSelector(const Request& r) {
    if (std::uint32_t e = ExactBlocks(r, sizeof(SelectorRequest))) return e;
    auto request = r.In<SelectorRequest>();
    OwnedSelector owned{r.p.tagProcess};
    std::uint32_t linear;
    // The limit is the last valid offset, so the length is one more. Limit FFFFFFFFh gives
    // 100000000h, which needs the 64-bit type; in 32 bits it would wrap to zero.
    const std::uint64_t length = std::uint64_t(request.limit) + 1;
    if (request.flags & kSelectorBasePhysical) {
        linear = length > 0xFFFFFFFFull ? kMapFailed : _MapPhysToLinear(request.base, static_cast<std::uint32_t>(length), 0);
        if (linear == kMapFailed) return 87;
        owned.mapped_linear = linear, owned.mapped_size = static_cast<std::uint32_t>(length);
    } else {
        const std::uint32_t first = request.base / kPageSize;
        // The page count must include both ends. Base 12345FFFh with limit 1 covers two bytes but
        // touches pages 12345h and 12346h, so pages is 2. The sum is done in 64 bits so that a
        // range running past 4 GB is caught by the test against FFFFFh below.
        const std::uint64_t last = (std::uint64_t(request.base) + length - 1) / kPageSize;
        const std::uint32_t pages = static_cast<std::uint32_t>(last - first + 1);
        if (last > 0xFFFFF || _PageCheckLinRange(first, pages, 0) != pages) return 87;
        // The lock asks for a global alias. A GDT selector is visible in all processes, while the
        // caller's own address may mean something else once another process is current.
        std::uint32_t alias = _LinPageLock(first, pages, PAGEMAPGLOBAL | PAGEMARKDIRTY);
        if (alias == 0) return 87;
        owned.locked_page = first, owned.locked_pages = pages;
        // The alias is a page number; the offset within the page has to be added back or the
        // selector would start at the page boundary.
        linear = alias * kPageSize + (request.base % kPageSize);
    }
    std::uint32_t limit = request.limit;
    std::uint8_t granularity = request.size == kSelector32Bit ? 0x40 : 0x00;
    // The descriptor has only 20 bits for the limit. A larger one is stored in 4 KB units with the
    // granularity bit set: 123FFFh becomes 123h, which the processor expands to 123FFFh again.
    if (limit > 0xFFFFF) limit >>= 12, granularity |= 0x80;
    std::uint32_t high, low;
    // The caller chooses just the low five bits of the access byte. The present bit is always set,
    // and the privilege bits stay zero.
    _BuildDescriptorDWORDs(linear, limit, static_cast<std::uint8_t>(0x80 | (request.type & 0x1F)), granularity, &high,
                           &low);
    std::uint32_t selector = _Allocate_GDT_Selector(high, low, 0);
    // No selector means there will be no table entry to clean up from later, so the mapping or
    // lock has to be undone here.
    if (selector == 0) {
        if (owned.mapped_linear) UnmapPhysToLinear(owned.mapped_linear, owned.mapped_size);
        if (owned.locked_pages) _LinPageUnLock(owned.locked_page, owned.locked_pages, 0);
        return 87;
    }
    // The entry is what lets FreeSelector and FreeSelectorsOf find the selector again. Without it
    // the GDT slot and the memory behind it would never be given back.
    Selectors()[static_cast<std::uint16_t>(selector)] = owned;
    request.selector = static_cast<std::uint16_t>(selector);
    request.linear_base = linear;
    r.Out(request);
    r.Returned(sizeof request);
    return 0;
}

// Gives back what AllocSelector took. It leaves the entry in Selectors() alone; the caller must
// erase it, or a later pass would release the same selector twice.
void Release(std::uint16_t selector, const OwnedSelector& owned) {
    if (owned.locked_pages) _LinPageUnLock(owned.locked_page, owned.locked_pages, 0);
    if (owned.mapped_linear) UnmapPhysToLinear(owned.mapped_linear, owned.mapped_size);
    _Free_GDT_Selector(selector, 0);
}

// Releases one selector by its value and echoes the request back. The process recorded at
// allocation decides ownership, so a selector must be freed from the process that made it.
std::uint32_t FreeSelector(const Request& r) {
    if (std::uint32_t e = ExactBlocks(r, sizeof(SelectorRequest))) return e;
    auto request = r.In<SelectorRequest>();
    auto it = Selectors().find(request.selector);
    // Only a selector this caller allocated here, never another's or the system's.
    if (it == Selectors().end() || it->second.process != r.p.tagProcess) return 87;
    Release(it->first, it->second);
    Selectors().erase(it);
    r.Out(request);
    r.Returned(sizeof request);
    return 0;
}

// ---- ports and CMOS -----------------------------------------------------------------------

std::uint32_t ReadPort(const Request& r) {
    if (r.in_size() < sizeof(PortReadRequest)) return 87;
    auto request = r.In<PortReadRequest>();
    if (request.size != 1 && request.size != 2) return 0;
    if (r.out_size() < request.size) return 122;
    std::uint32_t value = InPort(request.port, request.size);
    std::memcpy(r.out(), &value, request.size);
    r.Returned(request.size);
    return 0;
}

std::uint32_t WritePort(const Request& r) {
    if (r.in_size() < sizeof(PortWriteRequest)) return 87;
    auto request = r.In<PortWriteRequest>();
    if (request.size == 1) OutPort(request.port, 1, request.byte_value);
    else if (request.size == 2) OutPort(request.port, 2, request.word_value);
    return 0;
}

// The index port and the data port are a pair shared by the whole machine. Callers hold an
// InterruptsOff around this, since an interrupt handler that selected another index between the
// two accesses would make the read hit the wrong byte.
std::uint8_t CmosRead(std::uint8_t index) {
    OutPort(0x70, 1, index & 0x7F);
    return static_cast<std::uint8_t>(InPort(0x71, 1));
}

void CmosWrite(std::uint8_t index, std::uint8_t value) {
    OutPort(0x70, 1, index & 0x7F);
    OutPort(0x71, 1, value);
}

// Switches interrupts off for a scope. It remembers the earlier state and turns them on again only
// if they were on, so scopes can nest and a caller that already had them off keeps them off.
struct InterruptsOff {
    InterruptsOff() : was_on(InterruptsEnabled()) { Cli(); }
    ~InterruptsOff() {
        if (was_on) Sti();
    }
    bool was_on;
};

// Copies a run of CMOS bytes and stops at index 7Fh. With first 7Eh and count 4 it stores two
// bytes, reports 2 as returned and answers 5, so a caller can still use the part that was read.
std::uint32_t ReadCmos(const Request& r) {
    if (r.in_size() != sizeof(ByteRangeRequest)) return 8;
    auto request = r.In<ByteRangeRequest>();
    if (r.out_size() < request.count) return 8;
    std::uint32_t n = 0;
    for (; n < request.count; ++n) {
        const std::uint64_t index = std::uint64_t(request.first) + n;
        if (index >= 0x80) break;  // bit 7 of the index port masks NMI
        // Declared inside the loop, so interrupts are let in again between bytes and a long range
        // does not hold them off throughout.
        InterruptsOff off;
        r.out()[n] = CmosRead(static_cast<std::uint8_t>(index));
    }
    r.Returned(n);
    return n == request.count ? 0 : 5;
}

// Passes three data bytes to the firmware through CMOS 72h to 74h, triggers the command on port
// 10h and takes the status from port 11h. The answer comes back in the same three CMOS bytes.
std::uint32_t CmosCommand(const Request& r) {
    if (std::uint32_t e = ExactBlocks(r, sizeof(CmosCommandBlock))) return e;
    auto block = r.In<CmosCommandBlock>();
    std::uint8_t status;
    CmosCommandBlock answer = block;
    {
        // One scope covers the whole exchange. If interrupts came in halfway, other code could
        // change the index port or the three mailbox bytes before the answer is read.
        InterruptsOff off;
        for (int i = 0; i < 3; ++i) CmosWrite(static_cast<std::uint8_t>(0x72 + i), block.data[i]);
        OutPort(0x10, 1, block.command);
        status = static_cast<std::uint8_t>(InPort(0x11, 1));
        for (int i = 0; i < 3; ++i) answer.data[i] = CmosRead(static_cast<std::uint8_t>(0x72 + i));
    }
    // A non-zero status is reported as 22 and the answer bytes that were read are dropped.
    if (status != 0) return 22;
    r.Out(answer);
    r.Returned(4);
    return 0;
}

// ---- the vendor non-volatile store -----------------------------------------------------

constexpr std::uint32_t kNvramPortBytes = 128;

// Decides once how the store is reached. It issues E823h for offset 0 as a trial read; carry set
// means the service is absent and the ports are used. The choice stays in the firmware state, so
// later accesses skip the trial.
void ChooseNvramMethod(FirmwareState& f) {
    Regs32 q;
    q.eax = 0xE823;
    q.ecx = 0;
    f.nvram_method = 2;
    if (!Bios32(q).carry()) {
        f.nvram_method = 1;
        f.nvram_base = 128;
        if (f.e800_query) {
            Regs32 id;
            id.eax = 0xE800;
            Regs32 a = Bios32(id);
            const std::uint16_t system = static_cast<std::uint16_t>(a.ebx);
            // Systems whose id lies in 304h to 388h, both ends included, have the store at offset
            // 64 instead of 128. Index 5 is then offset 45h, elsewhere 85h.
            if (a.ah() == 0 && system >= 0x304 && system <= 0x388) f.nvram_base = 64;
        }
    }
}

// One byte; false when the store refuses the index.
bool NvramAccess(std::uint32_t index, bool write, std::uint8_t& value) {
    FirmwareState& f = Firmware();
    if (f.nvram_method == 0) ChooseNvramMethod(f);
    if (f.nvram_method == 1) {
        Regs32 q;
        q.eax = 0xE823;
        // BH is 1 for a write and 0 for a read, and BL carries the byte to write. Writing 5Ah
        // gives 15Ah.
        q.ebx = (write ? 0x100u : 0u) | value;
        const std::uint64_t at = std::uint64_t(f.nvram_base) + index;
        // The check is on the offset after the base has been added, so the highest index accepted
        // depends on the base: FF7Fh with base 128.
        if (at > 0xFFFF) return false;
        q.ecx = static_cast<std::uint32_t>(at);
        Regs32 a = Bios32(q);
        if (a.carry()) return false;
        if (!write) value = static_cast<std::uint8_t>(a.ecx);  // the byte comes back in CL
        return true;
    }
    // The port method reaches only 128 bytes. This return has to stay ahead of the lock below,
    // which is cleared only at the end of the port path.
    if (index >= kNvramPortBytes) return false;
    while (f.bus_lock & 1) Time_Slice_Sleep(1);
    // Bit 0 marks the store's ports as taken. The index and the data access belong together, so
    // another request waits above, giving up its time slice, until the bit is clear.
    f.bus_lock |= 1;
    {
        bioscall::Guard guard(bioscall::kLevelProtected);
        // The index port selects a group of four bytes and the data port picks one of them. Index
        // 0Dh writes 3 to 820h and then uses port 801h.
        OutPort(0x820, 1, index / 4);
        if (write) OutPort(static_cast<std::uint16_t>(0x800 + index % 4), 1, value);
        else value = static_cast<std::uint8_t>(InPort(static_cast<std::uint16_t>(0x800 + index % 4), 1));
    }
    f.bus_lock &= ~1u;
    return true;
}

// Reads byte by byte until the count is reached or the store refuses an index. The bytes so far
// stay in the output and are counted as returned, with error 5 to show that the range was cut
// short.
std::uint32_t ReadNvram(const Request& r) {
    if (r.in_size() != sizeof(ByteRangeRequest)) return 8;
    auto request = r.In<ByteRangeRequest>();
    if (r.out_size() < request.count) return 8;
    std::uint32_t n = 0;
    for (; n < request.count; ++n) {
        std::uint8_t value = 0;
        const std::uint64_t index = std::uint64_t(request.first) + n;
        if (index > 0xFFFF || !NvramAccess(static_cast<std::uint32_t>(index), false, value)) break;
        r.out()[n] = value;
    }
    r.Returned(n);
    return n == request.count ? 0 : 5;
}

std::uint32_t WriteNvram(const Request& r) {
    if (r.in_size() != sizeof(NvramWriteRequest)) return 8;
    auto request = r.In<NvramWriteRequest>();
    // A local copy, because NvramAccess takes the byte by reference and the request field may be
    // packed.
    std::uint8_t value = request.value;
    return NvramAccess(request.index, true, value) ? 0 : 5;
}

// ---- PCI BIOS --------------------------------------------------------------------------------

struct PciRequest {
    std::uint8_t function, bus, device_function, reg;
};

// Turns a request into a PCI BIOS register call: B1h in AH, the function in AL, the bus in BH,
// device and function in BL, the register in DI.
Regs32 PciCall(const PciRequest& q, std::uint8_t function, std::uint32_t ecx = 0) {
    Regs32 in;
    in.eax = 0xB100u | function;
    // The request keeps the device in the low five bits and the function in the top three; the
    // BIOS wants them the other way round. Device 3, function 1 arrives as 23h and leaves as 19h.
    const std::uint32_t device = q.device_function & 0x1F, fn = q.device_function >> 5;
    in.ebx = (std::uint32_t(q.bus) << 8) | (device << 3) | fn;
    in.edi = q.reg;
    in.ecx = ecx;
    return PciEntry(in);
}

// Status and the value, the value zero-extended to a dword where the
// output has room (the library reads a dword).
std::uint32_t PciAnswer(const Request& r, const Regs32& a, int width) {
    if (r.out_size() < 1u + width) return 122;
    std::uint8_t answer[5] = {a.ah(), 0, 0, 0, 0};
    std::uint32_t value = width == 1 ? (a.ecx & 0xFF) : width == 2 ? (a.ecx & 0xFFFF) : a.ecx;
    std::memcpy(answer + 1, &value, 4);
    const std::uint32_t n = std::min<std::uint32_t>(r.out_size(), 5);
    std::memcpy(r.out(), answer, n);
    r.Returned(n);
    return a.carry() ? 31 : 0;
}

// B10Eh through INT 1Ah with room for `size` bytes of table: the answer
// registers, and the table and the size it needs in `table`/`needed`.
struct RoutingResult {
    Regs32 regs;
    std::uint16_t needed = 0;
    bool ran = false;
};

// The BIOS is given a small header holding the buffer size and a far pointer to the table, and it
// writes the size it needs over the first word. Header and table each get a temporary selector.
// `ran` stays false if the header or a selector could not be had, and then the registers mean
// nothing.
RoutingResult CallRouting(std::uint16_t size, std::uint8_t* table) {
    RoutingResult result;
    auto* head = static_cast<std::uint8_t*>(_HeapAllocate(8, PAGEZEROINIT));
    std::uint32_t high, low;
    // A limit is the size less one. Size 0 would wrap, so it gets limit 0, a one-byte segment; the
    // callers allocate at least one byte for that case.
    _BuildDescriptorDWORDs(Linear(table), size ? size - 1u : 0, 0x93, 0, &high, &low);
    const std::uint32_t data_selector = _Allocate_GDT_Selector(high, low, 0);
    _BuildDescriptorDWORDs(head ? Linear(head) : 0, 7, 0x93, 0, &high, &low);
    const std::uint32_t head_selector = head ? _Allocate_GDT_Selector(high, low, 0) : 0;
    if (data_selector != 0 && head_selector != 0) {
        std::uint16_t words[3] = {size, 0, static_cast<std::uint16_t>(data_selector)};
        std::memcpy(head, words, sizeof words);
        ClientState saved;
        // The nested interrupt uses the client's own registers, so they are saved first and put
        // back afterwards. The results must be copied out before the restore, which overwrites
        // them.
        Save_Client_State(&saved);
        {
            bioscall::Guard guard(bioscall::kLevelV86);
            Begin_Nest_Exec();
            ClientRegs& c = Client();
            c.eax = 0xB10E, c.ebx = 0, c.es = static_cast<std::uint16_t>(head_selector), c.edi = 0, c.ds = 0x10;
            Exec_Int(0x1A);
            result.regs.eax = c.eax, result.regs.ebx = c.ebx, result.regs.eflags = c.eflags;
            End_Nest_Exec();
            Restore_Client_State(&saved);
        }
        std::memcpy(&result.needed, head, 2);
        result.ran = true;
    }
    // Reached on success and failure alike, so whichever selectors were obtained are given back
    // before the header memory they point at is freed.
    if (head_selector) _Free_GDT_Selector(head_selector, 0);
    if (data_selector) _Free_GDT_Selector(data_selector, 0);
    _HeapFree(head, 0);
    return result;
}

// The 9-byte form: the table into the caller's buffer, the size it needs
// back into the request.
std::uint32_t PciRoutingToBuffer(const Request& r) {
    if (r.in_size() < sizeof(PciRoutingRequest)) return 87;
    if (r.out_size() < sizeof(PciRoutingAnswer)) return 122;
    auto q = r.In<PciRoutingRequest>();
    auto* table = static_cast<std::uint8_t*>(_HeapAllocate(q.size ? q.size : 1, PAGEZEROINIT));
    if (table == nullptr) return 8;
    RoutingResult a = CallRouting(q.size, table);
    std::uint32_t error = a.ran ? 0 : 8;
    if (a.ran) {
        // The needed size is written back even when the BIOS sets carry, so a caller whose buffer
        // was too small can read it from the request and try again.
        std::memcpy(r.in() + offsetof(PciRoutingRequest, size), &a.needed, 2);
        const std::uint16_t size = q.size;  // by value: the block is packed
        // The smaller of room and need bounds the copy: size 40h with a need of 60h would copy 40h
        // bytes, never running past the caller's buffer or the table.
        const std::uint16_t copied = std::min(size, a.needed);
        if (!a.regs.carry() && q.buffer != 0 && copied != 0 && !CopyToCaller(q.buffer, table, copied)) error = 87;
    }
    _HeapFree(table, 0);
    if (error != 0) return error;
    r.Out(PciRoutingAnswer{a.regs.ah(), static_cast<std::uint16_t>(a.regs.ebx)});
    r.Returned(sizeof(PciRoutingAnswer));
    return a.regs.carry() ? 31 : 0;
}

// The 1-byte form: the table in the output behind the answer.
std::uint32_t PciRoutingToOutput(const Request& r) {
    if (r.out_size() < sizeof(PciRoutingTableAnswer)) return 122;
    // The room is what the output has left after the header, capped at FFFFh because the BIOS
    // takes the size as a 16-bit word.
    const std::uint16_t room =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(r.out_size() - sizeof(PciRoutingTableAnswer), 0xFFFF));
    auto* table = static_cast<std::uint8_t*>(_HeapAllocate(room ? room : 1, PAGEZEROINIT));
    if (table == nullptr) return 8;
    RoutingResult a = CallRouting(room, table);
    // On carry no table bytes are given, yet the header is still written below with the status and
    // the needed size.
    const std::uint32_t copied = a.regs.carry() ? 0 : std::min(room, a.needed);
    if (a.ran) std::memcpy(r.out() + sizeof(PciRoutingTableAnswer), table, copied);
    _HeapFree(table, 0);
    if (!a.ran) return 8;
    r.Out(PciRoutingTableAnswer{a.regs.ah(), static_cast<std::uint16_t>(a.regs.ebx), a.needed});
    r.Returned(sizeof(PciRoutingTableAnswer) + copied);
    return a.regs.carry() ? 31 : 0;
}

// Routes on the first input byte. The routing function is taken out first, since its one-byte form
// is shorter than the four bytes the other functions need.
std::uint32_t PciBios(const Request& r) {
    if (r.in_size() == 0 || r.out_size() == 0 || !r.DsOk()) return 87;
    const std::uint8_t function = r.in()[0];
    if (function == kPciRouting) return r.in_size() == 1 ? PciRoutingToOutput(r) : PciRoutingToBuffer(r);
    if (r.in_size() < 4) return 87;
    PciRequest q;
    std::memcpy(&q, r.in(), 4);
    switch (function) {
    case 0x01: {
        if (r.out_size() < 8) return 122;
        Regs32 a = PciCall(q, 0x01);
        const bool present = !a.carry() && a.edx == 0x20494350;  // "PCI "
        std::uint32_t flag = present ? 1 : 0;
        std::uint8_t answer[8];
        // The answer is a presence dword, then AL, BH, BL and CL as the BIOS returned them: the
        // access mechanism, the major and minor version, and the last bus number.
        std::memcpy(answer, &flag, 4);
        answer[4] = static_cast<std::uint8_t>(a.eax);
        answer[5] = static_cast<std::uint8_t>(a.ebx >> 8);
        answer[6] = static_cast<std::uint8_t>(a.ebx);
        answer[7] = static_cast<std::uint8_t>(a.ecx);
        std::memcpy(r.out(), answer, 8);
        r.Returned(8);
        return a.carry() ? 31 : 0;
    }
    case 0x08: return PciAnswer(r, PciCall(q, 0x08), 1);
    case 0x09: return PciAnswer(r, PciCall(q, 0x09), 2);
    case 0x0A: return PciAnswer(r, PciCall(q, 0x0A), 4);
    // Probes a register: saves its dword, writes all ones, reads back which bits stick and
    // restores the old value. The caller gets the probe, which for a base address register shows
    // the size it decodes.
    case 0x71: {
        if (r.out_size() < 5) return 122;
        // Until the old value is back the device may answer at a wrong address, so nothing on this
        // processor may interrupt the sequence.
        InterruptsOff off;
        Regs32 before = PciCall(q, 0x0A);
        // Without the original value there would be nothing to restore, so a failed first read
        // ends the probe before the register is written.
        if (before.carry()) return PciAnswer(r, before, 4);
        PciCall(q, 0x0D, 0xFFFFFFFFu);
        Regs32 probe = PciCall(q, 0x0A);
        PciCall(q, 0x0D, before.ecx);
        return PciAnswer(r, probe, 4);
    }
    default: return 87;
    }
}

// ---- the 32-bit service ----------------------------------------------------------------------

void Answer32(std::uint8_t* out, const Regs32& a) {
    const std::uint32_t words[8] = {a.eax, a.ebx, a.ecx, a.edx, a.edi, a.edi, 0, a.eflags};
    std::memcpy(out, words, sizeof words);
}

// ESI and EDI are left at zero on purpose of the split: the caller's values are not passed on, and
// both users of this function put the address of their own data block there.
Regs32 FromBlock(const Bios32CallBlock& b) {
    Regs32 in;
    in.eax = b.eax, in.ebx = b.ebx, in.ecx = b.ecx, in.edx = b.edx, in.eflags = b.eflags;
    return in;
}

// The data travel through machine memory the service can reach: in-length
// bytes go in, out-length bytes come back.
std::uint32_t CallBios32(const Request& r) {
    if (r.in_size() < sizeof(Bios32CallBlock)) return 8;
    auto block = r.In<Bios32CallBlock>();
    // The header size is checked before it is subtracted, so the differences cannot wrap.
    // Comparing the remainder with the length also avoids a sum that a huge length could overflow.
    if (r.in_size() - sizeof block < block.in_length || r.out_size() < sizeof block ||
        r.out_size() - sizeof block < block.out_length)
        return 8;
    const std::uint32_t in_length = block.in_length, out_length = block.out_length;
    const std::uint32_t room = std::max(in_length, out_length);
    auto* data = static_cast<std::uint8_t*>(_HeapAllocate(room ? room : 1, PAGEZEROINIT));
    if (data == nullptr) return 8;
    std::memcpy(data, r.in() + sizeof block, block.in_length);
    Regs32 in = FromBlock(block);
    // Input and output share one block, sized for the larger of the two, so the service's answer
    // may overwrite its input.
    in.esi = in.edi = Linear(data);
    Regs32 a = Bios32(in);
    std::memset(r.out(), 0, sizeof block);
    Answer32(r.out(), a);
    std::memcpy(r.out() + sizeof block, data, block.out_length);
    _HeapFree(data, 0);
    r.Returned(r.out_size());
    return 0;
}

// Unlike CallBios32, the data are not in the request buffers: ESI and EDI in the block are the
// caller's own pointers. The bytes are copied in through driver memory, the service runs on that,
// and the output is copied back.
std::uint32_t CallBios32Ex(const Request& r) {
    if (r.in_size() < sizeof(Bios32CallBlock) || r.out_size() < sizeof(Bios32CallBlock)) return 87;
    auto block = r.In<Bios32CallBlock>();
    // Lengths first: nothing is allocated for a length beyond the bound.
    if (block.in_length > kBios32ExDataLimit || block.out_length > kBios32ExDataLimit) return 87;
    std::vector<std::uint8_t> source(block.in_length), target(block.out_length);
    // The output buffer is read as well as the input. A bad pointer is thus found before the
    // service runs, and bytes the service does not write go back as they were.
    if ((block.in_length && !CopyFromCaller(block.esi, source.data(), block.in_length)) ||
        (block.out_length && !CopyFromCaller(block.edi, target.data(), block.out_length)))
        return 87;
    // The extra byte keeps the allocation non-empty for a length of zero, so the service gets a
    // real address either way.
    auto* in_data = static_cast<std::uint8_t*>(_HeapAllocate(block.in_length + 1, PAGEZEROINIT));
    auto* out_data = static_cast<std::uint8_t*>(_HeapAllocate(block.out_length + 1, PAGEZEROINIT));
    std::uint32_t error = 87;
    if (in_data && out_data) {
        if (block.in_length) std::memcpy(in_data, source.data(), block.in_length);
        if (block.out_length) std::memcpy(out_data, target.data(), block.out_length);
        Regs32 in = FromBlock(block);
        in.esi = Linear(in_data);
        in.edi = Linear(out_data);
        Regs32 a = Bios32(in);
        if (block.out_length) std::memcpy(target.data(), out_data, block.out_length);
        if (block.out_length == 0 || CopyToCaller(block.edi, target.data(), block.out_length)) {
            // The service ran with a driver address in EDI; the caller gets its own pointer back
            // instead.
            a.edi = block.edi;
            std::memset(r.out(), 0, sizeof block);
            Answer32(r.out(), a);
            r.Returned(sizeof block);
            error = 0;
        }
    }
    _HeapFree(in_data, 0);
    _HeapFree(out_data, 0);
    return error;
}

// Has the firmware write the display block into the area mapped at start-up and copies it from
// there. Error 8 means too little room or no support, 5 that the area is missing or the firmware
// reported a failure.
std::uint32_t ReadEdid(const Request& r) {
    FirmwareState& f = Firmware();
    if (r.out_size() < kEdidBlockSize || !f.edid_reading) return 8;
    if (f.ddc_linear == 0) return 5;
    Regs32 q;
    q.eax = 0xE813;
    q.esi = f.ddc_linear;  // the firmware writes the block at DS:SI (DS flat)
    q.ecx = f.ddc_length;
    Regs32 a = Bios32(q);
    if (a.ah() != 0) return 5;
    // Bounded three ways: by the length the firmware reports in CX, by the mapped area and by the
    // caller's room, so neither side of the copy is overrun.
    const std::uint32_t n = std::min({a.ecx & 0xFFFF, f.ddc_length, r.out_size()});
    std::memcpy(r.out(), FromLinear<void>(f.ddc_linear), n);
    r.Returned(n);
    return 0;
}

// ---- loaded drivers ---------------------------------------------------------------------------

bool SameText(const char* want, std::size_t want_room, const char* have) {
    std::size_t n = strnlen(want, want_room);
    if (n == 0) return true;
    if (have == nullptr || std::strlen(have) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(want[i])) != std::toupper(static_cast<unsigned char>(have[i])))
            return false;
    return true;
}

// Walks the loader's list and answers with one record per driver that meets all given criteria.
// Empty names and a zero device id do not restrict the search; no match is success with zero
// bytes.
std::uint32_t FindVxd(const Request& r) {
    if (r.in_size() < sizeof(FindVxdRequest)) return 87;
    auto request = r.In<FindVxdRequest>();
    DeviceInfo* list = VXDLDR_GetDeviceList();
    if (list == nullptr) return 110;
    std::uint32_t count = 0;
    for (DeviceInfo* d = list; d != nullptr; d = d->next) {
        if (!SameText(request.file_name, sizeof request.file_name, d->file_name)) continue;
        if (request.device_id != 0 && request.device_id != d->device_id) continue;
        if (!SameText(request.module_name, sizeof request.module_name, d->module_name)) continue;
        // Checked for a match only, so a buffer that holds exactly the matches succeeds. With room
        // for two and a third match found, the two stored records are reported as returned
        // together with 122.
        if (r.out_size() < (count + 1) * sizeof(FindVxdAnswer)) {
            r.Returned(count * sizeof(FindVxdAnswer));
            return 122;
        }
        FindVxdAnswer a{};
        // The record starts zeroed and the copy is limited to the field, so a shorter name ends in
        // zeros while one that fills the field has no terminator.
        if (d->file_name) std::memcpy(a.file_name, d->file_name, strnlen(d->file_name, sizeof a.file_name));
        a.device_id = d->device_id;
        a.flags = d->flags;
        if (d->module_name) std::memcpy(a.module_name, d->module_name, strnlen(d->module_name, sizeof a.module_name));
        if (d->ddb) a.version = static_cast<std::uint16_t>(d->ddb->major_version << 8 | d->ddb->minor_version);
        a.object_sizes = d->object_size;
        a.total_size = d->object_size;
        r.Out(a, count * sizeof a);
        ++count;
    }
    r.Returned(count * sizeof(FindVxdAnswer));
    return 0;
}

// ---- per-process bookkeeping --------------------------------------------------------------------

std::map<std::uint32_t, std::uint32_t>& OpenHandles() {
    static std::map<std::uint32_t, std::uint32_t> handles;
    return handles;
}

void UnknownCode(std::uint32_t code) {
    char text[80];
    std::snprintf(text, sizeof text, "QUILBRAX.VXD: [Control] WIN32 DEVIOCTL #%08Xh <- Unknown Function", code);
    Debug(text);
}

// Maps a control code to its handler. Several requests have two codes that share one handler, and
// the short ones are answered in place. The return value is the Win32 error.
std::uint32_t Dispatch(const Request& r) {
    const std::uint32_t code = r.p.dwIoControlCode;
    FirmwareState& f = Firmware();
    switch (code) {
    case DIOC_OPEN_CODE:
        ++OpenHandles()[r.p.tagProcess];
        return 0;
    case DIOC_CLOSE_CODE: {
        auto it = OpenHandles().find(r.p.tagProcess);
        // A close without a recorded open finds no entry and is ignored, so the count cannot drop
        // below zero.
        if (it != OpenHandles().end() && --it->second == 0) {
            OpenHandles().erase(it);
            FreeSelectorsOf(r.p.tagProcess);  // the process's last handle: nothing of it stays in the GDT
        }
        return 0;
    }
    case QUILBRAX_FN_INT15: return V86Interrupt(r, 0x15);
    case QUILBRAX_FN_INT16: return V86Interrupt(r, 0x16);
    case QUILBRAX_FN_INT13: return V86Interrupt(r, 0x13);
    case QUILBRAX_FN_INT1A: return V86Interrupt(r, 0x1A);
    case QUILBRAX_FN_MAP_PHYSICAL: return MapPhysical(r);
    case QUILBRAX_FN_GET_SIT_POINTER: {
        if (r.out_size() < 4) return 122;
        std::uint32_t pointer = 0;
        if (!GetSitPointer(&pointer)) return 5;
        r.Out(pointer);
        r.Returned(4);
        return 0;
    }
    case QUILBRAX_FN_GET_SYSTEM_ID:
    case IOCTL_QUILBRAX_GET_SYSTEM_ID: return SystemIdRequest(r);
    case QUILBRAX_FN_CMOS_COMMAND: return CmosCommand(r);
    case QUILBRAX_FN_PCI_BIOS:
    case IOCTL_QUILBRAX_PCI_BIOS: return PciBios(r);
    case QUILBRAX_FN_ALLOC_SELECTOR:
    case IOCTL_QUILBRAX_ALLOC_SELECTOR: return AllocSelector(r);
    case QUILBRAX_FN_FREE_SELECTOR:
    case IOCTL_QUILBRAX_FREE_SELECTOR: return FreeSelector(r);
    case QUILBRAX_FN_CALL_PM_BIOS:
    case IOCTL_QUILBRAX_CALL_PM_BIOS: {
        if (std::uint32_t e = ExactBlocks(r, sizeof(PnpBiosCallFrame))) return e;
        auto frame = r.In<PnpBiosCallFrame>();
        std::uint32_t error = CallPmBiosEntry16(frame);
        // Error 1 alone leaves the output untouched. Any other error is returned together with the
        // frame, so the caller can still see what the call left in it.
        if (error == 1) return error;
        r.Out(frame);
        r.Returned(sizeof frame);
        return error;
    }
    case QUILBRAX_FN_FIND_VXD: return FindVxd(r);
    case QUILBRAX_FN_BIOS_INT_CALL:
    case IOCTL_QUILBRAX_BIOS_INT_CALL: {
        if (std::uint32_t e = ExactBlocks(r, sizeof(BiosIntCallBlock))) return e;
        BiosIntCallBlock out{};
        if (std::uint32_t e = CallBiosInterruptEntry(r.In<BiosIntCallBlock>(), out)) return e;
        r.Out(out);
        r.Returned(sizeof out);
        return 0;
    }
    case QUILBRAX_FN_READ_PORT:
    case IOCTL_QUILBRAX_READ_PORT: return ReadPort(r);
    case QUILBRAX_FN_WRITE_PORT:
    case IOCTL_QUILBRAX_WRITE_PORT: return WritePort(r);
    case IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY: return ReadPhysicalMemory(r);
    case IOCTL_QUILBRAX_READ_EDID: return ReadEdid(r);
    case IOCTL_QUILBRAX_READ_CMOS: return ReadCmos(r);
    case IOCTL_QUILBRAX_READ_NVRAM: return ReadNvram(r);
    case IOCTL_QUILBRAX_WRITE_NVRAM: return WriteNvram(r);
    case IOCTL_QUILBRAX_GET_SIT_ADDRESS:
        if (r.out_size() < 4) return 8;
        // This answer is a physical address, while the ERB request below gives a linear one, so
        // callers cannot treat the two alike.
        if (f.sit_physical == 0) return 5;
        r.Out(f.sit_physical);
        r.Returned(4);
        return 0;
    case IOCTL_QUILBRAX_GET_ERB_ADDRESS:
        if (r.out_size() < 4) return 8;
        if (f.erb_linear == 0) return 5;
        r.Out(f.erb_linear);
        r.Returned(4);
        return 0;
    case IOCTL_QUILBRAX_CALL_BIOS32: return CallBios32(r);
    case IOCTL_QUILBRAX_CALL_BIOS32_EX: return CallBios32Ex(r);
    case IOCTL_QUILBRAX_CALL_EA: {
        if (r.in_size() != 1) return 8;
        Regs32 q;
        q.eax = 0xEA00u | r.in()[0];
        // The result is dropped: the request succeeds whatever the service answers.
        Bios32(q);
        return 0;
    }
    case IOCTL_QUILBRAX_QUERY_E843: {
        if (r.out_size() == 0) return 8;
        Regs32 q;
        q.eax = 0xE843;
        Regs32 a = Bios32(q);
        if (a.carry()) return 50;
        r.out()[0] = static_cast<std::uint8_t>(a.eax);
        r.Returned(1);
        return 0;
    }
    case IOCTL_QUILBRAX_GET_PROCESSOR_INFO: {
        if (r.in_size() < sizeof(ProcessorInfoAnswer)) return 50;
        const std::uint32_t serial = f.serial_number ? 1 : 0;
        // The answer goes into the input block, not the output: the serial-number flag at offset 4
        // and the signature at offset 8. The first dword is left as the caller sent it.
        std::memcpy(r.in() + 4, &serial, 4);
        std::memcpy(r.in() + 8, &f.signature, 4);
        r.Returned(sizeof(ProcessorInfoAnswer));
        return 0;
    }
    case IOCTL_QUILBRAX_GET_SMBIOS_ENTRY: {
        if (f.smbios_linear == 0 || r.out_size() == 0) return 87;
        const std::uint32_t n = std::min(f.smbios_length, r.out_size());
        std::memcpy(r.out(), FromLinear<void>(f.smbios_linear), n);
        r.Returned(n);
        return 0;
    }
    default:
        // ROM requests have their own dispatcher and are recognised by range only after the codes
        // above have failed to match. What remains is logged and answered with 50.
        if (IsRomRequest(code)) return RomFlashIoControl(r.p);
        UnknownCode(code);
        return 50;
    }
}

}  // namespace

// Shared by allocation, single release and process cleanup, and created on first use. An entry
// must go as soon as its selector is freed, because the GDT may hand the same value out again to
// someone else.
std::map<std::uint16_t, OwnedSelector>& Selectors() {
    static std::map<std::uint16_t, OwnedSelector> selectors;
    return selectors;
}

// Releases the selectors of one process, or of all processes when given FFFFFFFFh. Erasing
// invalidates the iterator, so the loop continues from the one erase returns.
void FreeSelectorsOf(std::uint32_t process) {
    auto& all = Selectors();
    for (auto it = all.begin(); it != all.end();) {
        if (process == 0xFFFFFFFFu || it->second.process == process) {
            Release(it->first, it->second);
            it = all.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint32_t BiosServicesIoControl(DIOCParams& p, bool directed, std::uint16_t caller_ds) {
    // Set before dispatch, so a handler that fails early leaves a count of zero and not whatever
    // the caller's variable held.
    SetReturned(p, 0);
    return Dispatch(Request{p, caller_ds, directed});
}

}  // namespace quilbrax
