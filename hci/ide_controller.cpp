// The IDE controller: which drives there are (CMOS types, the drive-failure
// driver's map and the outside SCSI library on Windows 9x; the SCSI library
// and the removable partitions on Windows NT), the drive table, and the
// driver's configuration-change signal.
//
// The signal is one named manual-reset event that every process registers
// (the driver keeps the last registration, and all of them name the same
// event). A process's thread that sees it set resets it and counts one more
// generation in a named shared word; each process compares that word with
// the generation it last saw at the entry of its next request, so a signal
// reaches every process even when its own thread was not waiting just then.
#include <cstring>

#include "cmos.h"
#include "ide_drive.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "scsi.h"

IMPLEMENT_DYNAMIC(IDEController, CObject)

namespace {

constexpr char kGenerationName[] = "EventNimbarkoConfigChange generation";
using OpenVxDHandleFunction = DWORD(WINAPI*)(HANDLE);

struct ControllerState {
  BYTE map[3] = {};
  BYTE probe[kIdeTableSize] = {};
  CIDEDrive* drives[kIdeTableSize] = {};
  CIDEDrive* absent = nullptr;
  HANDLE driver = INVALID_HANDLE_VALUE;
  int detected = 0;
  // The configuration-change thread and what it shares.
  HANDLE thread = nullptr;
  HANDLE stop = nullptr;
  HANDLE event = nullptr;
  HANDLE generation_mapping = nullptr;
  volatile LONG* generation = nullptr;
  LONG seen_generation = 0;
};

ControllerState g_state;

bool IsNtMajor5() { return PlatformVersion().dwMajorVersion >= 5; }

CIDEDrive* NewDrive(int n) {
  if (PlatformValue() == kPlatform9x) return new (std::nothrow) CIDEDrive(static_cast<uint8_t>(n));
  if (PlatformValue() != kPlatformNt) return nullptr;
  if (IsNtMajor5()) return new (std::nothrow) CWmiIDEDrive(static_cast<uint8_t>(n));
  return new (std::nothrow) CNtIDEDrive(static_cast<uint8_t>(n));
}

void SetPresent(int n, uint8_t code) {
  g_state.map[n / 4] |= static_cast<BYTE>(1u << (n % 4));
  if (code < 64) g_state.map[n / 4] |= static_cast<BYTE>(0x10u << (n % 4));
}

// A device change, or a configuration-change generation this process has
// not seen, makes the drives be detected again. Only the request entry
// looks, so no drive object is deleted while one of its methods runs.
void TakeInvalidations() {
  CKavrimApp* app = KavrimAppIfRunning();
  if (app != nullptr && app->m_staleMarks->Take(StaleMarks::kIdeDrives)) g_state.detected = 0;
  if (g_state.generation != nullptr) {
    LONG now = InterlockedCompareExchange(g_state.generation, 0, 0);
    if (now != g_state.seen_generation) {
      g_state.seen_generation = now;
      g_state.detected = 0;
    }
  }
}

}  // namespace

IDEController::IDEController() = default;

IDEController::~IDEController() {
  DeleteIdeDrives();
  if (g_state.thread != nullptr) {
    SetEvent(g_state.stop);
    WaitForSingleObject(g_state.thread, INFINITE);
    CloseHandle(g_state.thread);
  }
  for (HANDLE* h : {&g_state.stop, &g_state.event}) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
  if (g_state.generation != nullptr) UnmapViewOfFile(const_cast<LONG*>(g_state.generation));
  if (g_state.generation_mapping != nullptr) CloseHandle(g_state.generation_mapping);
  g_state = ControllerState{};
}

HANDLE IDEController::DriverHandle() { return g_state.driver; }

bool IDEController::IsPresent(int n) {
  return n >= 0 && n <= 8 && (g_state.map[n / 4] & (1u << (n % 4))) != 0;
}

bool IDEController::IsAtapi(int n) {
  return n >= 0 && n <= 8 && (g_state.map[n / 4] & (0x10u << (n % 4))) != 0;
}

BYTE IDEController::GetDriveMapByte(int n) { return n >= 0 && n <= 8 ? g_state.map[n / 4] : 0; }

BYTE IDEController::GetDriveProbeCode(int n) { return n >= 0 && n <= 8 ? g_state.probe[n] : 0; }

BYTE IDEController::GetBiosUnit(int n) {
  // A packet device has no INT 13h unit; answering the hard disk before it
  // would hand it that disk's letters.
  if (IsAtapi(n)) return 0;
  int count = 0;
  for (int d = 0; d <= n && d < kIdeDriveCount; ++d) count += IsPresent(d) && !IsAtapi(d);
  return count == 0 ? 0 : static_cast<BYTE>(0x80 + count - 1);
}

