/*
 * Turns raw identifiers, firmware bytes and registry data into texts and small numbers that other
 * code can use directly. Most routines stand alone and keep no state between calls; a failure
 * comes back as 0, false, an empty text or a Win32 code. The Plug and Play part builds on itself:
 * a walk of the Enum tree finds an instance path, ReadAllocConfig fetches that instance's resource
 * list, and FindPortResources combines both steps. Firmware access chooses between the Windows 9x
 * and the NT route at run time through PlatformValue. Text from wide sources passes through
 * WideToAnsi at the end.
 */
#include "utilities.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware_calls.h"
#include "jedec_makers.h"
#include "pci_vendors.h"
#include "platform_version.h"
#include "registry.h"

// ---- dates and BCD -------------------------------------------------------------

BYTE BcdToBinary(BYTE bcd) { return static_cast<BYTE>((bcd & 0x0F) + 10 * (bcd >> 4)); }

// The byte is taken as a plain number, not as BCD: 98 gives 1998, while 95 gives 2095 and 5 gives
// 2005.
WORD ExpandTwoDigitYear(BYTE year) {
  return static_cast<WORD>(year >= 96 && year <= 99 ? 1900 + year : 2000 + year);
}

// Counts in FILETIME ticks, so month lengths and leap years are left to Windows. Example: 1
// January 2003 was a Wednesday, so week 1 starts on 29 December 2002, and week 10 starts 63 days
// later, on 2 March 2003: month 3, day 2. The start of week 1 can thus lie in the year before,
// which the result does not show. 0 means that a conversion failed.
BYTE WeekStartDate(int year, int week, BOOL want_month) {
  if (year < 1980) year = 1980;
  if (year > 9999) year = 9999;
  if (week < 1) week = 1;
  if (week > 52) week = 52;
  SYSTEMTIME date{};
  date.wYear = static_cast<WORD>(year);
  date.wMonth = 1;
  date.wDay = 1;
  FILETIME file_time;
  // The trip to FILETIME and back is there for wDayOfWeek: the first call ignores that member and
  // the second one fills it in, with Sunday as 0.
  if (!SystemTimeToFileTime(&date, &file_time) || !FileTimeToSystemTime(&file_time, &date)) return 0;
  constexpr ULONGLONG kDay = 864000000000ull;  // 100 ns units
  ULONGLONG ticks = (ULONGLONG{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;
  // Going back by the weekday number lands on the Sunday on or before 1 January; when that day is
  // itself a Sunday, nothing is subtracted.
  ticks -= date.wDayOfWeek * kDay;
  ticks += static_cast<ULONGLONG>(week - 1) * 7 * kDay;
  file_time.dwLowDateTime = static_cast<DWORD>(ticks);
  file_time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!FileTimeToSystemTime(&file_time, &date)) return 0;
  return static_cast<BYTE>(want_month ? date.wMonth : date.wDay);
}

// ---- names and identifiers ------------------------------------------------------

int GetJedecManufacturerName(LPCSTR code, CString& name) {
  // Emptied before the null check, so a caller never sees an old name after a result of 0.
  name.Empty();
  if (code == nullptr) return 0;
  // The table has no count; a row with a null code ends it and must stay last.
  for (const JedecMakerRow* row = kJedecMakerTable; row->code != nullptr; ++row) {
    if (std::strcmp(row->code, code) == 0) {
      name = row->name;
      return 1;
    }
  }
  return 0;
}

// The first row with the id wins. The result is never a null pointer for an unlisted id, so it can
// go straight into a text, and it must not be freed.
LPCSTR GetPciVendorName(WORD vendor_id) {
  for (unsigned i = 0; i < kPciVendorCount; ++i)
    if (kPciVendorTable[i].vendor_id == vendor_id) return kPciVendorTable[i].name;
  return "";
}

// A fixed set of three ids, independent of kPciVendorTable: adding a row there does not change
// this answer.
bool IsListedPciVendor(WORD vendor_id) { return vendor_id == 0x1048 || vendor_id == 0x104C || vendor_id == 0x3D3D; }

namespace {
constexpr WORD kTexasInstruments = 0x104C;
// Five bits give one letter: 1 is 'A' and 26 is 'Z'. The other values are not refused; 0 gives '@'
// and 27 to 31 give the characters that follow 'Z' in ASCII.
char Letter(DWORD five_bits) { return static_cast<char>((five_bits & 0x1F) + 0x40); }
}  // namespace

// The letters come from the low word, five bits each from bit 10 down, and the digits from the
// high word. Example: 0x12340443 has the low word 0x0443, which splits into 1, 2 and 3, so the
// text is "ABC1234".
void FormatEisaId(DWORD id, char out[8]) {
  WORD low = LOWORD(id);
  char letters[4];
  // This id is a PCI vendor number, not packed letters; unpacked like the others it would read
  // "DBL". The blank after "TI" keeps the prefix three characters wide, so the digits stay in
  // place.
  if (low == kTexasInstruments) {
    std::memcpy(letters, "TI ", 4);
  } else {
    letters[0] = Letter(low >> 10);
    letters[1] = Letter(low >> 5);
    letters[2] = Letter(low);
    letters[3] = 0;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%s%04X", letters, static_cast<unsigned>(HIWORD(id)));
  // Three letters and four digits are exactly seven characters; the eighth byte of `out` is the
  // terminator.
  std::memcpy(out, text, 7);
  out[7] = 0;
}

// The mirror of FormatEisaId: here the letters are in the high word and the digits in the low
// word, so 0x04431234 gives "ABC1234". Passing an id to the wrong one of the two swaps the halves.
CString FormatPnpId(DWORD id) {
  CString text;
  if (HIWORD(id) == kTexasInstruments)
    text = "TI ";
  else
    text = CString(Letter(id >> 26)) + CString(Letter(id >> 21)) + CString(Letter(id >> 16));
  CString digits;
  digits.Format("%02X%02X", static_cast<unsigned>((id >> 8) & 0xFF), static_cast<unsigned>(id & 0xFF));
  return text + digits;
}

// Looks up the one instance key that the bus, device and function name, for example
// "ENUM\PCI\VEN_1234&DEV_5678\BUS_00&DEV_07&FUNC_01". A missing key and an empty description both
// give false, with `text` empty.
bool GetPciDeviceDesc(BYTE bus, BYTE device, BYTE function, WORD vendor_id, WORD device_id, CString& text) {
  CString path;
  path.Format("ENUM\\PCI\\VEN_%04X&DEV_%04X\\BUS_%02X&DEV_%02X&FUNC_%02X", vendor_id, device_id, bus, device,
              function);
  CRegistry key(0);
  text.Empty();
  if (key.OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) return false;
  text = key.QueryString("DeviceDesc");
  return !text.IsEmpty();
}

bool IsEisaSystem() {
  char id[4];
  // A short read counts as no EISA; the four bytes are compared without a terminator.
  return ReadPhysicalMemory(0xFFFD9, sizeof id, id) == sizeof id && std::memcmp(id, "EISA", 4) == 0;
}

// ---- the maker's BIOS items (INT 15h E845h) ------------------------------------

int AccessBiosItem(BYTE item, DWORD set, BYTE* value) {
  // Only bit 0 of `set` counts: 1 writes the item, 0 reads it.
  DWORD bl = set & 1;
  // BL carries the set flag and BH the new value: writing 2 gives 0x0201, reading gives 0. A write
  // with a null `value` sends 0 in BH.
  DWORD ebx = ((bl && value != nullptr ? DWORD{*value} : 0) << 8) | bl;
  DWORD bh = 0;
  if (PlatformValue() == kPlatform9x) {
    quilbrax::V86InterruptBlock in{}, out{};
    in.eax = 0xE845, in.ebx = ebx, in.ecx = item;
    // On this route the interrupt can run and still refuse the item, which it shows with the carry
    // flag, so both are tested.
    if (!CallInt15Vxd(&in, &out) || (out.eflags & quilbrax::kCarryFlag)) return 0;
    bh = out.ebx >> 8;
  } else if (PlatformValue() == kPlatformNt) {
    quilbrax::Bios32CallBlock in{}, out{};
    in.eax = 0xE845, in.ebx = ebx, in.ecx = item;
    if (!CallInt15Nt(&in, &out)) return 0;
    bh = out.ebx >> 8;
  } else {
    return 0;
  }
  // Reached only on success, so a failed call leaves the caller's value as it was. The cast drops
  // whatever stood above BH in the answer.
  if (value != nullptr) *value = static_cast<BYTE>(bh);
  return 1;
}

// The byte goes in raw but comes back coded: 1 for a nonzero answer, 2 for zero and 0 when the
// call failed. Since Windows 9x reports success even then, the value and not the result tells a
// caller there whether the item exists.
int AccessBiosItem21(DWORD set, BYTE* value) {
  BYTE item = value != nullptr ? *value : 0;
  int ok = AccessBiosItem(21, set, &item);
  if (value != nullptr) *value = ok ? (item == 0 ? 2 : 1) : 0;
  // Windows 9x answers done with the value 0 when the BIOS does not.
  return ok ? 1 : (PlatformValue() == kPlatform9x ? 1 : 0);
}

// Gives the low two bits of the item. 0 also stands for a failed read, so the two cases look
// alike.
int GetBiosItem22State() {
  BYTE value = 0;
  if (!AccessBiosItem(22, 0, &value)) return 0;
  return value & 3;
}

// Bit 0 set gives 1 and clear gives 2, which leaves 0 free to mean that the item could not be
// read.
int GetBiosItem23State() {
  BYTE value = 0;
  if (!AccessBiosItem(23, 0, &value)) return 0;
  return (value & 1) ? 1 : 2;
}

// ---- registry and Plug and Play --------------------------------------------------

namespace {

// A fixed ASCII range instead of isprint, so the answer does not depend on the C locale and bytes
// from 0x80 up do not count.
bool IsPrintable(BYTE ch) { return ch >= 0x20 && ch < 0x7F; }

// Text of ASCII characters in 16-bit units, either byte order.
// Unicode text in bytes (little-endian, or byte-swapped) in the ANSI code page.
CString UnicodeBytesToAnsi(const std::vector<BYTE>& data, bool swapped) {
  // Takes two bytes at a time and stops at the first zero unit or at a lone last byte. 41 00 42 00
  // gives "AB" in little-endian order, as does 00 41 00 42 when `swapped` is set.
  std::wstring wide;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    BYTE low = data[i + (swapped ? 1 : 0)], high = data[i + (swapped ? 0 : 1)];
    auto c = static_cast<wchar_t>(high << 8 | low);
    if (c == 0) break;
    wide += c;
  }
  return WideToAnsi(wide.c_str());
}

// Keeps the returned code and the thread's last error the same on the failure paths of
// QueryRegistryValueText.
LONG Fail(LONG result) {
  SetLastError(static_cast<DWORD>(result));
  return result;
}

}  // namespace

// Asks for the size first, then reads the data and turns it into text by type. `text` is changed
// only once the data has been read, and `type_out` only on success.
LONG QueryRegistryValueText(HKEY key, LPCSTR value_name, DWORD* type_out, CString* text) {
  if (value_name == nullptr || text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD type = 0;
  DWORD size = 0;
  LONG result = RegQueryValueExA(key, value_name, nullptr, &type, nullptr, &size);
  if (result != ERROR_SUCCESS) return Fail(result);
  if (size == 0) return Fail(ERROR_PATH_NOT_FOUND);
  // Types above REG_MULTI_SZ, such as resource lists and 64-bit numbers, are refused here, as is a
  // number that is not four bytes long.
  if (type == REG_NONE || type == REG_LINK || type > REG_MULTI_SZ ||
      ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && size != 4))
    return Fail(ERROR_INVALID_DATA);
  // One byte more, so that a text without its terminator still ends.
  std::vector<BYTE> data(size + 2, 0);
  // The count offered is the real size, not the padded one, so a value that grew since the first
  // call fails instead of being cut.
  DWORD read = size;
  result = RegQueryValueExA(key, value_name, nullptr, &type, data.data(), &read);
  if (result != ERROR_SUCCESS) return Fail(result);
  if (read > size) return Fail(ERROR_MORE_DATA);
  data.resize(read);
  // The text types are read from this copy, whose two extra zeros end even a string list stored
  // without its terminators. `data` keeps the true length, which the binary case needs.
  std::vector<BYTE> terminated(data);
  terminated.push_back(0);
  terminated.push_back(0);
  const char* chars = reinterpret_cast<const char*>(terminated.data());
  text->Empty();
  switch (type) {
    case REG_SZ:
      *text = chars;
      break;
    case REG_EXPAND_SZ: {
      // As long as the expansion needs.
      DWORD needed = ExpandEnvironmentStringsA(chars, nullptr, 0);
      std::vector<char> expanded(needed != 0 ? needed : 1, 0);
      // When the expansion fails, the text is given with its %names% as stored.
      DWORD written = needed != 0 ? ExpandEnvironmentStringsA(chars, expanded.data(), needed) : 0;
      *text = written != 0 && written <= needed ? expanded.data() : chars;
      break;
    }
    case REG_BINARY: {
      // Binary data becomes text in one of three ways: 16-bit text, ASCII text ending in a zero,
      // or else hexadecimal. 41 42 00 gives "AB"; 01 FF gives "01ff".
      bool printable = !data.empty() && data.back() == 0;
      for (size_t i = 0; printable && i + 1 < data.size(); ++i) printable = IsPrintable(data[i]);
      // The flags go in as the tests to run and come back as the tests passed, so a cleared
      // ASCII16 flag below means that the bytes are in swapped order.
      int tests = IS_TEXT_UNICODE_ASCII16 | IS_TEXT_UNICODE_REVERSE_ASCII16;
      if (data.size() % 2 == 0 && IsTextUnicode(data.data(), static_cast<int>(data.size()), &tests)) {
        *text = UnicodeBytesToAnsi(data, (tests & IS_TEXT_UNICODE_ASCII16) == 0);
      } else if (printable) {
        *text = chars;
      } else {
        for (BYTE b : data) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", b);
          *text += hex;
        }
      }
      break;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      DWORD value;
      std::memcpy(&value, data.data(), 4);
      if (type == REG_DWORD_BIG_ENDIAN)
        value = (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
      text->Format("%lu", static_cast<unsigned long>(value));
      break;
    }
    case REG_MULTI_SZ: {
      char separator[11] = ",";  // the locale's, at most 10 characters
      if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SLIST, separator, 10) == 0) std::strcpy(separator, ",");
      size_t at = 0;
      bool first = true;
      // An empty string ends the list. The bound on `at` covers a list without that last empty
      // string. Two entries "a" and "b" give "a,b" where the locale's separator is a comma.
      while (at < data.size() && chars[at] != 0) {
        if (!first) *text += separator;
        *text += chars + at;
        at += std::strlen(chars + at) + 1;
        first = false;
      }
      break;
    }
    default:
      break;
  }
  if (type_out != nullptr) *type_out = type;
  return ERROR_SUCCESS;
}

