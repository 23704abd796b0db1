// The machine's parallel ports (request class 9): each port's resources,
// description, connector and mode. The list is rebuilt on Windows 9x when
// the configuration tree was rebuilt, on Windows NT at most once per 100
// seconds; the security settings read the first port's started flag as the
// state of the parallel port.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_resources.h"
#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"
#include "port_record.h"

#pragma pack(push, 1)
struct HciParallelPortInfo {
  uint32_t started;  // 9x: the node is started; NT: always 1
  HciPortResources resources;
  char description[128];
  uint8_t connector;  // kParallelConnector*
  uint8_t mode;       // kParallelMode*
};
#pragma pack(pop)
static_assert(sizeof(HciParallelPortInfo) == 255);
static_assert(offsetof(HciParallelPortInfo, resources) == 4);
static_assert(offsetof(HciParallelPortInfo, description) == 125);
static_assert(offsetof(HciParallelPortInfo, connector) == 253);
static_assert(offsetof(HciParallelPortInfo, mode) == 254);

inline constexpr uint8_t kParallelConnectorUnknown = 255;
inline constexpr uint8_t kParallelModeOther = 0;
inline constexpr uint8_t kParallelModeUndetermined = 1;

HciStatus HciGetParallelPortInfo(const HciRecordWindow& window, void* key);

class CParallel : public CObject {
  DECLARE_DYNAMIC(CParallel)

 public:
  CParallel() = default;

  HciStatus FillRecord(const HciRecordWindow& window, void* key);
  // The started flag of port n (a get of the u32 at record offset 0); 0
  // when the port cannot be read.
  DWORD GetPortAddressField(int n);

  // 0, or the status of the failed enumeration (6 on another platform).
  int Enumerate();
  const std::vector<HciParallelPortInfo>& Ports() const { return m_ports; }

 private:
  int Enumerate9x();
  int EnumerateNt();
  void ApplyBoardPortInfo();

  std::vector<HciParallelPortInfo> m_ports;
  int m_treeBuilds = -1;
  DWORD m_lastNtEnumeration = 0;
};

// 1 when port n's resources were found; `name` (when given) gets its name.
int FindParallelPortResourcesNt(int n, DeviceResourceBlock* block, CString* name);

// The connector and mode of an SMBIOS port connector's external connector
// type and port type.
uint8_t MapParallelConnector(uint8_t smbios_connector);
uint8_t MapParallelMode(uint8_t smbios_port_type);
