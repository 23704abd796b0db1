/*
 * Answers attribute requests about the monitor from the hardware library's display record, a table
 * of display modes and an event record in the registry. A get checks the key against the group's
 * row count, then hands over to the group's own function, which fills a static answer and returns
 * a pointer into it. The mode table is built on first need, from the monitor's EDID or, failing
 * that, from the system's display settings, and kept until it is reset. Because answers are
 * overwritten by the next call of the same entry point, callers must take turns and copy what they
 * need.
 */
#include "monitor_source.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dmi_event_record.h"

namespace {

constexpr std::uint32_t kTypeInteger = 5;
constexpr std::uint32_t kTypeDisplayString = 8;
constexpr char kComponentIdClass[] = "DMTF|ComponentID|001";
// Bounds the loop over the display settings should the enumeration not end by itself.
constexpr int kMaxSettingsModes = 250;
constexpr std::uint32_t kMaxRows = 24;  // rows the display settings may fill

// The modes of the EDID established timings, in their bit order.
constexpr DisplayModeRow kFixedRows[17] = {
    {1280, 1024, 75, 0, 1, 0, 0}, {1024, 768, 75, 0, 1, 0, 0}, {1024, 768, 70, 0, 1, 0, 0},
    {1024, 768, 60, 0, 1, 0, 0},  {1024, 768, 87, 0, 2, 0, 0}, {832, 624, 75, 0, 1, 0, 0},
    {800, 600, 75, 0, 1, 0, 0},   {800, 600, 72, 0, 1, 0, 0},  {800, 600, 60, 0, 1, 0, 0},
    {800, 600, 56, 0, 1, 0, 0},   {640, 480, 75, 0, 1, 0, 0},  {640, 480, 72, 0, 1, 0, 0},
    {640, 480, 67, 0, 1, 0, 0},   {640, 480, 60, 0, 1, 0, 0},  {720, 400, 88, 0, 1, 0, 0},
    {720, 400, 70, 0, 1, 0, 0},   {1152, 870, 75, 0, 1, 0, 0},
};

MonitorPlatform g_platform;
// Guards the library handle and the request pointer, which are set and cleared together.
std::mutex g_library_lock;
HMODULE g_library = nullptr;
PFN_CHCIRequest g_request = nullptr;

// Guards the table, its built flag and the supported count.
std::recursive_mutex g_table_lock;
bool g_table_built = false;
DisplayModeRow g_table[kDisplayModeRows];
std::uint32_t g_supported = 0;

// The answers: one for get, one for get-next, each with its number and
// text stores, valid until the next call of the same entry.
struct TextStore {
  std::uint32_t length;
  char text[132];
};
// The value points at the number or text beside it, so an answer has to stay where it is; a copy
// would still point into the original.
struct Answer {
  AttributeValue value;
  std::uint32_t number;
  TextStore text;
};
Answer g_get;
Answer g_next;

// Type 0 without data says that the attribute has no value. That differs from a null return, which
// says that there is no such row.
AttributeValue* NoValue(Answer& a, DWORD attribute) {
  a.value = {attribute, 0, nullptr};
  return &a.value;
}

AttributeValue* Number(Answer& a, DWORD attribute, std::uint32_t n) {
  a.number = n;
  a.value = {attribute, kTypeInteger, &a.number};
  return &a.value;
}

AttributeValue* Text(Answer& a, DWORD attribute, const std::string& text) {
  // Longer texts are cut to 131 characters, which leaves room for the zero; the length does not
  // count it.
  std::size_t n = std::min(text.size(), sizeof a.text.text - 1);
  std::memcpy(a.text.text, text.data(), n);
  a.text.text[n] = '\0';
  a.text.length = static_cast<std::uint32_t>(n);
  a.value = {attribute, kTypeDisplayString, &a.text};
  return &a.value;
}

// A text field of the record, to its first zero within the field.
std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

bool ReadDisplay(HciDisplayInfo& info) {
  // Cleared first, so a request that fails or fills only a part leaves zeros and not stack
  // contents.
  std::memset(&info, 0, sizeof info);
  std::uint8_t key = 0;
  return CallHardwareRequest(0, kClassDisplay, 0, sizeof info, &key, &info) == 0;
}

bool IsValidEdid(const std::uint8_t* edid) {
  static constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (std::memcmp(edid, kHeader, sizeof kHeader) != 0) return false;
  // Kept in one byte: all 128 bytes together must add up to a multiple of 256.
  std::uint8_t sum = 0;
  for (int i = 0; i < 128; ++i) sum = static_cast<std::uint8_t>(sum + edid[i]);
  return sum == 0;
}

// The first byte gives the width, the top two bits of the second the shape, the other six the
// refresh rate above 60. Bytes 0x81 and 0x80 give (129 + 31) * 8 = 1280, 1280 * 4 / 5 = 1024 and
// 60 Hz.
void DecodeStandardTiming(std::uint8_t first, std::uint8_t second, DisplayModeRow& row) {
  std::int32_t width = (first + 31) * 8;
  std::int32_t height = 0;
  switch (second >> 6) {
    case 0: height = width; break;
    case 1: height = width * 3 / 4; break;
    case 2: height = width * 4 / 5; break;
    default: height = width * 9 / 16; break;
  }
  row = {width, height, (second & 0x3F) + 60, 0, 0, 0, 0};
}

bool ReadMonitorModes() {
  HciDisplayInfo info;
  // Returns before the table is touched, so the fallback on the display settings starts from the
  // plain fixed rows.
  if (!ReadDisplay(info) || info.monitor_valid == 0 || !IsValidEdid(info.edid)) return false;
  const std::uint8_t* edid = info.edid;
  // Byte 35 is the high half, which makes bit 0 the first fixed row (1280x1024 at 75) and bit 15
  // the sixteenth (720x400 at 70). The seventeenth row has its bit in byte 37.
  std::uint32_t mask = edid[35] * 256u + edid[36];
  for (int n = 0; n < 16; ++n) g_table[n].supported = (mask >> n & 1) != 0 ? 1 : 0;
  g_table[16].supported = (edid[37] & 0x80) != 0 ? 1 : 0;
  for (int n = 1; n <= 8; ++n) {
    std::uint8_t first = edid[38 + 2 * (n - 1)], second = edid[39 + 2 * (n - 1)];
    // The eight timings go to the rows from 17 on. A skipped pair leaves its row all zero, and the
    // loop below then marks it as not supported.
    if (first != 0x01 && second != 0x01) DecodeStandardTiming(first, second, g_table[16 + n]);
  }
  for (std::uint32_t r = 17; r < kDisplayModeRows; ++r) {
    DisplayModeRow& row = g_table[r];
    row.supported = row.width != 0 && row.height != 0 && row.refresh != 0 ? 1 : 0;
  }
  return true;
}

// Marks the fixed rows that the system lists and appends the modes it does not find among them.
// The platform's own function goes before the one looked up in USER32. Returns whether at least
// one mode was listed.
bool MergeDisplaySettings() {
  auto enumerate = g_platform.enum_settings;
  if (enumerate == nullptr)
    enumerate = reinterpret_cast<BOOL(WINAPI*)(LPCSTR, DWORD, DEVMODEA*)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("USER32.DLL"), "EnumDisplaySettingsA")));
  if (enumerate == nullptr) return false;
  std::uint32_t rows = 17;
  bool listed = false;
  for (int mode = 0; mode < kMaxSettingsModes; ++mode) {
    DEVMODEA dm{};
    dm.dmSize = sizeof dm;
    if (!enumerate(nullptr, static_cast<DWORD>(mode), &dm)) break;
    listed = true;
    auto width = static_cast<std::int32_t>(dm.dmPelsWidth), height = static_cast<std::int32_t>(dm.dmPelsHeight),
         refresh = static_cast<std::int32_t>(dm.dmDisplayFrequency);
    bool found = false;
    // Searches the appended rows too, so a mode that is listed twice, perhaps with another colour
    // depth, takes one row.
    for (std::uint32_t r = 0; r < rows && !found; ++r) {
      DisplayModeRow& row = g_table[r];
      if (row.width == width && row.height == height && row.refresh == refresh) {
        row.supported = 1;
        found = true;
      }
    }
    // Only seven rows are left after the 17 fixed ones; further new modes are dropped.
    if (!found && rows < kMaxRows) g_table[rows++] = {width, height, refresh, 1, 0, 0, 0};
  }
  return listed;
}

