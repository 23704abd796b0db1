/*
 * Carries BIOS calls, selector requests and physical memory reads to the kernel driver, and builds
 * the system id, memory size, thermal, ECC and text item queries on top of them. SetMainDriver
 * must supply an open handle first, since every driver request goes through that one shared
 * handle. The platform value picks the route: 9x uses the V86 interrupt calls, while NT tries the
 * 32-bit BIOS service and, for several queries, falls back to a plain BIOS interrupt or to CMOS.
 * Answers that are costly to repeat stay in one shared record until the driver is set again.
 */
#include "firmware_calls.h"

#include <cstring>
#include <vector>

#include "cmos.h"
#include "platform_version.h"
#include "security.h"
#include "smbios_table.h"
#include "sys_board.h"
#include "utilities.h"

using namespace quilbrax;

namespace {

HANDLE g_main_driver = INVALID_HANDLE_VALUE;

// Values computed once per driver.
struct Kept {
  // Set only after a source answered, so ids of 0 with this flag false mean unknown.
  bool system_id = false;
  BYTE id1 = 0, id2 = 0;
  WORD id = 0;
  // Separate from the result below, so that a negative answer is remembered too and the BIOS is
  // not asked again.
  bool ecc_probed = false;
  bool ecc_available = false;
  bool text_valid = false;
  char text[kBiosTextItemBuffer] = {};
};
Kept g_kept;

// Both null and INVALID_HANDLE_VALUE count as closed.
bool Open() { return g_main_driver != INVALID_HANDLE_VALUE && g_main_driver != nullptr; }

// The one gateway to the driver, used synchronously. The byte count is reported as 0 on failure,
// so a caller that compares it with an expected size cannot take a stale count for an answer.
bool Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned = nullptr) {
  DWORD n = 0;
  BOOL ok = DeviceIoControl(g_main_driver, code, const_cast<void*>(in), in_size, out, out_size, &n, nullptr);
  if (returned != nullptr) *returned = ok ? n : 0;
  return ok != FALSE;
}

BYTE Ah(DWORD eax) { return static_cast<BYTE>(eax >> 8); }
bool Carry(DWORD eflags) { return (eflags & kCarryFlag) != 0; }

DWORD LinearOf(const void* p) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(p)); }

constexpr WORD kDataDescriptor = 0x12;  // read/write data
constexpr WORD kBiosSegmentBase = 0xF000;
constexpr DWORD kFirstMegabyte = 0x100000;
constexpr DWORD kBlock = 0x10000;

BOOL CallV86(DWORD code, const V86InterruptBlock* in, V86InterruptBlock* out) {
  if (!Open() || in == nullptr || out == nullptr) return FALSE;
  return Control(code, in, sizeof *in, out, sizeof *out);
}

// INT 15h with the registers given, on the platform's path; the answer's
// registers in `answer` (EAX, EBX, ECX, EDX). 9x: the call itself; NT: the
// 32-bit service's test (CF clear and AH = 0).
bool Int15(DWORD eax, DWORD ebx, DWORD ecx, Bios32CallBlock& answer) {
  // Cleared first, so a caller sees zero registers when no path applies or the 9x call fails.
  answer = {};
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock in{};
    in.eax = eax, in.ebx = ebx, in.ecx = ecx;
    V86InterruptBlock out{};
    if (!CallInt15Vxd(&in, &out)) return false;
    answer.eax = out.eax, answer.ebx = out.ebx, answer.ecx = out.ecx, answer.edx = out.edx;
    // The flags are handed on unjudged: on this path true means only that the call was carried
    // out, and the caller tests carry or AH itself.
    answer.eflags = out.eflags;
    return true;
  }
  if (PlatformValue() == kPlatformNt) {
    Bios32CallBlock in{};
    in.eax = eax, in.ebx = ebx, in.ecx = ecx;
    return CallInt15Nt(&in, &answer) != FALSE;
  }
  return false;
}

}  // namespace

