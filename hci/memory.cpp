/*
 * Describes the machine's memory sockets and total sizes from firmware tables, CMOS and the SPD,
 * and serves them as records. The socket list takes its count from SMBIOS or, failing that, from
 * the BIOS information table, and builds a socket object when it is first asked for. A socket
 * fills its record once from the same two sources, adds SPD data only when a request wants it, and
 * reads its error state afresh. The machine's total may add up the sockets, so the socket list
 * must be loaded before the sizes are refreshed.
 */
#include "memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cmos.h"
#include "firmware_calls.h"
#include "kavrim_app.h"
#include "mfc_string.h"
#include "platform_version.h"
#include "quilbrax_protocol.h"
#include "shared_state.h"
#include "sit_table.h"
#include "smbios_table.h"
#include "utilities.h"

using namespace quilbrax;

IMPLEMENT_DYNAMIC(CModule, CObject)
IMPLEMENT_DYNAMIC(CModuleSubsystem, CObject)
IMPLEMENT_DYNAMIC(CSysMemory, CObject)

namespace {

// FillRecord uses positions in this array both to test which fields a request covers and to find
// their offsets in the record.
constexpr HciField kModuleFields[] = {
    HCI_FIELD(HciMemoryModuleInfo, size_mb),        HCI_FIELD(HciMemoryModuleInfo, flags),
    HCI_FIELD(HciMemoryModuleInfo, speed_ns),       HCI_FIELD(HciMemoryModuleInfo, socket_number),
    HCI_FIELD(HciMemoryModuleInfo, ecc_state),      HCI_FIELD(HciMemoryModuleInfo, jedec_id),
    HCI_FIELD(HciMemoryModuleInfo, manufacturer),   HCI_FIELD(HciMemoryModuleInfo, part_number),
    HCI_FIELD(HciMemoryModuleInfo, serial_number),  HCI_FIELD(HciMemoryModuleInfo, date),
    HCI_FIELD(HciMemoryModuleInfo, year_week),      HCI_FIELD(HciMemoryModuleInfo, total_width),
    HCI_FIELD(HciMemoryModuleInfo, data_width),     HCI_FIELD(HciMemoryModuleInfo, size_kb),
    HCI_FIELD(HciMemoryModuleInfo, form_factor),    HCI_FIELD(HciMemoryModuleInfo, device_set),
    HCI_FIELD(HciMemoryModuleInfo, device_locator), HCI_FIELD(HciMemoryModuleInfo, bank_locator),
    HCI_FIELD(HciMemoryModuleInfo, memory_type),    HCI_FIELD(HciMemoryModuleInfo, type_detail),
    HCI_FIELD(HciMemoryModuleInfo, speed_mhz),      HCI_FIELD(HciMemoryModuleInfo, asset_tag),
    HCI_FIELD(HciMemoryModuleInfo, channel_count),
};
constexpr HciRecordLayout kModuleLayout(kModuleFields, sizeof(HciMemoryModuleInfo));

constexpr HciField kSystemFields[] = {
    HCI_FIELD(HciSystemMemoryInfo, total_kb),
    HCI_FIELD(HciSystemMemoryInfo, base_kb),
    HCI_FIELD(HciSystemMemoryInfo, item6_first_kb),
    HCI_FIELD(HciSystemMemoryInfo, item6_second_kb),
};
constexpr HciRecordLayout kSystemLayout(kSystemFields, sizeof(HciSystemMemoryInfo));

// The information table items that carry the memory.
constexpr BYTE kSitMemorySizes = 6;
// Old entries are 4 bytes each and new ones 9; in both items a count byte comes first.
constexpr BYTE kSitOldModules = 8;
constexpr BYTE kSitNewModules = 129;

// SMBIOS structure types.
constexpr BYTE kSmbiosMemoryController = 5;
constexpr BYTE kSmbiosMemoryModule = 6;
constexpr BYTE kSmbiosMemoryArray = 16;
constexpr BYTE kSmbiosMemoryDevice = 17;
constexpr BYTE kSmbiosMemoryChannel = 37;

constexpr BYTE kUnknownFormFactor = 2;
constexpr BYTE kUnknownMemoryType = 2;

// The SPD bytes the module summary reads.
constexpr DWORD kSpdSummaryLength = 99;
constexpr DWORD kSpdWindow = 128;

// The base memory, the sizes below and above 16 MB as CMOS and the BIOS
// give them: 15360 KB is all there is between 1 and 16 MB.
constexpr DWORD kMaxExtendedBelow16Mb = 15360;
constexpr DWORD kConventionalKb = 640;
// A total the firmware answers when it does not know better.
constexpr DWORD kSuspectTotalKb = 16000;

// A bounded copy of a text into a fixed field: at most width - 1
// characters and zeros after them.
void CopyText(char* field, std::size_t width, const std::string& text) {
  // `width` must be at least 1, since width - 1 would wrap at 0.
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// The first physical memory array's error correction sets the ECC or
// parity flag; ECC only when the extra width carries it.
BYTE ArrayCorrectionFlags(const CSmbiosTable& smbios, uint16_t total_width, uint16_t data_width) {
  const SmbiosStructure* array = smbios.FindStructure(kSmbiosMemoryArray, 0);
  BYTE correction = 0;
  if (array == nullptr || !array->Byte(6, correction)) return 0;
  // With 64 data bits the total width must be at least 64 + 64 / 8 = 72 for ECC. If both widths
  // are still 0xFFFF the test fails and no ECC is reported.
  if ((correction == 5 || correction == 6) && DWORD{total_width} >= DWORD{data_width} + data_width / 8u)
    return kModuleEcc;
  if (correction == 4 || correction == 7) return kModuleParity;
  return 0;
}

// Memory channel structures 0..255 that list the device's handle.
uint16_t ChannelCount(const CSmbiosTable& smbios, WORD handle) {
  uint16_t count = 0;
  for (int i = 0; i < 256; ++i) {
    const SmbiosStructure* channel = smbios.FindStructure(kSmbiosMemoryChannel, i);
    if (channel == nullptr) break;
    BYTE devices = 0;
    if (!channel->Byte(6, devices)) continue;
    // Entries are 3 bytes long with the handle in their last two, so handles stand at offsets 8,
    // 11, 14 and so on. A structure shorter than its device count ends the loop early.
    for (std::size_t k = 0; k < devices; ++k) {
      WORD listed = 0;
      if (!channel->Word(8 + 3 * k, listed)) break;
      if (listed == handle) ++count;
    }
  }
  return count;
}

BYTE FormFactorOfPackage(BYTE package) {
  // Indexed by the package code in the low bits of a module's flags; LoadFromSmbios applies the
  // inverse for codes 2 to 6.
  constexpr BYTE kForms[7] = {3, 1, 8, 9, 13, 12, 14};
  return package < 7 ? kForms[package] : kUnknownFormFactor;
}

// The SPD's printable bytes, others as blanks.
std::string PrintableText(const BYTE* bytes, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(bytes), length);
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = ' ';
  return text;
}

std::string HexText(const BYTE* bytes, std::size_t length) {
  std::string text;
  // Two digits and the terminator; each byte gives exactly two characters, so 0x0A becomes "0A".
  char digits[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

CModuleSubsystem* Modules() {
  // Null before start-up, after shut-down and while the object is not created, so callers must
  // test the result.
  CKavrimApp* app = KavrimAppIfRunning();
  return app != nullptr ? app->Object<CModuleSubsystem>(SLOT_MODULE_SUBSYSTEM) : nullptr;
}

}  // namespace

// The outputs are left alone for 0xFFFF, an unknown size, so the caller's earlier values survive.
// A set top bit means the rest counts kilobytes: 0x8800 gives 2048 KB and 2 MB, 0x8200 gives 512
// KB and 0 MB. Otherwise the word counts megabytes: 512 gives 524288 KB, while the one-byte field
// stops at 255.
void DecodeMemoryDeviceSize(WORD word, uint8_t& size_mb, uint32_t& size_kb) {
  if (word == 0xFFFF) return;
  if (word & 0x8000) {
    if ((word & 0x7FFF) == 0x7FFF) return;
    size_kb = word & 0x7FFF;
    size_mb = static_cast<uint8_t>((word >> 10) & 0x1F);
    return;
  }
  size_mb = static_cast<uint8_t>(std::min<WORD>(word, 255));
  size_kb = DWORD{word} * 1024;
}

// ---- one socket ------------------------------------------------------------------

CModule::CModule(BYTE socket_index) : m_index(socket_index) {
  // These values stand for "unknown" and remain wherever neither firmware source supplies the
  // field.
  m_record.total_width = 0xFFFF;
  m_record.data_width = 0xFFFF;
  m_record.size_kb = 0xFFFFFFFF;
  m_record.form_factor = kUnknownFormFactor;
  m_record.device_set = 255;
  m_record.memory_type = kUnknownMemoryType;
}

void CModule::Load() {
  // A nonzero result means SMBIOS settled the socket, even if it found nothing to describe there,
  // and keeps the older table from being asked.
  if (!LoadFromSmbios()) LoadFromSit();
}

int CModule::LoadFromSmbios() {
  CSmbiosTable smbios;
  HciMemoryModuleInfo& r = m_record;
  if (smbios.IsVersionAtLeast(2, 1)) {
    if (const SmbiosStructure* device = smbios.FindStructure(kSmbiosMemoryDevice, m_index)) {
      r.socket_number = m_index;
      WORD word = 0;
      if (device->Word(8, word)) r.total_width = word;
      if (device->Word(10, word)) r.data_width = word;
      if (device->Word(12, word)) {
        // The record is packed: its size fields are decoded through locals.
        uint8_t mb = r.size_mb;
        uint32_t kb = r.size_kb;
        DecodeMemoryDeviceSize(word, mb, kb);
        r.size_mb = mb, r.size_kb = kb;
      }
      BYTE byte = 0;
      if (device->Byte(14, byte)) {
        r.form_factor = byte;
        // The package code goes into the low bits of the flags, matching what FormFactorOfPackage
        // would turn back into the same form factor: 9 sets 3, and 3 maps to 9.
        switch (byte) {
          case 8: r.flags |= 2; break;
          case 9: r.flags |= 3; break;
          case 12: r.flags |= 5; break;
          case 13: r.flags |= 4; break;
          case 14: r.flags |= 6; break;
        }
      }
      if (device->Byte(15, byte)) r.device_set = byte;
      CopyText(r.device_locator, sizeof r.device_locator, CSmbiosTable::GetStringAt(device, 16));
      CopyText(r.bank_locator, sizeof r.bank_locator, CSmbiosTable::GetStringAt(device, 17));
      if (device->Byte(18, byte)) r.memory_type = byte;
      // The type bits become a technology code in bits 5 to 7 of the flags, where LoadFromSit puts
      // it too. Several set bits are combined by OR: bits 4 and 9 together give 0x80 | 0x20 =
      // 0xA0.
      if (device->Word(19, word)) {
        r.type_detail = word;
        if (word & (1u << 7)) r.flags |= 0x60;
        if (word & (1u << 9)) r.flags |= 0x20;
        if (word & (1u << 4)) r.flags |= 0x80;
        if (word & (1u << 5)) r.flags |= 0x80;
        if (word & (1u << 11)) r.flags |= 0x60;
        if (word & (1u << 6)) r.flags |= 0xA0;
      }
      if (smbios.IsVersionAtLeast(2, 3)) {
        // Each later field is read only if the structure is long enough to contain it. The speed
        // word at 21 needs 23 bytes; each text number after it needs one more.
        const BYTE length = device->Length();
        if (length >= 23 && device->Word(21, word)) {
          r.speed_mhz = word;
          // 133 MHz gives 1000 / 133 = 7 ns. Values below 4 would exceed the byte and are held at
          // 255; a zero speed must not reach the division.
          if (word != 0) r.speed_ns = static_cast<uint8_t>(std::min(1000u / word, 255u));
        }
        if (length >= 24) CopyText(r.manufacturer, sizeof r.manufacturer, CSmbiosTable::GetStringAt(device, 23));
        if (length >= 25) CopyText(r.serial_number, sizeof r.serial_number, CSmbiosTable::GetStringAt(device, 24));
        if (length >= 26) CopyText(r.asset_tag, sizeof r.asset_tag, CSmbiosTable::GetStringAt(device, 25));
        if (length >= 27) CopyText(r.part_number, sizeof r.part_number, CSmbiosTable::GetStringAt(device, 26));
        r.channel_count = ChannelCount(smbios, device->Handle());
      }
      // This must follow the reading of both widths, because the ECC test compares them.
      r.flags |= ArrayCorrectionFlags(smbios, r.total_width, r.data_width);
      return 1;
    }
    // A table that lists memory devices describes no socket past them.
    if (smbios.FindStructure(kSmbiosMemoryDevice, 0) != nullptr) return 1;
  }
  // Used when there are no memory device structures, or the table is older than 2.1.
  const SmbiosStructure* module = smbios.FindStructure(kSmbiosMemoryModule, m_index);
  if (module == nullptr) return 0;
  r.socket_number = m_index;
  std::string locator = CSmbiosTable::GetStringAt(module, 4);
  // For a text of blanks only, the search gives npos, and npos + 1 is 0, so the whole text is
  // erased.
  locator.erase(locator.find_last_not_of(' ') + 1);
  CopyText(r.device_locator, sizeof r.device_locator, locator);
  BYTE code = 0;
  // The low seven bits are a power of two in megabytes: code 5 gives 32 MB and 32768 KB. Code 8 is
  // 256 MB, which the byte field shows as 255 while the KB field has 262144. Codes 125 to 127
  // carry no size and leave the constructor's values.
  if (module->Byte(9, code)) {
    code &= 0x7F;
    if (code < 125) {
      r.size_mb = code >= 8 ? 255 : static_cast<uint8_t>(1u << code);
      // Codes past 21 would not fit the field; no module of the time had them.
      r.size_kb = code + 10 < 32 ? 1u << (code + 10) : 0xFFFFFFFF;
    }
  }
  BYTE speed = 0;
  // The speed is in nanoseconds here, so the MHz value is derived: 60 ns gives 1000 / 60 = 16.
  if (module->Byte(6, speed)) {
    r.speed_ns = speed;
    if (speed != 0) r.speed_mhz = static_cast<uint16_t>(1000 / speed);
  }
  WORD type = 0;
  if (module->Word(7, type)) {
    if (type & (1u << 4)) r.flags |= 0x20;
    if (type & (1u << 5)) r.flags |= kModuleParity;
    if (type & (1u << 6)) r.flags |= kModuleEcc;
    // Form factor 3 needs no package bits, since its package code is 0. When bits 7 and 8 are both
    // set, the later line wins and the form factor is 9.
    if (type & (1u << 7)) r.form_factor = 3;
    if (type & (1u << 8)) r.flags |= 3, r.form_factor = 9;
    if (type & (1u << 9)) r.flags |= 0x40;
    if (type & (1u << 10)) r.flags |= 0x60;
  }
  return 1;
}

void CModule::LoadFromSit() {
  // The table data come from the copy kept by the subsystem, which is filled only when SMBIOS gave
  // no socket count. With no copy the record stays as constructed.
  CModuleSubsystem* modules = Modules();
  if (modules == nullptr || modules->SitCopyLength() == 0) return;
  const BYTE* copy = modules->SitCopy();
  const std::size_t length = modules->SitCopyLength();
  HciMemoryModuleInfo& r = m_record;
  if (modules->NewFormat()) {
    // The count byte is skipped: socket 2 starts at 1 + 2 * 9 = 19 and needs 28 bytes in the copy.
    // A socket whose entry would run past the end is left unknown.
    const std::size_t at = 1 + std::size_t{m_index} * 9;
    if (at + 9 > length) return;
    const BYTE* entry = copy + at;
    // A low byte first word in megabytes; 256 gives 262144 KB but 255 in the one-byte field.
    const WORD size = static_cast<WORD>(entry[2] | entry[3] << 8);
    r.size_mb = size < 256 ? static_cast<uint8_t>(size) : 255;
    r.size_kb = DWORD{size} * 1024;
    r.flags = static_cast<uint8_t>((entry[5] & kModulePackageMask) | (entry[7] & 1) << 4 | (entry[6] & 7) << 5);
    // Speed and ECC are set only for an occupied socket; a size of 0 means an empty one.
    if (size != 0 && IsEccStatusAvailable()) r.flags |= kModuleEcc;
    if (size != 0) {
      r.speed_ns = entry[4];
      if (entry[4] != 0) r.speed_mhz = static_cast<uint16_t>(1000 / entry[4]);
    }
    // This list numbers sockets from 1, so number 1 becomes 0; the old list's numbers are taken
    // unchanged. ReadSpd later passes the result to the firmware as the socket.
    r.socket_number = static_cast<uint8_t>(entry[0] - 1);
  } else if (modules->OldListRead()) {
    const std::size_t at = 1 + std::size_t{m_index} * 4;
    if (at + 4 > length) return;
    const BYTE* entry = copy + at;
    r.size_mb = entry[1];
    r.size_kb = DWORD{entry[1]} * 1024;
    r.flags = entry[3];
    if (entry[1] != 0) {
      r.speed_ns = entry[2];
      if (entry[2] != 0) r.speed_mhz = static_cast<uint16_t>(1000 / entry[2]);
    }
    r.socket_number = entry[0];
  } else {
    return;
  }
  // Neither list gives a form factor or memory type, so both are derived from the flags.
  // Technology codes not listed here keep the unknown type set by the constructor.
  r.form_factor = FormFactorOfPackage(r.flags & kModulePackageMask);
  switch (r.flags & kModuleTechnologyMask) {
    case 0x00: r.memory_type = 7, r.type_detail = 8; break;
    case 0x20:
    case 0x40: r.memory_type = 7, r.type_detail = 512; break;
    case 0x60: r.memory_type = 3, r.type_detail = 128; break;
  }
}

void CModule::ReadSpd() {
  // Set before the read, so a socket whose SPD cannot be read is not tried again at each request.
  m_spd.read = 1;
  BYTE spd[kSpdSummaryLength] = {};
  if (!ReadSpdBytes(m_record.socket_number, kSpdSummaryLength, 0, spd)) return;
  // Byte 0 tells how many bytes are in use; each field below is taken only if its first byte lies
  // within them.
  const BYTE used = spd[0];
  if (used > 64) {
    // Codes of 0x7F are continuations, so the id runs up to and including the first other code, at
    // most five bytes: 7F 7F 98 gives "7F7F98".
    std::size_t count = 0;
    while (count < 5) {
      const BYTE code = spd[64 + count++];
      if (code != 0x7F) break;
    }
    CopyText(m_spd.jedec_id, sizeof m_spd.jedec_id, HexText(spd + 64, count));
  }
  if (used > 73) CopyText(m_spd.part_number, sizeof m_spd.part_number, PrintableText(spd + 73, 18));
  // These four bytes are 95 to 98, the last ones of the 99 read; a field further on needs a larger
  // kSpdSummaryLength.
  if (used > 95) CopyText(m_spd.serial_number, sizeof m_spd.serial_number, HexText(spd + 95, 4));
  // Zero date bytes are no date (expanded, a zero year would read as 2000).
  if (used > 93 && (spd[93] != 0 || spd[94] != 0)) {
    m_spd.year = ExpandTwoDigitYear(BcdToBinary(spd[93]));
    m_spd.week = BcdToBinary(spd[94]);
  }
}

void CModule::ApplySpd() {
  // Empty sockets are not read, and after the first merge there is nothing more to add.
  if (m_record.size_mb == 0 || m_spd.read) return;
  ReadSpd();
  HciMemoryModuleInfo& r = m_record;
  std::memcpy(r.jedec_id, m_spd.jedec_id, sizeof r.jedec_id);
  // The firmware tables take precedence: the SPD's manufacturer, part and serial number fill only
  // texts that are still empty. The JEDEC id is taken from the SPD regardless.
  if (r.manufacturer[0] == 0) {
    CString name;
    GetJedecManufacturerName(m_spd.jedec_id, name);
    CopyText(r.manufacturer, sizeof r.manufacturer, static_cast<LPCSTR>(name));
  }
  if (r.part_number[0] == 0) std::memcpy(r.part_number, m_spd.part_number, sizeof r.part_number);
  if (r.serial_number[0] == 0) std::memcpy(r.serial_number, m_spd.serial_number, sizeof r.serial_number);
  if (m_spd.year != 0) {
    r.year_week = {m_spd.year, m_spd.week};
    r.date = {m_spd.year, WeekStartDate(m_spd.year, m_spd.week, TRUE), WeekStartDate(m_spd.year, m_spd.week, FALSE),
              {}};
  }
}

BYTE CModule::GetEccState() const {
  CKavrimApp* app = KavrimAppIfRunning();
  // `shared` is null whenever `app` is, so the test below must check it first, before it uses
  // `app`.
  SharedEccState* shared = app != nullptr ? app->SharedState() : nullptr;
  // The fallback slot serves sockets past the shared states: none of them is watched.
  if (shared == nullptr || app->m_hEccMutex == nullptr || m_index >= kSharedModuleCount) return kModuleNotMonitored;
  const DWORD wait = WaitForSingleObject(app->m_hEccMutex, INFINITE);
  // An abandoned mutex is still acquired by this thread, so it is accepted and must be released
  // like a normal one.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return kModuleNotMonitored;
  const BYTE state = shared->module_state[m_index];
  ReleaseMutex(app->m_hEccMutex);
  return state;
}

HciStatus CModule::FillRecord(const HciRecordWindow& window) {
  // The SPD is read through a firmware call, so it is merged only if the request covers a field at
  // one of these offsets. One hit is enough, as ApplySpd fills everything at once.
  const HciFieldSelection selection = HciSelectFields(kModuleLayout, window);
  for (uint32_t field : {5u, 15u, 79u, 111u, 143u, 150u}) {
    auto it = std::find_if(std::begin(kModuleFields), std::end(kModuleFields),
                           [&](const HciField& f) { return f.offset == field; });
    if (selection.Covers(static_cast<std::size_t>(it - std::begin(kModuleFields)))) {
      ApplySpd();
      break;
    }
  }
  return HciServeFields(kModuleLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    // The error state can change while the record stays cached, so it is fetched for each request
    // that covers it.
    if (kModuleFields[i].offset == offsetof(HciMemoryModuleInfo, ecc_state)) {
      out[0] = GetEccState();
      return;
    }
    std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(&m_record) + kModuleFields[i].offset, out.size());
  });
}

