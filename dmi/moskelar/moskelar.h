// The event library's two exports, both with the C calling convention
// (the caller removes the arguments), bound by ordinal or by name.
#pragma once

#include <windows.h>

#include "mfc_string.h"

#define DMI_EVENT_API __attribute__((cdecl))

inline constexpr char kDmiEventLibrary[] = "MOSKELAR.DLL";
inline constexpr unsigned kOrdGetDmiVersion = 1;
inline constexpr unsigned kOrdSendDmiEvent = 2;

// 0 once the event of the alert type was originated (or when the type sends
// nothing); else the service layer's status of the step that failed, 901
// for a refused type, 904 when the event rows cannot be built, 906 when a
// monitor record could not be written, 907/908 when disks cannot be
// numbered.
typedef LONG(DMI_EVENT_API* PFN_SendDmiEvent)(DWORD alert_type, DWORD value);

// The service layer's description and the DMI level it serves; 0, or the
// registration or version status with both left as they were.
typedef LONG(DMI_EVENT_API* PFN_GetDmiVersion)(CString* description, CString* dmi_level);

WIN32_BEGIN_DECLS
WIN32_EXPORT LONG DMI_EVENT_API SendDmiEvent(DWORD alert_type, DWORD value);
WIN32_EXPORT LONG DMI_EVENT_API GetDmiVersion(CString* description, CString* dmi_level);
WIN32_END_DECLS
