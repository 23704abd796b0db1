/*
 * Builds the list of processors on first use and answers requests about them, their caches, the
 * coprocessor and the thermal state. GetProcessor triggers Load, which takes the SMBIOS table if
 * there is one, else the SIT, else CPUID, and then asks the kernel driver for the machine check
 * state and serial number. CpuidProbeSet gathers CPUID data per processor by running the probe in
 * threads bound to one processor each; on a single-processor machine it probes directly. The
 * handlers find the subsystem through the running application and serve their records through
 * field layouts. The thermal handler reads the state afresh and posts an event when it changed.
 */
#include "processor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cmos.h"
#include "cpuid.h"
#include "firmware_calls.h"
#include "halvorex_protocol.h"
#include "inventory.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "security.h"
#include "sit_table.h"
#include "smbios_table.h"

IMPLEMENT_DYNAMIC(CCpuSubsystem, CObject)

namespace {

// ---- names ------------------------------------------------------------------------

#pragma pack(push, 1)
struct IntelNameRow {
  // A row matches when the masked model, the family and the MMX flag all agree. Mask 0 with model
  // 0 therefore accepts every model of the family.
  uint8_t model_mask;
  uint8_t model;
  uint8_t family;
  uint32_t mmx;
  uint32_t string_id;
};
#pragma pack(pop)
static_assert(sizeof(IntelNameRow) == 11);

// The first match wins, so the rows for single models must stand before their family's catch-all
// row, and string id 0 ends the table. Family 6, model 8 with MMX finds no row of its own and ends
// at {0, 0, 6, 1, 136}.
constexpr IntelNameRow kIntelProcessorNameTable[] = {
    {0xFF, 0, 4, 0, 1},   {0xFF, 1, 4, 0, 1},   {0xFF, 2, 4, 0, 2},   {0xFF, 3, 4, 0, 4},   {0xFF, 4, 4, 0, 5},
    {0xFF, 5, 4, 0, 6},   {0xFF, 7, 4, 0, 4},   {0xFF, 8, 4, 0, 7},   {0, 0, 4, 0, 8},      {0, 0, 5, 0, 88},
    {0, 0, 5, 1, 89},     {0xFF, 1, 6, 0, 90},  {0xFF, 1, 6, 1, 91},  {0xFF, 3, 6, 0, 126}, {0xFF, 3, 6, 1, 127},
    {0xFF, 5, 6, 0, 126}, {0xFF, 5, 6, 1, 127}, {0xFF, 7, 6, 0, 128}, {0xFF, 7, 6, 1, 129}, {0, 0, 6, 0, 135},
    {0, 0, 6, 1, 136},    {0, 0, 0, 0, 0},
};

// The library's string table, for the texts of this family.
const char* LibraryString(uint32_t id) {
  switch (id) {
    case 1: return "Intel 80486 DX";
    case 2: return "Intel 80486 SX";
    case 3: return "Intel Processor";
    case 4: return "Intel 80486 DX2";
    case 5: return "Intel 80486 SL";
    case 6: return "Intel 80486 SX2";
    case 7: return "Intel 80486 DX4";
    case 8: return "Intel 80486";
    case 9: return "80487";
    case 10: return "80387-Compatible";
    case 88: return "Intel Pentium(R)";
    case 89: return "Intel Pentium(R) w/ MMX";
    case 90: return "Intel Pentium Pro(R)";
    case 91: return "Intel Pentium(R) Pro w/ MMX Technology";
    case 126: return "Intel Pentium II(R)";
    case 127: return "Intel Pentium(R) II w/ MMX Technology";
    case 128: return "Intel Pentium(R) III";
    case 129: return "Intel Pentium(R) III w/ MMX Technology";
    case 130: return "Intel Processor w/ MMX Technology";
    case 131: return "Unknown processor";
    case 132: return "Am486 or Am5x86 processor";
    case 133: return "AMD K5 processor";
    case 134: return "AMD processor";
    case 135: return "Intel P6 processor";
    case 136: return "Intel P6 processor w/ MMX Technology";
  }
  // An id without a text gives an empty string, not null, so callers can copy or assign the result
  // directly.
  return "";
}

constexpr DWORD kMmx = 1u << 23;
constexpr DWORD kSse = 1u << 25;
constexpr DWORD kSerialFeature = 1u << 18;

// The loop stops at the end of the shorter text; the last comparison is then true only if both
// ended together. The casts matter because tolower is undefined for negative characters.
bool EqualNoCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// The Intel name must match exactly, while the others match in any letter case. The blanks inside
// and after the UMC name are part of the twelve-character vendor string.
uint32_t VendorCode(const char* vendor) {
  if (std::strcmp(vendor, "GenuineIntel") == 0) return kVendorIntel;
  const std::pair<const char*, uint32_t> others[] = {{"AuthenticAMD", kVendorAmd}, {"CyrixInstead", kVendorCyrix},
                                                     {"NexGenDriven", kVendorNexGen}, {"UMC UMC UMC ", kVendorUmc},
                                                     {"CentaurHauls", kVendorCentaur}, {"RiseRiseRise", kVendorRise}};
  for (const auto& [name, code] : others)
    if (EqualNoCase(vendor, name)) return code;
  return kVendorOther;
}

// At most N - 1 characters are copied, so the last byte keeps the zero from memset and the field
// is terminated even when the text is cut. The text must not be null.
template <std::size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---- the CPUID probe -----------------------------------------------------------------

void AddIntelDescriptor(CpuidRecord& r, BYTE code) {
  // Sizes add up over all descriptor bytes of a processor, so the record must start from zero.
  // Bytes 0Ah and 43h together give 8 KB of L1 data and 512 KB of L2; a byte not listed changes
  // nothing.
  switch (code) {
    case 0x06: r.l1_instruction_kb += 8; break;
    case 0x08: r.l1_instruction_kb += 16; break;
    case 0x0A: r.l1_data_kb += 8; break;
    case 0x0C: r.l1_data_kb += 16; break;
    case 0x41: r.l2_kb += 128; break;
    case 0x42: case 0x82: r.l2_kb += 256; break;
    case 0x43: case 0x83: r.l2_kb += 512; break;
    case 0x44: r.l2_kb += 1024; break;
    case 0x45: r.l2_kb += 2048; break;
    case 0x46: r.l2_kb += 4096; break;
    default: break;
  }
}

// Needs the L2 total, so the descriptors must have been added before. Family 6, model 5 gives 15
// without L2, 13 with 512 KB and 16 from 1024 KB up. Code 2 stands for a processor not recognised
// here.
uint32_t IntelFamilyCode(const CpuidRecord& r) {
  const bool mmx = (r.features & kMmx) != 0;
  const uint32_t l2 = r.l2_kb;
  switch (r.family) {
    case 4: return 6;
    case 5: return mmx ? 14 : 11;
    case 6:
      switch (r.model) {
        case 0: case 1: return 12;
        case 3: return 13;
        case 5: return l2 == 0 ? 15 : l2 >= 1024 ? 16 : 13;
        case 6: return 15;
        case 7: return l2 >= 1024 ? 176 : 17;
        case 8: return 17;
        default: return 2;
      }
    default: return 2;
  }
}

DWORD WINAPI ProbeThread(void* parameter) {
  ProbeProcessorCpuid(*static_cast<CpuidRecord*>(parameter));
  return 0;
}

// ---- SMBIOS ------------------------------------------------------------------------

BYTE ByteOf(const SmbiosStructure& s, std::size_t offset) {
  // The value starts at 0, so a byte the structure does not deliver reads as 0.
  BYTE value = 0;
  s.Byte(offset, value);
  return value;
}

// The caller chooses what an absent word reads as: the cache handles pass FFFFh, which makes an
// absent handle look the same as no cache.
WORD WordOf(const SmbiosStructure& s, std::size_t offset, WORD missing = 0) {
  WORD value = missing;
  if (!s.Word(offset, value)) return missing;
  return value;
}

BYTE MapCode(BYTE value, std::initializer_list<std::pair<BYTE, BYTE>> map, BYTE otherwise) {
  for (const auto& [from, to] : map)
    if (value == from) return to;
  return otherwise;
}

// The caller owns the returned object; null means that memory ran out. CProcessor's destructor
// deletes those stored in its cache slots.
CacheDescriptor* CacheFromSmbios(const SmbiosStructure& s) {
  auto* cache = new (std::nothrow) CacheDescriptor;
  if (cache == nullptr) return nullptr;
  const WORD installed = WordOf(s, 9);
  // Bit 15 of the installed size switches the unit from 1 KB to 64 KB: 8010h is 16 * 64 = 1024 KB,
  // while 0200h is 512 KB.
  cache->size_kb = (installed & 0x8000) ? DWORD(installed & 0x7FFF) * 64 : installed;
  cache->speed_ns = ByteOf(s, 15);
  // Bits 8 and 9 of the cache configuration word hold the write mode: write-through (0) becomes 2,
  // write-back (1) becomes 1, and the two remaining modes become 0.
  const WORD mode = (WordOf(s, 5) >> 8) & 3;
  cache->write_policy = mode == 0 ? 2 : mode == 1 ? 1 : 0;
  cache->error_correction = MapCode(ByteOf(s, 16), {{1, 0}, {2, 255}, {3, 1}, {4, 2}, {5, 3}, {6, 4}}, 0);
  // SMBIOS numbers 1 as other and 2 as unknown; the record uses 1 and 0 for them, and the codes
  // after that move down by one. An unlisted value counts as other.
  cache->cache_type = MapCode(ByteOf(s, 17), {{1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 4}}, 1);
  cache->associativity = MapCode(ByteOf(s, 18), {{1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 4}, {6, 5}}, 1);
  return cache;
}

// Removes blanks at both ends, but no tabs. In "  P3 " the first other character is at 2 and the
// last at 3, so 3 - 2 + 1 = 2 characters remain. A text of blanks alone gives an empty one.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The maker's own processor text: OEM strings 2 and 3 on its machines.
std::string OemDescription(const CSmbiosTable& smbios) {
  const std::string vendor = CSmbiosTable::GetStringAt(smbios.FindStructure(0, 0), 4);
  // A backward search from position 0 can match only at the start, so this tests the prefix of the
  // BIOS vendor text in any letter case.
  if (Lower(vendor).rfind("varnel", 0) != 0) return {};
  const SmbiosStructure* oem = smbios.FindStructure(11, 0);
  // Byte 4 of the OEM strings structure is its string count; below 3 there is no string 3 to read.
  if (oem == nullptr || ByteOf(*oem, 4) < 3) return {};
  const std::string second = Trimmed(CSmbiosTable::GetString(oem, 2));
  const std::string third = Trimmed(CSmbiosTable::GetString(oem, 3));
  if (second.empty() && third.empty()) return {};
  return third.empty() ? second : second + " w/ " + third;
}

// SMBIOS codes 3 to 12 go through the table: 3 gives 0, 7 gives 4, and 8 gives 6, because 5 is
// taken by codes 0 and 1. Code 2, unknown, becomes 255, and codes above 12 pass unchanged.
BYTE UpgradeCode(BYTE smbios_upgrade) {
  if (smbios_upgrade <= 1) return 5;
  if (smbios_upgrade == 2) return 255;
  constexpr BYTE kMapped[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10};  // 3..12
  if (smbios_upgrade <= 12) return kMapped[smbios_upgrade - 3];
  return smbios_upgrade;
}

// The three bytes are flags, size in units of 16 KB, and speed, so a size byte of 32 means 512 KB.
// The caller tests flag bit 0, which says whether the cache exists, before coming here. The result
// is the caller's to delete, or null when memory runs out.
CacheDescriptor* CacheFromSit(const BYTE bytes[3], BYTE error_correction) {
  auto* cache = new (std::nothrow) CacheDescriptor;
  if (cache == nullptr) return nullptr;
  cache->write_policy = (bytes[0] & 4) ? 1 : 2;
  cache->size_kb = DWORD(bytes[1]) * 16;
  cache->speed_ns = bytes[2];
  cache->error_correction = error_correction;
  return cache;
}

// Null when the application object is not running; the handlers then answer as if the processor
// did not exist.
CCpuSubsystem* CpuSubsystem() {
  CKavrimApp* app = KavrimAppIfRunning();
  return app != nullptr ? app->Object<CCpuSubsystem>(SLOT_CPU_SUBSYSTEM) : nullptr;
}

constexpr HciField kProcessorFields[] = {
    HCI_FIELD(HciProcessorInfo, current_speed_mhz), HCI_FIELD(HciProcessorInfo, model_stepping),
    HCI_FIELD(HciProcessorInfo, family),            HCI_FIELD(HciProcessorInfo, socket_number),
    HCI_FIELD(HciProcessorInfo, description),       HCI_FIELD(HciProcessorInfo, upgrade_code),
    HCI_FIELD(HciProcessorInfo, machine_check_state), HCI_FIELD(HciProcessorInfo, manufacturer),
    HCI_FIELD(HciProcessorInfo, serial_words),      HCI_FIELD(HciProcessorInfo, serial_text),
    HCI_FIELD(HciProcessorInfo, family_code),       HCI_FIELD(HciProcessorInfo, status),
    HCI_FIELD(HciProcessorInfo, max_speed_mhz),
};
constexpr HciRecordLayout kProcessorLayout(kProcessorFields, sizeof(HciProcessorInfo));
// The position of machine_check_state in kProcessorFields, counted from 0. FillRecord uses it to
// decide whether to ask the driver, so it must follow any reordering of that table.
constexpr std::size_t kMachineCheckField = 6;

constexpr HciField kCacheFields[] = {
    HCI_FIELD(HciProcessorCacheInfo, size_kb),          HCI_FIELD(HciProcessorCacheInfo, speed_ns),
    HCI_FIELD(HciProcessorCacheInfo, write_policy),     HCI_FIELD(HciProcessorCacheInfo, error_correction),
    HCI_FIELD(HciProcessorCacheInfo, cache_type),       HCI_FIELD(HciProcessorCacheInfo, associativity),
    HCI_FIELD(HciProcessorCacheInfo, reserved),
};
constexpr HciRecordLayout kCacheLayout(kCacheFields, sizeof(HciProcessorCacheInfo));

constexpr HciField kCoprocessorFields[] = {HCI_FIELD(HciCoprocessorInfo, name), HCI_FIELD(HciCoprocessorInfo, type)};
constexpr HciRecordLayout kCoprocessorLayout(kCoprocessorFields, sizeof(HciCoprocessorInfo));

constexpr HciField kThermalFields[] = {HCI_FIELD(HciCpuThermalStatus, state)};
constexpr HciRecordLayout kThermalLayout(kThermalFields, sizeof(HciCpuThermalStatus));

}  // namespace

