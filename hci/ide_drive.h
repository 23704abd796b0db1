// The IDE drives (up to eight: four channels, master and slave) and their
// failure prediction: identity from ATA IDENTIFY DEVICE or, for packet
// devices, from the outside SCSI library; SMART status decided at every
// request that covers it; letters and capacity. Serves request class 5.
//
// Capacities are decimal megabytes (10^6 bytes) on every path, as the
// outside SCSI library reports them.
//
// Detection runs only at the entry of a request (a device change, or a
// configuration-change signal of the drive-failure driver seen since the
// last one, makes it run again), never while a drive object's method runs.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"
#include "nimbarko_protocol.h"
#include "scsi_records.h"

#pragma pack(push, 1)
// Class 5.
struct HciIdeDriveInfo {
  uint32_t present;            // always 1
  uint8_t probe_code;          // IdeProbeCode
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;            // per track
  uint32_t capacity_mb;        // decimal MB
  uint32_t drive_letters;      // bit 0 = A:
  uint32_t smart_supported;
  uint32_t status;             // IdeDriveStatus, computed at the request
  uint8_t attribute;           // behind status 3 or 4
  uint8_t threshold;
  uint8_t value;
  char serial[21];
  char firmware[9];
  char model[41];
  uint32_t through_scsi;       // described by the outside SCSI library
  uint32_t removable;
  uint8_t device_type;         // 0 ATA; SCSI peripheral type; 7 LS-120
  uint8_t media_kind;          // IdeMediaKind
  uint8_t transfer_mode;       // IdeTransferMode
};
#pragma pack(pop)
static_assert(sizeof(HciIdeDriveInfo) == 118);
static_assert(offsetof(HciIdeDriveInfo, probe_code) == 4);
static_assert(offsetof(HciIdeDriveInfo, capacity_mb) == 17);
static_assert(offsetof(HciIdeDriveInfo, status) == 29);
static_assert(offsetof(HciIdeDriveInfo, attribute) == 33);
static_assert(offsetof(HciIdeDriveInfo, serial) == 36);
static_assert(offsetof(HciIdeDriveInfo, firmware) == 57);
static_assert(offsetof(HciIdeDriveInfo, model) == 66);
static_assert(offsetof(HciIdeDriveInfo, through_scsi) == 107);
static_assert(offsetof(HciIdeDriveInfo, removable) == 111);
static_assert(offsetof(HciIdeDriveInfo, device_type) == 115);
static_assert(offsetof(HciIdeDriveInfo, transfer_mode) == 117);

enum IdeDriveStatus : uint32_t {
  IDE_STATUS_NOT_MONITORED = 1,
  IDE_STATUS_OK = 2,
  IDE_STATUS_THRESHOLD_EXCEEDED = 3,
  IDE_STATUS_ULTRA_ATA_ERRORS = 4,
};

enum IdeMediaKind : uint8_t { IDE_MEDIA_ORDINARY = 1, IDE_MEDIA_CD_OPTICAL = 2, IDE_MEDIA_REMOVABLE_SCSI = 3 };

enum IdeTransferMode : uint8_t {
  IDE_TRANSFER_NOT_READ = 1,
  IDE_TRANSFER_NO_UDMA = 3,
  IDE_TRANSFER_UDMA_SUPPORTED = 5,
  IDE_TRANSFER_UDMA_SELECTED = 6,
};

inline constexpr uint8_t kIdeNoData = 127;  // device type of a drive without data
inline constexpr int kIdeDriveCount = 8;
inline constexpr int kIdeTableSize = 9;     // entry 8: the absent-drive object
inline constexpr uint8_t kUdmaCrcAttribute = 199;

inline constexpr char kNimbarkoConfigEventName[] = "EventNimbarkoConfigChange";

