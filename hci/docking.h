// The docking station (request class 34): whether the portable sits in one
// and which, from the Plug and Play BIOS's docking information, the maker's
// INT 15h E844h, a table of the maker's docking products and, on Windows
// 9x, the station's device node. Read once per process.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "field_handler.h"
#include "mfc_object.h"

#pragma pack(push, 1)
struct HciDockingStationInfo {
  uint8_t state;  // 2 docked; not docked: 3 on a portable, 1 otherwise
  char serial[16];
  char text3[16];
  char product[128];
  uint8_t model_flag;
  uint8_t fixed[4];  // always 2
  uint16_t year;
  uint8_t month, day;
  uint8_t zero[3];
  uint16_t number;
};
#pragma pack(pop)
static_assert(sizeof(HciDockingStationInfo) == 175);
static_assert(offsetof(HciDockingStationInfo, serial) == 1);
static_assert(offsetof(HciDockingStationInfo, text3) == 17);
static_assert(offsetof(HciDockingStationInfo, product) == 33);
static_assert(offsetof(HciDockingStationInfo, model_flag) == 161);
static_assert(offsetof(HciDockingStationInfo, fixed) == 162);
static_assert(offsetof(HciDockingStationInfo, year) == 166);
static_assert(offsetof(HciDockingStationInfo, month) == 168);
static_assert(offsetof(HciDockingStationInfo, zero) == 170);
static_assert(offsetof(HciDockingStationInfo, number) == 173);

#pragma pack(push, 1)
struct PnpDockInfo {
  uint8_t id[4];  // EISA identifier, most significant byte first
  uint32_t serial;
  uint16_t capabilities;
};
#pragma pack(pop)
static_assert(sizeof(PnpDockInfo) == 10);

// The caller signature the maker's E844h expects in SI.
inline constexpr WORD kDockCallerSignature = 0x5652;

class DockingStation : public CObject {
  DECLARE_DYNAMIC(DockingStation)

 public:
  HciStatus Refresh();
  HciStatus FillRecord(const HciRecordWindow& window);

  // The first character outside the sub-function's range ends a counted
  // text (at most 16 characters are kept).
  static std::string CutDockText(const BYTE* counted, std::size_t size, int sub_function);
  // Month, day and year of the station's date text; a two-digit year below
  // 80 is 20xx, other two-digit years 19xx, four digits stay.
  static void ParseDockDate(const char* text, std::size_t size, uint16_t& year, uint8_t& month, uint8_t& day);

 private:
  BOOL ReadPnpDockInfo(PnpDockInfo& info);
  BOOL ReadDockBiosBlock();
  BOOL ReadDockText(int sub_function);
  std::string FindDeviceDescription(const std::string& id);

  uint32_t m_read = 0;
  uint32_t m_docked = 0;
  PnpDockInfo m_info{};
  BYTE m_block[32] = {};
  HciStatus m_status = HCI_ERROR_NOT_PRESENT;
  std::string m_product;
  std::string m_text3, m_text4;
  int m_model = -1;
};

HciStatus HciGetDockingStationInfo(const HciRecordWindow& window, void* key);
