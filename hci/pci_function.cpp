/*
 * Serves records about one PCI function, and its address ranges, to callers who pass a key with
 * bus, device and function. An entry point checks that PCI access is present, copies the key and
 * has the shared function object select that address. Selecting reads the 64-byte configuration
 * header, works out the ranges and keeps both for a while, so a series of queries about one
 * function needs few hardware reads. The getters answer from that stored header, so a successful
 * selection must come first. Class codes become text through a table whose string ids index a
 * parallel list of names.
 */
#include "pci_function.h"

#include <algorithm>
#include <cstring>

#include "firmware_calls.h"
#include "utilities.h"

IMPLEMENT_DYNAMIC(CPCIFunction, CObject)

namespace {

// Given as the interrupt line of an ISA bridge in place of its register; on PCs 255 in that
// register stands for no connection.
constexpr BYTE kIsaBridgeLine = 255;
constexpr DWORD kDisplayRomBase = 0xC0000;
// Keeps the address bits of the expansion ROM register. Bit 0, the decode enable, and the reserved
// bits above it drop out.
constexpr DWORD kRomAddressMask = 0xFFFFF800u;
constexpr WORD kRomSignature = 0xAA55;
constexpr WORD kFirstClassString = 23;

// A class code matches a row when (interface AND mask) is the row's value
// and subclass and base class are equal; rows with mask 0 take any
// interface. Ended by a row whose string id is 0.
constexpr PciClassNameRow kPciClassNameTable[] = {
    {0xFF, 0x00, 0x00, 0x00, 23},
    {0xFF, 0x00, 0x01, 0x00, 24},
    {0xFF, 0x00, 0x00, 0x01, 25},
    {0x00, 0x00, 0x01, 0x01, 26},
    {0xFF, 0x00, 0x02, 0x01, 27},
    {0xFF, 0x00, 0x03, 0x01, 28},
    {0xFF, 0x00, 0x04, 0x01, 29},
    {0xFF, 0x00, 0x80, 0x01, 30},
    {0xFF, 0x00, 0x00, 0x02, 31},
    {0xFF, 0x00, 0x01, 0x02, 32},
    {0xFF, 0x00, 0x02, 0x02, 33},
    {0xFF, 0x00, 0x03, 0x02, 34},
    {0xFF, 0x00, 0x80, 0x02, 35},
    {0xFF, 0x00, 0x00, 0x03, 36},
    {0xFF, 0x01, 0x00, 0x03, 37},
    {0xFF, 0x00, 0x01, 0x03, 38},
    {0xFF, 0x00, 0x02, 0x03, 39},
    {0xFF, 0x00, 0x80, 0x03, 40},
    {0xFF, 0x00, 0x00, 0x04, 41},
    {0xFF, 0x00, 0x01, 0x04, 42},
    {0xFF, 0x00, 0x80, 0x04, 43},
    {0xFF, 0x00, 0x00, 0x05, 44},
    {0xFF, 0x00, 0x01, 0x05, 45},
    {0xFF, 0x00, 0x80, 0x05, 46},
    {0xFF, 0x00, 0x00, 0x06, 47},
    {0xFF, 0x00, 0x01, 0x06, 48},
    {0xFF, 0x00, 0x02, 0x06, 49},
    {0xFF, 0x00, 0x03, 0x06, 50},
    {0xFF, 0x00, 0x04, 0x06, 51},
    {0xFF, 0x01, 0x04, 0x06, 52},
    {0xFF, 0x00, 0x05, 0x06, 53},
    {0xFF, 0x00, 0x06, 0x06, 54},
    {0xFF, 0x00, 0x07, 0x06, 55},
    {0x00, 0x00, 0x08, 0x06, 56},
    {0xFF, 0x00, 0x80, 0x06, 57},
    {0xFF, 0x00, 0x00, 0x07, 58},
    {0xFF, 0x01, 0x00, 0x07, 59},
    {0xFF, 0x02, 0x00, 0x07, 60},
    {0xFF, 0x00, 0x01, 0x07, 61},
    {0xFF, 0x01, 0x01, 0x07, 62},
    {0xFF, 0x02, 0x01, 0x07, 63},
    {0xFF, 0x00, 0x02, 0x07, 64},
    {0xFF, 0x00, 0x80, 0x07, 65},
    {0xFF, 0x00, 0x00, 0x08, 66},
    {0xFF, 0x01, 0x00, 0x08, 67},
    {0xFF, 0x02, 0x00, 0x08, 68},
    {0xFF, 0x10, 0x00, 0x08, 69},
    {0xFF, 0x00, 0x01, 0x08, 70},
    {0xFF, 0x01, 0x01, 0x08, 71},
    {0xFF, 0x02, 0x01, 0x08, 72},
    {0xFF, 0x00, 0x02, 0x08, 73},
    {0xFF, 0x01, 0x02, 0x08, 74},
    {0xFF, 0x02, 0x02, 0x08, 75},
    {0xFF, 0x00, 0x03, 0x08, 76},
    {0xFF, 0x01, 0x03, 0x08, 77},
    {0xFF, 0x00, 0x04, 0x08, 78},
    {0xFF, 0x00, 0x80, 0x08, 79},
    {0xFF, 0x00, 0x00, 0x09, 80},
    {0xFF, 0x00, 0x01, 0x09, 81},
    {0xFF, 0x00, 0x02, 0x09, 82},
    {0xFF, 0x00, 0x03, 0x09, 83},
    {0x00, 0x00, 0x04, 0x09, 84},
    {0xFF, 0x00, 0x80, 0x09, 85},
    {0xFF, 0x00, 0x00, 0x0A, 86},
    {0xFF, 0x00, 0x80, 0x0A, 87},
    {0xFF, 0x00, 0x00, 0x0B, 88},
    {0xFF, 0x00, 0x01, 0x0B, 89},
    {0xFF, 0x00, 0x02, 0x0B, 90},
    {0xFF, 0x00, 0x10, 0x0B, 91},
    {0xFF, 0x00, 0x20, 0x0B, 92},
    {0xFF, 0x00, 0x40, 0x0B, 93},
    {0xFF, 0x00, 0x00, 0x0C, 94},
    {0xFF, 0x10, 0x00, 0x0C, 95},
    {0xFF, 0x00, 0x01, 0x0C, 96},
    {0xFF, 0x00, 0x02, 0x0C, 97},
    {0xFF, 0x00, 0x03, 0x0C, 98},
    {0xFF, 0x10, 0x03, 0x0C, 99},
    {0xFF, 0x80, 0x03, 0x0C, 100},
    {0xFF, 0x00, 0x04, 0x0C, 101},
    {0xFF, 0x00, 0x05, 0x0C, 102},
    {0xFF, 0x00, 0x00, 0x0D, 103},
    {0xFF, 0x00, 0x01, 0x0D, 104},
    {0xFF, 0x00, 0x10, 0x0D, 105},
    {0xFF, 0x00, 0x80, 0x0D, 106},
    {0x00, 0x00, 0x00, 0x0E, 107},
    {0xFF, 0x00, 0x01, 0x0F, 108},
    {0xFF, 0x00, 0x02, 0x0F, 109},
    {0xFF, 0x00, 0x03, 0x0F, 110},
    {0xFF, 0x00, 0x04, 0x0F, 111},
    {0xFF, 0x00, 0x00, 0x10, 112},
    {0xFF, 0x00, 0x10, 0x10, 113},
    {0xFF, 0x00, 0x80, 0x10, 114},
    {0xFF, 0x00, 0x00, 0x11, 115},
    {0xFF, 0x00, 0x80, 0x11, 116},
    {0, 0, 0, 0, 0},
};
// 94 rows with ids 23 to 116, plus the end row. A new row needs its text at the matching place in
// the list below; the two counts don't catch texts in the wrong order.
static_assert(std::size(kPciClassNameTable) == 95);

// The rows' texts by string id, from the first id on.
constexpr const char* kPciClassTexts[] = {
    "Unknown device",
    "VGA-compatible controller",
    "SCSI bus controller",
    "IDE controller",
    "Floppy disk controller",
    "IPI bus controller",
    "RAID Controller",
    "Other mass storage controller",
    "Ethernet controller",
    "Token Ring controller",
    "FDDI controller",
    "ATM Controller",
    "Other network controller",
    "VGA-compatible controller",
    "8514-compatible controller",
    "XGA controller",
    "3D controller",
    "Other display controller",
    "Video device",
    "Audio device",
    "Other multimedia device",
    "RAM",
    "FLASH",
    "Other memory controller",
    "Host bridge",
    "ISA bridge",
    "EISA bridge",
    "MCA bridge",
    "PCI-to-PCI bridge",
    "Subtractive Decode PCI-to-PCI bridge",
    "PCMCIA bridge",
    "NuBus bridge",
    "CardBus bridge",
    "RACEway bridge",
    "Other bridge device",
    "Generic XT-compatible serial controller",
    "16450-compatible serial controller",
    "16550-compatible serial controller",
    "Parallel port",
    "Bidirectional parallel port",
    "ECP 1.X compliant parallel port",
    "Multiport serial controller",
    "Other communications device",
    "Generic 8259 PIC",
    "ISA PIC",
    "EISA PIC",
    "I/O APIC interrupt controller",
    "Generic 8237 DMA controller",
    "ISA DMA controller",
    "EISA DMA controller",
    "Generic 8254 system timer",
    "ISA system timer",
    "EISA system timers",
    "Generic RTC controller",
    "ISA RTC controller",
    "Generic PCI Hot-Plug controller",
    "Other system peripheral",
    "Keyboard controller",
    "Digitizer",
    "Mouse controller",
    "Scanner controller",
    "Gameport controller",
    "Other input controller",
    "Generic docking station",
    "Other docking station",
    "386",
    "486",
    "Pentium",
    "Alpha",
    "PowerPC",
    "Co-processor",
    "IEEE 1394 (FireWire)",
    "IEEE 1394 (OpenHCI)",
    "ACCESS.bus",
    "SSA",
    "USB (Universal Host Controller Interface)",
    "USB (Open Host Controller Interface)",
    "USB",
    "Fibre Channel",
    "SMBus",
    "iRDA compatible controller",
    "Consumer IR controller",
    "RF controller",
    "Other wireless controller",
    "Intelligent I/O Architecture controller",
    "Satellite communication controller (TV)",
    "Satellite communication controller (audio)",
    "Satellite communication controller (voice)",
    "Satellite communication controller (data)",
    "Network and computing en/decryption controller",
    "Entertainment en/decryption controller",
    "Other en/decryption controller",
    "DPIO controller",
    "Other data acquisition / signal processing controller",
};
// The last id, 116, lands on index 116 - 23 = 93, the final text. This count and the row count
// must change together, or the lookup could read beyond the list.
static_assert(std::size(kPciClassTexts) == 94);

// Zeroes the whole field first and copies at most N - 1 characters, so the result is terminated
// and has no stale bytes after the text. A text too long for the field is cut. The text must not
// be null.
template <std::size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

// Drops back to 0 when the 32-bit millisecond counter wraps after about 49.7 days. It is also 0
// during the first second after a start, which Select has to allow for.
DWORD NowSeconds() { return GetTickCount() / 1000; }

// The position here is the index that ServeFunction's callback receives, and the callback then
// picks its case by the field's offset. A new field needs a row here and a case there; without the
// case it goes out as zeros.
constexpr HciField kFunctionFields[] = {
    HCI_FIELD(HciPciFunctionInfo, address),        HCI_FIELD(HciPciFunctionInfo, vendor_id),
    HCI_FIELD(HciPciFunctionInfo, device_id),      HCI_FIELD(HciPciFunctionInfo, class_code),
    HCI_FIELD(HciPciFunctionInfo, class_name),     HCI_FIELD(HciPciFunctionInfo, revision),
    HCI_FIELD(HciPciFunctionInfo, decode_enables), HCI_FIELD(HciPciFunctionInfo, interrupt_line),
    HCI_FIELD(HciPciFunctionInfo, interrupt_pin),  HCI_FIELD(HciPciFunctionInfo, max_latency),
    HCI_FIELD(HciPciFunctionInfo, min_grant),      HCI_FIELD(HciPciFunctionInfo, subsystem_vendor_id),
    HCI_FIELD(HciPciFunctionInfo, subsystem_id),   HCI_FIELD(HciPciFunctionInfo, pnp_id),
    HCI_FIELD(HciPciFunctionInfo, short_name),     HCI_FIELD(HciPciFunctionInfo, physical_slot),
    HCI_FIELD(HciPciFunctionInfo, device_name),    HCI_FIELD(HciPciFunctionInfo, zero),
};
constexpr HciRecordLayout kFunctionLayout{kFunctionFields, sizeof(HciPciFunctionInfo)};

constexpr HciField kRangeFields[] = {
    HCI_FIELD(HciPciAddressRange, kind), HCI_FIELD(HciPciAddressRange, base), HCI_FIELD(HciPciAddressRange, size)};
constexpr HciRecordLayout kRangeLayout{kRangeFields, sizeof(HciPciAddressRange)};

// Copies the smaller of the two sizes, so a value wider than its field gives its low bytes on this
// little-endian platform. If the field is wider, the bytes beyond the value are left as they were.
template <class T>
void Put(std::span<uint8_t> out, T value) {
  std::memcpy(out.data(), &value, std::min(out.size(), sizeof value));
}

// Class 10 for the key's function, which the caller made sure of.
HciStatus ServeFunction(const HciRecordWindow& window, const HciPciKey& key) {
  CPCIFunction& f = ThePciFunction();
  // Must come before the getters, which read whatever header the shared object holds at that
  // moment.
  if (!f.Select(key)) return HCI_ERROR_NOT_PRESENT;
  CString name;
  bool named = false;
  // Looks the name up on first use and keeps it, because the short and the full name field both
  // want it and a request for neither should not pay for the search. The returned pointer stays
  // good because the string is assigned just once.
  auto device_name = [&]() -> const char* {
    if (!named) name = f.GetDeviceName(), named = true;
    return name;
  };
  return HciServeFields(kFunctionLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    const HciField& field = kFunctionFields[i];
    switch (field.offset) {
      case offsetof(HciPciFunctionInfo, address): {
        const uint8_t a[3] = {key.bus, key.device, key.function};
        std::memcpy(out.data(), a, 3);
        break;
      }
      case offsetof(HciPciFunctionInfo, vendor_id): Put(out, f.GetVendorId()); break;
      case offsetof(HciPciFunctionInfo, device_id): Put(out, f.GetDeviceId()); break;
      case offsetof(HciPciFunctionInfo, class_code): {
        // Goes out lowest byte first, in the order of the configuration header: 0x060400 becomes
        // 00 04 06, that is interface, subclass, base class.
        const DWORD c = f.GetClassCode();
        const uint8_t b[3] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)};
        std::memcpy(out.data(), b, 3);
        break;
      }
      case offsetof(HciPciFunctionInfo, class_name): {
        // A scratch record lends a buffer of the field's exact size. CopyText fills it to the end,
        // so no uninitialised stack bytes reach the caller.
        HciPciFunctionInfo r;
        CopyText(r.class_name, f.GetClassName());
        std::memcpy(out.data(), r.class_name, out.size());
        break;
      }
      case offsetof(HciPciFunctionInfo, revision): Put(out, f.GetRevisionId()); break;
      case offsetof(HciPciFunctionInfo, decode_enables): Put(out, f.GetDecodeEnables()); break;
      case offsetof(HciPciFunctionInfo, interrupt_line): Put(out, f.GetInterruptLine()); break;
      case offsetof(HciPciFunctionInfo, interrupt_pin): Put(out, f.GetInterruptPin()); break;
      case offsetof(HciPciFunctionInfo, max_latency): Put(out, f.GetMaxLatency()); break;
      case offsetof(HciPciFunctionInfo, min_grant): Put(out, f.GetMinGrant()); break;
      case offsetof(HciPciFunctionInfo, subsystem_vendor_id): Put(out, f.GetSubsystemVendorId()); break;
      case offsetof(HciPciFunctionInfo, subsystem_id): Put(out, f.GetSubsystemId()); break;
      // Written straight into the output, so the field has to offer the eight characters that
      // GetPnpId asks for.
      case offsetof(HciPciFunctionInfo, pnp_id): f.GetPnpId(reinterpret_cast<char*>(out.data())); break;
      case offsetof(HciPciFunctionInfo, short_name): {
        HciPciFunctionInfo r;
        CopyText(r.short_name, device_name());
        std::memcpy(out.data(), r.short_name, out.size());
        break;
      }
      case offsetof(HciPciFunctionInfo, physical_slot): Put(out, f.GetPhysicalSlot()); break;
      case offsetof(HciPciFunctionInfo, device_name): {
        HciPciFunctionInfo r;
        CopyText(r.device_name, device_name());
        std::memcpy(out.data(), r.device_name, out.size());
        break;
      }
      default: std::memset(out.data(), 0, out.size()); break;
    }
  });
}