void IDEController::InvalidateIdeDrives() { g_state.detected = 0; }

void IDEController::DeleteIdeDrives() {
  for (CIDEDrive*& drive : g_state.drives) {
    delete drive;
    drive = nullptr;
  }
  delete g_state.absent;
  g_state.absent = nullptr;
  g_state.detected = 0;
}

int IDEController::DetectDrives() {
  TakeInvalidations();
  if (g_state.detected) return 1;
  DeleteIdeDrives();
  std::memset(g_state.map, 0, sizeof g_state.map);
  std::memset(g_state.probe, 0, sizeof g_state.probe);
  g_state.absent = new (std::nothrow) CIDEDrive(8);
  g_state.detected = 1;
  if (PlatformValue() == kPlatform9x) return DetectDrives9x();
  if (PlatformValue() == kPlatformNt) return DetectDrivesNt();
  return 0;
}

uint8_t IDEController::ProbeDriveByScsi(int n) {
  HciScsiLunInfo lun{};
  const HciScsiAddress address{static_cast<uint8_t>(n / 2), 0, static_cast<uint8_t>(n % 2), 0};
  if (GetScsiLunEx(address, lun) != HCI_SUCCESS) return 0;
  if (lun.peripheral_type != 0) return static_cast<uint8_t>(lun.peripheral_type + 1);
  char text[sizeof lun.vendor_product + 1] = {};
  std::memcpy(text, lun.vendor_product, sizeof lun.vendor_product);
  if (std::strstr(text, "LS-120") != nullptr || std::strstr(text, "ZIP ") != nullptr) return 1;
  HciScsiLunInfo second{};
  HciScsiAddress next = address;
  next.logical_unit = 1;
  return GetScsiLunEx(next, second) == HCI_SUCCESS ? 1 : 64;
}

uint8_t IDEController::ProbeDrive(int n) {
  if (PlatformValue() == kPlatform9x && n < 4) {
    CmosAccess cmos;
    int type = 0;
    if (n < 2) {
      int types = cmos.Read(0x12);
      type = types < 0 ? 0 : (n == 0 ? types >> 4 : types & 0x0F);
      if (type == 0x0F) type = cmos.Read(n == 0 ? 0x19 : 0x1A);
    } else {
      type = cmos.Read(n == 2 ? 0x1B : 0x1C);
    }
    if (type > 0) return static_cast<uint8_t>(type < 64 ? type + 63 : type);
  }
  return ProbeDriveByScsi(n);
}

int IDEController::DetectDrives9x() {
  CKavrimApp* app = KavrimAppIfRunning();
  if (app == nullptr) return 0;
  const bool nimbarko = app->m_hDfpDriver != INVALID_HANDLE_VALUE;
  g_state.driver = nimbarko ? app->m_hDfpDriver : app->m_hSmartDriver;
  if (g_state.driver == INVALID_HANDLE_VALUE) return 0;
  nimbarko::VersionBlock version{};
  nimbarko::DfpStatus status{};
  DWORD returned = 0;
  bool from_driver_map = false;
  if (DeviceIoControl(g_state.driver, nimbarko::IOCTL_NIMBARKO_GET_VERSION, &version, sizeof version, &status, sizeof status,
                      &returned, nullptr)) {
    g_state.map[1] = version.map23;
    g_state.map[2] = version.map45;
    from_driver_map = true;
  } else {
    // The system's SMART driver: its device map gives drives 0-3; drives 4-7
    // are present when the SCSI library finds them.
    GETVERSIONINPARAMS smart{};
    if (DeviceIoControl(g_state.driver, SMART_GET_VERSION, &smart, sizeof smart, &smart, sizeof smart, &returned,
                        nullptr))
      g_state.map[0] = smart.bIDEDeviceMap;
  }
  const BYTE smart_map = g_state.map[0];
  g_state.map[0] = 0;
  for (int n = 0; n < kIdeDriveCount; ++n) {
    uint8_t code = ProbeDrive(n);
    if (code == 0) {
      // Listed by the SMART driver although neither CMOS nor the SCSI
      // library knows it: present, its object made when first asked for.
      if (n < 4 && (smart_map & (1u << n))) g_state.map[0] |= static_cast<BYTE>(smart_map & (0x11u << n));
      continue;
    }
    if (n < 4 || !from_driver_map) SetPresent(n, code);
    g_state.probe[n] = code;
    g_state.drives[n] = NewDrive(n);
    if (g_state.drives[n] != nullptr) g_state.drives[n]->SetProbeCode(code);
  }
  if (nimbarko) StartConfigChangeThread();
  return 1;
}

