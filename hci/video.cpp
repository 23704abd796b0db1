/*
 * Gathers what can be known about each display and serves it as two fixed-layout records. A
 * request runs from a handler through DisplayOfKey and CVideoController::GetDisplay to
 * CSysVideo::Refresh, which reads the sources again when the cached data is too old. RefreshOnce
 * tries the sources in a fixed order: test values, display driver, firmware, registry and, for a
 * portable's panel, a block built from GDI modes. They share m_source, m_valid and the EDID
 * buffer, so their order matters. DecodeEdid and, on Windows 2000 and later, WMI then refine the
 * result before the Fill methods copy single fields out.
 */
#include "video.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "cmos.h"
#include "devnode.h"
#include "firmware_calls.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "security.h"
#include "sit_table.h"
#include "utilities.h"
#include "wmi_connection.h"

IMPLEMENT_DYNAMIC(CSysVideo, CObject)
IMPLEMENT_DYNAMIC(CVideoController, CObject)

using quilbrax::V86InterruptBlock;

namespace {

// Holds the cache time that the CSysVideo constructor reads.
constexpr char kFoldersKey[] = "SOFTWARE\\Varnel\\Desktop Management\\Folders";
constexpr char kTestKey[] = "SOFTWARE\\Varnel\\OrbaLis\\HCI";
constexpr char kRegistryPrefix[] = "\\REGISTRY\\Machine\\";
// The bit of a device node's status that marks it as started; nodes without it do not count as
// displays or monitors.
constexpr DWORD kStarted = 8;
constexpr DWORD kCarryFlag = 1;
constexpr int kMostModes = 250;
constexpr BYTE kSitSystemFlags = 7;
// Reported for the two panel levels when the display is not built in, so that it cannot be taken
// for a percentage.
constexpr DWORD kLevelUnknown = 0x80000000u;
constexpr int kPhantomDepth = 1;  // a phantom copy refreshes display 0 once, never again

// FillDisplayRecord finds a field by the offset given here, so a new row also needs a case there;
// without one it is served as zeros. The rows with plain numbers are the date, seven bytes served
// as one field, and the six status bytes from 467 to 472.
constexpr HciField kDisplayFields[] = {
    HCI_FIELD(HciDisplayInfo, adapter),        HCI_FIELD(HciDisplayInfo, valid),
    HCI_FIELD(HciDisplayInfo, edid),           HCI_FIELD(HciDisplayInfo, monitor_name),
    HCI_FIELD(HciDisplayInfo, serial),         HciField{436, 7},
    HCI_FIELD(HciDisplayInfo, width_cm),       HCI_FIELD(HciDisplayInfo, height_cm),
    HCI_FIELD(HciDisplayInfo, best_width),     HCI_FIELD(HciDisplayInfo, best_height),
    HCI_FIELD(HciDisplayInfo, best_refresh),   HCI_FIELD(HciDisplayInfo, edid_version),
    HCI_FIELD(HciDisplayInfo, limits),         HCI_FIELD(HciDisplayInfo, max_pixel_clock),
    HCI_FIELD(HciDisplayInfo, maker),          HCI_FIELD(HciDisplayInfo, width),
    HCI_FIELD(HciDisplayInfo, height),         HciField{467, 1},
    HciField{468, 1},                          HciField{469, 1},
    HciField{470, 1},                          HciField{471, 1},
    HciField{472, 1},                          HCI_FIELD(HciDisplayInfo, source),
    HCI_FIELD(HciDisplayInfo, bits_per_pixel), HCI_FIELD(HciDisplayInfo, video_memory),
    HCI_FIELD(HciDisplayInfo, linear),
};
constexpr HciRecordLayout kDisplayLayout{kDisplayFields, sizeof(HciDisplayInfo)};

constexpr HciField kPanelFields[] = {
    HCI_FIELD(HciDisplayPanelInfo, built_in), HCI_FIELD(HciDisplayPanelInfo, technology),
    HCI_FIELD(HciDisplayPanelInfo, cmos_flag), HCI_FIELD(HciDisplayPanelInfo, level1),
    HCI_FIELD(HciDisplayPanelInfo, level2),   HCI_FIELD(HciDisplayPanelInfo, index_text),
};
constexpr HciRecordLayout kPanelLayout{kPanelFields, sizeof(HciDisplayPanelInfo)};

// Positions in the status descriptor for the record bytes 467 to 472, in that order: offset 469
// has index 2 and so reads byte 9.
constexpr int kStatusBytes[6] = {5, 7, 9, 10, 11, 12};

// One table for the whole process, rewritten when BuildPanelEdidFromGdi builds its timings;
// LastDisplayModeTable hands out a reference to it, not a copy.
DisplayModeRow g_modeTable[kDisplayModeRows];

// The tick count wraps after about 49 days. The unsigned difference taken in Refresh is then very
// large, which leads to a refresh rather than to old data being kept.
DWORD Seconds() { return GetTickCount() / 1000; }

// Diagnostic texts of the display code go nowhere.
void TraceDisplayError(const char*, ...) {}

// A registry key closed on every path.
class Key {
 public:
  // A failed open is kept as a null key, and Text and Dword then answer false. Callers can
  // therefore open and read without a test in between.
  Key(HKEY parent, const char* path, REGSAM access = KEY_READ) {
    if (RegOpenKeyExA(parent, path, 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  // A text value of at most `most` bytes, terminated; false when missing.
  bool Text(const char* name, CString& out, DWORD most = 256) const {
    // A value longer than `most` makes the query fail and gives false; it is not cut. `out`
    // changes only on success, so callers can keep a default in it. REG_EXPAND_SZ is returned
    // unexpanded.
    if (key_ == nullptr) return false;
    std::vector<char> buffer(most + 1, '\0');
    DWORD size = most;
    DWORD type = 0;
    if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
      return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    buffer[std::min<DWORD>(size, most)] = '\0';
    out = buffer.data();
    return true;
  }
  bool Dword(const char* name, DWORD& out) const {
    if (key_ == nullptr) return false;
    DWORD value = 0, size = sizeof value;
    // The size is checked but not the type, so a binary value of four bytes is accepted as a
    // number too.
    if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        size != sizeof value)
      return false;
    out = value;
    return true;
  }

 private:
  HKEY key_ = nullptr;
};

// Compares at most `n` characters and stops early when both texts end together. With the length of
// a prefix as `n` it tests whether a text starts with that prefix.
bool SameNoCase(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    int x = std::toupper(static_cast<unsigned char>(a[i])), y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

// Equal lengths are required, so a class name that only starts with the wanted one does not match.
bool SameClass(const CString& name, const char* wanted) {
  const char* text = name;
  return std::strlen(text) == std::strlen(wanted) && SameNoCase(text, wanted, std::strlen(wanted));
}

// Longer text is cut so that the last byte is always zero. `out` must have at least one byte,
// since its size less one is the limit.
void PutText(std::span<uint8_t> out, const char* text) {
  std::memset(out.data(), 0, out.size());
  std::strncpy(reinterpret_cast<char*>(out.data()), text, out.size() - 1);
}

// Copies no more than the field holds; in a shorter field the low bytes of the number are kept, as
// the machine stores them first.
template <class T>
void Put(std::span<uint8_t> out, T value) {
  std::memcpy(out.data(), &value, std::min(out.size(), sizeof value));
}

// "1024,768" gives 1024 and 768. On false, `a` may already have been changed, so callers use the
// numbers only after true.
bool ParsePair(const CString& text, int& a, int& b) { return std::sscanf(text, "%d,%d", &a, &b) == 2; }

// "Enum\Monitor\ABC1234\0001" gives "0001"; a text without a backslash is returned whole.
CString LastComponent(const CString& path) {
  const char* text = path;
  const char* slash = std::strrchr(text, '\\');
  return CString(slash != nullptr ? slash + 1 : text);
}

}  // namespace

const DisplayModeRow (&LastDisplayModeTable())[kDisplayModeRows] { return g_modeTable; }

// Turns the panel type into the record's technology code. The types are the indices of the texts
// in GetAdapterText: 5 (CSTN) stays 5, 6 (DSTN) stays 6, 7 (TFT) becomes 4, 1 to 4 become 3, and
// the rest, 0 included, becomes 2.
uint8_t PanelTechnology(BYTE panel_type) {
  switch (panel_type) {
    case 1: case 2: case 3: case 4: return 3;
    case 5: return 5;
    case 6: return 6;
    case 7: return 4;
    default: return 2;
  }
}

// Reduces the firmware's panel byte to type 5, 6 or 7, and to 0 for a value not listed. Example:
// 129 gives 7, which is then shown as "TFT" and technology 4.
BYTE PanelTypeOfFirmwareByte(BYTE v) {
  switch (v) {
    case 1: case 128: case 130: case 131: case 133: return 5;
    case 2: case 3: case 4: case 5: case 6: case 7: case 10: case 11: case 12:
    case 129: case 132: case 134: case 136: return 7;
    case 135: return 6;
    default: return 0;
  }
}

// Makes a usable buffer size of the driver's answer. A negative answer turns into a huge unsigned
// number and is replaced by 128 when its low word is 0x8000 and by 256 otherwise: -32768 gives 128
// and -1 gives 256. Sizes too small for an EDID, with 0 for an unsupported escape, give 0.
DWORD CorrectEscapeSize(int answer) {
  DWORD size = static_cast<DWORD>(answer);
  if (size > 0x8000) size = (size & 0xFFFF) == 0x8000 ? 128 : 256;
  return size < kEdidSize ? 0 : size;
}

// Centimetres from pixels and dots per inch, rounded to the nearest: 1024 pixels at 96 dpi are
// 27.09 cm, so 27. Zero for either input gives 0, which also avoids the division.
uint16_t ImageSizeFromDpi(long dpi, uint16_t pixels) {
  if (dpi == 0 || pixels == 0) return 0;
  return static_cast<uint16_t>(static_cast<long>(pixels * 2.54f / static_cast<float>(dpi) + 0.5f));
}

// ---- the display object ----------------------------------------------------

CSysVideo::CSysVideo(BYTE index) : m_index(index) {
  // Reset leaves m_index and m_interval alone. The interval keeps its initial value when the
  // registry has none.
  Reset();
  m_error = kNoMonitorData;
  Key folders(HKEY_LOCAL_MACHINE, kFoldersKey);
  DWORD interval = 0;
  if (folders.Dword("Video Cached Time", interval)) m_interval = interval;
}

CSysVideo::~CSysVideo() = default;

// Replaces the current EDID with a zeroed buffer of at least kEdidSize bytes, so that short data
// is padded and a decoder can read a full block. The pointer holds until the EDID is next freed or
// taken. Null means no memory, and the old EDID is gone by then.
BYTE* CSysVideo::TakeEdidBuffer(DWORD size) {
  FreeEdid();
  try {
    m_pMIF.assign(std::max<DWORD>(size, kEdidSize), 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return m_pMIF.data();
}

// Clears the data of one refresh but not m_index, m_lastRefresh or m_interval, which must outlive
// it: RefreshOnce calls this first and then reads m_index.
void CSysVideo::Reset() {
  FreeEdid();
  std::memset(m_serial, 0, sizeof m_serial);
  m_year = 0, m_month = 0, m_day = 0;
  std::memset(m_name, 0, sizeof m_name);
  m_product = 0;
  std::memset(m_partCode, 0, sizeof m_partCode);
  m_widthCm = m_heightCm = 0;
  m_bestWidth = m_bestHeight = m_width = m_height = m_bestRefresh = 0;
  m_videoMemory = 0;
  m_bitsPerPixel = 0;
  m_panelType = 0;
  m_adapter.Empty();
  m_maker.Empty();
  // 2 stands for unknown; GetMonitorInfoFromRegistry95 changes it to 3 or 4 when the driver tells.
  m_linear = 2;
  m_source = kMonitorSourceNone;
  m_valid = 0;
  m_error = kNoMonitorData;
  m_phantoms = 0;
  m_monitorEnumKey.Empty();
}

DWORD CSysVideo::Refresh() {
  // Within the interval the last result is returned again, whether good or bad. A time of 0 means
  // that no refresh has run yet.
  if (m_lastRefresh != 0 && Seconds() - m_lastRefresh < m_interval) return m_error;
  RefreshOnce(0);
  // At least 1, so that a refresh in the first second after start-up is not taken for none. The
  // time is read after the work, so a slow refresh does not use up its own interval.
  m_lastRefresh = std::max<DWORD>(Seconds(), 1);
  return m_error;
}

// The first source that answers ends the chain. Sources that answer 0 can still leave data behind:
// the driver step sets the mode, the size and m_valid even without an EDID, and the NT registry
// step fills the adapter text and memory.
void CSysVideo::RefreshOnce(int depth) {
  Reset();
  const bool portable = IsPortableChassis();
  if (ApplyTestOverrides() == 1) {
    m_source = kMonitorSourceTest;
  } else if (GetMonitorInfoFileNew(m_index) == 1) {
    // Set before the registry call, which looks at m_source: with a source known, it keeps the
    // present EDID and adds only names, memory and modes.
    m_source = kMonitorSourceDriver;
    GetMonitorInfoFromRegistry(m_index);
  } else if (ReadEdidFromBios(m_index) == 1) {
    m_source = kMonitorSourceFirmware;
    GetMonitorInfoFromRegistry(m_index);
  } else if (GetMonitorInfoFromRegistry(m_index) == 1) {
    // Windows 9x only: the NT routine returns 0, so on NT the search goes on to the look-up by
    // monitor id below.
    m_source = kMonitorSourceRegistry;
  } else if (!portable) {
    // An EDID left by a failed step must not be taken for this monitor's own.
    FreeEdid();
    CString id;
    if (GetMonitorDeviceId(id, m_index)) {
      bool found = PlatformValue() == kPlatformNt ? GetMonitorEdidByIdFromRegistryNT(id)
                                                  : GetMonitorEdidByIdFromRegistry95(id);
      if (found) m_source = kMonitorSourceRegistry;
      else FreeEdid();
    }
  } else {
    if (!HasEdid() && TakeEdidBuffer(kEdidSize) == nullptr) return;
    BYTE* e = m_pMIF.data();
    // The tags make the four 18-byte descriptors, which start at 54, 72, 90 and 108, a name, a
    // serial number, limits and a status. Each tag is the fourth byte of its descriptor: 54 + 3 =
    // 57.
    e[57] = kTagName, e[75] = kTagSerial, e[93] = kTagLimits, e[111] = kTagStatus;
    if (BuildPanelEdidFromGdi() == 1) {
      // The EDID stores the maker id with its high byte first, against the machine's own order.
      e[8] = static_cast<BYTE>(kMakerEdidId >> 8);
      e[9] = static_cast<BYTE>(kMakerEdidId);
      // A line feed ends descriptor text and blanks pad it, so this is an empty serial number. It
      // starts at byte 77, five bytes into the descriptor at 72.
      e[77] = '\n';
      std::memset(e + 78, ' ', 12);
      std::memset(e + 59, 0, 13);
      std::strncpy(reinterpret_cast<char*>(e + 59), "Laptop Panel", 13);
      m_source = kMonitorSourceFirmware;
      m_valid = 1;
    } else {
      FreeEdid();
      CString id;
      // The panel could not be built. Displays 0 and 1 of a portable then share the first monitor
      // that Windows lists; a higher index gets no data here.
      if (m_index < 2 && GetMonitorDeviceId(id, 0)) {
        bool found = PlatformValue() == kPlatformNt ? GetMonitorEdidByIdFromRegistryNT(id)
                                                    : GetMonitorEdidByIdFromRegistry95(id);
        if (found) m_source = kMonitorSourceRegistry;
        else FreeEdid();
      }
    }
  }

  // A phantom display holds display 0's data; display 0 itself, or a copy
  // already running, never starts another.
  if (m_source == kMonitorSourceNone && m_index < m_phantoms && m_index != 0 && depth < kPhantomDepth) {
    // The sources read m_index, so it is 0 for the nested run and restored afterwards. That run
    // does all the decoding and sets m_error, hence the early return. Example: with MultiMonTest
    // at 3, display 2 without a monitor shows display 0's data under the name "Phantom test video
    // 2".
    const BYTE index = m_index;
    m_index = 0;
    RefreshOnce(depth + 1);
    m_index = index;
    char text[40];
    std::snprintf(text, sizeof text, "Phantom test video %d", index);
    m_adapter = text;
    return;
  }

  if (HasEdid()) {
    DecodeEdid();
    m_valid = 1;
  }
  // m_valid can be set without an EDID, when the driver step found a display; such a display is
  // served with its mode but without EDID fields.
  if (m_valid != 0) {
    m_panelType = GetPanelType();
    m_error = 0;
  } else {
    m_error = kNoMonitorData;
    m_source = kMonitorSourceTest;
  }
  const OSVERSIONINFOA& v = PlatformVersion();
  // Last, so that WMI's current mode replaces what GDI or the registry gave. Version 5.0 makes
  // 500; NT 4.0 makes 400 and is left out.
  if (PlatformValue() == kPlatformNt && v.dwMajorVersion * 100 + v.dwMinorVersion >= 500) ReadWmiMode();
}

void CSysVideo::DecodeEdid() {
  EdidView edid = Edid();
  m_maker = DecodeEdidMakerId(edid).c_str();
  EdidIdentity id = DecodeEdidIdentity(edid);
  if (IsEdidVersion10(edid)) {
    m_product = id.product;
    std::memcpy(m_partCode, id.part_code, sizeof m_partCode);
  }
  // The name is replaced only when the EDID has one, so a description that the registry step put
  // in m_name survives.
  if (id.name_built) std::memcpy(m_name, id.name, sizeof m_name);
  m_name[39] = '\0';
  std::memcpy(m_serial, id.serial, sizeof m_serial);
  m_year = id.year;
  m_month = id.month;
  m_day = id.day;
  m_bestWidth = static_cast<WORD>(id.best.width);
  m_bestHeight = static_cast<WORD>(id.best.height);
  m_bestRefresh = static_cast<WORD>(id.best.refresh);
  // Bytes 21 and 22 are the image size in centimetres. Zero means that the EDID does not give it,
  // and the size from GDI or the registry stays.
  if (edid[21] != 0) m_widthCm = edid[21];
  if (edid[22] != 0) m_heightCm = edid[22];
}

// A failed WMI read keeps what GDI and the registry gave: a zero there
// would report a display of no size, depth or memory.
void CSysVideo::ReadWmiMode() {
  CWmiConnection wmi;
  if (wmi.Connect(L"root\\CIMV2") != 0) return;
  auto read = [&](LPCWSTR property, DWORD& out) {
    VARIANT value;
    VariantInit(&value);
    // The display's index chooses the instance of the class. Each property is read on its own, so
    // one that is missing does not stop the others.
    bool ok = wmi.GetProperty(L"Win32_VideoController", property, &value, m_index) == 0 &&
              SUCCEEDED(VariantChangeType(&value, &value, 0, VT_UI4));
    if (ok) out = value.ulVal;
    VariantClear(&value);
    return ok;
  };
  DWORD n = 0;
  // Bytes to whole mebibytes: 67108864 gives 64.
  if (read(L"AdapterRAM", n)) m_videoMemory = n >> 20;
  if (read(L"CurrentHorizontalResolution", n)) m_width = static_cast<WORD>(n);
  if (read(L"CurrentVerticalResolution", n)) m_height = static_cast<WORD>(n);
  if (read(L"CurrentBitsPerPixel", n)) m_bitsPerPixel = static_cast<BYTE>(n);
}

CString CSysVideo::GetAdapterText() {
  // Without a description the panel type names the adapter. The text is stored, so it stays until
  // the next Reset; type 0 gives an empty text.
  if (m_adapter.IsEmpty()) {
    static const char* const kTexts[8] = {"", "VGA", "EGA", "CGA", "MDA", "CSTN", "DSTN", "TFT"};
    if (m_panelType < 8) m_adapter = kTexts[m_panelType];
  }
  return m_adapter;
}

HciStatus CSysVideo::FillDisplayRecord(const HciRecordWindow& window) {
  if (m_error != 0) {
    // Even with an error, a caller that asks for exactly the start of the valid flag gets it,
    // along with the error code.
    if (window.offset == 128 && window.length >= 4) Put<DWORD>(window.Field(128, 4), m_valid);
    return static_cast<HciStatus>(m_error);
  }
  const bool edid = HasEdid();
  return HciServeFields(kDisplayLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    // Zeroed first, so a field whose data is missing, such as the EDID fields without an EDID,
    // reads as zeros.
    std::memset(out.data(), 0, out.size());
    switch (kDisplayFields[i].offset) {
      case 0: PutText(out, GetAdapterText()); break;
      case 128: Put<DWORD>(out, m_valid); break;
      case 132: if (edid) std::memcpy(out.data(), m_pMIF.data(), kEdidSize); break;
      case 260: std::memcpy(out.data(), m_name, 40); break;
      case 388: std::memcpy(out.data(), m_serial, 16); break;
      // Four of the seven bytes are used: two for the year, one each for month and day. The other
      // three stay zero.
      case 436: Put<WORD>(out, m_year); out[2] = m_month; out[3] = m_day; break;
      case 443: out[0] = static_cast<uint8_t>(m_widthCm); break;
      case 444: out[0] = static_cast<uint8_t>(m_heightCm); break;
      case 445: Put<WORD>(out, m_bestWidth); break;
      case 447: Put<WORD>(out, m_bestHeight); break;
      case 449: Put<WORD>(out, m_bestRefresh); break;
      // The version is the high byte and the revision the low one: version 1, revision 3 gives
      // 0x0103.
      case 451: if (edid) Put<WORD>(out, static_cast<WORD>(m_pMIF[18] << 8 | m_pMIF[19])); break;
      case 453: if (edid) Put<DWORD>(out, GetEdidRangeLimits(Edid())); break;
      case 457: if (edid) Put<WORD>(out, GetEdidMaxPixelClock(Edid())); break;
      case 459: {
        const char* maker = m_maker;
        // Copies the maker's letters with their terminator, at most four bytes; the fourth is then
        // forced to zero so that a longer text still ends.
        std::memcpy(out.data(), maker, std::min<std::size_t>(std::strlen(maker) + 1, 4));
        out[3] = 0;
        break;
      }
      case 463: Put<WORD>(out, m_width); break;
      case 465: Put<WORD>(out, m_height); break;
      case 467: case 468: case 469: case 470: case 471: case 472:
        if (edid) out[0] = GetEdidDescriptorByte(Edid(), kTagStatus, kStatusBytes[kDisplayFields[i].offset - 467]);
        break;
      case 473: out[0] = m_source; break;
      case 474: out[0] = m_bitsPerPixel; break;
      case 475: Put<DWORD>(out, m_videoMemory); break;
      case 479: out[0] = m_linear; break;
    }
  });
}

HciStatus CSysVideo::FillPanelRecord(const HciRecordWindow& window) {
  if (m_error != 0) return static_cast<HciStatus>(m_error);
  // Only display 0 of a portable is its panel; other displays count as external.
  const bool built_in = IsPortableChassis() && m_index == 0;
  CmosAccess cmos;
  return HciServeFields(kPanelLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    std::memset(out.data(), 0, out.size());
    switch (kPanelFields[i].offset) {
      case 0: out[0] = built_in ? 3 : 4; break;
      case 1: out[0] = PanelTechnology(m_panelType); break;
      case 2: {
        // A built-in panel is 3 without asking. For others bit 3 of CMOS byte 26h decides, and a
        // failed read, which is negative, gives 4.
        int value = built_in ? -1 : cmos.Read(0x26);
        out[0] = built_in || (value >= 0 && (value & 8) != 0) ? 3 : 4;
        break;
      }
      case 3: {
        int value = built_in ? cmos.ReadExtended(23) : -1;
        // The low four bits, scaled to a percentage with 26 as the full value, in whole numbers:
        // 13 gives 50.
        Put<DWORD>(out, built_in ? static_cast<DWORD>(((value & 0xFF) & 0x0F) * 100 / 26) : kLevelUnknown);
        break;
      }
      case 7: {
        int value = built_in ? cmos.ReadExtended(24) : -1;
        // The same with the low seven bits and 50 as the full value: 25 gives 50.
        Put<DWORD>(out, built_in ? static_cast<DWORD>(((value & 0xFF) & 0x7F) * 100 / 50) : kLevelUnknown);
        break;
      }
      case 11: std::snprintf(reinterpret_cast<char*>(out.data()), out.size(), "%d", m_index); break;
    }
  });
}

// ---- the sources -----------------------------------------------------------

int CSysVideo::ApplyTestOverrides() {
  // The key is opened for full access, so an account without write rights gets no test values and
  // no phantoms.
  Key key(HKEY_LOCAL_MACHINE, kTestKey, KEY_ALL_ACCESS);
  if (!key) return 0;
  int answer = 0;
  auto read = [&](const char* name) {
    BYTE buffer[kEdidSize] = {};
    DWORD size = sizeof buffer;
    // A value longer than one EDID block fails here and is ignored; a shorter one is padded with
    // zeros. The EDID buffer is taken only after the read worked.
    if (RegQueryValueExA(key.get(), name, nullptr, nullptr, buffer, &size) != ERROR_SUCCESS) return false;
    BYTE* edid = TakeEdidBuffer(kEdidSize);
    if (edid == nullptr) return false;
    std::memcpy(edid, buffer, kEdidSize);
    answer = 1;
    return true;
  };
  char name[32];
  std::snprintf(name, sizeof name, "%s%u", "RawEDIDTest", static_cast<unsigned>(m_index));
  // Display 0 also accepts the name without a number; display 1 reads "RawEDIDTest1" only.
  if (!read(name) && m_index == 0) read("RawEDIDTest");
  m_phantoms = 0;
  DWORD phantoms = 0;
  // The phantom count is read whether or not a test EDID was found, and the answer tells only of
  // the EDID.
  if (key.Dword("MultiMonTest", phantoms)) m_phantoms = phantoms;
  if (m_phantoms > 255) m_phantoms = 255;
  return answer;
}

// Returns 1 only when the driver gave an EDID. With 0 the mode, the size and m_valid still stand
// when a device context could be opened, and RefreshOnce relies on that for displays without an
// EDID.
int CSysVideo::GetMonitorInfoFileNew(int index) {
  int gdi_display = index;
  DWORD escape_index = 0;
  const bool portable = IsPortableChassis();
  if (portable) {
    // On a portable, displays 0 and 1 are two views of the first GDI display, told apart by the
    // escape index; display 2 is then the second GDI display. Elsewhere the numbers agree.
    gdi_display = index < 2 ? 0 : index - 1;
    escape_index = index == 1 ? 1 : 0;
  }
  const int monitors = GetSystemMetrics(SM_CMONITORS);
  int got = 0;
  // Systems without support for several monitors answer 0 here, so 0 and 1 both mean the single
  // screen.
  if (monitors < 2) {
    if (gdi_display != 0) return 0;
    HDC dc = GetDC(nullptr);
    if (dc == nullptr) return 0;
    m_valid = 1;
    got = GetMonitorEdidFromDriver(dc, escape_index);
    ReadDeviceCaps(dc);
    ReleaseDC(nullptr, dc);
    if (portable && monitors == 0 && got == 0) m_valid = 0;
  } else {
    if (gdi_display >= monitors) return 0;
    char device[32];
    // GDI numbers its displays from 1 in these names: index 0 opens "\\.\Display1".
    std::snprintf(device, sizeof device, "\\\\.\\Display%d", gdi_display + 1);
    HDC dc = CreateDCA(device, nullptr, nullptr, nullptr);
    if (dc == nullptr) {
      TraceDisplayError("KAVRIM.DLL: [Error] GetMonitorInfoFileNew (CreateDC:%d)\n", GetLastError());
      return 0;
    }
    m_valid = 1;
    got = GetMonitorEdidFromDriver(dc, escape_index);
    ReadDeviceCaps(dc);
    DeleteDC(dc);
  }
  // The second view of a portable's adapter without an EDID of its own is
  // no monitor: it would repeat the panel's mode as a display of its own.
  if (portable && escape_index != 0 && got == 0) m_valid = 0;
  return got;
}

int CSysVideo::GetMonitorEdidFromDriver(HDC dc, DWORD escape_index) {
  FreeEdid();
  const OSVERSIONINFOA& v = PlatformVersion();
  // Windows NT 3.51 is not asked at all.
  if (PlatformValue() == kPlatformNt && v.dwMajorVersion * 100 + v.dwMinorVersion == 351) return 0;
  // The escape runs twice: without a buffer it answers the size, then it fills a buffer of that
  // size. The input is the escape index both times.
  DWORD size = CorrectEscapeSize(ExtEscape(dc, kDisplayEscapeEdid, sizeof escape_index,
                                           reinterpret_cast<LPCSTR>(&escape_index), 0, nullptr));
  if (size == 0) return 0;
  BYTE* buffer = TakeEdidBuffer(size);
  if (buffer == nullptr) return 0;
  int answer = ExtEscape(dc, kDisplayEscapeEdid, sizeof escape_index, reinterpret_cast<LPCSTR>(&escape_index),
                         static_cast<int>(size), reinterpret_cast<LPSTR>(buffer));
  // A driver can answer without delivering an EDID, so the header in the buffer decides. Otherwise
  // the buffer is freed, and later steps find none.
  if (answer >= 0 && HasEdidHeader(buffer)) return 1;
  FreeEdid();
  return 0;
}

int CSysVideo::ReadDeviceCaps(HDC dc) {
  // GDI gives millimetres, so 320 becomes 32; adding 4 rounds 326 up to 33 but leaves 325 at 32.
  m_widthCm = static_cast<WORD>((GetDeviceCaps(dc, HORZSIZE) + 4) / 10);
  m_heightCm = static_cast<WORD>((GetDeviceCaps(dc, VERTSIZE) + 4) / 10);
  m_width = static_cast<WORD>(GetDeviceCaps(dc, HORZRES));
  m_height = static_cast<WORD>(GetDeviceCaps(dc, VERTRES));
  m_bitsPerPixel = static_cast<BYTE>(GetDeviceCaps(dc, BITSPIXEL));
  return 1;
}

int CSysVideo::ReadEdidFromBios(int index) {
  // The firmware calls take no display number, so their answer can only belong to display 0.
  if (index != 0) return 0;
  if (m_pMIF.size() < kEdidSize && TakeEdidBuffer(kEdidSize) == nullptr) return 0;
  std::memset(m_pMIF.data(), 0, kEdidSize);
  bool ok = false;
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock in{}, out{};
    in.eax = 0xE813;
    in.in_data = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(m_pMIF.data()));
    in.in_length = kEdidSize;
    // Success needs all three: the call ran, carry is clear and AH is zero.
    ok = CallInt15Vxd(&in, &out) && (out.eflags & kCarryFlag) == 0 && ((out.eax >> 8) & 0xFF) == 0;
  } else if (PlatformValue() == kPlatformNt) {
    DWORD returned = 0;
    HANDLE driver = MainDriver();
    ok = driver != INVALID_HANDLE_VALUE && driver != nullptr &&
         DeviceIoControl(driver, quilbrax::IOCTL_QUILBRAX_READ_EDID, nullptr, 0, m_pMIF.data(), kEdidSize, &returned,
                         nullptr) &&
         returned == kEdidSize;
  }
  if (!ok) FreeEdid();
  return ok ? 1 : 0;
}

int CSysVideo::GetMonitorInfoFromRegistry(int index) {
  if (PlatformValue() == kPlatform9x) return GetMonitorInfoFromRegistry95(index);
  if (PlatformValue() == kPlatformNt) return GetMonitorInfoFromRegistryNT(index);
  return 0;
}

int CSysVideo::GetMonitorInfoFromRegistry95(int index) {
  CDynConfig* config = nullptr;
  if (GetDynConfig(&config) != HCI_SUCCESS || config == nullptr) return 0;
  m_rebuildCount = static_cast<DWORD>(config->GetBuildCount());
  if (m_source == kMonitorSourceNone) FreeEdid();

  CDynConfigEnum* display = nullptr;
  CDynConfigEnum* monitor = nullptr;
  // Entries are counted in the order of the device nodes: one for each started monitor of a
  // display, or one for a display without any. With two monitors on the first display and none on
  // the second, index 1 is the first display's second monitor and index 2 the second display.
  int entry = 0;
  const int count = config->GetCount();
  for (int i = 0; i < count && display == nullptr; ++i) {
    CDynConfigEnum* node = config->GetNode(i);
    if ((node->m_dwStatus & kStarted) == 0 || !SameClass(node->GetClass(), "Display")) continue;
    // The started monitor nodes that follow the display node.
    std::vector<CDynConfigEnum*> monitors;
    for (int j = i + 1; j < count; ++j) {
      CDynConfigEnum* next = config->GetNode(j);
      // The monitors of a display follow it directly, so the first node of another class ends its
      // group. Monitors that are not started are passed over without ending it.
      if (!SameClass(next->GetClass(), "Monitor")) break;
      if ((next->m_dwStatus & kStarted) != 0) monitors.push_back(next);
    }
    if (monitors.empty()) {
      if (entry++ == index) display = node;
      continue;
    }
    for (CDynConfigEnum* m : monitors)
      if (entry++ == index) {
        display = node;
        monitor = m;
        break;
      }
  }
  if (display == nullptr) return 0;
  // Replaces what the driver step set: a display without a started monitor is not valid unless
  // RefreshOnce finds an EDID for it.
  m_valid = monitor != nullptr ? 1 : 0;

  int found = 0;
  bool read_enum = false;
  if (monitor != nullptr) {
    // With an EDID from another source that carries a name, nothing more is needed from the
    // monitor's key.
    const bool named = m_source < kMonitorSourceNone && HasEdid() && !IsEdidNameEmpty(Edid());
    if (!named) {
      read_enum = true;
      m_monitorEnumKey = monitor->GetEnumKey();
      Key key(HKEY_LOCAL_MACHINE, m_monitorEnumKey);
      if (key) {
        if (m_source == kMonitorSourceNone) found = GetMonitorEdidFromRegistry95(key.get());
        // Without a name in the EDID, the device description serves as one. DecodeEdid runs later
        // and keeps it when the EDID gives no name.
        if (!(found && !IsEdidNameEmpty(Edid()))) {
          CString text;
          if (key.Text("DeviceDesc", text)) {
            std::memset(m_name, 0, sizeof m_name);
            std::strncpy(m_name, text, 39);
          }
        }
      } else {
        TraceDisplayError("KAVRIM.DLL: [Error] GetMonitorInfoFromRegistry95->Could not open HKLM\\Enum\\Display...\n");
      }
    }
  }
  {
    Key key(HKEY_LOCAL_MACHINE, display->GetEnumKey());
    CString text;
    // With its terminator the text fills the 128 bytes that the record has for the adapter.
    if (key.Text("DeviceDesc", text) && text.GetLength() >= 1) m_adapter = CString(text).Left(127);
  }
  {
    Key info(HKEY_LOCAL_MACHINE, display->GetDriverKey() + "\\INFO");
    DWORD memory = 0;
    if (info.Dword("VideoMemory", memory)) m_videoMemory = memory;
    BYTE linear = 0;
    DWORD size = 1;
    if (info && RegQueryValueExA(info.get(), "Linear", nullptr, nullptr, &linear, &size) == ERROR_SUCCESS && size == 1) {
      // A byte other than 0 or 1 leaves the value at 2, unknown.
      if (linear == 0) m_linear = 3;
      if (linear == 1) m_linear = 4;
    }
  }
  const bool no_registry_edid = found == 0;
  if (no_registry_edid && monitor != nullptr && m_source == kMonitorSourceNone) {
    Key key(HKEY_LOCAL_MACHINE, monitor->GetDriverKey());
    CString text;
    int w = 0, h = 0;
    // Without an EDID, the largest resolution in the monitor's driver key, a text such as
    // "1280,1024", stands in for the best mode.
    if (key.Text("MaxResolution", text) && ParsePair(text, w, h)) {
      m_bestWidth = static_cast<WORD>(w);
      m_bestHeight = static_cast<WORD>(h);
    }
  }
  if (monitor != nullptr) {
    CString path = "Display\\Settings";
    // Only a display whose monitor key was read names its own settings; the
    // others read display 0's rather than a key ending in a backslash.
    if (index != 0 && read_enum) path += "\\" + LastComponent(m_monitorEnumKey);
    Key settings(HKEY_CURRENT_CONFIG, path);
    CString text;
    int w = 0, h = 0;
    // Read before the DPI values below, which need m_width and m_height of this same mode to work
    // out the size.
    if (settings.Text("Resolution", text) && ParsePair(text, w, h)) {
      if (w > 0) m_width = static_cast<WORD>(w);
      if (h > 0) m_height = static_cast<WORD>(h);
    }
    int bits = 0;
    // The range keeps the number within the byte that holds it.
    if (settings.Text("BitsPerPixel", text) && std::sscanf(text, "%d", &bits) == 1 && bits >= 1 && bits <= 255)
      m_bitsPerPixel = static_cast<BYTE>(bits);
    if (no_registry_edid && m_source == kMonitorSourceNone) {
      long dpi = 0;
      if (settings.Text("DPIPhysicalX", text) && std::sscanf(text, "%ld", &dpi) == 1 && dpi != 0 && m_width != 0)
        m_widthCm = ImageSizeFromDpi(dpi, m_width);
      dpi = 0;
      if (settings.Text("DPIPhysicalY", text) && std::sscanf(text, "%ld", &dpi) == 1 && dpi != 0 && m_height != 0)
        m_heightCm = ImageSizeFromDpi(dpi, m_height);
    }
  }
  return found;
}

// A missing value leaves the present EDID alone; once the buffer is taken, a failed read leaves
// none. The contents are not checked here, so true means only that a value was read.
bool CSysVideo::ReadRegistryEdid(HKEY key, LPCSTR value) {
  DWORD size = 0;
  if (RegQueryValueExA(key, value, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  BYTE* buffer = TakeEdidBuffer(size);
  if (buffer == nullptr) return false;
  DWORD read = static_cast<DWORD>(m_pMIF.size());
  if (RegQueryValueExA(key, value, nullptr, nullptr, buffer, &read) != ERROR_SUCCESS) {
    FreeEdid();
    return false;
  }
  return true;
}

// A portable does not take its EDID from here; RefreshOnce goes on to build one for the panel
// instead.
int CSysVideo::GetMonitorEdidFromRegistry95(HKEY monitor_key) {
  if (IsPortableChassis()) return 0;
  return ReadRegistryEdid(monitor_key, "EDID") ? 1 : 0;
}

// Works by its side effects, the adapter text and the video memory, and returns 0 since it finds
// no EDID. Only display 0 is looked up, through the first video device of the device map.
int CSysVideo::GetMonitorInfoFromRegistryNT(int index) {
  if (index != 0) return 0;
  Key map(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Video");
  CString path;
  char name[32];
  std::snprintf(name, sizeof name, "\\Device\\Video%d", 0);
  if (!map.Text(name, path)) return 0;
  // Windows 2000 writes the prefix in mixed case: compared without case.
  const std::size_t prefix = std::strlen(kRegistryPrefix);
  // The map holds a kernel path; without the "\REGISTRY\Machine\" part the rest can be opened
  // below HKEY_LOCAL_MACHINE.
  if (static_cast<std::size_t>(path.GetLength()) >= prefix && SameNoCase(path, kRegistryPrefix, prefix))
    path = CString(static_cast<const char*>(path) + prefix);
  GetOneMonitorInfoFromRegistryNT(path);
  return 0;
}

int CSysVideo::GetOneMonitorInfoFromRegistryNT(const CString& service_path) {
  Key key(HKEY_LOCAL_MACHINE, service_path);
  if (!key) return 0;
  DWORD memory = 0;
  if (key.Dword("HardwareInformation.MemorySize", memory)) m_videoMemory = memory;
  CString text;
  DWORD type = 0;
  if (QueryRegistryValueText(key.get(), "Device Description", &type, &text) != ERROR_SUCCESS) text.Empty();
  // The driver's own description comes first. Without it the path is followed to the device:
  // "...\Services\x\Device0" leads to "...\Services\x\Enum", whose value "0" names the instance
  // that holds the DeviceDesc.
  if (!text.IsEmpty()) {
    m_adapter = text;
    return 0;
  }
  const char* path = service_path;
  const char* slash = std::strrchr(path, '\\');
  if (slash == nullptr) return 0;
  CString enum_path = CString(path).Left(static_cast<int>(slash - path) + 1) + "Enum";
  Key enum_key(HKEY_LOCAL_MACHINE, enum_path);
  CString instance;
  if (!enum_key.Text("0", instance)) return 0;
  Key device(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + instance);
  if (device.Text("DeviceDesc", text)) m_adapter = text;
  return 0;
}

bool CSysVideo::GetMonitorDeviceId(CString& id, DWORD number) {
  HMODULE user = GetModuleHandleA("User32.dll");
  if (user == nullptr) user = LoadLibraryA("User32.dll");
  if (user == nullptr) return false;
  using EnumDevices = BOOL(WINAPI*)(LPCSTR, DWORD, PDISPLAY_DEVICEA, DWORD);
  // Looked up at run time because the oldest Windows versions lack this function, and a direct
  // import would keep the whole module from loading there.
  auto enumerate = reinterpret_cast<EnumDevices>(reinterpret_cast<void*>(GetProcAddress(user, "EnumDisplayDevicesA")));
  if (enumerate == nullptr) return false;
  DWORD seen = 0;
  // `number` counts monitors across all adapters. The function returns false when the adapters run
  // out, which is also the end of this loop.
  for (DWORD a = 0;; ++a) {
    DISPLAY_DEVICEA adapter{};
    adapter.cb = sizeof adapter;
    if (!enumerate(nullptr, a, &adapter, 0)) return false;
    for (DWORD m = 0;; ++m) {
      DISPLAY_DEVICEA monitor{};
      monitor.cb = sizeof monitor;
      if (!enumerate(adapter.DeviceName, m, &monitor, 0)) break;
      monitor.DeviceID[sizeof monitor.DeviceID - 1] = '\0';
      // The part before the first backslash is a class prefix: "MONITOR\ABC1234\..." gives
      // "ABC1234\...", which starts with the name of the monitor's registry key.
      const char* slash = std::strchr(monitor.DeviceID, '\\');
      if (slash == nullptr) continue;
      // The placeholder for an unidentified monitor has no EDID of its own; it is skipped without
      // being counted.
      if (SameNoCase(slash + 1, "Default_Monitor", 15)) continue;
      if (seen++ == number) {
        id = slash + 1;
        return true;
      }
    }
  }
}

namespace {

// Runs `read` on each instance key of the subkeys of `path` whose names are
// a prefix of the id (compared without case), until it answers true.
template <class Read>
bool ForEachMonitorInstance(const char* path, const CString& id, Read&& read) {
  Key models(HKEY_LOCAL_MACHINE, path);
  if (!models) return false;
  char model[256];
  for (DWORD i = 0; RegEnumKeyA(models.get(), i, model, sizeof model) == ERROR_SUCCESS; ++i) {
    const std::size_t length = std::strlen(model);
    // The id goes on after the model name, so only its first `length` characters are compared: the
    // key "ABC1234" matches the id "ABC1234\...".
    if (static_cast<std::size_t>(id.GetLength()) < length || !SameNoCase(id, model, length)) continue;
    Key model_key(models.get(), model);
    char instance[256];
    for (DWORD k = 0; model_key && RegEnumKeyA(model_key.get(), k, instance, sizeof instance) == ERROR_SUCCESS; ++k) {
      Key instance_key(model_key.get(), instance);
      // The first instance that answers true ends the search, so the order of the keys decides
      // between several.
      if (instance_key && read(instance_key.get())) return true;
    }
  }
  return false;
}

}  // namespace

bool CSysVideo::GetMonitorEdidByIdFromRegistry95(const CString& id) {
  // On Windows 9x the EDID is a value of the instance key itself, whereas NT keeps it one level
  // down, in "Device Parameters".
  return ForEachMonitorInstance("Enum\\Monitor", id, [&](HKEY instance) { return ReadRegistryEdid(instance, "EDID"); });
}

// Only devices present now (with a Control key) are taken.
bool CSysVideo::GetMonitorEdidByIdFromRegistryNT(const CString& id) {
  return ForEachMonitorInstance("SYSTEM\\CurrentControlSet\\Enum\\Display", id, [&](HKEY instance) {
    Key control(instance, "Control");
    Key parameters(instance, "Device Parameters");
    return control && parameters && ReadRegistryEdid(parameters.get(), "EDID");
  });
}

// Known for display 0 only; other displays get 0, which means no adapter text and technology 2. A
// portable asks its firmware table, and 0 also stands for an item that cannot be read.
BYTE CSysVideo::GetPanelType() {
  if (m_index != 0) return 0;
  if (IsPortableChassis()) {
    CSitTable sit;
    BYTE value = 0;
    if (sit.GetItemByte(kSitSystemFlags, 11, &value) != 1) return 0;
    return PanelTypeOfFirmwareByte(value);
  }
  BYTE video = 0;
  if (ReadPhysicalMemory(0x487, 1, &video) != 1) video = 0;
  // Both bits set gives type 1, anything else type 2, with a failed memory read counted as 0 and
  // so as type 2.
  return (video & 0x60) == 0x60 ? 1 : 2;
}

// The caller must have taken an EDID buffer before, as the bytes are written straight into it.
// ReadDeviceCaps has to run first because bytes 21 and 22 come from its sizes.
int CSysVideo::BuildPanelEdidFromGdi() {
  if (m_index != 0) return 0;
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) {
    TraceDisplayError("KAVRIM.DLL: [Error] InitializeMonitorTablesFromGdi (GetDC:%d)\n", GetLastError());
    return 0;
  }
  ReadDeviceCaps(dc);
  ReleaseDC(nullptr, dc);
  m_pMIF[21] = static_cast<BYTE>(m_widthCm);
  m_pMIF[22] = static_cast<BYTE>(m_heightCm);
  std::vector<EdidMode> modes;
  // Windows numbers the modes from 0 and fails after the last one; the limit ends the loop should
  // a driver never do so.
  for (int n = 0; n < kMostModes; ++n) {
    DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsA(nullptr, static_cast<DWORD>(n), &mode)) break;
    modes.push_back({static_cast<int32_t>(mode.dmPelsWidth), static_cast<int32_t>(mode.dmPelsHeight),
                     static_cast<int32_t>(mode.dmDisplayFrequency)});
  }
  return SynthesisePanelTimings(modes, m_pMIF.data(), g_modeTable) ? 1 : 0;
}

// ---- the controller and the handlers ----------------------------------------

CVideoController::~CVideoController() { DeleteDisplays(); }

// The controller owns its displays, so a pointer from GetDisplay is no longer valid after this.
int CVideoController::DeleteDisplays() {
  for (CSysVideo*& d : m_displays) {
    delete d;
    d = nullptr;
  }
  m_displays.clear();
  return 1;
}

// Creates a display at its first request and refreshes it at each one. The pointer stays the
// controller's property, and a later request for the same index may delete the display.
CSysVideo* CVideoController::GetDisplay(int index) {
  if (index < 0) return nullptr;
  try {
    // New slots are null, so asking for display 3 first leaves 0 to 2 empty until they are wanted.
    if (static_cast<std::size_t>(index) >= m_displays.size()) m_displays.resize(index + 1, nullptr);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  CSysVideo*& slot = m_displays[index];
  if (slot == nullptr) slot = new (std::nothrow) CSysVideo(static_cast<BYTE>(index));
  if (slot == nullptr) return nullptr;
  // A display without data is removed, so the next request builds a new one and reads the sources
  // at once instead of waiting for the interval.
  if (slot->Refresh() != 0) {
    delete slot;
    slot = nullptr;
  }
  return slot;
}

namespace {

CSysVideo* DisplayOfKey(void* key) {
  BYTE index = 0;
  // The index stays 0 when the key does not supply one.
  HciReadKey(key, HciNullKey::kInstanceZero, index);
  CKavrimApp* app = KavrimAppIfRunning();
  auto* controller = app != nullptr ? app->Object<CVideoController>(SLOT_VIDEO_CONTROLLER) : nullptr;
  // Null covers three cases alike: the application is not running, it has no controller, or the
  // display gave no data.
  return controller != nullptr ? controller->GetDisplay(index) : nullptr;
}

}  // namespace

// A display without monitor data arrives here as null, so the caller sees an invalid request in
// that case too.
HciStatus HciGetDisplayInfo(const HciRecordWindow& window, void* key) {
  CSysVideo* display = DisplayOfKey(key);
  return display != nullptr ? display->FillDisplayRecord(window) : HCI_ERROR_INVALID_REQUEST;
}

HciStatus HciGetDisplayPanelInfo(const HciRecordWindow& window, void* key) {
  CSysVideo* display = DisplayOfKey(key);
  return display != nullptr ? display->FillPanelRecord(window) : HCI_ERROR_INVALID_REQUEST;
}
