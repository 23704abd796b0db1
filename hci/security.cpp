/*
 * Gathers the machine's security settings and identity texts from several firmware sources and
 * serves them as byte windows of two records, one for security and one for the hood-removal time.
 * The record entry points at the end find the shared CSecurity object, whose FillRecord refreshes
 * the cached states only when the window touches them and reads the other fields through getters.
 * Refresh chooses between item 22, the CMOS with the port objects, and the ROM's setup records.
 * The free readers below try SMBIOS first and then a platform call, and the serial number they
 * find is kept for the whole process. Only the asset tag can be written.
 */
#include "security.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cmos.h"
#include "firmware_calls.h"
#include "ide_drive.h"
#include "kavrim_app.h"
#include "parallel.h"
#include "platform_version.h"
#include "quilbrax_protocol.h"
#include "rom_protocol.h"
#include "serial.h"
#include "sit_table.h"
#include "smbios_table.h"
#include "sys_board.h"
#include "utilities.h"

using namespace quilbrax;

IMPLEMENT_DYNAMIC(CSecurity, CObject)

namespace {

// FillRecord gets an index into this table but switches on the row's offset, so the order of rows
// does not matter there; a new field needs both a row here and a case in that switch.
constexpr HciField kFields[] = {
    HCI_FIELD(HciSecurityInfo, asset_tag),
    HCI_FIELD(HciSecurityInfo, state_a),
    HCI_FIELD(HciSecurityInfo, network_server_mode),
    HCI_FIELD(HciSecurityInfo, state_b),
    HCI_FIELD(HciSecurityInfo, state_c),
    HCI_FIELD(HciSecurityInfo, removable_media_boot),
    HCI_FIELD(HciSecurityInfo, serial_port_a),
    HCI_FIELD(HciSecurityInfo, serial_port_b),
    HCI_FIELD(HciSecurityInfo, parallel_port),
    HCI_FIELD(HciSecurityInfo, removable_media_write),
    HCI_FIELD(HciSecurityInfo, primary_ide),
    HCI_FIELD(HciSecurityInfo, serial_number),
    HCI_FIELD(HciSecurityInfo, chassis_kind),
    HCI_FIELD(HciSecurityInfo, bios_item21),
    HCI_FIELD(HciSecurityInfo, cover_lock),
    HCI_FIELD(HciSecurityInfo, usb_legacy),
    HCI_FIELD(HciSecurityInfo, bios_text),
    HCI_FIELD(HciSecurityInfo, uuid),
    HCI_FIELD(HciSecurityInfo, serial_number_long),
};
constexpr HciRecordLayout kLayout(kFields, sizeof(HciSecurityInfo));

// Only two fields: the time is served as one unit, so HciGetHoodRemovedTime treats offsets 0 and 7
// as the starts of a field.
constexpr HciField kHoodFields[] = {
    {0, 7},  // the seven time bytes together
    HCI_FIELD(HciHoodRemovedTime, flags),
};
constexpr HciRecordLayout kHoodLayout(kHoodFields, sizeof(HciHoodRemovedTime));

// A flags value, not a flag set: a record carrying it is reported as not present, whatever its
// time bytes say.
constexpr BYTE kNoCoverSensor = 255;
constexpr DWORD kSecuSignature = 0x53454355;  // "SECU"
constexpr std::size_t kCountedBlock = 18;     // {u8 length, 16 characters, 0}

// The tick count wraps after about 49.7 days, when this drops from 4294967 to 0. Refresh subtracts
// unsigned, so a last time of 4294960 and a new one of 5 give 4290672341, which counts as expired
// rather than as fresh.
DWORD TickSeconds() { return GetTickCount() / 1000; }

// The stamp holds, from the top bit down, 7 bits of year since 1980, 4 of month, 5 of day, 5 of
// hour, 6 of minute and 5 of half seconds. A low half of 0x7B2D gives hour 15, minute 25, second
// 26; a year field of 21 gives 2001. Fields are not range checked, and the flags are left to the
// caller.
void UnpackStamp(DWORD stamp, HciHoodRemovedTime& record) {
  record.year = static_cast<uint16_t>((stamp >> 25) + 1980);
  record.month = static_cast<uint8_t>((stamp >> 21) & 0x0F);
  record.day = static_cast<uint8_t>((stamp >> 16) & 0x1F);
  record.hour = static_cast<uint8_t>((stamp >> 11) & 0x1F);
  record.minute = static_cast<uint8_t>((stamp >> 5) & 0x3F);
  record.second = static_cast<uint8_t>((stamp & 0x1F) * 2);
}

// Removes blanks only, not tabs. A text of nothing but blanks becomes empty: the first search
// returns npos, which erases everything, and the second then returns npos, which plus one is 0.
std::string Trim(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The whole text must match, blanks included. Bytes go through unsigned char because tolower is
// undefined for negative values.
bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A bounded copy into a zeroed field; `room` characters at most.
void PutText(std::span<uint8_t> field, const std::string& text, std::size_t room) {
  // The zeroing supplies the terminator: callers wanting one pass the field size less one as room,
  // while a text that may fill its field passes the full size.
  std::memset(field.data(), 0, field.size());
  std::memcpy(field.data(), text.data(), std::min({text.size(), room, field.size()}));
}

// A counted text {u8 length, text}: the length as the firmware gives it,
// never more characters than the block holds, and none past a zero.
std::string CountedText(const BYTE* block, std::size_t size) {
  // A length byte of 200 in an 18-byte block is cut to 17, the bytes that follow it; a length of 0
  // gives an empty text.
  const std::size_t length = std::min<std::size_t>(block[0], size - 1);
  return std::string(reinterpret_cast<const char*>(block + 1), strnlen(reinterpret_cast<const char*>(block + 1), length));
}

// Yields enabled or disabled only. The third value, not reported, comes from leaving a state alone
// or setting it outright.
BYTE Bit(BYTE value, int bit) { return (value >> bit) & 1 ? kFeatureEnabled : kFeatureDisabled; }

// INT 15h E842h: ECX the reported states, EBX their values.
bool ReadProtectionStates(DWORD& mask, DWORD& values) {
  // Both outputs are written only on success. A state whose bit is clear in the mask has no
  // meaningful value bit, so callers must test the mask first.
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock in{}, out{};
    in.eax = 0xE842, in.edx = kSecuSignature;
    if (!CallInt15Vxd(&in, &out) || (out.eflags & kCarryFlag) != 0) return false;
    mask = out.ecx, values = out.ebx;
    return true;
  }
  if (PlatformValue() == kPlatformNt) {
    Bios32CallBlock in{}, out{};
    in.eax = 0xE842, in.edx = kSecuSignature;
    // The second route is tried only when the first call itself fails; the carry flag is then
    // checked for whichever one answered.
    if (!CallInt15Nt(&in, &out) && !CallBios32Nt(&in, &out)) return false;
    if ((out.eflags & kCarryFlag) != 0) return false;
    mask = out.ecx, values = out.ebx;
    return true;
  }
  return false;
}

int ReadAssetTag9x(std::string& tag) {
  BYTE block[kCountedBlock] = {};
  V86InterruptBlock in{}, out{};
  in.eax = 0xD820;
  // The firmware's text arrives in this local block, whose address travels in the call block; of
  // the returned registers only the carry flag is looked at.
  in.in_data = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(block));
  in.in_length = sizeof block;
  if (!CallInt15Vxd(&in, &out) || (out.eflags & kCarryFlag) != 0) return 0;
  tag = CountedText(block, kAssetTagMax + 1);
  return 1;
}

