/*
 * Serves the resources and description of one ISA board, picked by a two-number key. On Windows 9x
 * each request walks the registry's ISAPNP branch and asks the driver about each instance until
 * the wanted board is reached. On NT the first request fills a list kept for the process, from an
 * outside library or from the registry depending on the version, and later requests only search
 * it. Both ways end in Serve, which hands out the fields the window asks for. FreeIsaBoardList
 * empties the list, after which the next NT request loads it again.
 */
#include "isa_board.h"

#include <cstring>
#include <string>
#include <vector>

#include "devnode.h"
#include "mfc_string.h"
#include "platform_version.h"
#include "utilities.h"

namespace {

constexpr HciField kFields[] = {
    HCI_FIELD(HciIsaBoardInfo, resources.memory_count),      HCI_FIELD(HciIsaBoardInfo, resources.memory_base),
    HCI_FIELD(HciIsaBoardInfo, resources.memory_length),     HCI_FIELD(HciIsaBoardInfo, resources.memory_attributes),
    HCI_FIELD(HciIsaBoardInfo, resources.io_count),          HCI_FIELD(HciIsaBoardInfo, resources.io_base),
    HCI_FIELD(HciIsaBoardInfo, resources.io_length),         HCI_FIELD(HciIsaBoardInfo, resources.irq_count),
    HCI_FIELD(HciIsaBoardInfo, resources.irq),               HCI_FIELD(HciIsaBoardInfo, resources.irq_attributes),
    HCI_FIELD(HciIsaBoardInfo, resources.dma_count),         HCI_FIELD(HciIsaBoardInfo, resources.dma),
    HCI_FIELD(HciIsaBoardInfo, resources.dma_attributes),    HCI_FIELD(HciIsaBoardInfo, description),
};
constexpr HciRecordLayout kLayout{kFields, sizeof(HciIsaBoardInfo)};

// The field index passed back is a position in kFields, whose offset finds the bytes in the
// record. Index 13, for example, is the description at offset 213.
HciStatus Serve(const HciRecordWindow& window, const HciIsaBoardInfo& record) {
  return HciServeFields(kLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(&record) + kFields[i].offset, out.size());
  });
}

// At most 127 characters and the zero at the field's end.
void PutDescription(HciIsaBoardInfo& record, const CString& text) {
  std::memset(record.description, 0, sizeof record.description);
  const std::size_t n = static_cast<std::size_t>(text.GetLength());
  // A text of 127 characters is copied whole; one of 128 or more is cut to 127, which leaves the
  // cleared last byte as terminator.
  std::memcpy(record.description, static_cast<LPCSTR>(text), n < sizeof record.description ? n : sizeof record.description - 1);
}

// Answers null on failure; otherwise the caller has to close the key.
HKEY OpenKey(HKEY parent, LPCSTR path) {
  HKEY key = nullptr;
  return RegOpenKeyExA(parent, path, 0, KEY_READ, &key) == ERROR_SUCCESS ? key : nullptr;
}

