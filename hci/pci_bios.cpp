/*
 * Reads and writes PCI configuration space and fetches the interrupt routing table, through a
 * device driver when it answers and otherwise through PCI BIOS calls. IsPresent chooses the path
 * and keeps it in driver_path_ together with the last bus number, so it must run before any read;
 * Read refuses while present_ is 0. FindNextFunction walks the buses on top of these reads, one
 * result per call, with the caller's address as its position. Driver requests from all callers go
 * through one lock.
 */
#include "pci_bios.h"

#include <cstring>
#include <vector>

#include "firmware_calls.h"
#include "platform_version.h"

using namespace quilbrax;

namespace {

constexpr BYTE kPresent = 0x01;
constexpr BYTE kReadByte = 0x08;
constexpr BYTE kSizeProbe = 0x71;
constexpr BYTE kRouting = 0x0E;
// EDX as the presence call returns it, lowest byte first: 50h P, 43h C, 49h I, 20h space.
constexpr DWORD kPciSignature = 0x20494350;  // "PCI "
constexpr WORD kBiosDataDescriptor = 0x12;

#pragma pack(push, 1)
struct PciBiosRequest {
  uint8_t command;
  uint8_t bus;
  uint8_t device_function;  // (function << 5) | device
  uint8_t reg;
};
struct PciProbeRequest {
  PciBiosRequest head;
  uint32_t value;
};
// Packing puts value at offset 1, right behind the status. With natural alignment it would sit at
// offset 4 and the answer would be misread.
struct PciValueAnswer {
  uint8_t status;
  uint32_t value;
};
struct PciPresentAnswer {
  uint32_t present;
  uint8_t mechanism, major, minor, last_bus;
};
#pragma pack(pop)
static_assert(sizeof(PciBiosRequest) == 4);
static_assert(sizeof(PciProbeRequest) == 8);
static_assert(offsetof(PciProbeRequest, value) == 4);
static_assert(sizeof(PciValueAnswer) == 5);
static_assert(offsetof(PciValueAnswer, value) == 1);
static_assert(sizeof(PciPresentAnswer) == 8);
static_assert(offsetof(PciPresentAnswer, last_bus) == 7);

// Created and destroyed with the PciBiosAccess object. There must be just one such object, which
// the local static in ThePciBios provides.
CRITICAL_SECTION g_driver_lock;

DWORD NowSeconds() { return GetTickCount() / 1000; }

// The driver and the BIOS pack an address differently. Bus 1, device 3, function 2 becomes 43h
// here, with the bus in a byte of its own, and 011Ah in BiosBx.
BYTE DriverDevfn(const PciAddress& a) { return static_cast<BYTE>((a.function << 5) | (a.device & 0x1F)); }
DWORD BiosBx(const PciAddress& a) { return (DWORD{a.bus} << 8) | (DWORD{a.device} << 3) | (a.function & 7u); }
bool Carry(DWORD eflags) { return (eflags & kCarryFlag) != 0; }

// The processor's data selector, which the 9x driver's routing request names.
WORD CurrentDataSelector() {
  WORD ds = 0;
#if defined(__i386__)
  __asm__ volatile("mov %%ds, %0" : "=r"(ds));
#endif
  return ds;
}

// One PCI BIOS function through the 9x driver: the answer block, false when
// the driver call failed.
bool Int1A9x(DWORD eax, DWORD ebx, DWORD ecx, DWORD edi, V86InterruptBlock& out) {
  V86InterruptBlock in{};
  in.eax = eax, in.ebx = ebx, in.ecx = ecx, in.edi = edi;
  // Starting from a copy of the input gives registers that the call does not write a defined
  // value.
  out = in;
  return CallInt1AVxd(&in, &out) != FALSE;
}

// For configuration access EBX names the function, EDI the register and ECX the value to write.
bool Int1ANt(DWORD eax, DWORD ebx, DWORD ecx, DWORD edi, BiosIntCallBlock& out) {
  BiosIntCallBlock in{};
  in.eax = eax, in.ebx = ebx, in.ecx = ecx, in.edi = edi;
  out = in;
  return CallInt1ANt(&in, &out) != FALSE;
}

}  // namespace

PciBiosAccess::PciBiosAccess() { InitializeCriticalSection(&g_driver_lock); }
PciBiosAccess::~PciBiosAccess() { DeleteCriticalSection(&g_driver_lock); }

PciBiosAccess& ThePciBios() {
  static PciBiosAccess access;
  return access;
}