#pragma pack(push, 1)
// SENDCMDINPARAMS without its data byte; SENDCMDOUTPARAMS with a sector.
struct SmartCommandIn {
  DWORD buffer_size;
  IDEREGS regs;
  BYTE drive;
  BYTE reserved[3];
  DWORD reserved2[4];
};
struct SmartCommandOut {
  DWORD buffer_size;
  DRIVERSTATUS status;
  BYTE data[512];
};
#pragma pack(pop)
static_assert(sizeof(SmartCommandIn) == 32);
static_assert(sizeof(SmartCommandOut) == 528);
static_assert(offsetof(SmartCommandOut, data) == 16);

// One entry of the SMART data and threshold sectors (30 of 12 bytes from byte 2).
struct SmartAttributeEntry {
  uint8_t id;
  uint16_t flags;
  uint8_t value;
  uint8_t worst;
};
struct SmartEvaluation {
  uint32_t status;
  uint8_t attribute = 0, threshold = 0, value = 0;
};
// Pairs each data entry with the threshold entry of the same attribute id
// (drives need not list the two tables in the same order).
SmartEvaluation EvaluateSmartAttributes(const uint8_t (&data)[512], const uint8_t (&thresholds)[512],
                                        uint8_t crc_threshold = 190);

// What ReadIdentify takes from an IDENTIFY sector.
struct IdentifyFacts {
  CString model, serial, firmware;
  uint32_t cylinders = 0, heads = 0, sectors = 0;
  uint32_t capacity_mb = 0;  // decimal
  uint32_t removable = 0;
  uint8_t transfer_mode = IDE_TRANSFER_NO_UDMA;
};
IdentifyFacts DecodeIdentify(const uint8_t (&sector)[512]);

class CIDEDrive : public CObject {
  DECLARE_DYNAMIC(CIDEDrive)

 public:
  explicit CIDEDrive(uint8_t number = 8);
  ~CIDEDrive() override;

  virtual int Init();
  virtual DWORD SetDriveLetters(DWORD mask);
  virtual DWORD GetDriveLetters();
  virtual int ReadIdentify();
  virtual int ReadScsiStatus();
  virtual int SendIdentify(DRIVERSTATUS* status, uint8_t (&data)[512]);
  virtual int ReadSmartData(DRIVERSTATUS* status, uint8_t (&data)[512]);
  virtual int ReadSmartThresholds(DRIVERSTATUS* status, uint8_t (&data)[512]);

  uint32_t ComputeStatus();
  HciStatus FillRecord(const HciRecordWindow& window);

  uint8_t DeviceType() const { return m_deviceType; }
  uint8_t Number() const { return m_number; }
  bool IsLs120() const { return m_ls120 != 0; }
  // The letters the drive's record serves (found once per detection, or
  // given by SetDriveLetters on Windows NT).
  DWORD Letters() const { return m_letters; }
  void SetProbeCode(uint8_t code) { m_probeCode = code; }
  void SetCapacity(uint32_t mb) { m_capacityMb = mb; }
  uint32_t Capacity() const { return m_capacityMb; }
  bool ThroughScsi() const { return m_throughScsi != 0; }

 protected:
  int SendDriveCommand(uint8_t command, DRIVERSTATUS* status, uint8_t (&data)[512], bool smart);
  HciScsiAddress Address(uint8_t lun = 0) const;
  bool IsCdOpticalPair() const;
  void TakeIdentify(const IdentifyFacts& facts);

  uint8_t m_probeCode = 0;
  uint32_t m_cylinders = 0, m_sectors = 0, m_heads = 0;
  uint32_t m_capacityMb = 0;
  uint32_t m_lastBroadcast = IDE_STATUS_OK;
  uint8_t m_number;
  uint32_t m_smartSupported = 0;
  CString m_model, m_serial, m_firmware;
  uint8_t m_attribute = 0, m_threshold = 0, m_value = 0;
  uint32_t m_throughScsi = 0;
  uint32_t m_removable = 0;
  uint8_t m_deviceType = kIdeNoData;
  uint8_t m_mediaKind = IDE_MEDIA_ORDINARY;
  uint8_t m_transferMode = IDE_TRANSFER_NOT_READ;
  uint8_t m_crcThreshold = 190;
  uint32_t m_ls120 = 0;
  HANDLE m_hDrive = INVALID_HANDLE_VALUE;
  DWORD m_letters = 0;
  uint32_t m_initialised = 0;
};

