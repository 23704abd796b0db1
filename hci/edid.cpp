/*
 * Decodes a monitor's EDID bytes into its identity, best mode and range limits, and writes such
 * bytes for a panel from a list of its modes. DecodeEdidIdentity is the main path: maker letters,
 * name, serial, date and best mode, with the block's version choosing how name and serial are
 * made. SynthesisePanelTimings goes the other way, filling the timing fields and a sorted mode
 * table. Both directions share kFixedDisplayModes, whose row order matches the bits of the
 * established-timing bytes. The decoders do not test the header themselves; HasEdidHeader does
 * that for the caller.
 */
#include "edid.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "utilities.h"

// The first 16 rows are tied to bits 0 to 15 of the word made from bytes 35 (high) and 36 (low):
// row 0 is the lowest bit of byte 36 and row 15 the highest of byte 35. The last row belongs to
// byte 37. Reordering the rows would change both decoding and writing.
const DisplayModeRow kFixedDisplayModes[kFixedModeRows] = {
    {1280, 1024, 75, 0, 1, 0, 0}, {1024, 768, 75, 0, 1, 0, 0}, {1024, 768, 70, 0, 1, 0, 0},
    {1024, 768, 60, 0, 1, 0, 0},  {1024, 768, 87, 0, 2, 0, 0}, {832, 624, 75, 0, 1, 0, 0},
    {800, 600, 75, 0, 1, 0, 0},   {800, 600, 72, 0, 1, 0, 0},  {800, 600, 60, 0, 1, 0, 0},
    {800, 600, 56, 0, 1, 0, 0},   {640, 480, 75, 0, 1, 0, 0},  {640, 480, 72, 0, 1, 0, 0},
    {640, 480, 67, 0, 1, 0, 0},   {640, 480, 60, 0, 1, 0, 0},  {720, 400, 88, 0, 1, 0, 0},
    {720, 400, 70, 0, 1, 0, 0},   {1152, 870, 75, 0, 1, 0, 0},
};

namespace {

constexpr int kDescriptorBase = 54;
constexpr int kDescriptorSize = 18;
constexpr WORD kLongSerialMaker = 0x410C;  // its serial text runs one byte longer
constexpr int kModesLooked = 250;

// The maker's own monitor models; shipped empty, so every old block gets
// the unknown model.
constexpr MonitorModel kMonitorModels[] = {{0, nullptr, nullptr}};

// Numbers run from 1 to 4, giving offsets 54, 72, 90 and 108. Callers must rule out 0, the "not
// found" answer, first.
const BYTE* Descriptor(EdidView edid, int number) { return edid.data() + kDescriptorBase + kDescriptorSize * (number - 1); }

// The maker is stored high byte first, unlike the product number in bytes 10 and 11.
WORD MakerWord(EdidView edid) { return static_cast<WORD>(edid[8] << 8 | edid[9]); }

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (std::toupper(static_cast<unsigned char>(*text)) != std::toupper(static_cast<unsigned char>(*prefix))) return false;
  return true;
}

// The name must already be terminated. Text that does not fit is cut at 39 characters and the
// result is terminated again.
void Append(char (&name)[40], const char* text, std::size_t most) {
  std::size_t at = std::strlen(name);
  for (std::size_t i = 0; i < most && text[i] != '\0' && at < sizeof name - 1; ++i) name[at++] = text[i];
  name[at] = '\0';
}

// Version 1.0 blocks take their name from the model table and also get the part code their serial
// needs; later ones use the name descriptor. When no name results, name_built is left untouched.
void BuildName(EdidView edid, const std::string& maker, EdidIdentity& id) {
  char name[40] = {};
  if (IsEdidVersion11(edid)) {
    int d = FindEdidDescriptor(edid, kTagName);
    if (d == 0) return;
    // A descriptor's text is 13 bytes from offset 5 and need not end in zero; the fourteenth byte
    // supplies the terminator.
    char text[14] = {};
    std::memcpy(text, Descriptor(edid, d) + 5, 13);
    // The prefix is added only when the text lacks it, so "Varnel X" is not given a second one.
    if (maker == "VRN" && !StartsWithNoCase(text, "Varnel ")) Append(name, "Varnel ", 7);
    if (maker == "QZW" && !StartsWithNoCase(text, "QZ ")) Append(name, "QZ ", 3);
    Append(name, text, 13);
    if (char* lf = std::strchr(name, '\n')) *lf = '\0';
  } else if (IsEdidVersion10(edid)) {
    id.product = static_cast<WORD>(edid[10] | edid[11] << 8);
    if (maker == "VRN") Append(name, "Varnel ", 7);
    const MonitorModel* model = FindMonitorModel(id.product);
    Append(name, model != nullptr ? model->name : "Unknown Model", 39);
    // Exactly five characters are copied, without a terminator, and BuildEdidSerialV10 reads
    // exactly five.
    std::memcpy(id.part_code, model != nullptr ? model->part_code : "XXXXX", 5);
  } else {
    return;
  }
  name[39] = '\0';
  if (name[0] == '\0') return;
  std::memcpy(id.name, name, sizeof name);
  id.name_built = true;
}

