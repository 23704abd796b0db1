/*
 * Turns CMOS byte accesses into requests to the main driver or calls of the BIOS service. The
 * first CmosAccess built probes the service and leaves the answer in g_choice; each object then
 * fixes its back end from that answer and the platform value. Single-byte reads report failure as
 * -1 and writes as 0, while the block reads for NT answer a byte count. Both port helpers hold one
 * named mutex across their two requests, since the index and the data travel separately.
 */
#include "cmos.h"

#include "firmware_calls.h"
#include "named_mutex_lock.h"
#include "platform_version.h"

using namespace quilbrax;

namespace {

// `service` means nothing until `probed` is set, and `base` stays provisional until `base_known`
// is set.
struct Choice {
  bool probed = false;
  bool service = false;
  BYTE base = 128;
  bool base_known = false;  // decided by a system id that was read
};
Choice g_choice;

// Asks again at each call until the system id is known, because GetExtendedCmosBase answers 128
// for an unread id too. Keeping that early answer would send extended accesses to the wrong index
// on a machine whose base is 64.
BYTE ExtendedBase() {
  if (!g_choice.base_known) {
    g_choice.base = GetExtendedCmosBase();
    g_choice.base_known = IsSystemIdKnown();
  }
  return g_choice.base;
}

constexpr WORD kStandardIndexPort = 0x70, kStandardDataPort = 0x71;
constexpr WORD kWindowPort = 0x820, kWindowData = 0x800;

// Leaves `value` untouched on failure; a request that succeeds but does not return exactly one
// byte counts as a failure.
bool PortRead(WORD port, BYTE* value) {
  PortReadRequest request{port, 0, 1};
  DWORD returned = 0;
  BYTE byte = 0;
  if (!DeviceIoControl(MainDriver(), QUILBRAX_FN_READ_PORT, &request, sizeof request, &byte, 1, &returned, nullptr) ||
      returned != 1)
    return false;
  *value = byte;
  return true;
}

bool PortWrite(WORD port, BYTE value) {
  PortWriteRequest request{port, 0, 1, 0, value, 0};
  DWORD returned = 0;
  return DeviceIoControl(MainDriver(), QUILBRAX_FN_WRITE_PORT, &request, sizeof request, nullptr, 0, &returned,
                         nullptr) != FALSE;
}

// The lock lives until the return, so it covers both the index write and the data read. Without
// the lock no port is touched, and a failed index write stops the read, which would otherwise give
// the byte of some earlier index.
int PortReadByte(WORD index_port, BYTE index, WORD data_port) {
  NamedMutexLock lock(kCmosPortsMutexName, kCmosPortsWaitMs);
  BYTE value;
  if (!lock.held() || !PortWrite(index_port, index) || !PortRead(data_port, &value)) return -1;
  return value;
}

int PortWriteByte(WORD index_port, BYTE index, WORD data_port, BYTE value) {
  NamedMutexLock lock(kCmosPortsMutexName, kCmosPortsWaitMs);
  return lock.held() && PortWrite(index_port, index) && PortWrite(data_port, value) ? 1 : 0;
}

// The byte starts at 0 because CallBiosCmosService passes it in EBX for a read as well.
int ServiceRead(WORD index) {
  BYTE value = 0;
  return CallBiosCmosService(0, &value, index) ? value : -1;
}

int NtWrite(DWORD code, BYTE value, WORD index) {
  if (MainDriver() == INVALID_HANDLE_VALUE) return 0;
  NvramWriteRequest request{index, 0, value};
  DWORD returned = 0;
  return DeviceIoControl(MainDriver(), code, &request, sizeof request, nullptr, 0, &returned, nullptr) ? 1 : 0;
}

// May return fewer bytes than asked, so callers compare the answer with the count they need. A
// returned size above `count` is treated as a failure.
DWORD NtRead(DWORD code, DWORD first, DWORD count, BYTE* buffer) {
  if (MainDriver() == INVALID_HANDLE_VALUE || buffer == nullptr || count == 0) return 0;
  ByteRangeRequest request{first, count};
  DWORD returned = 0;
  if (!DeviceIoControl(MainDriver(), code, &request, sizeof request, buffer, count, &returned, nullptr)) return 0;
  return returned <= count ? returned : 0;
}

}  // namespace

// CmosAccess objects already built keep their back end; the next one built probes again.
void ResetCmosChoice() { g_choice = Choice{}; }

CmosAccess::CmosAccess() {
  window_count_ = 4;
  if (!g_choice.probed) {
    BYTE value = 0;
    // The probe is a plain read of index 10h, so it changes nothing in CMOS.
    g_choice.service = CallBiosCmosService(0, &value, 0x10) != 0;
    // Called for its side effect: it settles the base now if the system id can already be read.
    if (g_choice.service) ExtendedBase();
    g_choice.probed = true;
  }
  DWORD platform = PlatformValue();
  if (platform == kPlatform9x)
    back_end_ = g_choice.service ? CmosBackEnd::kBiosService : CmosBackEnd::kPorts;
  else if (platform == kPlatformNt)
    back_end_ = g_choice.service ? CmosBackEnd::kBiosService : CmosBackEnd::kNtDriver;
  else
    back_end_ = CmosBackEnd::kNone;
}

int CmosAccess::Read(int index) {
  // Rejected before the casts below, which would fold 10000h onto index 0.
  if (index < 0 || index > 0xFFFF) return -1;
  switch (back_end_) {
    case CmosBackEnd::kBiosService:
      return ServiceRead(static_cast<WORD>(index));
    case CmosBackEnd::kPorts:
      return index < 0x80 ? PortReadByte(kStandardIndexPort, static_cast<BYTE>(index), kStandardDataPort) : -1;
    case CmosBackEnd::kNtDriver: {
      BYTE value;
      return ReadCmosNt(static_cast<DWORD>(index), 1, &value) == 1 ? value : -1;
    }
    default:
      return -1;
  }
}

