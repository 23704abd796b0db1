// The system ROM interface: reading and rewriting the BIOS flash through
// the firmware's ROM-image service (portables through INT 15h, other
// machines through the 32-bit service), the "$ERB" setting area, the BIOS
// setting records and the protection state.
//
// Caller buffers are reached with the caller-memory copies for the length
// the block names, and only after the block itself has been checked; a
// copy that fails answers as a buffer that cannot be locked.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <vector>

#include "quilbrax.h"
#include "rom_protocol.h"

using namespace vmm;

namespace quilbrax {

namespace {

constexpr std::uint32_t kBlock64K = 0x10000;
// One chunk fills the single page that try_method takes as the transfer buffer for method 2, so
// raising this means taking more pages there too.
constexpr std::uint32_t kChunk = 4096;
constexpr std::uint8_t kPatternBh = 0x55;
constexpr std::uint16_t kPatternCx = 0x4F50, kPatternDx = 0x454E;
// Where each method finds the ROM's identity bytes (the family bytes of
// FFFE4h, FFFE6h and FFFE7h): the flash parts and the 32-bit service's
// ROMs keep a copy at the top of the block below the boot block.
constexpr std::uint32_t kFlashIdentity[3] = {0x2FFE4, 0x2FFE6, 0x2FFE7};
// Counted down from the ROM's end so that one table serves every size: for a 256 KB ROM, 40000h -
// 1001Ch = 2FFE4h, the same place as the first kFlashIdentity entry.
constexpr std::uint32_t kServiceIdentityBelowTop[3] = {0x1001C, 0x1001A, 0x10019};
// A portable's image carries them in its last bytes, the ROM at its top.
constexpr std::uint32_t kPortableImageBelowTop[3] = {3, 5, 4};
// Index i here pairs with index i of the image table above: the image byte at size - 3 is compared
// with the ROM byte at size - 1Ch.
constexpr std::uint32_t kPortableRomBelowTop[3] = {0x1C, 0x1A, 0x19};
constexpr std::uint32_t kShadowIdentity[3] = {0x1FFE4, 0x1FFE6, 0x1FFE7};
constexpr std::uint32_t kShadow = 0xE0000, kShadowSize = 0x20000;  // the ROM's top 128 KB
// The record page holds, in order, the command, one RomRecordInfo for the firmware to fill, a
// 4-byte count and the list entries. kMaxRecords is what still fits behind the count.
constexpr std::uint32_t kListRoomOffset = sizeof(RomRecordCommand) + sizeof(RomRecordInfo);
constexpr std::uint32_t kMaxRecords = (kPageSize - kListRoomOffset - 4) / sizeof(RomRecordListEntry);

// Fixed pages below 1 MB with their physical address.
struct LowPages {
    std::uint32_t linear = 0, physical = 0, pages = 0;
    // Overwrites whatever was held, so pages taken earlier must go through Give first or their
    // address is lost.
    bool Take(std::uint32_t n) {
        linear = _PageAllocate(n, kBelow1MbPages, PAGEZEROINIT, &physical);
        pages = linear ? n : 0;
        return linear != 0;
    }
    // Clears the fields as well, so a second call does nothing; RomFlashCleanup relies on that
    // after an init that already gave some pages back.
    void Give() {
        if (linear) _PageFree(linear, 0);
        *this = {};
    }
    std::uint8_t* data() const { return FromLinear<std::uint8_t>(linear); }
};

struct RomFlashContext {
    // Every request is answered with this value while it is nonzero; RomFlashInit clears it only
    // once a method has been found.
    std::uint32_t init_status = ROM_ERROR_NOT_INITIALISED;
    // Chooses the form of the firmware call, not just the kind of machine: it selects INT 15h or
    // the 32-bit service and decides whether the ROM-image block carries a checksum. Init sets it
    // to false when the 32-bit service answers on a portable.
    bool portable = false;
    // The second flag moves the checksum byte in the ROM-image block, and with it the room for the
    // second buffer: 49 bytes when set, 24 when clear.
    bool write_protected = false, second_buffer_flag = false;
    std::uint16_t system_id = 0;
    int method = 0;  // 1 and 4 the flash part itself, 2 ROM-image service (32-bit), 3 portable ROM-image service
    std::uint32_t rom_size = 0;
    std::uint32_t window = 0, shadow = 0;
    LowPages record_page, record_data;
    std::uint32_t record_data_size = 0;
    bool have_list = false;
    LowPages block_page, transfer;  // the ROM-image block and the transfer buffer
};

RomFlashContext& Context() {
    static RomFlashContext context;
    return context;
}

// Requests come from several threads at once: the first takes the flag.
std::atomic<bool> g_busy{false};

// ---- firmware calls --------------------------------------------------------------------

// INT 15h on portables (nested V86), the 32-bit service elsewhere.
Regs32 Int15(const RomFlashContext& c, Regs32 in, std::uint32_t data = 0, std::uint32_t length = 0) {
    // The 32-bit service gets the linear address of the data in EDI and no length, while the V86
    // path below passes address and length to the call block.
    if (!c.portable) {
        if (data) in.edi = data;
        return Bios32(in);
    }
    bioscall::V86Call call{in.eax, in.ebx, in.ecx, in.edx, 0, 0, in.edi, in.esi, 0x0202, 0, 0, data, length};
    std::uint32_t error;
    {
        bioscall::Guard guard(bioscall::kLevelV86);
        error = bioscall::RunV86Interrupt(0x15, call);
    }
    Regs32 out;
    out.eax = call.eax, out.ebx = call.ebx, out.ecx = call.ecx, out.edx = call.edx, out.esi = call.esi;
    out.edi = call.edi, out.eflags = call.eflags;
    // A call that could not be run is given the look of one the BIOS refused, AH = 86h with carry
    // set, so callers need to test only the registers.
    if (error != 0) out.eax = 0x8600, out.eflags |= kCarryFlag;
    return out;
}

Regs32 RomService(const RomFlashContext& c, std::uint8_t bl, std::uint32_t ecx = 0) {
    Regs32 in;
    in.eax = 0xE822;
    in.ebx = bl;
    in.ecx = ecx;
    // BL 1 opens access and 0 closes it. Both replace the caller's ECX with the pattern, so a
    // value passed in for these two is lost.
    if (bl <= 1) {  // the write path opens and closes only with the firmware's pattern
        in.ebx |= std::uint32_t(kPatternBh) << 8;
        in.ecx = kPatternCx;
        in.edx = kPatternDx;
    }
    return Int15(c, in);
}

bool PartProtected(const RomFlashContext& c) {
    Regs32 a = RomService(c, 3);
    // A refused call (AH = 86h) counts as protected, so a write goes ahead only when the firmware
    // has answered with bit 0 clear.
    return a.ah() == 0x86 || (a.ah() & 1) != 0;
}

// ---- the ROM-image block ------------------------------------------------------------------

RomImageBlock& Block(const RomFlashContext& c) { return *FromLinear<RomImageBlock>(c.block_page.linear); }

// Fills the block and calls the service (0Ah portable, 0Bh otherwise);
// answers the block's status, FFFFh when the call failed.
std::uint16_t CallImageService(RomFlashContext& c, std::uint16_t command, std::uint32_t offset, std::uint32_t length,
                               const std::vector<std::uint8_t>& second) {
    RomImageBlock& b = Block(c);
    // Clearing the block also zeroes the status, so an answer left by the previous call cannot be
    // taken for this one's.
    std::memset(&b, 0, sizeof b);
    std::memcpy(b.signature, "ROMIMAGE", 8);
    b.transfer = c.transfer.physical;
    b.offset = offset;
    b.length = length;
    b.command = command;
    // Anything longer than the field is cut off silently here; Write refuses such lengths
    // beforehand.
    if (!second.empty()) std::memcpy(b.second, second.data(), std::min<std::size_t>(second.size(), sizeof b.second));
    // The checksum byte makes bytes 0 to `at` sum to 0 modulo 256. It is zeroed before summing so
    // that it does not count itself: a sum of 34h stores CCh, and a sum of 0 gives 100h, which is
    // stored as 00h. All other fields must be filled by now.
    if (c.portable) {
        const std::uint32_t at = c.second_buffer_flag ? kRomImageChecksumWideAt : kRomImageChecksumAt;
        auto* bytes = reinterpret_cast<std::uint8_t*>(&b);
        bytes[at] = 0;
        std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i <= at; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
        bytes[at] = static_cast<std::uint8_t>(0x100 - sum);
    }
    Regs32 a = RomService(c, c.portable ? 0x0A : 0x0B, c.block_page.physical);
    // Carry without a status means the service never filled in the block. If it did leave a
    // status, that one is returned, being more exact than FFFFh.
    if (a.carry() && b.status == 0) return 0xFFFF;
    return b.status;
}

// ---- the ROM's own bytes --------------------------------------------------------------------

bool DirectMethod(const RomFlashContext& c) { return c.method == 1 || c.method == 4; }

// A byte of the ROM now: from the flash part, whichever service rewrites
// it, so a read sees what a write left; the shadow of the top 128 KB only
// serves a machine without a part in the window.
bool RomByte(const RomFlashContext& c, std::uint32_t offset, std::uint8_t& value) {
    if (offset >= c.rom_size) return false;
    // The ROM ends at 4 GB, so its base is the negated size in 32-bit arithmetic: for 256 KB, 0 -
    // 40000h = FFFC0000h, and offset 3FFFFh lands on FFFFFFFFh.
    if (FlashWindowRead8(0u - c.rom_size + offset, &value)) return true;
    if (DirectMethod(c)) return false;
    // The minimum keeps the subtraction from wrapping for a ROM smaller than the shadow; all of
    // its offsets then qualify.
    const std::uint32_t top = c.rom_size - std::min(c.rom_size, kShadowSize);
    if (c.shadow == 0 || offset < top) return false;
    // Both ends are aligned at the top: in a 256 KB ROM, offset 20000h is 20000h below the end and
    // gives index 0, and offset 3FFFFh gives 1FFFFh.
    value = FromLinear<std::uint8_t>(c.shadow)[kShadowSize - (c.rom_size - offset)];
    return true;
}

// Whether the ROM already holds `bytes` at `offset` (false when it cannot be read).
bool RomEquals(const RomFlashContext& c, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t rom;
        if (!RomByte(c, offset + i, rom) || rom != bytes[i]) return false;
    }
    return true;
}

// A whole image: the ROM's size, and every 64 KB block summing to 0 as
// the ROM's own checksum bytes make it (an erased block sums to 0 too).
bool ImageIsWhole(const RomFlashContext& c, const std::vector<std::uint8_t>& image) {
    // The size test comes first because the loops here and in IdentityMatches index the image by
    // the ROM's size. A size of 0 is refused as less than one block.
    if (image.size() != c.rom_size || c.rom_size < kBlock64K || c.rom_size % kBlock64K != 0) return false;
    for (std::uint32_t block = 0; block < c.rom_size; block += kBlock64K) {
        std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i < kBlock64K; ++i) sum = static_cast<std::uint8_t>(sum + image[block + i]);
        if (sum != 0) return false;
    }
    return true;
}

