// The machine's serial ports (request class 15): COM ports, infrared ports
// of the serial class and the modems attached to them, each with its
// resources, description, connector and maximum baud rate. The list is
// rebuilt on Windows 9x when the configuration tree was rebuilt, on
// Windows NT at most once per 100 seconds; it also keeps each port's enable
// state as the firmware has it, which the security settings read as the
// states of serial ports A and B.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_resources.h"
#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"
#include "port_record.h"

class CDynConfigEnum;

#pragma pack(push, 1)
struct HciSerialPortInfo {
  uint32_t started;  // 9x: the node is started; NT: always 1
  HciPortResources resources;
  char description[128];
  uint8_t connector;  // kSerialConnector*
  uint32_t max_baud;  // 0 unknown
};
#pragma pack(pop)
static_assert(sizeof(HciSerialPortInfo) == 258);
static_assert(offsetof(HciSerialPortInfo, resources) == 4);
static_assert(offsetof(HciSerialPortInfo, description) == 125);
static_assert(offsetof(HciSerialPortInfo, connector) == 253);
static_assert(offsetof(HciSerialPortInfo, max_baud) == 254);

inline constexpr uint8_t kSerialConnectorUnknown = 255;

struct SerialPortEntry {
  HciSerialPortInfo record{};
  std::string port_name;  // "" when the registry gives none
  BYTE on_board = 0;      // 1 for a port built into the system board
  BYTE enable_state = 0;  // 0 undetermined, 1 enabled, 2 disabled
};

HciStatus HciGetSerialPortInfo(const HciRecordWindow& window, void* key);

class CSerial : public CObject {
  DECLARE_DYNAMIC(CSerial)

 public:
  CSerial() = default;

  HciStatus FillRecord(const HciRecordWindow& window, void* key);
  // The enable state of list entry n after an enumeration; 0 when there is
  // no such entry, on another platform or when the enumeration fails.
  BYTE GetPortState(int n);

  int Enumerate9x();
  int EnumerateNt();
  const std::vector<SerialPortEntry>& Ports() const { return m_ports; }

 private:
  SerialPortEntry& AddPort(const DeviceResourceBlock& block, const char* description);
  bool AddPortFromNode(CDynConfigEnum& node, const CString& enum_key);
  bool AddPortFromNodeResources(CDynConfigEnum& node, const CString& port_name, const CString& description);
  void AddNamedPort(const DeviceResourceBlock& block, const std::string& port_name);
  // The modem's description takes the entry of its port; false when no
  // entry has that port name.
  bool AttachModem(const CString& port, CString description);
  void ApplyBoardPortInfo();
  void ApplyPortEnableStates();

  std::vector<SerialPortEntry> m_ports;
  int m_treeBuilds = -1;
  DWORD m_lastNtEnumeration = 0;
};

int FindSerialPortResourcesNt(const char* value_name, DeviceResourceBlock* block, std::string& port_name);

// The connector of an SMBIOS port connector's external connector type.
uint8_t MapSerialConnector(uint8_t smbios_connector);

// The system time in seconds since 1970, which the NT port lists go by.
DWORD PortListSeconds();