int IDEController::DetectDrivesNt() {
  for (int n = 0; n < kIdeDriveCount; ++n) {
    uint8_t code = ProbeDriveByScsi(n);
    if (code != 0) SetPresent(n, code);
    g_state.probe[n] = code;
    g_state.drives[n] = NewDrive(n);
    if (g_state.drives[n] != nullptr) g_state.drives[n]->SetProbeCode(code);
  }
  ScanRemovablePartitions(IsNtMajor5());
  return 1;
}

// The table has one entry for a removable partition (entry 8, which no
// request reaches); further ones are left out.
void IDEController::ScanRemovablePartitions(bool) {
  bool stopped = false;
  ForEachDosDriveTarget([&](int n, const char* target) {
    if (stopped || std::strstr(target, "\\Device\\RemPartition") == nullptr) return;
    uint32_t size = GetVolumesSizeMb(1u << n);
    if (size == 0 || g_state.drives[8] != nullptr) return;
    SetPresent(8, 64);
    auto* drive = static_cast<CNtIDEDrive*>(NewDrive(8));
    if (drive == nullptr) {
      stopped = true;
      return;
    }
    drive->SetDevicePath(target);
    drive->SetProbeCode(0);
    drive->SetCapacity(size);
    g_state.drives[8] = drive;
  });
}

void IDEController::StartConfigChangeThread() {
  if (g_state.thread != nullptr) return;
  CKavrimApp* app = KavrimAppIfRunning();
  if (app == nullptr || app->m_hDfpDriver == INVALID_HANDLE_VALUE) return;
  g_state.generation_mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), kGenerationName);
  if (g_state.generation_mapping == nullptr) return;
  g_state.generation =
      static_cast<volatile LONG*>(MapViewOfFile(g_state.generation_mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
  if (g_state.generation == nullptr) return;
  g_state.seen_generation = InterlockedCompareExchange(g_state.generation, 0, 0);
  g_state.event = CreateEventA(nullptr, TRUE, FALSE, kNimbarkoConfigEventName);
  if (g_state.event == nullptr) return;
  auto open_vxd_handle = reinterpret_cast<OpenVxDHandleFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "OpenVxDHandle")));
  DWORD ring0 = open_vxd_handle != nullptr ? open_vxd_handle(g_state.event) : 0;
  DWORD previous = 0, returned = 0;
  if (ring0 == 0 || !DeviceIoControl(app->m_hDfpDriver, nimbarko::IOCTL_NIMBARKO_REGISTER_CONFIG_EVENT, &ring0, sizeof ring0,
                                     &previous, sizeof previous, &returned, nullptr)) {
    CloseHandle(g_state.event);
    g_state.event = nullptr;
    return;
  }
  g_state.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_state.stop != nullptr) g_state.thread = CreateThread(nullptr, 0, ConfigChangeThread, nullptr, 0, nullptr);
}

DWORD WINAPI IDEController::ConfigChangeThread(void*) {
  HANDLE waits[2] = {g_state.stop, g_state.event};
  for (;;) {
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    // Reset before counting: a signal that comes in between stays set and
    // is counted on the next turn.
    ResetEvent(g_state.event);
    InterlockedIncrement(g_state.generation);
  }
}

CIDEDrive* GetIdeDrive(uint32_t n) {
  IDEController::DetectDrives();
  CIDEDrive* absent = g_state.absent;
  if (n >= kIdeDriveCount || !IDEController::IsPresent(static_cast<int>(n))) return absent;
  if (g_state.drives[n] == nullptr) {
    g_state.drives[n] = NewDrive(static_cast<int>(n));
    if (g_state.drives[n] == nullptr) return absent;
    g_state.drives[n]->SetProbeCode(g_state.probe[n]);
  }
  return g_state.drives[n]->Init() ? g_state.drives[n] : absent;
}

HciStatus HciGetIdeDriveInfo(const HciRecordWindow& window, void* key) {
  uint32_t n = 0;
  if (HciReadKey(key, HciNullKey::kRefused, n) != HCI_SUCCESS || n >= kIdeDriveCount) return HCI_ERROR_INVALID_REQUEST;
  CIDEDrive* drive = GetIdeDrive(n);
  return drive != nullptr ? drive->FillRecord(window) : HCI_ERROR_NOT_PRESENT;
}
