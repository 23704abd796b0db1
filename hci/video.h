// The displays (request class 20, the adapter with its monitor) and their
// panel view (class 41). Each display gathers its monitor's EDID and the
// adapter's data from the first source that answers: the registry's test
// values, the display driver's escape, the firmware, the registry of the
// configuration manager or the video device map, the attached monitor
// devices, or for a portable's panel a block made from GDI's mode list. A
// present display is served from memory for `Video Cached Time` seconds.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "edid.h"
#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"

#pragma pack(push, 1)
struct HciDisplayInfo {
  char adapter[128];
  uint32_t valid;  // 1 when monitor data were found
  uint8_t edid[128];
  char monitor_name[128];
  uint8_t serial[48];
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t date_pad[3];
  uint8_t width_cm;
  uint8_t height_cm;
  uint16_t best_width;
  uint16_t best_height;
  uint16_t best_refresh;
  uint16_t edid_version;  // version in the high byte, revision in the low
  uint32_t limits;        // min and max vertical Hz, min and max horizontal kHz
  uint16_t max_pixel_clock;
  char maker[4];
  uint16_t width;
  uint16_t height;
  uint8_t status[6];  // the maker's monitor status bytes, 1 normal, 2 fault
  uint8_t source;     // kMonitorSource*
  uint8_t bits_per_pixel;
  // Bytes on Windows 9x and NT 4, megabytes where WMI gives it (NT 5).
  uint32_t video_memory;
  uint8_t linear;  // 2 unknown, 3 no, 4 yes
};
static_assert(sizeof(HciDisplayInfo) == 480);
static_assert(offsetof(HciDisplayInfo, valid) == 128);
static_assert(offsetof(HciDisplayInfo, edid) == 132);
static_assert(offsetof(HciDisplayInfo, monitor_name) == 260);
static_assert(offsetof(HciDisplayInfo, serial) == 388);
static_assert(offsetof(HciDisplayInfo, year) == 436);
static_assert(offsetof(HciDisplayInfo, width_cm) == 443);
static_assert(offsetof(HciDisplayInfo, best_width) == 445);
static_assert(offsetof(HciDisplayInfo, edid_version) == 451);
static_assert(offsetof(HciDisplayInfo, limits) == 453);
static_assert(offsetof(HciDisplayInfo, max_pixel_clock) == 457);
static_assert(offsetof(HciDisplayInfo, maker) == 459);
static_assert(offsetof(HciDisplayInfo, width) == 463);
static_assert(offsetof(HciDisplayInfo, status) == 467);
static_assert(offsetof(HciDisplayInfo, source) == 473);
static_assert(offsetof(HciDisplayInfo, video_memory) == 475);
static_assert(offsetof(HciDisplayInfo, linear) == 479);

struct HciDisplayPanelInfo {
  uint8_t built_in;  // 3 a portable's display 0, else 4
  uint8_t technology;
  uint8_t cmos_flag;
  uint32_t level1;  // 80000000h unless the built-in panel
  uint32_t level2;
  char index_text[80];
};
#pragma pack(pop)
static_assert(sizeof(HciDisplayPanelInfo) == 91);
static_assert(offsetof(HciDisplayPanelInfo, level1) == 3);
static_assert(offsetof(HciDisplayPanelInfo, level2) == 7);
static_assert(offsetof(HciDisplayPanelInfo, index_text) == 11);

inline constexpr uint8_t kMonitorSourceTest = 0;
inline constexpr uint8_t kMonitorSourceDriver = 1;
inline constexpr uint8_t kMonitorSourceFirmware = 2;  // also the synthesised panel block
inline constexpr uint8_t kMonitorSourceRegistry = 3;
inline constexpr uint8_t kMonitorSourceNone = 255;

inline constexpr DWORD kNoMonitorData = 10;
inline constexpr DWORD kDisplayEscapeEdid = 0xF005;

HciStatus HciGetDisplayInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetDisplayPanelInfo(const HciRecordWindow& window, void* key);