// The three identity bytes of the image equal the ROM's, at the method's places.
bool IdentityMatches(const RomFlashContext& c, const std::vector<std::uint8_t>& image) {
    const std::uint32_t size = c.rom_size;
    // Compares three image bytes with three ROM bytes. The offset is checked before the image is
    // read, and a ROM byte that cannot be read counts as a mismatch.
    auto same = [&](const std::uint32_t (&image_at)[3], auto rom_byte) {
        for (int i = 0; i < 3; ++i) {
            std::uint8_t rom;
            if (image_at[i] >= size || !rom_byte(i, rom) || image[image_at[i]] != rom) return false;
        }
        return true;
    };
    // For these methods the image is laid out as the ROM is, so one offset serves both sides.
    if (DirectMethod(c) || c.method == 2) {
        std::uint32_t at[3];
        for (int i = 0; i < 3; ++i) at[i] = DirectMethod(c) ? kFlashIdentity[i] : size - kServiceIdentityBelowTop[i];
        // With a smaller ROM the subtractions above may have wrapped, so the offsets are dropped
        // unused.
        if (size < 0x20000) return false;
        return same(at, [&](int i, std::uint8_t& v) { return RomByte(c, at[i], v); });
    }
    std::uint32_t at[3];
    for (int i = 0; i < 3; ++i) at[i] = size - kPortableImageBelowTop[i];
    if (same(at, [&](int i, std::uint8_t& v) { return RomByte(c, size - kPortableRomBelowTop[i], v); })) return true;
    // RomByte turns to the shadow only when the window cannot be read. This second try also uses
    // it when the window answered with other bytes, and one full match of either kind is enough.
    return c.shadow != 0 && same(at, [&](int i, std::uint8_t& v) {
               v = FromLinear<std::uint8_t>(c.shadow)[kShadowIdentity[i]];
               return true;
           });
}