// ---- the sockets -----------------------------------------------------------------

CModuleSubsystem::~CModuleSubsystem() {
  for (CModule*& module : m_modules) {
    delete module;
    module = nullptr;
  }
}

void CModuleSubsystem::Load() {
  LoadCountFromSmbios();
  // Also reached when SMBIOS lists arrays but their device counts add up to 0.
  if (m_count == 0) LoadFromSit();
}

void CModuleSubsystem::LoadCountFromSmbios() {
  CSmbiosTable smbios;
  if (smbios.IsVersionAtLeast(2, 1)) {
    bool any = false;
    unsigned sum = 0;
    for (int i = 0;; ++i) {
      const SmbiosStructure* array = smbios.FindStructure(kSmbiosMemoryArray, i);
      if (array == nullptr) break;
      BYTE use = 0, devices = 0;
      // Only arrays with use 3, system memory, count. Two such arrays with 4 devices each give 8
      // sockets; sums past 255 are held at 255.
      if (!array->Byte(5, use) || use != 3) continue;
      any = true;
      if (array->Byte(13, devices)) sum += devices;
    }
    // Once such an array is found, the older controller structure is not consulted, whatever the
    // sum.
    if (any) {
      m_count = static_cast<BYTE>(std::min(sum, 255u));
      return;
    }
  }
  if (smbios.IsVersionAtLeast(2, 0)) {
    BYTE slots = 0;
    if (const SmbiosStructure* controller = smbios.FindStructure(kSmbiosMemoryController, 0))
      if (controller->Byte(14, slots)) m_count = slots;
  }
}

