// The SMBIOS walkers over bytes in hand: no platform calls, so that the
// fuzz target runs them alone.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "smbios_table.h"

namespace {

constexpr BYTE kEndOfIndexType = 0xD0;

// The SMBIOS 2.x entry point, as the standard lays it out.
#pragma pack(push, 1)
struct EntryPointLayout {
  char anchor[4];  // "_SM_"
  BYTE checksum;
  BYTE length;
  BYTE major;
  BYTE minor;
  WORD max_structure_size;
  BYTE revision;
  BYTE formatted_area[5];
  char intermediate_anchor[5];  // "_DMI_"
  BYTE intermediate_checksum;
  WORD table_length;
  DWORD table_address;
  WORD structures;
  BYTE bcd_revision;
};
#pragma pack(pop)
// Depends on the packing: tail padding would make the size 32, and the copy in ValidateEntryPoint
// would then read one byte past a 31-byte entry point.
static_assert(sizeof(EntryPointLayout) == smbios::kEntryCopySize);
static_assert(offsetof(EntryPointLayout, length) == 5);
static_assert(offsetof(EntryPointLayout, major) == 6);
static_assert(offsetof(EntryPointLayout, max_structure_size) == 8);
static_assert(offsetof(EntryPointLayout, intermediate_anchor) == 16);
static_assert(offsetof(EntryPointLayout, table_length) == 22);
static_assert(offsetof(EntryPointLayout, table_address) == 24);
static_assert(offsetof(EntryPointLayout, structures) == 28);
// Runs from "_DMI_" at offset 16 through bcd_revision at offset 30: 5 + 1 + 2 + 4 + 2 + 1 bytes.
constexpr std::size_t kIntermediateLength = 15;

WORD WordAt(std::span<const BYTE> b, std::size_t at) { return static_cast<WORD>(b[at] | b[at + 1] << 8); }

// Adds modulo 256. A range whose checksum byte is right sums to 0, as 0xF0 and 0x10 do.
BYTE Sum(std::span<const BYTE> bytes) {
  BYTE sum = 0;
  for (BYTE b : bytes) sum = static_cast<BYTE>(sum + b);
  return sum;
}

}  // namespace

bool SmbiosStructure::Byte(std::size_t offset, BYTE& value) const {
  if (offset >= formatted_.size()) return false;
  value = formatted_[offset];
  return true;
}

bool SmbiosStructure::Word(std::size_t offset, WORD& value) const {
  // In a 20-byte area the last readable word is at 18; at 19 its high byte would lie outside.
  // value is untouched on failure.
  if (offset + 2 > formatted_.size()) return false;
  value = WordAt(formatted_, offset);
  return true;
}

namespace smbios {

std::size_t EntryPointLength(std::span<const BYTE> bytes) {
  // Six bytes must be in hand before byte 5, the declared length, can be read.
  if (bytes.size() < 6 || std::memcmp(bytes.data(), "_SM_", 4) != 0 || bytes[5] < 30) return 0;
  return bytes[5] == 30 ? 31 : bytes[5];
}

bool ValidateEntryPoint(std::span<const BYTE> c, EntryPoint& entry) {
  const std::size_t length = EntryPointLength(c);
  if (length == 0 || c.size() < length) return false;
  EntryPointLayout e;
  // EntryPointLength returns at least 31 for a candidate, so the whole layout is in hand.
  std::memcpy(&e, c.data(), sizeof e);
  const std::size_t intermediate = offsetof(EntryPointLayout, intermediate_anchor);
  if (Sum(c.first(length)) != 0) return false;
  if (std::memcmp(e.intermediate_anchor, "_DMI_", 5) != 0 || Sum(c.subspan(intermediate, kIntermediateLength)) != 0)
    return false;
  entry.length = static_cast<BYTE>(length);
  entry.major = e.major;
  entry.minor = e.minor;
  entry.max_structure_size = e.max_structure_size;
  entry.table_length = e.table_length;
  entry.table_address = e.table_address;
  entry.structures = e.structures;
  // 40 structures of at most 100 bytes leave room for a table of up to 4000 bytes. The DWORD keeps
  // the product of two large WORDs from overflowing an int. entry is already filled when this test
  // fails, so callers must go by the result.
  return DWORD{entry.structures} * entry.max_structure_size >= entry.table_length;
}

std::vector<SmbiosStructure> BuildIndex(std::span<const BYTE> table, std::size_t count) {
  std::vector<SmbiosStructure> index;
  std::size_t at = 0;
  // at never passes table.size(), so the subtraction cannot wrap.
  while (index.size() < count && table.size() - at >= sizeof(SmbiosHeader)) {
    const std::size_t length = table[at + 1];
    if (table[at] == kEndOfIndexType) break;
    // A formatted area that runs past the table (or is shorter than its
    // header) is no structure: the index ends before it.
    if (length < sizeof(SmbiosHeader) || length > table.size() - at) break;
    // The search for the closing pair of zeros starts right behind the formatted area. With length
    // 4 followed by "AB" and two zeros, end stops at at + 6 and becomes at + 8, so the string set
    // spans 4 bytes. Without a pair, end is cut to the table's size and the structure is still
    // indexed.
    std::size_t end = at + length;
    while (end + 1 < table.size() && !(table[end] == 0 && table[end + 1] == 0)) ++end;
    end = std::min(end + 2, table.size());
    index.emplace_back(table.subspan(at, length), table.subspan(at + length, end - at - length));
    at = end;
  }
  return index;
}

}  // namespace smbios

std::string CSmbiosTable::GetString(const SmbiosStructure* structure, BYTE n) {
  if (structure == nullptr || n == 0) return {};
  std::span<const BYTE> set = structure->Strings();
  std::size_t at = 0;
  // number cannot wrap round, because it reaches n, at most 255, first.
  for (BYTE number = 1;; ++number) {
    const BYTE* start = set.data() + at;
    const std::size_t left = set.size() - at;
    if (left == 0) return {};
    // Bounded by the bytes left, so a last string without its zero is returned up to the set's
    // end.
    const std::size_t length = strnlen(reinterpret_cast<const char*>(start), left);
    // In the set "AB", 0, "CD", 0, 0 the number 2 starts at offset 3 and gives "CD"; 3 lands on
    // the final zero and gives an empty string.
    if (number == n) return std::string(reinterpret_cast<const char*>(start), length);
    // An empty string is the end of the set: a higher number names nothing.
    if (length == 0 || length + 1 >= left) return {};
    at += length + 1;
  }
}

std::string CSmbiosTable::GetStringAt(const SmbiosStructure* structure, std::size_t offset) {
  BYTE n = 0;
  // A structure too short to have the field gives an empty string, so callers need not check its
  // length.
  if (structure == nullptr || !structure->Byte(offset, n)) return {};
  return GetString(structure, n);
}
