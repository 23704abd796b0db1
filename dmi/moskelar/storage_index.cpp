#include "storage_index.h"

#include "outside_library.h"

namespace {

using CHCIRequestEntry = DWORD(WINAPI*)(LONG op, LONG class_number, DWORD offset, DWORD length, void* key,
                                        void* buffer);
using SlotIndexEntry = DWORD(WINAPI*)(DWORD value);

constexpr LONG kGet = 0;
constexpr LONG kFloppyDriveClass = 2;
constexpr LONG kIdeDriveClass = 5;
constexpr uint32_t kIdePositions = 9;  // keys 0..8
constexpr uint32_t kLs120Type = 5;     // a diskette type that is a removable disk

// The record's first u32 alone: a whole IDE record would run the drive's
// SMART check and tell every window of it.
bool FirstWord(CHCIRequestEntry request, LONG class_number, uint32_t key, uint32_t& word) {
  word = 0;
  return request(kGet, class_number, 0, sizeof word, &key, &word) == 0;
}

uint32_t CountDiskettes(CHCIRequestEntry request) {
  uint32_t count = 0;
  for (uint32_t key = 0; key < 2; ++key) {
    uint32_t type = 0;
    if (FirstWord(request, kFloppyDriveClass, key, type) && type != 0 && type != kLs120Type) ++count;
  }
  return count;
}

// One past the highest IDE position with a drive: SCSI disks come after
// every position in use, so that none shares a number with an IDE drive
// behind a gap.
uint32_t IdePositionsInUse(CHCIRequestEntry request) {
  uint32_t used = 0;
  for (uint32_t key = 0; key < kIdePositions; ++key) {
    uint32_t present = 0;
    if (FirstWord(request, kIdeDriveClass, key, present) && present != 0) used = key + 1;
  }
  return used;
}

}  // namespace

int GetDriveIndex(uint32_t value, uint32_t& index) {
  HMODULE module = LoadOutsideLibrary("KAVRIM.DLL");
  if (module == nullptr) return kDmiStatusNoHciLibrary;
  auto request = BindEntry<CHCIRequestEntry>(module, "CHCIRequest");
  if (request == nullptr) {
    FreeLibrary(module);
    return kDmiStatusNoHciRequest;
  }
  const bool scsi = (value >> 16) == 0;
  const uint32_t diskettes = CountDiskettes(request);
  const uint32_t ide_positions = scsi ? IdePositionsInUse(request) : 0;
  FreeLibrary(module);
  index = (value & 0xFFFFu) + ide_positions + diskettes + 1;
  return 0;
}

uint32_t GetPcCardSlotIndex(uint32_t value) {
  HMODULE module = LoadOutsideLibrary("VRNCI.DLL");
  if (module == nullptr) return 0;
  auto slot_index = BindEntry<SlotIndexEntry>(module, "CiGetSystemSlotIndex");
  const uint32_t slot = slot_index != nullptr ? slot_index(value) : 0;
  FreeLibrary(module);
  return slot;
}
