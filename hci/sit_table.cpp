/*
 * Finds the BIOS information table in physical memory through the main driver, copies its items
 * into this process and answers lookups from that copy. The first CSitTable loads the copy, later
 * ones add a reference, and the last to close frees it. The named mutex is held just while a
 * holder opens or closes; lookups run without it, because the holder's own reference keeps the
 * copy in place. A failed load leaves the copy empty, and lookups then report the item as absent.
 */
#include "sit_table.h"

#include <cstring>
#include <new>

#include "firmware_calls.h"
#include "platform_version.h"
#include "quilbrax_protocol.h"

using namespace quilbrax;

namespace {

constexpr char kSignature[4] = {'!', 'S', 'I', 'T'};
constexpr DWORD kBlock = 0x10000;
constexpr DWORD kFirstMegabyte = 0x100000;

// The process's copy; changed only while "SIT OBJECT" is held.
struct Copy {
  BYTE* bytes = nullptr;
  DWORD size = 0;
  LONG references = 0;
};
Copy g_copy;

void FreeCopy() {
  delete[] g_copy.bytes;
  g_copy.bytes = nullptr;
  g_copy.size = 0;
}

bool ReadPhysical(DWORD address, DWORD length, void* buffer) {
  return ReadPhysicalMemory(address, length, buffer) == length;
}

void LoadCopy() {
  FreeCopy();
  DWORD address = 0;
  if (!GetSitAddress(&address)) return;
  // Segment times 16 plus offset: 0xF0001234 gives 0xF0000 + 0x1234 = 0xF1234, whose 64 KB block
  // ends at 0x100000.
  const DWORD start = DWORD{HIWORD(address)} * 16 + LOWORD(address);
  char signature[4];
  if (!ReadPhysical(start, sizeof signature, signature) || std::memcmp(signature, kSignature, 4) != 0) return;
  // Without its ending item the list would run on through whatever follows
  // it; the table lies in one 64 KB block of the first megabyte.
  DWORD limit = (start & ~(kBlock - 1)) + kBlock;
  if (limit > kFirstMegabyte) limit = kFirstMegabyte;
  // The measured size takes in the ending type byte, so the copy carries its own end mark and a
  // table without items measures 1. A size of 0 means a failed read or no end before the limit.
  const DWORD size = sit::MeasureItems(start + 4, limit, [](DWORD at, BYTE header[2]) {
    return ReadPhysical(at, 2, header);
  });
  if (size == 0) return;
  BYTE* bytes = new (std::nothrow) BYTE[size];
  if (bytes == nullptr) return;
  if (!ReadPhysical(start + 4, size, bytes)) {
    delete[] bytes;
    return;
  }
  g_copy.bytes = bytes;
  g_copy.size = size;
}

int CopyItem(std::span<const BYTE> list, BYTE type, void* buffer, BYTE* length) {
  if (length == nullptr) return 0;
  // The room is read before *length is overwritten with the item's size, so a caller with a null
  // or short buffer still learns how much it needs.
  const BYTE room = *length;
  sit::Item item = sit::FindItem(list, type);
  *length = static_cast<BYTE>(item.data.size());
  if (!item.found || buffer == nullptr || room < item.data.size()) return 0;
  std::memcpy(buffer, item.data.data(), item.data.size());
  return 1;
}

}  // namespace

int GetSitAddress(DWORD* address) {
  if (address == nullptr || MainDriver() == INVALID_HANDLE_VALUE) return 0;
  const bool nt = PlatformValue() == kPlatformNt;
  if (!nt && PlatformValue() != kPlatform9x) return 0;
  DWORD value = 0, returned = 0;
  // Both answers become segment high, offset low. On NT, 0xF1234 turns into segment 0xF000 and
  // offset 0x1234; on 9x the two halves are swapped.
  const DWORD code = nt ? IOCTL_QUILBRAX_GET_SIT_ADDRESS : QUILBRAX_FN_GET_SIT_POINTER;
  if (!DeviceIoControl(MainDriver(), code, nullptr, 0, &value, sizeof value, &returned, nullptr) ||
      returned != sizeof value)
    return 0;
  // 9x: the driver answers (BX << 16) | ES; NT: the physical address.
  *address = nt ? ((value & 0xF0000) >> 4) << 16 | (value & 0xFFFF) : (value << 16) | (value >> 16);
  return 1;
}

CSitTable::CSitTable() {
  mutex_ = CreateMutexA(nullptr, FALSE, kSitMutexName);
  // Without the mutex the count cannot be kept: no reference, every item absent.
  if (mutex_ == nullptr) return;
  if (WaitForSingleObject(mutex_, INFINITE) == WAIT_FAILED) {
    CloseHandle(mutex_);
    mutex_ = nullptr;
    return;
  }
  // A failed load is counted too, so it is not tried again until the count has gone back to 0.
  if (g_copy.references == 0) LoadCopy();
  ++g_copy.references;
  ReleaseMutex(mutex_);
}

CSitTable::~CSitTable() {
  if (mutex_ == nullptr) return;
  WaitForSingleObject(mutex_, INFINITE);
  if (--g_copy.references == 0) FreeCopy();
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

int CSitTable::GetItem(BYTE type, void* buffer, BYTE* length) const {
  if (mutex_ == nullptr || g_copy.bytes == nullptr) {
    if (length != nullptr) *length = 0;
    return 0;
  }
  return CopyItem({g_copy.bytes, g_copy.size}, type, buffer, length);
}

int CSitTable::GetItemByte(BYTE type, BYTE n, BYTE* value) const {
  if (value == nullptr || n < 2) return 0;
  BYTE length = 0;
  GetItem(type, nullptr, &length);
  // Byte n is data byte n - 2, so the item needs n - 1 data bytes: n = 52 needs 51 and reads
  // data[50].
  if (length == 0 || length < n - 1) return 0;
  BYTE data[255];
  if (!GetItem(type, data, &length)) return 0;
  *value = data[n - 2];
  return 1;
}

int CSitTable::GetItemFromCopy(const BYTE* list, DWORD list_size, BYTE type, void* buffer, BYTE* length) {
  if (list == nullptr) list_size = 0;
  return CopyItem({list, list_size}, type, buffer, length);
}

int GetSitFlagState() {
  CSitTable table;
  BYTE byte = 0;
  if (!table.GetItemByte(7, 52, &byte)) return 1;
  return (byte & 1) ? 2 : 3;
}