// ---- CPUID ---------------------------------------------------------------------------

void ProbeProcessorCpuid(CpuidRecord& r) {
  // CPUID describes the processor the calling thread runs on, so on a machine with several the
  // thread must already be bound to one. The record must come in zeroed, because the cache sizes
  // are added to it.
  if (!IsCpuidSupported()) {
    r.supported = 0;
    return;
  }
  r.supported = 1;
  char vendor[13];
  r.highest_leaf = GetCpuidVendor(vendor);
  std::memcpy(r.vendor, vendor, sizeof vendor);
  r.vendor_code = VendorCode(vendor);
  // Without leaf 1 there is no signature and there are no features; the vendor is then all that is
  // known.
  if (r.highest_leaf == 0) return;
  r.signature = GetCpuidSignature();
  r.features = GetCpuidFeatures();
  // Signature 0673h splits into stepping 3, model 7, family 6 and type 0.
  r.stepping = static_cast<uint16_t>(r.signature & 0xF);
  r.model = static_cast<uint16_t>((r.signature >> 4) & 0xF);
  r.family = static_cast<uint16_t>((r.signature >> 8) & 0xF);
  r.type = static_cast<uint16_t>((r.signature >> 12) & 0x3);

  switch (r.vendor_code) {
    case kVendorIntel: {
      if (r.highest_leaf >= 2) {
        // Leaf 2 tells how often it wants to be run; a processor that asks
        // for more than the sixteen runs any real one needs is taken at that.
        const BYTE runs = std::min<BYTE>(GetCpuidCacheDescriptorCount(), 16);
        for (BYTE run = 0; run < runs; ++run) {
          DWORD regs[4];
          GetCpuidCacheDescriptors(regs);
          for (DWORD reg : regs)
            for (int b = 0; b < 4; ++b) AddIntelDescriptor(r, static_cast<BYTE>(reg >> (8 * b)));
        }
      }
      r.family_code = IntelFamilyCode(r);
      // The serial number is in leaf 3, so a processor that ends at leaf 2 is finished here.
      if (r.highest_leaf == 2) return;
      if (r.features & kSerialFeature) {
        DWORD low = 0, high = 0;
        GetCpuidSerialNumber(&low, &high);
        r.serial_low = low;
        r.serial_high = high;
        // The words are kept lowest first, but the text prints them from the highest down:
        // signature 00000673h makes it begin with 0000-0673. Six groups of four digits, five
        // hyphens and the terminator fill the 30 bytes exactly.
        const uint16_t words[6] = {static_cast<uint16_t>(low),         static_cast<uint16_t>(low >> 16),
                                   static_cast<uint16_t>(high),        static_cast<uint16_t>(high >> 16),
                                   static_cast<uint16_t>(r.signature), static_cast<uint16_t>(r.signature >> 16)};
        std::memcpy(r.serial_words, words, sizeof words);
        char text[30];
        std::snprintf(text, sizeof text, "%04X-%04X-%04X-%04X-%04X-%04X", words[5], words[4], words[3], words[2],
                      words[1], words[0]);
        std::memcpy(r.serial_text, text, sizeof text);
      }
      return;
    }
    case kVendorCyrix:
      if (r.family == 5 && r.model == 2) r.family_code = 18;
      if (r.family == 6) r.family_code = 19;
      {
        DWORD eax = 0;
        if (QueryCpuid(2, &eax, nullptr, nullptr, nullptr) && eax == 0x80) r.l1_unified_kb += 16;
      }
      break;
    case kVendorAmd:
      if (r.family == 5 && r.model <= 3) r.family_code = 25;
      if (r.family == 5 && (r.model == 6 || r.model == 7)) r.family_code = 26;
      if (r.family == 5 && r.model == 8) r.family_code = 27;
      if (r.family == 5 && r.model == 9) r.family_code = 28;
      if (r.family == 6) r.family_code = 29;
      break;
    case kVendorCentaur:
      if (r.family == 5 && (r.model == 4 || r.model == 8)) r.family_code = 320;
      break;
    case kVendorRise: {
      std::string brand = "Rise(tm)";
      if (r.family == 5) brand += (r.model == 8 || r.model == 9) ? " mP6 II(tm)" : " mP6(tm)";
      brand += " - processor";
      CopyText(r.brand, brand.c_str());
      return;
    }
    default: return;
  }
  // Cyrix, AMD and Centaur processors come this far; the other vendors have returned above. The
  // brand string occupies leaves 80000002h to 80000004h, so a lower maximum means there is none.
  const DWORD extended = GetCpuidMaxExtendedLeaf();
  if (extended < 0x80000004u) return;
  if (r.vendor_code != kVendorCyrix && extended >= 0x80000005u) {
    DWORD ecx = 0, edx = 0;
    QueryCpuid(0x80000005u, nullptr, nullptr, &ecx, &edx);
    // The top byte of each register is the L1 size in KB: ECX 40020140h gives 64 KB of data cache.
    r.l1_data_kb = ecx >> 24;
    r.l1_instruction_kb = edx >> 24;
  }
  char brand[49];
  GetCpuidBrandString(brand);
  CopyText(r.brand, brand);
}