// Header and data must be contiguous, since the call takes one pointer and one size for both: 40
// bytes of header and 18 of data make the asserted 58.
struct AssetTagCall {
  Bios32CallBlock head;
  BYTE data[kCountedBlock];
};
static_assert(sizeof(AssetTagCall) == 58);

// Three sources in turn: the INT 15h call, the BIOS32 call if item 5 exists, then extended CMOS.
// Once item 5 is found the choice is final: a failing BIOS32 call returns 0 without a look at the
// CMOS.
int ReadAssetTagNt(std::string& tag) {
  AssetTagCall block{}, answer{};
  block.head.eax = 0xD8A0;
  block.head.out_length = kAssetTagMax + 1;
  if (CallInt15Nt(&block, sizeof block, &answer, sizeof answer)) {
    tag = CountedText(answer.data, kAssetTagMax + 1);
    return 1;
  }
  BYTE item5[255];
  BYTE length = sizeof item5;
  CSitTable sit;
  // Only the presence of item 5 matters here; its bytes are not used.
  if (sit.GetItem(5, item5, &length)) {
    block.head.eax = 0xD820;
    // Cleared so that nothing left by the failed first call can pass for part of this answer.
    answer = {};
    if (!CallBios32Nt(&block, sizeof block, &answer, sizeof answer, 0x15)) return 0;
    tag = CountedText(answer.data, kAssetTagMax + 1);
    return 1;
  }
  CmosAccess cmos;
  // Byte 31 holds the count and the characters start at 32, the layout WriteAssetTagNt writes. A
  // negative count is a failed read, and one above the maximum is not taken as a tag.
  const int count = cmos.ReadExtended(31);
  if (count < 0 || count > static_cast<int>(kAssetTagMax)) return 0;
  tag.clear();
  for (int i = 0; i < count; ++i) {
    const int ch = cmos.ReadExtended(32 + i);
    // The first zero byte ends the tag even when the count promises more.
    if (ch <= 0) break;
    tag += static_cast<char>(ch);
  }
  return 1;
}

int WriteAssetTag9x(const std::string& tag) {
  BYTE block[kCountedBlock] = {};
  // The length byte comes first; the rest of the block stays zero behind a shorter tag.
  block[0] = static_cast<BYTE>(tag.size());
  std::memcpy(block + 1, tag.data(), std::min(tag.size(), kAssetTagMax));
  V86InterruptBlock in{}, out{};
  in.eax = 0xD821;
  in.in_data = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(block));
  in.in_length = sizeof block;
  return CallInt15Vxd(&in, &out) && (out.eflags & kCarryFlag) == 0 ? 1 : 0;
}

// Writes the count at 31 and the characters from 32: "AB12" puts 4 at 31 and its text at 32 to 35.
// Older characters beyond the new length stay where they are, and the count keeps readers from
// them.
int WriteAssetTagNt(const std::string& tag) {
  if (tag.size() > kAssetTagMax) return 0;
  CmosAccess cmos;
  // Every write must land: a tag half written is no tag.
  bool written = cmos.WriteExtended(31, static_cast<BYTE>(tag.size())) != 0;
  for (std::size_t i = 0; written && i < tag.size(); ++i)
    written = cmos.WriteExtended(static_cast<int>(32 + i), static_cast<BYTE>(tag[i])) != 0;
  // The checksum is updated last, and only after every byte has landed, because it has to cover
  // the new contents.
  return written && cmos.UpdateExtendedCmosChecksum() ? 1 : 0;
}

// The flag keeps a serial number that was read and found empty apart from one not read yet.
struct SerialState {
  bool known = false;
  std::string text;
};
SerialState g_serial;