// Supported rows come first, then by width, height and refresh. That order lets a key stand for a
// row: keys 1 to the supported count are exactly the supported modes.
bool CompareSupportedDisplayModes(const DisplayModeRow& a, const DisplayModeRow& b) {
  if (a.supported != b.supported) return a.supported > b.supported;
  if (a.width != b.width) return a.width < b.width;
  if (a.height != b.height) return a.height < b.height;
  return a.refresh < b.refresh;
}

void BuildDisplayModeTable() {
  std::memset(g_table, 0, sizeof g_table);
  std::copy(std::begin(kFixedRows), std::end(kFixedRows), g_table);
  if (!ReadMonitorModes()) MergeDisplaySettings();
  std::stable_sort(std::begin(g_table), std::end(g_table), CompareSupportedDisplayModes);
  for (std::uint32_t start = 0; start < kDisplayModeRows;) {
    std::uint32_t end = start + 1;
    if (g_table[start].supported == 1) {
      // After the sort, equal resolutions lie side by side. A run of 60, 72 and 75 Hz gives all
      // three rows the range 60 to 75. Unsupported rows are passed one at a time and keep a range
      // of zero.
      while (end < kDisplayModeRows && g_table[end].supported == 1 && g_table[end].width == g_table[start].width &&
             g_table[end].height == g_table[start].height)
        ++end;
      std::int32_t low = g_table[start].refresh, high = g_table[start].refresh;
      for (std::uint32_t r = start; r < end; ++r) {
        low = std::min(low, g_table[r].refresh);
        high = std::max(high, g_table[r].refresh);
      }
      for (std::uint32_t r = start; r < end; ++r) {
        g_table[r].min_refresh = low;
        g_table[r].max_refresh = high;
      }
    }
    start = end;
  }
  g_supported = 0;
  for (const DisplayModeRow& row : g_table) g_supported += row.supported == 1 ? 1 : 0;
}

