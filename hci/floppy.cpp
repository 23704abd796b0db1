/*
 * Answers the class-2 request from a CFloppy object that keeps two drive types, two resource
 * blocks and the swap setting. HciGetFloppyDriveInfo checks the key and calls FillRecord, which
 * first lets Refresh renew the kept values when they are old enough. Refresh takes the types from
 * CMOS, then lets LS-120 drives on the IDE channels claim a letter, then reads the swap option and
 * the controller's resources by the platform's own path. The swap is applied only when a record is
 * filled, so the kept values stay in CMOS order.
 */
#include "floppy.h"

#include <cstring>

#include "cmos.h"
#include "devnode.h"
#include "firmware_calls.h"
#include "ide_drive.h"
#include "kavrim_app.h"
#include "platform_version.h"

IMPLEMENT_DYNAMIC(CFloppy, CObject)

namespace {

// Drive-letter masks hold one bit a letter from bit 0 for A, the form of CIDEDrive's letters.
constexpr uint32_t kLetterA = 1u << 0, kLetterB = 1u << 1;
constexpr uint8_t kLs120Type = 5;
// Values of GetSystemId's system word for which the swap is reported off without reading CMOS.
constexpr WORD kNoSwapSystems[] = {772, 776, 780, 852, 904};

// Record offset 8 onward is the DeviceResources layout's fields.
constexpr HciField kFields[] = {
    HCI_FIELD(HciFloppyDriveInfo, type),
    HCI_FIELD(HciFloppyDriveInfo, swap),
    {8 + offsetof(DeviceResources, memory_count), 2},
    {8 + offsetof(DeviceResources, memory_base), 36},
    {8 + offsetof(DeviceResources, memory_length), 36},
    {8 + offsetof(DeviceResources, memory_attributes), 18},
    {8 + offsetof(DeviceResources, io_count), 2},
    {8 + offsetof(DeviceResources, io_base), 40},
    {8 + offsetof(DeviceResources, io_length), 40},
    {8 + offsetof(DeviceResources, irq_count), 2},
    {8 + offsetof(DeviceResources, irq), 7},
    {8 + offsetof(DeviceResources, irq_attributes), 7},
    {8 + offsetof(DeviceResources, dma_count), 2},
    {8 + offsetof(DeviceResources, dma), 7},
    {8 + offsetof(DeviceResources, dma_attributes), 14},
};
constexpr HciRecordLayout kLayout(kFields, sizeof(HciFloppyDriveInfo));

}  // namespace

CFloppy::CFloppy() = default;

int IsFloppySwapOn() {
  BYTE id1 = 0, id2 = 0;
  WORD system_id = 0;
  // When the system id can't be read the list is skipped and the CMOS bit decides.
  if (GetSystemId(&id1, &id2, &system_id))
    for (WORD id : kNoSwapSystems)
      if (system_id == id) return 0;
  CmosAccess cmos;
  const int value = cmos.ReadExtended(18);
  // The sign is tested first because a negative failure value such as -1 has bit 0 set and would
  // read as swapped.
  return value < 0 ? 0 : value & 1;
}