// Copies byte by byte because the caller's pointer carries no promise of alignment.
HciPciKey ReadKey(const void* key) {
  HciPciKey k;
  std::memcpy(&k, key, sizeof k);
  return k;
}

}  // namespace

// Takes base class, subclass and interface from bits 16-23, 8-15 and 0-7. For example, 0x060401
// matches the row with id 52 and gives text 52 - 23 = 29, the subtractive decode bridge. 0x01018A
// matches the IDE row with id 26, since its mask of 0 ignores the interface. A code without a row
// gives an empty string, not null.
const char* PciClassName(uint32_t class_code) {
  const uint8_t interface = static_cast<uint8_t>(class_code);
  const uint8_t sub = static_cast<uint8_t>(class_code >> 8);
  const uint8_t base = static_cast<uint8_t>(class_code >> 16);
  for (const PciClassNameRow& row : kPciClassNameTable) {
    if (row.string_id == 0) break;
    if ((interface & row.interface_mask) == row.interface_value && row.subclass == sub && row.base_class == base)
      return kPciClassTexts[row.string_id - kFirstClassString];
  }
  return "";
}

// One object shared by the callers, so a reference obtained earlier describes the function
// selected last, not the one it was fetched for.
CPCIFunction& ThePciFunction() {
  static CPCIFunction function;
  return function;
}

