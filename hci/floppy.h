// The diskette drives A and B (request class 2): their CMOS types, an
// LS-120 drive on the IDE channels standing in for one, the setup's swap
// option and the diskette controller's resources. Read again at most once a
// minute.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "device_resources.h"
#include "field_handler.h"
#include "mfc_object.h"

#pragma pack(push, 1)
struct HciFloppyDriveInfo {
  uint32_t type;  // CMOS 10h nibble, 5 for an LS-120 drive serving the letter
  uint32_t swap;  // 1: the firmware exchanges A and B
  DeviceResources resources;
};
#pragma pack(pop)
static_assert(sizeof(HciFloppyDriveInfo) == 221);
static_assert(offsetof(HciFloppyDriveInfo, resources) == 8);

class CFloppy : public CObject {
  DECLARE_DYNAMIC(CFloppy)

 public:
  CFloppy();

  void Refresh();
  HciStatus FillRecord(const HciRecordWindow& window, uint32_t drive);

 private:
  void ReadResources9x();
  void ReadResourcesNt();

  uint8_t m_types[2] = {};
  DeviceResourceBlock m_blocks[2] = {};
  uint32_t m_swap = 0;
  uint32_t m_refreshed = 0;  // seconds since system start; 0 = never
  uint32_t m_interval = 60;
};

// Bit 0 of extended CMOS byte 18, except on the machines without the
// option; a failed read is no setting (0).
int IsFloppySwapOn();

HciStatus HciGetFloppyDriveInfo(const HciRecordWindow& window, void* key);
