// The machine's security and BIOS feature settings (request class 14, the
// one class with a set: the asset tag), the time of the last cover removal
// (class 27), and the chassis kind, which is also the library's test for a
// portable.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "field_handler.h"
#include "mfc_object.h"

// 0 never determined, 1 enabled (a port: available; the cover lock: locked), 2 disabled.
enum SecurityFeatureState : uint8_t {
  kFeatureNotReported = 0,
  kFeatureEnabled = 1,
  kFeatureDisabled = 2,
};

// The chassis kind that means a portable throughout the library.
inline constexpr BYTE kChassisPortable = 2;

#pragma pack(push, 1)
struct HciSecurityInfo {
  char asset_tag[17];
  uint8_t state_a;
  uint8_t network_server_mode;
  uint8_t state_b;
  uint8_t state_c;
  uint8_t removable_media_boot;
  uint8_t serial_port_a;
  uint8_t serial_port_b;
  uint8_t parallel_port;
  uint8_t removable_media_write;
  uint8_t primary_ide;
  char serial_number[17];  // the first 17 characters
  uint8_t chassis_kind;
  uint8_t bios_item21;
  uint8_t cover_lock;
  uint8_t usb_legacy;
  char bios_text[81];
  char uuid[40];
  char serial_number_long[80];
};

struct HciHoodRemovedTime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t flags;  // 255: no cover sensor
};
#pragma pack(pop)
static_assert(sizeof(HciSecurityInfo) == 249);
static_assert(offsetof(HciSecurityInfo, state_a) == 17);
static_assert(offsetof(HciSecurityInfo, network_server_mode) == 18);
static_assert(offsetof(HciSecurityInfo, state_b) == 19);
static_assert(offsetof(HciSecurityInfo, state_c) == 20);
static_assert(offsetof(HciSecurityInfo, removable_media_boot) == 21);
static_assert(offsetof(HciSecurityInfo, serial_port_a) == 22);
static_assert(offsetof(HciSecurityInfo, serial_port_b) == 23);
static_assert(offsetof(HciSecurityInfo, parallel_port) == 24);
static_assert(offsetof(HciSecurityInfo, removable_media_write) == 25);
static_assert(offsetof(HciSecurityInfo, primary_ide) == 26);
static_assert(offsetof(HciSecurityInfo, serial_number) == 27);
static_assert(offsetof(HciSecurityInfo, chassis_kind) == 44);
static_assert(offsetof(HciSecurityInfo, bios_item21) == 45);
static_assert(offsetof(HciSecurityInfo, cover_lock) == 46);
static_assert(offsetof(HciSecurityInfo, usb_legacy) == 47);
static_assert(offsetof(HciSecurityInfo, bios_text) == 48);
static_assert(offsetof(HciSecurityInfo, uuid) == 129);
static_assert(offsetof(HciSecurityInfo, serial_number_long) == 169);
static_assert(sizeof(HciHoodRemovedTime) == 8);
static_assert(offsetof(HciHoodRemovedTime, month) == 2);
static_assert(offsetof(HciHoodRemovedTime, second) == 6);
static_assert(offsetof(HciHoodRemovedTime, flags) == 7);

// The model-name prefix of the portable line whose setup states the
// information table's item 22 holds.
inline constexpr char kItem22ModelPrefix[] = "VARNEL LUM 5";
// The longest asset tag the firmware keeps.
inline constexpr std::size_t kAssetTagMax = 16;

class CSecurity : public CObject {
  DECLARE_DYNAMIC(CSecurity)

 public:
  CSecurity();

  // Always 1: a source that fails leaves its states as they were.
  int Refresh();
  HciStatus FillRecord(const HciRecordWindow& window);
  // 0 written, 7 not written.
  HciStatus SetRecord(const HciRecordWindow& window);

  BYTE GetChassisType();
  std::string GetAssetTag();
  std::string GetSerialNumber();
  std::string GetUuidText();
  BYTE GetBiosItem21State();
  BYTE GetUsbLegacyState();
  std::string GetBiosTextItem();

  // The refresh clock in seconds (tick count / 1000); tests move it.
  static DWORD (*s_clock)();

 private:
  void RefreshFromItem22(BYTE c0, BYTE c1);
  void RefreshFromCmos(BYTE c0, BYTE c1);
  void RefreshFromSetupItems();
  void DecideModelFlag();

  BYTE m_stateA = 0, m_stateB = 0, m_stateC = 0, m_removableBoot = 0, m_serialA = 0, m_serialB = 0,
       m_parallel = 0, m_removableWrite = 0, m_primaryIde = 0, m_serverMode = 0;
  BYTE m_chassisKind = 0;
  BYTE m_coverLock = 0;
  DWORD m_uuidKnown = 0;
  std::string m_uuid;
  DWORD m_chassisKnown = 0;
  // Decided at the first refresh, not at construction: the object is made
  // before the drivers are open, and identifying the board then would
  // freeze it without firmware for the whole process.
  DWORD m_modelFlag = 0;
  bool m_modelFlagDecided = false;
  DWORD m_lastRefresh = 0;
  DWORD m_interval = 60;
};

// The BIOS setup items of the system ROM's setting records, for one refresh.
class BiosSetupItemTable {
 public:
  explicit BiosSetupItemTable(HANDLE driver) : m_driver(driver) {}
  ~BiosSetupItemTable() { Free(); }

  bool Load();
  void Free();
  // The name's number, or -1 when the names block does not hold it.
  int FindItem(const char* name) const;
  // The current value of the setup item named by number n; "" when none.
  std::string GetItemValue(int n) const;
  // Text n of the names block; "" beyond the last.
  std::string GetString(int n) const;

 private:
  bool ReadRecord(WORD id, DWORD code, void* buffer, DWORD length) const;

  HANDLE m_driver;
  std::vector<BYTE> m_list;
  std::vector<BYTE> m_names;
};

// 1 when the firmware reports USB legacy support.
int IsUsbLegacySupported();

int ReadAssetTag(std::string& tag);
int WriteAssetTag(const std::string& tag);
int ReadSystemSerialNumber(std::string& serial);
// Forgets the process's serial number (the main driver changed).
void ForgetSystemSerialNumber();

HciStatus ReadHoodRemovedTimeFromSit(HciHoodRemovedTime& record);

// The chassis kind, from the library's security object (computed without it
// when the library's objects are not there).
BYTE GetChassisKind();
inline bool IsPortableChassis() { return GetChassisKind() == kChassisPortable; }

HciStatus HciGetSecurityInfo(const HciRecordWindow& window, void* key);
HciStatus HciSetSecurityInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetHoodRemovedTime(const HciRecordWindow& window, void* key);
