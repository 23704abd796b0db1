/*
 * Answers a request for one network adapter by serving fields of a fixed record into the caller's
 * window. HciGetNetworkAdapterInfo picks the 9x or the NT filler by platform; each finds the
 * adapter by the key's index and hands HciServeFields a callback that produces one field by its
 * position in kFields. On 9x the data come from device nodes, the driver's registry key and a
 * lookup of the loaded driver; on NT from the registry, file versions and NDIS queries. The NT
 * search must run before ReadAdapterServiceInfo, which starts from names the search stored in
 * CNICDriverNT.
 */
#include "network_adapter.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devnode.h"
#include "mfc_string.h"
#include "firmware_calls.h"
#include "pci_function.h"
#include "platform_version.h"
#include "sit_table.h"
#include "utilities.h"

IMPLEMENT_DYNAMIC(CNICDriverNT, CObject)

namespace {

constexpr HciField kFields[] = {
    HCI_FIELD(HciNetworkAdapterInfo, resources),         HCI_FIELD(HciNetworkAdapterInfo, description),
    HCI_FIELD(HciNetworkAdapterInfo, slot),              HCI_FIELD(HciNetworkAdapterInfo, permanent_address),
    HCI_FIELD(HciNetworkAdapterInfo, current_address),   HCI_FIELD(HciNetworkAdapterInfo, board_mode),
    HCI_FIELD(HciNetworkAdapterInfo, link_speed),        HCI_FIELD(HciNetworkAdapterInfo, frames_sent),
    HCI_FIELD(HciNetworkAdapterInfo, bytes_sent),        HCI_FIELD(HciNetworkAdapterInfo, frames_received),
    HCI_FIELD(HciNetworkAdapterInfo, bytes_received),    HCI_FIELD(HciNetworkAdapterInfo, transmit_errors),
    HCI_FIELD(HciNetworkAdapterInfo, receive_errors),    HCI_FIELD(HciNetworkAdapterInfo, buffer_errors),
    HCI_FIELD(HciNetworkAdapterInfo, frame_errors),      HCI_FIELD(HciNetworkAdapterInfo, driver_file),
    HCI_FIELD(HciNetworkAdapterInfo, driver_major),      HCI_FIELD(HciNetworkAdapterInfo, driver_minor),
    HCI_FIELD(HciNetworkAdapterInfo, driver_description), HCI_FIELD(HciNetworkAdapterInfo, driver_size),
    HCI_FIELD(HciNetworkAdapterInfo, interface_kind),    HCI_FIELD(HciNetworkAdapterInfo, ndis_major),
    HCI_FIELD(HciNetworkAdapterInfo, ndis_minor),        HCI_FIELD(HciNetworkAdapterInfo, interface_description),
};
constexpr HciRecordLayout kLayout{kFields, sizeof(HciNetworkAdapterInfo)};
// The values are positions in kFields, so both lists must keep one order: slot stands third there
// and kSlot is 2 here. A field added to one list alone would shift the data of those after it.
enum Field : std::size_t {
  kResources, kDescription, kSlot, kPermanent, kCurrent, kBoardMode, kLinkSpeed, kFramesSent, kBytesSent,
  kFramesReceived, kBytesReceived, kTransmitErrors, kReceiveErrors, kBufferErrors, kFrameErrors, kDriverFile,
  kDriverMajor, kDriverMinor, kDriverDescription, kDriverSize, kInterfaceKind, kNdisMajor, kNdisMinor,
  kInterfaceDescription,
};

constexpr char kNetClassGuid[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr DWORD kStartedBit = 0x8;

// One HKLM key, read only; texts come back without what follows their zero,
// also when the registry kept none.
class Key {
 public:
  Key() = default;
  explicit Key(const std::string& path) { Open(HKEY_LOCAL_MACHINE, path); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { Close(); }

  // Drops the key held before, so one object can be opened again. On failure the comma expression
  // sets the handle back to null and yields false, which keeps IsOpen and Close right.
  bool Open(HKEY parent, const std::string& path) {
    Close();
    return RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &h_) == ERROR_SUCCESS || (h_ = nullptr, false);
  }
  // A closed parent makes this fail at once and leaves the key already held as it is.
  bool Open(const Key& parent, const std::string& path) { return parent.h_ != nullptr && Open(parent.h_, path); }
  void Close() {
    if (h_ != nullptr) RegCloseKey(h_);
    h_ = nullptr;
  }
  bool IsOpen() const { return h_ != nullptr; }

  // At most `room` - 1 characters.
  bool Text(LPCSTR name, std::string& out, DWORD room = 256) const {
    out.clear();
    if (h_ == nullptr) return false;
    // One byte more than the query may fill, all zero, so the text is always ended. A value larger
    // than `room` bytes fails with ERROR_MORE_DATA and gives false with an empty `out`, not a cut
    // text.
    std::vector<char> buffer(room + 1, 0);
    DWORD type = 0, size = room;
    if (RegQueryValueExA(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      return false;
    out.assign(buffer.data(), strnlen(buffer.data(), size < room ? size : room));
    // Reached when the registry kept no final zero: with a room of 81, a text of 81 characters is
    // cut to 80.
    if (out.size() >= room) out.resize(room - 1);
    return true;
  }
  // Checks the size but not the registry type, so any four-byte value is taken. On failure `out`
  // keeps what it had.
  bool Dword(LPCSTR name, DWORD& out) const {
    if (h_ == nullptr) return false;
    DWORD type = 0, size = sizeof out, value = 0;
    if (RegQueryValueExA(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        size != sizeof value)
      return false;
    out = value;
    return true;
  }
  bool Binary(LPCSTR name, std::vector<BYTE>& out) const {
    out.clear();
    if (h_ == nullptr) return false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(h_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return false;
    // The first query gave only the size. The value can change before the second one: if it grew,
    // the query fails and `out` is emptied; if it shrank, the last resize drops the unused tail.
    out.resize(size);
    if (RegQueryValueExA(h_, name, nullptr, &type, out.data(), &size) != ERROR_SUCCESS) return out.clear(), false;
    out.resize(size);
    return true;
  }
  bool Subkey(DWORD index, std::string& name) const {
    // Registry key names have at most 255 characters, so this holds any of them with its zero. The
    // end of the list and an error both give false, which ends the callers' loops.
    char buffer[256];
    DWORD size = sizeof buffer;
    if (h_ == nullptr || RegEnumKeyExA(h_, index, buffer, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return false;
    name.assign(buffer, size);
    return true;
  }
  bool HasSubkey(LPCSTR name) const {
    Key sub;
    return sub.Open(*this, name);
  }

 private:
  HKEY h_ = nullptr;
};

// Clears the whole field, then copies at most one character less than its size, so the last byte
// stays zero: a text of 80 characters in an 80-byte field loses its last one.
void PutText(std::span<uint8_t> out, const std::string& text) {
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), text.data(), text.size() < out.size() ? text.size() : out.size() - 1);
}

// Copies as many bytes as T has without looking at the field's size, so the type must match the
// field's width. That is why callers cast versions and speeds to uint16_t.
template <typename T>
void Put(std::span<uint8_t> out, T value) {
  std::memcpy(out.data(), &value, sizeof value);
}

bool SameTextNoCase(const std::string& a, const char* b) { return CString(a.c_str()).CompareNoCase(b) == 0; }

// The system board's own adapter, from the BIOS information table.
void BoardRule(uint32_t& mode, uint16_t& speed) {
  // Both stay 0 when the table lacks the item. Bits 4 to 6 of byte 57 give the mode: 0x25 masks to
  // 0x20 and gives 1, 0x4F masks to 0x40 and gives 5, other patterns give 0. Bits 1 and 2 of byte
  // 56 give the speed: 0x02 means 10, 0x04 means 100, both or neither 0.
  mode = 0;
  speed = 0;
  CSitTable sit;
  BYTE byte = 0;
  if (sit.GetItemByte(7, 57, &byte)) mode = (byte & 0x70) == 0x20 ? 1 : (byte & 0x70) == 0x40 ? 5 : 0;
  if (sit.GetItemByte(7, 56, &byte)) speed = (byte & 0x06) == 0x02 ? 10 : (byte & 0x06) == 0x04 ? 100 : 0;
}

// ---- Windows 9x --------------------------------------------------------------------

// "PortDriver", else "Driver", else "DeviceVxDs" of the driver key.
std::string GetDriverFileName9x(const Key& driver) {
  std::string name;
  // An empty value is passed over like a missing one, so the next name gets its turn. With a
  // closed key all three reads fail and the result is empty.
  for (LPCSTR value : {"PortDriver", "Driver", "DeviceVxDs"})
    if (driver.Text(value, name) && !name.empty()) return name;
  return {};
}

// The size the BIOS-services driver gives for the loaded driver of that
// file; 0 when it is not loaded or the driver cannot say.
DWORD FindDriverVxd(const std::string& file) {
  HANDLE driver = MainDriver();
  if (driver == nullptr || driver == INVALID_HANDLE_VALUE || file.empty()) return 0;
  quilbrax::FindVxdRequest request{};
  // At most 12 characters, the length of an 8.3 name with its dot; a shorter name is followed by
  // the zeros of the initialisation.
  std::memcpy(request.file_name, file.data(), file.size() < 12 ? file.size() : 12);
  quilbrax::FindVxdAnswer answer{};
  DWORD returned = 0;
  if (!DeviceIoControl(driver, quilbrax::QUILBRAX_FN_FIND_VXD, &request, sizeof request, &answer, sizeof answer,
                       &returned, nullptr) ||
      returned < sizeof answer)
    return 0;
  return answer.object_sizes;
}

// Taken once per process, as the list of addresses is.
void GetAdapterNetbiosAddress(uint32_t n, uint8_t address[6]) {
  static NicAddressList list{};
  static bool taken = false;
  if (!taken) {
    GetNicAddresses(&list);
    taken = true;
  }
  // Zeroed first, so an index past the list's count or past its ten entries answers six zero
  // bytes.
  std::memset(address, 0, 6);
  if (n < list.count && n < 10) std::memcpy(address, list.address[n], 6);
}

}  // namespace

HciStatus FillNetworkAdapterInfo9x(const HciRecordWindow& window, void* key) {
  HciNetworkAdapterKey k{};
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  // Copied out byte by byte, since a void pointer promises no alignment for the key's type.
  std::memcpy(&k, key, sizeof k);
  if (k.zero != 0) return HCI_ERROR_NOT_PRESENT;
  CDynConfig* config = nullptr;
  if (HciStatus s = GetDynConfig(&config); s != HCI_SUCCESS) return s;
  CDynConfigEnum* adapter = nullptr;
  // The index counts only started nodes of class "Net", because `counted` moves on after both
  // tests. With a started, a stopped and another started adapter, index 1 is the third node.
  for (int i = 0, counted = 0; i < config->GetCount() && adapter == nullptr; ++i) {
    CDynConfigEnum* node = config->GetNode(i);
    if (node == nullptr || (node->m_dwStatus & kStartedBit) == 0) continue;
    if (node->GetClass().CompareNoCase("Net") != 0) continue;
    if (static_cast<uint32_t>(counted++) == k.index) adapter = node;
  }
  if (adapter == nullptr) return HCI_ERROR_NOT_PRESENT;

  Key driver, ndis;
  const CString driver_key = adapter->GetDriverKey();
  // Without a driver key both keys stay closed; the reads from them then fail and their fields
  // answer empty texts, zeros and kInterfaceNone.
  if (!driver_key.IsEmpty() && driver.Open(HKEY_LOCAL_MACHINE, static_cast<LPCSTR>(driver_key))) ndis.Open(driver, "NDIS");
  DeviceResourceBlock block{};
  adapter->GetResources(&block, sizeof block);

  std::string file;
  // Flags apart from the values, because an empty name or a size of 0 is also a result and must
  // not cause the same lookup again for another field.
  bool file_read = false, version_read = false, size_read = false;
  VS_FIXEDFILEINFO version{};
  DWORD size = 0;
  auto driver_file = [&]() -> const std::string& {
    if (!file_read) file = GetDriverFileName9x(driver), file_read = true;
    return file;
  };
  auto driver_version = [&]() -> const VS_FIXEDFILEINFO& {
    // Several fields share one read of the version. Without a file name it keeps its zeros, and a
    // failed read sets it back to zeros, so major and minor answer 0.
    if (!version_read && !driver_file().empty() && !GetSystemFileVersion(driver_file().c_str(), &version)) version = {};
    version_read = true;
    return version;
  };
  return HciServeFields(kLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    // Every field starts as zeros, so a case that finds nothing can simply leave it.
    std::memset(out.data(), 0, out.size());
    switch (i) {
      case kResources: std::memcpy(out.data(), &block.resources, out.size()); break;
      case kDescription: {
        Key device(static_cast<LPCSTR>(adapter->GetEnumKey()));
        std::string text;
        device.Text("DeviceDesc", text);
        PutText(out, text);
        break;
      }
      // The same value the NT side gives when it finds no slot.
      case kSlot: out[0] = 255; break;
      // The index of the node walk is used for the address list as well, so the two orders have to
      // agree.
      case kCurrent: GetAdapterNetbiosAddress(k.index, out.data()); break;
      case kBoardMode:
      case kLinkSpeed: {
        uint32_t mode = 0;
        uint16_t speed = 0;
        // Only the first adapter can take the system board's values; the others answer 0 for mode
        // and speed.
        if (k.index == 0) BoardRule(mode, speed);
        if (i == kBoardMode) Put(out, mode);
        else Put(out, speed);
        break;
      }
      case kDriverFile: PutText(out, driver_file()); break;
      // The high word is the major and the low word the minor version: 0x0004000A gives 4 and 10.
      case kDriverMajor: Put(out, static_cast<uint16_t>(driver_version().dwFileVersionMS >> 16)); break;
      case kDriverMinor: Put(out, static_cast<uint16_t>(driver_version().dwFileVersionMS & 0xFFFF)); break;
      case kDriverDescription: {
        std::string text;
        driver.Text("DriverDesc", text);
        PutText(out, text);
        break;
      }
      case kDriverSize:
        if (!size_read) size = FindDriverVxd(driver_file()), size_read = true;
        Put(out, size);
        break;
      case kInterfaceKind: {
        // The order decides when several subkeys exist: a driver with both "NDIS" and "ODI" is
        // reported as NDIS.
        uint32_t kind = ndis.IsOpen()                ? kInterfaceNdis
                        : driver.HasSubkey("ODI") ? kInterfaceOdi
                        : driver.HasSubkey("IPX") ? kInterfaceIpx
                                                  : kInterfaceNone;
        Put(out, kind);
        break;
      }
      case kNdisMajor:
      case kNdisMinor: {
        DWORD value = 0;
        if (!ndis.Dword(i == kNdisMajor ? "MajorNdisVersion" : "MinorNdisVersion", value)) value = 0;
        Put(out, static_cast<uint16_t>(value));
        break;
      }
      case kInterfaceDescription:
        if (ndis.IsOpen()) PutText(out, kNdisInterfaceText);
        break;
      default: break;  // the addresses and counters Windows 9x does not give stay 0
    }
  });
}

// ---- Windows NT ----------------------------------------------------------------------

namespace {

// What the two NT searches hand to the later steps. device_name is the name NdisDevice opens;
// location or service leads to the slot. The NT 4 search leaves location empty, which sends the
// slot lookup to the service's parameters.
struct NtAdapter {
  std::string device_name;  // NetCfgInstanceId (NT 5) or ServiceName (NT 4)
  std::string description;
  std::string location;     // NT 5
  std::string service;      // the service whose Parameters give the slot
  DeviceResourceBlock resources{};
};

// Decodes only the first 213 bytes' kinds the record keeps, attributes 0.
void DecodeAdapterResources(const std::vector<BYTE>& list, DeviceResources& out) {
  DeviceResourceBlock block{};
  DecodeResourceList(list.data(), list.size(), block);
  out = {};
  const DeviceResources& in = block.resources;
  // The counts of `out` start at 0 and serve as write positions, so the kept entries stand without
  // gaps. The kMax limits bound the reads and with them the writes.
  for (int i = 0; i < in.memory_count && i < kMaxMemoryWindows; ++i) {
    out.memory_base[out.memory_count] = in.memory_base[i];
    out.memory_length[out.memory_count++] = in.memory_length[i];
  }
  for (int i = 0; i < in.io_count && i < kMaxIoRanges; ++i) {
    // Ranges are told apart by base alone and the first one wins: bases 0x300, 0x300, 0x320 leave
    // 0x300 with its first length, and 0x320. Interrupts are treated alike by number; memory
    // windows and DMA channels are copied with their repeats.
    bool listed = false;
    for (int j = 0; j < out.io_count; ++j) listed = listed || out.io_base[j] == in.io_base[i];
    if (listed) continue;
    out.io_base[out.io_count] = in.io_base[i];
    out.io_length[out.io_count++] = in.io_length[i];
  }
  for (int i = 0; i < in.irq_count && i < kMaxIrqs; ++i) {
    bool listed = false;
    for (int j = 0; j < out.irq_count; ++j) listed = listed || out.irq[j] == in.irq[i];
    if (!listed) out.irq[out.irq_count++] = in.irq[i];
  }
  for (int i = 0; i < in.dma_count && i < kMaxDmaChannels; ++i) out.dma[out.dma_count++] = in.dma[i];
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // characters above 127 can have.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The adapter of class instance n. Two adapters of one kind share a device
// key: the instance is the one whose "Driver" names this class instance.
bool FindNetworkAdapterNt5(uint32_t n, NtAdapter& adapter, CNICDriverNT& driver) {
  char path[160];
  // Class instances are subkeys named by four digits, so n = 7 opens "0007". The same form is
  // built again below to compare with an instance's "Driver" value.
  std::snprintf(path, sizeof path, "%s\\%s\\%s\\%04u", "SYSTEM\\CurrentControlSet", "Control\\Class", kNetClassGuid,
                n);
  Key cls(path);
  std::string matching;
  if (!cls.IsOpen() || !cls.Text("NetCfgInstanceId", adapter.device_name) ||
      !cls.Text("MatchingDeviceId", matching))
    return false;
  char driver_value[64];
  std::snprintf(driver_value, sizeof driver_value, "%s\\%04u", kNetClassGuid, n);
  // Splits the id at its first backslash: "pci\ven_1234&dev_5678" gives the enumerator "pci" and
  // the part "VEN_1234&DEV_5678". Without a backslash the enumerator is empty, no bus key matches
  // it and the search fails.
  const std::size_t slash = matching.find('\\');
  const std::string enumerator = slash == std::string::npos ? "" : matching.substr(0, slash);
  const std::string part = Upper(slash == std::string::npos ? matching : matching.substr(slash + 1));
  Key root(kNtEnumRoot), bus;
  std::string name;
  for (DWORD i = 0; root.Subkey(i, name) && !bus.IsOpen(); ++i)
    if (SameTextNoCase(name, enumerator.c_str())) bus.Open(root, name);
  if (!bus.IsOpen()) return false;
  for (DWORD d = 0; bus.Subkey(d, name); ++d) {
    // A part of the key name is enough, since device keys can go on after the matching id with
    // more detail. The comparison is case-sensitive, hence the upper-case `part`.
    if (name.find(part) == std::string::npos) continue;
    Key device;
    if (!device.Open(bus, name)) continue;
    std::string instance_name;
    for (DWORD i = 0; device.Subkey(i, instance_name); ++i) {
      Key instance;
      if (!instance.Open(device, instance_name)) break;
      std::string points_to;
      if (instance.Text("Driver", points_to) && !SameTextNoCase(points_to, driver_value)) continue;
      std::vector<BYTE> list;
      // ReadAllocConfig takes the full path, so it is put together again from the names walked. An
      // instance whose allocated resources cannot be read is passed over and the search goes on.
      if (!ReadAllocConfig((std::string(kNtEnumRoot) + "\\" + enumerator + "\\" + name + "\\" + instance_name).c_str(),
                           list))
        continue;
      DecodeAdapterResources(list, adapter.resources.resources);
      instance.Text("Service", adapter.service, 81);
      instance.Text("DeviceDesc", adapter.description, 129);
      instance.Text("LocationInformation", adapter.location);
      std::string mfg;
      instance.Text("Mfg", mfg, 81);
      std::strncpy(driver.m_szManufacturer, mfg.c_str(), 80);
      std::strncpy(driver.m_szServiceName, adapter.service.c_str(), 80);
      // The service name stands in for the product name on purpose: ReadAdapterServiceInfo opens
      // the Services key under m_szProductName.
      std::strncpy(driver.m_szProductName, adapter.service.c_str(), 80);
      std::strncpy(driver.m_szDriverDescription, adapter.description.c_str(), 80);
      return true;
    }
  }
  return false;
}

constexpr char kNetworkCards[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";

// 10 without the NetworkCards key or the n-th card whose driver reported
// its resources.
HciStatus FindNetworkAdapterNt4(uint32_t n, NtAdapter& adapter, CNICDriverNT& driver) {
  Key cards(kNetworkCards);
  if (!cards.IsOpen()) return HCI_ERROR_NOT_PRESENT;
  std::string name;
  uint32_t counted = 0;
  for (DWORD i = 0; cards.Subkey(i, name); ++i) {
    Key card;
    if (!card.Open(cards, name)) continue;
    std::string service, product, description, manufacturer;
    card.Text("ServiceName", service, 81);
    card.Text("ProductName", product, 81);
    card.Text("Description", description, 129);
    card.Text("Manufacturer", manufacturer, 81);
    // Both names are needed to find the resource list: the product names the key and the service
    // the value, so service "X1" is looked up as "\Device\X1.Raw".
    if (service.empty() || product.empty()) continue;
    Key map("HARDWARE\\RESOURCEMAP\\OtherDrivers\\" + product);
    std::vector<BYTE> list;
    if (!map.Binary(("\\Device\\" + service + ".Raw").c_str(), list)) continue;
    // Counted only after the list was read, so cards without one take no index: if the first of
    // three has none, index 0 is the second card.
    if (counted++ != n) continue;
    adapter.device_name = service;
    adapter.service = service;
    adapter.description = description;
    DecodeAdapterResources(list, adapter.resources.resources);
    std::strncpy(driver.m_szManufacturer, manufacturer.c_str(), 80);
    std::strncpy(driver.m_szProductName, product.c_str(), 80);
    std::strncpy(driver.m_szServiceName, service.c_str(), 80);
    return HCI_SUCCESS;
  }
  return HCI_ERROR_NOT_PRESENT;
}

bool GetDriverFileVersionNt(const std::string& file, VS_FIXEDFILEINFO& info) {
  char directory[MAX_PATH];
  UINT length = GetSystemDirectoryA(directory, sizeof directory);
  // GetSystemDirectoryA gives 0 on failure and the needed size when the buffer is too small, so
  // both ends are checked before the path is used.
  if (length == 0 || length >= sizeof directory || file.empty()) return false;
  std::string path = std::string(directory) + "\\Drivers\\" + file;
  return GetFileFixedVersion(path.c_str(), &info) != 0;
}

void ReadAdapterServiceInfo(bool nt5, CNICDriverNT& driver) {
  // The product name is the service key's name here: the card's own on NT 4, the service name put
  // there by the NT 5 search.
  Key service(std::string(kServicesKey) + driver.m_szProductName);
  std::string group, image;
  service.Text("Group", group, 81);
  service.Text("ImagePath", image, 256);
  // Keeps what follows the last backslash, so "System32\DRIVERS\abc.sys" becomes "abc.sys"; a path
  // without one is taken whole.
  const std::size_t slash = image.rfind('\\');
  const std::string file = slash == std::string::npos ? image : image.substr(slash + 1);
  std::strncpy(driver.m_szGroup, group.c_str(), 80);
  std::strncpy(driver.m_szDriverFile, file.c_str(), 80);
  VS_FIXEDFILEINFO info{};
  if (GetDriverFileVersionNt(file, info)) {
    // Only the low byte of each version word is kept: 0x00050001 gives 5 and 1, while a minor word
    // of 0x0101 gives 1.
    driver.m_wDriverMajor = static_cast<WORD>((info.dwFileVersionMS >> 16) & 0xFF);
    driver.m_wDriverMinor = static_cast<WORD>(info.dwFileVersionMS & 0xFF);
  }
  // NT 4 keeps the driver's description under the maker's software key. On NT 5 the search has
  // already stored the device's description, which must not be overwritten here.
  if (!nt5) {
    Key product(std::string("SOFTWARE\\") + driver.m_szManufacturer + "\\" + driver.m_szProductName +
                "\\CurrentVersion");
    std::string description;
    product.Text("Description", description, 81);
    std::strncpy(driver.m_szDriverDescription, description.c_str(), 80);
  }
  // The group is looked up as a service of that name for its display name. An empty group would
  // open the Services key itself.
  if (!group.empty()) {
    Key named(kServicesKey + group);
    std::string display;
    named.Text("DisplayName", display, 81);
    std::strncpy(driver.m_szGroupDisplayName, display.c_str(), 80);
  }
  // The version of NDIS.SYS itself is reported as the NDIS version; when it cannot be read the
  // fields keep the constructor's zeros.
  if (GetDriverFileVersionNt("NDIS.SYS", info)) {
    driver.m_wNdisMajor = static_cast<WORD>((info.dwFileVersionMS >> 16) & 0xFF);
    driver.m_wNdisMinor = static_cast<WORD>(info.dwFileVersionMS & 0xFF);
  }
}

// The adapter's NDIS device for the request, defined as a DOS device when it
// has no DOS name yet, and removed again afterwards.
class NdisDevice {
 public:
  // Each early return leaves the handle invalid, so later queries fail and the statistics answer
  // 0.
  explicit NdisDevice(const std::string& name) {
    // A name is one path element; anything else is not a device of ours.
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) return;
    char target[512];
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) {
      // Only "file not found" means that the name is free to define; after another error nothing
      // is defined or opened.
      if (GetLastError() != ERROR_FILE_NOT_FOUND) return;
      const std::string device = "\\Device\\" + name;
      // The raw flag is needed because the target is an NT object path, not a DOS one. defined_ is
      // set only after success, so the destructor removes nothing that was there before.
      if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name.c_str(), device.c_str())) return;
      defined_ = name;
      target_ = device;
    }
    // Access 0 asks for neither reading nor writing, which is enough to send a control request.
    handle_ = CreateFileA(("\\\\.\\" + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr);
  }
  NdisDevice(const NdisDevice&) = delete;
  NdisDevice& operator=(const NdisDevice&) = delete;
  ~NdisDevice() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    // The exact match removes only the definition made here, also when another one was since made
    // for the same name.
    if (!defined_.empty())
      DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, defined_.c_str(),
                       target_.c_str());
  }

  // A 4-byte statistic; 0 when it cannot be read.
  uint32_t QueryNdisOid(uint32_t oid) const {
    uint32_t value = 0;
    return Query(oid, &value, sizeof value) ? value : 0;
  }
  // An address OID answers six bytes.
  bool QueryAddress(uint32_t oid, uint8_t address[6]) const {
    uint8_t answer[6] = {};
    if (!Query(oid, answer, sizeof answer)) return false;
    std::memcpy(address, answer, 6);
    return true;
  }

 private:
  bool Query(uint32_t oid, void* out, DWORD size) const {
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    // An answer of another length counts as a failure, so a partly filled value is never used.
    return DeviceIoControl(handle_, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, out, size, &returned, nullptr) &&
           returned == size;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string defined_, target_;
};

bool IsZero(const uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

struct Counter {
  Field field;
  std::vector<uint32_t> oids;
};
// A counter is the sum of its OIDs, and one the driver does not answer adds 0. Some OIDs stand in
// several rows, such as 0x01020101 in receive and frame errors, so the counters overlap and must
// not be added up.
const Counter kCounters[] = {
    {kFramesSent, {0x00020101}},
    {kBytesSent, {0x00020201, 0x00020203, 0x00020205}},
    {kFramesReceived, {0x00020102}},
    {kBytesReceived, {0x00020207, 0x00020209, 0x0002020B}},
    {kTransmitErrors, {0x00020103, 0x01020102, 0x01020103, 0x01020204}},
    {kReceiveErrors, {0x00020104, 0x01020101, 0x01020203}},
    {kBufferErrors, {0x00020105, 0x01020203, 0x01020204}},
    {kFrameErrors, {0x0002020D, 0x01020101, 0x01020102, 0x01020103}},
};

// The maker's board that swaps slots 6 and 7: its EISA id "VRN" product 010h.
bool IsSlot67SwappedBoard() {
  Key adapter("hardware\\description\\system\\eisaadapter\\0");
  std::vector<BYTE> data;
  // The id takes bytes 40 to 43, so at least 44 are needed.
  if (!adapter.Binary("Configuration Data", data) || data.size() < 44) return false;
  uint32_t id = 0;
  std::memcpy(&id, data.data() + 40, sizeof id);
  // The id's bytes in memory are 5A 4E 01 0x: the first two pack V, R and N in five bits each, the
  // rest is product 010h and a last digit x. The mask drops that digit, so any revision matches.
  return data[32] == 0 && (id & 0xF0FFFFFFu) == 0x00014E5Au;
}

}  // namespace

uint32_t InterfaceKindOfGroup(const char* group) {
  static const char* const kGroups[] = {"IPX", "ODI", "NDIS", "Packet Driver", "LANtastic", "UNIX", "Appletalk",
                                        "IBM Lan Support Program", "LLC", "Netbios", "Pathworks (DLL)"};
  if (group == nullptr || group[0] == 0) return kInterfaceNone;
  // The position is added to kInterfaceIpx, so the interface constants must run on in this order:
  // "NDIS" at index 2 gives kInterfaceIpx + 2. The comparison is case-sensitive, and an unlisted
  // name gives kInterfaceOther.
  for (std::size_t i = 0; i < std::size(kGroups); ++i)
    if (std::strcmp(group, kGroups[i]) == 0) return static_cast<uint32_t>(kInterfaceIpx + i);
  return kInterfaceOther;
}

int GetPciSlotNumber(int bus, int device, BYTE* slot) {
  // Returns 1 for a refused argument or a failed request and 0 on success; `slot` is written only
  // on success, so callers set their own fallback.
  if (slot == nullptr || bus < 0 || bus > 255 || device < 0 || device > 31) return 1;
  HciPciKey key{};
  key.bus = static_cast<uint8_t>(bus);
  key.device = static_cast<uint8_t>(device);
  BYTE answer = 0;
  // Takes a single byte of the PCI function's record, with the key's remaining parts left at zero.
  HciRecordWindow window{&answer, 127, 1};
  if (HciGetPciFunctionInfo(window, &key) != HCI_SUCCESS) return 1;
  *slot = answer;
  return 0;
}

BYTE GetServiceSlotNumber(LPCSTR service) {
  if (service == nullptr || service[0] == 0) return 255;
  Key parameters(std::string(kServicesKey) + service + "\\Parameters");
  DWORD value = 0;
  if (!parameters.Dword("SlotNumber", value)) return 255;
  BYTE slot = static_cast<BYTE>(value);
  // The swap comes before the PCI lookup, so there the swapped number is the one used as the
  // device number.
  if (IsSlot67SwappedBoard()) slot = slot == 6 ? 7 : slot == 7 ? 6 : slot;
  DWORD bus_type = 0;
  // For bus type 5, PCI, SlotNumber is a device number and has to be turned into the physical
  // slot. A number above 31 or a failed lookup gives 255.
  if (parameters.Dword("BusType", bus_type) && bus_type == 5) {
    DWORD bus = 0;
    if (!parameters.Dword("BusNumber", bus)) bus = 0;
    BYTE physical = 255;
    slot = GetPciSlotNumber(static_cast<int>(bus), slot, &physical) == 0 ? physical : 255;
  }
  return slot;
}

// The zeros matter beyond the defaults: the searches copy with strncpy and a limit of 80, which
// writes no ending zero when the text has 80 characters or more.
CNICDriverNT::CNICDriverNT() {
  std::memset(m_szManufacturer, 0, sizeof m_szManufacturer);
  std::memset(m_szProductName, 0, sizeof m_szProductName);
  std::memset(m_szServiceName, 0, sizeof m_szServiceName);
  std::memset(m_szDriverFile, 0, sizeof m_szDriverFile);
  std::memset(m_szDriverDescription, 0, sizeof m_szDriverDescription);
  m_wDriverMajor = m_wDriverMinor = 0;
  m_dwDriverSize = 0;
  std::memset(m_szGroup, 0, sizeof m_szGroup);
  std::memset(m_szGroupDisplayName, 0, sizeof m_szGroupDisplayName);
  m_wNdisMajor = m_wNdisMinor = 0;
}

HciStatus FillNetworkAdapterInfoNt(const HciRecordWindow& window, void* key) {
  HciNetworkAdapterKey k{};
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  std::memcpy(&k, key, sizeof k);
  if (k.zero != 0) return HCI_ERROR_INVALID_REQUEST;
  const bool nt5 = PlatformVersion().dwMajorVersion >= 5;
  NtAdapter adapter;
  CNICDriverNT driver;
  if (nt5) {
    if (!FindNetworkAdapterNt5(k.index, adapter, driver)) return HCI_ERROR_NOT_PRESENT;
  } else if (HciStatus s = FindNetworkAdapterNt4(k.index, adapter, driver); s != HCI_SUCCESS) {
    return s;
  }
  // The statistics only for a request that reaches them.
  const uint64_t end = static_cast<uint64_t>(window.offset) + window.length;
  // An empty name makes the constructor return early, so no DOS name is defined and no device
  // opened for the other requests.
  const NdisDevice ndis(window.offset <= 416 && end >= 342 ? adapter.device_name : std::string());

  BYTE slot = 255;
  int bus = 0, device = 0;
  const std::size_t pci = adapter.location.find("PCI");
  // A location such as "PCI bus 0, device 11, function 0" gives bus 0 and device 11. One that
  // names PCI in another form keeps 255; only one without "PCI" falls back to the service's
  // parameters.
  if (pci != std::string::npos && std::sscanf(adapter.location.c_str() + pci, "PCI bus %d, device %d", &bus, &device) == 2) {
    if (GetPciSlotNumber(bus, device, &slot) != 0) slot = 255;
  } else if (pci == std::string::npos) {
    slot = GetServiceSlotNumber(adapter.service.c_str());
  }
  ReadAdapterServiceInfo(nt5, driver);

  return HciServeFields(kLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    std::memset(out.data(), 0, out.size());
    for (const Counter& counter : kCounters) {
      if (counter.field != i) continue;
      // Summed in 64 bits, as several 32-bit counters can exceed 32 bits together.
      uint64_t sum = 0;
      for (uint32_t oid : counter.oids) sum += ndis.QueryNdisOid(oid);
      Put(out, sum);
      return;
    }
    switch (i) {
      case kResources: std::memcpy(out.data(), &adapter.resources.resources, out.size()); break;
      case kDescription: PutText(out, adapter.description); break;
      case kSlot: out[0] = slot; break;
      case kPermanent:
      case kCurrent: {
        const uint32_t ethernet = i == kPermanent ? 0x01010101u : 0x01010102u;
        // Six zero bytes count as no answer. The second try turns 0x01010101 into 0x02010101, the
        // token ring counterpart of the Ethernet OID; if that fails too, the address stays zero.
        if (!ndis.QueryAddress(ethernet, out.data()) || IsZero(out.data(), 6))
          if (!ndis.QueryAddress(ethernet + 0x01000000u, out.data())) std::memset(out.data(), 0, 6);
        break;
      }
      case kBoardMode:
      case kLinkSpeed: {
        uint32_t mode = 0;
        uint16_t speed = 0;
        // Slot 0 stands for the system board, so only its adapter takes the mode from the BIOS
        // table.
        if (slot == 0) BoardRule(mode, speed);
        if (i == kBoardMode) Put(out, mode);
        else Put(out, static_cast<uint16_t>(ndis.QueryNdisOid(0x00010107) / 10000));
        break;
      }
      case kDriverFile: PutText(out, driver.m_szDriverFile); break;
      case kDriverMajor: Put(out, driver.m_wDriverMajor); break;
      case kDriverMinor: Put(out, driver.m_wDriverMinor); break;
      case kDriverDescription: PutText(out, driver.m_szDriverDescription); break;
      case kDriverSize: Put(out, driver.m_dwDriverSize); break;
      case kInterfaceKind: Put(out, InterfaceKindOfGroup(driver.m_szGroup)); break;
      case kNdisMajor: Put(out, driver.m_wNdisMajor); break;
      case kNdisMinor: Put(out, driver.m_wNdisMinor); break;
      case kInterfaceDescription: PutText(out, driver.m_szGroupDisplayName); break;
      default: break;
    }
  });
}

HciStatus HciGetNetworkAdapterInfo(const HciRecordWindow& window, void* key) {
  // Checked before the platform, so a missing key gets the same answer everywhere.
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  if (PlatformValue() == kPlatform9x) return FillNetworkAdapterInfo9x(window, key);
  if (PlatformValue() == kPlatformNt) return FillNetworkAdapterInfoNt(window, key);
  return HCI_ERROR_PLATFORM;
}
