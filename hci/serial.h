// The machine's serial ports (request class 15). What stands here is the
// list of ports, rebuilt when the configuration data changed, and each
// port's enable state as the firmware keeps it, which the security
// settings read as the states of serial ports A and B.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_resources.h"
#include "mfc_object.h"

struct SerialPortEntry {
  uint16_t io_count = 0;
  uint16_t first_io_base = 0;
  std::string port_name;
  BYTE on_board = 0;      // 1 for a port built into the system board
  BYTE enable_state = 0;  // 0 undetermined, 1 enabled, 2 disabled
};

class CSerial : public CObject {
  DECLARE_DYNAMIC(CSerial)

 public:
  CSerial() = default;

  // The enable state of list entry n after an enumeration; 0 when there is
  // no such entry, on another platform or when the enumeration fails.
  BYTE GetPortState(int n);

  int Enumerate9x();
  int EnumerateNt();
  const std::vector<SerialPortEntry>& Ports() const { return m_ports; }

  // The NT enumeration's clock in seconds since 1970; tests move it.
  static DWORD (*s_clock)();

 private:
  void AddPort(const DeviceResourceBlock& block, const std::string& port_name, bool on_board);
  void ApplyPortEnableStates();

  std::vector<SerialPortEntry> m_ports;
  int m_treeBuilds = -1;
  DWORD m_lastNtEnumeration = 0;
};

int FindSerialPortResourcesNt(const char* value_name, DeviceResourceBlock* block, std::string& port_name);
