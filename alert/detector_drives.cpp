// The IDE and SCSI drive detectors and the SCSI state tables.
#include <cstdio>
#include <new>

#include "device_detectors.h"
#include "hci_status.h"

using namespace detectors;

void CDeviceDetectors::DetectIdeDrives() {
  for (DWORD i = 0; i < kIdeDriveCount; ++i) {
    CRecordBuffer<118> record;
    if (Get(HCI_CLASS_IDE_DRIVE, 0, CRecordBuffer<118>::kSize, &i, record.data()) != 0) continue;
    if (record.Dword(0) == 0 || record.Dword(25) == 0) continue;  // no drive, or no SMART
    DWORD status = record.Dword(29);
    DWORD type = 0;
    switch (status) {
      case 2: type = ALERT_DRIVE_OK; break;
      case 3: type = ALERT_DRIVE_FAILURE_PREDICTED; break;
      case 4: type = ALERT_ULTRA_ATA_CRC; break;
      // 1: the drive's SMART data could not be read; that says nothing
      // about its health, least of all that it is well again.
      default: continue;
    }
    if (status == m_ideStatus[i]) continue;
    m_ideStatus[i] = status;
    DWORD a = IdeDriveValue(i, record.Dword(21));
    Raise(type, kAlertChannelsAll, a, a, 1, 0);
  }
}

void CDeviceDetectors::InitScsiStateTable() {
  m_scsi.clear();
  if (GrowScsiStateTable()) return;
  char text[256];
  std::snprintf(text, sizeof text, "%s", std::bad_alloc().what());
  MessageBoxA(nullptr, text, nullptr, MB_OK);
}

bool CDeviceDetectors::GrowScsiStateTable() {
  for (int c = static_cast<int>(m_scsi.size()); c < kScsiMaxControllers; ++c) {
    BYTE key[4] = {static_cast<BYTE>(c)};
    BYTE buses = 0;
    if (Get(HCI_CLASS_SCSI_CONTROLLER, 114, 1, key, &buses) != 0) break;
    // Only whole controllers join the table, so a shortage leaves it as it
    // was and the walk reads no missing bus array.
    try {
      ScsiController controller;
      controller.bus_count = buses;
      controller.prediction.assign(static_cast<std::size_t>(buses) * kScsiBusBytes, 2);
      controller.status.assign(static_cast<std::size_t>(buses) * kScsiBusBytes, 2);
      m_scsi.push_back(std::move(controller));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

void CDeviceDetectors::DetectScsiDrives() {
  // A controller that did not answer at set-up (the library busy, or the
  // adapter not there yet) is watched from the pass it answers in.
  GrowScsiStateTable();
  for (std::size_t c = 0; c < m_scsi.size(); ++c) {
    ScsiController& kept = m_scsi[c];
    for (int bus = 0; bus < kept.bus_count; ++bus)
      for (int target = 0; target < kScsiTargets; ++target)
        for (int unit = 0; unit < kScsiUnits; ++unit) CheckScsiUnit(static_cast<int>(c), bus, target, unit, kept);
  }
}

void CDeviceDetectors::CheckScsiUnit(int controller, int bus, int target, int unit, ScsiController& kept) {
  BYTE key[4] = {static_cast<BYTE>(controller), static_cast<BYTE>(bus), static_cast<BYTE>(target),
                 static_cast<BYTE>(unit)};
  DWORD predicts = 0;
  if (Get(HCI_CLASS_SCSI_LUN, 111, sizeof predicts, key, &predicts) != 0 || predicts == 0) return;
  CRecordBuffer<81> disk;
  if (Get(HCI_CLASS_SCSI_DISK, 0, CRecordBuffer<81>::kSize, key, disk.data()) != 0) return;
  BYTE status = disk.Byte(0);
  DWORD letters = disk.Dword(77) & 0x3FFFFFF;
  DWORD address = PackedScsiAddress(controller, bus, target, unit);
  std::size_t at = (static_cast<std::size_t>(bus) * kScsiTargets + target) * kScsiUnits + unit;
  if (kept.prediction[at] != status && (status == 2 || status == 8)) {
    kept.prediction[at] = status;
    Raise(status == 8 ? ALERT_DRIVE_FAILURE_PREDICTED : ALERT_DRIVE_OK, kAlertChannelsScsiDrive, letters, letters, 2,
          address);
  }
  if (kept.status[at] != status) {
    kept.status[at] = status;
    DWORD where = static_cast<DWORD>(target) << 24 | static_cast<DWORD>(bus) << 16 |
                  static_cast<DWORD>(controller) << 8 | status;
    Raise(ALERT_SCSI_STATUS_CHANGE, kAlertChannelsNoLocal, letters, where, status, address);
  }
}