// Installs the handle and drops whatever was learned through the previous one: the kept answers
// here, the CMOS choice, the SMBIOS table, the board data and the serial number. Without this,
// values read through one driver would be reported for another. The old handle is not closed here.
void SetMainDriver(HANDLE driver) {
  g_main_driver = driver == nullptr ? INVALID_HANDLE_VALUE : driver;
  g_kept = Kept{};
  ResetCmosChoice();
  CSmbiosTable::Forget();
  SysBoard().Forget();
  ForgetSystemSerialNumber();
}

HANDLE MainDriver() { return g_main_driver; }

BOOL CallInt15Vxd(const V86InterruptBlock* in, V86InterruptBlock* out) { return CallV86(QUILBRAX_FN_INT15, in, out); }

BOOL CallInt1AVxd(const V86InterruptBlock* in, V86InterruptBlock* out) { return CallV86(QUILBRAX_FN_INT1A, in, out); }

BOOL CallInt15Nt(const void* in, DWORD in_size, void* out, DWORD out_size) {
  if (!Open() || in == nullptr || out == nullptr) return FALSE;
  // These size tests must come first, because the subtractions below are unsigned and would wrap
  // for a buffer smaller than the block.
  if (in_size < sizeof(Bios32CallBlock) || out_size < sizeof(Bios32CallBlock)) return FALSE;
  Bios32CallBlock head;
  std::memcpy(&head, in, sizeof head);
  // Compared by subtraction so that a huge length cannot overflow a sum. With 20 bytes after the
  // block, a length of 20 passes and 21 is refused.
  if (head.in_length > in_size - sizeof head || head.out_length > out_size - sizeof head) return FALSE;
  if (!Control(IOCTL_QUILBRAX_CALL_BIOS32, in, in_size, out, out_size)) return FALSE;
  Bios32CallBlock answer;
  std::memcpy(&answer, out, sizeof answer);
  // The output buffer is already filled when this test fails, so FALSE does not mean it is
  // unchanged.
  return !Carry(answer.eflags) && Ah(answer.eax) == 0;
}

BOOL CallInt15Nt(const Bios32CallBlock* in, Bios32CallBlock* out) {
  if (in == nullptr || out == nullptr) return FALSE;
  Bios32CallBlock request = *in;
  // Only the bare block is sent, so data lengths left in the caller's block would fail the bounds
  // test. Working on a copy also lets both pointers name the same block.
  request.in_length = request.out_length = 0;
  return CallInt15Nt(&request, sizeof request, out, sizeof *out);
}

// On success the request comes back with the selector filled in; on failure it keeps its old
// contents. Each successful call needs a matching UnmapBiosBufferNt.
BOOL MapBiosBufferNt(SelectorRequest* request) {
  if (!Open() || request == nullptr) return FALSE;
  SelectorRequest answer = *request;
  if (!Control(IOCTL_QUILBRAX_ALLOC_SELECTOR, request, sizeof *request, &answer, sizeof answer)) return FALSE;
  *request = answer;
  return TRUE;
}

BOOL UnmapBiosBufferNt(const SelectorRequest* request) {
  if (!Open() || request == nullptr) return FALSE;
  SelectorRequest copy = *request;
  SelectorRequest answer = copy;
  return Control(IOCTL_QUILBRAX_FREE_SELECTOR, &copy, sizeof copy, &answer, sizeof answer);
}

