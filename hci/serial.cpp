/*
 * Builds a list of serial ports, from the configuration tree on Windows 9x and from the registry
 * on NT, and serves its entries as records. A request goes from HciGetSerialPortInfo to
 * FillRecord, which brings m_ports up to date and picks an entry by index; GetPortState uses the
 * same list. An enumeration lists the ports, attaches modems by port name, then has
 * ApplyBoardPortInfo and ApplyPortEnableStates add what the firmware knows. The order matters:
 * attaching looks for entries already listed and clears on_board, which ApplyBoardPortInfo goes
 * by.
 */
#include "serial.h"

#include <cctype>
#include <cstring>

#include "cmos.h"
#include "devnode.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "registry.h"
#include "sit_table.h"
#include "smbios_table.h"
#include "utilities.h"

IMPLEMENT_DYNAMIC(CSerial, CObject)

namespace {

constexpr DWORD kNtEnumerationSeconds = 100;
constexpr DWORD kStarted = 0x08;  // the device node's status: started
constexpr DWORD kUartBaud = 115200;
constexpr BYTE kSmbiosPortConnector = 8;
constexpr BYTE kSit = 7;

constexpr HciField kSerialFields[] = {
    HCI_FIELD(HciSerialPortInfo, started),      HCI_PORT_RESOURCE_FIELDS(4),
    HCI_FIELD(HciSerialPortInfo, description),  HCI_FIELD(HciSerialPortInfo, connector),
    HCI_FIELD(HciSerialPortInfo, max_baud),
};
constexpr HciRecordLayout kSerialLayout{kSerialFields, sizeof(HciSerialPortInfo)};

CString Lower(CString text) {
  text.MakeLower();
  return text;
}

bool StartsWithNoCase(const CString& text, const char* prefix) {
  return Lower(text.Left(static_cast<int>(std::strlen(prefix)))) == Lower(prefix);
}

bool Contains(const CString& text, const char* part) { return Lower(text).Find(Lower(part)) >= 0; }

// An empty path is turned away before the open, so callers can pass on a key name they did not
// get; the result is then an empty text.
CString ReadText(HKEY root, const CString& path, const char* value) {
  CRegistry key(0);
  if (path.IsEmpty() || key.OpenKey(root, path, KEY_READ) != ERROR_SUCCESS) return "";
  return key.QueryString(value);
}

// A modem's device type: a one-byte binary value on Windows 9x, read
// zero-extended so that the bytes after it count for nothing.
DWORD ReadDeviceType(const CString& driver_key) {
  CRegistry key(0);
  if (driver_key.IsEmpty() || key.OpenKey(HKEY_LOCAL_MACHINE, driver_key, KEY_READ) != ERROR_SUCCESS) return 0;
  return key.QueryDword("DeviceType");
}

// The modem's description naming its port.
CString WithPort(CString description, const CString& port) {
  // With COM3, "Fax Modem" becomes "Fax Modem (COM3)"; a text that already holds the port in any
  // case, or an empty one, stays as it is.
  if (!description.IsEmpty() && Lower(description).Find(Lower(port)) < 0)
    description += CString(" (") + port + ")";
  return description;
}

}  // namespace

DWORD PortListSeconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The two halves make one count of 100-ns units since 1601. A time 50,000,000 units past the
  // 1970 mark gives 5; a clock before 1970 gives 0 instead of wrapping around.
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t k1970 = 116444736000000000ull;  // 1601 to 1970 in 100-ns units
  return ticks < k1970 ? 0 : static_cast<DWORD>((ticks - k1970) / 10000000ull);
}

// Byte 08h gives 1 and 1Eh gives 11, for instance. 00h gives 255, while a value without a case
// gives 0.
uint8_t MapSerialConnector(uint8_t smbios_connector) {
  switch (smbios_connector) {
    case 0x00: return kSerialConnectorUnknown;
    case 0x03: return 7;
    case 0x04: return 3;
    case 0x05: return 4;
    case 0x08: return 1;
    case 0x09: return 2;
    case 0x0A: return 5;
    case 0x0B: return 6;
    case 0x14: return 8;
    case 0x15: return 9;
    case 0x1D: return 10;
    case 0x1E: return 11;
    default: return 0;
  }
}

