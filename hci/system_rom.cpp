/*
 * Reads what the system ROM and the adapter ROMs say about themselves and serves it as two request
 * records. The system ROM's date and version come from SMBIOS 2.1 or later when it has a BIOS
 * structure, otherwise from fixed physical addresses, and are fetched anew at each call.
 * COptionRom::Select scans the adapter area for the index-th image and fills the object from its
 * header, its PCI data and the first date in its bytes. Its getters each run Select again, so a
 * call to one costs a scan and replaces what the object held.
 */
#include "system_rom.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware_calls.h"
#include "smbios_table.h"
#include "utilities.h"

namespace {

constexpr DWORD kRomDate = 0xFFFF5;
constexpr DWORD kBiosDataArea = 0x400, kBiosDataAreaSize = 0x100;
constexpr DWORD kAdapterArea = 0xC0000, kAdapterAreaEnd = 0xE0000;
constexpr DWORD kScanStep = 2048;
constexpr DWORD kRomUnit = 512;
constexpr WORD kRomSignature = 0xAA55;
// 26 header bytes are just enough to include the word at 0x18, the offset of the PCI data.
constexpr DWORD kHeaderBytes = 26, kPciDataBytes = 24;

constexpr HciField kRomFields[] = {
    HCI_FIELD(HciSystemRomInfo, bios_date),    HCI_FIELD(HciSystemRomInfo, byte_e6),
    HCI_FIELD(HciSystemRomInfo, byte_e4),      HCI_FIELD(HciSystemRomInfo, byte_e7),
    HCI_FIELD(HciSystemRomInfo, bios_version), HCI_FIELD(HciSystemRomInfo, bios_data_area),
};
constexpr HciRecordLayout kRomLayout(kRomFields, sizeof(HciSystemRomInfo));

constexpr HciField kOptionFields[] = {
    HCI_FIELD(HciOptionRomInfo, address),
    HCI_FIELD(HciOptionRomInfo, size),
    HCI_FIELD(HciOptionRomInfo, vendor),
    HCI_FIELD(HciOptionRomInfo, revision),
    {offsetof(HciOptionRomInfo, year), 7},  // the seven date bytes together
};
constexpr HciRecordLayout kOptionLayout(kOptionFields, sizeof(HciOptionRomInfo));

// Physical bytes read in pieces that never cross a 64 KB block, as the
// Windows 9x path needs them; true when every byte was read.
bool ReadWhole(DWORD address, DWORD length, void* buffer) {
  auto* out = static_cast<BYTE*>(buffer);
  while (length > 0) {
    // The distance to the next 64 KB boundary caps the piece: 0x1000 bytes from 0xCF800 are read
    // as 0x800 and 0x800.
    const DWORD piece = std::min(length, 0x10000 - (address & 0xFFFF));
    if (ReadPhysicalMemory(address, piece, out) != piece) return false;
    address += piece, out += piece, length -= piece;
  }
  return true;
}

// A failed read gives 0, which callers cannot tell from a ROM byte of 0.
BYTE RomByte(DWORD address) {
  BYTE value = 0;
  return ReadPhysicalMemory(address, 1, &value) == 1 ? value : 0;
}

WORD Word(const BYTE* bytes) { return static_cast<WORD>(bytes[0] | bytes[1] << 8); }

std::string WithFourDigitYear(const std::string& mmddyy, int pivot) {
  // Six characters are the least for which the year position, 6, lies within the text or on its
  // end.
  if (mmddyy.size() < 6) return mmddyy;
  const int yy = std::atoi(mmddyy.c_str() + 6);
  char text[32];
  // Keeps "mm/dd/" and rewrites the year: with pivot 82, "03/15/99" becomes "03/15/1999" and
  // "01/02/05" becomes "01/02/2005".
  std::snprintf(text, sizeof text, "%.6s%04d", mmddyy.c_str(), yy + (yy < pivot ? 2000 : 1900));
  return text;
}

void PutText(std::span<uint8_t> field, const std::string& text) {
  std::memset(field.data(), 0, field.size());
  // The last byte stays 0 as terminator. The field must not be empty, or size() - 1 would wrap.
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size() - 1));
}

