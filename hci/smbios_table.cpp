/*
 * Loads one process-wide SMBIOS table on first demand, counts the objects using it and answers
 * lookups from its index. Acquire or IsPresent calls Load, which takes the entry point from
 * FindEntryPoint, copies the table and indexes it. The outcome, found or absent, stays in the
 * shared state until Forget or a release resets it. A CSmbiosTable counts its own nested acquires
 * but adds only one user to the process. The finders take no lock, so their caller must hold an
 * acquired object for as long as it uses the pointers.
 */
#include "smbios_table.h"

#include <algorithm>
#include <cstring>

#include "firmware_calls.h"

namespace {

constexpr DWORD kAreaStart = 0xF0000;
constexpr DWORD kAreaEnd = 0x100000;
constexpr DWORD kScanBlock = 1024;
constexpr std::size_t kLongestEntryPoint = 255;

enum SmbiosState { kNotRead = 0, kAbsent = 1, kLoaded = 2, kReleasePending = 3 };

// The process's table; state, users, loading and freeing change only inside
// the critical section.
struct Process {
  Process() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  int state = kNotRead;
  LONG users = 0;
  BYTE entry[smbios::kEntryCopySize] = {};
  smbios::EntryPoint fields;  // of the entry point copied
  DWORD entry_address = 0;  // kept across a release
  // The spans in index point into this buffer, so it must not be resized or replaced while index
  // has entries.
  std::vector<BYTE> copy;
  std::vector<SmbiosStructure> index;
};

Process& TheProcess() {
  static Process* process = new Process;  // lives to the process's end, past every static holder
  return *process;
}

// The process's table with its critical section held for a scope.
struct Inside {
  Inside() : p(TheProcess()) { EnterCriticalSection(&p.lock); }
  ~Inside() { LeaveCriticalSection(&p.lock); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  Process& p;
};

bool Loaded(const Process& p) { return p.state == kLoaded || p.state == kReleasePending; }

// Validates the candidate at `address` with `in_hand` bytes of it already
// read; reads the whole length first when they are fewer.
bool TryEntryPoint(DWORD address, std::span<const BYTE> in_hand, smbios::EntryPoint& entry) {
  const std::size_t length = smbios::EntryPointLength(in_hand);
  if (length == 0) return false;
  BYTE whole[kLongestEntryPoint + 1];
  // A candidate near a block's end is read again by address: at offset 1008 of a full block only
  // 16 bytes are in hand, and at least 31 are needed.
  if (in_hand.size() < length) {
    if (ReadPhysicalMemory(address, static_cast<DWORD>(length), whole) != length) return false;
    in_hand = {whole, length};
  }
  if (!smbios::ValidateEntryPoint(in_hand.first(length), entry)) return false;
  Process& p = TheProcess();
  std::memset(p.entry, 0, sizeof p.entry);
  std::memcpy(p.entry, in_hand.data(), std::min(length, sizeof p.entry));
  p.fields = entry;
  return true;
}

bool FindEntryPoint(Process& p, smbios::EntryPoint& entry) {
  if (p.entry_address != 0) {
    // The remembered entry point spares the scan.
    const std::size_t length = std::max<std::size_t>(smbios::kEntryCopySize, p.fields.length);
    BYTE bytes[kLongestEntryPoint + 1];
    if (ReadPhysicalMemory(p.entry_address, static_cast<DWORD>(length), bytes) == length &&
        TryEntryPoint(p.entry_address, {bytes, length}, entry))
      return true;
    p.entry_address = 0;
  }
  // One static buffer is enough, because Load is called with the critical section held.
  static BYTE block[kScanBlock];
  for (DWORD base = kAreaStart; base < kAreaEnd; base += kScanBlock) {
    const DWORD read = ReadPhysicalMemory(base, kScanBlock, block);
    if (read == 0 || read > kScanBlock) continue;
    for (DWORD at = 0; at + 4 <= read; at += 16) {
      if (std::memcmp(block + at, "_SM_", 4) != 0) continue;
      if (TryEntryPoint(base + at, {block + at, read - at}, entry)) {
        p.entry_address = base + at;
        return true;
      }
    }
  }
  return false;
}

void Load(Process& p) {
  smbios::EntryPoint entry;
  // Set first, so that each early return below leaves the table absent and later calls skip the
  // scan until Forget.
  p.state = kAbsent;
  if (!FindEntryPoint(p, entry)) return;
  if (entry.table_length == 0 || entry.table_address == 0 || entry.structures == 0) return;
  std::vector<BYTE> copy(entry.table_length);
  if (ReadPhysicalMemory(entry.table_address, entry.table_length, copy.data()) != entry.table_length) return;
  p.copy = std::move(copy);
  p.index = smbios::BuildIndex(p.copy, entry.structures);
  p.state = kLoaded;
}

// Keeps entry_address, so the next Load tries that address before scanning. Pointers handed out by
// the finders dangle after this.
void Free(Process& p) {
  p.state = kNotRead;
  p.index = {};
  p.copy = {};
  std::memset(p.entry, 0, sizeof p.entry);
  p.fields = {};
}

}  // namespace

CSmbiosTable::CSmbiosTable(bool acquire) {
  if (acquire) Acquire();
}

CSmbiosTable::~CSmbiosTable() {
  if (count_ >= 1) {
    // However many acquires are open, the object is one user, so a single Release from 1 gives it
    // up.
    count_ = 1;
    Release();
  }
}

bool CSmbiosTable::Acquire() {
  if (count_ == 0) {
    Inside inside;
    if (inside.p.state == kNotRead) Load(inside.p);
    ++inside.p.users;
  }
  // With an absent table count_ stays 0, so a later Release on this object returns false.
  if (!Loaded(TheProcess())) return false;
  ++count_;
  return true;
}

bool CSmbiosTable::Release() {
  if (count_ < 1) return false;
  if (--count_ == 0) {
    Inside inside;
    // Without a pending request the copy stays loaded at 0 users, ready for the next Acquire.
    if (--inside.p.users == 0 && inside.p.state == kReleasePending) Free(inside.p);
  }
  return true;
}

void CSmbiosTable::RequestRelease() {
  Inside inside;
  Process& p = inside.p;
  if (p.state == kLoaded) p.state = kReleasePending;
  if (p.users == 0 && p.state == kReleasePending) Free(p);
}

void CSmbiosTable::Forget() {
  Inside inside;
  Process& p = inside.p;
  p.entry_address = 0;
  // An absent table has no holders: only the users its searches counted.
  if (p.state == kAbsent) p.state = kNotRead, p.users = 0;
  // Present holders go on reading the old copy, and an Acquire made before the last of them leaves
  // joins it.
  if (p.state == kLoaded) p.state = kReleasePending;
  if (p.users == 0 && p.state == kReleasePending) Free(p);
}

bool CSmbiosTable::IsPresent() {
  Inside inside;
  if (inside.p.state == kNotRead) Load(inside.p);
  return Loaded(inside.p);
}

bool CSmbiosTable::IsVersionAtLeast(BYTE major, BYTE minor) {
  if (!IsPresent()) return false;
  const Process& p = TheProcess();
  // Against a 2.4 table, a request for 2.1 passes on the minor number and one for 3.0 fails on the
  // major.
  return major < p.fields.major || (major == p.fields.major && minor <= p.fields.minor);
}

const SmbiosStructure* CSmbiosTable::FindStructure(BYTE type, int instance) const {
  const Process& p = TheProcess();
  if (!Loaded(p) || instance < 0) return nullptr;
  for (const SmbiosStructure& s : p.index) {
    // instance drops only on a type match: for instance 1 the first match takes it to 0 and the
    // second is returned.
    if (s.Type() == type && instance-- == 0) return &s;
  }
  return nullptr;
}

const SmbiosStructure* CSmbiosTable::FindByHandle(WORD handle) const {
  const Process& p = TheProcess();
  if (!Loaded(p) || handle == 0xFFFF) return nullptr;
  for (const SmbiosStructure& s : p.index) {
    if (s.Handle() == handle) return &s;
  }
  return nullptr;
}