// Makes one record per processor in the system mask, even for those this process may not run on.
// If the masks cannot be read or memory runs out, the set holds no records.
CpuidProbeSet::CpuidProbeSet() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) || system_mask == 0) return;
  DWORD bits = 0;
  // m & (m - 1) clears the lowest set bit, so the loop runs once per processor: mask 1011b gives
  // 3.
  for (DWORD m = system_mask; m != 0; m &= m - 1) ++bits;
  m_records = new (std::nothrow) CpuidRecord[bits]();
  m_named = new (std::nothrow) bool[bits]();
  if (m_records == nullptr || m_named == nullptr) {
    delete[] m_records;
    delete[] m_named;
    m_records = nullptr;
    m_named = nullptr;
    return;
  }
  for (DWORD i = 0; i < bits; ++i) m_records[i].family_code = 2;

  // With a single processor the calling thread is already on the right one, so no thread is
  // needed.
  if (bits == 1) {
    DWORD index = 0;
    while ((system_mask & (DWORD_PTR{1} << index)) == 0) ++index;
    m_records[0].affinity_bit = static_cast<uint32_t>(DWORD_PTR{1} << index);
    m_records[0].number = index;
    ProbeProcessorCpuid(m_records[0]);
    m_count = 1;
    return;
  }

  HANDLE threads[32] = {};
  DWORD started = 0;
  DWORD next = 0;
  for (DWORD index = 0; index < 32 && next < bits; ++index) {
    const DWORD_PTR bit = DWORD_PTR{1} << index;
    if ((system_mask & bit) == 0) continue;
    CpuidRecord& record = m_records[next];
    // Clears what a failed attempt left behind: next moves on only after success, so the same
    // record may be filled in for a second processor.
    std::memset(&record, 0, sizeof record);
    record.family_code = 2;
    record.affinity_bit = static_cast<uint32_t>(bit & process_mask);
    record.number = index;
    // A thread cannot be bound to a processor outside the process mask. Its record keeps the
    // number and an affinity bit of 0, so it still counts as a processor.
    if ((bit & process_mask) == 0) {
      ++next;  // kept without CPUID data
      continue;
    }
    // The thread starts suspended so that its affinity is set before it executes CPUID; otherwise
    // the record could describe a different processor.
    HANDLE thread = CreateThread(nullptr, 1024, ProbeThread, &record, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) continue;  // the record goes to the next processor
    if (SetThreadAffinityMask(thread, bit) == 0) {
      TerminateThread(thread, 1);
      CloseHandle(thread);
      continue;
    }
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
      TerminateThread(thread, 2);
      CloseHandle(thread);
      continue;
    }
    threads[started++] = thread;
    ++next;
  }
  m_count = next;
  if (started > 0) {
    // All probes together get ten seconds. A thread still active after that is terminated, because
    // the records it writes to are freed with this object.
    const DWORD waited = WaitForMultipleObjects(started, threads, TRUE, 10000);
    if (waited == WAIT_FAILED) Sleep(2000);
    if (waited == WAIT_FAILED || waited == WAIT_TIMEOUT) {
      for (DWORD i = 0; i < started; ++i) {
        DWORD code = 0;
        if (GetExitCodeThread(threads[i], &code) && code == STILL_ACTIVE) TerminateThread(threads[i], 3);
      }
    }
    for (DWORD i = 0; i < started; ++i) CloseHandle(threads[i]);
  }
}

