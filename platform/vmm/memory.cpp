// Memory services. Everything the VMM hands out lies in the simulated
// physical memory window of the shared arena, so each block has a physical
// address the firmware can reach and a linear address every process reads:
// pages below 1 MB from free conventional memory, other pages and the heap
// from extended memory. Also the GDT, the TSS, ports and the processor.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "../shared/arena.h"
#include "cpu.h"
#include "host.h"
#include "kernel.h"
#include "machine.h"
#include "memory.h"
#include "state.h"
#include "vmm.h"

namespace vmm {

namespace {

// First-fit over one range of physical memory.
class RangeAllocator {
public:
    // The whole range starts as one free block, and `end` is exclusive.
    RangeAllocator(std::uint32_t first, std::uint32_t end) { free_[first] = end - first; }

    // Takes the lowest block that fits once its start is aligned; `align` must be a power of two.
    // From a free block at 0x1010 of 0x3000 bytes, a request for 0x1000 aligned to 0x1000 gets
    // 0x2000, leaving 0xFF0 bytes free below and 0x1010 above.
    std::optional<std::uint32_t> Allocate(std::uint32_t size, std::uint32_t align) {
        if (size == 0) return std::nullopt;
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            std::uint32_t start = (it->first + align - 1) & ~(align - 1);
            std::uint32_t end = it->first + it->second;
            // Aligning may push `start` past the block's end; testing that first keeps the
            // unsigned subtraction from wrapping.
            if (start >= end || end - start < size) continue;
            // Copied out because erase invalidates the iterator.
            std::uint32_t block_start = it->first, block_size = it->second;
            free_.erase(it);
            if (start > block_start) free_[block_start] = start - block_start;
            if (start + size < block_start + block_size) free_[start + size] = block_start + block_size - start - size;
            used_[start] = size;
            return start;
        }
        return std::nullopt;
    }

    // Accepts only the exact start of an allocated block. It joins the block with free neighbours
    // on both sides, so that large requests can be met again after many small ones.
    bool Free(std::uint32_t start) {
        auto it = used_.find(start);
        if (it == used_.end()) return false;
        std::uint32_t size = it->second;
        used_.erase(it);
        // The first free block above this one. After a merge `next` moves to the one behind it, so
        // its predecessor is in either case the nearest free block below.
        auto next = free_.lower_bound(start);
        if (next != free_.end() && next->first == start + size) {
            size += next->second;
            next = free_.erase(next);
        }
        if (next != free_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == start) {
                prev->second += size;
                return true;
            }
        }
        free_[start] = size;
        return true;
    }

    bool Owns(std::uint32_t start) const { return used_.count(start) != 0; }
    // 0 means that no block starts here. That is unambiguous because Allocate refuses size 0.
    std::uint32_t SizeOf(std::uint32_t start) const {
        auto it = used_.find(start);
        return it == used_.end() ? 0 : it->second;
    }
    std::size_t Blocks() const { return used_.size(); }

private:
    // Both maps go from start address to size in bytes. No two free blocks touch, since Free
    // merges them.
    std::map<std::uint32_t, std::uint32_t> free_;
    std::map<std::uint32_t, std::uint32_t> used_;
};

// Conventional memory the firmware leaves free, and extended memory below
// the firmware's high tables.
RangeAllocator& LowPages() {
    static RangeAllocator a(0x10000, 0x90000);
    return a;
}
RangeAllocator& HighPages() {
    // Begins where the heap's range ends, so pages and heap blocks cannot overlap.
    static RangeAllocator a(0x600000, 0xF00000);
    return a;
}
RangeAllocator& Heap() {
    static RangeAllocator a(0x200000, 0x600000);
    return a;
}

// What drivers currently hold. The heap figure is not kept up here but read from the allocator in
// Counts.
ResourceCounts g_counts;

// Does no range check: the address must come from an allocator or have passed InPhysicalWindow.
std::uint8_t* Physical(std::uint32_t physical) {
    return static_cast<std::uint8_t*>(arena::Linear(arena::kPhysicalOffset + physical));
}

std::uint32_t LinearOf(std::uint32_t physical) { return arena::kBase + arena::kPhysicalOffset + physical; }

