// The monitor instrumentation's attribute source: display 0's monitor from
// the hardware library (class 20) as DMI groups 1 (component
// identification), 3 (the display modes it supports), and 109 and 126 (the
// last monitor event, from the event library's record "6").
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <cstddef>
#include <cstdint>

#include "ci_framework.h"
#include "kavrim.h"

#pragma pack(push, 1)

// The fields of the class-20 record this library reads.
struct HciDisplayInfo {
  char adapter[128];            // 0
  std::uint32_t monitor_valid;  // 128
  std::uint8_t edid[128];       // 132
  char monitor_name[128];       // 260
  char serial[48];              // 388, a text, zero-padded
  std::uint8_t manufactured[7]; // 436
  std::uint8_t width_cm;        // 443
  std::uint8_t height_cm;       // 444
  std::uint16_t best_width;     // 445
  std::uint16_t best_height;    // 447
  std::uint16_t best_refresh;   // 449
  std::uint16_t edid_version;   // 451, version in the high byte
  std::uint32_t limits;         // 453
  std::uint16_t pixel_clock;    // 457
  char maker_id[4];             // 459
  std::uint8_t rest[17];        // 463
};
static_assert(sizeof(HciDisplayInfo) == 480);
static_assert(offsetof(HciDisplayInfo, monitor_valid) == 128 && offsetof(HciDisplayInfo, edid) == 132 &&
              offsetof(HciDisplayInfo, monitor_name) == 260 && offsetof(HciDisplayInfo, serial) == 388 &&
              offsetof(HciDisplayInfo, edid_version) == 451 && offsetof(HciDisplayInfo, maker_id) == 459);

struct DisplayModeRow {
  std::int32_t width;
  std::int32_t height;
  std::int32_t refresh;
  std::int32_t supported;
  std::int32_t scan;  // 1 progressive, 2 interlaced, 0 from the display settings or a standard timing
  std::int32_t min_refresh;
  std::int32_t max_refresh;
};
static_assert(sizeof(DisplayModeRow) == 28 && offsetof(DisplayModeRow, supported) == 12 &&
              offsetof(DisplayModeRow, max_refresh) == 24);

#pragma pack(pop)

inline constexpr std::uint32_t kDisplayModeRows = 25;
inline constexpr LONG kClassDisplay = 20;
inline constexpr char kHardwareLibrary[] = "kavrim.dll";

// The monitor's groups.
inline constexpr DWORD kGroupComponentId = 1;
inline constexpr DWORD kGroupDisplayModes = 3;
inline constexpr DWORD kGroupEventGeneration = 109;
inline constexpr DWORD kGroupEventState = 126;

// What the source asks of the system; the library's own binding unless a
// test puts its own.
struct MonitorPlatform {
  PFN_CHCIRequest request = nullptr;  // null: the hardware library's, loaded by name
  BOOL(WINAPI* enum_settings)(LPCSTR, DWORD, DEVMODEA*) = nullptr;  // null: the system's, when it has one
};
void SetMonitorPlatform(const MonitorPlatform& platform);
// Forgets the mode table, so that the next request builds it again (tests:
// each process builds it once).
void ResetDisplayModeTable();
// The table as built, and its count of supported rows.
const DisplayModeRow* DisplayModeTable(std::uint32_t* supported);

// The hardware library's request; 6 when the library or its entry is missing.
DWORD CallHardwareRequest(LONG op, LONG class_number, DWORD offset, DWORD length, void* key, void* buffer);
// Frees the hardware library (the library's detach).
void FreeHardwareLibrary();