int ReadSerialNumber9x(std::string& serial) {
  BYTE block[kCountedBlock] = {};
  V86InterruptBlock in{}, out{};
  in.eax = 0xE819;
  in.in_data = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(block));
  in.in_length = sizeof block;
  if (!CallInt15Vxd(&in, &out) || (out.eflags & kCarryFlag) != 0) return 0;
  // The whole block is passed here, so up to 17 characters can come back, one more than the asset
  // tag readers allow.
  serial = CountedText(block, sizeof block);
  return 1;
}

// Unlike the 9x reader, this one skips the leading byte without using it as a count: the text runs
// to the first zero or to 47 characters, which is the 48 bytes asked for less that byte.
int ReadSerialNumberNt(std::string& serial) {
  struct {
    Bios32CallBlock head;
    BYTE data[49];
  } block{}, answer{};
  static_assert(sizeof block == 89);
  block.head.eax = 0xE819;
  block.head.out_length = 48;
  if (!CallInt15Nt(&block, sizeof block, &answer, sizeof answer)) {
    // The second route must start from an empty answer, since the failed call may have left bytes
    // in it.
    answer = {};
    if (!CallBios32Nt(&block, sizeof block, &answer, sizeof answer, 0x15)) return 0;
  }
  // Bounded: the firmware's text need not end inside its 48 bytes.
  serial.assign(reinterpret_cast<const char*>(answer.data + 1), strnlen(reinterpret_cast<const char*>(answer.data + 1), 47));
  return 1;
}

// The kind of an SMBIOS chassis type (bit 7, the lock, cleared).
BYTE KindOfChassisType(BYTE type) {
  // A type of 0x89 loses its top bit, becomes 9 and gives kind 2. Types not listed give 0, which
  // makes ComputeChassisKind go on to item 7.
  switch (type & 0x7F) {
    case 1: case 2: case 3: case 4: return 4;
    case 5: case 15: return 8;
    case 6: return 6;
    case 7: return 5;
    case 8: case 9: case 10: case 14: return 2;
    case 16: return 1;
    case 23: return 7;
    default: return 0;
  }
}

BYTE ComputeChassisKind() {
  {
    CSmbiosTable smbios;
    BYTE type = 0;
    // An SMBIOS type settles the kind only when it maps to a nonzero one; an unlisted type counts
    // as no answer.
    if (smbios.IsVersionAtLeast(2, 0)) {
      if (const SmbiosStructure* chassis = smbios.FindStructure(3, 0); chassis != nullptr && chassis->Byte(5, type)) {
        if (const BYTE kind = KindOfChassisType(type); kind != 0) return kind;
      }
    }
  }
  CSitTable sit;
  BYTE item7[255];
  BYTE length = sizeof item7;
  // Only the low five bits of byte 2 are the kind; an item shorter than 9 bytes is ignored and the
  // kind stays 0.
  if (sit.GetItem(7, item7, &length) && length >= 9) return item7[2] & 0x1F;
  return 0;
}

// Null when no application object is running, so each caller needs its own answer for that case.
CSecurity* TheSecurityObject() {
  CKavrimApp* app = KavrimAppIfRunning();
  return app != nullptr ? app->Object<CSecurity>(SLOT_SECURITY) : nullptr;
}

}  // namespace

// Refresh takes its time only through this pointer, and the refresh interval is measured in the
// unit it returns, seconds by default.
DWORD (*CSecurity::s_clock)() = TickSeconds;

CSecurity::CSecurity() = default;

void CSecurity::DecideModelFlag() {
  if (m_modelFlagDecided) return;
  // Set before the work, so the question is settled once per object: a board name that comes back
  // empty gives a flag of 0 for good.
  m_modelFlagDecided = true;
  SysBoard().Refresh();
  HciSystemBoardInfo board{};
  HciRecordWindow window{reinterpret_cast<uint8_t*>(&board), 0, sizeof board};
  SysBoard().FillRecord(window);
  // Dropping the terminating zero from the length turns the comparison into "begins with".
  const std::size_t prefix = sizeof kItem22ModelPrefix - 1;
  m_modelFlag = std::strncmp(board.model_name, kItem22ModelPrefix, prefix) == 0 ? 1 : 0;
}

int CSecurity::Refresh() {
  const DWORD now = s_clock();
  // A last refresh of 0 means never, so the first call always reads. Within the interval the
  // cached states stand and the call still reports success.
  if (m_lastRefresh != 0 && now - m_lastRefresh < m_interval) return 1;
  DecideModelFlag();
  CSitTable sit;
  BYTE item5[255];
  BYTE length = sizeof item5;
  // Item 5's first two bytes tell which states this machine reports; without them the ROM's setup
  // records are the source instead.
  if (sit.GetItem(5, item5, &length) && length >= 3) {
    if (m_modelFlag) RefreshFromItem22(item5[0], item5[1]);
    else RefreshFromCmos(item5[0], item5[1]);
  } else {
    RefreshFromSetupItems();
  }
  BYTE flags = 0;
  // This comes after the refresh above on purpose: where item 7 has the byte, its answer replaces
  // the cover lock state taken from the setup records.
  if (sit.GetItemByte(7, 52, &flags)) m_coverLock = (flags & 0x02) ? kFeatureEnabled : kFeatureDisabled;
  // A clock reading of 0 is stored as 1, because 0 would mean never refreshed.
  m_lastRefresh = now != 0 ? now : 1;
  return 1;
}