// Panel technology of the panel record from a panel type.
uint8_t PanelTechnology(BYTE panel_type);
// The panel type of a portable's firmware panel byte.
BYTE PanelTypeOfFirmwareByte(BYTE value);
// The escape's size answer as the buffer size to take; 0 refuses.
DWORD CorrectEscapeSize(int answer);
// Image size in cm from the DPI value and the resolution (0 when unknown).
uint16_t ImageSizeFromDpi(long dpi, uint16_t pixels);

class CSysVideo : public CObject {
  DECLARE_DYNAMIC(CSysVideo)

 public:
  explicit CSysVideo(BYTE index);
  ~CSysVideo() override;
  CSysVideo(const CSysVideo&) = delete;
  CSysVideo& operator=(const CSysVideo&) = delete;

  DWORD Refresh();
  HciStatus FillDisplayRecord(const HciRecordWindow& window);
  HciStatus FillPanelRecord(const HciRecordWindow& window);
  CString GetAdapterText();

  // The sources; each answers 1 (true) when it gave the EDID.
  int ApplyTestOverrides();
  int GetMonitorInfoFileNew(int index);
  int GetMonitorEdidFromDriver(HDC dc, DWORD escape_index);
  int ReadDeviceCaps(HDC dc);
  int ReadEdidFromBios(int index);
  int GetMonitorInfoFromRegistry(int index);
  int GetMonitorInfoFromRegistry95(int index);
  int GetMonitorEdidFromRegistry95(HKEY monitor_key);
  int GetMonitorInfoFromRegistryNT(int index);
  int GetOneMonitorInfoFromRegistryNT(const CString& service_path);
  bool GetMonitorDeviceId(CString& id, DWORD number);
  bool GetMonitorEdidByIdFromRegistry95(const CString& id);
  bool GetMonitorEdidByIdFromRegistryNT(const CString& id);
  BYTE GetPanelType();
  // The panel's block from GDI's mode list (display 0 only).
  int BuildPanelEdidFromGdi();

  // The block's first 128 bytes; valid only while HasEdid().
  bool HasEdid() const { return m_pMIF.size() >= kEdidSize; }
  EdidView Edid() const { return EdidView(m_pMIF.data(), kEdidSize); }

 private:
  void Reset();
  void RefreshOnce(int depth);
  // A new zeroed buffer of `size` bytes (at least 128) as the EDID buffer.
  BYTE* TakeEdidBuffer(DWORD size);
  void FreeEdid() { m_pMIF.clear(); m_pMIF.shrink_to_fit(); }
  bool ReadRegistryEdid(HKEY key, LPCSTR value);
  void DecodeEdid();
  void ReadWmiMode();

  std::vector<BYTE> m_pMIF;  // the EDID buffer; its size is the buffer's size
  BYTE m_serial[16] = {};
  WORD m_year = 0;
  BYTE m_month = 0, m_day = 0;
  CString m_adapter;
  char m_name[40] = {};
  WORD m_product = 0;
  char m_partCode[6] = {};
  WORD m_widthCm = 0, m_heightCm = 0;
  WORD m_bestWidth = 0, m_bestHeight = 0, m_width = 0, m_height = 0, m_bestRefresh = 0;
  CString m_maker;
  DWORD m_videoMemory = 0;
  BYTE m_bitsPerPixel = 0;
  BYTE m_linear = 2;
  BYTE m_source = kMonitorSourceNone;
  DWORD m_valid = 0;
  DWORD m_lastRefresh = 0;
  BYTE m_index;
  DWORD m_interval = 60;
  DWORD m_rebuildCount = 0xFFFFFFFF;
  BYTE m_panelType = 0;
  DWORD m_error = kNoMonitorData;
  DWORD m_phantoms = 0;
  // The monitor's Enum key as the 9x registry source read it.
  CString m_monitorEnumKey;
};

class CVideoController : public CObject {
  DECLARE_DYNAMIC(CVideoController)

 public:
  CVideoController() = default;
  ~CVideoController() override;
  int Init() { return 0; }
  int DeleteDisplays();
  CSysVideo* GetDisplay(int index);

 private:
  std::vector<CSysVideo*> m_displays;
};

// The process-wide display-mode table of the last panel synthesis.
const DisplayModeRow (&LastDisplayModeTable())[kDisplayModeRows];