// One number as "%hd" reads it (at most `width` characters after blanks when
// width is given): blanks, a sign, digits. A number beyond a short's range
// reads as none.
bool ScanNumber(const char*& p, const char* end, int width, int& value) {
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* start = p;
  // The width counts from behind the blanks and includes a sign. At width 2, "1999" is read as 19
  // and p stops before "99".
  const char* limit = width > 0 && end - p > width ? p + width : end;
  bool negative = false;
  if (p < limit && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long number = 0;
  const char* digits = p;
  while (p < limit && std::isdigit(static_cast<unsigned char>(*p))) {
    // Digits beyond the range are still consumed but no longer added, so a long run of them cannot
    // overflow number.
    if (number <= 32768) number = number * 10 + (*p - '0');
    ++p;
  }
  if (p == digits) {
    p = start;
    return false;
  }
  // -32768 is accepted and 32768 is not. p already stands behind the digits here, unlike after a
  // failure without digits.
  if (number > 32767 + (negative ? 1 : 0)) return false;
  value = static_cast<int>(negative ? -number : number);
  return true;
}

// "%hd/%hd/%hd" (the last number at most two characters when asked).
bool ScanDate(const char* p, const char* end, bool two_digit_last, int (&n)[3]) {
  // p is this function's own copy, so a failed attempt does not move the caller's position. Blanks
  // may precede a number but not a slash.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p >= end || *p != '/') return false;
      ++p;
    }
    if (!ScanNumber(p, end, i == 2 && two_digit_last ? 2 : 0, n[i])) return false;
  }
  return true;
}

bool IsMonthDay(int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= 31; }

}  // namespace

bool FindRomDate(const BYTE* image, std::size_t size, bool two_digit_year, WORD& year, WORD& month, WORD& day) {
  const char* text = reinterpret_cast<const char*>(image);
  const char* end = text + size;
  // Tries a date at each digit and takes the first that fits, leaving year, month and day
  // untouched when none does. The year may come back with two digits; Select widens it.
  for (const char* p = text; p < end; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
    int n[3] = {};
    // With a two-digit year, digits that directly follow it do no harm: "03/15/9712" gives 97.
    // Without the limit the year reads as 9712 and is rejected below.
    if (!ScanDate(p, end, two_digit_year, n)) continue;
    if (IsMonthDay(n[0], n[1]) && n[2] >= 0 && n[2] < 2100) {
      year = static_cast<WORD>(n[2]), month = static_cast<WORD>(n[0]), day = static_cast<WORD>(n[1]);
      return true;
    }
    // Accepts year-first dates as well: "1998/05/12" fails the month test above and is taken here
    // as 12 May 1998.
    if (!two_digit_year && n[0] >= 1990 && n[0] <= 2200 && IsMonthDay(n[1], n[2])) {
      year = static_cast<WORD>(n[0]), month = static_cast<WORD>(n[1]), day = static_cast<WORD>(n[2]);
      return true;
    }
  }
  return false;
}

// ---- the system ROM ----------------------------------------------------------------------

std::string CSysRom::GetBiosDate() {
  {
    CSmbiosTable smbios;
    const SmbiosStructure* bios = smbios.IsVersionAtLeast(2, 1) ? smbios.FindStructure(0, 0) : nullptr;
    if (bios != nullptr) {
      const std::string date = CSmbiosTable::GetStringAt(bios, 8);
      // Only an eight-character date has its year widened; any other length is returned as the
      // table has it.
      return date.size() == 8 ? WithFourDigitYear(date, 82) : date;
    }
  }
  char date[10] = {};
  if (ReadPhysicalMemory(kRomDate, 9, date) != 9) return {};
  // Nine bytes are read but the date has eight characters, so the ninth is replaced by the
  // terminator.
  date[8] = 0;
  return WithFourDigitYear(date, 82);
}

