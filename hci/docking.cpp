/*
 * Determines whether a portable machine sits in a dock and serves the findings as a record of
 * fixed layout. Refresh asks the plug and play BIOS for the dock's id and serial number, then
 * interrupt 15h for a data block and two texts, and last settles on a product name. It does this
 * once and keeps the outcome, failure included, for as long as m_read stays set. FillRecord runs
 * Refresh first and then builds the record from the kept values. The BIOS writes its answers
 * through SelectorBuffer, which ties a 16-bit selector to the lifetime of the memory behind it.
 */
#include "docking.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "devnode.h"
#include "firmware_calls.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "security.h"
#include "utilities.h"
#include "wexpod_protocol.h"

using namespace quilbrax;

IMPLEMENT_DYNAMIC(DockingStation, CObject)

namespace {

constexpr WORD kDataDescriptor = 0x12;

struct DockingModel {
  DWORD id;
  const wchar_t* name;
  BYTE flag;
};

// The maker's docking products ("VRN0A10".."VRN0A21"); the one docking
// station has flag 1.
constexpr DockingModel kDockingModelTable[12] = {
    {0x5A4E0A10, L"Varnel Expansion Unit", 0},         {0x5A4E0A11, L"Varnel Expansion Unit II", 0},
    {0x5A4E0A12, L"Varnel Media Expansion Unit", 0},   {0x5A4E0A13, L"Varnel Slim Expansion Unit", 0},
    {0x5A4E0A14, L"Varnel Expansion Base", 0},         {0x5A4E0A15, L"Varnel Expansion Base II", 0},
    {0x5A4E0A16, L"Varnel Mobile Expansion Base", 0},  {0x5A4E0A17, L"Varnel Advanced Expansion Base", 0},
    {0x5A4E0A18, L"Varnel Port Replicator", 0},        {0x5A4E0A19, L"Varnel Advanced Port Replicator", 0},
    {0x5A4E0A20, L"Varnel Docking Station", 1},        {0x5A4E0A21, L"Varnel Network Expansion Base", 0},
};

// The bare pairs are offset and size: {166, 7} covers bytes 166 to 172 as one field.
constexpr HciField kDockFields[] = {
    HCI_FIELD(HciDockingStationInfo, state),      HCI_FIELD(HciDockingStationInfo, serial),
    HCI_FIELD(HciDockingStationInfo, text3),      HCI_FIELD(HciDockingStationInfo, product),
    HCI_FIELD(HciDockingStationInfo, model_flag), {162, 1},
    {163, 1},                                     {164, 1},
    {165, 1},                                     {166, 7},
    HCI_FIELD(HciDockingStationInfo, number),
};
constexpr HciRecordLayout kDockLayout{kDockFields, sizeof(HciDockingStationInfo)};

// Keeps the low byte of each character, which is enough for the plain ASCII names in the model
// table.
std::string Narrow(const wchar_t* wide) {
  std::string out;
  for (; *wide != 0; ++wide) out += static_cast<char>(*wide);
  return out;
}

// A buffer of this process the BIOS writes through a 16-bit data selector.
class SelectorBuffer {
 public:
  explicit SelectorBuffer(DWORD size) : bytes_(size, 0) {
    // The selector refers to this address, so bytes_ must not be resized while the object lives.
    request_.base = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(bytes_.data()));
    request_.limit = size;
    request_.type = kDataDescriptor;
    request_.size = 0;  // 16-bit
    request_.flags = 0;
    mapped_ = MapBiosBufferNt(&request_) != FALSE;
  }
  // Every selector is freed, whatever the call answered.
  ~SelectorBuffer() {
    // The destructor body runs before the members are destroyed, so the selector is gone before
    // its memory is.
    if (mapped_) UnmapBiosBufferNt(&request_);
  }
  bool mapped() const { return mapped_; }
  WORD selector() const { return request_.selector; }
  BYTE* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<BYTE> bytes_;
  SelectorRequest request_{};
  bool mapped_ = false;
};

// E844h with BL = the sub-function into the buffer.
bool CallDockFunction(SelectorBuffer& buffer, BYTE sub_function, WORD cx) {
  if (!buffer.mapped()) return false;
  BiosIntCallBlock in{}, out{};
  in.eax = 0xE844;
  in.ebx = sub_function;
  in.ecx = cx;
  in.esi = kDockCallerSignature;
  in.ds = buffer.selector();
  in.interrupt = 0x15;
  // Success takes three things: the call got through, AH is 0 and the carry flag is clear. An EAX
  // of 8600h, for example, fails on AH = 86h.
  return CallBiosInterrupt(&in, &out) && ((out.eax >> 8) & 0xFF) == 0 && (out.eflags & 1) == 0;
}

}  // namespace