void CModuleSubsystem::LoadFromSit() {
  CSitTable sit;
  BYTE data[255];
  BYTE length = sizeof data;
  // Data longer than the copy holds are no list at all.
  auto take = [&](BYTE type) {
    // GetItem overwrites the length, so it is set back before each item. Under 5 bytes there is no
    // room for the count and one 4-byte entry.
    length = sizeof data;
    if (!sit.GetItem(type, data, &length) || length < 5) return false;
    if (length <= sizeof m_sitCopy) {
      std::memcpy(m_sitCopy, data, length);
      m_sitLength = length;
    }
    return true;
  };
  // The new list is tried only when there is no old one. An oversized item still counts as found,
  // but leaves the copy's length alone and so marks neither format.
  if (take(kSitOldModules)) {
    m_oldList = m_sitLength != 0;
  } else if (take(kSitNewModules)) {
    m_newFormat = m_sitLength != 0;
  }
  m_count = m_sitLength != 0 ? m_sitCopy[0] : 0;
}

CModule* CModuleSubsystem::GetModule(int index) {
  const int slot = index >= 0 && index < kModuleSlots ? index : kModuleFallbackSlot;
  // Sockets are built at first use and kept. If memory runs out, the fallback slot is tried once;
  // when that fails too the result is null, so the recursion goes no deeper.
  if (m_modules[slot] == nullptr) {
    m_modules[slot] = new (std::nothrow) CModule(static_cast<BYTE>(index));
    if (m_modules[slot] == nullptr) {
      if (slot == kModuleFallbackSlot) return nullptr;
      return GetModule(kModuleFallbackSlot);
    }
    m_modules[slot]->Load();
  }
  return m_modules[slot];
}

