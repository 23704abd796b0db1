// The drive objects: IDENTIFY and SMART decoding, the commands on each
// platform's path, letters and volume sizes, and the class-5 record.
#include "ide_drive.h"

#include <cstdio>
#include <cstring>

#include "kavrim_app.h"
#include "platform_version.h"
#include "scsi.h"
#include "wmi_connection.h"

IMPLEMENT_DYNAMIC(CIDEDrive, CObject)
IMPLEMENT_DYNAMIC(CNtIDEDrive, CIDEDrive)

namespace {

// IDENTIFY goes into the command register itself. The two SMART values are subcommands, which
// SendDriveCommand puts into the features register under SMART_CMD.
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;

// IDENTIFY words are stored low byte first, so word 60 is bytes 120 and 121.
uint16_t Word(const uint8_t (&s)[512], int word) { return static_cast<uint16_t>(s[word * 2] | s[word * 2 + 1] << 8); }

// Tells an answer that carries no data from a real one; ReadIdentify and ComputeStatus treat a
// sector of zeros as a failed read.
bool AllZero(const uint8_t (&s)[512]) {
  for (uint8_t b : s)
    if (b != 0) return false;
  return true;
}

// IDENTIFY texts: the two bytes of every word exchanged, blanks trimmed at
// both ends.
CString CopyIdentifyText(const uint8_t (&s)[512], int first_word, int chars) {
  // The text must be shorter than this buffer, whose zero fill ends the string; the longest one
  // read here is 40 characters. The index i ^ 1 visits bytes 1, 0, 3, 2 and so on.
  char text[64] = {};
  for (int i = 0; i < chars; ++i) text[i] = static_cast<char>(s[first_word * 2 + (i ^ 1)]);
  CString out(text);
  out.TrimLeft();
  out.TrimRight();
  return out;
}

CString Trimmed(const char* text, int width) {
  // The length is bounded by the field's width because a full field may have no terminating zero.
  CString out(text, static_cast<int>(strnlen(text, static_cast<size_t>(width))));
  out.TrimLeft();
  out.TrimRight();
  return out;
}

// A bounded copy that keeps the field's terminator.
template <std::size_t N>
void CopyField(char (&field)[N], const CString& text) {
  // The clearing supplies the last byte, which the copy of N - 1 characters doesn't reach.
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

bool IsNt351() {
  const OSVERSIONINFOA& v = PlatformVersion();
  return v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion == 3 && v.dwMinorVersion == 51;
}

constexpr HciField kFields[] = {
    HCI_FIELD(HciIdeDriveInfo, present),       HCI_FIELD(HciIdeDriveInfo, probe_code),
    HCI_FIELD(HciIdeDriveInfo, cylinders),     HCI_FIELD(HciIdeDriveInfo, heads),
    HCI_FIELD(HciIdeDriveInfo, sectors),       HCI_FIELD(HciIdeDriveInfo, capacity_mb),
    HCI_FIELD(HciIdeDriveInfo, drive_letters), HCI_FIELD(HciIdeDriveInfo, smart_supported),
    HCI_FIELD(HciIdeDriveInfo, status),        HCI_FIELD(HciIdeDriveInfo, attribute),
    HCI_FIELD(HciIdeDriveInfo, threshold),     HCI_FIELD(HciIdeDriveInfo, value),
    HCI_FIELD(HciIdeDriveInfo, serial),        HCI_FIELD(HciIdeDriveInfo, firmware),
    HCI_FIELD(HciIdeDriveInfo, model),         HCI_FIELD(HciIdeDriveInfo, through_scsi),
    HCI_FIELD(HciIdeDriveInfo, removable),     HCI_FIELD(HciIdeDriveInfo, device_type),
    HCI_FIELD(HciIdeDriveInfo, media_kind),    HCI_FIELD(HciIdeDriveInfo, transfer_mode),
};
constexpr HciRecordLayout kLayout(kFields, sizeof(HciIdeDriveInfo));
// Index of the status entry in kFields, counted from 0. It must follow any change in the order of
// that table, or FillRecord computes the status for the wrong requests.
constexpr std::size_t kStatusField = 8;

}  // namespace

// ---- decoding ----------------------------------------------------------------------

SmartEvaluation EvaluateSmartAttributes(const uint8_t (&data)[512], const uint8_t (&thresholds)[512],
                                        uint8_t crc_threshold) {
  // Both sectors hold 30 entries of 12 bytes from byte 2. Attributes with flag bit 0 set are
  // judged against the drive's own threshold, and the first one at or below it ends the walk. The
  // CRC attribute is judged only when that flag is clear, against the caller's threshold.
  SmartEvaluation result{IDE_STATUS_OK};
  // Finds the threshold by attribute id and not by position, so the two tables need not be in the
  // same order. An id without a threshold entry is not judged.
  auto threshold_of = [&](uint8_t id, uint8_t* threshold) {
    for (int j = 0; j < 30; ++j) {
      const uint8_t* t = &thresholds[2 + 12 * j];
      if (t[0] == id) return *threshold = t[1], true;
    }
    return false;
  };
  for (int i = 0; i < 30; ++i) {
    const uint8_t* e = &data[2 + 12 * i];
    SmartAttributeEntry a{e[0], static_cast<uint16_t>(e[1] | e[2] << 8), e[3], e[4]};
    if (a.id == 0) continue;
    if (a.flags & 1) {
      uint8_t threshold = 0;
      if ((a.value == 100 && a.worst == 253) || !threshold_of(a.id, &threshold)) continue;
      // Equality already counts as exceeded: value 36 with threshold 36 is reported.
      if (a.value <= threshold) return {IDE_STATUS_THRESHOLD_EXCEEDED, a.id, threshold, a.value};
    } else if (a.id == kUdmaCrcAttribute && a.value != 100 && a.value <= crc_threshold) {
      // Kept without returning, because a later attribute may still exceed its own threshold and
      // that result takes precedence.
      result = {IDE_STATUS_ULTRA_ATA_ERRORS, a.id, crc_threshold, a.value};
    }
  }
  return result;
}

IdentifyFacts DecodeIdentify(const uint8_t (&s)[512]) {
  IdentifyFacts f;
  f.serial = CopyIdentifyText(s, 10, 20);
  f.firmware = CopyIdentifyText(s, 23, 8);
  f.model = CopyIdentifyText(s, 27, 40);
  // The current geometry in words 54 to 56 is preferred; each value that is zero falls back to the
  // default geometry in words 1, 3 and 6.
  f.cylinders = Word(s, 54) != 0 ? Word(s, 54) : Word(s, 1);
  f.heads = Word(s, 55) != 0 ? Word(s, 55) : Word(s, 3);
  f.sectors = Word(s, 56) != 0 ? Word(s, 56) : Word(s, 6);
  uint64_t lba48 = 0;
  // Words 100 to 103 hold the 48-bit sector count with the lowest word first, so the loop shifts
  // them in from the top.
  for (int i = 3; i >= 0; --i) lba48 = lba48 << 16 | Word(s, 100 + i);
  const uint64_t lba28 = Word(s, 60) | uint64_t{Word(s, 61)} << 16;
  const uint64_t current = Word(s, 57) | uint64_t{Word(s, 58)} << 16;
  uint64_t sectors = 0;
  // Bit 10 of word 86 says the 48-bit commands are enabled. It is tested first because the 28-bit
  // count can't express a larger drive. The current and the computed geometry counts serve only
  // drives without either.
  if (Word(s, 86) & 0x0400) sectors = lba48;
  else if (lba28 != 0) sectors = lba28;
  else if (current != 0) sectors = current;
  else sectors = uint64_t{f.cylinders} * f.heads * f.sectors;
  // Decimal megabytes, rounded down: 78165360 sectors give 40020. The 64-bit count keeps the
  // product with 512 from overflowing.
  f.capacity_mb = static_cast<uint32_t>(sectors * 512 / 1000000);
  f.removable = (Word(s, 0) >> 7) & 1;
  // Bit 2 of word 53 says that word 88 is valid. Its low byte lists the supported Ultra DMA modes
  // and its high byte the selected one: 0x203F is reported as selected, 0x003F as supported only.
  if (Word(s, 53) & 0x0004) {
    const uint16_t supported = Word(s, 88) & 0x7F;
    const uint16_t selected = (Word(s, 88) >> 8) & supported;
    if (selected != 0) f.transfer_mode = IDE_TRANSFER_UDMA_SELECTED;
    else if (supported != 0) f.transfer_mode = IDE_TRANSFER_UDMA_SUPPORTED;
  }
  return f;
}

uint32_t GetVolumesSizeMb(DWORD mask) {
  // Without this mode a drive that holds no medium could raise a system error box during the
  // query. The previous mode is put back before returning.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
  uint64_t bytes = 0;
  // Starts at C, so the bits of A and B in the mask are ignored. A volume that can't be queried
  // adds nothing.
  for (int n = 2; n < 26; ++n) {
    if (!(mask & (1u << n))) continue;
    char root[] = {static_cast<char>('A' + n), ':', '\\', 0};
    DWORD per_cluster = 0, per_sector = 0, free_clusters = 0, clusters = 0;
    if (GetDiskFreeSpaceA(root, &per_cluster, &per_sector, &free_clusters, &clusters))
      bytes += uint64_t{clusters} * per_cluster * per_sector;
  }
  SetErrorMode(previous);
  // Rounds to the nearest decimal megabyte: 1500000 bytes give 2.
  return static_cast<uint32_t>((bytes + 500000) / 1000000);
}

// ---- the drive ---------------------------------------------------------------------

CIDEDrive::CIDEDrive(uint8_t number) : m_number(number) {}

CIDEDrive::~CIDEDrive() = default;

HciScsiAddress CIDEDrive::Address(uint8_t lun) const {
  // Two drives share a channel, so drive 5 has 2 in the first place and 1 in the third.
  // ProbeDriveByScsi builds its addresses the same way.
  return {static_cast<uint8_t>(m_number / 2), 0, static_cast<uint8_t>(m_number % 2), lun};
}

void CIDEDrive::TakeIdentify(const IdentifyFacts& f) {
  m_serial = f.serial;
  m_firmware = f.firmware;
  m_model = f.model;
  m_cylinders = f.cylinders;
  m_heads = f.heads;
  m_sectors = f.sectors;
  m_capacityMb = f.capacity_mb;
  m_removable = f.removable;
  // Replaces kIdeNoData, the mark by which Init and FillRecord know a drive without data.
  m_deviceType = 0;
  m_transferMode = f.transfer_mode;
}

int CIDEDrive::ReadIdentify() {
  uint8_t sector[512] = {};
  DRIVERSTATUS status{};
  if (!SendIdentify(&status, sector) || AllZero(sector)) return 0;
  TakeIdentify(DecodeIdentify(sector));
  return 1;
}

bool CIDEDrive::IsCdOpticalPair() const {
  HciScsiLunInfo first{}, second{};
  if (GetScsiLunEx(Address(0), first) != HCI_SUCCESS) return false;
  if (first.peripheral_type != 5 && first.peripheral_type != 7) return false;
  if (GetScsiLunEx(Address(1), second) != HCI_SUCCESS) return false;
  // The first type is 5 or 7 here, so a sum of 12 means that the units are one CD-ROM and one
  // optical device, in either order.
  return first.peripheral_type + second.peripheral_type == 12;
}

int CIDEDrive::ReadScsiStatus() {
  m_cylinders = 0;
  m_letters = 0;
  // Set before the query, so that a drive the SCSI library doesn't answer for is left marked as
  // having no data.
  m_deviceType = kIdeNoData;
  HciScsiLunInfo lun{};
  if (GetScsiLunEx(Address(), lun) != HCI_SUCCESS) return 0;
  // The product, a blank and the vendor-and-product text; a product that
  // the text already holds is not said twice.
  CString text(lun.vendor_product, static_cast<int>(strnlen(lun.vendor_product, sizeof lun.vendor_product)));
  CString product = Trimmed(lun.product, sizeof lun.product);
  CString model = product.IsEmpty() || text.Find(product) >= 0 ? CString() : product + " ";
  model += text;
  model.TrimLeft();
  model.TrimRight();
  // The upper-case form is also what the search for LS-120 below relies on.
  model.MakeUpper();
  m_model = model;
  m_firmware = Trimmed(lun.revision, sizeof lun.revision);
  m_serial = Trimmed(lun.serial, sizeof lun.serial);
  m_smartSupported = lun.prediction_supported;
  m_deviceType = lun.peripheral_type;
  m_removable = lun.removable;
  if (m_model.Find("LS-120") >= 0) {
    m_deviceType = 7;
    m_ls120 = 1;
  } else {
    m_mediaKind = IsCdOpticalPair() ? IDE_MEDIA_CD_OPTICAL : IDE_MEDIA_ORDINARY;
  }
  HciScsiDiskInfo disk{};
  // A failure here is not an error: the letters stay 0 and the capacity stays as the caller set
  // it, and Init then looks for both by other means.
  if (GetScsiDiskEx(Address(), disk) == HCI_SUCCESS) {
    m_capacityMb = disk.capacity_mb;
    m_letters = disk.drive_letters;
  }
  if (m_removable == 1 && m_mediaKind == IDE_MEDIA_ORDINARY && m_deviceType == 0)
    m_mediaKind = IDE_MEDIA_REMOVABLE_SCSI;
  return 1;
}

int CIDEDrive::Init() {
  // The queries run once for each object; later calls only say whether they brought data. Fresh
  // facts need a new object, which DetectDrives arranges by deleting the old ones.
  if (m_initialised) return m_deviceType != kIdeNoData;
  m_initialised = 1;
  m_hDrive = IDEController::DriverHandle();
  m_throughScsi = 0;
  if (!ReadIdentify()) {
    m_capacityMb = 0;
    // Probe codes below 64 stand for packet devices and removable media. A drive with a higher
    // code is not marked as SCSI even when its facts came that way, so ComputeStatus still sends
    // it SMART commands.
    if (ReadScsiStatus() && m_probeCode < 64) m_throughScsi = 1;
  }
  if (m_deviceType != kIdeNoData) {
    // The letters must come before the capacity, since the volume sizes are summed over them when
    // neither IDENTIFY nor the SCSI library gave a capacity.
    if (m_letters == 0) m_letters = GetDriveLetters();
    ComputeStatus();
    if (m_capacityMb == 0) m_capacityMb = GetVolumesSizeMb(m_letters);
  }
  return 1;
}

// The mask is ignored and the kept letters are returned, so CFloppy's assignment changes nothing
// on this class; CNtIDEDrive stores it.
DWORD CIDEDrive::SetDriveLetters(DWORD) { return m_letters; }

DWORD CIDEDrive::GetDriveLetters() {
  DWORD mask = 0, returned = 0;
  BYTE drive = m_number;
  if (m_hDrive != INVALID_HANDLE_VALUE &&
      DeviceIoControl(m_hDrive, nimbarko::IOCTL_NIMBARKO_GET_DRIVE_LETTERS, &drive, 1, &mask, sizeof mask, &returned, nullptr)) {
    // A disk that answered IDENTIFY itself can't be A or B, so those two bits are dropped.
    if (m_deviceType == 0 && !m_throughScsi) mask &= ~3u;
    return mask;
  }
  // The DOS drive map: the letters on this drive's INT 13h unit. A packet
  // device has no unit of its own, so it gets none of a hard disk's letters.
  const BYTE unit = IDEController::GetBiosUnit(m_number);
  CKavrimApp* app = KavrimAppIfRunning();
  if (unit == 0 || app == nullptr || app->m_hVwin32 == INVALID_HANDLE_VALUE) return 0;
  mask = 0;
  const DWORD logical = GetLogicalDrives();
  for (int n = 0; n < 26; ++n) {
    if (!(logical & (1u << n))) continue;
    DRIVE_MAP_INFO map{};
    map.dmiAllocationLength = sizeof map;
    // A call that fails in DeviceIoControl is tried once more with fresh registers. A call that
    // went through ends the loop, whether or not DOS reported an error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      DIOC_REGISTERS regs{};
      regs.reg_EAX = 0x440D;
      regs.reg_ECX = 0x086F;
      // DOS counts drives from 1, so C, with n = 2, is passed as 3.
      regs.reg_EBX = static_cast<DWORD>(n + 1);
      regs.reg_EDX = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&map));
      if (!DeviceIoControl(app->m_hVwin32, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs,
                           &returned, nullptr))
        continue;
      // Bit 0 of the flags is the carry flag, by which DOS reports an error; the map is valid only
      // when it is clear.
      if (!(regs.reg_Flags & 1) && map.dmiInt13Unit == unit) mask |= 1u << n;
      break;
    }
  }
  return mask;
}