// False at the end of the subkeys and on any other failure, so loops over it simply end. The
// returned size leaves out the terminator.
bool Subkey(HKEY key, DWORD index, std::string& name) {
  char buffer[256];
  DWORD size = sizeof buffer;
  if (RegEnumKeyExA(key, index, buffer, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return false;
  name.assign(buffer, size);
  return true;
}

CString DeviceDesc(HKEY instance) {
  CString text;
  DWORD type = 0;
  if (QueryRegistryValueText(instance, "DeviceDesc", &type, &text) != ERROR_SUCCESS) return CString();
  return text;
}

// ---- the Windows NT board list ----------------------------------------------------

struct IsaBoardEntry {
  // The pair a request's key must match exactly.
  DWORD k0, k1;
  HciIsaBoardInfo record;
};

struct BoardList {
  // Kept apart from the entries so that a machine without boards, whose list is empty, is not
  // searched again on each request.
  bool built = false;
  std::vector<IsaBoardEntry> entries;
};
BoardList& Boards() {
  static BoardList list;
  return list;
}

bool LoadIsaBoardsFromLibrary(std::vector<IsaBoardEntry>& entries) {
  HMODULE library = LoadLibraryA(kIsaLibraryName);
  if (library == nullptr) return false;
  auto request = reinterpret_cast<PFNCISAREQUEST>(reinterpret_cast<void*>(GetProcAddress(library, kCISARequest)));
  auto init = reinterpret_cast<PFNCISAINIT>(reinterpret_cast<void*>(GetProcAddress(library, kCISAInit)));
  // The library's initialisation has to succeed before the first request to it.
  if (request == nullptr || init == nullptr || init() != 0) {
    FreeLibrary(library);
    return false;
  }
  // Every slot of the range: a slot that answers nothing does not hide the
  // boards behind it.
  for (DWORD slot = 0; slot < kIsaSlotCount; ++slot) {
    for (DWORD function = 0; function < kIsaFunctionLimit; ++function) {
      const DWORD key[2] = {slot, function};
      IsaBoardEntry entry{slot, function, {}};
      // The first function that is refused ends its slot. If slot 3 answers functions 0 and 1 but
      // not 2, the list gains {3,0} and {3,1} and the walk goes on with slot 4.
      if (request(key, &entry.record) != 0) break;
      // The outside library wrote the record, so the terminator is set here and not taken for
      // granted.
      entry.record.description[sizeof entry.record.description - 1] = 0;
      entries.push_back(entry);
    }
  }
  // The entries are copies, so nothing in the list depends on the library once it is unloaded.
  FreeLibrary(library);
  return true;
}

bool LoadIsaPnpBoardsNt5(std::vector<IsaBoardEntry>& entries) {
  const std::string root = std::string(kNtEnumRoot) + "\\ISAPNP";
  HKEY isapnp = OpenKey(HKEY_LOCAL_MACHINE, root.c_str());
  if (isapnp == nullptr) return false;
  std::string device_name;
  // Counts only device keys that could be opened, so it can fall behind the enumeration index d.
  DWORD k1 = 0;
  for (DWORD d = 0; Subkey(isapnp, d, device_name); ++d) {
    HKEY device = OpenKey(isapnp, device_name.c_str());
    if (device == nullptr) continue;
    std::string instance_name;
    for (DWORD k0 = 0; Subkey(device, k0, instance_name); ++k0) {
      std::vector<BYTE> list;
      // An instance without an allocation is left out but still uses up its index. If instance 0
      // of the second opened device has none, that device's first entry is {1,1}.
      if (!ReadAllocConfig((root + "\\" + device_name + "\\" + instance_name).c_str(), list)) continue;
      IsaBoardEntry entry{k0, k1, {}};
      DecodeIsaResources(list.data(), list.size(), entry.record.resources);
      if (HKEY instance = OpenKey(device, instance_name.c_str())) {
        PutDescription(entry.record, DeviceDesc(instance));
        RegCloseKey(instance);
      }
      entries.push_back(entry);
    }
    RegCloseKey(device);
    ++k1;
  }
  RegCloseKey(isapnp);
  return true;
}

bool LoadIsaBoardList() {
  BoardList& list = Boards();
  // Filled apart from the shared list, so a failed load leaves that list unbuilt and the next
  // request tries again.
  std::vector<IsaBoardEntry> entries;
  const bool built = PlatformVersion().dwMajorVersion >= 5 ? LoadIsaPnpBoardsNt5(entries) : LoadIsaBoardsFromLibrary(entries);
  if (!built) return false;
  list.entries = std::move(entries);
  list.built = true;
  return true;
}

}  // namespace

void DecodeIsaResources(const uint8_t* data, size_t size, DeviceResources& out) {
  // Cleared first, so short or null data gives zero counts and data cut off midway keeps what was
  // decoded before the cut. The DMA attributes are not set below and stay zero.
  out = {};
  uint32_t lists = 0;
  if (data == nullptr || size < sizeof lists) return;
  std::memcpy(&lists, data, sizeof lists);
  size_t at = sizeof lists;
  for (uint32_t l = 0; l < lists; ++l) {
    NtFullResourceHeader header;
    // The offset never exceeds size, so the subtraction cannot wrap, however large the counts in
    // the data are.
    if (size - at < sizeof header) return;
    std::memcpy(&header, data + at, sizeof header);
    at += sizeof header;
    for (uint32_t p = 0; p < header.partial_count; ++p) {
      NtPartialResource r;
      if (size - at < sizeof r) return;
      std::memcpy(&r, data + at, sizeof r);
      at += sizeof r;
      switch (r.type) {
        case NT_RES_MEMORY:
          // Once an array is full, further descriptors of its type are dropped; the break leaves
          // only the switch, so other types are still decoded.
          if (out.memory_count >= kMaxMemoryWindows) break;
          // Base, length and attributes share one index, so the count may grow only with the last
          // of them. Flags 0x4 give attributes 0x5 (writable and prefetchable), flags 0x1 give 0.
          out.memory_base[out.memory_count] = r.u0;
          out.memory_length[out.memory_count] = r.u2;
          // Not read-only: writable; prefetchable.
          out.memory_attributes[out.memory_count++] =
              static_cast<uint16_t>(((r.flags & 0x1) == 0 ? 0x1 : 0) | ((r.flags & 0x4) != 0 ? 0x4 : 0));
          break;
        case NT_RES_PORT:
          if (out.io_count >= kMaxIoRanges) break;
          out.io_base[out.io_count] = static_cast<uint16_t>(r.u0);
          out.io_length[out.io_count++] = static_cast<uint16_t>(r.u2);
          break;
        case NT_RES_INTERRUPT:
          if (out.irq_count >= kMaxIrqs) break;
          // A shared interrupt with flags 0 gets attributes 0x3, an unshared latched one 0.
          out.irq[out.irq_count] = static_cast<uint8_t>(r.u1);
          // Shared; level-sensitive (not latched).
          out.irq_attributes[out.irq_count++] =
              static_cast<uint8_t>((r.share == kNtShareShared ? 0x1 : 0) | ((r.flags & 0x1) == 0 ? 0x2 : 0));
          break;
        case NT_RES_DMA:
          if (out.dma_count >= kMaxDmaChannels) break;
          out.dma[out.dma_count++] = static_cast<uint8_t>(r.u0);
          break;
        default:
          break;
      }
    }
  }
}

void FreeIsaBoardList() {
  // Entries and flag go together: with the flag left set, later requests would find an empty list
  // and report each board as not present.
  Boards().entries.clear();
  Boards().built = false;
}

HciStatus FillIsaBoardInfo9x(const HciRecordWindow& window, void* key) {
  HciIsaBoardKey k{};
  // Copied out because the caller's pointer need not be aligned; it must point at eight readable
  // bytes.
  std::memcpy(&k, key, sizeof k);
  if (k.k0 > 15 || k.k1 != 0) return HCI_ERROR_INVALID_REQUEST;
  HKEY isapnp = OpenKey(HKEY_LOCAL_MACHINE, "Enum\\ISAPNP");
  if (isapnp == nullptr) return HCI_ERROR_NOT_PRESENT;
  HciIsaBoardInfo record{};
  bool found = false;
  DWORD counted = 0;
  std::string device_name, instance_name;
  for (DWORD d = 0; !found && Subkey(isapnp, d, device_name); ++d) {
    // This key stands for the bus's read port, not for a board, and must not take up an index.
    if (CString(device_name.c_str()).CompareNoCase("READDATAPORT") == 0) continue;
    HKEY device = OpenKey(isapnp, device_name.c_str());
    if (device == nullptr) continue;
    for (DWORD i = 0; !found && Subkey(device, i, instance_name); ++i) {
      const std::string id = "ISAPNP\\" + device_name + "\\" + instance_name;
      DevnodeInfoRequest request{};
      // The identifier and its terminator must fit the request's fixed buffer.
      if (id.size() >= sizeof request.device_id) continue;
      std::memcpy(request.device_id, id.c_str(), id.size() + 1);
      DevnodeInfoBlock block{};
      DWORD returned = 0;
      if (!QueryDevnodeInfo(&request, &block, &returned)) continue;
      // Only instances the driver answered for are counted. For k0 = 2 the first two are passed
      // over and the third is served.
      if (counted++ != k.k0) continue;
      std::memcpy(&record.resources, block.resources, sizeof record.resources);
      if (HKEY instance = OpenKey(device, instance_name.c_str())) {
        PutDescription(record, DeviceDesc(instance));
        RegCloseKey(instance);
      }
      // Ends both loops by their conditions, so the device key is still closed on the way out.
      found = true;
    }
    RegCloseKey(device);
  }
  RegCloseKey(isapnp);
  return found ? Serve(window, record) : HCI_ERROR_NOT_PRESENT;
}

HciStatus FillIsaBoardInfoNt(const HciRecordWindow& window, void* key) {
  HciIsaBoardKey k{};
  std::memcpy(&k, key, sizeof k);
  // A failed load gives this status on either route, the registry one included.
  if (!Boards().built && !LoadIsaBoardList()) return HCI_ERROR_LIBRARY_MISSING;
  for (const IsaBoardEntry& entry : Boards().entries)
    if (entry.k0 == k.k0 && entry.k1 == k.k1) return Serve(window, entry.record);
  return HCI_ERROR_NOT_PRESENT;
}

HciStatus HciGetIsaBoardInfo(const HciRecordWindow& window, void* key) {
  // Checked here because both fill functions copy from the key without a test of their own.
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  if (PlatformValue() == kPlatform9x) return FillIsaBoardInfo9x(window, key);
  if (PlatformValue() == kPlatformNt) return FillIsaBoardInfoNt(window, key);
  return HCI_ERROR_PLATFORM;
}