std::string DockingStation::CutDockText(const BYTE* counted, std::size_t size, int sub_function) {
  if (size == 0) return {};
  // The first byte is a count and is held to 16 characters and to the buffer. With 18 bytes, a
  // count of 20 gives min(20, 16, 17) = 16.
  const std::size_t length = std::min<std::size_t>({counted[0], 16, size - 1});
  // Sub-function 3 yields text that starts at 'A', so digits end it: "AB12" is cut to "AB" there
  // but stays whole for sub-function 4. A space ends either one.
  const char low = sub_function == 3 ? 'A' : '0';
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(counted[1 + i]);
    if (c < low || c > 'z') break;
    text += c;
  }
  return text;
}

void DockingStation::ParseDockDate(const char* text, std::size_t size, uint16_t& year, uint8_t& month, uint8_t& day) {
  // The text need not be terminated inside its block.
  const std::string bounded(text, strnlen(text, size));
  // Parts that sscanf can't read stay 0, so an empty text comes out as year 2000, month 0, day 0.
  int m = 0, d = 0, y = 0;
  std::sscanf(bounded.c_str(), "%d/%d/%d", &m, &d, &y);
  // Two-digit years turn at 80: 79 becomes 2079, 80 becomes 1980, and 1998 is kept as it is.
  if (y < 80) y += 2000;
  else if (y < 100) y += 1900;
  year = static_cast<uint16_t>(y);
  month = static_cast<uint8_t>(m);
  day = static_cast<uint8_t>(d);
}

BOOL DockingStation::ReadPnpDockInfo(PnpDockInfo& info) {
  SelectorBuffer buffer(sizeof info);
  if (!buffer.mapped()) return FALSE;
  // Function 5 asks for the docking station information; the next two words are the far pointer to
  // the buffer, offset 0 and then its selector.
  PnpBiosCallFrame frame{{5, 0, buffer.selector(), 0}};
  if (!CallPnpBios(&frame)) return FALSE;
  std::memcpy(&info, buffer.data(), sizeof info);
  // The dock counts as present only if this second call answers too, even though info is already
  // filled.
  return ReadDockBiosBlock();
}

BOOL DockingStation::ReadDockBiosBlock() {
  SelectorBuffer buffer(sizeof m_block);
  if (!CallDockFunction(buffer, 2, 0)) return FALSE;
  std::memcpy(m_block, buffer.data(), sizeof m_block);
  return TRUE;
}

BOOL DockingStation::ReadDockText(int sub_function) {
  // Room for the count byte, the 16 characters that CutDockText accepts at most, and one spare
  // byte.
  SelectorBuffer buffer(18);
  if (!CallDockFunction(buffer, static_cast<BYTE>(sub_function), sub_function == 3 ? 0x0C : 0)) return FALSE;
  (sub_function == 3 ? m_text3 : m_text4) = CutDockText(buffer.data(), buffer.size(), sub_function);
  return TRUE;
}