// FALSE means that there is no driver or that the request failed. Callers preset the answer block
// to a failure, so a block left unwritten is not taken for a success.
BOOL CallPciBiosDriver(const void* request, DWORD request_size, void* answer, DWORD answer_size) {
  HANDLE driver = MainDriver();
  if (driver == INVALID_HANDLE_VALUE || driver == nullptr) return FALSE;
  ThePciBios();  // the lock lives with the object
  EnterCriticalSection(&g_driver_lock);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(driver, IOCTL_QUILBRAX_PCI_BIOS, const_cast<void*>(request), request_size, answer,
                            answer_size, &returned, nullptr);
  LeaveCriticalSection(&g_driver_lock);
  return ok;
}

BOOL PciBiosAccess::IsPresent() {
  const DWORD now = NowSeconds();
  // Both answers are kept for interval_ seconds, so a machine without PCI is not probed on every
  // call. A probe time of 0 means not probed yet.
  if (probe_time_ != 0 && now - probe_time_ < interval_) return present_;
  // Cleared before each probe; otherwise a driver that no longer answers would still be chosen
  // after the BIOS took over.
  driver_path_ = 0;
  present_ = Probe();
  probe_time_ = now;
  return present_;
}

// The driver is asked first. If it fails or reports no PCI BIOS, the presence call B101h decides
// and driver_path_ stays 0.
BOOL PciBiosAccess::Probe() {
  // The driver reads a whole request block even for the presence query.
  PciBiosRequest request{kPresent, 0, 0, 0};
  PciPresentAnswer answer{};
  if (CallPciBiosDriver(&request, sizeof request, &answer, sizeof answer) && answer.present != 0) {
    driver_path_ = 1;
    mechanism_ = answer.mechanism, major_ = answer.major, minor_ = answer.minor, last_bus_ = answer.last_bus;
    return TRUE;
  }
  DWORD eax = 0, ebx = 0, ecx = 0, edx = 0, eflags = kCarryFlag;
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock out;
    if (!Int1A9x(0xB101, 0, 0, 0, out)) return FALSE;
    eax = out.eax, ebx = out.ebx, ecx = out.ecx, edx = out.edx, eflags = out.eflags;
  } else if (PlatformValue() == kPlatformNt) {
    BiosIntCallBlock out;
    if (!Int1ANt(0xB101, 0, 0, 0, out)) return FALSE;
    eax = out.eax, ebx = out.ebx, ecx = out.ecx, edx = out.edx, eflags = out.eflags;
  } else {
    return FALSE;
  }
  // A clear carry flag alone does not prove a PCI BIOS, because a BIOS that does not know the
  // function may leave the flag as it was. The signature settles it.
  if (Carry(eflags) || edx != kPciSignature) return FALSE;
  // AL holds the access mechanism, BH and BL the version in BCD and CL the last bus: BX = 0210h is
  // version 2.10.
  mechanism_ = static_cast<BYTE>(eax), minor_ = static_cast<BYTE>(ebx), major_ = static_cast<BYTE>(ebx >> 8);
  last_bus_ = static_cast<BYTE>(ecx);
  return TRUE;
}

// The bounds also protect the packing, since BiosBx does not mask the device: 32 << 3 is 100h and
// would change the bus number.
bool PciBiosAccess::IsValidAddress(const PciAddress& a) const {
  return a.bus <= last_bus_ && a.device < 32 && a.function < 8;
}

// Any width other than 1 or 2 reads four bytes. *value is left alone when the read fails, so
// callers can preset a value such as FFFFh and test for it.
BYTE PciBiosAccess::Read(const PciAddress& address, BYTE reg, int width, DWORD* value) {
  if (present_ == 0 || !IsValidAddress(address)) return kPciStatusFailed;
  const DWORD mask = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  const BYTE function = static_cast<BYTE>(width == 1 ? 0x08 : width == 2 ? 0x09 : 0x0A);
  if (driver_path_ != 0) {
    // Driver commands run in step with the BIOS functions: width 2 gives command 09h here and AX =
    // B109h below.
    PciBiosRequest request{static_cast<uint8_t>(kReadByte + (function - 0x08)), address.bus, DriverDevfn(address), reg};
    PciValueAnswer answer{kPciStatusFailed, 0};
    if (!CallPciBiosDriver(&request, sizeof request, &answer, sizeof answer)) return kPciStatusFailed;
    if (answer.status == 0) *value = answer.value & mask;
    return answer.status;
  }
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock out;
    if (!Int1A9x(0xB100u | function, BiosBx(address), 0, reg, out)) return kPciStatusFailed;
    if (!Carry(out.eflags)) *value = out.ecx & mask;
    // The BIOS status is in AH and is passed on as it is; the NT branch turns every carry into
    // kPciStatusFailed.
    return static_cast<BYTE>(out.eax >> 8);
  }
  if (PlatformValue() == kPlatformNt) {
    BiosIntCallBlock out;
    if (!Int1ANt(0xB100u | function, BiosBx(address), 0, reg, out) || Carry(out.eflags)) return kPciStatusFailed;
    *value = out.ecx & mask;
    return kPciStatusDone;
  }
  return kPciStatusWrongPlatform;
}