bool ImageIsThisMachines(const RomFlashContext& c, const std::vector<std::uint8_t>& image) {
    // The order matters: IdentityMatches expects an image already known to be as long as the ROM.
    return ImageIsWhole(c, image) && IdentityMatches(c, image);
}

// ---- the flash part itself (methods 1 and 4) ----------------------------------------------------

// Blocks {offset, length}; the top of the part, the boot block, is never written.
struct FlashBlock {
    std::uint32_t offset, length;
};
// The list ends at 38000h, leaving the top 32 KB out; the 512 KB list ends at 70000h and leaves
// out 64 KB. Adding an entry above these would erase the boot block.
constexpr FlashBlock kBlocks256K[] = {{0, 0x10000}, {0x10000, 0x10000}, {0x20000, 0x10000}, {0x30000, 0x8000}};
constexpr FlashBlock kBlocks512K[] = {{0, 0x10000},       {0x10000, 0x10000}, {0x20000, 0x10000}, {0x30000, 0x10000},
                                      {0x40000, 0x10000}, {0x50000, 0x10000}, {0x60000, 0x10000}};
constexpr std::uint32_t kEraseLimitMs = 15000;
constexpr int kProgramPolls = 200;

struct Flash {
    std::uint32_t base;  // physical address of the part's offset 0
    // A failed read gives 0, which the erase poll takes as not finished, since it waits for bit 7
    // or for FFh.
    std::uint8_t Get(std::uint32_t offset) const {
        std::uint8_t v = 0;
        return FlashWindowRead8(base + offset, &v) ? v : 0;
    }
    void Put(std::uint32_t offset, std::uint8_t value) const { FlashWindowWrite8(base + offset, value); }
    // F0h returns the part to ordinary reads. Without it, reads after an autoselect or a failed
    // command would go on giving ids or status instead of ROM contents.
    void Reset(std::uint32_t offset = 0) const { Put(offset, 0xF0); }
    // The part accepts a command only as the third write, straight after AAh and 55h at these two
    // offsets, so no other write to it may come between them.
    void Unlock(std::uint32_t at, std::uint8_t command) const {
        Put(at + 0x555, 0xAA);
        Put(at + 0xAAA, 0x55);
        Put(at + 0x555, command);
    }
};

Flash PartOf(const RomFlashContext& c) { return Flash{0u - c.rom_size}; }

std::span<const FlashBlock> BlocksOf(const RomFlashContext& c) {
    if (c.method == 4) return kBlocks512K;
    return kBlocks256K;
}

// Whether a 256 KB part at FFFC0000h answers the autoselect with its id.
bool Answers256KPart(const RomFlashContext& c) {
    // Runs before a method is chosen, so the addresses are fixed here instead of coming from
    // rom_size. The window is probed first, and nothing is written to it if it cannot be read.
    const Flash part{0xFFFC0000u};
    std::uint8_t probe = 0;
    if (!FlashWindowRead8(part.base, &probe)) return false;
    RomService(c, 1);
    part.Put(0x3C555, 0xAA);
    part.Put(0x3CAAA, 0x55);
    part.Put(0x3C555, 0x90);
    const std::uint8_t id = part.Get(0x3C001);
    // The part must leave autoselect mode before access is closed, or later readers of the ROM
    // would see id bytes.
    part.Reset(0x3C000);
    RomService(c, 0);
    return id == 0xB0;
}

// Reads bit 0 at block + 2 while the part is in autoselect mode, then resets it so that the
// RomEquals comparison that follows sees data again.
bool SectorProtected(const Flash& part, std::uint32_t block) {
    part.Unlock(0, 0x90);
    VTD_Delay(10);
    const bool on = (part.Get(block + 2) & 1) != 0;
    part.Reset();
    return on;
}

