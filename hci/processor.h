// The processors (request class 0), their caches (class 1), the coprocessor
// (class 3) and the processor thermal state (class 19). Up to four
// processors come from SMBIOS, else the maker's BIOS information table,
// else CPUID run on each processor in turn; they are read once per process,
// and of each only the machine-check state is read again, from the
// machine-check driver, at most once per the processor's interval.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"

#pragma pack(push, 1)
struct HciProcessorInfo {
  uint32_t current_speed_mhz;
  uint8_t model_stepping;
  uint8_t family;
  uint32_t socket_number;
  char description[128];
  uint8_t upgrade_code;
  uint8_t machine_check_state;  // read at the request when due
  char manufacturer[81];
  uint8_t serial_words[12];  // six u16
  char serial_text[64];
  uint16_t family_code;
  uint8_t status;
  uint32_t max_speed_mhz;
};
struct HciProcessorCacheKey {
  uint32_t processor;
  uint32_t cache;
};
struct HciProcessorCacheInfo {
  uint32_t size_kb;
  uint32_t speed_ns;
  uint8_t write_policy;
  uint8_t error_correction;
  uint8_t cache_type;
  uint8_t associativity;
  uint16_t reserved;
};
struct HciCoprocessorInfo {
  char name[48];
  uint32_t type;  // 0 none, 2 387-compatible, 3 487
};
struct HciCpuThermalStatus {
  uint32_t state;
};

// What CPUID told of one processor, filled on that processor.
struct CpuidRecord {
  uint32_t affinity_bit;  // 0 when the process may not run there
  uint32_t number;        // bit index in the system affinity mask
  uint8_t supported;
  uint32_t highest_leaf;
  char vendor[13];
  uint32_t vendor_code;
  uint32_t signature;
  uint16_t stepping, model, family, type;
  uint32_t family_code;
  uint32_t features;
  uint32_t l1_instruction_kb;
  uint32_t l1_data_kb;
  uint32_t l1_unified_kb;
  uint32_t l2_kb;
  uint32_t serial_low, serial_high;
  uint16_t serial_words[6];
  char serial_text[30];
  char brand[100];
};
#pragma pack(pop)
static_assert(sizeof(HciProcessorInfo) == 304);
static_assert(offsetof(HciProcessorInfo, family) == 5);
static_assert(offsetof(HciProcessorInfo, socket_number) == 6);
static_assert(offsetof(HciProcessorInfo, description) == 10);
static_assert(offsetof(HciProcessorInfo, upgrade_code) == 138);
static_assert(offsetof(HciProcessorInfo, machine_check_state) == 139);
static_assert(offsetof(HciProcessorInfo, manufacturer) == 140);
static_assert(offsetof(HciProcessorInfo, serial_words) == 221);
static_assert(offsetof(HciProcessorInfo, serial_text) == 233);
static_assert(offsetof(HciProcessorInfo, family_code) == 297);
static_assert(offsetof(HciProcessorInfo, status) == 299);
static_assert(offsetof(HciProcessorInfo, max_speed_mhz) == 300);
static_assert(sizeof(HciProcessorCacheKey) == 8);
static_assert(sizeof(HciProcessorCacheInfo) == 14);
static_assert(offsetof(HciProcessorCacheInfo, write_policy) == 8);
static_assert(offsetof(HciProcessorCacheInfo, associativity) == 11);
static_assert(offsetof(HciProcessorCacheInfo, reserved) == 12);
static_assert(sizeof(HciCoprocessorInfo) == 52);
static_assert(offsetof(HciCoprocessorInfo, type) == 48);
static_assert(sizeof(HciCpuThermalStatus) == 4);
static_assert(sizeof(CpuidRecord) == 216);
static_assert(offsetof(CpuidRecord, vendor_code) == 26);
static_assert(offsetof(CpuidRecord, family_code) == 42);
static_assert(offsetof(CpuidRecord, serial_words) == 74);
static_assert(offsetof(CpuidRecord, brand) == 116);

// Vendor codes of a CPUID record.
enum CpuVendor : uint32_t {
  kVendorOther = 1,
  kVendorAmd = 2,
  kVendorCyrix = 3,
  kVendorIntel = 4,
  kVendorNexGen = 5,
  kVendorUmc = 6,
  kVendorCentaur = 7,
  kVendorRise = 8,
};

