#include "serial.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "devnode.h"
#include "platform_version.h"
#include "utilities.h"
#include "cmos.h"

IMPLEMENT_DYNAMIC(CSerial, CObject)

namespace {

constexpr DWORD kNtEnumerationSeconds = 100;

DWORD SystemSeconds() { return static_cast<DWORD>(std::time(nullptr)); }

std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return Lower(text.substr(0, std::strlen(prefix))) == Lower(prefix);
}

std::string ReadText(HKEY root, const std::string& key_path, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char data[256] = {};
  DWORD type = 0, size = sizeof data - 1;
  const LONG result = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) return {};
  data[size < sizeof data ? size : sizeof data - 1] = 0;
  return data;
}

}  // namespace

DWORD (*CSerial::s_clock)() = SystemSeconds;

void CSerial::AddPort(const DeviceResourceBlock& block, const std::string& port_name, bool on_board) {
  SerialPortEntry entry;
  const DeviceResources& resources = block.resources;
  entry.io_count = resources.io_count;
  if (entry.io_count > 0) entry.first_io_base = resources.io_base[0];
  entry.port_name = port_name;
  entry.on_board = on_board ? 1 : 0;
  m_ports.push_back(entry);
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
    const std::string node_class = Lower(static_cast<LPCSTR>(node->GetClass()));
    if (node_class != "ports" && node_class != "infrared") continue;
    const std::string enum_key = static_cast<LPCSTR>(node->GetEnumKey());
    bool add = false, on_board = false;
    if (StartsWithNoCase(enum_key, "Enum\\ROOT\\Ports\\")) {
      const std::string id = ReadText(HKEY_LOCAL_MACHINE, enum_key, "HardwareID");
      add = StartsWithNoCase(id, "*PNP050") || StartsWithNoCase(id, "*PNP051");
    } else {
      const std::string key = Lower(enum_key);
      add = key.find("\\*pnp050") != std::string::npos || key.find("\\*pnp051") != std::string::npos;
      on_board = key.find("\\*pnp050") != std::string::npos;
    }
    if (!add) continue;
    DeviceResourceBlock block{};
    if (node->GetResources(&block, sizeof block) == 0) continue;  // a node without resources gives no entry
    AddPort(block, ReadText(HKEY_LOCAL_MACHINE, enum_key, "PortName"), on_board);
  }
  if (!m_ports.empty()) ApplyPortEnableStates();
  return 0;
}

int CSerial::EnumerateNt() {
  const DWORD now = s_clock();
  if (m_lastNtEnumeration != 0 && now - m_lastNtEnumeration < kNtEnumerationSeconds) return 0;
  m_lastNtEnumeration = now;
  m_ports.clear();
  HKEY map = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\SerialComm", 0, KEY_READ, &map) != ERROR_SUCCESS)
    return HCI_ERROR_NOT_SUPPORTED;
  for (DWORD index = 0;; ++index) {
    char name[128] = {};
    char data[100] = {};
    DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
    if (RegEnumValueA(map, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) !=
        ERROR_SUCCESS)
      break;
    if (type != REG_SZ || data_size == 0) continue;
    data[data_size < sizeof data ? data_size : sizeof data - 1] = 0;
    std::string port_name = data;
    DeviceResourceBlock block{};
    if (!FindSerialPortResourcesNt(name, &block, port_name)) break;
    AddPort(block, port_name, true);
  }
  RegCloseKey(map);
  if (!m_ports.empty()) ApplyPortEnableStates();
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
  const char* digits = value_name;
  while (*digits != 0 && !std::isdigit(static_cast<unsigned char>(*digits))) ++digits;
  if (*digits == 0) return 0;
  char name[128] = {};
  return FindPortResources("serenum", std::atoi(digits), block, name, sizeof name);
}

void CSerial::ApplyPortEnableStates() {
  BYTE code_a = 0, code_b = 0, item32 = 0, item33 = 0;
  bool enabled_a = false, enabled_b = false;
  if (AccessBiosItem(46, 0, &code_a)) {
    AccessBiosItem(49, 0, &code_b);
    enabled_a = AccessBiosItem(32, 0, &item32) && (item32 & 1) == 0;
    enabled_b = AccessBiosItem(33, 0, &item33) && (item33 & 1) == 0;
  } else {
    CmosAccess cmos;
    const int flags = cmos.Read(0x29);
    const int byte71 = cmos.ReadExtended(71), byte72 = cmos.ReadExtended(72);
    enabled_a = flags >= 0 && (flags & 0x02) != 0;
    enabled_b = flags >= 0 && (flags & 0x04) != 0;
    code_a = static_cast<BYTE>(byte71 >= 0 ? byte71 >> 2 : 0);
    code_b = static_cast<BYTE>(byte72 >= 0 ? byte72 >> 2 : 0);
    if (code_a == 0 && byte72 < 4) return;
  }
  for (SerialPortEntry& entry : m_ports) {
    if (entry.io_count == 0) continue;
    const int code = (entry.first_io_base - 0x200) >> 3;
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
