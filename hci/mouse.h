// The mice and other pointing devices of the machine (request class 37):
// from the configuration manager's tree, the virtual mouse device's data
// and the driver files on Windows 9x, from the pointer class drivers of the
// device map, the mouse driver's attributes and the registry on Windows
// NT; devices on USB take their texts from the USB tree and stand first.
// The list is built at the first request and kept until a device change.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"

#pragma pack(push, 1)
struct HciPointingDeviceInfo {
  uint32_t always_1;
  uint8_t type;          // kPointing* (SMBIOS pointing-device types)
  uint32_t interface;    // kPointerInterface* (SMBIOS pointing-device interfaces)
  uint8_t irq;
  uint8_t buttons;
  uint8_t always_2;
  char port_name[20];
  char driver_version[20];
  char driver_description[80];
  char description[128];
  char manufacturer[128];
  char detail[128];      // the USB device's serial number
  uint32_t usb_problem;  // the USB connection problem, 0 otherwise
  uint32_t usb_stat2;
  uint32_t usb_stat1;
};
#pragma pack(pop)
static_assert(sizeof(HciPointingDeviceInfo) == 528);
static_assert(offsetof(HciPointingDeviceInfo, type) == 4);
static_assert(offsetof(HciPointingDeviceInfo, interface) == 5);
static_assert(offsetof(HciPointingDeviceInfo, irq) == 9);
static_assert(offsetof(HciPointingDeviceInfo, buttons) == 10);
static_assert(offsetof(HciPointingDeviceInfo, always_2) == 11);
static_assert(offsetof(HciPointingDeviceInfo, port_name) == 12);
static_assert(offsetof(HciPointingDeviceInfo, driver_version) == 32);
static_assert(offsetof(HciPointingDeviceInfo, driver_description) == 52);
static_assert(offsetof(HciPointingDeviceInfo, description) == 132);
static_assert(offsetof(HciPointingDeviceInfo, manufacturer) == 260);
static_assert(offsetof(HciPointingDeviceInfo, detail) == 388);
static_assert(offsetof(HciPointingDeviceInfo, usb_problem) == 516);
static_assert(offsetof(HciPointingDeviceInfo, usb_stat2) == 520);
static_assert(offsetof(HciPointingDeviceInfo, usb_stat1) == 524);

inline constexpr uint8_t kPointingOther = 1, kPointingUnknown = 2, kPointingMouse = 3, kPointingTrackBall = 4,
                         kPointingTrackPoint = 5, kPointingGlidePoint = 6, kPointingTouchPad = 7,
                         kPointingTouchScreen = 8, kPointingOptical = 9;
inline constexpr uint32_t kPointerInterfaceOther = 1, kPointerInterfaceUnknown = 2, kPointerInterfaceSerial = 3,
                          kPointerInterfacePs2 = 4, kPointerInterfaceInfrared = 5, kPointerInterfaceBusMouse = 7,
                          kPointerInterfaceBusDb9 = 0xA0, kPointerInterfaceBusMicroDin = 0xA1,
                          kPointerInterfaceUsb = 0xA2;

HciStatus HciGetPointingDeviceInfo(const HciRecordWindow& window, void* key);

class Mouse : public CObject {
  DECLARE_DYNAMIC(Mouse)

 public:
  // The entry of `key`'s index into the caller's window.
  static HciStatus FillRecord(const HciRecordWindow& window, const void* key);
};

// 0 once the list is loaded; 1 when there is no mouse, the platform is
// neither 9x nor NT or the device tree cannot be built (kept until the
// next device change, so that every request answers alike).
HciStatus LoadMice();
void ClearMice();
void InvalidateMice();

// The tables of the sources.
uint8_t MapVmdMouseType(uint8_t vmd_type);
uint32_t MapSmbiosMouseInterface(uint8_t external_connector);
// NT: the type and interface by the mouse driver's identifier.
void MapMouseIdentifier(uint16_t identifier, uint8_t& type, uint32_t& interface);
// NT: the type by the enum key's PnP id, then the description's words; 2
// when neither tells.
uint8_t MouseTypeFromNames(const char* enum_key, const char* description);
// Version texts of a file's version resource: false when it has none.
bool GetFileVersionTexts(LPCSTR path, CString& version, CString& description);