bool EraseBlock(const RomFlashContext& c, const Flash& part, std::uint32_t block) {
    part.Reset();
    VTD_Delay(10000);
    // An erase takes two unlock sequences: the first carries 80h, the second ends in 30h written
    // to the block's own address, which picks the block.
    part.Unlock(block, 0x80);
    part.Put(block + 0x555, 0xAA);
    part.Put(block + 0xAAA, 0x55);
    part.Put(block, 0x30);
    VTD_Delay(c.method == 1 ? 10 : 10000);
    // While an erase runs the part shows bit 7 as 0, and erased cells read as 1, so a set bit 7
    // means it has ended.
    if (part.Get(block) & 0x80) return true;
    const std::uint32_t start = Get_System_Time();
    // The unsigned difference stays right even if the system time wraps during the erase.
    while (Get_System_Time() - start <= kEraseLimitMs) {
        VTD_Delay(10000);
        const std::uint8_t status = part.Get(block);
        // Tested before bit 5, because FFh has that bit set too and would look like the part's own
        // timeout.
        if (status == 0xFF) return true;
        if (status & 0x20) break;
    }
    part.Reset();
    return false;
}

bool ProgramByte(const Flash& part, std::uint32_t block, std::uint32_t at, std::uint8_t value) {
    // The byte must be in its erased state: programming can turn ones into zeros but not back,
    // which is why WriteFlashBlock erases first.
    part.Unlock(block, 0xA0);
    part.Put(at, value);
    for (int i = 0; i < kProgramPolls; ++i) {
        const std::uint8_t read = part.Get(at);
        if (read == value) return true;
        // Bit 7 reads inverted until programming ends, and bit 5 reports that the part gave up.
        // For 12h, a read of A0h differs in bit 7 and has bit 5 set, so polling stops.
        if (((read ^ value) & 0x80) && (read & 0x20)) break;
        VTD_Delay(10);
    }
    part.Reset();
    return false;
}

bool WriteFlashBlock(const RomFlashContext& c, const Flash& part, const FlashBlock& b,
                     const std::vector<std::uint8_t>& image) {
    if (!EraseBlock(c, part, b.offset)) return false;
    for (std::uint32_t i = 0; i < b.length; ++i) {
        const std::uint8_t value = image[b.offset + i];
        if (value != 0xFF && !ProgramByte(part, b.offset, b.offset + i, value)) return false;  // erased: FFh already
    }
    return true;
}

// ---- methods ----------------------------------------------------------------------------------

// Hands the second buffer to the firmware (6 before, 7 after a direct write).
Regs32 SecondBufferCall(const RomFlashContext& c, std::uint8_t bl, const std::uint8_t* bytes, std::size_t used) {
    // Starts out as a refused call, so a failed allocation looks to the callers like a firmware
    // error.
    Regs32 a;
    a.eax = 0x8600;
    a.eflags = kCarryFlag;
    // The extra byte stays 0 and ends the text. It is counted in the length handed to Int15 but
    // not in ECX, and it keeps the allocation above zero when the buffer is empty.
    auto* bounce = static_cast<std::uint8_t*>(_HeapAllocate(static_cast<std::uint32_t>(used) + 1, PAGEZEROINIT));
    if (bounce == nullptr) return a;
    if (used != 0) std::memcpy(bounce, bytes, used);
    Regs32 in;
    in.eax = 0xE822;
    in.ebx = bl;
    in.ecx = static_cast<std::uint32_t>(used);
    a = Int15(c, in, Linear(bounce), static_cast<std::uint32_t>(used) + 1);
    _HeapFree(bounce, 0);
    return a;
}

std::uint8_t WriteFlash(RomFlashContext& c, const std::vector<std::uint8_t>& image,
                        const std::vector<std::uint8_t>& second) {
    const Flash part = PartOf(c);
    // The order of firmware calls is fixed: open with 1, then 4, the second buffer with 6, the
    // blocks, the second buffer with 7, then 5 or 4, and close with 0. Each way out after a
    // successful open ends with the close.
    if (RomService(c, 1).carry()) return ROM_DEVICE_ERROR;
    RomService(c, 4);
    if (SecondBufferCall(c, 6, second.data(), second.size()).carry()) {
        // Nothing has been erased yet, so this exit sends 5 as after a good write; 4 is kept for a
        // write that broke off.
        RomService(c, 5);
        RomService(c, 0);
        return ROM_DEVICE_ERROR;
    }
    auto finish = [&](bool done) {
        // Comes before the firmware calls so that they find the part giving ROM contents, whatever
        // state a failed command left it in.
        part.Reset();
        SecondBufferCall(c, 7, second.data(), second.size());
        RomService(c, done ? 5 : 4);
        RomService(c, 0);
        return done ? ROM_DONE : ROM_DEVICE_ERROR;
    };
    // All blocks are checked before the first is erased, so a protected one cannot stop the write
    // halfway through the ROM.
    if (c.method == 4)
        for (const FlashBlock& b : BlocksOf(c))
            if (SectorProtected(part, b.offset)) return finish(false);
    // A failure ends the loop with the earlier blocks already rewritten. A repeated request skips
    // those, since they now equal the image.
    for (const FlashBlock& b : BlocksOf(c)) {
        if (RomEquals(c, b.offset, &image[b.offset], b.length)) continue;  // already so: not erased
        if (!WriteFlashBlock(c, part, b, image)) return finish(false);
    }
    return finish(true);
}