// Runs a software interrupt with the same block and data layout as CallInt15Nt. Caller data is
// copied into a buffer reached through a temporary selector, and the answer is copied back from
// there. Success means the driver call worked and carry is clear; AH is not tested, unlike in
// CallInt15Nt.
BOOL CallBios32Nt(const void* in, DWORD in_size, void* out, DWORD out_size, BYTE interrupt) {
  if (in == nullptr || out == nullptr || in_size < sizeof(Bios32CallBlock) || out_size < sizeof(Bios32CallBlock))
    return FALSE;
  if (SysBoard().CompareRomDate("06/01/1997") == 1) return FALSE;
  Bios32CallBlock head;
  std::memcpy(&head, in, sizeof head);
  // The data lengths are the block's; they must lie inside the buffers.
  if (head.in_length > in_size - sizeof head || head.out_length > out_size - sizeof head) return FALSE;
  BiosIntCallBlock block{};
  block.eax = head.eax, block.ebx = head.ebx, block.ecx = head.ecx, block.edx = head.edx;
  block.esi = head.esi, block.edi = head.edi;
  // Starting segment values come from the two halves of the reserved field; the selectors made
  // below replace them where mapping succeeds.
  block.ds = LOWORD(head.reserved);
  block.es = HIWORD(head.reserved);
  block.eflags = head.eflags;
  block.interrupt = interrupt;

  std::vector<BYTE> data;
  SelectorRequest data_selector{};
  SelectorRequest bios_selector{};
  bool data_mapped = false, bios_mapped = false;
  DWORD data_size = head.in_length + head.out_length;
  // One buffer holds the input followed by room for the output, so a single selector serves both.
  // For 80 bytes in and 16 out the size is 96 and the limit 95. The buffer has to outlive the
  // interrupt call, as the selector points straight at it.
  if (data_size != 0) {
    data.assign(data_size, 0);
    std::memcpy(data.data(), static_cast<const BYTE*>(in) + sizeof head, head.in_length);
    data_selector.base = LinearOf(data.data());
    data_selector.limit = data_size - 1;  // the last valid offset
    data_selector.type = kDataDescriptor;
    data_selector.size = kSelector32Bit;
    data_selector.flags = 0;
    data_mapped = MapBiosBufferNt(&data_selector) != FALSE;
    if (data_mapped) {
      block.ds = data_selector.selector;
      if (head.out_length != 0) {
        block.es = data_selector.selector;
        // SI is set just past the input, where the output is expected: 80 in the example above, 0
        // when there is no input. The upper half of ESI is kept.
        block.esi = (block.esi & 0xFFFF0000u) | (head.in_length & 0xFFFF);
      }
    }
  }
  if (interrupt == 0x15 && LOWORD(head.eax) == 0xE845) {
    // F000 shifted left by 4 gives F0000, and the limit of FFFF takes the selector to FFFFF, the
    // end of the first megabyte. The flag marks the base as a physical address, unlike the data
    // buffer's linear one.
    bios_selector.base = DWORD{kBiosSegmentBase} << 4;
    bios_selector.limit = 0xFFFF;
    bios_selector.type = kDataDescriptor;
    bios_selector.size = 0;
    bios_selector.flags = kSelectorBasePhysical;
    bios_mapped = MapBiosBufferNt(&bios_selector) != FALSE;
    if (bios_mapped && LOWORD(head.ecx) == 0x13) {
      // ES moves to the BIOS segment with SI at its start, while DS stays on the caller's data.
      block.es = bios_selector.selector;
      block.esi &= 0xFFFF0000u;
    }
  }
  BiosIntCallBlock answer = block;
  BOOL ok = Open() && Control(IOCTL_QUILBRAX_BIOS_INT_CALL, &block, sizeof block, &answer, sizeof answer);
  if (ok) {
    // Only the leading 32 bytes are returned, even when carry is set, so the caller can still look
    // at the registers. They are read back through Bios32CallBlock, so both layouts must agree
    // over that span.
    std::memcpy(out, &answer, 32);
    if (Carry(answer.eflags))
      ok = FALSE;
    else if (head.out_length != 0)
      std::memcpy(static_cast<BYTE*>(out) + sizeof head, data.data() + head.in_length, head.out_length);
  }
  // Reached after failed calls as well, so a selector that was mapped is not left behind.
  if (bios_mapped) UnmapBiosBufferNt(&bios_selector);
  if (data_mapped) UnmapBiosBufferNt(&data_selector);
  return ok;
}

BOOL CallBios32Nt(const Bios32CallBlock* in, Bios32CallBlock* out) {
  if (in == nullptr || out == nullptr) return FALSE;
  Bios32CallBlock request = *in;
  request.in_length = request.out_length = 0;
  return CallBios32Nt(&request, sizeof request, out, sizeof *out, 0x15);
}

// The frame is both input and output, and is replaced only when the driver request succeeds.
BOOL CallPnpBios(PnpBiosCallFrame* frame) {
  if (!Open() || frame == nullptr) return FALSE;
  PnpBiosCallFrame answer = *frame;
  if (!Control(IOCTL_QUILBRAX_CALL_PM_BIOS, frame, sizeof *frame, &answer, sizeof answer)) return FALSE;
  *frame = answer;
  return TRUE;
}

