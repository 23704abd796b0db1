// The infrared ports that the Windows 9x infrared support lists (request
// class 38): the device's resources as the device-node driver answers
// them, its description, the infrared stack's virtual ports and the
// control panel's infrared settings. One port is held at a time, for 60
// seconds per index; where the keys are missing (Windows NT) the class
// answers 10.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "devnode.h"
#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"
#include "port_record.h"

#pragma pack(push, 1)
struct HciInfraredPortInfo {
  uint32_t one;  // always 1
  HciPortResources resources;
  char description[128];
  uint8_t zero[128];
  uint8_t enabled;        // 3 when IrEnabled is not 0, else 4
  uint8_t speed_limited;  // 3 when LimitSpeed is not 0, else 4
  uint32_t speed_limit;   // SpeedLimit; -1 when missing
  char description2[128];
  char virtual_com[128];
  char virtual_lpt[128];
  uint8_t two;  // always 2
};
#pragma pack(pop)
static_assert(sizeof(HciInfraredPortInfo) == 772);
static_assert(offsetof(HciInfraredPortInfo, resources) == 4);
static_assert(offsetof(HciInfraredPortInfo, description) == 125);
static_assert(offsetof(HciInfraredPortInfo, zero) == 253);
static_assert(offsetof(HciInfraredPortInfo, enabled) == 381);
static_assert(offsetof(HciInfraredPortInfo, speed_limited) == 382);
static_assert(offsetof(HciInfraredPortInfo, speed_limit) == 383);
static_assert(offsetof(HciInfraredPortInfo, description2) == 387);
static_assert(offsetof(HciInfraredPortInfo, virtual_com) == 515);
static_assert(offsetof(HciInfraredPortInfo, virtual_lpt) == 643);
static_assert(offsetof(HciInfraredPortInfo, two) == 771);

HciStatus HciGetInfraredPortInfo(const HciRecordWindow& window, void* key);

class InfraredPort : public CObject {
  DECLARE_DYNAMIC(InfraredPort)

 public:
  InfraredPort() = default;

  HciStatus FillRecord(const HciRecordWindow& window, void* key);
  // 0 found, 10 not found.
  HciStatus Refresh(uint8_t index);

  // The refresh clock in seconds (the tick count / 1000); tests move it.
  static DWORD (*s_clock)();

 private:
  void Reset();

  CString m_unused;
  CString m_description;
  CString m_virtualCom;
  CString m_virtualLpt;
  CString m_description2;
  DWORD m_irEnabled = 0, m_limitSpeed = 0, m_speedLimit = 0;
  DevnodeInfoBlock m_block{};
  DWORD m_lastRefresh = 0;  // 0: never
  DWORD m_interval = 60;
  uint8_t m_index = 255;
};

// The library's one infrared port object.
InfraredPort& TheInfraredPort();