int CIDEDrive::SendDriveCommand(uint8_t command, DRIVERSTATUS* status, uint8_t (&data)[512], bool smart) {
  if (m_hDrive == INVALID_HANDLE_VALUE) return 0;
  // NT 3.51's request carries three more bytes each way.
  struct {
    SmartCommandIn in;
    uint8_t pad[3];
  } in{};
  struct {
    SmartCommandOut out;
    uint8_t pad[3];
  } out{};
  in.in.buffer_size = 512;
  if (smart) {
    // A SMART command names its operation in the features register and needs the fixed signature
    // in the cylinder registers, without which the drive rejects it.
    in.in.regs.bFeaturesReg = command;
    in.in.regs.bCylLowReg = SMART_CYL_LOW;
    in.in.regs.bCylHighReg = SMART_CYL_HI;
    in.in.regs.bCommandReg = SMART_CMD;
  } else {
    in.in.regs.bSectorCountReg = 1;
    in.in.regs.bSectorNumberReg = 1;
    in.in.regs.bCommandReg = command;
  }
  // Bit 4 selects the second drive of a channel, so odd drive numbers use 0xB0.
  in.in.regs.bDriveHeadReg = (m_number & 1) ? 0xB0 : 0xA0;
  in.in.drive = m_number;
  const DWORD extra = IsNt351() ? 3 : 0;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(m_hDrive, SMART_RCV_DRIVE_DATA, &in, sizeof in.in + extra, &out,
                                  sizeof out.out + extra, &returned, nullptr);
  // The driver's status is handed back even when the call failed, while the data buffer is written
  // only on success.
  if (status != nullptr) std::memcpy(status, &out.out.status, sizeof *status);
  if (!ok) return 0;
  std::memcpy(data, out.out.data, sizeof data);
  return 1;
}