HciStatus HciGetMemoryModuleInfo(const HciRecordWindow& window, void* key) {
  BYTE index = 0;
  if (HciStatus status = HciReadKey(key, HciNullKey::kRefused, index); status != HCI_SUCCESS) return status;
  CModuleSubsystem* modules = Modules();
  // The count must be checked before GetModule, which would give the fallback slot for an index
  // outside its slots.
  if (modules == nullptr || index >= modules->GetModuleCount()) return HCI_ERROR_INVALID_REQUEST;
  CModule* module = modules->GetModule(index);
  if (module == nullptr) return HCI_ERROR_INVALID_REQUEST;
  return module->FillRecord(window);
}

// ---- the machine's sizes -----------------------------------------------------------

void CSysMemory::Refresh() {
  CmosAccess cmos;
  const int low = cmos.Read(0x15), high = cmos.Read(0x16);
  // CMOS keeps the base memory in KB, low byte first: 0x80 and 0x02 give 640. A negative read is a
  // failure and makes the base 0.
  m_base = low >= 0 && high >= 0 ? static_cast<DWORD>(high << 8 | low) : 0;
  DWORD below = 0, above = 0;
  if (GetExtendedMemory(&below, &above)) {
    m_extended = std::min(below, kMaxExtendedBelow16Mb);
    m_above16 = above;
  }
  bool item6 = false;
  {
    CSitTable sit;
    BYTE data[255];
    BYTE length = sizeof data;
    // Ten bytes are needed for the two words at 6 and 8, which count megabytes.
    if (sit.GetItem(kSitMemorySizes, data, &length) && length >= 10) {
      item6 = true;
      m_item6First = DWORD(data[6] | data[7] << 8) * 1024;
      m_item6Second = DWORD(data[8] | data[9] << 8) * 1024;
    }
  }
  if (!item6) {
    // Without item 6 the sum is used if it is plausible: 640 + 15360 + 49152 gives 65152 KB. A sum
    // of 640 or less, or exactly 640 + 15360 = 16000, is dropped in favour of the sockets' sizes.
    m_total = m_base + m_extended + m_above16;
    if (m_total > kConventionalKb && m_total != kSuspectTotalKb) return;
  }
  // GetModule builds any socket not yet asked for, so this loop may read the firmware tables. Two
  // 64 MB modules and a first item 6 size of 2048 KB give 131072 + 2048 = 133120 KB.
  DWORD modules_mb = 0;
  if (CModuleSubsystem* modules = Modules()) {
    for (int i = 0; i < modules->GetModuleCount(); ++i)
      if (CModule* module = modules->GetModule(i)) modules_mb += module->SizeMb();
  }
  m_total = modules_mb * 1024 + m_item6First;
}

