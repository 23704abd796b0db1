// The batteries of a portable (request class 35), up to four, one record
// each: from the system's battery device interfaces where the setup library
// serves them, else from the smart batteries through the maker's library.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"

#pragma pack(push, 1)
struct HciBatteryDate {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};
static_assert(sizeof(HciBatteryDate) == 7);

struct HciBatteryInfo {
  char location[20];
  char name[20];
  HciBatteryDate manufactured;
  char serial[16];
  char manufacturer[20];
  uint8_t chemistry;  // CIM codes: 1 other, 2 unknown, 3 lead acid, 4 NiCd, 5 NiMH, 6 Li-ion, 7 zinc, 8 Li polymer
  uint32_t design_capacity;  // Wh
  uint32_t voltage;          // V
  char text[10];
  uint32_t full_capacity;       // Wh
  uint32_t remaining_capacity;  // Wh
  uint32_t zero1;
  uint8_t charge_state;   // BatteryChargeState
  uint32_t run_time;      // minutes
  uint32_t time_to_full;  // minutes
  uint32_t zero2;
  char asset_tag[16];
  uint8_t condition;   // BatteryCondition: the byte the alert program watches
  uint8_t condition2;
  uint8_t zero3;
  uint8_t zero4;
};
#pragma pack(pop)
static_assert(sizeof(HciBatteryInfo) == 147);
static_assert(offsetof(HciBatteryInfo, name) == 20);
static_assert(offsetof(HciBatteryInfo, manufactured) == 40);
static_assert(offsetof(HciBatteryInfo, serial) == 47);
static_assert(offsetof(HciBatteryInfo, manufacturer) == 63);
static_assert(offsetof(HciBatteryInfo, chemistry) == 83);
static_assert(offsetof(HciBatteryInfo, design_capacity) == 84);
static_assert(offsetof(HciBatteryInfo, voltage) == 88);
static_assert(offsetof(HciBatteryInfo, text) == 92);
static_assert(offsetof(HciBatteryInfo, full_capacity) == 102);
static_assert(offsetof(HciBatteryInfo, remaining_capacity) == 106);
static_assert(offsetof(HciBatteryInfo, zero1) == 110);
static_assert(offsetof(HciBatteryInfo, charge_state) == 114);
static_assert(offsetof(HciBatteryInfo, run_time) == 115);
static_assert(offsetof(HciBatteryInfo, time_to_full) == 119);
static_assert(offsetof(HciBatteryInfo, zero2) == 123);
static_assert(offsetof(HciBatteryInfo, asset_tag) == 127);
static_assert(offsetof(HciBatteryInfo, condition) == 143);
static_assert(offsetof(HciBatteryInfo, condition2) == 144);
static_assert(offsetof(HciBatteryInfo, zero4) == 146);

// BatteryCondition.
inline constexpr uint8_t kBatteryGood = 2;
inline constexpr uint8_t kBatteryDegraded = 3;
inline constexpr uint8_t kBatteryChargeFault = 4;
inline constexpr uint8_t kBatteryFailed = 5;

// BatteryChargeState.
inline constexpr uint8_t kChargeOther = 1;
inline constexpr uint8_t kChargeHigh = 2;
inline constexpr uint8_t kChargeLow = 3;
inline constexpr uint8_t kChargeCritical = 4;
inline constexpr uint8_t kChargeCharging = 5;
inline constexpr uint8_t kChargeChargingHigh = 6;
inline constexpr uint8_t kChargeChargingLow = 7;
inline constexpr uint8_t kChargeNoBattery = 9;

// CIM chemistry codes.
inline constexpr uint8_t kChemistryOther = 1;
inline constexpr uint8_t kChemistryUnknown = 2;

// The record's fields, shared by both paths.
extern const HciRecordLayout kBatteryLayout;

// The location text of battery number n (n < 4).
const char* BatteryLocationText(unsigned n);

// Copies a text into a fixed field: at most width - 1 characters, zero-padded.
void PutBatteryText(std::span<uint8_t> field, const char* text, std::size_t length);

HciStatus HciGetBatteryInfo(const HciRecordWindow& window, void* key);
