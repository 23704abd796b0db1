/*
 * Builds the list of expansion slots and serves one record of it by index. A request reads its
 * index from the key, finds the application's CSlots object and calls FillRecord, which has
 * Refresh renew the list when it is older than the interval. Refresh takes the first source that
 * answers and does not mix SMBIOS or information table slots with others; just the last resort
 * joins two sources, PC Card sockets and then PCI slots. That order fixes which index a slot gets.
 */
#include "slots.h"

#include <algorithm>
#include <cstring>

#include "kavrim_app.h"
#include "pci_bios.h"
#include "security.h"
#include "sit_table.h"
#include "smbios_table.h"
#include "vrnpccrd.h"

IMPLEMENT_DYNAMIC(CSlots, CObject)

namespace {

constexpr BYTE kSmbiosSystemSlot = 9;
constexpr BYTE kSitSlotTable = 22;
constexpr uint32_t kSlotIoRiser = 12;
constexpr int kMaxSockets = 4;

constexpr HciField kSlotFields[] = {
    HCI_FIELD(HciExpansionSlotInfo, slot_type), HCI_FIELD(HciExpansionSlotInfo, bus_width),
    HCI_FIELD(HciExpansionSlotInfo, usage),     HCI_FIELD(HciExpansionSlotInfo, long_slot),
    HCI_FIELD(HciExpansionSlotInfo, second_flag), HCI_FIELD(HciExpansionSlotInfo, category),
    HCI_FIELD(HciExpansionSlotInfo, slot_id),
};
constexpr HciRecordLayout kSlotLayout{kSlotFields, sizeof(HciExpansionSlotInfo)};

DWORD NowSeconds() { return GetTickCount() / 1000; }

}  // namespace

// Known codes pass through unchanged and the rest become 2, unknown: 17 stays 17, 18 becomes 2.
uint32_t MapSlotType(uint8_t code) {
  if (code == 1 || (code >= 3 && code <= 17) || (code >= 0xA0 && code <= 0xA4)) return code;
  return 2;
}

uint32_t MapSlotBusWidth(uint8_t code) {
  return code == 1 || (code >= 3 && code <= 7) ? code : 2;
}

uint32_t MapSlotUsage(uint8_t usage_byte) {
  // The low three bits hold the usage; the bits above carry flags, so 0x0C still reads as usage 4.
  const uint8_t usage = usage_byte & 7;
  return usage == 3 || usage == 4 ? usage : 2;
}

uint32_t MapSlotCategory(uint8_t code) { return code == 1 || (code >= 3 && code <= 5) ? code : 2; }

std::vector<HciExpansionSlotInfo> ParseSitSlotTable(std::span<const BYTE> data) {
  std::vector<HciExpansionSlotInfo> slots;
  if (data.size() < 6) return slots;
  // The first byte gives the number of 5-byte entries, but no more are read than the data hold: 11
  // bytes that claim 4 entries yield (11 - 1) / 5 = 2.
  const std::size_t count = std::min<std::size_t>((data.size() - 1) / 5, data[0]);
  for (std::size_t i = 0; i < count; ++i) {
    const BYTE* e = data.data() + 1 + 5 * i;
    // The third entry byte packs three values: 0x0C is usage 4 in bits 0-2, long_slot 1 in bit 3
    // and second_flag 0 in bit 4.
    slots.push_back({MapSlotType(e[0]), MapSlotBusWidth(e[1]), MapSlotUsage(e[2]), (e[2] >> 3) & 1u, (e[2] >> 4) & 1u,
                     MapSlotCategory(e[3]), e[4]});
  }
  return slots;
}

