// The setup library's device-interface enumeration (SETUPAPI.DLL, Windows
// 2000): the interfaces of one class, the detail of one with its device path.
#pragma once

#include <stddef.h>

#include "windef.h"

// Declares the walk from a device class to a path that can be opened. SetupDiGetClassDevsA makes a
// set, SetupDiEnumDeviceInterfaces picks one interface by index, and
// SetupDiGetDeviceInterfaceDetailA turns that into a DevicePath. The caller raises the index from
// 0 until the enumeration returns FALSE, then releases the set with SetupDiDestroyDeviceInfoList.
typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#pragma pack(push, 1)
// The caller sets cbSize to 28 before the call: 4 for itself, 16 for the GUID, 4 for Flags and 4
// for Reserved.
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// cbSize must be 5, the structure's size in its 32-bit packed form.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    // The path runs on past this one-element array, from offset 4 of a larger buffer. A path of 20
    // characters needs 4 + 20 + 1 = 25 bytes, while cbSize stays 5.
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28 && sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

WIN32_BEGIN_DECLS
WIN32_EXPORT HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent,
                                                  DWORD Flags);
WIN32_EXPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
WIN32_EXPORT BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PVOID DeviceInfoData,
                                                     const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                     PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
WIN32_EXPORT BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                          PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                          DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                          PVOID DeviceInfoData);
WIN32_END_DECLS