// The offset must leave four bytes inside the header, so 0x3C is the highest usable one.
DWORD CPCIFunction::Dword(int at) const {
  DWORD v;
  std::memcpy(&v, header_ + at, 4);
  return v;
}

DWORD CPCIFunction::GetClassCode() const {
  return (DWORD{header_[0x0B]} << 16) | (DWORD{header_[0x0A]} << 8) | header_[0x09];
}

// Answers from the stored header when the same address was read less than interval_ seconds ago;
// otherwise it reads the header again and rebuilds the ranges. A change made to the device's
// registers in the meantime therefore shows up only after the interval.
BOOL CPCIFunction::Select(const HciPciKey& key) {
  const DWORD now = NowSeconds();
  if (time_ != 0 && address_.bus == key.bus && address_.device == key.device && address_.function == key.function &&
      now - time_ < interval_)
    return selected_;
  selected_ = 0;
  PciAddress address{key.bus, key.device, key.function};
  PciBiosAccess& pci = ThePciBios();
  if (!pci.IsValidAddress(address)) return FALSE;
  address_ = address;
  std::memset(header_, 0, sizeof header_);
  ranges_.clear();
  for (int i = 0; i < 16; ++i) {
    DWORD value = 0;
    if (pci.ReadConfigDword(address_, static_cast<BYTE>(4 * i), &value) != kPciStatusDone) {
      // Clears the time stamp so that a half-filled header can't pass for a stored answer; the
      // next call reads again.
      time_ = 0;
      return FALSE;
    }
    std::memcpy(header_ + 4 * i, &value, 4);
  }
  // Bit 7 of the header type flags a multifunction device and must go before comparing: 0x81 is a
  // bridge of type 1, 0x80 an ordinary function.
  const BYTE type = header_[0x0E] & 0x7F;
  // The subsystem ids sit at 2Ch in a function's header only: a PCI-to-PCI
  // bridge has its prefetchable window there and a CardBus bridge its I/O
  // window, and keeps the ids at 40h.
  subsystem_ = type == 0 ? Dword(0x2C) : 0;
  if (type == 2 && pci.ReadConfigDword(address_, 0x40, &subsystem_) != kPciStatusDone) subsystem_ = 0;
  // Needs the complete header, since the base registers are taken from it. ISA bridges and CardBus
  // bridges (type 2) match neither branch and keep the empty list.
  if (type == 0 && !IsIsaBridge()) BuildRangesType0();
  else if (type == 1) BuildRangesBridge();
  selected_ = 1;
  // Zero means that nothing is stored, so a read during second 0 is stamped 1 instead.
  time_ = now != 0 ? now : 1;
  return TRUE;
}