int CmosAccess::ReadExtended(int index) {
  if (index < 0 || index > 0xFFFF) return -1;
  switch (back_end_) {
    case CmosBackEnd::kBiosService:
      // Through the service both banks share one index space, the extended one starting at the
      // base: with base 64, extended index 10h is service index 80.
      return ServiceRead(static_cast<WORD>(ExtendedBase() + index));
    case CmosBackEnd::kPorts:
      // The window shows four bytes at a time: the quotient selects the group and the remainder
      // the data port. Index 5Eh (94) writes 23 to port 820h and reads port 802h. The group must
      // fit a byte, so 1023 is the highest index reachable this way.
      if (index / window_count_ > 0xFF) return -1;
      return PortReadByte(kWindowPort, static_cast<BYTE>(index / window_count_),
                          static_cast<WORD>(kWindowData + index % window_count_));
    case CmosBackEnd::kNtDriver: {
      BYTE value;
      return ReadExtendedCmosNt(static_cast<DWORD>(index), 1, &value) == 1 ? value : -1;
    }
    default:
      return -1;
  }
}

int CmosAccess::Write(int index, BYTE value) {
  if (index < 0 || index > 0xFFFF) return 0;
  switch (back_end_) {
    case CmosBackEnd::kBiosService:
      return CallBiosCmosService(1, &value, static_cast<WORD>(index));
    case CmosBackEnd::kPorts:
      return index < 0x80 ? PortWriteByte(kStandardIndexPort, static_cast<BYTE>(index), kStandardDataPort, value) : 0;
    case CmosBackEnd::kNtDriver:
      return WriteCmosNt(value, static_cast<WORD>(index));
    default:
      return 0;
  }
}

int CmosAccess::WriteExtended(int index, BYTE value) {
  if (index < 0 || index > 0xFFFF) return 0;
  switch (back_end_) {
    case CmosBackEnd::kBiosService:
      return CallBiosCmosService(1, &value, static_cast<WORD>(ExtendedBase() + index));
    case CmosBackEnd::kPorts:
      // The shift and the mask match the division by four in ReadExtended; both must change
      // together or writes land on other bytes than reads.
      if ((index >> 2) > 0xFF) return 0;
      return PortWriteByte(kWindowPort, static_cast<BYTE>(index >> 2), static_cast<WORD>(kWindowData + (index & 3)),
                           value);
    case CmosBackEnd::kNtDriver:
      return WriteExtendedCmosNt(value, static_cast<WORD>(index));
    default:
      return 0;
  }
}

bool CmosAccess::UpdateExtendedCmosChecksum() {
  WORD sum = 0;
  // These are 78 bytes, at most 19890 in sum, so the 16-bit total cannot wrap. The checksum bytes
  // themselves lie outside the range.
  for (int index = 0x10; index <= 0x5D; ++index) {
    int value = ReadExtended(index);
    if (value < 0) return false;
    sum = static_cast<WORD>(sum + value);
  }
  bool high = WriteExtended(0x5E, HIBYTE(sum)) != 0;
  // Tried even when the high byte failed, so a false result can leave one of the two bytes
  // updated.
  bool low = WriteExtended(0x5F, LOBYTE(sum)) != 0;
  return high && low;
}

int CallBiosCmosService(int operation, BYTE* value, WORD index) {
  if (value == nullptr) return 0;
  // BH carries the operation and BL the byte: writing 5Ah gives EBX 015Ah.
  DWORD ebx = (static_cast<DWORD>(operation & 0xFF) << 8) | *value;
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock in{}, out{};
    in.eax = 0xE823, in.ebx = ebx, in.ecx = index;
    if (!CallInt15Vxd(&in, &out) || (out.eflags & kCarryFlag)) return 0;
    *value = static_cast<BYTE>(out.eax);
    return 1;
  }
  if (PlatformValue() == kPlatformNt && MainDriver() != INVALID_HANDLE_VALUE) {
    Bios32CallBlock in{}, out{};
    in.eax = 0xE823, in.ebx = ebx, in.ecx = index;
    if (!CallInt15Nt(&in, &out)) {
      // Clears whatever the failed INT 15h call left before the BIOS32 route fills the same block.
      out = {};
      if (!CallBios32Nt(&in, &out)) return 0;
    }
    *value = static_cast<BYTE>(out.eax);
    return 1;
  }
  return 0;
}

int ReadCmosViaBios(int index) {
  if (index < 0 || index > 0xFFFF) return -1;
  return ServiceRead(static_cast<WORD>(index));
}

DWORD ReadCmosNt(DWORD first, DWORD count, BYTE* buffer) { return NtRead(IOCTL_QUILBRAX_READ_CMOS, first, count, buffer); }

DWORD ReadExtendedCmosNt(DWORD first, DWORD count, BYTE* buffer) {
  return NtRead(IOCTL_QUILBRAX_READ_NVRAM, first, count, buffer);
}

int WriteCmosNt(BYTE value, WORD index) { return NtWrite(IOCTL_QUILBRAX_WRITE_CMOS, value, index); }

int WriteExtendedCmosNt(BYTE value, WORD index) { return NtWrite(IOCTL_QUILBRAX_WRITE_NVRAM, value, index); }

BYTE GetExtendedCmosBase() {
  // Stays 0, and so leads to 128, when no id is delivered.
  WORD id = 0;
  GetSystemId(nullptr, nullptr, &id);
  switch (id) {
    case 772:
    case 776:
    case 780:
    case 852:
    case 904:
      return 64;
    default:
      return 128;
  }
}