std::string CSysRom::GetBiosVersion() {
  {
    CSmbiosTable smbios;
    const SmbiosStructure* bios = smbios.IsVersionAtLeast(2, 1) ? smbios.FindStructure(0, 0) : nullptr;
    if (bios != nullptr) return CSmbiosTable::GetStringAt(bios, 5);
  }
  char text[32];
  const BYTE e6 = GetRomByteE6(), e4 = GetRomByteE4(), e7 = GetRomByteE7();
  // A blank at E7 means no final number: bytes 7 and 'F' with a blank give "786F", and with 3 in
  // its place "786F3".
  if (e7 == ' ') std::snprintf(text, sizeof text, "%d86%c", e6, e4);
  else std::snprintf(text, sizeof text, "%d86%c%d", e6, e4, e7);
  return text;
}

BYTE CSysRom::GetRomByteE6() { return RomByte(0xFFFE6); }
BYTE CSysRom::GetRomByteE4() { return RomByte(0xFFFE4); }
BYTE CSysRom::GetRomByteE7() { return RomByte(0xFFFE7); }

DWORD CSysRom::ReadBiosDataArea(void* buffer, DWORD length, DWORD start) {
  if (buffer == nullptr || start >= kBiosDataAreaSize) return 0;
  // Cuts the request at the area's end: 0x40 bytes from start 0xF0 become 0x10. The check above
  // keeps the subtraction from wrapping.
  length = std::min(length, kBiosDataAreaSize - start);
  return ReadPhysicalMemory(kBiosDataArea + start, length, buffer);
}

HciStatus HciGetSystemRomInfo(const HciRecordWindow& window, void*) {
  return HciServeFields(kRomLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    switch (kRomFields[i].offset) {
      case offsetof(HciSystemRomInfo, bios_date): PutText(out, CSysRom::GetBiosDate()); break;
      case offsetof(HciSystemRomInfo, byte_e6): out[0] = CSysRom::GetRomByteE6(); break;
      case offsetof(HciSystemRomInfo, byte_e4): out[0] = CSysRom::GetRomByteE4(); break;
      case offsetof(HciSystemRomInfo, byte_e7): out[0] = CSysRom::GetRomByteE7(); break;
      case offsetof(HciSystemRomInfo, bios_version): PutText(out, CSysRom::GetBiosVersion()); break;
      case offsetof(HciSystemRomInfo, bios_data_area):
        // A failed or short read then leaves zeros instead of the caller's old bytes.
        std::memset(out.data(), 0, out.size());
        CSysRom::ReadBiosDataArea(out.data(), static_cast<DWORD>(out.size()), 0);
        break;
    }
  });
}

// ---- the option ROMs --------------------------------------------------------------------

