// The keyboards of the machine (request class 4): from the configuration
// manager's tree on Windows 9x and from the keyboard class drivers of the
// device map on Windows NT; keyboards on USB stand first. The list is built
// at the first request and kept until a device change.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"

#pragma pack(push, 1)
struct HciKeyboardInfo {
  char description[128];
  uint8_t connector;  // kKeyboardConnector*
  char manufacturer[128];
  char detail[128];       // the USB device's serial number
  uint32_t usb_problem;   // the USB connection problem, 0 otherwise
  uint32_t usb_stat2;
  uint32_t usb_stat1;
};
#pragma pack(pop)
static_assert(sizeof(HciKeyboardInfo) == 397);
static_assert(offsetof(HciKeyboardInfo, connector) == 128);
static_assert(offsetof(HciKeyboardInfo, manufacturer) == 129);
static_assert(offsetof(HciKeyboardInfo, detail) == 257);
static_assert(offsetof(HciKeyboardInfo, usb_problem) == 385);
static_assert(offsetof(HciKeyboardInfo, usb_stat2) == 389);
static_assert(offsetof(HciKeyboardInfo, usb_stat1) == 393);

inline constexpr uint8_t kKeyboardConnectorOther = 0;
inline constexpr uint8_t kKeyboardConnectorPs2 = 3;
inline constexpr uint8_t kKeyboardConnectorUsb = 9;
inline constexpr uint8_t kKeyboardConnectorNone = 255;

HciStatus HciGetKeyboardInfo(const HciRecordWindow& window, void* key);

class Keyboard {
 public:
  // Each loads the list when it is not loaded; an index outside the list
  // gives "", 255 or 0.
  static int GetCount();
  static const char* GetDescription(int index);
  static uint8_t GetType(int index);
  static const char* GetManufacturer(int index);
  static const char* GetDetail(int index);
  static uint32_t GetExtraValue1(int index);  // the USB connection problem
  static uint32_t GetExtraValue2(int index);
  static uint32_t GetExtraValue3(int index);
};

void LoadKeyboards();
void ClearKeyboards();
void InvalidateKeyboards();

// The connector of an SMBIOS port connector's external connector type.
uint8_t MapKeyboardConnector(uint8_t smbios_connector);
// The name of a keyboard that has none, by the system's keyboard type and
// subtype and whether it is an enhanced keyboard.
const char* KeyboardNameForType(int type, int subtype, bool enhanced);
