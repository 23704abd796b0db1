/*
 * Builds a list of fixed-size parallel port records and serves one of them by index. A request
 * enters at HciGetParallelPortInfo, which finds the application's CParallel object; FillRecord
 * checks the key, lets Enumerate bring the list up to date and hands the record's fields to the
 * window. The 9x path takes the ports from the configuration tree, the NT path asks for port
 * numbers 0 to 63. Both end with ApplyBoardPortInfo, which needs the finished list because it
 * matches firmware entries to ports by position.
 */
#include "parallel.h"

#include <cstdio>
#include <new>

#include "devnode.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "registry.h"
#include "serial.h"
#include "sit_table.h"
#include "smbios_table.h"
#include "utilities.h"

IMPLEMENT_DYNAMIC(CParallel, CObject)

namespace {

constexpr DWORD kNtEnumerationSeconds = 100;
constexpr int kMaxNtPorts = 64;
constexpr DWORD kStartedBit = 0x08;  // the device node's status: started
constexpr BYTE kSmbiosPortConnector = 8;

// The 4 matches the offset of resources in the record, right behind the four-byte started flag;
// moving that member means changing it here too.
constexpr HciField kParallelFields[] = {
    HCI_FIELD(HciParallelPortInfo, started),     HCI_PORT_RESOURCE_FIELDS(4),
    HCI_FIELD(HciParallelPortInfo, description), HCI_FIELD(HciParallelPortInfo, connector),
    HCI_FIELD(HciParallelPortInfo, mode),
};
constexpr HciRecordLayout kParallelLayout{kParallelFields, sizeof(HciParallelPortInfo)};

// Connector and mode start as unknown and undetermined and keep these values unless
// ApplyBoardPortInfo finds firmware data for the port.
HciParallelPortInfo NewPort(DWORD started, const DeviceResourceBlock& block, const char* description) {
  HciParallelPortInfo port{};
  port.started = started;
  CopyCountedResources(block.resources, port.resources);
  CopyPortText(port.description, description);
  port.connector = kParallelConnectorUnknown;
  port.mode = kParallelModeUndetermined;
  return port;
}

}  // namespace

// Codes 02h and 1Eh share the answer 4. A code without a case gives 0, which stays distinct from
// the 255 that 00h gives.
uint8_t MapParallelConnector(uint8_t smbios_connector) {
  switch (smbios_connector) {
    case 0x00: return kParallelConnectorUnknown;
    case 0x01: return 3;
    case 0x02: return 4;
    case 0x03: return 5;
    case 0x05: return 1;
    case 0x06: return 2;
    case 0x1D: return 6;
    case 0x1E: return 4;
    default: return 0;
  }
}

uint8_t MapParallelMode(uint8_t smbios_port_type) {
  switch (smbios_port_type) {
    case 0x01: return 2;
    case 0x02: return 3;
    case 0x04:
    case 0x05: return 4;
    default: return kParallelModeOther;  // ECP alone (03h) among them
  }
}

// Allocation failure while building answers 7; the ports built so far stay.
int CParallel::Enumerate9x() {
  CDynConfig* tree = nullptr;
  if (const HciStatus status = GetDynConfig(&tree); status != HCI_SUCCESS || tree == nullptr)
    return status != HCI_SUCCESS ? static_cast<int>(status) : static_cast<int>(HCI_ERROR_PLATFORM);
  // An equal build count means the tree has not been rebuilt, so the list stands. m_treeBuilds
  // starts at -1, so a first count of 0 or more leads to a build.
  if (tree->GetBuildCount() == m_treeBuilds) return 0;
  m_treeBuilds = tree->GetBuildCount();
  m_ports.clear();
  for (int i = 0; i < tree->GetCount(); ++i) {
    CDynConfigEnum* node = tree->GetNode(i);
    if (node == nullptr || node->GetClass().CompareNoCase("Ports") != 0) continue;
    CString key = node->GetEnumKey();
    CString upper = key;
    upper.MakeUpper();
    // The "Ports" class holds serial ports too, so the device id decides: a key with \*PNP0400 or
    // \*PNP0401 passes, one with \*PNP0501 does not. Find compares case exactly, hence the
    // upper-case copy.
    if (upper.Find("\\*PNP040") < 0) continue;
    DeviceResourceBlock block{};
    node->GetResources(&block, sizeof block);  // a node without resources gives zero counts
    CRegistry enum_key(0);
    CString description;
    // If the key cannot be opened the description stays empty, and ApplyBoardPortInfo may then
    // fill it from the SMBIOS designator.
    if (enum_key.OpenKey(HKEY_LOCAL_MACHINE, key, KEY_READ) == ERROR_SUCCESS) description = enum_key.QueryString("DeviceDesc");
    try {
      m_ports.push_back(NewPort((node->m_dwStatus & kStartedBit) != 0 ? 1 : 0, block, description));
    } catch (const std::bad_alloc&) {
      return HCI_ERROR_NOT_SUPPORTED;
    }
  }
  ApplyBoardPortInfo();
  return 0;
}

