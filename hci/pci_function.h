// The PCI functions (request classes 10, 11 and 12): one function's
// configuration header, named and with its address ranges, read through
// PciBiosAccess and kept for 60 seconds; class 11 walks to the next present
// function first.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"
#include "pci_bios.h"

#pragma pack(push, 1)
struct HciPciKey {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint32_t restart;  // class 11: search from 0/0/0
  uint32_t skip;     // class 11: pass over bridges and class 0000h
  uint8_t range_index;  // class 12
};

struct HciPciFunctionInfo {
  uint8_t address[3];  // bus, device, function
  uint16_t vendor_id;
  uint16_t device_id;
  uint8_t class_code[3];  // programming interface, subclass, base class
  char class_name[48];
  uint8_t revision;
  uint32_t decode_enables;  // command register AND 3
  uint8_t interrupt_line;
  uint8_t interrupt_pin;
  uint8_t max_latency;
  uint8_t min_grant;
  uint16_t subsystem_vendor_id;
  uint16_t subsystem_id;
  char pnp_id[8];
  char short_name[48];
  uint8_t physical_slot;
  char device_name[128];
  uint8_t zero[64];
};

struct HciPciAddressRange {
  uint8_t kind;  // 0 memory, 1 I/O, 2 expansion ROM
  uint32_t base;
  uint32_t size;
};

// One address range as the object keeps it.
struct PciRangeEntry {
  uint8_t kind;  // PciRangeKind
  uint32_t base;
  uint32_t size;
};

// A row of the class-name table.
struct PciClassNameRow {
  uint8_t interface_mask;
  uint8_t interface_value;
  uint8_t subclass;
  uint8_t base_class;
  uint16_t string_id;
};
#pragma pack(pop)
static_assert(sizeof(HciPciKey) == 12);
static_assert(offsetof(HciPciKey, restart) == 3 && offsetof(HciPciKey, skip) == 7);
static_assert(offsetof(HciPciKey, range_index) == 11);
static_assert(sizeof(HciPciFunctionInfo) == 320);
static_assert(offsetof(HciPciFunctionInfo, vendor_id) == 3 && offsetof(HciPciFunctionInfo, device_id) == 5);
static_assert(offsetof(HciPciFunctionInfo, class_code) == 7 && offsetof(HciPciFunctionInfo, class_name) == 10);
static_assert(offsetof(HciPciFunctionInfo, revision) == 58 && offsetof(HciPciFunctionInfo, decode_enables) == 59);
static_assert(offsetof(HciPciFunctionInfo, interrupt_line) == 63 && offsetof(HciPciFunctionInfo, interrupt_pin) == 64);
static_assert(offsetof(HciPciFunctionInfo, max_latency) == 65 && offsetof(HciPciFunctionInfo, min_grant) == 66);
static_assert(offsetof(HciPciFunctionInfo, subsystem_vendor_id) == 67);
static_assert(offsetof(HciPciFunctionInfo, subsystem_id) == 69 && offsetof(HciPciFunctionInfo, pnp_id) == 71);
static_assert(offsetof(HciPciFunctionInfo, short_name) == 79 && offsetof(HciPciFunctionInfo, physical_slot) == 127);
static_assert(offsetof(HciPciFunctionInfo, device_name) == 128 && offsetof(HciPciFunctionInfo, zero) == 256);
static_assert(sizeof(HciPciAddressRange) == 9);
static_assert(offsetof(HciPciAddressRange, base) == 1 && offsetof(HciPciAddressRange, size) == 5);
static_assert(sizeof(PciRangeEntry) == 9);
static_assert(sizeof(PciClassNameRow) == 6 && offsetof(PciClassNameRow, string_id) == 4);

inline constexpr uint8_t kPciRangeMemory = 0;
inline constexpr uint8_t kPciRangeIo = 1;
inline constexpr uint8_t kPciRangeRom = 4;

// The class name of a class code (base << 16 | sub << 8 | interface); "" when
// no row matches.
const char* PciClassName(uint32_t class_code);

HciStatus HciGetPciFunctionInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetNextPciFunctionInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetPciAddressRange(const HciRecordWindow& window, void* key);

class CPCIFunction : public CObject {
  DECLARE_DYNAMIC(CPCIFunction)

 public:
  BOOL Select(const HciPciKey& key);
  // Forgets the selection (the next request reads the function again).
  void Forget() { selected_ = 0; time_ = 0; }

  WORD GetVendorId() const { return Word(0x00); }
  WORD GetDeviceId() const { return Word(0x02); }
  DWORD GetClassCode() const;  // base << 16 | sub << 8 | interface
  const char* GetClassName() const { return PciClassName(GetClassCode()); }
  BYTE GetRevisionId() const { return header_[0x08]; }
  DWORD GetDecodeEnables() const { return Word(0x04) & 3u; }
  BYTE GetPhysicalSlot() const;
  WORD GetSubsystemVendorId() const { return static_cast<WORD>(subsystem_); }
  WORD GetSubsystemId() const { return static_cast<WORD>(subsystem_ >> 16); }
  void GetPnpId(char out[8]) const;
  CString GetDeviceName() const;
  BYTE GetInterruptLine() const;
  BYTE GetInterruptPin() const { return header_[0x3D]; }
  BYTE GetMaxLatency() const { return header_[0x3F]; }
  BYTE GetMinGrant() const { return header_[0x3E]; }
  // The expansion ROM register's size probe; 0 when it fails.
  DWORD GetRomSize();
  bool GetBaseAddress(int n, PciRangeEntry& range) const;
  bool GetAddressRange(int index, PciRangeEntry& range) const;
  int RangeCount() const { return static_cast<int>(ranges_.size()); }
  const PciAddress& Address() const { return address_; }

 private:
  WORD Word(int at) const { return static_cast<WORD>(header_[at] | (header_[at + 1] << 8)); }
  DWORD Dword(int at) const;
  bool IsIsaBridge() const { return Dword(0x09) == 0x00060100u; }
  bool IsIde() const { return header_[0x0B] == 0x01 && header_[0x0A] == 0x01; }
  bool IsDisplay() const { return header_[0x0B] == 0x03 && header_[0x0A] == 0x00; }
  void AddBar(int n);
  void BuildRangesType0();
  void BuildRangesBridge();

  DWORD selected_ = 0;
  BYTE header_[64] = {};
  DWORD subsystem_ = 0;  // subsystem id << 16 | subsystem vendor id
  std::vector<PciRangeEntry> ranges_;
  PciAddress address_{};
  DWORD time_ = 0;
  DWORD interval_ = 60;
};

CPCIFunction& ThePciFunction();