// Decodes one base register from the stored header. Bit 0 tells I/O from memory, and the flag bits
// are masked off: 0xE001 gives I/O base 0xE000, 0xFEBF0008 gives memory base 0xFEBF0000. The size
// stays 0 because the register isn't probed for it.
bool CPCIFunction::GetBaseAddress(int n, PciRangeEntry& range) const {
  if (n < 0 || n >= 6) return false;
  const DWORD bar = Dword(0x10 + 4 * n);
  const bool io = (bar & 1) != 0;
  range = {io ? kPciRangeIo : kPciRangeMemory, bar & (io ? 0xFFFFFFFCu : 0xFFFFFFF0u), 0};
  return true;
}

// Leaves out registers without an assigned address. Positions in the range list therefore don't
// correspond to register numbers.
void CPCIFunction::AddBar(int n) {
  PciRangeEntry range;
  if (GetBaseAddress(n, range) && range.base != 0) ranges_.push_back(range);
}

// Probes the ROM register with the address bits set and bit 0 clear, so the probe value doesn't
// enable decoding. The address bits that stick show the size as a two's complement: 0xFFFF0000
// gives 0x10000, 64 KB. A result of 0 stands for a failed probe as well as for no ROM.
DWORD CPCIFunction::GetRomSize() {
  DWORD probed = 0;
  if (ThePciBios().ProbeConfigDword(address_, 0x30, kRomAddressMask, &probed) != kPciStatusDone) return 0;
  probed &= kRomAddressMask;
  return probed != 0 ? (~probed + 1) : 0;
}