inline constexpr int kMaxProcessors = 4;
inline constexpr int kCachesPerProcessor = 3;

class CacheDescriptor {
 public:
  CacheDescriptor() = default;
  // Error correction from the information table's item 6 (data byte 13),
  // else 255.
  static BYTE ReadSitErrorCorrection();

  DWORD size_kb = 0;
  WORD speed_ns = 0;
  BYTE write_policy = 0;
  BYTE error_correction = 255;
  BYTE cache_type = 0;
  BYTE associativity = 0;
  WORD reserved = 0;
};

// The probe of every processor: one record per processor of the system,
// each filled on its processor by a short-lived thread pinned to it (on the
// calling thread when there is one processor).
class CpuidProbeSet {
 public:
  CpuidProbeSet();
  ~CpuidProbeSet();
  CpuidProbeSet(const CpuidProbeSet&) = delete;
  CpuidProbeSet& operator=(const CpuidProbeSet&) = delete;

  DWORD Count() const { return m_count; }
  const CpuidRecord& Record(DWORD i) const { return m_records[i]; }
  // The name (stored in the record's brand text, built once).
  const char* BuildProcessorName(DWORD i);
  static const char* GetVendorShortName(uint32_t vendor_code);
  DWORD GetL1CacheSize(DWORD i) const;
  DWORD GetL2CacheSize(DWORD i) const { return m_records[i].l2_kb; }

 private:
  CpuidRecord* m_records = nullptr;
  DWORD m_count = 0;
  bool* m_named = nullptr;
};

// Fills the record from CPUID on the calling processor.
void ProbeProcessorCpuid(CpuidRecord& record);
// The calling processor's name and maker as the BIOS table's path takes them.
void GetProcessorNameFromCpuid(CString& name, CString& manufacturer);

class CProcessor {
 public:
  explicit CProcessor(WORD number);
  ~CProcessor();
  CProcessor(const CProcessor&) = delete;
  CProcessor& operator=(const CProcessor&) = delete;

  HciStatus FillRecord(const HciRecordWindow& window);
  BYTE ReadCpuDriverInfo();
  CacheDescriptor* GetCache(int index) const;

  DWORD m_lastRead = 0;
  DWORD m_interval = 60;
  WORD m_number;
  DWORD m_present = 1;
  BYTE m_socket = 0;
  CString m_description;
  WORD m_speed = 0;
  BYTE m_modelStepping = 0;
  BYTE m_family = 0;
  BYTE m_upgrade = 255;
  CString m_manufacturer;
  WORD m_familyCode = 0;
  BYTE m_status = 0;
  WORD m_maxSpeed = 0;
  BYTE m_mcaState = 1;
  DWORD m_pollInterval = 0;
  WORD m_serialWords[6] = {};
  char m_serialText[64] = {};
  CacheDescriptor* m_caches[kCachesPerProcessor] = {};
};

class CCpuSubsystem : public CObject {
  DECLARE_DYNAMIC(CCpuSubsystem)

 public:
  CCpuSubsystem() = default;
  ~CCpuSubsystem() override;

  void Load();
  // Indices 0..3, loading on first use; NULL for none.
  CProcessor* GetProcessor(int index);
  DWORD LastThermalState() const { return m_thermal; }
  void KeepThermalState(DWORD state) { m_thermal = state; }

 private:
  void LoadFromSmbios();
  void LoadFromSit();
  void LoadFromCpuid();
  CProcessor* Add();

  CProcessor* m_processors[kMaxProcessors] = {};
  BOOL m_loaded = FALSE;
  DWORD m_thermal = 0;
};

class CCoprocessor {
 public:
  CCoprocessor(BYTE family, BYTE model_stepping) : m_family(family), m_modelStepping(model_stepping) {}
  DWORD Detect();

 private:
  BYTE m_family;
  BYTE m_modelStepping;
  DWORD m_type = 0;
  bool m_detected = false;
};

// The serial text's six hexadecimal groups, with or without dashes.
bool ParseSerialGroups(const char* text, WORD words[6]);

HciStatus HciGetProcessorInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetProcessorCacheInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetCoprocessorInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetCpuThermalStatus(const HciRecordWindow& window, void* key);
