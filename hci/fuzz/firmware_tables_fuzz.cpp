// libFuzzer target: the information table and SMBIOS walkers on arbitrary
// bytes, each over a buffer of exactly its size so that a read past it is
// seen. The input is read as an item list (the item of the type its last
// byte names, and that item's data as a nested list), as an item area walked
// header by header, as an entry point and as a structure table (at most as
// many structures as its first two bytes say) whose structures are read
// byte by byte and by string number.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sit_table.h"
#include "smbios_table.h"

namespace {

void Sit(const std::vector<BYTE>& bytes, BYTE type) {
  sit::Item item = sit::FindItem(bytes, type);
  if (item.found) {
    std::vector<BYTE> nested(item.data.begin(), item.data.end());
    sit::FindItem(nested, 1);
  }
  sit::MeasureItems(0, static_cast<DWORD>(bytes.size()), [&](DWORD at, BYTE header[2]) {
    if (at > bytes.size() || bytes.size() - at < 2) return false;
    std::memcpy(header, bytes.data() + at, 2);
    return true;
  });
}

void Smbios(const std::vector<BYTE>& bytes, std::size_t count) {
  smbios::EntryPoint entry;
  if (smbios::EntryPointLength(bytes) <= bytes.size()) smbios::ValidateEntryPoint(bytes, entry);
  for (const SmbiosStructure& s : smbios::BuildIndex(bytes, count)) {
    BYTE byte;
    WORD word;
    for (std::size_t at = 0; at <= s.Length(); ++at) {
      s.Byte(at, byte);
      s.Word(at, word);
    }
    for (BYTE n : {0, 1, 2, 3, 4, 255}) CSmbiosTable::GetString(&s, n);
    CSmbiosTable::GetStringAt(&s, 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<BYTE> bytes(data, data + size);
  Sit(bytes, size == 0 ? 0 : data[size - 1]);
  Smbios(bytes, size < 2 ? 0 : (data[0] | data[1] << 8));
  return 0;
}