CpuidProbeSet::~CpuidProbeSet() {
  delete[] m_records;
  delete[] m_named;
}

// Vendor codes 2 to 8 index the names after subtracting 2, so their order must follow the vendor
// constants. Any other code gives an empty text.
const char* CpuidProbeSet::GetVendorShortName(uint32_t vendor_code) {
  constexpr const char* kNames[] = {"AMD", "Cyrix", "Intel", "NexGen", "UMC", "Centaur", "Rise"};
  return vendor_code >= 2 && vendor_code <= 8 ? kNames[vendor_code - 2] : "";
}

DWORD CpuidProbeSet::GetL1CacheSize(DWORD i) const {
  const CpuidRecord& r = m_records[i];
  return r.l1_instruction_kb + r.l1_data_kb + r.l1_unified_kb;
}

// The name is put together once per record and kept in its brand field; a brand text delivered by
// the probe is used unchanged. Intel family code 17 with SSE and MMX gives "Intel Pentium III w/
// Streaming SIMD extensions w/ MMX Technology".
const char* CpuidProbeSet::BuildProcessorName(DWORD i) {
  CpuidRecord& r = m_records[i];
  if (m_named[i]) return r.brand;
  m_named[i] = true;
  if (r.brand[0] != 0) return r.brand;
  const uint32_t family_code = r.family_code;
  const uint32_t features = r.features;
  std::string name = GetVendorShortName(r.vendor_code);
  if (!name.empty()) name += ' ';
  switch (family_code) {
    case 6: name += "80486"; break;
    case 11: name += "Pentium"; break;
    case 12: name += "Pentium Pro"; break;
    case 13: name += "Pentium II"; break;
    case 14: name += "Pentium MMX"; break;
    case 15: name += "Celeron"; break;
    case 16: name += "Xeon"; break;
    case 17: name += "Pentium III"; break;
    case 176: name += "Pentium III Xeon"; break;
    default:
      if (r.family == 4) name += "80486 class";
      if (r.family == 5) name += "Pentium class";
      if (r.family == 6)
        name += (features & kSse) ? "Pentium III class" : (features & kMmx) ? "Pentium II class" : "Pentium Pro class";
      break;
  }
  if (r.type == 1) name += " Overdrive";
  if (features & kSse) name += " w/ Streaming SIMD extensions";
  // Family code 14 already carries MMX in its name, so the suffix is left off there.
  if ((features & kMmx) && family_code != 14) name += " w/ MMX Technology";
  CopyText(r.brand, name.c_str());
  return r.brand;
}