std::string DockingStation::FindDeviceDescription(const std::string& id) {
  HKEY key = nullptr;
  const std::string path = "Enum\\BIOS\\*" + id;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::string found;
  char name[256];
  for (DWORD i = 0; found.empty() && RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    // The driver takes the path relative to Enum, with the instance key as its last part.
    const std::string node = "BIOS\\*" + id + "\\" + name;
    if (node.size() >= sizeof(DevnodeInfoRequest::device_id) || node.size() > 128) continue;
    DevnodeInfoRequest request{};
    std::memcpy(request.device_id, node.c_str(), node.size() + 1);
    DevnodeInfoBlock block;
    DWORD returned = 0;
    // The registry can keep instances of devices that are no longer there, so only one the driver
    // answers for may supply the description.
    if (!QueryDevnodeInfo(&request, &block, &returned)) continue;
    HKEY instance = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
    char text[256] = {};
    // One byte less than the zeroed array, so the text stays terminated even if the stored value
    // is not.
    DWORD size = sizeof text - 1, type = 0;
    if (RegQueryValueExA(instance, "DeviceDesc", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
        ERROR_SUCCESS)
      found.assign(text, strnlen(text, sizeof text));
    RegCloseKey(instance);
  }
  RegCloseKey(key);
  return found;
}

HciStatus DockingStation::Refresh() {
  if (m_read) return m_status;
  // Set before the work starts, so a machine without a dock isn't asked again on each request.
  m_read = 1;
  m_docked = 0;
  if (!IsPortableChassis()) return m_status = HCI_ERROR_NOT_PRESENT;
  m_text3.clear();
  m_text4.clear();
  m_info = {};
  m_docked = ReadPnpDockInfo(m_info);
  if (!m_docked) return m_status = HCI_ERROR_NOT_PRESENT;
  // The id bytes are joined with the first one highest, as in the model table: 5A 4E 0A 20 gives
  // 0x5A4E0A20. The upper half packs three letters of five bits each, 22, 18 and 14, which is
  // "VRN".
  const DWORD id = (DWORD{m_info.id[0]} << 24) | (DWORD{m_info.id[1]} << 16) | (DWORD{m_info.id[2]} << 8) | m_info.id[3];
  const std::string id_text = static_cast<LPCSTR>(FormatPnpId(id));
  // Both texts are optional; a failed read leaves the string empty as cleared above, and the dock
  // is still reported.
  ReadDockText(3);
  ReadDockText(4);
  if (PlatformValue() == kPlatform9x) m_product = FindDeviceDescription(id_text);
  if (m_text4.empty() && m_info.serial != 0) {
    // Unsigned: a serial number above 7FFFFFFFh is no negative number.
    char serial[16];
    // Padded to eight decimal digits: 1234 becomes "00001234". The largest value has ten digits
    // and still fits the array.
    std::snprintf(serial, sizeof serial, "%08lu", static_cast<unsigned long>(m_info.serial));
    m_text4 = serial;
  }
  m_model = -1;
  for (int i = 0; i < static_cast<int>(std::size(kDockingModelTable)); ++i)
    if (kDockingModelTable[i].id == id) {
      m_model = i;
      // The table name only fills in for a missing registry description, while m_model is recorded
      // either way because FillRecord takes the flag from it. An unknown model without a
      // description ends up with its id as the name.
      if (m_product.empty()) m_product = Narrow(kDockingModelTable[i].name);
    }
  if (m_product.empty()) m_product = id_text;
  return m_status = HCI_SUCCESS;
}

HciStatus DockingStation::FillRecord(const HciRecordWindow& window) {
  Refresh();
  if (!m_docked) {
    // The state byte is 1 on a machine that is not portable, 3 on an undocked portable and 2 when
    // docked. It is written only if the window starts at byte 0, and the call reports an error all
    // the same.
    if (window.offset == 0 && window.length >= 1) window.buffer[0] = IsPortableChassis() ? 3 : 1;
    return HCI_ERROR_NOT_PRESENT;
  }
  // The product name also takes a request that ends 80 or 20 bytes into it.
  if (window.offset == offsetof(HciDockingStationInfo, product) && (window.length == 80 || window.length == 20)) {
    std::memset(window.buffer, 0, window.length);
    // A name that fills the window gets no terminator: "Varnel Media Expansion Unit" has 27
    // characters and is cut to 20 in the short form.
    std::memcpy(window.buffer, m_product.data(), std::min<std::size_t>(m_product.size(), window.length));
    return HCI_SUCCESS;
  }
  HciDockingStationInfo r{};
  r.state = 2;
  std::memcpy(r.serial, m_text4.data(), std::min<std::size_t>(m_text4.size(), sizeof r.serial));
  std::memcpy(r.text3, m_text3.data(), std::min<std::size_t>(m_text3.size(), sizeof r.text3));
  // The product keeps its last byte as a terminator, while the serial number and text3 may fill
  // their fields completely.
  std::memcpy(r.product, m_product.data(), std::min<std::size_t>(m_product.size(), sizeof r.product - 1));
  r.model_flag = m_model >= 0 ? (kDockingModelTable[m_model].flag & 1) : 0;
  std::memset(r.fixed, 2, sizeof r.fixed);
  ParseDockDate(reinterpret_cast<const char*>(m_block + 12), sizeof m_block - 12, r.year, r.month, r.day);
  // The number is stored high byte first: 12h and 34h at offsets 10 and 11 give 1234h. The date
  // text follows directly at offset 12.
  r.number = static_cast<uint16_t>((m_block[10] << 8) | m_block[11]);
  return HciServeRecord(kDockLayout, window, &r);
}

HciStatus HciGetDockingStationInfo(const HciRecordWindow& window, void*) {
  CKavrimApp* app = KavrimAppIfRunning();
  DockingStation* dock = app != nullptr ? app->Object<DockingStation>(SLOT_DOCKING_STATION) : nullptr;
  if (dock == nullptr) return HCI_ERROR_NOT_PRESENT;
  return dock->FillRecord(window);
}