// Builds the table under the lock at the first call; later calls return the stored count until a
// reset.
std::uint32_t CountDisplayModes() {
  std::lock_guard<std::recursive_mutex> hold(g_table_lock);
  if (!g_table_built) {
    BuildDisplayModeTable();
    g_table_built = true;
  }
  return g_supported;
}

// Returns the defaults if the key cannot be opened, the value cannot be read or its size differs.
// The registry is read on every call, so a changed record shows at the next get.
DmiEventRecord ReadDmiEventRecord(DmiEventRecord defaults) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmiEventKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return defaults;
  DmiEventRecord record{};
  DWORD size = sizeof record, type = 0;
  LONG read = RegQueryValueExA(key, "6", nullptr, &type, reinterpret_cast<BYTE*>(&record), &size);
  RegCloseKey(key);
  // A value of another size is not the record.
  return read == ERROR_SUCCESS && size == sizeof record ? record : defaults;
}

// Asks the hardware anew for each attribute, with nothing cached. Without a valid monitor the
// texts fall back to "Unknown" or an empty text, so the attributes still have a value.
AttributeValue* ComponentId(Answer& a, DWORD attribute) {
  HciDisplayInfo info;
  bool read = ReadDisplay(info);
  bool valid = read && info.monitor_valid != 0;
  switch (attribute) {
    case 1: {
      if (!valid) return Text(a, 1, "Unknown");
      std::string maker = Field(info.maker_id, sizeof info.maker_id);
      return Text(a, 1, maker == "VRN" ? "Varnel Computer Corporation" : maker);
    }
    case 2: return Text(a, 2, valid ? Field(info.monitor_name, sizeof info.monitor_name) : "Unknown");
    case 3: {
      std::uint16_t version = info.edid_version;
      if (!valid || version == 0) return Text(a, 3, "");
      char text[32];
      // The high byte is the major and the low byte the minor number: 0x0103 reads "EDID Version
      // 1.3".
      std::snprintf(text, sizeof text, "EDID Version %d.%d", version >> 8, version & 0xFF);
      return Text(a, 3, text);
    }
    case 4: return Text(a, 4, valid ? Field(info.serial, sizeof info.serial) : "");
    case 6: return Number(a, 6, read && info.monitor_valid == 1 ? 7 : 2);
    default: return NoValue(a, attribute);
  }
}