// Describes the processor the calling thread happens to run on. The manufacturer is set for Intel
// and AMD and otherwise left as passed in, which is why LoadFromSit tests it for being empty.
void GetProcessorNameFromCpuid(CString& name, CString& manufacturer) {
  name = LibraryString(131);
  if (!IsCpuidSupported()) return;
  char vendor[13];
  GetCpuidVendor(vendor);
  const DWORD signature = GetCpuidSignature();
  const DWORD features = GetCpuidFeatures();
  const BYTE model = (signature >> 4) & 0xF, family = (signature >> 8) & 0xF;
  if (std::strcmp(vendor, "GenuineIntel") == 0) {
    manufacturer = "Intel Corporation";
    const uint32_t mmx = (features & kMmx) ? 1 : 0;
    for (const IntelNameRow& row : kIntelProcessorNameTable) {
      if (row.string_id == 0) break;
      if ((model & row.model_mask) == row.model && row.family == family && row.mmx == mmx) {
        name = LibraryString(row.string_id);
        return;
      }
    }
    // No row fitted, for instance a family above 6, so the name falls back to a general text
    // chosen by the MMX flag.
    name = LibraryString(mmx ? 130 : 3);
    return;
  }
  if (std::strcmp(vendor, "AuthenticAMD") == 0) {
    manufacturer = "Advanced Micro Devices, Inc.";
    if (family == 4) {
      name = LibraryString(132);
    } else if (family == 5 && model == 0) {
      name = LibraryString(133);
    } else if (GetCpuidMaxExtendedLeaf() >= 0x80000004u) {
      char brand[49];
      GetCpuidBrandString(brand);
      name = brand;
    } else {
      name = LibraryString(134);
    }
  }
}

// ---- caches, processors ----------------------------------------------------------------

BYTE CacheDescriptor::ReadSitErrorCorrection() {
  CSitTable sit;
  BYTE value = 0;
  return sit.GetItemByte(6, 15, &value) ? value : 255;
}

CProcessor::CProcessor(WORD number) : m_number(number) {}

CProcessor::~CProcessor() {
  for (CacheDescriptor*& cache : m_caches) {
    delete cache;
    cache = nullptr;
  }
}

CacheDescriptor* CProcessor::GetCache(int index) const {
  return index >= 0 && index < kCachesPerProcessor ? m_caches[index] : nullptr;
}