std::uint8_t WriteImage(RomFlashContext& c, const std::vector<std::uint8_t>& image,
                        const std::vector<std::uint8_t>& second) {
    if (DirectMethod(c)) return WriteFlash(c, image, second);
    if (RomService(c, 1).carry()) return ROM_DEVICE_ERROR;
    RomService(c, 4);
    auto fail = [&] {
        RomService(c, 4);
        RomService(c, 0);
        return ROM_DEVICE_ERROR;
    };
    // Portables write whole 64 KB blocks, the 32-bit service 4 KB chunks.
    const std::uint32_t step = c.method == 3 ? kBlock64K : kChunk;
    // No remainder is lost: ImageIsWhole has made sure that the size is a multiple of 64 KB, and
    // so of either step.
    std::uint32_t blocks = c.rom_size / step;
    // The limits are 1 MB and 512 KB in 64 KB blocks; a smaller ROM keeps its own count, so 256 KB
    // gives 4.
    if (c.method == 3) blocks = std::min<std::uint32_t>(c.system_id > 0x6F3 ? 16 : 8, blocks);
    // Every chunk goes to the firmware, which decides what to do with it.
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::uint32_t offset = i * step;
        // Fits because init took 64 KB for method 3 and one page for method 2, matching the step.
        std::memcpy(c.transfer.data(), &image[offset], step);
        if (CallImageService(c, 3, offset, step, second) != 0) return fail();
    }
    // The 32-bit service needs this closing command after the last chunk, and its failure fails
    // the whole write.
    if (c.method == 2 && CallImageService(c, 9, 0, 0, second) != 0) return fail();
    RomService(c, 5);
    RomService(c, 0);
    return ROM_DONE;
}

// ---- records ----------------------------------------------------------------------------------

RomRecordCommand& Command(const RomFlashContext& c) { return *FromLinear<RomRecordCommand>(c.record_page.linear); }

// One call of the record service; answers its status (FFFFh: the call failed).
std::uint16_t RecordCall(RomFlashContext& c, std::uint16_t command, std::uint16_t id, std::uint16_t operation,
                         std::uint32_t buffer, std::uint32_t& length) {
    // The firmware answers in the same block: `length` goes in and comes back changed, and the
    // caller finds the next id in Command(c).id. `buffer` is a physical address. Any later call
    // overwrites these answers.
    RomRecordCommand& k = Command(c);
    k = RomRecordCommand{command, id, operation, buffer, length, 0};
    Regs32 in;
    in.eax = 0xE851;
    in.ecx = c.record_page.physical;
    Regs32 a = Bios32(in);
    length = k.length;
    if (a.carry() && k.status == 0) return 0xFFFF;
    return k.status;
}

std::uint32_t& ListCount(const RomFlashContext& c) {
    return *FromLinear<std::uint32_t>(c.record_page.linear + kListRoomOffset);
}
RomRecordListEntry* ListEntries(const RomFlashContext& c) {
    return FromLinear<RomRecordListEntry>(c.record_page.linear + kListRoomOffset + 4);
}
// The count word plus the entries, which is exactly what request 90Ah copies out and 90Bh reports.
std::uint32_t ListSize(const RomFlashContext& c) { return 4 + ListCount(c) * sizeof(RomRecordListEntry); }

// Works in two passes: first the ids are gathered by asking for the one after each, then each
// record is asked for its size. They are kept in a vector because every call rewrites the command
// block.
void BuildRomRecordList(RomFlashContext& c) {
    if (!c.record_page.Take(1)) return;
    const std::uint32_t info = c.record_page.physical + sizeof(RomRecordCommand);
    std::vector<std::uint16_t> ids;
    std::uint32_t length = 0;
    std::uint16_t status = RecordCall(c, 0, 0, 0, 0, length);
    while (status == 0 && ids.size() < kMaxRecords) {
        ids.push_back(Command(c).id);
        status = RecordCall(c, 1, Command(c).id, 0, 0, length);
    }
    // A proper end is an error status with id FFFFh. Stopping at kMaxRecords leaves the status at
    // 0, so a list that would not fit is dropped, not cut short.
    if (status == 0 || Command(c).id != 0xFFFF) return c.record_page.Give();  // no clean end: no list
    ListCount(c) = 0;
    std::uint32_t largest = 0;
    for (std::uint16_t id : ids) {
        // Set anew each time, since RecordCall stores the firmware's length in it. A record whose
        // information cannot be read is left out of the list.
        length = sizeof(RomRecordInfo);
        if (RecordCall(c, 3, id, 0, info, length) != 0) continue;
        RomRecordInfo record;
        std::memcpy(&record, FromLinear<void>(c.record_page.linear + sizeof(RomRecordCommand)), sizeof record);
        ListEntries(c)[ListCount(c)++] = {id, record.first_word, record.size};
        const std::uint32_t record_size = record.size;
        largest = std::max(largest, record_size);
    }
    // Rounded up to whole pages: a largest record of 5000 bytes takes two 4 KB pages. One page is
    // the least, as request 90Ch uses this buffer too.
    const std::uint32_t pages = std::max<std::uint32_t>(1, (largest + kPageSize - 1) / kPageSize);
    if (!c.record_data.Take(pages)) return c.record_page.Give();
    c.record_data_size = pages * kPageSize;
    c.have_list = true;
}

std::uint32_t RecordSize(const RomFlashContext& c, std::uint16_t id) {
    for (std::uint32_t i = 0; i < ListCount(c); ++i)
        if (ListEntries(c)[i].id == id) return ListEntries(c)[i].size;
    // An id that is not listed counts as FFFFh bytes long: request 90Dh then demands a caller
    // buffer of at least 65535 bytes, while 90Eh is still limited by the data buffer.
    return 0xFFFF;
}

