// The smart batteries, read through the maker's outside smart-battery
// library over the I2C bus where the system's battery interfaces cannot
// serve: one object per battery number 0-3 and a fallback object that
// answers every battery it cannot find and the library's ACPI query.
#pragma once

#include <windows.h>

#include <cstdint>

#include "field_handler.h"
#include "mfc_object.h"
#include "vrni2c.h"

// SmartBatteryStatus bits.
inline constexpr WORD kSmartCharging = 1u << 2;
inline constexpr WORD kSmartLow = 1u << 6;
inline constexpr WORD kSmartFailed = 1u << 7;
inline constexpr WORD kSmartChargeFault = 1u << 13;

class I2C : public CObject {
  DECLARE_DYNAMIC(I2C)

 public:
  // Binds the library's exports (none without a library module).
  I2C(BYTE battery, HMODULE library);

  // 1 when the battery is there (its values current), 0 when absent.
  int Refresh();
  void Clear();
  HciStatus FillRecord(const HciRecordWindow& window);
  DWORD IsAcpiEnabled();

  // Valid bits.
  enum : DWORD {
    kCapacity = 1u << 0,
    kScales = 1u << 1,
    kCharge = 1u << 2,
    kAssetTag = 1u << 3,
    kCellMaker = 1u << 4,
    kSerial = 1u << 5,
    kChemistry = 1u << 6,
    kRevision = 1u << 7,
    kDesign = 1u << 10,
  };

 private:
  bool Ok(DWORD answer) const { return (answer & 1) != 0; }

  BYTE m_battery;
  InitI2CDllFn m_init = nullptr;
  BatteryPollFn m_poll = nullptr;
  BatteryCapacityFn m_capacity = nullptr;
  BatteryScaleFactorFn m_scale = nullptr;
  BatteryChargeParmsFn m_chargeParms = nullptr;
  BatteryBlockFn m_serialNo = nullptr;
  BatteryBlockFn m_cellMaker = nullptr;
  BatteryBlockFn m_chemistry = nullptr;
  BatteryRevisionFn m_revisionFn = nullptr;
  BatteryBlockFn m_assetTagEx = nullptr;
  BatteryBlockFn m_assetTagFn = nullptr;
  BatteryDesignCapacityFn m_designFn = nullptr;
  AcpiIsEnabledFn m_acpi = nullptr;
  FARPROC m_consumption = nullptr;  // bound, never called

  char m_cellMakerText[7] = {};
  BYTE m_serialBlock[7] = {};
  char m_chemistryText[7] = {};
  BYTE m_revision = 0;
  WORD m_full = 0, m_remaining = 0;
  float m_scales[4] = {};
  DWORD m_design = 0;
  char m_assetTag[17] = {};
  WORD m_chargeWords[4] = {};
  WORD m_status = 0;
  DWORD m_valid = 0;
  uint32_t m_lastRefresh = 0;  // seconds; 0 never
  uint32_t m_interval = 60;
  HciStatus m_state = HCI_ERROR_NOT_PRESENT;
};

class CI2CSubsystem : public CObject {
  DECLARE_DYNAMIC(CI2CSubsystem)

 public:
  CI2CSubsystem() = default;
  ~CI2CSubsystem() override;

  // 1 when loaded (now or before).
  int LoadI2CLibrary();
  // The battery's object when it is there, else the fallback object.
  I2C* GetBattery(BYTE n);
  DWORD IsAcpiEnabled();
  void FreeBatteries();

  // The application object's subsystem's answer; 0 without one.
  static DWORD IsAcpiEnabledNow();

 private:
  HMODULE m_module = nullptr;
  I2C* m_batteries[5] = {};
  bool m_loaded = false;
};

// Every request for battery n (4 and above: the fallback object's answer).
HciStatus HciGetSmartBatteryInfo(const HciRecordWindow& window, const void* key);