BYTE PciBiosAccess::ReadConfigByte(const PciAddress& address, BYTE reg, BYTE* value) {
  // Read stores a whole DWORD, so it gets a local one. Writing through the caller's BYTE pointer
  // would overwrite the three bytes behind it.
  DWORD v = 0;
  BYTE status = Read(address, reg, 1, &v);
  if (status == kPciStatusDone) *value = static_cast<BYTE>(v);
  return status;
}

BYTE PciBiosAccess::ReadConfigWord(const PciAddress& address, BYTE reg, WORD* value) {
  DWORD v = 0;
  BYTE status = Read(address, reg, 2, &v);
  if (status == kPciStatusDone) *value = static_cast<WORD>(v);
  return status;
}

BYTE PciBiosAccess::ReadConfigDword(const PciAddress& address, BYTE reg, DWORD* value) {
  return Read(address, reg, 4, value);
}

BYTE PciBiosAccess::BiosWrite(const PciAddress& address, BYTE reg, DWORD value) {
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock out;
    if (!Int1A9x(0xB10D, BiosBx(address), value, reg, out)) return kPciStatusFailed;
    return static_cast<BYTE>(out.eax >> 8);
  }
  if (PlatformValue() == kPlatformNt) {
    BiosIntCallBlock out;
    return Int1ANt(0xB10D, BiosBx(address), value, reg, out) && !Carry(out.eflags) ? kPciStatusDone : kPciStatusFailed;
  }
  return kPciStatusWrongPlatform;
}

// Writes take the BIOS path even when driver_path_ sends the reads to the driver.
BYTE PciBiosAccess::WriteConfigDword(const PciAddress& address, BYTE reg, DWORD value) {
  if (!IsValidAddress(address)) return kPciStatusFailed;
  return BiosWrite(address, reg, value);
}

BYTE PciBiosAccess::ProbeConfigDword(const PciAddress& address, BYTE reg, DWORD value, DWORD* out) {
  if (present_ == 0 || !IsValidAddress(address)) return kPciStatusFailed;
  if (driver_path_ != 0) {
    PciProbeRequest request{{kSizeProbe, address.bus, DriverDevfn(address), reg}, value};
    PciValueAnswer answer{kPciStatusFailed, 0};
    if (!CallPciBiosDriver(&request, sizeof request, &answer, sizeof answer)) return kPciStatusFailed;
    if (answer.status == 0) *out = answer.value;
    return answer.status;
  }
  // Every step is checked: a probe whose write or read-back failed must not
  // report a size, and the first value goes back whenever it was read.
  DWORD first = 0, probed = 0;
  BYTE status = ReadConfigDword(address, reg, &first);
  if (status != kPciStatusDone) return status;
  // After all ones are written to a base address register, the address bits below the size of its
  // range read back as 0: FFFFF000h stands for a 4 KB memory range. *out gets this raw value, and
  // working out the size is left to the caller.
  status = WriteConfigDword(address, reg, 0xFFFFFFFFu);
  if (status == kPciStatusDone) status = ReadConfigDword(address, reg, &probed);
  // Done even if the write or the read-back failed, since the register may already have changed. A
  // failed restore becomes the answer only when the earlier steps succeeded, and *out is then not
  // written.
  const BYTE restored = WriteConfigDword(address, reg, first);
  if (status == kPciStatusDone) status = restored;
  if (status == kPciStatusDone) *out = probed;
  return status;
}