// `n` is an instance number within each device, not a running count of matches; a device with too
// few instances is passed over. Keys that cannot be opened are skipped, so one locked key does not
// end the search.
CString FindEnumInstanceByValue(int n, LPCSTR value_name, LPCSTR text) {
  CRegistry root(0);
  if (value_name == nullptr || text == nullptr || n < 0) return "";
  if (root.OpenKey(HKEY_LOCAL_MACHINE, kNtEnumRoot, KEY_READ) != ERROR_SUCCESS) return "";
  CString enumerator;
  for (int e = 0; !root.EnumKey(enumerator, nullptr, e).IsEmpty(); ++e) {
    CRegistry enumerator_key(0);
    if (enumerator_key.OpenKey(&root, enumerator, KEY_READ) != ERROR_SUCCESS) continue;
    CString device;
    for (int d = 0; !enumerator_key.EnumKey(device, nullptr, d).IsEmpty(); ++d) {
      CRegistry device_key(0);
      if (device_key.OpenKey(&enumerator_key, device, KEY_READ) != ERROR_SUCCESS) continue;
      CString instance;
      if (device_key.EnumKey(instance, nullptr, n).IsEmpty()) continue;
      CRegistry instance_key(0);
      if (instance_key.OpenKey(&device_key, instance, KEY_READ) != ERROR_SUCCESS) continue;
      if (instance_key.QueryString(value_name).CompareNoCase(text) == 0)
        return CString(kNtEnumRoot) + "\\" + enumerator + "\\" + device + "\\" + instance;
    }
  }
  return "";
}