// Windows NT: the commands through \\.\PhysicalDriveN, letters from the DOS
// device names.
class CNtIDEDrive : public CIDEDrive {
  DECLARE_DYNAMIC(CNtIDEDrive)

 public:
  explicit CNtIDEDrive(uint8_t number) : CIDEDrive(number) {}

  int Init() override;
  DWORD SetDriveLetters(DWORD mask) override;
  int SendIdentify(DRIVERSTATUS* status, uint8_t (&data)[512]) override;
  int ReadSmartData(DRIVERSTATUS* status, uint8_t (&data)[512]) override;
  int ReadSmartThresholds(DRIVERSTATUS* status, uint8_t (&data)[512]) override;
  virtual DWORD GetDriveLettersForDevice(const char* path);

  void SetDevicePath(const CString& path) { m_devicePath = path; }
  // The hard disks (drives without the packet-device bit) among 0..n, less
  // one: packet devices have no PhysicalDriveN. -1 for a packet device.
  int GetPhysicalDriveNumber() const;
  int GetCdRomIndex() const;

 protected:
  int OnPhysicalDrive(uint8_t command, DRIVERSTATUS* status, uint8_t (&data)[512], bool smart);

  CString m_devicePath;
  CString m_physicalDrive;
};

// Windows 2000 and later: a hard disk's letters from WMI.
class CWmiIDEDrive : public CNtIDEDrive {
 public:
  explicit CWmiIDEDrive(uint8_t number) : CNtIDEDrive(number) {}
  DWORD GetDriveLettersForDevice(const char* path) override;
  DWORD GetDriveLettersByWmi(int disk_index);
};

// Calls fn(letter index, target) for each logical drive with its DOS device
// target (at most 39 characters).
template <class Fn>
void ForEachDosDriveTarget(Fn&& fn) {
  const DWORD logical = GetLogicalDrives();
  for (int n = 0; n < 26; ++n) {
    if (!(logical & (1u << n))) continue;
    char name[] = {static_cast<char>('A' + n), ':', 0};
    char target[40] = {};
    if (QueryDosDeviceA(name, target, sizeof target) == 0) continue;
    target[sizeof target - 1] = 0;
    fn(n, static_cast<const char*>(target));
  }
}

// The sum of the volumes' sizes, decimal MB rounded, A: and B: left out;
// critical-error boxes are off meanwhile, so a drive without a medium
// answers at once.
uint32_t GetVolumesSizeMb(DWORD mask);

class IDEController : public CObject {
  DECLARE_DYNAMIC(IDEController)

 public:
  IDEController();
  ~IDEController() override;

  // 1 when the drives are known (detecting them when they are not).
  static int DetectDrives();
  static void InvalidateIdeDrives();
  static void DeleteIdeDrives();
  static BYTE GetDriveMapByte(int n);
  static BYTE GetDriveProbeCode(int n);
  static BYTE GetBiosUnit(int n);
  static HANDLE DriverHandle();
  static bool IsPresent(int n);
  static bool IsAtapi(int n);

 private:
  static int DetectDrives9x();
  static int DetectDrivesNt();
  static uint8_t ProbeDrive(int n);
  static uint8_t ProbeDriveByScsi(int n);
  static void ScanRemovablePartitions(bool wmi);
  static void StartConfigChangeThread();
  static DWORD WINAPI ConfigChangeThread(void* parameter);
};

// The object of drive n when it is present and has data, else the
// absent-drive object; detection runs first when it must. Callers are at a
// request's entry (the class-5 and class-2 handlers), never inside a drive
// object's method.
CIDEDrive* GetIdeDrive(uint32_t n);

HciStatus HciGetIdeDriveInfo(const HciRecordWindow& window, void* key);