// The entry begins as started, with no known connector or baud rate and not on board; callers
// correct what they know better. The reference points into m_ports and holds only until the next
// port is added.
SerialPortEntry& CSerial::AddPort(const DeviceResourceBlock& block, const char* description) {
  SerialPortEntry entry;
  entry.record.started = 1;
  CopyCountedResources(block.resources, entry.record.resources);
  CopyPortText(entry.record.description, description);
  entry.record.connector = kSerialConnectorUnknown;
  m_ports.push_back(entry);
  return m_ports.back();
}

bool CSerial::AddPortFromNodeResources(CDynConfigEnum& node, const CString& port_name, const CString& description) {
  DeviceResourceBlock block{};
  if (node.GetResources(&block, sizeof block) == 0) return false;  // no resources, no entry
  SerialPortEntry& entry = AddPort(block, description);
  entry.port_name = static_cast<LPCSTR>(port_name);
  entry.record.started = (node.m_dwStatus & kStarted) != 0 ? 1 : 0;
  return true;
}

// A key that is empty or will not open does not drop the port, which is then listed with empty
// texts. True means the new entry is m_ports.back(), which Enumerate9x relies on to finish it.
bool CSerial::AddPortFromNode(CDynConfigEnum& node, const CString& enum_key) {
  CRegistry key(0);
  CString description, port_name;
  if (!enum_key.IsEmpty() && key.OpenKey(HKEY_LOCAL_MACHINE, enum_key, KEY_READ) == ERROR_SUCCESS) {
    description = key.QueryString("DeviceDesc");
    port_name = key.QueryString("PortName");
  }
  return AddPortFromNodeResources(node, port_name, description);
}

void CSerial::AddNamedPort(const DeviceResourceBlock& block, const std::string& port_name) {
  AddPort(block, port_name.c_str()).port_name = port_name;
}

bool CSerial::AttachModem(const CString& port, CString description) {
  for (SerialPortEntry& entry : m_ports) {
    if (CString(entry.port_name.c_str()).CompareNoCase(port) != 0) continue;
    if (!description.IsEmpty()) CopyPortText(entry.record.description, WithPort(description, port));
    // Without the mark, ApplyBoardPortInfo passes this entry over when it hands out connectors, so
    // modems must be attached before it runs.
    entry.on_board = 0;
    return true;
  }
  return false;
}

int CSerial::Enumerate9x() {
  CDynConfig* tree = nullptr;
  if (const HciStatus status = GetDynConfig(&tree); status != HCI_SUCCESS || tree == nullptr)
    return status != HCI_SUCCESS ? static_cast<int>(status) : static_cast<int>(HCI_ERROR_PLATFORM);
  if (tree->GetBuildCount() == m_treeBuilds) return 0;
  m_treeBuilds = tree->GetBuildCount();
  m_ports.clear();
  for (int i = 0; i < tree->GetCount(); ++i) {
    CDynConfigEnum* node = tree->GetNode(i);
    if (node == nullptr) continue;
    const CString node_class = node->GetClass();
    if (node_class.CompareNoCase("Ports") != 0 && node_class.CompareNoCase("Infrared") != 0) continue;
    const CString enum_key = node->GetEnumKey();
    if (StartsWithNoCase(enum_key, "Enum\\ROOT\\Ports\\")) {
      // Under this branch the id is taken from the HardwareID value, not from the key path. These
      // ports stay without the on-board mark, and only the exact id *PNP0501, a 16550A-compatible
      // port, gets 115200 baud.
      const CString id = ReadText(HKEY_LOCAL_MACHINE, enum_key, "HardwareID");
      if (!StartsWithNoCase(id, "*PNP050") && !StartsWithNoCase(id, "*PNP051")) continue;
      if (AddPortFromNode(*node, enum_key) && id.CompareNoCase("*PNP0501") == 0) m_ports.back().record.max_baud = kUartBaud;
      continue;
    }
    // Elsewhere the id is part of the key path. Both families are listed, but only *PNP050x ports
    // are marked as on board.
    if (!Contains(enum_key, "\\*PNP050") && !Contains(enum_key, "\\*PNP051")) continue;
    if (!AddPortFromNode(*node, enum_key)) continue;
    if (Contains(enum_key, "\\*PNP050")) m_ports.back().on_board = 1;
    if (Contains(enum_key, "\\*PNP0501")) m_ports.back().record.max_baud = kUartBaud;
  }
  if (m_ports.empty()) return 0;
  // Modems take a second pass because AttachModem finds only ports already listed, and a modem's
  // node may come before its port's.
  for (int i = 0; i < tree->GetCount(); ++i) {
    CDynConfigEnum* node = tree->GetNode(i);
    if (node == nullptr || node->GetClass().CompareNoCase("Modem") != 0) continue;
    if (ReadDeviceType(node->GetDriverKey()) != 2) continue;
    const CString enum_key = node->GetEnumKey();
    CString port = ReadText(HKEY_LOCAL_MACHINE, node->GetDriverKey(), "AttachedTo");
    if (port.IsEmpty()) port = ReadText(HKEY_LOCAL_MACHINE, enum_key, "PORTNAME");
    if (port.IsEmpty()) continue;
    const CString description = ReadText(HKEY_LOCAL_MACHINE, enum_key, "DeviceDesc");
    // AttachModem is tried first. Only a modem whose COM port has no entry goes on, to become an
    // entry of its own if its node has resources.
    if (AttachModem(port, description) || !StartsWithNoCase(port, "COM")) continue;
    AddPortFromNodeResources(*node, port, WithPort(description, port));
  }
  ApplyBoardPortInfo();
  ApplyPortEnableStates();
  return 0;
}