// TRUE says only that the driver accepted the request; carry and AH are left for the caller to
// judge.
BOOL CallBiosInterrupt(const BiosIntCallBlock* in, BiosIntCallBlock* out) {
  if (!Open() || in == nullptr || out == nullptr) return FALSE;
  BiosIntCallBlock request = *in;
  return Control(IOCTL_QUILBRAX_BIOS_INT_CALL, &request, sizeof request, out, sizeof *out);
}

BOOL CallInt1ANt(const BiosIntCallBlock* block, BiosIntCallBlock* out) {
  if (!Open() || block == nullptr || out == nullptr) return FALSE;
  BiosIntCallBlock request = *block;
  // Overrides whatever interrupt number the caller's block holds.
  request.interrupt = 0x1A;
  return Control(IOCTL_QUILBRAX_BIOS_INT_CALL, &request, sizeof request, out, sizeof *out);
}

// Returns the number of bytes read, 0 on failure. On 9x that is the full length or nothing; on NT
// it can be less than asked, so callers must compare it.
DWORD ReadPhysicalMemory(DWORD address, DWORD length, void* buffer) {
  if (!Open() || buffer == nullptr || length == 0) return 0;
  if (PlatformValue() == kPlatform9x) {
    // The driver maps one 64 KB block of the first megabyte per request; a
    // request beyond it would read other bytes than those asked for.
    DWORD offset = address & 0xFFFF;
    if (address >= kFirstMegabyte || length > kBlock - offset) return 0;
    // Address F8010 gives segment F000 and offset 8010, which leaves room for at most 7FF0 bytes
    // in the block.
    WORD segment = static_cast<WORD>((address >> 4) & 0xF000);
    DWORD linear = 0;
    if (!Control(QUILBRAX_FN_MAP_PHYSICAL, &segment, sizeof segment, &linear, sizeof linear) || linear == 0) return 0;
    std::memcpy(buffer, reinterpret_cast<const void*>(static_cast<UINT_PTR>(linear + offset)), length);
    return length;
  }
  if (PlatformValue() == kPlatformNt) {
    PhysicalMemoryRequest request{address, length};
    DWORD returned = 0;
    if (!Control(IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY, &request, sizeof request, buffer, length, &returned)) return 0;
    // A count larger than the buffer cannot be right and is treated as a failure.
    return returned <= length ? returned : 0;
  }
  return 0;
}

namespace {

// One source of the NT ladder: the id registers of an answer.
void TakeIds(const Bios32CallBlock& answer) {
  // On an EISA system the registers are not taken as ids. The source still counts as having
  // answered, so the ids stay 0.
  if (IsEisaSystem()) return;
  g_kept.id1 = static_cast<BYTE>(answer.ecx >> 8);
  g_kept.id2 = static_cast<BYTE>(answer.ecx);
  g_kept.id = static_cast<WORD>(answer.ebx);
}

// Tries the sources in order and stops at the first answer: functions E880 and E800 through the
// 32-bit service, E800 through the interrupt path, then two extended CMOS bytes together with the
// driver's own id.
bool SystemIdNt() {
  Bios32CallBlock in{}, answer{};
  for (DWORD function : {0xE880u, 0xE800u}) {
    in.eax = function;
    if (CallInt15Nt(&in, &answer)) {
      TakeIds(answer);
      return true;
    }
  }
  in.eax = 0xE800;
  if (CallBios32Nt(&in, &answer)) {
    TakeIds(answer);
    return true;
  }
  BYTE bytes[2];
  WORD id = 0;
  DWORD returned = 0;
  if (ReadExtendedCmosNt(3, 1, &bytes[0]) == 1 && ReadExtendedCmosNt(4, 1, &bytes[1]) == 1 &&
      Control(IOCTL_QUILBRAX_GET_SYSTEM_ID, nullptr, 0, &id, sizeof id, &returned) && returned == sizeof id) {
    // Stored only once all three reads have succeeded, so ids from a partial answer are never
    // mixed in.
    g_kept.id1 = bytes[0], g_kept.id2 = bytes[1], g_kept.id = id;
    return true;
  }
  return false;
}

}  // namespace