bool InPhysicalWindow(std::uint64_t address, std::uint64_t size) {
    // Size is compared first so that the subtraction cannot wrap; adding address and size is
    // avoided altogether.
    return size <= arena::kPhysicalSize && address <= arena::kPhysicalSize - size;
}

}  // namespace

ResourceCounts Counts() {
    ResourceCounts c = g_counts;
    c.heap_blocks = static_cast<std::uint32_t>(Heap().Blocks());
    return c;
}

// ---- physical mappings and linear addresses ----------------------------------------

std::uint32_t _MapPhysToLinear(std::uint32_t physical, std::uint32_t size, std::uint32_t) {
    // Nothing is really mapped, since the window is always visible: the call checks the range,
    // counts it and computes the address. Failure is kMapFailed, not 0.
    if (size == 0 || !InPhysicalWindow(physical, size)) return kMapFailed;
    ++g_counts.mappings;
    return LinearOf(physical);
}

void UnmapPhysToLinear(std::uint32_t, std::uint32_t) {
    if (g_counts.mappings > 0) --g_counts.mappings;
}

void* LinearToHost(std::uint32_t linear, std::uint32_t size) {
    // Low linear addresses are the system VM's view of the first
    // megabyte and of memory identity-mapped above it.
    if (InPhysicalWindow(linear, size)) return Physical(linear);
    // The second view of the same memory: physical 0x1000 is reached both as linear 0x1000 and as
    // LinearOf(0) + 0x1000.
    std::uint64_t base = LinearOf(0);
    if (linear >= base && InPhysicalWindow(linear - base, size)) return Physical(static_cast<std::uint32_t>(linear - base));
    return nullptr;
}

// Accepts either linear view. `physical` may be null when only the yes or no matters.
bool _LinToPhys(std::uint32_t linear, std::uint32_t* physical) {
    std::uint32_t p;
    if (InPhysicalWindow(linear, 1))
        p = linear;
    else if (linear >= LinearOf(0) && InPhysicalWindow(linear - LinearOf(0), 1))
        p = linear - LinearOf(0);
    else
        return false;
    if (physical) *physical = p;
    return true;
}

namespace {

// A caller's pages are present when the caller can read a byte of each.
constexpr std::uint32_t kMaxCallerPages = 256;

bool CallerHasPages(std::uint32_t page, std::uint32_t pages) {
    // Each page costs a copy from the caller, so the number of pages that one call may probe is
    // bounded.
    if (kernel::CurrentCaller() == nullptr || pages > kMaxCallerPages) return false;
    for (std::uint32_t i = 0; i < pages; ++i) {
        std::uint8_t byte;
        // One byte is enough, as access is granted by whole pages.
        if (!CopyFromCaller((page + i) * kPageSize, &byte, 1)) return false;
    }
    return true;
}

// Pages of a ring-0 copy of the call's buffers.
bool InRing0Buffer(std::uint64_t linear, std::uint64_t size) {
    for (auto [address, length] : kernel::State().ring0_buffers) {
        // The buffer is widened to whole pages because callers ask in pages. With 4 KB pages,
        // 0x200 bytes at 0x5F00 cover 0x5000 up to 0x7000.
        std::uint64_t first = address / kPageSize * kPageSize;
        std::uint64_t end = (std::uint64_t(address) + length + kPageSize - 1) / kPageSize * kPageSize;
        if (length != 0 && linear >= first && linear + size <= end) return true;
    }
    return false;
}

bool PagesPresent(std::uint32_t page, std::uint32_t pages) {
    // Computed in 64 bits so that a range running past 4 GB is seen and refused instead of
    // wrapping to a low address.
    std::uint64_t linear = std::uint64_t(page) * kPageSize, size = std::uint64_t(pages) * kPageSize;
    if (pages == 0 || linear + size > 0x100000000ull) return false;
    if (InRing0Buffer(linear, size)) return true;
    return LinearToHost(static_cast<std::uint32_t>(linear), static_cast<std::uint32_t>(size)) != nullptr ||
           CallerHasPages(page, pages);
}

}  // namespace