// Everything from the first line feed on is cleared. Without a line feed the bytes after the
// copied text keep their old values, so the buffer should be zeroed beforehand.
void CopySerialDescriptor(EdidView edid, int d, BYTE out[16]) {
  std::size_t length = MakerWord(edid) == kLongSerialMaker ? 14 : 13;
  std::memcpy(out, Descriptor(edid, d) + 5, length);
  for (std::size_t i = 0; i < length; ++i)
    if (out[i] == '\n') {
      std::memset(out + i, 0, 16 - i);
      break;
    }
}

}  // namespace

bool HasEdidHeader(const BYTE* bytes) { return std::memcmp(bytes, kEdidHeader, sizeof kEdidHeader) == 0; }

bool IsEdidVersion11(EdidView edid) { return edid[18] > 1 || (edid[18] == 1 && edid[19] != 0); }
bool IsEdidVersion10(EdidView edid) { return edid[18] == 1 && edid[19] == 0; }

// Byte 3 of a descriptor holds its tag. The first match wins, and 0 means there is none.
int FindEdidDescriptor(EdidView edid, BYTE tag) {
  for (int d = 1; d <= 4; ++d)
    if (Descriptor(edid, d)[3] == tag) return d;
  return 0;
}

BYTE GetEdidDescriptorByte(EdidView edid, BYTE tag, int n) {
  if (!IsEdidVersion11(edid) || n < 0 || n >= kDescriptorSize) return 0;
  int d = FindEdidDescriptor(edid, tag);
  return d == 0 ? 0 : Descriptor(edid, d)[n];
}

bool IsEdidNameEmpty(EdidView edid) {
  int d = FindEdidDescriptor(edid, kTagName);
  if (d == 0) return true;
  BYTE first = Descriptor(edid, d)[5];
  return first == 0 || first == '\n';
}

// The word holds three five-bit letters, with 1 standing for A. The bytes 0x5A 0x4E split into 22,
// 18 and 14, which gives "VRN".
std::string DecodeEdidMakerId(EdidView edid) {
  WORD w = MakerWord(edid);
  std::string id(3, '\0');
  id[0] = static_cast<char>(((w >> 10) & 0x1F) + 0x40);
  id[1] = static_cast<char>(((w >> 5) & 0x1F) + 0x40);
  id[2] = static_cast<char>((w & 0x1F) + 0x40);
  return id;
}

const MonitorModel* FindMonitorModel(WORD product) {
  for (const MonitorModel& m : kMonitorModels)
    if (m.name != nullptr && m.product == product) return &m;
  return nullptr;
}

void BuildEdidSerialV10(EdidView edid, const char* part_code, BYTE out[16]) {
  std::memset(out, 0, 16);
  char year[8], week[8];
  std::snprintf(year, sizeof year, "%X", edid[17]);
  // Adding 10 and then lowering the first digit by one yields a two-digit week with a leading
  // zero: week 5 becomes "15" and then "05", week 23 becomes "33" and then "23".
  std::snprintf(week, sizeof week, "%d", edid[16] + 10);
  week[0] = static_cast<char>(week[0] - 1);
  out[0] = static_cast<BYTE>(year[0]);
  out[1] = static_cast<BYTE>(week[0]);
  out[2] = static_cast<BYTE>(week[1]);
  std::memcpy(out + 3, part_code, 5);
  // The four serial bytes are stored lowest first in the block, so they are written here in
  // reverse.
  out[8] = edid[15];
  out[9] = edid[14];
  out[10] = edid[13];
  out[11] = edid[12];
}