void COptionRom::Select(int index) {
  *this = COptionRom{};
  // A negative index never enters the loop, and an index past the last image runs to the area's
  // end; both leave the object reset.
  DWORD address = kAdapterArea;
  int counter = 0;
  bool found = false;
  while (address < kAdapterAreaEnd && counter <= index) {
    BYTE header[kHeaderBytes];
    if (ReadPhysicalMemory(address, sizeof header, header) != sizeof header || Word(header) != kRomSignature) {
      address += kScanStep;
      continue;
    }
    // Steps over the image, by at least 2 KB. A size byte of 64 gives 60 * 512 + 2048 = 32768, so
    // the search goes on from 0xC0000 at 0xC8000 and does not take data inside the image for a
    // header.
    const DWORD skip = (header[2] > 4 ? (header[2] - 4) * kRomUnit : 0) + kScanStep;
    if (counter != index) {
      address += skip;
      ++counter;
      continue;
    }
    found = true;
    m_address = address;
    m_size = header[2] * kRomUnit;
    WORD vendor = 0;
    bool pci_data = false;
    const DWORD pci_offset = Word(header + 0x18);
    BYTE pcir[kPciDataBytes];
    // The data structure counts only inside the declared image.
    if (pci_offset + sizeof pcir <= m_size && ReadPhysicalMemory(address + pci_offset, sizeof pcir, pcir) == sizeof pcir &&
        std::memcmp(pcir, "PCIR", 4) == 0) {
      pci_data = true;
      vendor = Word(pcir + 4);
      m_vendor = GetPciVendorName(vendor);
      char revision[16];
      // The high byte of the revision word comes first: 5 at offset 18 and 2 at offset 19 print as
      // "2.5".
      std::snprintf(revision, sizeof revision, "%d.%d", pcir[19], pcir[18]);
      m_revision = revision;
    }
    // The whole image is fetched, because the date may be anywhere in it. A size byte of 0 gives
    // an empty image and no date search. Images of listed PCI vendors are searched for two-digit
    // years.
    std::vector<BYTE> image(m_size);
    if (m_size > 0 && ReadWhole(address, m_size, image.data()))
      FindRomDate(image.data(), image.size(), pci_data && IsListedPciVendor(vendor), m_year, m_month, m_day);
    address += skip;
    ++counter;
  }
  if (!found) {
    *this = COptionRom{};
    return;
  }
  // Widens a two-digit year: 97 becomes 1997 and 5 becomes 2005. The turn is at 80 here, not at
  // the 82 used for the system ROM.
  if (m_year < 100) m_year = static_cast<WORD>(m_year + (m_year <= 80 ? 2000 : 1900));
  // FindRomDate yields only months 1 to 12, so 0 means no date was found. This must follow the
  // widening, which turns a year of 0 into 2000.
  if (m_month == 0) m_year = m_day = 0;
}

DWORD COptionRom::GetAddress(int index) {
  // Fills the object for this index first, so the result does not depend on an earlier Select.
  // With no such image it is 0.
  Select(index);
  return m_address;
}

DWORD COptionRom::GetSize(int index) {
  Select(index);
  return m_size;
}

std::string COptionRom::GetName(int index) {
  Select(index);
  return m_vendor;
}

std::string COptionRom::GetVersion(int index) {
  Select(index);
  return m_revision;
}

void COptionRom::GetDate(int index, WORD& year, WORD& month, WORD& day) {
  Select(index);
  year = m_year, month = m_month, day = m_day;
}

HciStatus HciGetOptionRomInfo(const HciRecordWindow& window, void* key) {
  int32_t index = 0;
  if (HciStatus status = HciReadKey(key, HciNullKey::kRefused, index); status != HCI_SUCCESS) return status;
  COptionRom rom;
  rom.Select(index);
  // An image that was found has an address of at least 0xC0000, even with a declared size of 0, so
  // two zeros mean there is none at this index.
  if (rom.GetAddress(index) == 0 && rom.GetSize(index) == 0) return HCI_ERROR_NO_SUCH_ROM;
  return HciServeFields(kOptionLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    switch (kOptionFields[i].offset) {
      case offsetof(HciOptionRomInfo, address): {
        const DWORD address = rom.GetAddress(index);
        std::memcpy(out.data(), &address, 4);
        break;
      }
      case offsetof(HciOptionRomInfo, size): {
        const DWORD size = rom.GetSize(index);
        std::memcpy(out.data(), &size, 4);
        break;
      }
      case offsetof(HciOptionRomInfo, vendor): PutText(out, rom.GetName(index)); break;
      case offsetof(HciOptionRomInfo, revision): PutText(out, rom.GetVersion(index)); break;
      case offsetof(HciOptionRomInfo, year): {
        WORD year = 0, month = 0, day = 0;
        rom.GetDate(index, year, month, day);
        // Year, month and day take the first four of the seven bytes; the other three stay 0.
        std::memset(out.data(), 0, out.size());
        std::memcpy(out.data(), &year, 2);
        out[2] = static_cast<uint8_t>(month);
        out[3] = static_cast<uint8_t>(day);
        break;
      }
    }
  });
}