// All or nothing: a range with even one absent page gives 0, not the number of pages present.
std::uint32_t _PageCheckLinRange(std::uint32_t page, std::uint32_t pages, std::uint32_t) {
    return PagesPresent(page, pages) ? pages : 0;
}

std::uint32_t _LinPageLock(std::uint32_t page, std::uint32_t pages, std::uint32_t) {
    // Machine memory is global already; a caller's pages keep their address,
    // which the selector services reach through the caller while it calls.
    if (!PagesPresent(page, pages)) return 0;
    // Locking is only a count, so the caller gets back the page number it passed in.
    g_counts.locked_pages += pages;
    return page;
}

bool _LinPageUnLock(std::uint32_t, std::uint32_t pages, std::uint32_t) {
    // Unlocking more pages than are locked fails and leaves the count alone. The page number is
    // not looked at.
    if (pages == 0 || g_counts.locked_pages < pages) return false;
    g_counts.locked_pages -= pages;
    return true;
}

// ---- pages and heap ------------------------------------------------------------------

std::uint32_t _PageAllocate(std::uint32_t pages, std::uint32_t max_page, std::uint32_t flags,
                            std::uint32_t* physical) {
    // The upper bound also keeps the multiplication by the page size within 32 bits.
    if (pages == 0 || pages > 0x1000) return 0;
    // A `max_page` of 0 means no limit and takes extended memory.
    bool low = max_page != 0 && max_page <= kBelow1MbPages;
    auto got = (low ? LowPages() : HighPages()).Allocate(pages * kPageSize, kPageSize);
    if (!got) return 0;
    // The allocator knows nothing of the limit, so the block's end is checked afterwards. One page
    // at 0x600000 ends at page 0x601 and is refused for a `max_page` of 0x600. First-fit gave the
    // lowest place that fits, so trying further up would not help.
    if (max_page != 0 && (*got + pages * kPageSize) / kPageSize > max_page) {
        (low ? LowPages() : HighPages()).Free(*got);
        return 0;
    }
    if (flags & PAGEZEROINIT) std::memset(Physical(*got), 0, pages * kPageSize);
    g_counts.pages += pages;
    if (physical) *physical = *got;
    return LinearOf(*got);
}

// Takes either linear view, but only the first address of an allocation. Heap blocks are not found
// here, because only the two page ranges are searched.
bool _PageFree(std::uint32_t linear, std::uint32_t) {
    std::uint32_t p;
    if (!_LinToPhys(linear, &p)) return false;
    for (RangeAllocator* a : {&LowPages(), &HighPages()}) {
        // Read before Free, which removes the record that holds the size.
        std::uint32_t size = a->SizeOf(p);
        if (size != 0 && a->Free(p)) {
            g_counts.pages -= size / kPageSize;
            return true;
        }
    }
    return false;
}

void* _HeapAllocate(std::uint32_t size, std::uint32_t flags) {
    // Rounded up to 16 bytes, so 20 becomes 32. A size of 0 stays 0, and one within 15 bytes of 4
    // GB wraps to 0; Allocate refuses both and the caller gets null.
    auto got = Heap().Allocate((size + 15) & ~15u, 16);
    if (!got) return nullptr;
    if (flags & PAGEZEROINIT) std::memset(Physical(*got), 0, size);
    return Physical(*got);
}

void _HeapFree(void* block, std::uint32_t) {
    if (block == nullptr) return;
    std::uint32_t p;
    // A pointer outside machine memory, or one that is not the start of a heap block, is ignored.
    if (_LinToPhys(Linear(block), &p)) Heap().Free(p);
}

// ---- GDT and TSS -------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kGdtEntries = 256;
constexpr std::uint32_t kFirstFree = 6;  // null, ring-0 code and data, TSS, ring-3 code and data
// A selector is the entry's index times 8, so this is entry 3, written at byte offset 24 of the
// table.
constexpr std::uint16_t kTssSelector = 3 * 8;

// `used` covers the system's own entries as well, so a search for a free one passes over them.
struct Tables {
    std::uint32_t gdt_physical = 0;
    std::uint32_t tss_physical = 0;
    bool used[kGdtEntries] = {};
};