bool ReadAllocConfig(LPCSTR instance_key, std::vector<BYTE>& list) {
  list.clear();
  if (instance_key == nullptr) return false;
  CRegistry control(0);
  if (control.OpenKey(HKEY_LOCAL_MACHINE, CString(instance_key) + "\\Control", KEY_READ) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  // The type is checked as well as the result, since a value of another type would be decoded as a
  // resource list. The list is emptied again because the read may have filled it.
  if (control.ReadValue("AllocConfig", &type, list) != ERROR_SUCCESS || type != REG_RESOURCE_LIST) {
    list.clear();
    return false;
  }
  return true;
}

// Here `n` counts the matching instances across all devices, in the order of the registry. The
// block is zeroed first, so after a 0 it holds no resources of an earlier call.
int FindPortResources(LPCSTR service, int n, DeviceResourceBlock* block, char* port_name, DWORD port_name_size) {
  if (block == nullptr) return 0;
  std::memset(block, 0, sizeof *block);
  if (service == nullptr) return 0;
  CString base = CString(kNtEnumRoot) + "\\";
  CString enumerator = "ACPI";
  CRegistry root(0);
  // "Root" is searched only when the ACPI key cannot be opened; an ACPI tree without a match does
  // not lead on to it.
  if (root.OpenKey(HKEY_LOCAL_MACHINE, base + enumerator, KEY_READ) != ERROR_SUCCESS) {
    enumerator = "Root";
    if (root.OpenKey(HKEY_LOCAL_MACHINE, base + enumerator, KEY_READ) != ERROR_SUCCESS) return 0;
  }
  int matches = 0;
  CString device;
  for (int d = 0; !root.EnumKey(device, nullptr, d).IsEmpty(); ++d) {
    CRegistry device_key(0);
    if (device_key.OpenKey(&root, device, KEY_READ) != ERROR_SUCCESS) continue;
    CString instance;
    for (int i = 0; !device_key.EnumKey(instance, nullptr, i).IsEmpty(); ++i) {
      CString path = base + enumerator + "\\" + device + "\\" + instance;
      CRegistry control(0);
      if (control.OpenKey(HKEY_LOCAL_MACHINE, path + "\\Control", KEY_READ) != ERROR_SUCCESS) continue;
      CString active = control.QueryString("ActiveService");
      if (active.IsEmpty() || active.CompareNoCase(service) != 0) continue;
      // The count goes up at each match, taken or not: with n = 1 the first match is passed over
      // and the second is used.
      if (matches++ != n) continue;
      if (port_name != nullptr && port_name_size != 0) {
        CRegistry parameters(0);
        parameters.OpenKey(HKEY_LOCAL_MACHINE, path + "\\Device Parameters", KEY_READ);
        CString name = parameters.QueryString("PortName");
        size_t length = static_cast<size_t>(name.GetLength());
        // A name that is too long is cut so that its terminator fits. It is copied before the
        // resources are read, so a caller can have a name even when the result is 0.
        if (length >= port_name_size) length = port_name_size - 1;
        std::memcpy(port_name, static_cast<LPCSTR>(name), length);
        port_name[length] = 0;
      }
      std::vector<BYTE> list;
      // The n-th match is final: without a resource list the answer is 0, and no later instance is
      // tried.
      if (!ReadAllocConfig(path, list)) return 0;
      return DecodeResourceList(list.data(), list.size(), *block) ? 1 : 0;
    }
  }
  return 0;
}

CString GetDosDeviceName(LPCSTR device_path) {
  if (device_path == nullptr) return "";
  // Grown until every name fits.
  std::vector<char> names(2048);
  for (;;) {
    DWORD length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (length != 0) break;
    // The buffer doubles from 2048 characters only while it is too small; another error, or a
    // buffer already at 1,048,576, gives up with "".
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 20)) return "";
    names.resize(names.size() * 2);
  }
  names.push_back(0);
  names.push_back(0);
  CString found;
  for (const char* name = names.data(); *name != 0; name += std::strlen(name) + 1) {
    char target[512];
    // A target that does not fit in the buffer makes the call fail, and that name is skipped. The
    // comparison below sees the first target string, which is the mapping in force.
    if (QueryDosDeviceA(name, target, sizeof target) == 0) continue;
    if (std::strcmp(target, device_path) == 0) found = name;
  }
  return found;
}

