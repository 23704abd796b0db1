// The SMBIOS structure table: its 2.x entry point found in the BIOS area,
// the table copied once per process with an index of its structures, and
// the structures, strings and version served from the copy. Readers hold a
// CSmbiosTable while they read; the shut-down's request frees the copy once
// the last holder let go.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

// The header every structure starts with.
#pragma pack(push, 1)
struct SmbiosHeader {
  BYTE type;
  BYTE length;  // of the formatted area, the header included
  WORD handle;
};
#pragma pack(pop)
static_assert(sizeof(SmbiosHeader) == 4);
static_assert(offsetof(SmbiosHeader, handle) == 2);

// One structure of the copy: its formatted area lies whole inside the copy,
// its string set runs at most to the copy's end.
class SmbiosStructure {
 public:
  SmbiosStructure(std::span<const BYTE> formatted, std::span<const BYTE> strings)
      : formatted_(formatted), strings_(strings) {}

  BYTE Type() const { return Header().type; }
  BYTE Length() const { return Header().length; }
  WORD Handle() const { return Header().handle; }
  SmbiosHeader Header() const {
    SmbiosHeader header;
    std::memcpy(&header, formatted_.data(), sizeof header);
    return header;
  }
  std::span<const BYTE> Formatted() const { return formatted_; }
  std::span<const BYTE> Strings() const { return strings_; }
  // A byte or word of the formatted area; false past its length.
  bool Byte(std::size_t offset, BYTE& value) const;
  bool Word(std::size_t offset, WORD& value) const;

 private:
  std::span<const BYTE> formatted_;
  std::span<const BYTE> strings_;
};

class CSmbiosTable {
 public:
  explicit CSmbiosTable(bool acquire = true);
  ~CSmbiosTable();
  CSmbiosTable(const CSmbiosTable&) = delete;
  CSmbiosTable& operator=(const CSmbiosTable&) = delete;

  bool Acquire();
  bool Release();
  // The shut-down's request: the copy goes now, or when its last holder lets go.
  static void RequestRelease();
  // Forgets the table and its entry point (the main driver changed): freed
  // now unless a holder still reads it, and searched for again.
  static void Forget();

  bool IsPresent();
  bool IsVersionAtLeast(BYTE major, BYTE minor);
  // The instance-th structure (from 0) of the type in table order, or NULL.
  const SmbiosStructure* FindStructure(BYTE type, int instance) const;
  // The first structure with the handle; NULL for FFFFh.
  const SmbiosStructure* FindByHandle(WORD handle) const;
  // String n (from 1) of the structure's set; "" for 0, for a number past
  // its last string and for no structure.
  static std::string GetString(const SmbiosStructure* structure, BYTE n);
  // The string whose number is the structure's byte at `offset`.
  static std::string GetStringAt(const SmbiosStructure* structure, std::size_t offset);

 private:
  LONG count_ = 0;
};

// The walkers over bytes in hand, bounded by their spans.
namespace smbios {

inline constexpr std::size_t kEntryCopySize = 31;

// The entry point's fields that the reader uses.
struct EntryPoint {
  BYTE length = 0;  // 30 is taken as 31
  BYTE major = 0, minor = 0;
  WORD max_structure_size = 0;
  WORD table_length = 0;
  DWORD table_address = 0;
  WORD structures = 0;
};

// The bytes a candidate at the start of `bytes` needs in hand: its length
// (30 taken as 31), or 0 when it is none ("_SM_" and a length of at least 30).
std::size_t EntryPointLength(std::span<const BYTE> bytes);

// Checks a candidate held whole: both checksums, "_DMI_", and room for the
// table in count x maximum size.
bool ValidateEntryPoint(std::span<const BYTE> candidate, EntryPoint& entry);

// The structures of a table: at most `count`, never past the table's end,
// stopping at type D0h; a structure whose formatted area runs past the end
// ends the index before it.
std::vector<SmbiosStructure> BuildIndex(std::span<const BYTE> table, std::size_t count);

}  // namespace smbios