int CIDEDrive::SendIdentify(DRIVERSTATUS* status, uint8_t (&data)[512]) {
  return SendDriveCommand(kIdentify, status, data, false);
}
int CIDEDrive::ReadSmartData(DRIVERSTATUS* status, uint8_t (&data)[512]) {
  return SendDriveCommand(kSmartReadData, status, data, true);
}
int CIDEDrive::ReadSmartThresholds(DRIVERSTATUS* status, uint8_t (&data)[512]) {
  return SendDriveCommand(kSmartReadThresholds, status, data, true);
}

uint32_t CIDEDrive::ComputeStatus() {
  // Drives reached through SCSI take no SMART command here; the SCSI library's prediction stands
  // in. State 2 is reported as good, state 8 as failing with the attribute it names, and other
  // states as not monitored.
  if (m_throughScsi) {
    HciScsiLunInfo lun{};
    if (!m_smartSupported || GetScsiLunEx(Address(), lun) != HCI_SUCCESS) return IDE_STATUS_NOT_MONITORED;
    if (lun.prediction_state == 2) return IDE_STATUS_OK;
    if (lun.prediction_state != 8) return IDE_STATUS_NOT_MONITORED;
    m_attribute = static_cast<uint8_t>(lun.failing_attribute);
    return m_attribute == kUdmaCrcAttribute ? IDE_STATUS_ULTRA_ATA_ERRORS : IDE_STATUS_THRESHOLD_EXCEEDED;
  }
  uint8_t data[512] = {}, thresholds[512] = {};
  DRIVERSTATUS status{};
  if (!ReadSmartData(&status, data) || AllZero(data)) return IDE_STATUS_NOT_MONITORED;
  // Set as soon as SMART data came, so a drive whose thresholds can't be read is still shown as
  // supporting SMART.
  m_smartSupported = 1;
  if (!ReadSmartThresholds(&status, thresholds)) return IDE_STATUS_NOT_MONITORED;
  SmartEvaluation e = EvaluateSmartAttributes(data, thresholds, m_crcThreshold);
  if (e.status != IDE_STATUS_OK) {
    m_attribute = e.attribute;
    m_threshold = e.threshold;
    m_value = e.value;
  }
  return e.status;
}

