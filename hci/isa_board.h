// The add-in boards of the ISA and EISA buses (request class 13): each
// board's resources and description. Windows 9x reads the Plug and Play
// ISA boards the configuration manager started on every request; Windows NT
// builds one list per process, before version 5 through the maker's outside
// ISA/EISA configuration library, from version 5 on from the Plug and Play
// ISA instances of the registry.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "device_resources.h"
#include "field_handler.h"

#pragma pack(push, 1)
struct HciIsaBoardKey {
  uint32_t k0;  // 9x: board index; NT 4: slot; NT 5: instance index
  uint32_t k1;  // 9x: 0; NT 4: function; NT 5: device key index
};
static_assert(sizeof(HciIsaBoardKey) == 8);

struct HciIsaBoardInfo {
  DeviceResources resources;
  char description[128];  // the last byte always 0
};
#pragma pack(pop)
static_assert(sizeof(HciIsaBoardInfo) == 341);
static_assert(offsetof(HciIsaBoardInfo, description) == 213);

// The outside library and its two exports (the callee removes the
// arguments).
inline constexpr char kIsaLibraryName[] = "vrnisa.dll";
inline constexpr char kCISAInit[] = "CISAInit";
inline constexpr char kCISARequest[] = "CISARequest";
using PFNCISAINIT = DWORD(WINAPI*)();
using PFNCISAREQUEST = DWORD(WINAPI*)(const DWORD key[2], HciIsaBoardInfo* record);

// The slots the board list asks the outside library for, and the
// functions of one slot at most.
inline constexpr DWORD kIsaSlotCount = 16;
inline constexpr DWORD kIsaFunctionLimit = 32;

HciStatus HciGetIsaBoardInfo(const HciRecordWindow& window, void* key);
HciStatus FillIsaBoardInfo9x(const HciRecordWindow& window, void* key);
HciStatus FillIsaBoardInfoNt(const HciRecordWindow& window, void* key);

// Decodes an NT 5 instance's REG_RESOURCE_LIST with the attributes the
// board record keeps; nothing past `size` is read.
void DecodeIsaResources(const uint8_t* data, size_t size, DeviceResources& out);
// Forgets the board list (at the library's end).
void FreeIsaBoardList();