HciStatus CSysMemory::FillRecord(const HciRecordWindow& window) const {
  // The values are those of the last Refresh; a request reads no hardware.
  const HciSystemMemoryInfo record{m_total, m_base, m_item6First, m_item6Second};
  return HciServeRecord(kSystemLayout, window, &record);
}

HciStatus HciGetSystemMemoryInfo(const HciRecordWindow& window, void*) {
  CKavrimApp* app = KavrimAppIfRunning();
  CSysMemory* memory = app != nullptr ? app->Object<CSysMemory>(SLOT_SYS_MEMORY) : nullptr;
  if (memory == nullptr) return HCI_ERROR_NOT_PRESENT;
  return memory->FillRecord(window);
}

// ---- SPD ---------------------------------------------------------------------------

int ReadSpdBytes(BYTE socket, DWORD length, DWORD offset, BYTE* out) {
  // The length is checked first so that the subtraction cannot wrap. Offset and length together
  // may not pass 128: 99 bytes at offset 29 are accepted, at offset 30 refused. `out` is written
  // only on success.
  if (out == nullptr || length > kSpdWindow || offset > kSpdWindow - length) return 0;
  // The firmware is asked for the bytes from the start up to the end of the wanted range, and the
  // part before `offset` is dropped in the final copy.
  const DWORD count = offset + length;
  BYTE data[kSpdWindow] = {};
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock in{}, answer{};
    in.eax = 0xE827, in.ebx = socket, in.ecx = count;
    in.in_data = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(data));
    in.in_length = kSpdWindow;
    // Success needs the call itself to work, the carry flag to be clear and the AH part of EAX to
    // be 0.
    if (!CallInt15Vxd(&in, &answer) || (answer.eflags & kCarryFlag) != 0 || ((answer.eax >> 8) & 0xFF) != 0) return 0;
  } else if (PlatformValue() == kPlatformNt) {
    // On NT the data follow the register block in the same buffer, so they are copied out of the
    // answer instead of being written through a pointer.
    struct {
      Bios32CallBlock head;
      BYTE data[kSpdWindow];
    } block{}, answer{};
    block.head.eax = 0xE827, block.head.ebx = socket, block.head.ecx = count;
    block.head.out_length = kSpdWindow;
    if (!CallInt15Nt(&block, sizeof block, &answer, sizeof answer)) return 0;
    std::memcpy(data, answer.data, sizeof data);
  } else {
    return 0;
  }
  std::memcpy(out, data + offset, length);
  return 1;
}