int CParallel::EnumerateNt() {
  const DWORD now = PortListSeconds();
  // The subtraction is unsigned, so a clock that starts over leads to a rebuild: 5 after a stored
  // 1000 gives a huge difference. A stored 0 means no enumeration yet.
  if (m_lastNtEnumeration != 0 && now - m_lastNtEnumeration < kNtEnumerationSeconds) return 0;
  // Set before the scan, so a result without ports also holds for the 100 seconds.
  m_lastNtEnumeration = now;
  m_ports.clear();
  // Every number is asked: a missing port does not hide the ports after it.
  for (int n = 0; n < kMaxNtPorts; ++n) {
    DeviceResourceBlock block{};
    CString name;
    if (!FindParallelPortResourcesNt(n, &block, &name)) continue;
    try {
      m_ports.push_back(NewPort(1, block, name));
    } catch (const std::bad_alloc&) {
      return HCI_ERROR_NOT_SUPPORTED;
    }
  }
  ApplyBoardPortInfo();
  return 0;
}

int CParallel::Enumerate() {
  if (PlatformValue() == kPlatform9x) return Enumerate9x();
  if (PlatformValue() == kPlatformNt) return EnumerateNt();
  return HCI_ERROR_PLATFORM;
}

int FindParallelPortResourcesNt(int n, DeviceResourceBlock* block, CString* name) {
  if (block == nullptr) return 0;
  if (PlatformVersion().dwMajorVersion <= 4) {
    char value[64];
    std::snprintf(value, sizeof value, "\\Device\\ParallelPort%d.Raw", n);
    const int found =
        ReadDeviceResources("HARDWARE\\RESOURCEMAP\\LOADED PARALLEL DRIVER RESOURCES\\Parport", value, block);
    if (found == 1 && name != nullptr) {
      char device[64];
      std::snprintf(device, sizeof device, "\\Device\\Parallel%d", n);
      *name = GetDosDeviceName(device);
      // A port without a DOS name gets the usual one. Device numbers count from 0 and LPT numbers
      // from 1, so n = 2 gives LPT3.
      if (name->IsEmpty()) {
        char lpt[16];
        std::snprintf(lpt, sizeof lpt, "LPT%d", n + 1);
        *name = lpt;
      }
    }
    return found;
  }
  char port_name[128] = {};
  const int found = FindPortResources("Parport", n, block, port_name, sizeof port_name);
  if (found && name != nullptr) *name = port_name;
  return found;
}

void CParallel::ApplyBoardPortInfo() {
  if (m_ports.empty()) return;
  CSmbiosTable smbios;
  if (smbios.IsPresent()) {
    // k walks the port connector structures while next moves only on parallel ones. With a serial
    // connector at k = 0 and a parallel one at k = 1, port 0 takes its data from k = 1. Ports
    // beyond the last match keep their starting values.
    std::size_t next = 0;
    for (int k = 0; next < m_ports.size(); ++k) {
      const SmbiosStructure* s = smbios.FindStructure(kSmbiosPortConnector, k);
      if (s == nullptr) break;
      BYTE port_type = 0, external = 0, designator = 0;
      if (!s->Byte(8, port_type) || port_type < 0x01 || port_type > 0x05) continue;
      HciParallelPortInfo& port = m_ports[next++];
      if (s->Byte(7, external)) port.connector = MapParallelConnector(external);
      port.mode = MapParallelMode(port_type);
      // Offset 6 holds a string number, not text; SMBIOS counts strings from 1, so 0 means none. A
      // description already found is kept.
      if (port.description[0] == 0 && s->Byte(6, designator) && designator != 0)
        CopyPortText(port.description, CSmbiosTable::GetString(s, designator).c_str());
    }
    // Once SMBIOS is present the SIT is not asked, even if no structure matched.
    return;
  }
  CSitTable sit;
  BYTE value = 0;
  if (sit.GetItemByte(7, 47, &value) != 1) return;
  // One byte holds both values for the first port: 43h gives connector 3 and mode 4.
  m_ports[0].connector = static_cast<uint8_t>(value & 0x0F);
  m_ports[0].mode = static_cast<uint8_t>(value >> 4);
}

HciStatus CParallel::FillRecord(const HciRecordWindow& window, void* key) {
  int32_t index = 0;
  if (HciReadKey(key, HciNullKey::kRefused, index) != HCI_SUCCESS || window.buffer == nullptr)
    return HCI_ERROR_INVALID_REQUEST;
  // Enumerate comes before the range test because only the refreshed list tells which indexes
  // exist.
  if (const int status = Enumerate(); status != 0) return static_cast<HciStatus>(status);
  if (index < 0 || index >= static_cast<int>(m_ports.size())) return HCI_ERROR_NOT_PRESENT;
  return HciServeRecord(kParallelLayout, window, &m_ports[static_cast<std::size_t>(index)]);
}

// Takes the same path as a request, so it may rebuild the list. A result of 0 does not tell a
// failure from a port that is not started.
DWORD CParallel::GetPortAddressField(int n) {
  uint8_t started[4] = {};
  int32_t key = n;
  if (FillRecord(HciRecordWindow{started, 0, sizeof started}, &key) != HCI_SUCCESS) return 0;
  DWORD value = 0;
  std::memcpy(&value, started, sizeof value);
  return value;
}

HciStatus HciGetParallelPortInfo(const HciRecordWindow& window, void* key) {
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  CKavrimApp* app = KavrimAppIfRunning();
  CParallel* parallel = app != nullptr ? app->Object<CParallel>(SLOT_PARALLEL) : nullptr;
  return parallel != nullptr ? parallel->FillRecord(window, key) : HCI_ERROR_NOT_PRESENT;
}