// ---- files and ports --------------------------------------------------------------

int GetFileFixedVersion(LPCSTR path, VS_FIXEDFILEINFO* info) {
  if (path == nullptr || info == nullptr) return 0;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) return 0;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(path, handle, size, block.data())) return 0;
  void* root = nullptr;
  UINT length = 0;
  // The root block must have exactly the size of the structure, so the copy neither reads past it
  // nor leaves `info` partly filled.
  if (!VerQueryValueA(block.data(), "\\", &root, &length) || root == nullptr || length != sizeof *info) return 0;
  std::memcpy(info, root, sizeof *info);
  return 1;
}

int GetSystemFileVersion(LPCSTR name, VS_FIXEDFILEINFO* info) {
  if (name == nullptr) return 0;
  // A leading backslash or a colon in second place marks a full path, used as it is. Other names
  // are placed below the system directory, so "a.dll" is looked for there and not in the current
  // directory.
  if (name[0] == '\\' || (name[0] != 0 && name[1] == ':')) return GetFileFixedVersion(name, info);
  char directory[MAX_PATH];
  UINT length = GetSystemDirectoryA(directory, sizeof directory);
  if (length == 0 || length >= sizeof directory) return 0;
  CString path(directory);
  // The directory comes without a closing backslash unless it is the root of a drive.
  if (path[path.GetLength() - 1] != '\\') path += "\\";
  path += name;
  return GetFileFixedVersion(path, info);
}