// ---- requests ---------------------------------------------------------------------------------

struct Call {
    RomFlashContext& c;
    // The caller's one buffer is both request and answer, and its first byte is the status.
    std::uint8_t* block;
    std::uint32_t size;
    std::uint32_t* returned;

    template <class T>
    T Get() const {
        T v;
        std::memcpy(&v, block, sizeof v);
        return v;
    }
    template <class T>
    void Put(const T& v) const {
        // Covers the status byte as well, so Done or Fail has to come after it.
        std::memcpy(block, &v, sizeof v);
    }
    // Needs just one byte of the block, so it can answer even a request of the wrong size. The
    // returned count is left as it was.
    std::uint32_t Fail(std::uint8_t status, std::uint32_t error) const {
        block[0] = status;
        return error;
    }
    std::uint32_t Done(std::uint32_t bytes) const {
        block[0] = ROM_DONE;
        *returned = bytes;
        return 0;
    }
};

std::uint32_t Status(const Call& k, std::uint8_t status, std::uint32_t bytes) {
    if (status != ROM_DONE) return k.Fail(status, ROM_ERROR_DEVICE);
    return k.Done(bytes);
}

void GetProtection(RomFlashContext& c) {
    if (c.portable) {
        BiosIntCallBlock in{}, out{};
        in.eax = 0xE842;
        in.edx = 0x53454355;  // "SECU", the firmware's signature for the call
        in.interrupt = 0x15;
        // If the call fails, both flags keep their earlier values.
        if (CallBiosInterruptEntry(in, out) == 0 && (out.eflags & kCarryFlag) == 0) {
            c.write_protected = (out.ebx & 0x40) != 0;
            c.second_buffer_flag = (out.ecx & 0x100) != 0;
        }
        return;
    }
    // The index written to port 70h must still hold when 71h is read, so interrupts stay off
    // between the two; they come back on only if they were on before.
    bool was_on = InterruptsEnabled();
    Cli();
    OutPort(0x70, 1, 0x13);
    c.write_protected = (InPort(0x71, 1) & 0x20) != 0;
    if (was_on) Sti();
}

std::uint32_t Read(const Call& k) {
    auto q = k.Get<RomReadRequest>();
    // The offset is tested first so that the subtraction cannot wrap. In a 256 KB ROM, offset
    // 3FFF0h leaves 10h bytes, so a length of 20h is refused.
    if (q.buffer == 0 || q.length == 0 || q.offset > k.c.rom_size || q.length > k.c.rom_size - q.offset)
        return k.Fail(ROM_BAD_PARAMETER, 87);
    RomService(k.c, 1);
    std::vector<std::uint8_t> bytes(q.length);
    bool readable = true;
    for (std::uint32_t i = 0; i < q.length && readable; ++i) readable = RomByte(k.c, q.offset + i, bytes[i]);
    // Reached after a failed byte as well, so access opened above is closed again before any
    // return.
    RomService(k.c, 0);
    // Without a flash part only the ROM's top 128 KB can be read, through its shadow.
    if (!readable) return k.Fail(ROM_DEVICE_ERROR, ROM_ERROR_DEVICE);
    if (!CopyToCaller(q.buffer, bytes.data(), q.length)) return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
    k.Put(q);
    return k.Done(sizeof q);
}

std::uint32_t Write(const Call& k) {
    RomFlashContext& c = k.c;
    auto q = k.Get<RomWriteRequest>();
    if (q.image == 0 || q.image_length == 0 || q.image_length != c.rom_size) return k.Fail(ROM_BAD_PARAMETER, 87);
    // The second buffer travels in the block, in front of the checksum on portables.
    const std::uint32_t room = c.portable ? (c.second_buffer_flag ? 49 : 24) : 50;
    // A null second buffer is accepted as long as its length is 0.
    if (q.second_length > room || (q.second_length != 0 && q.second_buffer == 0)) return k.Fail(ROM_BAD_PARAMETER, 87);
    std::vector<std::uint8_t> image(q.image_length), second(q.second_length);
    if (!CopyFromCaller(q.image, image.data(), q.image_length)) return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
    if (q.second_length && !CopyFromCaller(q.second_buffer, second.data(), q.second_length))
        return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
    // All checks on the caller's data come before the first firmware call that opens the ROM for
    // writing, so a refused image leaves it untouched.
    if (!ImageIsThisMachines(c, image)) return k.Fail(ROM_IMAGE_MISMATCH, ROM_ERROR_DEVICE);
    // The first flag is the setting as read at init or by the latest 907h request; the second asks
    // the firmware at this moment.
    if (c.write_protected || PartProtected(c)) return k.Fail(ROM_PROTECTED, ROM_ERROR_DEVICE);
    return Status(k, WriteImage(c, image, second), sizeof q);
}