// Built on first use, so there is no start-up order to keep. The set-up writes through Physical
// and not through Entry, which would call back into this function while its static is still being
// initialised.
Tables& TheTables() {
    static Tables t = [] {
        Tables t;
        std::uint32_t phys = 0;
        // The page allocations below count as a driver's, so the figure is kept here to be put
        // back.
        std::uint32_t saved = g_counts.pages;
        // Whole pages: a table smaller than a page still takes one, and
        // never lands at physical 0 over the interrupt vectors.
        constexpr std::uint32_t kGdtPages = (kGdtEntries * 8 + kPageSize - 1) / kPageSize;
        if (_PageAllocate(kGdtPages, 0, PAGEZEROINIT, &phys) == 0) std::abort();
        t.gdt_physical = phys;
        if (_PageAllocate(3, 0, PAGEZEROINIT, &phys) == 0) std::abort();  // TSS and its I/O map
        t.tss_physical = phys;
        g_counts.pages = saved;  // the system's own, not a driver's
        for (std::uint32_t i = 0; i < kFirstFree; ++i) t.used[i] = true;
        std::uint32_t high, low;
        // Flat ring-0 code: base 0, and limit 0xFFFFF in 4 KB units reaches all 4 GB. This gives
        // low 0x0000FFFF and high 0x00CF9B00; the low dword goes first in each 8-byte entry.
        _BuildDescriptorDWORDs(0, 0xFFFFF, 0x9B, 0xC0, &high, &low);
        std::memcpy(Physical(t.gdt_physical + 8), &low, 4);
        std::memcpy(Physical(t.gdt_physical + 12), &high, 4);
        _BuildDescriptorDWORDs(0, 0xFFFFF, 0x93, 0xC0, &high, &low);
        std::memcpy(Physical(t.gdt_physical + 16), &low, 4);
        std::memcpy(Physical(t.gdt_physical + 20), &high, 4);
        // No granularity flag, so this limit counts bytes. It is the offset of the last byte,
        // which takes in the one that closes the I/O map.
        _BuildDescriptorDWORDs(LinearOf(t.tss_physical), 0x68 + kIoMapBytes, 0x89, 0, &high, &low);
        std::memcpy(Physical(t.gdt_physical + 24), &low, 4);
        std::memcpy(Physical(t.gdt_physical + 28), &high, 4);
        // The ring-3 pair differs from the ring-0 pair only in the privilege bits of the type
        // byte. Masking with ~7 strips the requested privilege level from the selector to leave
        // the byte offset.
        _BuildDescriptorDWORDs(0, 0xFFFFF, 0xFB, 0xC0, &high, &low);
        std::memcpy(Physical(t.gdt_physical + (kUserCodeSelector & ~7u)), &low, 4);
        std::memcpy(Physical(t.gdt_physical + (kUserCodeSelector & ~7u) + 4), &high, 4);
        _BuildDescriptorDWORDs(0, 0xFFFFF, 0xF3, 0xC0, &high, &low);
        std::memcpy(Physical(t.gdt_physical + (kUserDataSelector & ~7u)), &low, 4);
        std::memcpy(Physical(t.gdt_physical + (kUserDataSelector & ~7u) + 4), &high, 4);
        // The I/O map starts behind the 104-byte TSS; every port traps.
        std::uint16_t map_offset = 0x68;
        // Offset 0x66 of a 32-bit TSS holds the start of the I/O map, relative to the TSS.
        std::memcpy(Physical(t.tss_physical + 0x66), &map_offset, 2);
        // One byte more than the map itself: the processor reads two bytes for a port check, so
        // the map must end with a byte of all ones.
        std::memset(Physical(t.tss_physical + 0x68), 0xFF, kIoMapBytes + 1);
        return t;
    }();
    return t;
}

// Null for the null selector and for an index past the table; the shift drops the low three
// selector bits.
std::uint8_t* Entry(std::uint32_t selector) {
    std::uint32_t index = selector >> 3;
    if (index == 0 || index >= kGdtEntries) return nullptr;
    return Physical(TheTables().gdt_physical + index * 8);
}

}  // namespace

