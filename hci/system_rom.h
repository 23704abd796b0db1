// The machine's read-only memories: the system ROM (request class 18: its
// date, family bytes, version text and a copy of the BIOS data area) and
// the option ROMs of the adapter area C0000h-DFFFFh (class 8: address,
// size, vendor, revision and the date found in the image). Both read the
// firmware on every request.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "field_handler.h"

#pragma pack(push, 1)
struct HciSystemRomInfo {
  char bios_date[48];  // mm/dd/yyyy
  uint8_t byte_e6;     // the ROM bytes at FFFE6h, FFFE4h and FFFE7h
  uint8_t byte_e4;
  uint8_t byte_e7;
  char bios_version[128];
  uint8_t bios_data_area[256];  // physical 400h-4FFh
};

struct HciOptionRomInfo {
  uint32_t address;
  uint32_t size;
  char vendor[81];
  char revision[65];
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t zero[3];
};
#pragma pack(pop)
static_assert(sizeof(HciSystemRomInfo) == 435);
static_assert(offsetof(HciSystemRomInfo, byte_e6) == 48);
static_assert(offsetof(HciSystemRomInfo, byte_e4) == 49);
static_assert(offsetof(HciSystemRomInfo, byte_e7) == 50);
static_assert(offsetof(HciSystemRomInfo, bios_version) == 51);
static_assert(offsetof(HciSystemRomInfo, bios_data_area) == 179);
static_assert(sizeof(HciOptionRomInfo) == 161);
static_assert(offsetof(HciOptionRomInfo, size) == 4);
static_assert(offsetof(HciOptionRomInfo, vendor) == 8);
static_assert(offsetof(HciOptionRomInfo, revision) == 89);
static_assert(offsetof(HciOptionRomInfo, year) == 154);
static_assert(offsetof(HciOptionRomInfo, month) == 156);
static_assert(offsetof(HciOptionRomInfo, day) == 157);
static_assert(offsetof(HciOptionRomInfo, zero) == 158);

// No data of its own: every getter reads the firmware.
class CSysRom {
 public:
  static std::string GetBiosDate();
  static std::string GetBiosVersion();
  static BYTE GetRomByteE6();
  static BYTE GetRomByteE4();
  static BYTE GetRomByteE7();
  // `length` bytes of the BIOS data area from 400h + start, never past 4FFh;
  // the bytes read.
  static DWORD ReadBiosDataArea(void* buffer, DWORD length, DWORD start);
};

// One option ROM, found by its index in address order for one request.
class COptionRom {
 public:
  void Select(int index);

  DWORD GetAddress(int index);
  DWORD GetSize(int index);
  std::string GetName(int index);
  std::string GetVersion(int index);
  void GetDate(int index, WORD& year, WORD& month, WORD& day);

 private:
  DWORD m_address = 0;
  DWORD m_size = 0;
  std::string m_vendor;
  std::string m_revision;
  WORD m_year = 0, m_month = 0, m_day = 0;
};

// The first date text in a ROM image (year, month, day; 0 when none), as
// `two_digit_year` vendors write it (m/d/yy) or as others do (m/d/y or
// y/m/d). Nothing past the image is read.
bool FindRomDate(const BYTE* image, std::size_t size, bool two_digit_year, WORD& year, WORD& month, WORD& day);

HciStatus HciGetSystemRomInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetOptionRomInfo(const HciRecordWindow& window, void* key);