// Bits of c0 and c1 say which states are reported, and bits of the sub-item hold their values; an
// unreported state keeps its earlier value. With c0 = 0x05 and d1 = 0x09, state A and removable
// boot become enabled and the other states governed by c0 are untouched.
void CSecurity::RefreshFromItem22(BYTE c0, BYTE c1) {
  CSitTable sit;
  BYTE item22[255];
  BYTE length = sizeof item22;
  if (!sit.GetItem(22, item22, &length) || length < 4) return;
  BYTE sub[255];
  BYTE sub_length = sizeof sub;
  // Sub-item 1 is looked up inside the copy of item 22 just read. Missing or too short, it leaves
  // the states unchanged.
  if (!CSitTable::GetItemFromCopy(item22, length, 1, sub, &sub_length) || sub_length < 4) return;
  const BYTE d1 = sub[1], d2 = sub[2];
  if (c0 & 0x01) m_stateA = Bit(d1, 0);
  if (c0 & 0x02) m_serverMode = Bit(d1, 1);
  if (c0 & 0x08) m_stateB = m_stateC = Bit(d1, 2);
  if (c0 & 0x04) m_removableBoot = Bit(d1, 3);
  // No capability bit governs this one, so it is set on every successful pass.
  m_primaryIde = Bit(d2, 0);
  if (c1 & 0x08) {
    m_serialA = Bit(d1, 4);
    m_serialB = Bit(d1, 5);
  }
  if (c1 & 0x10) m_parallel = Bit(d1, 6);
  if (c1 & 0x02) m_removableWrite = Bit(d1, 7);
}

// Bit 7 of c1 decides where the protection states come from: the INT 15h call when set, otherwise
// CMOS byte 0x13. The IDE, serial and parallel states follow in either case.
void CSecurity::RefreshFromCmos(BYTE c0, BYTE c1) {
  CmosAccess cmos;
  const int diskettes = cmos.Read(0x10);
  // The whole byte counts, not one bit: any nonzero value means enabled, and a failed read leaves
  // the state alone.
  if (diskettes >= 0) m_removableWrite = diskettes != 0 ? kFeatureEnabled : kFeatureDisabled;
  const int b = cmos.Read(0x13);
  if (c1 & 0x80) {
    DWORD mask = 0, values = 0;
    if (ReadProtectionStates(mask, values)) {
      if (mask & 0x20) m_stateA = Bit(static_cast<BYTE>(values), 5);
      m_serverMode = kFeatureNotReported;
      // State B must be set before state C, which is enabled only if B is reported. A mask of 0x38
      // with values 0x28 enables A, disables B and enables C, since a disabled B is still a
      // reported one.
      if (mask & 0x10) m_stateB = Bit(static_cast<BYTE>(values), 4);
      if (mask & 0x08) m_stateC = (values & 0x08) && m_stateB != kFeatureNotReported ? kFeatureEnabled : kFeatureDisabled;
    }
  } else if (b >= 0) {
    if (c0 & 0x01) m_stateA = Bit(static_cast<BYTE>(b), 0);
    if (c0 & 0x02) m_serverMode = Bit(static_cast<BYTE>(b), 1);
    if (c0 & 0x08) m_stateB = Bit(static_cast<BYTE>(b), 2);
    if (c0 & 0x10) {
      const int byte2c = cmos.Read(0x2C);
      // The same dependence on state B holds here, so its assignment has to stay above this one. A
      // failed read of byte 0x2C gives disabled.
      m_stateC = byte2c >= 0 && (byte2c & 0x20) && m_stateB != kFeatureNotReported ? kFeatureEnabled : kFeatureDisabled;
    }
  }
  // The sense is inverted: in this byte a set bit 3 means disabled, whereas in item 22 a set bit
  // means enabled.
  if ((c0 & 0x04) && b >= 0) m_removableBoot = (b & 0x08) ? kFeatureDisabled : kFeatureEnabled;
  const CIDEDrive* drive = GetIdeDrive(0);
  // Inferred from the first drive rather than read from a setting: no drive object, or one without
  // data, counts as disabled.
  m_primaryIde = drive == nullptr || drive->DeviceType() == kIdeNoData ? kFeatureDisabled : kFeatureEnabled;
  CKavrimApp* app = KavrimAppIfRunning();
  if (c1 & 0x08) {
    CSerial* serial = app != nullptr ? app->Object<CSerial>(SLOT_SERIAL) : nullptr;
    if (serial != nullptr) {
      m_serialA = serial->GetPortState(0);
      CSitTable sit;
      BYTE ports = 0;
      // The low three bits hold a number of ports; the second port is asked only when there are at
      // least two, and otherwise its state keeps its earlier value.
      if (sit.GetItemByte(7, 12, &ports) && (ports & 0x07) > 1) m_serialB = serial->GetPortState(1);
    }
  }
  if (c1 & 0x10) {
    CParallel* parallel = app != nullptr ? app->Object<CParallel>(SLOT_PARALLEL) : nullptr;
    // A nonzero address field means enabled; a missing parallel object gives disabled, while a
    // missing serial object leaves the serial states unchanged.
    m_parallel = parallel != nullptr && parallel->GetPortAddressField(0) != 0 ? kFeatureEnabled : kFeatureDisabled;
  }
}

