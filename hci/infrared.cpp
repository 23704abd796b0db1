/*
 * Answers a request for one infrared port by finding it in the registry and serving a fixed-size
 * record about it. HciGetInfraredPortInfo hands the request to the single port object, whose
 * FillRecord checks key and buffer, calls Refresh and builds the record from the members Refresh
 * left. Refresh walks the registry's device list, asks the device-node driver for resources and
 * keeps the result, so a repeat request for the same index within the interval skips the walk. The
 * members describe a port only after Refresh succeeds.
 */
#include "infrared.h"

#include <cstring>
#include <vector>

#include "registry.h"

IMPLEMENT_DYNAMIC(InfraredPort, CObject)

namespace {

constexpr char kInfraredCom[] = "Enum\\Infrared\\COM";
constexpr DWORD kMissing = 0xFFFFFFFF;
constexpr uint8_t kOn = 3, kOff = 4;

constexpr HciField kInfraredFields[] = {
    HCI_FIELD(HciInfraredPortInfo, one),          HCI_PORT_RESOURCE_FIELDS(4),
    HCI_FIELD(HciInfraredPortInfo, description),  HCI_FIELD(HciInfraredPortInfo, zero),
    HCI_FIELD(HciInfraredPortInfo, enabled),      HCI_FIELD(HciInfraredPortInfo, speed_limited),
    HCI_FIELD(HciInfraredPortInfo, speed_limit),  HCI_FIELD(HciInfraredPortInfo, description2),
    HCI_FIELD(HciInfraredPortInfo, virtual_com),  HCI_FIELD(HciInfraredPortInfo, virtual_lpt),
    HCI_FIELD(HciInfraredPortInfo, two),
};
constexpr HciRecordLayout kInfraredLayout{kInfraredFields, sizeof(HciInfraredPortInfo)};

DWORD TickSeconds() { return GetTickCount() / 1000; }

// A missing key or value gives 0xFFFFFFFF, not 0, so FillRecord, which tests for nonzero, reports
// a missing switch as on (3).
DWORD ReadSetting(CRegistry& key, bool open, const char* name) {
  if (!open || key.FindValue(name) < 0) return kMissing;
  return key.QueryDword(name);
}

}  // namespace

DWORD (*InfraredPort::s_clock)() = TickSeconds;

InfraredPort& TheInfraredPort() {
  static InfraredPort port;
  return port;
}

void InfraredPort::Reset() {
  m_irEnabled = m_limitSpeed = m_speedLimit = 0;
  m_description.Empty();
  m_virtualCom.Empty();
  m_virtualLpt.Empty();
  m_description2.Empty();
}