int CSerial::EnumerateNt() {
  const DWORD now = PortListSeconds();
  // With the last enumeration at 1000, a call at 1099 keeps the list and one at 1100 rebuilds it.
  // If the clock was set back, the unsigned difference wraps to a large number and the list is
  // normally rebuilt too.
  if (m_lastNtEnumeration != 0 && now - m_lastNtEnumeration < kNtEnumerationSeconds) return 0;
  m_lastNtEnumeration = now;
  m_ports.clear();
  HKEY map = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\SerialComm", 0, KEY_READ, &map) != ERROR_SUCCESS)
    return HCI_ERROR_NOT_SUPPORTED;
  for (DWORD index = 0;; ++index) {
    char name[128] = {};
    char data[101] = {};
    // One byte of data is held back for the terminator written below, since registry text need not
    // end in a zero. After a full 100 bytes it goes to data[100], the last element.
    DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
    const LONG result =
        RegEnumValueA(map, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size);
    if (result == ERROR_MORE_DATA) continue;  // a name or text longer than a port's: not a port
    if (result != ERROR_SUCCESS) break;
    if (type != REG_SZ || data_size == 0) continue;
    data[data_size] = 0;
    std::string port_name = data;
    DeviceResourceBlock block{};
    // A port without resources (a virtual one) is left out; the ports
    // after it are still listed.
    if (!FindSerialPortResourcesNt(name, &block, port_name)) continue;
    AddNamedPort(block, port_name);
    m_ports.back().on_board = 1;
  }
  RegCloseKey(map);
  if (m_ports.empty()) return 0;
  CRegistry modems(0);
  if (modems.OpenKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Modem\\Enum", KEY_READ) ==
      ERROR_SUCCESS) {
    DWORD next = 0, count = 0;
    if (modems.FindValue("NextInstance") >= 0) {
      next = modems.QueryDword("NextInstance");
      count = modems.QueryDword("Count");
    }
    DWORD seen = 0;
    // Instance numbers may have gaps, so next limits the numbers tried and count the values found.
    // With next 3, count 2 and values 0 and 2, the loop reads 0, passes over 1 and reads 2.
    for (DWORD n = 0; n < next && seen < count; ++n) {
      char number[16];
      std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(n));
      const CString path = modems.QueryString(number);
      if (path.IsEmpty()) continue;
      ++seen;
      const CString device = CString("System\\CurrentControlSet\\Enum\\") + path;
      const CString driver = ReadText(HKEY_LOCAL_MACHINE, device, "Driver");
      if (driver.IsEmpty()) continue;
      const CString class_key = CString("System\\CurrentControlSet\\Control\\Class\\") + driver;
      if (ReadDeviceType(class_key) != 2) continue;
      const CString port = ReadText(HKEY_LOCAL_MACHINE, class_key, "AttachedTo");
      if (!port.IsEmpty()) AttachModem(port, ReadText(HKEY_LOCAL_MACHINE, device, "DeviceDesc"));
    }
  }
  ApplyBoardPortInfo();
  ApplyPortEnableStates();
  return 0;
}