// The serial stays all zero unless the maker is one of the two and the block dates from at least
// 2001 or 2002 respectively, as byte 17 counts from 1990.
void BuildMakerSerial(EdidView edid, BYTE out[16]) {
  std::memset(out, 0, 16);
  const std::string maker = DecodeEdidMakerId(edid);
  if (!((maker == "VRN" && edid[17] >= 11) || (maker == "QZW" && edid[17] >= 12))) return;
  char y = static_cast<char>('0' + edid[17] % 10);
  char ww[3];
  std::snprintf(ww, sizeof ww, "%02d", edid[16] % 100);
  char l0 = static_cast<char>((edid[23] & 0x1F) + 0x40);
  // Bytes 12 and 13 pack three five-bit letters and the top bit of the number. With 0x0A and 0xC6
  // the groups are 1, 11 and 3, giving A, K and C, and the number's top bit is 0.
  char l1 = static_cast<char>((edid[12] >> 3) + 0x40);
  char l2 = static_cast<char>((((edid[12] & 7) << 2) | (edid[13] >> 6)) + 0x40);
  char l3 = static_cast<char>(((edid[13] >> 1) & 0x1F) + 0x40);
  // The number has 17 bits but five digits in the serial: its last five.
  unsigned number = ((edid[13] & 1u) << 16 | edid[14] << 8 | edid[15]) % 100000;
  char n[6];
  std::snprintf(n, sizeof n, "%05u", number);
  // Numbers from 98000 up use a ten-character form that omits the first two digits. For 98xxx the
  // third letter is lowered by 16 to tell it from 99xxx, so Q becomes A. The long form has twelve
  // characters, and both fit the buffer.
  const bool short_form = (n[0] == '9' && (n[1] == '9' || n[1] == '8'));
  std::string s;
  if (short_form) {
    char l2s = n[1] == '8' ? static_cast<char>(l2 - 16) : l2;
    s = {l0, l1, y, ww[0], ww[1], l2s, l3, n[2], n[3], n[4]};
  } else {
    s = {y, ww[0], ww[1], l0, l1, n[0], n[1], l2, l3, n[2], n[3], n[4]};
  }
  std::memcpy(out, s.data(), s.size());
}

// Slots run from 1 to 8, and a 0x01 in either byte marks an unused one. The bytes 0x61 and 0x4F
// give 97 * 8 + 248 = 1024 wide, 768 high by the 4:3 aspect bits, and 15 + 60 = 75 Hz.
EdidMode DecodeStandardTiming(EdidView edid, int slot) {
  BYTE a = edid[38 + 2 * (slot - 1)], b = edid[39 + 2 * (slot - 1)];
  if (a == 0x01 || b == 0x01) return {};
  EdidMode m;
  m.width = a * 8 + 248;
  switch (b & 0xC0) {
    case 0x00: m.height = m.width; break;
    case 0x40: m.height = m.width * 3 / 4; break;
    case 0x80: m.height = m.width * 4 / 5; break;
    default: m.height = m.width * 9 / 16; break;
  }
  m.refresh = (b & 0x3F) + 60;
  return m;
}

// Starts from the lowest established-timing bit that is set, then lets a standard timing replace
// it only if it is wider, or equally wide and higher, or the same size and faster.
EdidMode DecodeBestMode(EdidView edid) {
  EdidMode best;
  unsigned mask = edid[35] << 8 | edid[36];
  for (int i = 0; i < 16; ++i)
    if ((mask & (1u << i)) != 0) {
      best = {kFixedDisplayModes[i].width, kFixedDisplayModes[i].height, kFixedDisplayModes[i].refresh};
      break;
    }
  // Byte 37 adds 1152 by 870, which outranks every fixed mode except the 1280-wide first row.
  if (edid[37] != 0 && best.width < 1152) best = {1152, 870, 75};
  for (int slot = 1; slot <= 8; ++slot) {
    EdidMode m = DecodeStandardTiming(edid, slot);
    if (m.width > best.width || (m.width == best.width && m.height > best.height) ||
        (m.width == best.width && m.height == best.height && m.refresh > best.refresh))
      best = m;
  }
  return best;
}

DWORD GetEdidRangeLimits(EdidView edid) {
  int d = IsEdidVersion11(edid) ? FindEdidDescriptor(edid, kTagLimits) : 0;
  if (d == 0) return 0;
  const BYTE* p = Descriptor(edid, d);
  // The four limit bytes are packed with the first one lowest. The last is widened before the
  // shift so that a high bit does not land in a signed integer's sign.
  return static_cast<DWORD>(p[5] | p[6] << 8 | p[7] << 16 | static_cast<DWORD>(p[8]) << 24);
}

WORD GetEdidMaxPixelClock(EdidView edid) {
  int d = IsEdidVersion11(edid) ? FindEdidDescriptor(edid, kTagLimits) : 0;
  if (d == 0) return 0;
  BYTE clock = Descriptor(edid, d)[9];
  // The clock is stored in units of 10 MHz, so 16 means 160. The value 0xFF counts as not given.
  return clock == 0xFF ? 0 : static_cast<WORD>(clock * 10);
}