void CPCIFunction::BuildRangesType0() {
  const BYTE interface = header_[0x09];
  if (IsIde()) {
    // Interface bits 0x20 and 0x10 admit the first and second channel; bits 0x01 and 0x04 choose
    // between the channel's base registers and the fixed legacy ports. So 0x30 lists 1F0h, 3F6h,
    // 170h and 376h, while 0x35 lists registers 0 to 3. Register 4 is added in either case if it
    // is assigned.
    if (interface & 0x20) {
      if (interface & 0x01) {
        AddBar(0), AddBar(1);
      } else {
        ranges_.push_back({kPciRangeIo, 0x1F0, 8});
        ranges_.push_back({kPciRangeIo, 0x3F6, 1});
      }
    }
    if (interface & 0x10) {
      if (interface & 0x04) {
        AddBar(2), AddBar(3);
      } else {
        ranges_.push_back({kPciRangeIo, 0x170, 8});
        ranges_.push_back({kPciRangeIo, 0x376, 1});
      }
    }
    AddBar(4);
  } else {
    for (int n = 0; n < 6; ++n) AddBar(n);
    // Display adapters also answer at the fixed VGA addresses, which no base register reports:
    // memory A0000h-BFFFFh and ports 3B0h-3BBh and 3C0h-3DFh.
    if (IsDisplay()) {
      ranges_.push_back({kPciRangeMemory, 0xA0000, 0x20000});
      ranges_.push_back({kPciRangeIo, 0x3B0, 12});
      ranges_.push_back({kPciRangeIo, 0x3C0, 32});
    }
  }
  DWORD base = Dword(0x30) & kRomAddressMask;
  GetRomSize();  // the register goes back as it was
  // A display adapter without a ROM address is still looked up at C0000h, where PCs keep the video
  // BIOS. Other functions have nothing to look for and end here.
  if (base == 0) {
    if (!IsDisplay()) return;
    base = kDisplayRomBase;
  }
  BYTE head[8] = {};
  // The ROM range is listed only if memory at the base can be read and begins with the bytes 55h
  // AAh, so an assigned address alone isn't enough.
  if (ReadPhysicalMemory(base, sizeof head, head) != sizeof head) return;
  if (static_cast<WORD>(head[0] | (head[1] << 8)) != kRomSignature) return;
  // The third byte of a ROM image gives its length in 512-byte blocks: 80h means 128 * 512 = 65536
  // bytes.
  ranges_.push_back({kPciRangeRom, base, DWORD{head[2]} * 512});
}