// Returns 0 only on an unsupported platform. When no source answers it still returns 1 with ids of
// 0, and IsSystemIdKnown tells the two cases apart. Each output pointer may be null.
int GetSystemId(BYTE* id1, BYTE* id2, WORD* system_id) {
  DWORD platform = PlatformValue();
  if (platform != kPlatform9x && platform != kPlatformNt) return 0;
  if (!g_kept.system_id) {
    bool answered = false;
    if (platform == kPlatform9x) {
      V86InterruptBlock in{}, out{};
      in.eax = 0xE800;
      answered = CallInt15Vxd(&in, &out) != FALSE;
      if (answered && !IsEisaSystem()) {
        g_kept.id1 = static_cast<BYTE>(out.ecx >> 8);
        g_kept.id2 = static_cast<BYTE>(out.ecx);
        g_kept.id = static_cast<WORD>(out.ebx);
      }
    } else {
      answered = SystemIdNt();
    }
    // A failed call is not kept: the next request asks again, so that one
    // early failure does not fix the id (and with it the CMOS base) at 0.
    g_kept.system_id = answered;
    if (!answered) g_kept.id1 = g_kept.id2 = 0, g_kept.id = 0;
  }
  if (id1 != nullptr) *id1 = g_kept.id1;
  if (id2 != nullptr) *id2 = g_kept.id2;
  if (system_id != nullptr) *system_id = g_kept.id;
  return 1;
}

// Reports the state without asking the BIOS, so it is false until a GetSystemId call has been
// answered.
bool IsSystemIdKnown() { return g_kept.system_id; }

// Both sizes are in KB. The upper one is counted in 64 KB units by its source, so a count of 0x100
// becomes 16384. The outputs are written only on success.
int GetExtendedMemory(DWORD* below, DWORD* above) {
  if (below == nullptr || above == nullptr) return 0;
  if (PlatformValue() == kPlatform9x) {
    Bios32CallBlock answer;
    // A BIOS without the function sets the carry; its registers are no sizes.
    if (!Int15(0xE801, 0, 0, answer) || Carry(answer.eflags)) return 0;
    *below = LOWORD(answer.ecx);
    *above = DWORD{LOWORD(answer.edx)} * 64;
    return 1;
  }
  if (PlatformValue() == kPlatformNt) {
    CmosAccess cmos;
    int low = cmos.Read(0x17), high = cmos.Read(0x18);
    int ext_high = cmos.ReadExtended(0x10), ext_low = cmos.ReadExtended(0x11);
    // A negative value marks a failed read, and one failed byte rejects the whole answer. With 00
    // as the low byte and 3C as the high byte, the lower size is 3C00, or 15360 KB.
    if (low < 0 || high < 0 || ext_high < 0 || ext_low < 0) return 0;
    *below = static_cast<DWORD>(high << 8 | low);
    *above = static_cast<DWORD>(ext_high << 8 | ext_low) * 64;
    return 1;
  }
  return 0;
}

int ReadCpuThermalState(DWORD* state) {
  if (state == nullptr || !Open()) return 0;
  Bios32CallBlock in{}, out{};
  in.eax = 0xE816;
  if (Control(IOCTL_QUILBRAX_CALL_BIOS32, &in, sizeof in, &out, sizeof out) && !Carry(out.eflags) &&
      Ah(out.eax) == 0) {
    *state = out.ecx;
    return 1;
  }
  // The second attempt goes through the interrupt path, where only carry decides.
  BiosIntCallBlock block{}, answer{};
  block.eax = 0xE816;
  block.interrupt = 0x15;
  if (Control(IOCTL_QUILBRAX_BIOS_INT_CALL, &block, sizeof block, &answer, sizeof answer) && !Carry(answer.eflags)) {
    *state = answer.ecx;
    return 1;
  }
  return 0;
}

int ReadEccErrorStatus(WORD* status) {
  Bios32CallBlock answer;
  if (!Int15(0xE827, 0x0200, 0, answer)) return 0;
  // On NT, Int15 has already refused a nonzero AH; the 9x path has not looked at it.
  if (PlatformValue() == kPlatform9x && Ah(answer.eax) != 0) return 0;
  if (status != nullptr) *status = static_cast<WORD>(answer.ebx);
  return 1;
}