EdidIdentity DecodeEdidIdentity(EdidView edid) {
  EdidIdentity id;
  const std::string maker = DecodeEdidMakerId(edid);
  // The name must be built before the serial, because for version 1.0 it fills in the part code
  // that the serial contains.
  BuildName(edid, maker, id);
  if (IsEdidVersion10(edid)) {
    BuildEdidSerialV10(edid, id.part_code, id.serial);
  } else if (int d = FindEdidDescriptor(edid, kTagSerial); d != 0) {
    CopySerialDescriptor(edid, d, id.serial);
  } else {
    BuildMakerSerial(edid, id.serial);
  }
  id.year = static_cast<WORD>(edid[17] + 1990);
  id.month = WeekStartDate(id.year, edid[16], TRUE);
  id.day = WeekStartDate(id.year, edid[16], FALSE);
  id.best = DecodeBestMode(edid);
  return id;
}

// Supported rows sort before unsupported ones; after that, smaller width, height and refresh come
// first. A negative result puts a ahead of b.
int CompareDisplayModes(const DisplayModeRow& a, const DisplayModeRow& b) {
  if (b.supported != a.supported) return b.supported - a.supported;
  if (a.width != b.width) return a.width - b.width;
  if (a.height != b.height) return a.height - b.height;
  return a.refresh - b.refresh;
}

// The block is changed even when the answer is false: the timing bits, the header and some later
// bytes are written before the mode list is found empty.
bool SynthesisePanelTimings(const std::vector<EdidMode>& modes, BYTE* edid, DisplayModeRow (&table)[kDisplayModeRows]) {
  std::memset(table, 0, sizeof table);
  std::memcpy(table, kFixedDisplayModes, sizeof kFixedDisplayModes);
  int rows = kFixedModeRows;
  unsigned mask = 0;
  int listed = 0;
  for (const EdidMode& mode : modes) {
    if (listed == kModesLooked) break;
    ++listed;
    int found = -1;
    for (int r = 0; r < rows; ++r)
      if (table[r].width == mode.width && table[r].height == mode.height && table[r].refresh == mode.refresh) {
        found = r;
        break;
      }
    // A known mode marks its fixed row and sets its bit if it has one; a new mode gets a row while
    // space remains. Repeated modes find the row added earlier and take no second one.
    if (found >= 0) {
      table[found].supported = 1;
      if (found < 16) mask |= 1u << found;
    } else if (rows < kDisplayModeRows - 1) {
      table[rows++] = {mode.width, mode.height, mode.refresh, 1, 0, 0, 0};
    }
  }
  edid[35] = static_cast<BYTE>(mask >> 8);
  edid[36] = static_cast<BYTE>(mask);
  std::memcpy(edid, kEdidHeader, sizeof kEdidHeader);
  for (int at : {113, 115, 117, 118, 119, 120}) edid[at] = 0;
  if (listed == 0) return false;

  // Version 1.1 makes the other functions here use the descriptors rather than the version 1.0
  // rules.
  edid[18] = 1;
  edid[19] = 1;
  std::stable_sort(table, table + kDisplayModeRows,
                   [](const DisplayModeRow& a, const DisplayModeRow& b) { return CompareDisplayModes(a, b) < 0; });
  if (table[0].supported == 0) return false;
  // Sorting has put equal sizes next to each other, so each run can share its lowest and highest
  // refresh: 1024 by 768 at 60, 70 and 75 gives 60 and 75 in all three rows.
  for (int r = 0; r < kDisplayModeRows - 1 && table[r].supported != 0;) {
    int end = r;
    int low = table[r].refresh, high = table[r].refresh;
    while (end + 1 < kDisplayModeRows - 1 && table[end + 1].supported != 0 && table[end + 1].width == table[r].width &&
           table[end + 1].height == table[r].height) {
      ++end;
      low = std::min(low, table[end].refresh);
      high = std::max(high, table[end].refresh);
    }
    for (int k = r; k <= end; ++k) {
      table[k].min_refresh = low;
      table[k].max_refresh = high;
    }
    r = end + 1;
  }
  for (int s = 0; s < 8; ++s) {
    BYTE* slot = edid + 38 + 2 * s;
    const DisplayModeRow& row = table[s];
    // Only modes GDI listed: an unsupported fixed row is no mode of the panel.
    if (row.width == 0 || row.supported == 0) {
      slot[0] = slot[1] = 0x01;
      continue;
    }
    // This reverses DecodeStandardTiming for the first eight sorted rows. For 1280 by 1024 at 75
    // Hz the ratio is 80, so the aspect is 2 and the bytes are 1280 / 8 - 31 = 0x81 and 0x8F.
    int ratio = row.height * 100 / row.width;
    int aspect = ratio < 80 ? 1 : ratio < 100 ? 2 : 0;
    slot[0] = static_cast<BYTE>(row.width / 8 - 31);
    slot[1] = static_cast<BYTE>(aspect << 6 | ((row.refresh - 60) & 0x3F));
  }
  return true;
}
