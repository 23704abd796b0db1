// The service layer's client library as the event library uses it: its
// entries, bound by ordinal when the library is loaded (the tests bind them
// themselves), and the one registration of the process.
#pragma once

#include <cstdint>

#include "dmi_service.h"

struct WcdmiEntries {
  PFN_DmiRegister Register;
  PFN_DmiUnregister Unregister;
  PFN_DmiGetVersion GetVersion;
  PFN_DmiListComponentsByClass ListComponentsByClass;
  PFN_DmiListGroups ListGroups;
  PFN_DmiGetRows GetRows;
  PFN_DmiSetDefaultNode SetDefaultNode;
  PFN_DmiOriginateEvent OriginateEvent;
  PFN_DmiNewString NewString;
  PFN_DmiFreeString FreeString;
  PFN_DmiNewValueList NewValueList;
  PFN_DmiFreeValueList FreeValueList;
  PFN_DmiFreeGroupList FreeGroupList;
  PFN_DmiFreeComponentList FreeComponentList;
  PFN_DmiFreeFileTypeList FreeFileTypeList;
  PFN_DmiNewRowRequestList NewRowRequestList;
  PFN_DmiFreeRowRequestList FreeRowRequestList;
  PFN_DmiNewRowDataList NewRowDataList;
  PFN_DmiFreeRowDataList FreeRowDataList;
  PFN_DmiNewNodeAddress NewNodeAddress;
  PFN_DmiFreeNodeAddress FreeNodeAddress;
};

extern WcdmiEntries g_wcdmi;

struct DmiRegistration {
  uint32_t handle;          // 0: not registered
  uint32_t memory_context;  // passed to every allocation and release
};

extern DmiRegistration g_registration;

inline constexpr char kRegisterMutexName[] = "Varnel_DeskMgmt_Win32sl_Register_Mutex";
inline constexpr int kBusyRetries = 1000;
inline constexpr DWORD kBusyRetryMs = 300;
inline constexpr int kOtherRetries = 5;
inline constexpr DWORD kOtherRetryMs = 100;
// The alert program, whose DMI channel calls this library, sets this event
// when it stops: a registration still being retried then gives up, so that
// the stop does not wait out a busy layer.
inline constexpr char kAlertStopEventName[] = "TORVELIN_TERMINATE_THREADS";

// Registers with the service layer unless registered: 0 or the last
// registration status.
uint32_t OpenDmiSession();
void CloseDmiSession();

// Originates the event of `alert_type` keyed by `key`: 0 or the status of
// the step that failed.
uint32_t OriginateDmiEvent(uint32_t key, uint32_t alert_type);