HciStatus CIDEDrive::FillRecord(const HciRecordWindow& window) {
  // Init answers 1 on its first run even when no data came, so the type must be tested again here.
  if (m_deviceType == kIdeNoData) return HCI_ERROR_NOT_PRESENT;
  HciFieldSelection selection = HciSelectFields(kLayout, window);
  uint32_t status = 0;
  // Computing the status can send commands to the drive, so it is done only when the requested
  // window covers that field. Otherwise the local status stays 0.
  if (selection.Covers(kStatusField)) {
    status = ComputeStatus();
    // Posts only when the status differs from the last one posted. Not monitored is neither posted
    // nor remembered, so good, not monitored, good again posts once at most.
    if (status != IDE_STATUS_NOT_MONITORED && status != m_lastBroadcast) {
      m_lastBroadcast = status;
      if (CKavrimApp* app = KavrimAppIfRunning()) app->PostDeviceInfo(DEVICE_INFO_IDE_DRIVE);
    }
  }
  HciIdeDriveInfo r{};
  r.present = 1;
  r.probe_code = m_probeCode;
  r.cylinders = m_cylinders;
  r.heads = m_heads;
  r.sectors = m_sectors;
  r.capacity_mb = m_capacityMb;
  r.drive_letters = m_letters;
  r.smart_supported = m_smartSupported;
  r.status = status;
  r.attribute = m_attribute;
  r.threshold = m_threshold;
  r.value = m_value;
  CopyField(r.serial, m_serial);
  CopyField(r.firmware, m_firmware);
  CopyField(r.model, m_model);
  r.through_scsi = m_throughScsi;
  r.removable = m_removable;
  r.device_type = m_deviceType;
  r.media_kind = m_mediaKind;
  r.transfer_mode = m_transferMode;
  return HciServeRecord(kLayout, window, &r);
}