// Each row ties a setup item's name to the value text that means enabled and to the member that
// takes the result.
void CSecurity::RefreshFromSetupItems() {
  BiosSetupItemTable table(MainDriver());
  // If the list cannot be loaded, all states stay as they were.
  if (!table.Load()) return;
  struct Row {
    const char* item;
    const char* enabled;
    BYTE CSecurity::*state;
  } const rows[] = {
      {"Removable Media Boot", "Enable", &CSecurity::m_removableBoot},
      {"Serial Port A", "Device available", &CSecurity::m_serialA},
      {"Serial Port B", "Device available", &CSecurity::m_serialB},
      {"Parallel Port", "Device available", &CSecurity::m_parallel},
      {"Removable Media Write", "Enable", &CSecurity::m_removableWrite},
      {"Primary IDE Controller", "Enable", &CSecurity::m_primaryIde},
      {"Cover Lock", "Lock", &CSecurity::m_coverLock},
      {"Network Server Mode", "Enable", &CSecurity::m_serverMode},
  };
  for (const Row& row : rows) {
    const int name = table.FindItem(row.item);
    const std::string value = name >= 0 ? table.GetItemValue(name) : std::string();
    // An item that is not found yields an empty value and so becomes disabled, just like an item
    // with another value; this path never produces not reported.
    this->*row.state = EqualsNoCase(value, row.enabled) ? kFeatureEnabled : kFeatureDisabled;
  }
}

BYTE CSecurity::GetChassisType() {
  // The kind is computed once per object, and a result of 0 is kept like any other.
  if (!m_chassisKnown) {
    m_chassisKind = ComputeChassisKind();
    m_chassisKnown = 1;
  }
  return m_chassisKind;
}

std::string CSecurity::GetAssetTag() {
  std::string tag;
  // The result code is dropped on purpose: a failed read leaves the text empty, and that is what
  // the record then shows.
  ReadAssetTag(tag);
  return tag;
}

std::string CSecurity::GetSerialNumber() {
  std::string serial;
  ReadSystemSerialNumber(serial);
  return serial;
}

std::string CSecurity::GetUuidText() {
  if (m_uuidKnown) return m_uuid;
  CSmbiosTable smbios;
  const SmbiosStructure* system = smbios.IsVersionAtLeast(2, 1) ? smbios.FindStructure(1, 0) : nullptr;
  // The sixteen bytes start at offset 8, so the structure must be at least 24 bytes long. Too
  // short or missing, the empty answer is cached.
  if (system == nullptr || system->Length() < 24) {
    m_uuid.clear();
    m_uuidKnown = 1;
    return m_uuid;
  }
  const auto uuid = system->Formatted().subspan(8, 16);
  // All zeros or all ones are no identifier. This empty answer is not cached, so the next call
  // looks again.
  if (std::all_of(uuid.begin(), uuid.end(), [](BYTE b) { return b == 0x00; }) ||
      std::all_of(uuid.begin(), uuid.end(), [](BYTE b) { return b == 0xFF; }))
    return {};
  char text[33] = {};
  // Each pass writes two digits and a zero that the next pass overwrites; the last zero lands at
  // index 32, which is why the buffer has 33 bytes. The bytes are printed in stored order.
  for (std::size_t i = 0; i < uuid.size(); ++i) std::snprintf(text + 2 * i, 3, "%02x", uuid[i]);
  m_uuid = text;
  m_uuidKnown = 1;
  return m_uuid;
}

BYTE CSecurity::GetBiosItem21State() {
  BYTE state = 0;
  // A failed access also gives 0, so callers cannot tell it from a state of 0.
  return AccessBiosItem21(0, &state) ? state : 0;
}

BYTE CSecurity::GetUsbLegacyState() {
  return IsUsbLegacySupported() ? static_cast<BYTE>(GetBiosItem23State()) : 0;
}

std::string CSecurity::GetBiosTextItem() {
  char text[kBiosTextItemBuffer] = {};
  if (!AccessBiosTextItem(0, text, sizeof text, 0)) return {};
  // Ends the text inside the buffer even if the firmware filled it to the last byte.
  text[sizeof text - 1] = 0;
  return text;
}

HciStatus CSecurity::FillRecord(const HciRecordWindow& window) {
  const uint32_t offset = window.offset, length = window.length;
  // True when the window reaches a cached state: the ten at 17 to 26 or the cover lock at 46. From
  // offset 0, a length of 17 covers only the tag, while 18 reaches the first state. Other windows
  // skip the refresh, and a new cached state must be added here or it would be served stale.
  const bool reaches_state = (offset == 0 && length >= 18) || (offset >= 17 && offset <= 26 && length >= 1) ||
                             (offset == 27 && length >= 20) || (offset == 44 && length >= 3) ||
                             (offset == 45 && length >= 2) || (offset == 46 && length >= 1);
  if (reaches_state) Refresh();
  return HciServeFields(kLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    switch (kFields[i].offset) {
      case offsetof(HciSecurityInfo, asset_tag): PutText(out, GetAssetTag(), out.size() - 1); break;
      case offsetof(HciSecurityInfo, state_a): out[0] = m_stateA; break;
      case offsetof(HciSecurityInfo, network_server_mode): out[0] = m_serverMode; break;
      case offsetof(HciSecurityInfo, state_b): out[0] = m_stateB; break;
      case offsetof(HciSecurityInfo, state_c): out[0] = m_stateC; break;
      case offsetof(HciSecurityInfo, removable_media_boot): out[0] = m_removableBoot; break;
      case offsetof(HciSecurityInfo, serial_port_a): out[0] = m_serialA; break;
      case offsetof(HciSecurityInfo, serial_port_b): out[0] = m_serialB; break;
      case offsetof(HciSecurityInfo, parallel_port): out[0] = m_parallel; break;
      case offsetof(HciSecurityInfo, removable_media_write): out[0] = m_removableWrite; break;
      case offsetof(HciSecurityInfo, primary_ide): out[0] = m_primaryIde; break;
      // This field gets its full width and may end without a zero; the long serial number further
      // down holds the same text with room kept for one.
      case offsetof(HciSecurityInfo, serial_number): PutText(out, GetSerialNumber(), out.size()); break;
      case offsetof(HciSecurityInfo, chassis_kind): out[0] = GetChassisType(); break;
      case offsetof(HciSecurityInfo, bios_item21): out[0] = GetBiosItem21State(); break;
      case offsetof(HciSecurityInfo, cover_lock): out[0] = m_coverLock; break;
      case offsetof(HciSecurityInfo, usb_legacy): out[0] = GetUsbLegacyState(); break;
      case offsetof(HciSecurityInfo, bios_text): PutText(out, GetBiosTextItem(), out.size() - 1); break;
      case offsetof(HciSecurityInfo, uuid): PutText(out, GetUuidText(), out.size() - 1); break;
      case offsetof(HciSecurityInfo, serial_number_long): PutText(out, GetSerialNumber(), out.size() - 1); break;
    }
  });
}

