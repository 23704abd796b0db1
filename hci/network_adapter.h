// The network adapters (request class 7): each adapter's resources,
// description, station addresses, slot, link speed and driver; on Windows NT
// also its traffic counters from the adapter's NDIS statistics. Nothing is
// kept: every request reads the adapter anew.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "device_resources.h"
#include "field_handler.h"
#include "mfc_object.h"

#pragma pack(push, 1)
struct HciNetworkAdapterKey {
  uint32_t index;  // counted from 0
  uint32_t zero;   // must be 0
};
static_assert(sizeof(HciNetworkAdapterKey) == 8);

struct HciNetworkAdapterInfo {
  DeviceResources resources;
  char description[128];
  uint8_t slot;  // 255 none
  uint8_t permanent_address[6];
  uint8_t current_address[6];
  uint32_t board_mode;
  uint16_t link_speed;  // Mbit/s
  uint64_t frames_sent;
  uint64_t bytes_sent;
  uint64_t frames_received;
  uint64_t bytes_received;
  uint64_t transmit_errors;
  uint64_t receive_errors;
  uint64_t buffer_errors;
  uint64_t frame_errors;
  char driver_file[81];
  uint16_t driver_major;
  uint16_t driver_minor;
  char driver_description[81];
  uint32_t driver_size;
  uint32_t interface_kind;  // NetworkInterfaceKind
  uint16_t ndis_major;
  uint16_t ndis_minor;
  char interface_description[81];
};
#pragma pack(pop)
static_assert(sizeof(HciNetworkAdapterInfo) == 683);
static_assert(offsetof(HciNetworkAdapterInfo, description) == 213);
static_assert(offsetof(HciNetworkAdapterInfo, slot) == 341);
static_assert(offsetof(HciNetworkAdapterInfo, permanent_address) == 342);
static_assert(offsetof(HciNetworkAdapterInfo, current_address) == 348);
static_assert(offsetof(HciNetworkAdapterInfo, board_mode) == 354);
static_assert(offsetof(HciNetworkAdapterInfo, link_speed) == 358);
static_assert(offsetof(HciNetworkAdapterInfo, frames_sent) == 360);
static_assert(offsetof(HciNetworkAdapterInfo, frame_errors) == 416);
static_assert(offsetof(HciNetworkAdapterInfo, driver_file) == 424);
static_assert(offsetof(HciNetworkAdapterInfo, driver_major) == 505);
static_assert(offsetof(HciNetworkAdapterInfo, driver_minor) == 507);
static_assert(offsetof(HciNetworkAdapterInfo, driver_description) == 509);
static_assert(offsetof(HciNetworkAdapterInfo, driver_size) == 590);
static_assert(offsetof(HciNetworkAdapterInfo, interface_kind) == 594);
static_assert(offsetof(HciNetworkAdapterInfo, ndis_major) == 598);
static_assert(offsetof(HciNetworkAdapterInfo, ndis_minor) == 600);
static_assert(offsetof(HciNetworkAdapterInfo, interface_description) == 602);

enum NetworkInterfaceKind : uint32_t {
  kInterfaceNone = 0,
  kInterfaceOther = 1,
  kInterfaceIpx = 2,
  kInterfaceOdi = 3,
  kInterfaceNdis = 4,
  kInterfacePacketDriver = 5,
  kInterfaceLantastic = 6,
  kInterfaceUnix = 7,
  kInterfaceAppletalk = 8,
  kInterfaceLanSupport = 9,
  kInterfaceLlc = 10,
  kInterfaceNetbios = 11,
  kInterfacePathworks = 12,
};

inline constexpr DWORD IOCTL_NDIS_QUERY_GLOBAL_STATS = 0x00170002u;
inline constexpr char kNdisInterfaceText[] = "Microsoft/3Com Network Driver Interface (NDIS)";

HciStatus HciGetNetworkAdapterInfo(const HciRecordWindow& window, void* key);
HciStatus FillNetworkAdapterInfo9x(const HciRecordWindow& window, void* key);
HciStatus FillNetworkAdapterInfoNt(const HciRecordWindow& window, void* key);

// The kind of an NT service group text (exact comparison).
uint32_t InterfaceKindOfGroup(const char* group);
// The physical slot of PCI function (bus, device, 0) from the PCI function
// class; 0 on success, 1 on failure.
int GetPciSlotNumber(int bus, int device, BYTE* slot);
// The service's slot from its "Parameters" key; 255 when there is none.
BYTE GetServiceSlotNumber(LPCSTR service);

class CNICDriverNT : public CObject {
  DECLARE_DYNAMIC(CNICDriverNT)

 public:
  CNICDriverNT();

  char m_szManufacturer[81];
  char m_szProductName[81];
  char m_szServiceName[81];
  char m_szDriverFile[81];
  char m_szDriverDescription[81];
  WORD m_wDriverMajor;
  WORD m_wDriverMinor;
  DWORD m_dwDriverSize;
  char m_szGroup[81];
  char m_szGroupDisplayName[81];
  WORD m_wNdisMajor;
  WORD m_wNdisMinor;
};