// A bridge header has just two base registers; from 18h on it holds bus numbers and windows, which
// would be misread as addresses.
void CPCIFunction::BuildRangesBridge() { AddBar(0), AddBar(1); }

// The index counts listed ranges from 0, so a caller can step upward until this returns false.
bool CPCIFunction::GetAddressRange(int index, PciRangeEntry& range) const {
  if (index < 0 || index >= RangeCount()) return false;
  range = ranges_[static_cast<std::size_t>(index)];
  return true;
}

BYTE CPCIFunction::GetInterruptLine() const {
  if (IsIde() && (header_[0x09] & 0x20)) return (header_[0x09] & 0x01) ? 14 : 15;
  if (IsIsaBridge()) return kIsaBridgeLine;
  return header_[0x3C];
}

// Asks for the routing table twice: first with no buffer, where "too small" is the expected answer
// and brings the size needed, then with a buffer of that size. Gives 0 if either call turns out
// otherwise or no entry matches.
BYTE CPCIFunction::GetPhysicalSlot() const {
  PciBiosAccess& pci = ThePciBios();
  PciRoutingDescriptor probe{0, nullptr};
  WORD bitmap = 0;
  if (pci.GetIrqRoutingTable(probe, &bitmap) != kPciStatusBufferTooSmall) return 0;
  std::vector<BYTE> table(probe.size, 0);
  PciRoutingDescriptor descriptor{probe.size, table.data()};
  if (pci.GetIrqRoutingTable(descriptor, &bitmap) != kPciStatusDone) return 0;
  // Whole entries only, and never past what the table holds.
  const std::size_t size = std::min<std::size_t>(descriptor.size, table.size());
  // An entry holds the bus in byte 0, the device in the upper five bits of byte 1 and the slot in
  // byte 14. A second byte of 50h, for example, means device 10. The function number plays no
  // part, as the functions of a device share its slot.
  for (std::size_t at = 0; at + kPciRoutingEntrySize <= size; at += kPciRoutingEntrySize)
    if (table[at] == address_.bus && (table[at + 1] >> 3) == address_.device) return table[at + 14];
  return 0;
}