HciStatus CSecurity::SetRecord(const HciRecordWindow& window) {
  // Only the asset tag is settable: a set aimed at another field would
  // otherwise rewrite the tag with that field's bytes.
  if (window.offset != 0 || window.buffer == nullptr) return HCI_ERROR_INVALID_REQUEST;
  const char* text = reinterpret_cast<const char*>(window.buffer);
  // The tag ends at the first zero or at the end of the window, so the caller need not terminate
  // it. An empty tag is accepted and stored as length 0.
  const std::string tag(text, strnlen(text, window.length));
  if (!WriteAssetTag(tag)) return HCI_ERROR_NOT_SUPPORTED;
  // The tag is read from the firmware's SMBIOS first: the process's copy of
  // the table is taken anew, so the next get sees what was written.
  CSmbiosTable::Forget();
  return HCI_SUCCESS;
}

// ---- the setting records of the system ROM ------------------------------------

bool BiosSetupItemTable::ReadRecord(WORD id, DWORD code, void* buffer, DWORD length) const {
  // The request carries the address and size of the target buffer, so the data goes there and not
  // into the call's own output. Both the call and the status it leaves in the request must report
  // success.
  RomRecordRequest request{0, id, static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(buffer)), length};
  DWORD returned = 0;
  return DeviceIoControl(m_driver, code, nullptr, 0, &request, sizeof request, &returned, nullptr) != FALSE &&
         request.status == ROM_DONE;
}

// Must run before the lookups. It asks for the list's size, copies the list, then reads the first
// record of type 5, which holds the texts. True means only that the list was read: without texts,
// GetString returns empty and FindItem -1.
bool BiosSetupItemTable::Load() {
  Free();
  if (m_driver == INVALID_HANDLE_VALUE || m_driver == nullptr) return false;
  RomBufferRequest size{0, 0, 0};
  DWORD returned = 0;
  if (!DeviceIoControl(m_driver, IOCTL_ROM_RECORD_LIST_SIZE, nullptr, 0, &size, sizeof size, &returned, nullptr))
    return false;
  const uint32_t list_size = size.length;
  // A list holds its count and at most 64K entries; anything larger is no list.
  if (list_size < 4 || list_size > 4 + 8u * 0x10000) return false;
  m_list.assign(list_size, 0);
  RomBufferRequest copy{0, static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(m_list.data())), list_size};
  if (!DeviceIoControl(m_driver, IOCTL_ROM_RECORD_LIST, nullptr, 0, &copy, sizeof copy, &returned, nullptr)) {
    m_list.clear();
    return false;
  }
  DWORD count = 0;
  std::memcpy(&count, m_list.data(), 4);
  // The count is cut to what was really copied: a list of 20 bytes holds (20 - 4) / 8 = 2 entries
  // even if it claims 5.
  count = std::min<DWORD>(count, (list_size - 4) / 8);
  for (DWORD i = 0; i < count; ++i) {
    RomRecordListEntry entry;
    std::memcpy(&entry, m_list.data() + 4 + 8 * i, sizeof entry);
    RomRecordInfo info{};
    if (!ReadRecord(entry.id, IOCTL_ROM_RECORD_INFO, &info, sizeof info) || info.first_word != 5) continue;
    const uint32_t names_size = info.size;
    if (names_size == 0 || names_size > 0x10000) continue;
    m_names.assign(names_size + 1, 0);  // a terminator of our own behind the last text
    if (!ReadRecord(entry.id, IOCTL_ROM_READ_RECORD, m_names.data(), names_size)) m_names.clear();
    break;
  }
  return true;
}

void BiosSetupItemTable::Free() {
  m_list.clear();
  m_names.clear();
}

// The texts lie back to back behind two leading bytes, so the nth is found by stepping over n
// terminators. With "On" and "Off" stored, n = 1 moves from 2 to 5 and returns "Off"; a number
// past the end returns empty.
std::string BiosSetupItemTable::GetString(int n) const {
  if (m_names.size() <= 2 || n < 0) return {};
  std::size_t at = 2;
  for (; n > 0 && at < m_names.size(); --n) at += std::strlen(reinterpret_cast<const char*>(&m_names[at])) + 1;
  if (at >= m_names.size()) return {};
  return reinterpret_cast<const char*>(&m_names[at]);
}

int BiosSetupItemTable::FindItem(const char* name) const {
  if (m_names.size() <= 2 || name == nullptr) return -1;
  int n = 0;
  // Stops short of the terminator Load added, which would otherwise count as one more, empty text.
  // The number returned is the one GetString and GetItemValue take.
  for (std::size_t at = 2; at + 1 < m_names.size(); ++n) {
    const char* text = reinterpret_cast<const char*>(&m_names[at]);
    if (EqualsNoCase(text, name)) return n;
    at += std::strlen(text) + 1;
  }
  return -1;
}