// descriptor.size goes in as the room in the caller's table and comes out as the size reported, on
// a refusal too, so the caller can allocate that much and ask again. *bitmap is written only on
// success.
BYTE PciBiosAccess::RoutingDriver(PciRoutingDescriptor& descriptor, WORD* bitmap) {
  if (PlatformValue() == kPlatform9x) {
    // The 9x request carries the address of the caller's table and nothing is copied afterwards.
    // The NT branch receives the table behind the answer's head and copies it.
    PciRoutingRequest request{kRouting, descriptor.size, static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(descriptor.table)),
                              CurrentDataSelector()};
    PciRoutingAnswer answer{kPciStatusFailed, 0};
    // The driver answers the status and the size needed in the request
    // also when the BIOS refused (89h: buffer too small).
    CallPciBiosDriver(&request, sizeof request, &answer, sizeof answer);
    descriptor.size = request.size;
    if (answer.status == kPciStatusDone) *bitmap = answer.exclusive_irqs;
    return answer.status;
  }
  std::vector<BYTE> buffer(std::size_t{descriptor.size} + sizeof(PciRoutingTableAnswer), 0);
  // The result of the driver call is not looked at; this preset status stays a failure if the
  // driver writes nothing.
  buffer[0] = kPciStatusFailed;
  const BYTE request = kRouting;
  CallPciBiosDriver(&request, 1, buffer.data(), static_cast<DWORD>(buffer.size()));
  PciRoutingTableAnswer answer;
  std::memcpy(&answer, buffer.data(), sizeof answer);
  const WORD room = descriptor.size;
  const WORD needed = answer.table_size;
  descriptor.size = needed;
  if (answer.status != kPciStatusDone) return answer.status;
  // Never more than the caller's buffer holds.
  if (needed > room) return kPciStatusBufferTooSmall;
  if (needed != 0 && descriptor.table != nullptr)
    std::memcpy(descriptor.table, buffer.data() + sizeof answer, needed);
  *bitmap = answer.exclusive_irqs;
  return kPciStatusDone;
}

BYTE PciBiosAccess::RoutingBios(PciRoutingDescriptor& descriptor, WORD* bitmap) {
  if (PlatformValue() != kPlatformNt) {
    // B10Eh takes its buffer descriptor at ES:DI; the V86 block can only
    // name data at DS:SI and ES:DI of the driver's own translation buffer,
    // whose real-mode address the descriptor would have to hold. Asking it
    // would let the BIOS write the table to an address nobody chose.
    return kPciStatusFailed;
  }
  // A 16-bit descriptor {size, offset, selector} and the table behind it,
  // in one buffer mapped for the BIOS.
  constexpr WORD kHead = 6;
  std::vector<BYTE> buffer(std::size_t{kHead} + descriptor.size, 0);
  SelectorRequest selector{};
  selector.base = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(buffer.data()));
  // A limit is the last valid offset, not a length: a table of 512 bytes makes a buffer of 518 and
  // a limit of 517.
  selector.limit = static_cast<DWORD>(buffer.size() - 1);
  selector.type = kBiosDataDescriptor;
  selector.size = kSelector32Bit;
  if (!MapBiosBufferNt(&selector)) return kPciStatusFailed;
  // Offset 6 places the table directly behind these three words, under the same selector. ES:EDI
  // points at the words themselves, at offset 0.
  const WORD head[3] = {descriptor.size, kHead, selector.selector};
  std::memcpy(buffer.data(), head, sizeof head);
  BiosIntCallBlock in{}, out{};
  in.eax = 0xB10E;
  in.es = selector.selector;
  in.edi = 0;
  out = in;
  const BOOL ran = CallInt1ANt(&in, &out);
  // Placed ahead of every return that follows, so that no path leaves the selector mapped. The
  // vector stays readable.
  UnmapBiosBufferNt(&selector);
  if (!ran) return kPciStatusFailed;
  // The BIOS puts the table's size into the first word, also when it refuses because the buffer is
  // too small.
  WORD needed = 0;
  std::memcpy(&needed, buffer.data(), 2);
  const WORD room = descriptor.size;
  descriptor.size = needed;
  if (Carry(out.eflags)) return static_cast<BYTE>(out.eax >> 8) == kPciStatusBufferTooSmall ? kPciStatusBufferTooSmall : kPciStatusFailed;
  if (needed > room) return kPciStatusBufferTooSmall;
  if (needed != 0 && descriptor.table != nullptr) std::memcpy(descriptor.table, buffer.data() + kHead, needed);
  *bitmap = static_cast<WORD>(out.ebx);
  return kPciStatusDone;
}

BYTE PciBiosAccess::GetIrqRoutingTable(PciRoutingDescriptor& descriptor, WORD* bitmap) {
  const DWORD platform = PlatformValue();
  if (platform != kPlatform9x && platform != kPlatformNt) return kPciStatusFailed;
  if (platform == kPlatform9x && !IsPresent()) return kPciStatusFailed;
  // Called to settle driver_path_. On NT a negative answer does not end the request, whereas on 9x
  // it does.
  if (platform == kPlatformNt) IsPresent();
  return driver_path_ != 0 ? RoutingDriver(descriptor, bitmap) : RoutingBios(descriptor, bitmap);
}