void CPCIFunction::GetPnpId(char out[8]) const {
  // The vendor id goes in the low word and the device id in the high word, the same arrangement as
  // the first dword of the configuration header.
  FormatEisaId((DWORD{GetDeviceId()} << 16) | GetVendorId(), out);
}

// Prefers the device description. If there is none or it is empty, the name is put together as
// vendor, comma and class text, or the class text alone for an unknown vendor.
CString CPCIFunction::GetDeviceName() const {
  CString text;
  if (GetPciDeviceDesc(address_.bus, address_.device, address_.function, GetVendorId(), GetDeviceId(), text) &&
      !text.IsEmpty())
    return text;
  CString name = GetPciVendorName(GetVendorId());
  if (!name.IsEmpty()) name += ", ";
  name += GetClassName();
  return name;
}

HciStatus HciGetPciFunctionInfo(const HciRecordWindow& window, void* key) {
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  if (!ThePciBios().IsPresent()) return HCI_ERROR_NOT_PRESENT;
  return ServeFunction(window, ReadKey(key));
}

// Steps from the caller's key to the next function and serves that one. Missing PCI access is
// reported here as not supported, whereas the other two queries report not present.
HciStatus HciGetNextPciFunctionInfo(const HciRecordWindow& window, void* key) {
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  PciBiosAccess& pci = ThePciBios();
  if (!pci.IsPresent()) return HCI_ERROR_NOT_SUPPORTED;
  HciPciKey k = ReadKey(key);
  PciAddress address{k.bus, k.device, k.function};
  if (!pci.FindNextFunction(address, k.restart, k.skip)) return HCI_ERROR_NO_MORE_FUNCTIONS;
  k.bus = address.bus, k.device = address.device, k.function = address.function;
  // Writes back just the three address bytes, leaving restart and skip as the caller set them.
  // This happens before serving, so the key has moved on even if serving then fails.
  std::memcpy(key, &k, 3);  // the key moves to the function found
  return ServeFunction(window, k);
}

HciStatus HciGetPciAddressRange(const HciRecordWindow& window, void* key) {
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  if (!ThePciBios().IsPresent()) return HCI_ERROR_NOT_PRESENT;
  const HciPciKey k = ReadKey(key);
  CPCIFunction& f = ThePciFunction();
  // Rebuilds the ranges if the stored ones are too old, so the list may change between two indexes
  // of one enumeration.
  if (!f.Select(k)) return HCI_ERROR_NOT_PRESENT;
  PciRangeEntry range;
  if (!f.GetAddressRange(k.range_index, range)) return HCI_ERROR_RANGE_INDEX;
  // ROM ranges are reported as kind 2; I/O and memory keep their own kind value. The size of a
  // range that came from a base register is 0.
  HciPciAddressRange r{static_cast<uint8_t>(range.kind == kPciRangeRom ? 2 : range.kind), range.base, range.size};
  return HciServeRecord(kRangeLayout, window, &r);
}
