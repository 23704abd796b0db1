// PCI configuration access for the PCI classes and the expansion slots: the
// main driver's own PCI request when it answers the presence query, else the
// PCI BIOS (INT 1Ah B1xxh) through the firmware call layer. Also the walk
// over the present functions and the IRQ routing table.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// The first three bytes of the PCI classes' key.
struct PciAddress {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
};
#pragma pack(pop)
static_assert(sizeof(PciAddress) == 3);

// The caller's routing buffer: in, its size; out, the size the table needs.
struct PciRoutingDescriptor {
  WORD size;
  BYTE* table;
};

inline constexpr BYTE kPciStatusDone = 0x00;
inline constexpr BYTE kPciStatusBufferTooSmall = 0x89;
inline constexpr BYTE kPciStatusWrongPlatform = 0x06;
inline constexpr BYTE kPciStatusFailed = 0xFF;
inline constexpr std::size_t kPciRoutingEntrySize = 16;

class PciBiosAccess {
 public:
  PciBiosAccess();
  virtual ~PciBiosAccess();
  PciBiosAccess(const PciBiosAccess&) = delete;
  PciBiosAccess& operator=(const PciBiosAccess&) = delete;

  BOOL IsPresent();
  BYTE ReadConfigByte(const PciAddress& address, BYTE reg, BYTE* value);
  BYTE ReadConfigWord(const PciAddress& address, BYTE reg, WORD* value);
  BYTE ReadConfigDword(const PciAddress& address, BYTE reg, DWORD* value);
  BYTE WriteConfigDword(const PciAddress& address, BYTE reg, DWORD value);
  BYTE ProbeConfigDword(const PciAddress& address, BYTE reg, DWORD value, DWORD* out);
  BYTE GetIrqRoutingTable(PciRoutingDescriptor& descriptor, WORD* bitmap);
  // 1 with the address rewritten to the function found, 0 when none is left.
  int FindNextFunction(PciAddress& address, DWORD restart, DWORD skip);
  bool IsValidAddress(const PciAddress& address) const;
  // False once the stepped address has left the bus range.
  bool NextAddress(PciAddress& address) const;
  bool NextPresentFunction(PciAddress& address);

  BYTE LastBus() const { return last_bus_; }
  bool DriverPath() const { return driver_path_ != 0; }
  // Forgets the presence answer (the main driver changed).
  void Forget() { probe_time_ = 0; present_ = 0; }

 private:
  BOOL Probe();
  BYTE Read(const PciAddress& address, BYTE reg, int width, DWORD* value);
  BYTE BiosWrite(const PciAddress& address, BYTE reg, DWORD value);
  BYTE RoutingDriver(PciRoutingDescriptor& descriptor, WORD* bitmap);
  BYTE RoutingBios(PciRoutingDescriptor& descriptor, WORD* bitmap);

  DWORD present_ = 0;
  DWORD driver_path_ = 0;
  BYTE mechanism_ = 0;
  BYTE minor_ = 0;
  BYTE major_ = 0;
  BYTE last_bus_ = 0;
  DWORD probe_time_ = 0;
  DWORD interval_ = 60;
};

// The process's one object.
PciBiosAccess& ThePciBios();

// The main driver's PCI request, inside the process-wide critical section;
// nonzero on success.
BOOL CallPciBiosDriver(const void* request, DWORD request_size, void* answer, DWORD answer_size);