// Takes a row index from 0, already checked by the caller; attribute 1 gives back the key, which
// is the index plus 1.
AttributeValue* DisplayMode(Answer& a, DWORD attribute, std::uint32_t r) {
  std::lock_guard<std::recursive_mutex> hold(g_table_lock);
  const DisplayModeRow& row = g_table[r];
  switch (attribute) {
    case 1: return Number(a, 1, r + 1);
    case 2: return Number(a, 2, static_cast<std::uint32_t>(row.width));
    case 3: return Number(a, 3, static_cast<std::uint32_t>(row.height));
    case 4: return Number(a, 4, static_cast<std::uint32_t>(row.refresh));
    case 5: return Number(a, 5, row.scan == 1 ? 4 : row.scan == 2 ? 5 : 2);
    case 6: return Number(a, 6, static_cast<std::uint32_t>(row.min_refresh));
    case 7: return Number(a, 7, static_cast<std::uint32_t>(row.max_refresh));
    default: return NoValue(a, attribute);
  }
}

AttributeValue* EventGeneration(Answer& a, DWORD attribute) {
  switch (attribute) {
    case 1: return Number(a, 1, ReadDmiEventRecord({0, 4, 0, 0}).eventType);
    case 2: return Number(a, 2, ReadDmiEventRecord({0, 4, 0, 0}).severity);
    case 3:
    case 4:
    case 6:
    case 7: return Number(a, attribute, 1);
    case 5: return Text(a, 5, kComponentIdClass);
    default: return NoValue(a, attribute);
  }
}

AttributeValue* EventState(Answer& a, DWORD attribute) {
  switch (attribute) {
    case 1: return Number(a, 1, 1);
    case 2: return Text(a, 2, kComponentIdClass);
    // Differs from the other event group in the default: without a stored record the first field
    // is 2 here and 0 there.
    case 3: return Number(a, 3, ReadDmiEventRecord({2, 4, 0, 0}).eventType);
    case 4: return Number(a, 4, ReadDmiEventRecord({2, 4, 0, 0}).severity);
    case 5: return Text(a, 5, "0");
    default: return NoValue(a, attribute);
  }
}

// These groups answer any key alike, so a caller that counts rows by trying keys has to set its
// own limit.
bool SingleRow(DWORD group) { return group == kGroupEventGeneration || group == kGroupEventState; }

// For the display modes this may build the table, and with it call the hardware library. Unknown
// groups count as one row.
std::uint32_t RowCount(DWORD group) { return group == kGroupDisplayModes ? CountDisplayModes() : 1; }

// The first key's number; keys count only with a list to read them from.
bool FirstKey(DWORD count, const AttributeValue* keys, std::uint32_t& key) {
  if (count == 0 || keys == nullptr) return false;
  key = 0;
  // An entry without data leaves key 0, which a get answers with no value.
  if (keys[0].data != nullptr) std::memcpy(&key, keys[0].data, 4);
  return true;
}

}  // namespace

void SetMonitorPlatform(const MonitorPlatform& platform) { g_platform = platform; }

// Only clears the flag; the old rows stay readable until the next count rebuilds them.
void ResetDisplayModeTable() {
  std::lock_guard<std::recursive_mutex> hold(g_table_lock);
  g_table_built = false;
}