// Counts functions first, then devices, then buses: bus 0, device 31, function 7 is followed by
// bus 1, device 0, function 0. The answer is false once the bus passes last_bus_.
bool PciBiosAccess::NextAddress(PciAddress& a) const {
  if (++a.function > 7) {
    a.function = 0;
    if (++a.device > 31) {
      a.device = 0;
      // With last_bus_ at 255 the increment would wrap to bus 0 and the walk would never end.
      if (a.bus == 0xFF) return false;
      ++a.bus;
    }
  }
  return a.bus <= last_bus_;
}

// The first part decides whether the rest of the current device only repeats the current function;
// the loop then moves to the next address that answers. A vendor id of FFFFh means that nothing is
// there.
bool PciBiosAccess::NextPresentFunction(PciAddress& address) {
  if (!IsValidAddress(address)) return false;
  WORD vendor = 0xFFFF, device = 0;
  BYTE header = 0xFF;
  // Only header type 0 has its subsystem ids at 2Ch, so other types are not compared. The mask
  // removes the multifunction bit from the type.
  if (ReadConfigWord(address, 0x00, &vendor) == kPciStatusDone && vendor != 0xFFFF &&
      ReadConfigByte(address, 0x0E, &header) == kPciStatusDone && header != 0xFF && (header & 0x7F) == 0 &&
      ReadConfigWord(address, 0x02, &device) == kPciStatusDone) {
    PciAddress next = address;
    WORD next_vendor = 0xFFFF, next_device = 0;
    BYTE next_header = 0xFF;
    // After function 7 the next address belongs to another device, and equal ids there mean a
    // second card, not a repeat.
    if (NextAddress(next) && next.device == address.device &&
        ReadConfigWord(next, 0x00, &next_vendor) == kPciStatusDone &&
        ReadConfigByte(next, 0x0E, &next_header) == kPciStatusDone && (next_header & 0x7F) == 0 &&
        ReadConfigWord(next, 0x02, &next_device) == kPciStatusDone && next_vendor == vendor && next_device == device) {
      DWORD subsystem = 0, next_subsystem = 0;
      // A device that says it has several functions (bit 7 of function 0's
      // header type) keeps its identical ones: a dual-port adapter is two.
      const PciAddress first{address.bus, address.device, 0};
      BYTE first_header = 0xFF;
      // For a single-function device at 0:5.0 that also answers as 0:5.1, function becomes 7 and
      // NextAddress goes on to 0:6.0.
      if (ReadConfigDword(address, 0x2C, &subsystem) == kPciStatusDone &&
          ReadConfigDword(next, 0x2C, &next_subsystem) == kPciStatusDone && subsystem == next_subsystem &&
          ReadConfigByte(first, 0x0E, &first_header) == kPciStatusDone && (first_header & 0x80) == 0)
        address.function = 7;  // its functions repeat: go on with the next device
    }
  }
  for (;;) {
    if (!NextAddress(address)) return false;
    WORD v = 0xFFFF;
    BYTE h = 0xFF;
    if (ReadConfigWord(address, 0x00, &v) != kPciStatusDone || v == 0xFFFF) continue;
    if (ReadConfigByte(address, 0x0E, &h) != kPciStatusDone || h == 0xFF) continue;
    return true;
  }
}

// Returns 1 with the function found in address, or 0 with address unchanged. A walk starts with
// restart nonzero and goes on with 0 and the address from the last call.
int PciBiosAccess::FindNextFunction(PciAddress& address, DWORD restart, DWORD skip) {
  if (!IsPresent()) return 0;
  // The search works on a copy because NextPresentFunction moves its argument even when it finds
  // nothing.
  PciAddress candidate = address;
  bool found;
  if (restart != 0) {
    candidate = {0, 0, 0};
    WORD vendor = 0xFFFF;
    ReadConfigWord(candidate, 0x00, &vendor);
    // NextPresentFunction looks only beyond its argument, so address 0:0.0 has to be tested here
    // or a restart would miss it.
    found = vendor < 0xFFFF || NextPresentFunction(candidate);
  } else {
    found = NextPresentFunction(candidate);
  }
  while (found) {
    DWORD class_code = 0;
    // A candidate whose class code cannot be read is passed over.
    if (ReadConfigDword(candidate, 0x08, &class_code) == kPciStatusDone) {
      // The register at 08h has the base class in its top byte and the subclass below it:
      // 06040001h is a bridge. A nonzero skip also drops class 0000h, but 0001h stays.
      const bool bridge = (class_code >> 24) == 0x06;
      const bool unclassified = (class_code >> 16) == 0x0000;
      if (skip == 0 || (!bridge && !unclassified)) {
        address = candidate;
        return 1;
      }
    }
    found = NextPresentFunction(candidate);
  }
  return 0;
}
