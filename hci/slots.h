// The expansion slots (request class 36): from the SMBIOS system-slot
// structures, else the slot table of the BIOS information table, else the
// PC Card sockets followed by the PCI slots of the PCI BIOS's IRQ routing
// table. Rebuilt at most once a minute.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "field_handler.h"
#include "mfc_object.h"

#pragma pack(push, 1)
struct HciExpansionSlotInfo {
  uint32_t slot_type;
  uint32_t bus_width;
  uint32_t usage;       // 3 available, 4 in use, 2 unknown
  uint32_t long_slot;
  uint32_t second_flag;
  uint32_t category;    // 3 SMBIOS and PCI slots, 4 PC Card sockets
  uint16_t slot_id;
};
#pragma pack(pop)
static_assert(sizeof(HciExpansionSlotInfo) == 26);
static_assert(offsetof(HciExpansionSlotInfo, bus_width) == 4 && offsetof(HciExpansionSlotInfo, usage) == 8);
static_assert(offsetof(HciExpansionSlotInfo, long_slot) == 12 && offsetof(HciExpansionSlotInfo, second_flag) == 16);
static_assert(offsetof(HciExpansionSlotInfo, category) == 20 && offsetof(HciExpansionSlotInfo, slot_id) == 24);

uint32_t MapSlotType(uint8_t code);
uint32_t MapSlotBusWidth(uint8_t code);
uint32_t MapSlotUsage(uint8_t usage_byte);
uint32_t MapSlotCategory(uint8_t code);

// The slot table of the information table's item 22 (its data bytes).
std::vector<HciExpansionSlotInfo> ParseSitSlotTable(std::span<const BYTE> data);
// The PCI slots of IRQ routing entries (whole 16-byte entries only); `in_use`
// tells whether function 0 of (bus, device) answers.
template <class InUse>
void AppendRoutingSlots(std::span<const BYTE> table, InUse&& in_use, std::vector<HciExpansionSlotInfo>& out) {
  for (std::size_t at = 0; at + 16 <= table.size(); at += 16) {
    const BYTE slot = table[at + 14];
    if (slot == 0) continue;
    out.push_back({6, 5, in_use(table[at], static_cast<BYTE>(table[at + 1] >> 3)) ? 4u : 3u, 0, 0, 3, slot});
  }
}

HciStatus HciGetExpansionSlotInfo(const HciRecordWindow& window, void* key);

class CSlots : public CObject {
  DECLARE_DYNAMIC(CSlots)

 public:
  HciStatus FillRecord(const HciRecordWindow& window, uint32_t index);
  int Refresh();

 private:
  void ReadPcCardSockets();
  void ReadPciSlots();

  std::vector<HciExpansionSlotInfo> slots_;
  DWORD time_ = 0;
  DWORD interval_ = 60;
};