// Spreads base and limit over the x86 descriptor layout. Base 0x12345678, limit 0xABCDE, type 0x93
// and flags 0xC0 give low 0x5678BCDE and high 0x12CA9334.
void _BuildDescriptorDWORDs(std::uint32_t base, std::uint32_t limit, std::uint8_t type_byte,
                            std::uint8_t granularity_flags, std::uint32_t* high, std::uint32_t* low) {
    *low = (base << 16) | (limit & 0xFFFF);
    *high = (base & 0xFF000000u) | (std::uint32_t(granularity_flags & 0xF0) << 16) | (limit & 0xF0000) |
            (std::uint32_t(type_byte) << 8) | ((base >> 16) & 0xFF);
}

std::uint32_t _Allocate_GDT_Selector(std::uint32_t high, std::uint32_t low, std::uint32_t) {
    Tables& t = TheTables();
    for (std::uint32_t i = kFirstFree; i < kGdtEntries; ++i) {
        if (t.used[i]) continue;
        // Marked before the write, because _SetDescriptor refuses an entry that is not in use.
        t.used[i] = true;
        ++g_counts.selectors;
        std::uint32_t selector = i * 8;
        _SetDescriptor(selector, high, low, 0);
        return selector;
    }
    // The null selector doubles as the answer when the table is full.
    return 0;
}

bool _Free_GDT_Selector(std::uint32_t selector, std::uint32_t) {
    Tables& t = TheTables();
    std::uint32_t index = (selector & 0xFFFF) >> 3;
    // The system's first six entries cannot be freed, nor can an entry be freed twice.
    if (index < kFirstFree || index >= kGdtEntries || !t.used[index]) return false;
    t.used[index] = false;
    // Clearing the entry also clears its present bit, so DescriptorRange fails for a freed
    // selector.
    std::memset(Entry(selector & 0xFFF8), 0, 8);
    --g_counts.selectors;
    return true;
}

bool _SetDescriptor(std::uint32_t selector, std::uint32_t high, std::uint32_t low, std::uint32_t) {
    std::uint32_t index = (selector & 0xFFFF) >> 3;
    // Only entries handed out by _Allocate_GDT_Selector can be changed; the lowest of these is
    // selector 0x30, index 6.
    if (index < kFirstFree || index >= kGdtEntries || !TheTables().used[index]) return false;
    std::uint8_t* e = Entry(selector & 0xFFF8);
    std::memcpy(e, &low, 4);
    std::memcpy(e + 4, &high, 4);
    return true;
}

// Reading is wider than writing: the system's entries can be read too, and a free entry reads as
// zeros.
bool _GetDescriptor(std::uint32_t selector, std::uint32_t* high, std::uint32_t* low) {
    std::uint8_t* e = Entry(selector & 0xFFF8);
    if (e == nullptr) return false;
    std::memcpy(low, e, 4);
    std::memcpy(high, e + 4, 4);
    return true;
}

bool DescriptorRange(std::uint32_t selector, std::uint32_t* base, std::uint32_t* limit) {
    std::uint32_t high, low;
    // Bit 15 of the high dword is the present bit; without it the base and limit mean nothing.
    if (!_GetDescriptor(selector, &high, &low) || (high & 0x8000) == 0) return false;
    *base = (low >> 16) | ((high & 0xFF) << 16) | (high & 0xFF000000u);
    // The limit is the last valid offset, not a size. With the granularity bit set, a raw value of
    // 0xF becomes 0xFFFF and 0xFFFFF becomes 0xFFFFFFFF.
    std::uint32_t raw = (low & 0xFFFF) | (high & 0xF0000);
    *limit = (high & 0x800000) ? (raw << 12) | 0xFFF : raw;
    return true;
}

std::uint32_t Get_GDT_Base(std::uint16_t* limit) {
    // The offset of the table's last byte, as the processor's own GDT register holds it: 256 * 8 -
    // 1 = 2047.
    if (limit) *limit = kGdtEntries * 8 - 1;
    return LinearOf(TheTables().gdt_physical);
}

std::uint16_t Get_Task_Register() {
    // Called for its effect: the TSS and its descriptor must exist before anyone gets the
    // selector.
    TheTables();
    return kTssSelector;
}