int FindSerialPortResourcesNt(const char* value_name, DeviceResourceBlock* block, std::string& port_name) {
  if (value_name == nullptr || block == nullptr) return 0;
  if (PlatformVersion().dwMajorVersion <= 4) {
    const std::string device = std::string("\\Device\\") + value_name;
    if (!ReadDeviceResources("HARDWARE\\RESOURCEMAP\\LOADED SERIAL DRIVER RESOURCES\\Serial",
                             (device + ".Raw").c_str(), block))
      return 0;
    const CString dos_name = GetDosDeviceName(device.c_str());
    if (!port_name.empty() && !dos_name.IsEmpty()) port_name = static_cast<LPCSTR>(dos_name);
    return 1;
  }
  // After NT 4 the port is found by number, the first run of digits in the value name:
  // \Device\Serial10 gives 10. A name without digits finds nothing.
  const char* digits = value_name;
  while (*digits != 0 && !std::isdigit(static_cast<unsigned char>(*digits))) ++digits;
  if (*digits == 0) return 0;
  char name[128] = {};
  return FindPortResources("serenum", std::atoi(digits), block, name, sizeof name);
}

void CSerial::ApplyBoardPortInfo() {
  CSmbiosTable smbios;
  if (!smbios.IsPresent()) {
    CSitTable sit;
    BYTE connector = 0, b49 = 0, b50 = 0, b51 = 0;
    const BYTE code = sit.GetItemByte(kSit, 48, &connector) == 1 ? static_cast<BYTE>(connector & 0x0F)
                                                                 : kSerialConnectorUnknown;
    const bool have_baud =
        sit.GetItemByte(kSit, 49, &b49) == 1 && sit.GetItemByte(kSit, 50, &b50) == 1 && sit.GetItemByte(kSit, 51, &b51) == 1;
    // The bytes run from high to low: 01h, C2h and 00h make 1C200h, which is 115200. If one cannot
    // be read, the rate is 0 and the entries keep theirs.
    const DWORD baud = have_baud ? (DWORD{b49} << 16) | (DWORD{b50} << 8) | b51 : 0;
    if (code == kSerialConnectorUnknown && baud == 0) return;
    for (SerialPortEntry& entry : m_ports) {
      if (!entry.on_board) continue;
      entry.record.connector = code;
      if (baud != 0) entry.record.max_baud = baud;
    }
    return;
  }
  std::size_t next = 0;
  // Structures and on-board entries are paired purely by order: k moves on every round, next only
  // when a serial connector is found. With port types 05h, 08h and 09h, the second structure goes
  // to the first on-board port and the third to the second.
  for (int k = 0;; ++k) {
    while (next < m_ports.size() && !m_ports[next].on_board) ++next;
    if (next >= m_ports.size()) break;
    const SmbiosStructure* s = smbios.FindStructure(kSmbiosPortConnector, k);
    if (s == nullptr) break;
    BYTE port_type = 0, external = 0;
    // SMBIOS gives the port type at offset 8, and 06h to 09h are its serial ports, 09h being the
    // 16550A.
    if (!s->Byte(8, port_type) || port_type < 0x06 || port_type > 0x09) continue;
    SerialPortEntry& entry = m_ports[next++];
    if (port_type == 0x09) entry.record.max_baud = kUartBaud;
    if (s->Byte(7, external)) entry.record.connector = MapSerialConnector(external);
  }
  // The driver's answer comes last and so wins over the rates set above, for every named entry and
  // not just the on-board ones. A port that cannot be asked keeps its earlier rate.
  for (SerialPortEntry& entry : m_ports) {
    if (entry.port_name.empty()) continue;
    COMMPROP properties{};
    if (!GetCommPortProperties(entry.port_name.c_str(), &properties)) continue;
    if (const DWORD baud = GetMaxBaudRate(properties.dwMaxBaud); baud != 0) entry.record.max_baud = baud;
  }
}