namespace {

UCHAR NetbiosCommand(UCHAR command, UCHAR lana, void* buffer, WORD length) {
  NCB ncb;
  std::memset(&ncb, 0, sizeof ncb);
  ncb.ncb_command = command;
  ncb.ncb_lana_num = lana;
  ncb.ncb_buffer = static_cast<PUCHAR>(buffer);
  ncb.ncb_length = length;
  // NetBIOS names are padded with blanks to their full width. The name "*" asks for the status of
  // the local adapter; the other commands sent here do not need it.
  std::memset(ncb.ncb_callname, ' ', NCBNAMSZ);
  ncb.ncb_callname[0] = '*';
  return Netbios(&ncb);
}

// False only when the adapters cannot be enumerated.
bool GetNetbiosAddresses(NicAddressList* list) {
  LANA_ENUM lanas;
  std::memset(&lanas, 0, sizeof lanas);
  if (NetbiosCommand(NCBENUM, 0, &lanas, sizeof lanas) != NRC_GOODRET) return false;
  // Dial-up adapters answer "DEST" and two zero bytes: no station address.
  static const BYTE kDummy[6] = {0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
  // Ten is the number of slots in NicAddressList, so the count cannot run past the array.
  int lana_count = lanas.length < 10 ? lanas.length : 10;
  for (int i = 0; i < lana_count; ++i) {
    UCHAR lana = lanas.lana[i];
    // Windows NT wants an adapter reset before its first other command; without it the status
    // request below would fail.
    if (NetbiosCommand(NCBRESET, lana, nullptr, 0) != NRC_GOODRET) continue;
    BYTE buffer[600];
    std::memset(buffer, 0, sizeof buffer);
    if (NetbiosCommand(NCBASTAT, lana, buffer, sizeof buffer) != NRC_GOODRET) continue;
    ADAPTER_STATUS status;
    // The name table follows the status in the buffer; only the fixed part in front is copied out.
    std::memcpy(&status, buffer, sizeof status);
    bool keep = status.adapter_type == 0xFF ||
                (status.adapter_type == 0xFE && std::memcmp(status.adapter_address, kDummy, 6) != 0);
    if (keep) std::memcpy(list->address[list->count++], status.adapter_address, 6);
  }
  return true;
}

}  // namespace

void GetNicAddresses(NicAddressList* list) {
  if (list == nullptr) return;
  std::memset(list, 0, sizeof *list);
  // The fallback depends on enumeration alone: when it works but no adapter qualifies, the list
  // stays empty with count 0.
  if (GetNetbiosAddresses(list)) return;
  UUID uuid;
  if (UuidCreate(&uuid) != RPC_S_OK) return;
  // The node is the last six bytes of the UUID, which start at Data4 + 2. A result other than
  // RPC_S_OK, one for a local-only UUID included, leaves count 0.
  std::memcpy(list->address[0], uuid.Data4 + 2, 6);
  list->count = 1;
}

int GetCommPortProperties(LPCSTR port_name, COMMPROP* properties) {
  if (port_name == nullptr || port_name[0] == 0 || properties == nullptr) return 0;
  // Opened with no access rights, because only properties are asked for. The name goes to Windows
  // unchanged, so a port above COM9 needs its "\\.\" prefix.
  HANDLE port = CreateFileA(port_name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return 0;
  BOOL ok = GetCommProperties(port, properties);
  CloseHandle(port);
  return ok ? 1 : 0;
}

DWORD GetMaxBaudRate(DWORD mask) {
  constexpr DWORD kBaudUser = 0x10000000;
  // 0 means that no fixed rate is known: the mask is empty or holds the programmable bit alone.
  // Together with other bits that bit is ignored, as no row has it.
  if (mask == 0 || mask == kBaudUser) return 0;
  static const struct {
    DWORD bit;
    DWORD rate;
  } kRates[] = {{0x00010000, 128000}, {0x00020000, 115200}, {0x00040000, 57600}, {0x00008000, 56000},
                {0x00004000, 38400},  {0x00002000, 19200},  {0x00001000, 14400}, {0x00000800, 9600},
                {0x00000400, 7200},   {0x00000200, 4800},   {0x00000100, 2400},  {0x00000080, 1800},
                {0x00000040, 1200},   {0x00000020, 600},    {0x00000010, 300},   {0x00000008, 150},
                {0x00000004, 135},    {0x00000002, 110},    {0x00000001, 75}};
  // Every row is tested because bit order is not rate order: 0x00008000 is 56000 but 0x00004000 is
  // 38400, and 0x00040000 is 57600 while 0x00020000 is 115200.
  DWORD best = 0;
  for (const auto& r : kRates)
    if ((mask & r.bit) && r.rate > best) best = r.rate;
  return best;
}

CString WideToAnsi(LPCWSTR text) {
  CString ansi;
  if (text == nullptr) return ansi;
  // With -1 as the length, the counts include the terminator: "AB" needs 3 bytes, and 2 is what
  // ReleaseBuffer gets.
  int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return ansi;
  LPSTR buffer = ansi.GetBuffer(size);
  int written = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, size, nullptr, nullptr);
  ansi.ReleaseBuffer(written > 0 ? written - 1 : 0);  // the terminator is not text
  return ansi;
}