// ---- Windows NT ----------------------------------------------------------------------

int CNtIDEDrive::GetPhysicalDriveNumber() const {
  // Counts the present hard disks up to this one, skipping packet devices: with disks at 0 and 2
  // and a CD-ROM at 1, drive 2 is physical drive 1. The answer is -1 for a packet device or when
  // no disk was counted.
  if (IDEController::IsAtapi(m_number)) return -1;
  int count = 0;
  for (int n = 0; n <= m_number; ++n) count += IDEController::IsPresent(n) && !IDEController::IsAtapi(n);
  return count - 1;
}

int CNtIDEDrive::GetCdRomIndex() const {
  // Only packet devices with this drive's probe code are counted: when drives 1 and 2 both have
  // code 6, they get indexes 0 and 1.
  int count = 0;
  for (int n = 0; n <= m_number; ++n)
    count += IDEController::IsAtapi(n) && IDEController::GetDriveProbeCode(n) == m_probeCode;
  return count - 1;
}

int CNtIDEDrive::Init() {
  if (m_initialised) return m_deviceType != kIdeNoData;
  m_initialised = 1;
  // On Windows NT the drive map, and not a failed IDENTIFY, decides whether the SCSI path is used.
  m_throughScsi = IDEController::IsAtapi(m_number) ? 1 : 0;
  if (m_throughScsi) {
    m_capacityMb = 0;
    ReadScsiStatus();
    if (m_ls120) {
      m_devicePath = "\\Device\\Floppy";
    } else if (m_letters == 0) {
      m_devicePath.Format("%s%d", "\\Device\\CdRom", GetCdRomIndex());
    }
  } else {
    // A removable partition comes here with the path that ScanRemovablePartitions gave it, and
    // keeps it.
    if (m_devicePath.IsEmpty() && GetPhysicalDriveNumber() >= 0) {
      m_physicalDrive.Format("\\\\.\\PhysicalDrive%d", GetPhysicalDriveNumber());
      char target[40] = {};
      if (QueryDosDeviceA(static_cast<LPCSTR>(m_physicalDrive) + 4, target, sizeof target) != 0) {
        target[sizeof target - 1] = 0;
        CString t(target);
        // Cuts the target after its last n: \Device\Harddisk0\Partition0 becomes
        // \Device\Harddisk0\Partition, which the letter search then finds in the target of each
        // partition on that disk. A target without an n leaves an empty path.
        m_devicePath = t.Left(t.ReverseFind('n') + 1);
      }
    }
    if (ReadIdentify()) {
      // This must follow ReadIdentify; the status itself is dropped, but SMART support and any
      // failing attribute are kept in the members for the record.
      ComputeStatus();
    } else if (m_number > 3 && m_capacityMb != 0) {
      m_model = "AT Disk";
      m_deviceType = 0;
    }
  }
  if (m_letters == 0) m_letters = GetDriveLettersForDevice(m_devicePath);
  if (m_deviceType != kIdeNoData && m_capacityMb == 0) m_capacityMb = GetVolumesSizeMb(m_letters);
  return 1;
}