int IsEccStatusAvailable() {
  if (!g_kept.ecc_probed) {
    WORD status;
    g_kept.ecc_available = ReadEccErrorStatus(&status) != 0;
    g_kept.ecc_probed = true;
  }
  return g_kept.ecc_available ? 1 : 0;
}

// Reads or writes an 80-character BIOS text. The buffer must have room for the full item even for
// a set, and a set is refused unless write_enable is nonzero. Nothing is written to the buffer
// when the call fails.
int AccessBiosTextItem(DWORD set, char* buffer, WORD buffer_size, DWORD write_enable) {
  constexpr DWORD kText = 80;
  if (buffer == nullptr || buffer_size < kBiosTextItemBuffer || (set && !write_enable)) return 0;
  // A repeated get is served from the kept copy without calling the BIOS.
  if (!set && g_kept.text_valid) {
    std::memset(buffer, 0, buffer_size);
    std::memcpy(buffer, g_kept.text, kBiosTextItemBuffer);
    return 1;
  }
  // The length search stops at buffer_size, so a text without a terminator is not read past its
  // end. Anything after 80 characters is cut.
  size_t given = set ? strnlen(buffer, buffer_size) : 0;
  if (given > kText) given = kText;
  bool ok = false;
  if (PlatformValue() == kPlatform9x) {
    char data[kBiosTextItemBuffer] = {};
    if (set) {
      // Blanks go in first, so a short text is padded: ABC is sent as those three letters and 77
      // blanks.
      std::memset(data, ' ', kText);
      std::memcpy(data, buffer, given);
    }
    V86InterruptBlock in{}, out{};
    in.eax = 0xE845, in.ebx = set ? 1 : 0, in.ecx = 0x13;
    in.in_data = LinearOf(data);
    in.in_length = set ? kText : kBiosTextItemBuffer;
    ok = CallInt15Vxd(&in, &out) && !Carry(out.eflags);
    if (ok && !set) {
      // The BIOS may fill all 80 characters, so the terminator is put in here.
      data[kText] = 0;
      std::memcpy(buffer, data, kBiosTextItemBuffer);
    }
  } else if (PlatformValue() == kPlatformNt) {
    struct {
      Bios32CallBlock head;
      char data[kBiosTextItemBuffer];
    } block{}, answer{};
    // CallInt15Nt expects the data directly behind the block; this size holds only while no
    // padding slips in.
    static_assert(sizeof block == 121);
    block.head.eax = 0xE845, block.head.ebx = set ? 1 : 0, block.head.ecx = 0x13;
    if (set) {
      std::memset(block.data, ' ', kText);
      std::memcpy(block.data, buffer, given);
      block.head.in_length = kText;
    } else {
      block.head.out_length = kText;
    }
    // An empty answer to a get is asked again through the other entry; a set
    // that was written is not written twice.
    ok = CallInt15Nt(&block, sizeof block, &answer, sizeof answer) && (set || answer.data[0] != 0);
    if (!ok) {
      // Both blocks are rebuilt because the first attempt used other lengths: 80 bytes there, the
      // whole item buffer here.
      block = {};
      block.head.eax = 0xE845, block.head.ebx = set ? 1 : 0, block.head.ecx = 0x13;
      if (set) {
        // Blanks, as Windows 98 pads it, and the terminating zero.
        std::memset(block.data, ' ', kText);
        std::memcpy(block.data, buffer, given);
        block.head.in_length = kBiosTextItemBuffer;
      } else {
        block.head.out_length = kBiosTextItemBuffer;
      }
      answer = {};
      ok = CallBios32Nt(&block, sizeof block, &answer, sizeof answer, 0x15) != FALSE;
    }
    if (ok && !set) {
      answer.data[kText] = 0;
      std::memcpy(buffer, answer.data, kBiosTextItemBuffer);
    }
  }
  if (!ok) return 0;
  // After a set this keeps the caller's own text, without the padding blanks, and the next get
  // returns it. A failed call returns earlier and leaves the previous copy in force.
  std::memcpy(g_kept.text, buffer, kBiosTextItemBuffer);
  g_kept.text[kText] = 0;
  g_kept.text_valid = true;
  return 1;
}
