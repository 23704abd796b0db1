// The monitor's EDID block as the display classes read it: the maker id,
// the name and serial texts, the date, the best mode, the limits and the
// maker's status descriptor; and the table of known display modes from
// which the panel of a portable gets a block of its own. Every reader takes
// the 128 bytes of a block and reads nothing beyond them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::size_t kEdidSize = 128;
inline constexpr BYTE kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

inline constexpr BYTE kTagSerial = 0xFF;
inline constexpr BYTE kTagName = 0xFC;
inline constexpr BYTE kTagLimits = 0xFD;
inline constexpr BYTE kTagStatus = 0x01;  // the maker's monitor status descriptor

// The maker's own EDID manufacturer id, VRN in EDID's letter code.
inline constexpr WORD kMakerEdidId = ('V' - 0x40) << 10 | ('R' - 0x40) << 5 | ('N' - 0x40);

using EdidView = std::span<const BYTE, kEdidSize>;

#pragma pack(push, 1)
// One row of the display-mode table.
struct DisplayModeRow {
  int32_t width;
  int32_t height;
  int32_t refresh;
  int32_t supported;  // 1 when GDI lists the mode
  int32_t scan;       // 1 progressive, 2 interlaced, 0 added from GDI
  int32_t min_refresh;
  int32_t max_refresh;
};
#pragma pack(pop)
static_assert(sizeof(DisplayModeRow) == 28);
static_assert(offsetof(DisplayModeRow, supported) == 12);
static_assert(offsetof(DisplayModeRow, max_refresh) == 24);

inline constexpr int kDisplayModeRows = 25;
inline constexpr int kFixedModeRows = 17;
// Rows 0-15 are the modes of the bits of byte 35 x 256 + byte 36; row 16 is
// bit 7 of byte 37.
extern const DisplayModeRow kFixedDisplayModes[kFixedModeRows];

struct EdidMode {
  int32_t width = 0, height = 0, refresh = 0;
  bool operator==(const EdidMode&) const = default;
};

bool HasEdidHeader(const BYTE* bytes);
// Version 1.1 or later.
bool IsEdidVersion11(EdidView edid);
bool IsEdidVersion10(EdidView edid);
// 1..4, the first descriptor with the tag; 0 none.
int FindEdidDescriptor(EdidView edid, BYTE tag);
// Byte n (0..17) of the descriptor with the tag; 0 before 1.1, without the
// descriptor or for n outside it.
BYTE GetEdidDescriptorByte(EdidView edid, BYTE tag, int n);
bool IsEdidNameEmpty(EdidView edid);

std::string DecodeEdidMakerId(EdidView edid);

// A model of the maker's own monitors by EDID product code.
struct MonitorModel {
  WORD product;
  const char* name;
  const char* part_code;  // five characters
};
// NULL when the product code is not listed.
const MonitorModel* FindMonitorModel(WORD product);

struct EdidIdentity {
  WORD product = 0;
  char part_code[6] = {};
  char name[40] = {};   // zero-terminated
  bool name_built = false;  // false: the caller's name stays
  BYTE serial[16] = {};
  WORD year = 0;
  BYTE month = 0, day = 0;
  EdidMode best;
};

// Name, serial, date and best mode, in the order the later rules need.
EdidIdentity DecodeEdidIdentity(EdidView edid);

void BuildEdidSerialV10(EdidView edid, const char* part_code, BYTE out[16]);
void BuildMakerSerial(EdidView edid, BYTE out[16]);
EdidMode DecodeStandardTiming(EdidView edid, int slot);  // slot 1..8
EdidMode DecodeBestMode(EdidView edid);
DWORD GetEdidRangeLimits(EdidView edid);
WORD GetEdidMaxPixelClock(EdidView edid);

// The panel block's timings from the modes GDI lists (at most 250 looked
// at): writes bytes 35-36, the header, the status zeros, the version and
// the standard timings into `edid`, leaving the rest as it was. False when
// no mode was listed or the first sorted row is not supported (bytes 35-36,
// the header and the status zeros are written all the same).
bool SynthesisePanelTimings(const std::vector<EdidMode>& modes, BYTE* edid, DisplayModeRow (&table)[kDisplayModeRows]);
int CompareDisplayModes(const DisplayModeRow& a, const DisplayModeRow& b);