// Asks the driver at most once per interval. The time is noted before the driver is opened, so a
// missing driver is also not tried again until the interval is over. On failure the previous state
// is returned.
BYTE CProcessor::ReadCpuDriverInfo() {
  const DWORD now = GetTickCount() / 1000;
  if (m_lastRead != 0 && now - m_lastRead < m_interval) return m_mcaState;
  m_lastRead = now;
  const bool nt = PlatformValue() == kPlatformNt;
  HANDLE driver = CreateFileA(nt ? halvorex::kDevicePathNt : halvorex::kDevicePath9x, GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (driver == INVALID_HANDLE_VALUE) return m_mcaState;
  DWORD number = m_number;
  halvorex::CpuInfoBlock block{};
  DWORD returned = 0;
  // An answer shorter than the block is ignored, so a partly filled block never reaches the
  // members.
  if (DeviceIoControl(driver, halvorex::IOCTL_HALVOREX_GET_CPU_INFO, &number, sizeof number, &block, sizeof block,
                      &returned, nullptr) &&
      returned >= sizeof block) {
    const WORD status = block.status;
    m_mcaState = static_cast<BYTE>(status);
    m_pollInterval = block.poll_interval;
    std::memcpy(m_serialWords, block.serial, sizeof m_serialWords);
    // A serial text already found in SMBIOS or CPUID is kept; the driver's words are formatted
    // only when there is none.
    if (m_serialWords[1] != 0 && m_serialText[0] == 0)
      std::snprintf(m_serialText, sizeof m_serialText, "%04x-%04x-%04x-%04x-%04x-%04x", m_serialWords[0],
                    m_serialWords[1], m_serialWords[2], m_serialWords[3], m_serialWords[4], m_serialWords[5]);
  }
  CloseHandle(driver);
  return m_mcaState;
}

HciStatus CProcessor::FillRecord(const HciRecordWindow& window) {
  if (!m_present) return HCI_ERROR_NOT_PRESENT;
  const HciFieldSelection selection = HciSelectFields(kProcessorLayout, window);
  // The driver is asked only if the requested window touches the machine check field. This must
  // come before the record is filled, since the call can also change the serial words and text
  // copied below.
  if (selection.Covers(kMachineCheckField)) ReadCpuDriverInfo();
  HciProcessorInfo record{};
  record.current_speed_mhz = m_speed;
  record.model_stepping = m_modelStepping;
  record.family = m_family;
  record.socket_number = m_socket;
  CopyText(record.description, m_description);
  record.upgrade_code = m_upgrade;
  record.machine_check_state = m_mcaState;
  CopyText(record.manufacturer, m_manufacturer);
  std::memcpy(record.serial_words, m_serialWords, sizeof record.serial_words);
  std::memcpy(record.serial_text, m_serialText, sizeof record.serial_text);
  record.family_code = m_familyCode;
  record.status = m_status;
  record.max_speed_mhz = m_maxSpeed;
  return HciServeRecord(kProcessorLayout, window, &record);
}

// ---- the subsystem ---------------------------------------------------------------------

CCpuSubsystem::~CCpuSubsystem() {
  for (CProcessor*& p : m_processors) {
    delete p;
    p = nullptr;
  }
}

// Takes the first free slot, so processors fill the list from 0 without gaps. The slot index
// becomes the number sent to the driver. Null means that the list is full or memory ran out.
CProcessor* CCpuSubsystem::Add() {
  for (int i = 0; i < kMaxProcessors; ++i) {
    if (m_processors[i] != nullptr) continue;
    m_processors[i] = new (std::nothrow) CProcessor(static_cast<WORD>(i));
    return m_processors[i];
  }
  return nullptr;
}

// The index is checked before loading, so a bad one costs no table scan. The result may still be
// null for a slot without a processor.
CProcessor* CCpuSubsystem::GetProcessor(int index) {
  if (index < 0 || index >= kMaxProcessors) return nullptr;
  if (!m_loaded) Load();
  return m_processors[index];
}

void CCpuSubsystem::Load() {
  if (m_loaded) return;
  // Set before the work starts, so a load that finds nothing is not repeated on later requests.
  m_loaded = TRUE;
  bool smbios_present = false;
  {
    CSmbiosTable smbios;
    smbios_present = smbios.IsPresent();
  }
  if (smbios_present) {
    LoadFromSmbios();
  } else {
    DWORD address = 0;
    // This only tests whether the SIT exists; the address itself is not used, as LoadFromSit opens
    // the table through CSitTable.
    if (GetSitAddress(&address)) {
      LoadFromSit();
    } else {
      LoadFromCpuid();
    }
  }
  for (CProcessor* p : m_processors) {
    if (p == nullptr) continue;
    p->m_interval = 60;
    // A last read time of 0 forces the driver call below. The driver's own poll interval then
    // applies, but not below 60 seconds: 300 stays 300, and 10 becomes 60.
    p->m_lastRead = 0;
    p->ReadCpuDriverInfo();
    p->m_interval = std::max<DWORD>(p->m_pollInterval, 60);
  }
}

void CCpuSubsystem::LoadFromSmbios() {
  CSmbiosTable smbios;
  const std::string oem = OemDescription(smbios);
  const bool v21 = smbios.IsVersionAtLeast(2, 1), v23 = smbios.IsVersionAtLeast(2, 3);
  BYTE sockets = 0;
  int made = 0;
  for (int instance = 0; instance < 256 && made < kMaxProcessors; ++instance) {
    const SmbiosStructure* s = smbios.FindStructure(4, instance);
    if (s == nullptr) break;
    // Type 3 is a central processor; SMBIOS uses the same structure for maths, signal and video
    // processors, which are passed over.
    if (ByteOf(*s, 5) != 3) continue;
    // Sockets are counted before the test for a fitted processor (status bit 6), so an empty first
    // socket still makes the processor in the second one number 2.
    ++sockets;
    if ((ByteOf(*s, 24) & 0x40) == 0) continue;
    CProcessor* p = Add();
    if (p == nullptr) break;
    ++made;
    p->m_socket = sockets;
    p->m_speed = WordOf(*s, 22);
    p->m_modelStepping = ByteOf(*s, 8);
    p->m_family = ByteOf(*s, 9);
    const std::string manufacturer = CSmbiosTable::GetStringAt(s, 7);
    p->m_manufacturer = manufacturer.c_str();
    p->m_familyCode = ByteOf(*s, 6);
    p->m_status = ByteOf(*s, 24) & 7;
    p->m_maxSpeed = WordOf(*s, 20);
    p->m_upgrade = UpgradeCode(ByteOf(*s, 25));
    if (!oem.empty()) {
      p->m_description = oem.c_str();
    } else {
      const std::string version = Trimmed(CSmbiosTable::GetStringAt(s, 16));
      const std::string maker = Trimmed(manufacturer);
      // The maker is put in front unless the version text already contains it in any letter case:
      // "Intel" with "Intel Pentium III" stays "Intel Pentium III". An empty maker is found in any
      // text, so the version then stands alone.
      const std::string text = Lower(version).find(Lower(maker)) != std::string::npos ? version : maker + " " + version;
      p->m_description = text.c_str();
    }
    if (v21) {
      for (int c = 0; c < kCachesPerProcessor; ++c) {
        // The handles of the L1, L2 and L3 caches are at offsets 26, 28 and 30. FFFFh means there
        // is no such cache, and its slot stays null.
        const WORD handle = WordOf(*s, 26 + 2 * c, 0xFFFF);
        if (handle == 0xFFFF) continue;
        const SmbiosStructure* cache = smbios.FindByHandle(handle);
        if (cache != nullptr && cache->Type() == 7) p->m_caches[c] = CacheFromSmbios(*cache);
      }
    }
    // The serial number's string index is byte 32, so the structure must be at least 33 bytes
    // long.
    if (v23 && s->Length() >= 33) {
      const std::string serial = CSmbiosTable::GetStringAt(s, 32);
      std::strncpy(p->m_serialText, serial.c_str(), sizeof p->m_serialText - 1);
      WORD words[6];
      // A text that does not consist of six hex groups is still kept as text, but leaves the words
      // alone.
      if (ParseSerialGroups(p->m_serialText, words)) std::memcpy(p->m_serialWords, words, sizeof words);
    }
  }
}

void CCpuSubsystem::LoadFromSit() {
  BYTE upgrade = 255;
  {
    CSitTable sit;
    BYTE value = 0;
    // Without byte 46 in item 7 the chassis decides: 0 for a portable, 255 for others.
    if (sit.GetItemByte(7, 46, &value)) {
      upgrade = value;
    } else {
      upgrade = IsPortableChassis() ? 0 : 255;
    }
  }
  int made = 0;
  {
    CSitTable sit;
    BYTE data[255];
    BYTE length = sizeof data;
    if (sit.GetItem(13, data, &length) && length >= 13) {
      const BYTE ecc = CacheDescriptor::ReadSitErrorCorrection();
      // Item 13 holds 13 bytes per processor, so a length of 26 gives two entries. A cut-off last
      // entry is not read, and a speed of 0 marks an entry without a processor.
      for (int entry = 0; entry < kMaxProcessors && (entry + 1) * 13 <= length; ++entry) {
        const BYTE* e = data + 13 * entry;
        const WORD speed = static_cast<WORD>(e[0] | e[1] << 8);
        if (speed == 0) continue;
        CProcessor* p = Add();
        if (p == nullptr) break;
        ++made;
        // The high half of the last byte is the socket: 20h is socket 2.
        p->m_socket = e[12] >> 4;
        // FFFFh gives a current speed of 0, while the maximum speed keeps the value as read.
        p->m_speed = speed == 0xFFFF ? 0 : speed;
        p->m_maxSpeed = speed;
        p->m_status = 0;
        if (e[6] & 1) p->m_caches[1] = CacheFromSit(e + 6, ecc);
        if (e[9] & 1) p->m_caches[2] = CacheFromSit(e + 9, ecc);
      }
    } else {
      length = sizeof data;
      // Without a usable item 13, item 6 describes a single processor. Its later bytes are read
      // only if the item is long enough: byte 15 for error correction needs 16 bytes, and the
      // maker code is used from 21.
      if (sit.GetItem(6, data, &length) && length >= 10) {
        CProcessor* p = Add();
        if (p != nullptr) {
          ++made;
          const WORD speed = static_cast<WORD>(data[0] | data[1] << 8);
          p->m_speed = p->m_maxSpeed = speed;
          p->m_status = 1;
          if (data[2] & 1) p->m_caches[1] = CacheFromSit(data + 2, length >= 16 ? data[15] : BYTE{255});
          if (length >= 21) {
            constexpr const char* kMakers[] = {"Intel", "AMD", "Cyrix", "TI"};
            if (data[12] < 4) p->m_manufacturer = kMakers[data[12]];
          }
        }
      }
    }
  }
  BYTE family = 255, model_stepping = 255;
  if (!GetSystemId(&family, &model_stepping, nullptr)) family = model_stepping = 255;
  CString name, maker;
  GetProcessorNameFromCpuid(name, maker);
  for (int i = 0; i < made; ++i) {
    CProcessor* p = m_processors[i];
    p->m_upgrade = upgrade;
    p->m_family = family;
    p->m_modelStepping = model_stepping;
    p->m_description = name;
    // A maker known from CPUID replaces the one taken from item 6.
    if (!maker.IsEmpty()) p->m_manufacturer = maker;
  }
  CpuidProbeSet probes;
  // Table entries and CPUID records are paired by position, which makes sense only when both sides
  // count the same number of processors. From here on values are filled in only where the table
  // left them empty.
  if (made == 0 || probes.Count() != static_cast<DWORD>(made)) return;
  for (int i = 0; i < made; ++i) {
    CProcessor* p = m_processors[i];
    const CpuidRecord& r = probes.Record(i);
    if (p->m_description.IsEmpty()) p->m_description = probes.BuildProcessorName(i);
    if (p->m_modelStepping == 0) p->m_modelStepping = static_cast<BYTE>(r.stepping);
    if (p->m_family == 0) p->m_family = static_cast<BYTE>((r.signature >> 8) & 0x3F);
    if (p->m_manufacturer.IsEmpty()) p->m_manufacturer = CpuidProbeSet::GetVendorShortName(r.vendor_code);
    if (p->m_familyCode == 0) p->m_familyCode = static_cast<WORD>(r.family_code);
    bool no_words = true;
    for (WORD w : p->m_serialWords) no_words = no_words && w == 0;
    if (no_words) std::memcpy(p->m_serialWords, r.serial_words, sizeof p->m_serialWords);
    if (p->m_serialText[0] == 0) std::memcpy(p->m_serialText, r.serial_text, sizeof r.serial_text);
  }
}

// The last source: CPUID gives neither clock speeds nor write policies, so the speeds are 0. All
// texts and numbers are copied, because the probe set and its records end with this function.
void CCpuSubsystem::LoadFromCpuid() {
  CpuidProbeSet probes;
  const BYTE ecc = probes.Count() > 0 ? CacheDescriptor::ReadSitErrorCorrection() : BYTE{255};
  for (DWORD i = 0; i < probes.Count() && i < kMaxProcessors; ++i) {
    CProcessor* p = Add();
    if (p == nullptr) break;
    const CpuidRecord& r = probes.Record(i);
    p->m_socket = static_cast<BYTE>(r.number);
    p->m_description = probes.BuildProcessorName(i);
    p->m_speed = 0;
    p->m_modelStepping = static_cast<BYTE>(r.signature);
    // Keeps the type bits above the family: signature 1632h gives 16h, which is type 1 and family
    // 6, and 32h for model and stepping.
    p->m_family = static_cast<BYTE>((r.signature >> 8) & 0x3F);
    p->m_upgrade = 255;
    p->m_manufacturer = CpuidProbeSet::GetVendorShortName(r.vendor_code);
    p->m_familyCode = static_cast<WORD>(r.family_code);
    p->m_status = 1;
    p->m_maxSpeed = 0;
    std::memcpy(p->m_serialWords, r.serial_words, sizeof p->m_serialWords);
    std::memcpy(p->m_serialText, r.serial_text, sizeof r.serial_text);
    // Slot 0 takes the L1 total and slot 1 the L2 size. A size of 0 leaves the slot null, so a
    // request for that cache finds no instance.
    const DWORD sizes[2] = {probes.GetL1CacheSize(i), probes.GetL2CacheSize(i)};
    for (int c = 0; c < 2; ++c) {
      if (sizes[c] == 0) continue;
      p->m_caches[c] = new (std::nothrow) CacheDescriptor;
      if (p->m_caches[c] == nullptr) continue;
      p->m_caches[c]->size_kb = sizes[c];
      p->m_caches[c]->error_correction = ecc;
    }
  }
}

// ---- the coprocessor ---------------------------------------------------------------------

DWORD CCoprocessor::Detect() {
  // The type is worked out once per object: 0 for no coprocessor, 3 for an 80487, 2 for other
  // compatible ones.
  if (m_detected) return m_type;
  m_detected = true;
  CmosAccess cmos;
  const int equipment = cmos.Read(0x14);
  // Bit 1 of the CMOS equipment byte reports a coprocessor; a negative value means that the read
  // failed and counts as none.
  if (equipment < 0 || (equipment & 2) == 0) return m_type = 0;
  // 21 is 15h, type 1 with family 5 in the encoding that m_family uses.
  if (m_family == 5 || m_family == 6 || m_family == 21) return m_type = 2;
  // The high half of the byte is the model: 23h is model 2 and gives 3, while 33h gives 2.
  return m_type = (m_modelStepping & 0xF0) == 0x20 ? 3 : 2;
}

// ---- serial text --------------------------------------------------------------------------

bool ParseSerialGroups(const char* text, WORD words[6]) {
  // Accepts six hex groups with hyphens, or the same digits run together. The words are written
  // only after all six were read, so on failure the caller's array is unchanged.
  unsigned values[6];
  int used = 0;
  if (std::sscanf(text, "%4x-%4x-%4x-%4x-%4x-%4x%n", &values[0], &values[1], &values[2], &values[3], &values[4],
                  &values[5], &used) != 6 &&
      std::sscanf(text, "%4x%4x%4x%4x%4x%4x%n", &values[0], &values[1], &values[2], &values[3], &values[4], &values[5],
                  &used) != 6)
    return false;
  for (int i = 0; i < 6; ++i) words[i] = static_cast<WORD>(values[i]);
  return true;
}

// ---- the handlers ----------------------------------------------------------------------------

HciStatus HciGetProcessorInfo(const HciRecordWindow& window, void* key) {
  int32_t index = 0;
  HciReadKey(key, HciNullKey::kInstanceZero, index);
  // An index outside the list is an invalid request, while a valid index without a processor is
  // answered with not present.
  if (index < 0 || index >= kMaxProcessors) return HCI_ERROR_INVALID_REQUEST;
  CCpuSubsystem* cpus = CpuSubsystem();
  CProcessor* p = cpus != nullptr ? cpus->GetProcessor(index) : nullptr;
  if (p == nullptr) return HCI_ERROR_NOT_PRESENT;
  return p->FillRecord(window);
}

HciStatus HciGetProcessorCacheInfo(const HciRecordWindow& window, void* key) {
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  HciProcessorCacheKey k;
  // The key is copied out because the caller's pointer need not be aligned for the structure.
  std::memcpy(&k, key, sizeof k);
  const int32_t processor = static_cast<int32_t>(k.processor);
  const int32_t cache_index = static_cast<int32_t>(k.cache);
  // A negative number passes this test; GetProcessor returns null for it, and the answer is
  // instance not found.
  if (processor >= kMaxProcessors) return HCI_ERROR_INVALID_REQUEST;
  CCpuSubsystem* cpus = CpuSubsystem();
  CProcessor* p = cpus != nullptr ? cpus->GetProcessor(processor) : nullptr;
  CacheDescriptor* cache = p != nullptr ? p->GetCache(cache_index) : nullptr;
  if (cache == nullptr) return HCI_ERROR_INSTANCE_NOT_FOUND;
  HciProcessorCacheInfo record{};
  record.size_kb = cache->size_kb;
  record.speed_ns = cache->speed_ns;
  record.write_policy = cache->write_policy;
  record.error_correction = cache->error_correction;
  record.cache_type = cache->cache_type;
  record.associativity = cache->associativity;
  record.reserved = 0;
  return HciServeRecord(kCacheLayout, window, &record);
}

HciStatus HciGetCoprocessorInfo(const HciRecordWindow& window, void* key) {
  uint16_t index = 0;
  HciReadKey(key, HciNullKey::kInstanceZero, index);
  CCpuSubsystem* cpus = CpuSubsystem();
  CProcessor* p = cpus != nullptr && index < kMaxProcessors ? cpus->GetProcessor(index) : nullptr;
  if (p == nullptr || !p->m_present) return HCI_ERROR_INVALID_REQUEST;
  // The object lives for one request, so the CMOS byte is read again each time. Type 0 is served
  // as a record with an empty name, not as an error.
  CCoprocessor coprocessor(p->m_family, p->m_modelStepping);
  HciCoprocessorInfo record{};
  record.type = coprocessor.Detect();
  CopyText(record.name, record.type == 3 ? LibraryString(9) : record.type == 2 ? LibraryString(10) : "");
  return HciServeRecord(kCoprocessorLayout, window, &record);
}

HciStatus HciGetCpuThermalStatus(const HciRecordWindow& window, void*) {
  // The window is judged before the firmware is read: it must start at 0 and hold the whole state,
  // and an empty one succeeds without a reading.
  if (window.offset != 0) return HCI_ERROR_INVALID_REQUEST;
  if (window.length == 0) return HCI_SUCCESS;
  if (window.length < sizeof(HciCpuThermalStatus)) return HCI_ERROR_INVALID_REQUEST;
  DWORD state = 0;
  if (!ReadCpuThermalState(&state)) return HCI_ERROR_NOT_PRESENT;
  HciCpuThermalStatus record{state};
  const HciStatus status = HciServeRecord(kThermalLayout, window, &record);
  CKavrimApp* app = KavrimAppIfRunning();
  CCpuSubsystem* cpus = CpuSubsystem();
  // The new state is kept before the event is posted, so one change gives one event and a repeated
  // reading of the same state gives none.
  if (cpus != nullptr && state != cpus->LastThermalState()) {
    cpus->KeepThermalState(state);
    if (app != nullptr) app->PostDeviceInfo(DEVICE_INFO_CPU_THERMAL);
  }
  return status;
}