// Returns the live table and not a copy: a rebuild after a reset changes the rows under the
// pointer.
const DisplayModeRow* DisplayModeTable(std::uint32_t* supported) {
  std::uint32_t n = CountDisplayModes();
  if (supported != nullptr) *supported = n;
  return g_table;
}

// A request function set by the platform goes first, and the library is then not loaded at all.
// Otherwise the library is loaded at the first request and kept. Without a function the result is
// 6, which callers see as a failure because only 0 is success.
DWORD CallHardwareRequest(LONG op, LONG class_number, DWORD offset, DWORD length, void* key, void* buffer) {
  PFN_CHCIRequest request = g_platform.request;
  if (request == nullptr) {
    std::lock_guard<std::mutex> hold(g_library_lock);
    if (g_library == nullptr) {
      // A library that did not load is tried again at the next request.
      g_library = LoadLibraryA(kHardwareLibrary);
      g_request = g_library != nullptr ? reinterpret_cast<PFN_CHCIRequest>(
                                             reinterpret_cast<void*>(GetProcAddress(g_library, "CHCIRequest")))
                                       : nullptr;
    }
    request = g_request;
  }
  return request != nullptr ? request(op, class_number, offset, length, key, buffer) : 6;
}

void FreeHardwareLibrary() {
  std::lock_guard<std::mutex> hold(g_library_lock);
  if (g_library != nullptr) FreeLibrary(g_library);
  // Both are cleared, so a later request loads the library again instead of calling into an
  // unloaded one.
  g_library = nullptr;
  g_request = nullptr;
}

extern "C" {

// Key 1 is the first row. A key past the last row gives null, key 0 gives an answer without a
// value, and no key at all reads the first row, if there is one.
WIN32_EXPORT AttributeValue* WINAPI CiGetAttribute1x(DWORD, DWORD group, DWORD attribute, DWORD keyCount,
                                                     AttributeValue* keys) {
  Answer& a = g_get;
  std::uint32_t rows = RowCount(group);
  std::uint32_t key = 0;
  std::uint32_t row = 0;
  if (FirstKey(keyCount, keys, key)) {
    if (!SingleRow(group)) {
      if (key > rows) return nullptr;
      if (key == 0) return NoValue(a, attribute);
      row = key - 1;
    }
  } else if (rows == 0) {
    return nullptr;
  }
  switch (group) {
    case kGroupComponentId: return ComponentId(a, attribute);
    case kGroupDisplayModes: return DisplayMode(a, attribute, row);
    case kGroupEventGeneration: return EventGeneration(a, attribute);
    case kGroupEventState: return EventState(a, attribute);
    default: return NoValue(a, attribute);
  }
}

// Returns the key after the given one: with five supported modes, key 4 gives 5 and key 5 gives
// null. It fills its own answer, so the result of a get made before it stays intact.
WIN32_EXPORT AttributeValue* WINAPI CiGetNextAttribute1x(DWORD, DWORD group, DWORD attribute, DWORD keyCount,
                                                         AttributeValue* keys) {
  Answer& a = g_next;
  std::uint32_t k = 0;
  // The largest key is tested by itself, because adding 1 would wrap it to 0 and pass the
  // comparison.
  if (FirstKey(keyCount, keys, k) && (k == 0xFFFFFFFFu || k + 1 > RowCount(group))) return nullptr;
  if (SingleRow(group)) return NoValue(a, attribute);
  if (attribute != 1) return nullptr;
  return Number(a, 1, k + 1);
}

// Numbers are counted as numbers, also in the event groups.
DWORD AttributeCounterType(DWORD group, DWORD attribute) {
  // Must agree with what the get functions return, number or text, or a query consumer will
  // misread the value's bytes.
  if (group == kGroupComponentId && attribute == 6) return kCounterNumber;
  if (group == kGroupDisplayModes) return kCounterNumber;
  if (group == kGroupEventGeneration && attribute != 5) return kCounterNumber;
  if (group == kGroupEventState && (attribute == 1 || attribute == 3 || attribute == 4)) return kCounterNumber;
  return kCounterText;
}

}  // extern "C"
