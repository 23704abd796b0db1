// The display adapters and their monitors as GDI and the display drivers
// show them: the mode lists, the attached display devices, and the driver
// escape that answers the monitor's EDID block. They are the machine's
// `video` and `displays`: adapter n drives display n.
#pragma once

#include "windef.h"
#include "wingdi.h"
#include "commdlg.h"

#define ENUM_CURRENT_SETTINGS ((DWORD)-1)
#define ENUM_REGISTRY_SETTINGS ((DWORD)-2)
#define DM_BITSPERPEL 0x00040000L
#define DM_PELSWIDTH 0x00080000L
#define DM_PELSHEIGHT 0x00100000L
#define DM_DISPLAYFREQUENCY 0x00400000L

#define DISPLAY_DEVICE_ATTACHED_TO_DESKTOP 0x00000001
#define DISPLAY_DEVICE_PRIMARY_DEVICE 0x00000004

typedef struct _DISPLAY_DEVICEA {
    DWORD cb;
    CHAR DeviceName[32];
    CHAR DeviceString[128];
    DWORD StateFlags;
    CHAR DeviceID[128];
    CHAR DeviceKey[128];
} DISPLAY_DEVICEA, *PDISPLAY_DEVICEA, *LPDISPLAY_DEVICEA;

#ifdef __cplusplus
static_assert(sizeof(DISPLAY_DEVICEA) == 424 && offsetof(DISPLAY_DEVICEA, StateFlags) == 164 &&
              offsetof(DISPLAY_DEVICEA, DeviceID) == 168);
#endif

WIN32_BEGIN_DECLS

// lpszDeviceName NULL or "\\.\DisplayN": display N-1's adapter. Modes from 0
// in the adapter's order; ENUM_CURRENT_SETTINGS its current mode.
WIN32_EXPORT BOOL WINAPI EnumDisplaySettingsA(LPCSTR lpszDeviceName, DWORD iModeNum, LPDEVMODEA lpDevMode);
// Windows 98 and 2000 only (looked up at run time): lpDevice NULL lists the
// adapters ("\\.\DisplayN"), an adapter's name lists its monitor.
WIN32_EXPORT BOOL WINAPI EnumDisplayDevicesA(LPCSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEA lpDisplayDevice,
                                             DWORD dwFlags);
// The display drivers answer one escape of their own, F005h: with a 4-byte
// escape index in and no output it answers the EDID's size (128), with an
// output buffer it copies the block; -1 where the driver has no EDID to give.
// Any other escape: 0 (not implemented).
WIN32_EXPORT int WINAPI ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData);

WIN32_END_DECLS

#define EnumDisplaySettings EnumDisplaySettingsA
#define EnumDisplayDevices EnumDisplayDevicesA