// Points straight into the TSS, so changes take effect in place. There is one bit per port, and a
// set bit traps: port 0x3F8 is bit 0 of byte 0x7F.
std::uint8_t* IoPermissionMap() { return Physical(TheTables().tss_physical + 0x68); }

// ---- ports and the processor --------------------------------------------------------------

std::uint32_t InPort(std::uint16_t port, int width) { return host::Machine().In(port, width); }
void OutPort(std::uint16_t port, int width, std::uint32_t value) { host::Machine().Out(port, width, value); }

namespace {
// Null when the machine has no processor 0; the services below then answer false or 0.
simpc::Processor* Cpu0() { return simpc::FindProcessor(host::Machine(), 0); }
}  // namespace

bool Cpuid(std::uint32_t leaf, std::uint32_t regs[4]) {
    simpc::Processor* cpu = Cpu0();
    if (cpu == nullptr) return false;
    auto answer = cpu->Cpuid(leaf);
    // On failure `regs` keeps what the caller had in it.
    if (!answer) return false;
    regs[0] = answer->eax;
    regs[1] = answer->ebx;
    regs[2] = answer->ecx;
    regs[3] = answer->edx;
    return true;
}

bool ReadMsr(std::uint32_t index, std::uint64_t* value) {
    simpc::Processor* cpu = Cpu0();
    auto answer = cpu ? cpu->ReadMsr(index) : std::nullopt;
    if (!answer) return false;
    *value = *answer;
    return true;
}

bool WriteMsr(std::uint32_t index, std::uint64_t value) {
    simpc::Processor* cpu = Cpu0();
    return cpu != nullptr && cpu->WriteMsr(index, value);
}

std::uint32_t ReadCr4() {
    simpc::Processor* cpu = Cpu0();
    return cpu ? cpu->Cr4() : 0;
}

void WriteCr4(std::uint32_t value) {
    if (simpc::Processor* cpu = Cpu0()) cpu->SetCr4(value);
}

// ---- caller memory ----------------------------------------------------------------------------

namespace {

// Ring 0 reaches its own memory; a bad address is answered, not faulted on.
bool CopyRing0(bool write, std::uint32_t address, void* buffer, std::uint32_t size) {
    if (void* host = LinearToHost(address, size)) {
        if (write)
            std::memcpy(host, buffer, size);
        else
            std::memcpy(buffer, host, size);
        return true;
    }
    // Outside machine memory the copy goes through the kernel on our own process: a bad address
    // then gives an error or a short count where a plain memcpy would raise a signal.
    iovec local{buffer, size};
    iovec remote{FromLinear<void>(address), size};
    ssize_t n = write ? ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0)
                      : ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    // A short count is a failure, though part of the data may already have been copied.
    return n == static_cast<ssize_t>(size);
}

bool CopyCaller(bool write, std::uint32_t address, void* buffer, std::uint32_t size) {
    // An empty copy succeeds whatever the address, even 0, so this test comes before the null
    // check.
    if (size == 0) return true;
    // A range may end exactly at 4 GB: 0x1000 bytes at 0xFFFFF000 pass, one byte more does not.
    if (address == 0 || std::uint64_t(address) + size > 0x100000000ull) return false;
    // The arena is the same memory in every process.
    std::uint64_t arena_end = std::uint64_t(arena::kBase) + arena::kSize;
    kernel::Caller* caller = kernel::CurrentCaller();
    // With a caller present, only arena addresses are handled here. A low address such as 0x1000
    // then means the caller's own memory, not physical memory as it does for ring 0.
    if (caller == nullptr || (address >= arena::kBase && address + std::uint64_t(size) <= arena_end))
        return CopyRing0(write, address, buffer, size);
    return caller->Copy(write, address, buffer, size);
}

}  // namespace

bool CopyFromCaller(std::uint32_t address, void* out, std::uint32_t size) {
    return CopyCaller(false, address, out, size);
}

bool CopyToCaller(std::uint32_t address, const void* in, std::uint32_t size) {
    // The const is cast away only to share one signature for both directions; with `write` true
    // the buffer is the source.
    return CopyCaller(true, address, const_cast<void*>(in), size);
}

}  // namespace vmm