int CSlots::Refresh() {
  const DWORD now = NowSeconds();
  // A time of 0 means never read. The unsigned difference also covers the tick count's wrap: the
  // new time is then smaller, the difference huge, and the list is rebuilt.
  if (time_ != 0 && now - time_ < interval_) return 1;
  // A reading in second 0 is stored as 1, so that it is not taken for never read.
  time_ = now != 0 ? now : 1;
  slots_.clear();

  {
    CSmbiosTable smbios;
    if (smbios.IsPresent()) {
      for (int k = 0; const SmbiosStructure* s = smbios.FindStructure(kSmbiosSystemSlot, k); ++k) {
        BYTE type = 0, width = 0, usage = 0, length = 0;
        WORD id = 0;
        // A structure too short for the id is no slot we can describe.
        if (!s->Byte(5, type) || !s->Byte(6, width) || !s->Byte(7, usage) || !s->Byte(8, length) || !s->Word(9, id))
          continue;
        // I/O riser slots are left out, so the indexes of later slots close up.
        if (MapSlotType(type) == kSlotIoRiser) continue;
        slots_.push_back({MapSlotType(type), width, usage, length == 4 ? 1u : 0u, 0, 3, id});
      }
      // With SMBIOS present its answer is final, even when it lists no slot.
      return 1;
    }
  }

  {
    CSitTable sit;
    BYTE data[255] = {};
    // 255 is the most an item's length byte can state, so whatever its size the item fits.
    BYTE length = sizeof data;
    if (sit.GetItem(kSitSlotTable, data, &length) == 1 && length >= 6) {
      slots_ = ParseSitSlotTable(std::span<const BYTE>(data, length));
      return 1;
    }
  }

  ReadPcCardSockets();
  ReadPciSlots();
  return slots_.empty() ? 0 : 1;
}

// The sockets as the PC Card library reports them, on a portable only.
void CSlots::ReadPcCardSockets() {
  if (!IsPortableChassis()) return;
  HMODULE library = GetModuleHandleA(kPcCardLibraryName);
  if (library == nullptr) library = LoadLibraryA(kPcCardLibraryName);  // kept for the process
  if (library == nullptr) return;
  auto slot_info = reinterpret_cast<PFNPCCARDINFO>(reinterpret_cast<void*>(GetProcAddress(library, kPcCardGetSlotInfo)));
  if (slot_info == nullptr) return;
  for (int k = 0; k < kMaxSockets; ++k) {
    PcCardSlotInfo info{};
    DWORD size = sizeof info;
    const DWORD code = slot_info(static_cast<BYTE>(k), &info, &size);
    // An empty socket is still a slot, reported as available; another code ends the scan, and the
    // sockets found so far stay in the list.
    if (code != kPcCardOk && code != kPcCardEmpty) break;
    const uint16_t word = info.slot_word;
    const uint32_t width = word == 4 ? 4u : word == 5 ? 5u : 1u;
    slots_.push_back({7, width, code == kPcCardOk ? 4u : 3u, 0, 0, 4, static_cast<uint16_t>(k)});
  }
}

void CSlots::ReadPciSlots() {
  PciBiosAccess& pci = ThePciBios();
  if (!pci.IsPresent()) return;
  PciRoutingDescriptor probe{0, nullptr};
  WORD bitmap = 0;
  // The first call offers no buffer and is expected to fail as too small; the size it leaves in
  // the descriptor sizes the table for the second call.
  if (pci.GetIrqRoutingTable(probe, &bitmap) != kPciStatusBufferTooSmall) return;
  std::vector<BYTE> table(probe.size, 0);
  PciRoutingDescriptor descriptor{probe.size, table.data()};
  if (pci.GetIrqRoutingTable(descriptor, &bitmap) != kPciStatusDone) return;
  // The size reported by the second call is capped at what was allocated, so the span stays inside
  // the table.
  const std::size_t size = std::min<std::size_t>(descriptor.size, table.size());
  // A slot is in use when its function 0 answers a vendor id.
  AppendRoutingSlots(std::span<const BYTE>(table.data(), size), [&](BYTE bus, BYTE device) {
    WORD vendor = 0xFFFF;
    PciAddress address{bus, device, 0};
    return pci.ReadConfigWord(address, 0x00, &vendor) == kPciStatusDone && vendor != 0xFFFF;
  }, slots_);
}

HciStatus CSlots::FillRecord(const HciRecordWindow& window, uint32_t index) {
  if (!Refresh()) return HCI_ERROR_NOT_PRESENT;
  // This also covers an empty list, for which Refresh can still answer 1.
  if (index >= slots_.size()) return HCI_ERROR_NOT_PRESENT;
  return HciServeRecord(kSlotLayout, window, &slots_[index]);
}

HciStatus HciGetExpansionSlotInfo(const HciRecordWindow& window, void* key) {
  uint32_t index = 0;
  if (HciReadKey(key, HciNullKey::kRefused, index) != HCI_SUCCESS) return HCI_ERROR_INVALID_REQUEST;
  CKavrimApp* app = KavrimAppIfRunning();
  CSlots* slots = app != nullptr ? app->Object<CSlots>(SLOT_SLOTS) : nullptr;
  return slots != nullptr ? slots->FillRecord(window, index) : HCI_ERROR_NOT_PRESENT;
}
