// The memory modules (request class 6, one record per socket) and the
// machine's memory sizes (class 17). Modules come from SMBIOS, else from the
// module list of the BIOS information table, completed from each module's
// SPD bytes; the module count and the sizes are read once at start-up.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"
#include "mfc_object.h"

#pragma pack(push, 1)
struct HciModuleDate {
  uint16_t year;
  uint8_t month;
  uint8_t day;  // of the Sunday that starts the manufacturing week
  uint8_t zero[3];
};
struct HciModuleYearWeek {
  uint16_t year;
  uint8_t week;
};
struct HciMemoryModuleInfo {
  uint8_t size_mb;  // 255 when larger
  uint8_t flags;    // ModuleFlags
  uint8_t speed_ns;
  uint8_t socket_number;  // as the source numbers it
  uint8_t ecc_state;      // the shared memory-error state, read at each request
  uint8_t jedec_id[10];
  char manufacturer[64];
  char part_number[32];
  char serial_number[32];
  HciModuleDate date;
  HciModuleYearWeek year_week;
  uint16_t total_width;  // FFFFh unknown
  uint16_t data_width;   // FFFFh unknown
  uint32_t size_kb;      // FFFFFFFFh unknown
  uint8_t form_factor;
  uint8_t device_set;
  char device_locator[32];
  char bank_locator[32];
  uint8_t memory_type;
  uint16_t type_detail;
  uint16_t speed_mhz;
  char asset_tag[32];
  uint16_t channel_count;
};
struct HciSystemMemoryInfo {
  uint32_t total_kb;
  uint32_t base_kb;
  uint32_t item6_first_kb;
  uint32_t item6_second_kb;
};
#pragma pack(pop)
static_assert(sizeof(HciModuleDate) == 7);
static_assert(sizeof(HciModuleYearWeek) == 3);
static_assert(sizeof(HciMemoryModuleInfo) == 266);
static_assert(offsetof(HciMemoryModuleInfo, ecc_state) == 4);
static_assert(offsetof(HciMemoryModuleInfo, jedec_id) == 5);
static_assert(offsetof(HciMemoryModuleInfo, manufacturer) == 15);
static_assert(offsetof(HciMemoryModuleInfo, part_number) == 79);
static_assert(offsetof(HciMemoryModuleInfo, serial_number) == 111);
static_assert(offsetof(HciMemoryModuleInfo, date) == 143);
static_assert(offsetof(HciMemoryModuleInfo, year_week) == 150);
static_assert(offsetof(HciMemoryModuleInfo, total_width) == 153);
static_assert(offsetof(HciMemoryModuleInfo, data_width) == 155);
static_assert(offsetof(HciMemoryModuleInfo, size_kb) == 157);
static_assert(offsetof(HciMemoryModuleInfo, form_factor) == 161);
static_assert(offsetof(HciMemoryModuleInfo, device_set) == 162);
static_assert(offsetof(HciMemoryModuleInfo, device_locator) == 163);
static_assert(offsetof(HciMemoryModuleInfo, bank_locator) == 195);
static_assert(offsetof(HciMemoryModuleInfo, memory_type) == 227);
static_assert(offsetof(HciMemoryModuleInfo, type_detail) == 228);
static_assert(offsetof(HciMemoryModuleInfo, speed_mhz) == 230);
static_assert(offsetof(HciMemoryModuleInfo, asset_tag) == 232);
static_assert(offsetof(HciMemoryModuleInfo, channel_count) == 264);
static_assert(sizeof(HciSystemMemoryInfo) == 16);

// ModuleFlags: bits 0-2 the package, 3 ECC, 4 parity, 5-7 the technology.
inline constexpr uint8_t kModulePackageMask = 0x07;
inline constexpr uint8_t kModuleEcc = 0x08;
inline constexpr uint8_t kModuleParity = 0x10;
inline constexpr uint8_t kModuleTechnologyMask = 0xE0;

// The sockets kept apart; higher indexes share the fallback slot.
inline constexpr int kModuleSlots = 12;
inline constexpr int kModuleFallbackSlot = 12;

// What the module's SPD bytes tell, read at most once.
struct SpdModuleData {
  char jedec_id[10];
  char part_number[32];
  char serial_number[32];
  uint16_t year;
  uint8_t week;
  uint32_t read;
};

class CModule : public CObject {
  DECLARE_DYNAMIC(CModule)

 public:
  explicit CModule(BYTE socket_index);

  void Load();
  HciStatus FillRecord(const HciRecordWindow& window);
  BYTE GetEccState() const;

  BYTE SocketIndex() const { return m_index; }
  BYTE SocketNumber() const { return m_record.socket_number; }
  BYTE SizeMb() const { return m_record.size_mb; }
  BYTE Flags() const { return m_record.flags; }
  const HciMemoryModuleInfo& Record() const { return m_record; }

 private:
  int LoadFromSmbios();
  void LoadFromSit();
  void ApplySpd();
  void ReadSpd();

  BYTE m_index;
  SpdModuleData m_spd{};
  HciMemoryModuleInfo m_record{};
};

class CModuleSubsystem : public CObject {
  DECLARE_DYNAMIC(CModuleSubsystem)

 public:
  CModuleSubsystem() = default;
  ~CModuleSubsystem() override;

  void Load();
  BYTE GetModuleCount() const { return m_count; }
  // The module of socket i, created and loaded on first use; indexes past
  // the kept sockets (or an object that cannot be made) give the fallback.
  CModule* GetModule(int index);

  // The copy of the information table's module item, for the modules.
  bool NewFormat() const { return m_newFormat != 0; }
  bool OldListRead() const { return m_oldList != 0; }
  const BYTE* SitCopy() const { return m_sitCopy; }
  BYTE SitCopyLength() const { return m_sitLength; }

 private:
  void LoadCountFromSmbios();
  void LoadFromSit();

  DWORD m_newFormat = 0;
  BYTE m_sitCopy[128] = {};
  BYTE m_sitLength = 0;
  DWORD m_oldList = 0;
  CModule* m_modules[kModuleSlots + 1] = {};
  BYTE m_count = 0;
};

class CSysMemory : public CObject {
  DECLARE_DYNAMIC(CSysMemory)

 public:
  CSysMemory() = default;

  void Refresh();
  HciStatus FillRecord(const HciRecordWindow& window) const;

 private:
  DWORD m_base = 0;
  DWORD m_extended = 0;  // 1 to 16 MB
  DWORD m_above16 = 0;
  DWORD m_item6First = 0;
  DWORD m_item6Second = 0;
  DWORD m_total = 0;
};

// A memory device's size word: bit 15 counts kilobytes; FFFFh (and 7FFFh
// kilobytes) leave both sizes as they were.
void DecodeMemoryDeviceSize(WORD word, uint8_t& size_mb, uint32_t& size_kb);

// INT 15h E827h (BH 0): `length` SPD bytes of the socket from `offset`.
int ReadSpdBytes(BYTE socket, DWORD length, DWORD offset, BYTE* out);

HciStatus HciGetMemoryModuleInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetSystemMemoryInfo(const HciRecordWindow& window, void* key);
