// The system power status (GetSystemPowerStatus) and the battery class
// IOCTLs with their blocks, as the battery class drivers of Windows 2000
// answer them on an opened battery device.
#pragma once

#include <stddef.h>

#include "windef.h"

#pragma pack(push, 1)
typedef struct _SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;         // 0 off line, 1 on line, 255 unknown
    BYTE BatteryFlag;          // 1 high, 2 low, 4 critical, 8 charging, 128 no system battery, 255 unknown
    BYTE BatteryLifePercent;   // 0-100, 255 unknown
    BYTE Reserved1;
    DWORD BatteryLifeTime;     // seconds, 0xFFFFFFFF unknown
    DWORD BatteryFullLifeTime; // seconds, 0xFFFFFFFF unknown
} SYSTEM_POWER_STATUS, *LPSYSTEM_POWER_STATUS;

#define IOCTL_BATTERY_QUERY_TAG 0x00294040
#define IOCTL_BATTERY_QUERY_INFORMATION 0x00294044
#define IOCTL_BATTERY_QUERY_STATUS 0x0029404C

#define BATTERY_TAG_INVALID 0

typedef enum {
    BatteryInformation = 0,
    BatteryGranularityInformation = 1,
    BatteryTemperature = 2,
    BatteryEstimatedTime = 3,
    BatteryDeviceName = 4,
    BatteryManufactureDate = 5,
    BatteryManufactureName = 6,
    BatteryUniqueID = 7,
    BatterySerialNumber = 8,
} BATTERY_QUERY_INFORMATION_LEVEL;

typedef struct _BATTERY_QUERY_INFORMATION {
    DWORD BatteryTag;
    DWORD InformationLevel;
    LONG AtRate;
} BATTERY_QUERY_INFORMATION;

#define BATTERY_SYSTEM_BATTERY 0x80000000
#define BATTERY_CAPACITY_RELATIVE 0x40000000
#define BATTERY_UNKNOWN_CAPACITY 0xFFFFFFFF
#define BATTERY_UNKNOWN_VOLTAGE 0xFFFFFFFF
#define BATTERY_UNKNOWN_RATE 0x80000000

typedef struct _BATTERY_INFORMATION {
    DWORD Capabilities;
    BYTE Technology;  // 0 primary, 1 rechargeable
    BYTE Reserved[3];
    BYTE Chemistry[4];
    DWORD DesignedCapacity;     // mWh
    DWORD FullChargedCapacity;  // mWh
    DWORD DefaultAlert1;
    DWORD DefaultAlert2;
    DWORD CriticalBias;
    DWORD CycleCount;
} BATTERY_INFORMATION;

typedef struct _BATTERY_WAIT_STATUS {
    DWORD BatteryTag;
    DWORD Timeout;
    DWORD PowerState;
    DWORD LowCapacity;
    DWORD HighCapacity;
} BATTERY_WAIT_STATUS;

#define BATTERY_POWER_ON_LINE 0x00000001
#define BATTERY_DISCHARGING 0x00000002
#define BATTERY_CHARGING 0x00000004
#define BATTERY_CRITICAL 0x00000008

typedef struct _BATTERY_STATUS {
    DWORD PowerState;
    DWORD Capacity;  // mWh
    DWORD Voltage;   // mV
    LONG Rate;       // mW, negative while discharging
} BATTERY_STATUS;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SYSTEM_POWER_STATUS) == 12 && offsetof(SYSTEM_POWER_STATUS, BatteryLifeTime) == 4);
static_assert(sizeof(BATTERY_QUERY_INFORMATION) == 12 && sizeof(BATTERY_INFORMATION) == 36);
static_assert(offsetof(BATTERY_INFORMATION, Chemistry) == 8 && offsetof(BATTERY_INFORMATION, DesignedCapacity) == 12);
static_assert(sizeof(BATTERY_WAIT_STATUS) == 20 && sizeof(BATTERY_STATUS) == 16);
#endif

WIN32_BEGIN_DECLS
WIN32_EXPORT BOOL WINAPI GetSystemPowerStatus(LPSYSTEM_POWER_STATUS lpSystemPowerStatus);
WIN32_END_DECLS