// Looks for the type 0 record whose first word is n. Its second word is the current choice and the
// words after it are text numbers: {7, 1, 20, 21} asked for 7 picks index 1 + 2 = 3 and returns
// text 21.
std::string BiosSetupItemTable::GetItemValue(int n) const {
  if (m_list.size() < 4) return {};
  DWORD count = 0;
  std::memcpy(&count, m_list.data(), 4);
  count = std::min<DWORD>(count, static_cast<DWORD>((m_list.size() - 4) / 8));
  for (DWORD i = 0; i < count; ++i) {
    RomRecordListEntry entry;
    std::memcpy(&entry, m_list.data() + 4 + 8 * i, sizeof entry);
    RomRecordInfo info{};
    if (!ReadRecord(entry.id, IOCTL_ROM_RECORD_INFO, &info, sizeof info) || info.first_word != 0) continue;
    const uint32_t size = std::max<uint32_t>(info.size, 21);
    if (size > 0x10000) continue;
    std::vector<BYTE> record(size, 0);
    if (!ReadRecord(entry.id, IOCTL_ROM_READ_RECORD, record.data(), info.size)) continue;
    // Counts only the words the ROM supplied, not the padding that brings a small buffer up to 21
    // bytes.
    const std::size_t words = std::min<std::size_t>(info.size, size) / 2;
    auto word = [&](std::size_t index) {
      WORD value = 0;
      std::memcpy(&value, record.data() + 2 * index, 2);
      return value;
    };
    if (words < 2 || word(0) != n) continue;
    // The choice index comes from the ROM: one past the record names nothing.
    const std::size_t choice = static_cast<std::size_t>(word(1)) + 2;
    return choice < words ? GetString(word(choice)) : std::string();
  }
  return {};
}

// ---- the library's readers ----------------------------------------------------------

int IsUsbLegacySupported() {
  {
    CSmbiosTable smbios;
    if (smbios.IsPresent()) {
      const SmbiosStructure* bios = smbios.FindStructure(0, 0);
      BYTE extension = 0;
      // Byte 18 exists only from a length of 19 on. Where it does, its bit 1 is the final answer,
      // and item 7 is asked only otherwise.
      if (bios != nullptr && bios->Length() >= 19 && bios->Byte(18, extension)) return (extension & 0x02) ? 1 : 0;
    }
  }
  CSitTable sit;
  BYTE flags = 0;
  if (sit.GetItemByte(7, 53, &flags)) return (flags & 0x10) ? 1 : 0;
  return 0;
}

int ReadAssetTag(std::string& tag) {
  tag.clear();
  {
    CSmbiosTable smbios;
    if (smbios.IsVersionAtLeast(2, 1)) {
      if (const SmbiosStructure* chassis = smbios.FindStructure(3, 0)) {
        tag = Trim(CSmbiosTable::GetStringAt(chassis, 8));
        // A chassis structure settles the matter even when its tag is blank: the result is success
        // with an empty tag, and the platform calls are not tried.
        return 1;
      }
    }
  }
  if (PlatformValue() == kPlatform9x) return ReadAssetTag9x(tag);
  if (PlatformValue() == kPlatformNt) return ReadAssetTagNt(tag);
  return 0;
}

int WriteAssetTag(const std::string& tag) {
  // A tag longer than the firmware keeps is refused on every platform: the
  // firmware would keep its first 16 characters and call that the tag.
  if (tag.size() > kAssetTagMax) return 0;
  if (PlatformValue() == kPlatform9x) return WriteAssetTag9x(tag);
  if (PlatformValue() == kPlatformNt) return WriteAssetTagNt(tag);
  return 0;
}

int ReadSystemSerialNumber(std::string& serial) {
  if (g_serial.known) {
    serial = g_serial.text;
    return 1;
  }
  serial.clear();
  {
    CSmbiosTable smbios;
    if (smbios.IsVersionAtLeast(2, 1)) {
      serial = Trim(CSmbiosTable::GetStringAt(smbios.FindStructure(1, 0), 7));
      // A blank number in the system structure is replaced by the one in the board structure.
      if (serial.empty()) serial = Trim(CSmbiosTable::GetStringAt(smbios.FindStructure(2, 0), 7));
      // Even an empty result is kept, so later calls do not search again until
      // ForgetSystemSerialNumber runs.
      g_serial = {true, serial};
      return 1;
    }
  }
  int known = 0;
  if (PlatformValue() == kPlatform9x) known = ReadSerialNumber9x(serial);
  else if (PlatformValue() == kPlatformNt) known = ReadSerialNumberNt(serial);
  // Only a successful read is kept; after a failure the next call asks the firmware again.
  if (known) g_serial = {true, serial};
  return known;
}

void ForgetSystemSerialNumber() { g_serial = {}; }