void CFloppy::Refresh() {
  const uint32_t now = GetTickCount() / 1000;
  // The unsigned difference stays right when the tick count starts again from zero: it becomes
  // huge, and the values are read again.
  if (m_refreshed != 0 && now - m_refreshed < m_interval) return;
  // Zero means never read, so a refresh in the first second after start is noted as second 1.
  m_refreshed = now != 0 ? now : 1;
  CmosAccess cmos;
  const int types = cmos.Read(0x10);
  // A failed read is no drive, not type 15.
  m_types[0] = types < 0 ? 0 : static_cast<uint8_t>(types >> 4);
  m_types[1] = types < 0 ? 0 : static_cast<uint8_t>(types & 0x0F);
  // Letters already taken. An LS-120 drive can't claim a letter that is in this mask, and each one
  // that gets a letter adds it for the drives after it.
  uint32_t served = 0;
  if (types == 0x44) served = kLetterA | kLetterB;
  if (types == 0x40 && PlatformValue() == kPlatformNt) served = kLetterA;
  for (uint32_t n = 0; n < kIdeDriveCount; ++n) {
    CIDEDrive* drive = GetIdeDrive(n);
    if (drive == nullptr || !drive->IsLs120()) continue;
    // The letters the drive object keeps: on Windows NT the drive-letter
    // query of Windows 9x answers nothing, and its empty mask would take
    // the drive's letters away.
    const DWORD mask = drive->Letters() & ~served;
    if (mask & kLetterA) {
      m_types[0] = kLs120Type;
      served |= kLetterA;
      drive->SetDriveLetters(kLetterA);
    } else if (mask & kLetterB) {
      m_types[1] = kLs120Type;
      served |= kLetterB;
      drive->SetDriveLetters(kLetterB);
    } else {
      // Keeps the lowest set bit: letters D and E, mask 0x18, give 0x08, which is D. An empty mask
      // gives 0.
      const DWORD lowest = mask & (~mask + 1);
      served |= lowest;
      drive->SetDriveLetters(lowest);
    }
  }
  m_swap = static_cast<uint32_t>(IsFloppySwapOn());
  // The readers may find nothing and return early, so old resources must be cleared first.
  std::memset(m_blocks, 0, sizeof m_blocks);
  if (PlatformValue() == kPlatform9x) ReadResources9x();
  else if (PlatformValue() == kPlatformNt) ReadResourcesNt();
}

void CFloppy::ReadResources9x() {
  CDynConfig* config = nullptr;
  if (GetDynConfig(&config) != HCI_SUCCESS || config == nullptr) return;
  if (!config->IsTreeOrder()) {
    for (int i = 0; i < config->GetCount(); ++i) {
      CDynConfigEnum* node = config->GetNode(i);
      if (node->GetClass().CompareNoCase("fdc") == 0) {
        node->GetResources(&m_blocks[0], sizeof m_blocks[0]);
        return;
      }
    }
    return;
  }
  // In tree order a controller's descendants follow it at greater depth. A node at the
  // controller's depth or above ends its subtree and is itself tested as the next controller. The
  // first disk under a controller gets its resources; a second disk under the same one keeps a
  // zeroed block.
  CDynConfigEnum* controller = nullptr;
  int controller_depth = 0, drives = 0;
  bool given = false;
  for (int i = 0; i < config->GetCount() && drives < 2; ++i) {
    CDynConfigEnum* node = config->GetNode(i);
    const int depth = node->m_nDepth;
    if (controller != nullptr && depth <= controller_depth) controller = nullptr;
    if (controller == nullptr) {
      if (node->GetClass().CompareNoCase("fdc") == 0) {
        controller = node;
        controller_depth = depth;
        given = false;
      }
    } else if (node->GetClass().CompareNoCase("DiskDrive") == 0) {
      if (!given) controller->GetResources(&m_blocks[drives], sizeof m_blocks[drives]);
      given = true;
      ++drives;
    }
  }
}

void CFloppy::ReadResourcesNt() {
  ReadDeviceResources("HARDWARE\\RESOURCEMAP\\OtherDrivers\\Floppy", ".Raw", &m_blocks[0]);
}

HciStatus CFloppy::FillRecord(const HciRecordWindow& window, uint32_t drive) {
  Refresh();
  // With the swap on, a request for drive 0 gets the type and resources kept at index 1, and the
  // other way round.
  const uint32_t served = m_swap ? 1 - drive : drive;
  HciFloppyDriveInfo record{};
  record.type = m_types[served];
  record.swap = m_swap;
  record.resources = m_blocks[served].resources;
  return HciServeRecord(kLayout, window, &record);
}

HciStatus HciGetFloppyDriveInfo(const HciRecordWindow& window, void* key) {
  uint32_t drive = 0;
  // The range check also protects FillRecord, which uses the number as an index into two-element
  // arrays.
  if (HciReadKey(key, HciNullKey::kRefused, drive) != HCI_SUCCESS || drive > 1) return HCI_ERROR_INVALID_REQUEST;
  CKavrimApp* app = KavrimAppIfRunning();
  CFloppy* floppy = app != nullptr ? app->Object<CFloppy>(SLOT_FLOPPY) : nullptr;
  return floppy != nullptr ? floppy->FillRecord(window, drive) : HCI_ERROR_NOT_PRESENT;
}