std::uint32_t ExtendedArea(const Call& k, std::uint8_t bl, bool query) {
    RomFlashContext& c = k.c;
    FirmwareState& f = Firmware();
    auto q = k.Get<RomBufferRequest>();
    // With an erb_length of 0 a one-byte request still passes, and then gets the FFh answer for a
    // missing area below.
    if (!query && (q.buffer == 0 || q.length == 0 || q.length > std::max<std::uint32_t>(f.erb_length, 1)))
        return k.Fail(ROM_BAD_PARAMETER, 87);
    if (f.erb_physical == 0) return Status(k, 0xFF, 0);
    const std::uint32_t length = query ? 0 : q.length;
    // A query moves no data but still takes one byte, so that a null pointer can only mean a
    // failed allocation.
    auto* bounce = static_cast<std::uint8_t*>(_HeapAllocate(length ? length : 1, PAGEZEROINIT));
    if (bounce == nullptr) return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
    std::uint32_t error = 0;
    if (bl == 1 && !CopyFromCaller(q.buffer, bounce, length)) error = ROM_ERROR_LOCK;
    Regs32 a;
    if (error == 0) {
        Regs32 in;
        in.eax = 0xE846;
        in.ebx = bl;
        in.ecx = length;
        in.edx = f.erb_physical;
        a = Int15(c, in, length ? Linear(bounce) : 0, length);
        // The caller's buffer is changed only when the firmware reports success.
        if (bl == 0 && !query && a.ah() == 0 && !CopyToCaller(q.buffer, bounce, length)) error = ROM_ERROR_LOCK;
    }
    _HeapFree(bounce, 0);
    if (error) return k.Fail(ROM_CANNOT_LOCK, error);
    // A query sends length 0 and gets the length of the area back in ECX.
    if (query) q.length = a.ecx;
    q.status = a.ah();
    k.Put(q);
    return Status(k, a.ah(), sizeof q);
}

std::uint32_t Control(const Call& k) {
    auto q = k.Get<RomControlRequest>();
    // Other sub-functions succeed without calling the firmware.
    if (q.sub_function > 1) return k.Done(sizeof q);
    std::vector<std::uint8_t> text(q.length);
    if (q.length && (q.buffer == 0 || !CopyFromCaller(q.buffer, text.data(), q.length)))
        return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
    // Portables get the text up to its first zero byte, the 32-bit service the whole buffer;
    // strnlen stops at the end if there is no zero.
    const std::size_t used = k.c.portable ? strnlen(reinterpret_cast<char*>(text.data()), text.size()) : text.size();
    Regs32 a = SecondBufferCall(k.c, q.sub_function == 0 ? 6 : 7, text.data(), used);
    return Status(k, a.ah(), sizeof q);
}

std::uint32_t Records(const Call& k, std::uint32_t function) {
    RomFlashContext& c = k.c;
    if (!c.have_list) return k.Fail(ROM_DEVICE_ERROR, ROM_ERROR_NO_RECORD_LIST);
    if (function == 0x90A || function == 0x90B) {
        auto q = k.Get<RomBufferRequest>();
        if (function == 0x90A) {
            if (q.buffer == 0 || q.length < ListSize(c)) return k.Fail(ROM_BAD_PARAMETER, 87);
            if (!CopyToCaller(q.buffer, FromLinear<void>(c.record_page.linear + kListRoomOffset), ListSize(c)))
                return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
        }
        q.length = ListSize(c);
        k.Put(q);
        return k.Done(sizeof q);
    }
    auto q = k.Get<RomRecordRequest>();
    if (q.buffer == 0) return k.Fail(ROM_BAD_PARAMETER, 87);
    const std::uint32_t size = RecordSize(c, q.id);
    std::uint32_t length = 0;
    std::uint16_t status = 0;
    if (function == 0x90C) {
        if (q.length < sizeof(RomRecordInfo)) return k.Fail(ROM_BAD_PARAMETER, 87);
        length = sizeof(RomRecordInfo);
        status = RecordCall(c, 3, q.id, 0, c.record_data.physical, length);
        // The firmware may have raised the length, while the caller's buffer was checked for one
        // RomRecordInfo only.
        length = std::min<std::uint32_t>(length, sizeof(RomRecordInfo));
    } else if (function == 0x90D) {
        if (q.length < size) return k.Fail(ROM_BAD_PARAMETER, 87);
        // Never more than the data buffer holds, nor than the caller gave.
        const std::uint32_t wanted = q.length;
        length = std::min(wanted, c.record_data_size);
        status = RecordCall(c, 3, q.id, 3, c.record_data.physical, length);
        // Clamped again because the firmware rewrote the length; the copy below trusts it for both
        // buffers.
        length = std::min({length, wanted, c.record_data_size});
    } else {
        if (q.length > size || q.length > c.record_data_size) return k.Fail(ROM_BAD_PARAMETER, 87);
        // The data goes through our own pages because the firmware is given a physical address.
        if (!CopyFromCaller(q.buffer, c.record_data.data(), q.length)) return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
        length = q.length;
        status = RecordCall(c, 3, q.id, 2, c.record_data.physical, length);
    }
    // The status is narrowed to the block's one byte, so a failed call's FFFFh reaches the caller
    // as FFh.
    if (status != 0) return k.Fail(static_cast<std::uint8_t>(status), ROM_ERROR_DEVICE);
    if (function != 0x90E && !CopyToCaller(q.buffer, c.record_data.data(), length))
        return k.Fail(ROM_CANNOT_LOCK, ROM_ERROR_LOCK);
    q.length = length;
    k.Put(q);
    return k.Done(sizeof q);
}

// The size must match exactly, and Get and Put rely on it: they copy a whole structure without
// looking at the block's length.
std::uint32_t BlockSize(std::uint32_t function) {
    switch (function) {
    case 0x901: return sizeof(RomVersionRequest);
    case 0x902: return sizeof(RomReadRequest);
    case 0x903: return sizeof(RomWriteRequest);
    case 0x904:
    case 0x907: return sizeof(RomSizeRequest);
    case 0x909: return sizeof(RomControlRequest);
    case 0x90C:
    case 0x90D:
    case 0x90E: return sizeof(RomRecordRequest);
    default: return sizeof(RomBufferRequest);
    }
}