HciStatus InfraredPort::Refresh(uint8_t index) {
  const DWORD now = s_clock();
  // The unsigned difference copes with the tick count wrapping: from 4294960 to 3 seconds it
  // becomes huge, so the port is read again.
  if (m_lastRefresh != 0 && now - m_lastRefresh < m_interval && index == m_index) return HCI_SUCCESS;
  // Only a refresh that found its port is remembered, so a missing index is
  // never served from what another index left.
  m_index = 255;
  m_lastRefresh = 0;
  Reset();
  CRegistry list(0);
  if (list.OpenKey(HKEY_LOCAL_MACHINE, kInfraredCom, KEY_READ) != ERROR_SUCCESS) {
    std::memset(&m_block, 0, sizeof m_block);
    return HCI_ERROR_NOT_PRESENT;
  }
  // All names are gathered first because the duplicate test compares one entry with the whole
  // list.
  std::vector<CString> names;
  CString name;
  for (int i = 0; !list.EnumKey(name, nullptr, i).IsEmpty(); ++i) names.push_back(name);
  int counter = 0;
  CString found;
  for (std::size_t i = 0; i < names.size() && found.IsEmpty(); ++i) {
    CString subkey = names[i];
    // Listed names have '&' where the key path needs a backslash: ROOT&X&0000 opens
    // Enum\ROOT\X\0000.
    subkey.Replace('&', '\\');
    const CString path = CString("Enum\\") + subkey;
    CRegistry device(0);
    if (device.OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) continue;
    if (path.Find("ROOT") >= 0) {
      // A root device that another listed device also names is that one
      // again. An empty id names nothing, and its own subkey does not count.
      const CString id = device.QueryString("HardwareID");
      bool duplicate = false;
      for (std::size_t j = 0; j < names.size() && !id.IsEmpty(); ++j)
        if (j != i && names[j].Find(id) >= 0) duplicate = true;
      if (duplicate) continue;
    }
    DevnodeInfoRequest request{};
    // The zeroed request supplies the terminator when a long id is cut.
    std::strncpy(request.device_id, static_cast<LPCSTR>(subkey), sizeof request.device_id - 1);
    DWORD returned = 0;
    if (QueryDevnodeInfo(&request, &m_block, &returned) == FALSE) continue;
    // The index counts devices that opened, were no duplicate and got a driver answer, not list
    // positions: if the second of three names fails to open, index 1 selects the third. The loop
    // ends at the match, so m_block keeps that device's resources.
    if (counter++ != index) continue;
    m_description = device.QueryString("DeviceDesc");
    found = path;
  }
  if (found.IsEmpty()) {
    // Devices passed over may have left their resources here.
    std::memset(&m_block, 0, sizeof m_block);
    return HCI_ERROR_NOT_PRESENT;
  }
  CRegistry ports(0);
  // Without this key both names stay empty from Reset and the refresh still succeeds.
  if (ports.OpenKey(HKEY_LOCAL_MACHINE, "Enum\\Infrared\\VirtualPorts", KEY_READ) == ERROR_SUCCESS) {
    m_virtualCom = ports.QueryString("VirtualComPortName");
    m_virtualLpt = ports.QueryString("VirtualLptPortName");
  }
  CRegistry settings(0);
  const bool open = settings.OpenKey(HKEY_USERS, ".Default\\Control Panel\\Infrared", KEY_READ) == ERROR_SUCCESS;
  m_irEnabled = ReadSetting(settings, open, "IrEnabled");
  m_limitSpeed = ReadSetting(settings, open, "LimitSpeed");
  m_speedLimit = ReadSetting(settings, open, "SpeedLimit");
  CRegistry device(0);
  if (device.OpenKey(HKEY_LOCAL_MACHINE, found, KEY_READ) == ERROR_SUCCESS) m_description2 = device.QueryString("DeviceDesc");
  m_index = index;
  // Zero means never refreshed, so a clock reading of 0 is stored as 1.
  m_lastRefresh = now != 0 ? now : 1;
  return HCI_SUCCESS;
}

HciStatus InfraredPort::FillRecord(const HciRecordWindow& window, void* key) {
  uint8_t index = 0;
  if (HciReadKey(key, HciNullKey::kRefused, index) != HCI_SUCCESS || window.buffer == nullptr)
    return HCI_ERROR_INVALID_REQUEST;
  if (const HciStatus status = Refresh(index); status != HCI_SUCCESS) return status;
  HciInfraredPortInfo record{};
  record.one = 1;
  // HciPortResources must match the layout of DeviceResources from io_count on, as the bytes are
  // copied unconverted.
  std::memcpy(&record.resources, m_block.resources + offsetof(DeviceResources, io_count), sizeof record.resources);
  CopyPortText(record.description, m_description);
  record.enabled = m_irEnabled != 0 ? kOn : kOff;
  record.speed_limited = m_limitSpeed != 0 ? kOn : kOff;
  record.speed_limit = m_speedLimit;
  CopyPortText(record.description2, m_description2);
  CopyPortText(record.virtual_com, m_virtualCom);
  CopyPortText(record.virtual_lpt, m_virtualLpt);
  record.two = 2;
  return HciServeRecord(kInfraredLayout, window, &record);
}

HciStatus HciGetInfraredPortInfo(const HciRecordWindow& window, void* key) {
  return TheInfraredPort().FillRecord(window, key);
}