namespace {

// Item 19: the stamp, and where the flag bits lie.
HciStatus ReadStampFromSit(HciHoodRemovedTime& record, DWORD& stamp) {
  CSitTable sit;
  BYTE item[255];
  BYTE length = sizeof item;
  if (!sit.GetItem(19, item, &length)) {
    DWORD address = 0;
    // Tells two failures apart: the table exists but lacks the item, or there is no table at all.
    return GetSitAddress(&address) ? HCI_ERROR_NOT_PRESENT : HCI_ERROR_NOT_SUPPORTED;
  }
  if (length < 8) return HCI_ERROR_NOT_PRESENT;
  if (std::all_of(item, item + 8, [](BYTE b) { return b == 0; })) return HCI_ERROR_NOT_PRESENT;
  std::memcpy(&stamp, item, 4);
  // With all four locator bytes zero the item says nothing about where the flags lie, so they come
  // from BIOS item 22.
  if (item[4] == 0 && item[5] == 0 && item[6] == 0 && item[7] == 0) {
    record.flags = static_cast<uint8_t>(GetBiosItem22State());
    return HCI_SUCCESS;
  }
  // The locator's high nibble picks the way to read and its low nibble the bit: 0x23 means bit 3
  // of an extended CMOS byte. A failed read or an unknown way gives 0.
  auto flag_bit = [](BYTE index, BYTE locator) -> BYTE {
    int value = -1;
    switch (locator >> 4) {
      case 0: value = CmosAccess().Read(index); break;
      case 2: value = CmosAccess().ReadExtended(index); break;
      case 3: value = ReadCmosViaBios(index); break;
      default: return 0;
    }
    return value >= 0 && ((value >> (locator & 0x0F)) & 1) ? 1 : 0;
  };
  // The first pair supplies bit 0 and the second bit 1, so both set give 3.
  record.flags = static_cast<uint8_t>(flag_bit(item[4], item[5]) | flag_bit(item[6], item[7]) << 1);
  return HCI_SUCCESS;
}

}  // namespace

HciStatus ReadHoodRemovedTimeFromSit(HciHoodRemovedTime& record) {
  DWORD stamp = 0;
  const HciStatus status = ReadStampFromSit(record, stamp);
  // The time is unpacked only on success, since the stamp is not filled in on every failing path.
  if (status == HCI_SUCCESS) UnpackStamp(stamp, record);
  return status;
}

namespace {

// The maker's OEM structure: flags at byte 4, the stamp at 5.
bool ReadHoodFromSmbios(HciHoodRemovedTime& record) {
  CSmbiosTable smbios;
  if (!smbios.IsVersionAtLeast(2, 0)) return false;
  std::string maker = CSmbiosTable::GetStringAt(smbios.FindStructure(1, 0), 4);
  maker.erase(0, maker.find_first_not_of(' '));
  // SMBIOS leaves structure types from 128 up to each vendor, so type 207 has this layout only on
  // machines of the makers named here; the check must precede the lookup.
  if (!EqualsNoCase(maker, "Varnel") && !EqualsNoCase(maker, "Quessar")) return false;
  const SmbiosStructure* oem = smbios.FindStructure(207, 0);
  BYTE flags = 0;
  // Nine bytes cover the flags at 4 and the stamp at 5 to 8, which keeps the copy below inside the
  // structure.
  if (oem == nullptr || oem->Length() < 9 || !oem->Byte(4, flags)) return false;
  DWORD stamp = 0;
  std::memcpy(&stamp, oem->Formatted().data() + 5, 4);
  record.flags = flags;
  UnpackStamp(stamp, record);
  return true;
}

}  // namespace

// Tries the SMBIOS structure, then item 19, then the stamp in CMOS. The first that answers fills
// the record.
HciStatus HciGetHoodRemovedTime(const HciRecordWindow& window, void*) {
  HciHoodRemovedTime record{};
  HciStatus status = HCI_ERROR_NOT_PRESENT;
  if (ReadHoodFromSmbios(record)) {
    status = HCI_SUCCESS;
  } else {
    status = ReadHoodRemovedTimeFromSit(record);
    if (status != HCI_SUCCESS) {
      BYTE flags = 0;
      CmosAccess cmos;
      const int b42 = cmos.Read(0x42), b41 = cmos.Read(0x41), b44 = cmos.Read(0x44), b43 = cmos.Read(0x43);
      // The last source needs the flags and all four bytes; if one is missing, the status from
      // item 19 is returned and the window is not served.
      if (!AccessBiosItem(22, 0, &flags) || b42 < 0 || b41 < 0 || b44 < 0 || b43 < 0) return status;
      record = {};
      record.flags = flags;
      // The bytes are not in address order: 0x42 and 0x41 form the upper half, the date, and 0x44
      // and 0x43 the lower half, the time.
      UnpackStamp(static_cast<DWORD>(b42) << 24 | static_cast<DWORD>(b41) << 16 | static_cast<DWORD>(b44) << 8 |
                      static_cast<DWORD>(b43),
                  record);
      status = HCI_SUCCESS;
    }
  }
  if (record.flags == kNoCoverSensor) status = HCI_ERROR_NOT_PRESENT;
  const HciStatus served = HciServeRecord(kHoodLayout, window, &record);
  // Only a window starting at one of the two fields gets the source's status; for other offsets
  // the serving result comes first. The window has been served by then even when the status is not
  // present.
  if (window.offset != 0 && window.offset != 7) return served;
  return status != HCI_SUCCESS ? status : served;
}

BYTE GetChassisKind() {
  // The object's answer is cached; without the object, the kind is worked out anew on each call.
  if (CSecurity* security = TheSecurityObject()) return security->GetChassisType();
  return ComputeChassisKind();
}

HciStatus HciGetSecurityInfo(const HciRecordWindow& window, void*) {
  CSecurity* security = TheSecurityObject();
  return security != nullptr ? security->FillRecord(window) : HCI_ERROR_NOT_PRESENT;
}

HciStatus HciSetSecurityInfo(const HciRecordWindow& window, void*) {
  CSecurity* security = TheSecurityObject();
  // Without the object a set reports not supported, whereas a get reports not present.
  return security != nullptr ? security->SetRecord(window) : HCI_ERROR_NOT_SUPPORTED;
}
