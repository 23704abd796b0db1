// The machine's APM BIOS: the AC line (request class 39), the power
// management interface and its features (class 40), and the remaining life
// of one battery unit for the smart batteries. One static object reads INT
// 15h function 53h through the firmware call layer and keeps the answers
// for 60 seconds per battery unit.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"
#include "mfc_object.h"

#pragma pack(push, 1)
struct HciPowerManagementInfo {
  uint8_t interface_kind;  // 3 APM 1.0/1.1, 4 APM 1.2, 5 ACPI, 2 unknown
  uint8_t idle_slows_clock;
  uint8_t feature2;
  uint8_t resume_timer;
  uint8_t feature4;
  uint8_t bios_power_management;
  uint8_t feature6;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t reserved3;
};
#pragma pack(pop)
static_assert(sizeof(HciPowerManagementInfo) == 19);
static_assert(offsetof(HciPowerManagementInfo, feature6) == 6);
static_assert(offsetof(HciPowerManagementInfo, reserved1) == 7);
static_assert(offsetof(HciPowerManagementInfo, reserved2) == 11);
static_assert(offsetof(HciPowerManagementInfo, reserved3) == 15);

// HciAcLineStatus, one byte.
inline constexpr uint8_t kAcLineOther = 1;
inline constexpr uint8_t kAcLineUnknown = 2;
inline constexpr uint8_t kAcLineOffLine = 3;
inline constexpr uint8_t kAcLineOnLine = 4;
inline constexpr uint8_t kAcLineBackup = 5;

// The support codes of class 40's bytes 1-6.
inline constexpr uint8_t kSupportUnknown = 2;
inline constexpr uint8_t kSupportYes = 3;
inline constexpr uint8_t kSupportNo = 4;

class APM : public CObject {
  DECLARE_DYNAMIC(APM)

 public:
  APM() = default;

  HciStatus FillAcLineStatus(const HciRecordWindow& window);
  HciStatus FillPowerInfo(const HciRecordWindow& window);
  // Seconds of battery life left for a battery unit (1 = battery 0), 0
  // when not known.
  DWORD GetBatteryLifeTime(BYTE unit);
  // 0 when the data are current, 10 when there is no APM BIOS.
  HciStatus Refresh(BYTE unit);

  // Back to never refreshed, as at load (the library's shut-down).
  void Forget() {
    m_lastRefresh = 0;
    m_unit = 255;
  }

  // The AC line code of the power status's BH.
  static uint8_t MapAcLine(uint8_t bh);
  // The interface code of the installation check's version word.
  static uint8_t MapInterface(uint16_t version, bool acpi);

 private:
  // One INT 15h call by the platform's path; false when it failed.
  static bool Call(uint16_t ax, uint16_t bx, DWORD regs_out[4]);
  static bool Announced();

  uint16_t m_version = 0, m_signature = 0, m_flags = 0;
  uint8_t m_acLine = 0;
  uint16_t m_batteryLife = 0;
  uint16_t m_capabilities = 0;
  uint32_t m_present = 0;
  uint32_t m_lastRefresh = 0;  // seconds; 0 never
  uint32_t m_interval = 60;
  uint8_t m_unit = 255;
};

APM& ApmObject();

HciStatus HciGetAcLineStatus(const HciRecordWindow& window, void* key);
HciStatus HciGetPowerManagementInfo(const HciRecordWindow& window, void* key);