std::uint32_t Run(const Call& k, std::uint32_t function) {
    switch (function) {
    case 0x901: k.Put(RomVersionRequest{ROM_DONE, kRomVersionMajor, kRomVersionMinor}); return k.Done(3);
    case 0x902: return Read(k);
    case 0x903: return Write(k);
    case 0x904: k.Put(RomSizeRequest{ROM_DONE, k.c.rom_size}); return k.Done(5);
    case 0x905: return ExtendedArea(k, 0, false);
    case 0x906: return ExtendedArea(k, 1, false);
    // Reads the setting again and stores it, so this request also refreshes the flag that Write
    // tests.
    case 0x907:
        GetProtection(k.c);
        k.Put(RomSizeRequest{ROM_DONE, k.c.write_protected ? 1u : 0u});
        return k.Done(5);
    case 0x908: return ExtendedArea(k, 0, true);
    case 0x909: return Control(k);
    default: return Records(k, function);
    }
}

}  // namespace

void RomFlashInit() {
    RomFlashContext& c = Context();
    // Drops the old values without freeing anything, so a second init needs RomFlashCleanup before
    // it.
    c = RomFlashContext{};
    c.portable = Firmware().portable;
    GetProtection(c);
    if (GetSystemId(&c.system_id) != 0 || c.system_id == 0) GetSystemId(&c.system_id, 0xE880);
    std::uint32_t shadow = _MapPhysToLinear(kShadow, kShadowSize, 0);
    c.shadow = shadow == kMapFailed ? 0 : shadow;
    if (!c.block_page.Take(1)) return;
    auto try_method = [&](int method, std::uint32_t transfer_pages) {
        // The method is set and the transfer pages are taken before the service is asked, because
        // CallImageService puts their physical address in the block.
        c.method = method;
        if (!c.transfer.Take(transfer_pages)) return false;
        if (CallImageService(c, 0, 0, 0, {}) == 0) {
            const RomImageBlock& b = Block(c);
            // Portables answer in bytes, the 32-bit service in KB in the high word: 01000000h
            // gives 100h = 256, and 256 * 1024 = 40000h.
            c.rom_size = method == 3 ? b.length : (b.length >> 16) * 1024;
        }
        if (c.rom_size != 0) return true;
        c.transfer.Give();
        return false;
    };
    if (!(c.portable && try_method(3, kBlock64K / kPageSize))) {
        const bool was_portable = c.portable;
        c.portable = false;  // the 32-bit service's form
        if (!try_method(2, 1)) {
            // Put back before the flash part is tried, since the direct methods still open and
            // close the ROM through the firmware and need the machine's own form of the call.
            c.portable = was_portable;
            c.block_page.Give();
            c.method = 0;
            std::uint8_t probe = 0;
            if ((c.system_id == 0x440 || c.system_id == 0x4A0) && FlashWindowRead8(0xFFF80000u, &probe))
                c.method = 4, c.rom_size = 0x80000;
            else if (Answers256KPart(c))
                c.method = 1, c.rom_size = 0x40000;
            if (c.method == 0) return;  // no access method this driver serves: every request answers 20
            c.init_status = 0;
            return;
        }
    }
    // The ROM window just below 4 GB, held for the method's lifetime; bytes
    // are read through the flash-window service, never through a pointer.
    std::uint32_t window = _MapPhysToLinear(0u - c.rom_size, c.rom_size, 0);
    // A failed mapping does not fail init; 0 just tells cleanup that there is nothing to unmap.
    c.window = window == kMapFailed ? 0 : window;
    // Record calls go straight to the 32-bit service, so they belong to method 2. If no list can
    // be built, init still succeeds and only the record requests are refused.
    if (c.method == 2) BuildRomRecordList(c);
    c.init_status = 0;
}

void RomFlashCleanup() {
    RomFlashContext& c = Context();
    c.record_page.Give();
    c.record_data.Give();
    c.block_page.Give();
    c.transfer.Give();
    // Needs rom_size for the length, so it must run before the context is reset below.
    if (c.window) UnmapPhysToLinear(c.window, c.rom_size);
    if (c.shadow) UnmapPhysToLinear(c.shadow, kShadowSize);
    c = RomFlashContext{};
}

std::uint32_t RomFlashIoControl(DIOCParams& p) {
    RomFlashContext& c = Context();
    if (c.init_status != 0) return c.init_status;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer == 0) return 87;
    std::uint32_t ignored = 0;
    Call k{c, FromLinear<std::uint8_t>(p.lpvOutBuffer), p.cbOutBuffer,
           p.lpcbBytesReturned ? FromLinear<std::uint32_t>(p.lpcbBytesReturned) : &ignored};
    // Requests are four apart: kRomRequestFirst + 8 gives 903h, the write.
    const std::uint32_t offset = p.dwIoControlCode - kRomRequestFirst;
    if (offset % 4 != 0) return k.Fail(ROM_NOT_SERVED, 50);
    const std::uint32_t function = 0x901 + offset / 4;
    // A second request is turned away at once and does not wait. It must not clear the flag, which
    // belongs to the one still running.
    if (g_busy.exchange(true)) return k.Fail(ROM_BUSY, 170);  // the running request is left alone
    std::uint32_t error = k.size == BlockSize(function) ? Run(k, function) : k.Fail(ROM_BAD_PARAMETER, 87);
    // Run has to come back here, as this is the one place that lets the next request in; a return
    // added between the two would leave the driver busy for good.
    g_busy = false;
    return error;
}

}  // namespace quilbrax