void CSerial::ApplyPortEnableStates() {
  BYTE code_a = 0, code_b = 0, item32 = 0, item33 = 0;
  bool enabled_a = false, enabled_b = false;
  if (AccessBiosItem(46, 0, &code_a)) {
    AccessBiosItem(49, 0, &code_b);
    // Here a clear bit 0 means enabled, the reverse of the CMOS flags below, where a set bit does.
    enabled_a = AccessBiosItem(32, 0, &item32) && (item32 & 1) == 0;
    enabled_b = AccessBiosItem(33, 0, &item33) && (item33 & 1) == 0;
  } else {
    CmosAccess cmos;
    const int flags = cmos.Read(0x29);
    const int byte71 = cmos.ReadExtended(71), byte72 = cmos.ReadExtended(72);
    enabled_a = flags >= 0 && (flags & 0x02) != 0;
    enabled_b = flags >= 0 && (flags & 0x04) != 0;
    // The upper six bits are the port code, so FCh gives 3Fh; an unreadable byte gives 0.
    code_a = static_cast<BYTE>(byte71 >= 0 ? byte71 >> 2 : 0);
    code_b = static_cast<BYTE>(byte72 >= 0 ? byte72 >> 2 : 0);
    // A byte72 below 4 is a code of 0 or a failed read. With neither code known, the entries stay
    // at 0, undetermined.
    if (code_a == 0 && byte72 < 4) return;
  }
  // A port's code is the distance of its first I/O base from 200h in steps of 8: 3F8h gives 1F8h /
  // 8 = 3Fh, and 2F8h gives 1Fh. An entry that matches neither code keeps its state.
  for (SerialPortEntry& entry : m_ports) {
    if (entry.record.resources.io_count == 0) continue;
    // In 32 bits: a base below 200h gives no code.
    const int code = (static_cast<int>(entry.record.resources.io_base[0]) - 0x200) >> 3;
    if (code == code_a) entry.enable_state = enabled_a ? 1 : 2;
    else if (code == code_b) entry.enable_state = enabled_b ? 1 : 2;
  }
}

BYTE CSerial::GetPortState(int n) {
  int status = 0;
  if (PlatformValue() == kPlatform9x) status = Enumerate9x();
  else if (PlatformValue() == kPlatformNt) status = EnumerateNt();
  else return 0;
  if (status != 0 || n < 0 || n >= static_cast<int>(m_ports.size())) return 0;
  return m_ports[static_cast<std::size_t>(n)].enable_state;
}

HciStatus CSerial::FillRecord(const HciRecordWindow& window, void* key) {
  int32_t index = 0;
  if (HciReadKey(key, HciNullKey::kRefused, index) != HCI_SUCCESS || window.buffer == nullptr)
    return HCI_ERROR_INVALID_REQUEST;
  int status = 0;
  if (PlatformValue() == kPlatform9x) status = Enumerate9x();
  else if (PlatformValue() == kPlatformNt) status = EnumerateNt();
  else return HCI_ERROR_NOT_SUPPORTED;
  if (status != 0) return static_cast<HciStatus>(status);
  // The index is a place in the current list, so after a rebuild it may mean another port.
  if (index < 0 || index >= static_cast<int>(m_ports.size())) return HCI_ERROR_NOT_PRESENT;
  return HciServeRecord(kSerialLayout, window, &m_ports[static_cast<std::size_t>(index)].record);
}

HciStatus HciGetSerialPortInfo(const HciRecordWindow& window, void* key) {
  if (key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  CKavrimApp* app = KavrimAppIfRunning();
  CSerial* serial = app != nullptr ? app->Object<CSerial>(SLOT_SERIAL) : nullptr;
  return serial != nullptr ? serial->FillRecord(window, key) : HCI_ERROR_NOT_PRESENT;
}