DWORD CNtIDEDrive::SetDriveLetters(DWORD mask) {
  DWORD previous = m_letters;
  // CFloppy uses this to leave an LS-120 drive the one letter it serves; the kept mask is
  // replaced, not added to.
  m_letters = mask;
  return previous;
}

DWORD CNtIDEDrive::GetDriveLettersForDevice(const char* path) {
  // An empty path would be found in every target.
  if (path == nullptr || *path == 0) return 0;
  DWORD mask = 0;
  ForEachDosDriveTarget([&](int n, const char* target) {
    if (std::strstr(target, path) != nullptr) mask |= 1u << n;
  });
  return mask;
}

int CNtIDEDrive::OnPhysicalDrive(uint8_t command, DRIVERSTATUS* status, uint8_t (&data)[512], bool smart) {
  if (m_physicalDrive.IsEmpty()) return 0;
  // The device is open for one command only. The handle goes through m_hDrive because
  // SendDriveCommand reads it there, and it is reset afterwards so that no closed handle is used.
  m_hDrive = CreateFileA(m_physicalDrive, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (m_hDrive == INVALID_HANDLE_VALUE) return 0;
  int result = SendDriveCommand(command, status, data, smart);
  CloseHandle(m_hDrive);
  m_hDrive = INVALID_HANDLE_VALUE;
  return result;
}

int CNtIDEDrive::SendIdentify(DRIVERSTATUS* status, uint8_t (&data)[512]) {
  return OnPhysicalDrive(kIdentify, status, data, false);
}
int CNtIDEDrive::ReadSmartData(DRIVERSTATUS* status, uint8_t (&data)[512]) {
  return OnPhysicalDrive(kSmartReadData, status, data, true);
}
int CNtIDEDrive::ReadSmartThresholds(DRIVERSTATUS* status, uint8_t (&data)[512]) {
  return OnPhysicalDrive(kSmartReadThresholds, status, data, true);
}

// ---- Windows 2000 ------------------------------------------------------------------------

DWORD CWmiIDEDrive::GetDriveLettersForDevice(const char* path) {
  // Drives on the SCSI path are found by their device path; the others are matched by disk number,
  // so for them the path is not used.
  if (m_throughScsi) return CNtIDEDrive::GetDriveLettersForDevice(path);
  return GetDriveLettersByWmi(GetPhysicalDriveNumber());
}

DWORD CWmiIDEDrive::GetDriveLettersByWmi(int disk_index) {
  // GetPhysicalDriveNumber answers -1 when the drive has no disk number.
  if (disk_index < 0) return 0;
  CWmiConnection wmi;
  if (wmi.Connect(L"root\\CIMV2") != 0) return 0;
  IEnumWbemClassObject* partitions = wmi.EnumerateInstances(L"Win32_DiskPartition");
  if (partitions == nullptr) return 0;
  DWORD mask = 0;
  bool failed = false;
  for (;;) {
    IWbemClassObject* partition = nullptr;
    ULONG count = 0;
    if (partitions->Next(WBEM_INFINITE, 1, &partition, &count) != WBEM_S_NO_ERROR || count == 0) break;
    VARIANT index;
    VariantInit(&index);
    if (FAILED(partition->Get(L"DiskIndex", 0, &index, nullptr, nullptr))) failed = true;
    else if ((index.vt == VT_I4 || index.vt == VT_UI4) && index.lVal == disk_index) {
      if (IWbemClassObject* logical = wmi.GetAssociators(partition, L"Win32_LogicalDiskToPartition")) {
        VARIANT id;
        VariantInit(&id);
        if (FAILED(logical->Get(L"DeviceID", 0, &id, nullptr, nullptr))) failed = true;
        // Only a letter A..Z names a bit of the mask.
        else if (id.vt == VT_BSTR && id.bstrVal != nullptr && id.bstrVal[0] >= L'A' && id.bstrVal[0] <= L'Z')
          mask |= 1u << (id.bstrVal[0] - L'A');
        // The variant and the objects are released before the failure flag is looked at, so the
        // early exit leaves nothing held.
        VariantClear(&id);
        logical->Release();
      }
    }
    VariantClear(&index);
    partition->Release();
    if (failed) break;
  }
  partitions->Release();
  // A failed property read discards the letters gathered so far: no answer is preferred to a
  // partial mask.
  return failed ? 0 : mask;
}
