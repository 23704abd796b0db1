// VRNPCCRD.DLL: the maker's PC Card information and slot power library, a
// stand-in of our own over the machine's PC Card sockets. On Windows 9x the
// card's presence, its name (manufacturer text), product, serial number and
// asset tag come from the PC Card driver's information block and slot
// power goes through the driver ("\\.\GRAVELUN"); the slot block, the
// device data and the location, and everything on Windows NT, come from
// the machine's socket device ("\\.\VRNPCSKT", pccard_service.h). Every caller (the
// hardware library, the alert program, tests) binds its exports by name with
// GetProcAddress through the pointer types below.
//
// Calling convention: every export is stdcall (WINAPI): the callee removes
// its arguments.
//
// Information calls: (socket number, buffer, pointer to the buffer's size in
// bytes) -> code. The library writes at most *size bytes and never writes
// the size word. A text is zero-terminated when it is shorter than the
// buffer; a text that fills the buffer is not.
//
//   PCCardGetSlotInfo      the 14-byte PcCardSlotInfo block
//   PCCardGetDeviceInfo    the card's name (its manufacturer text)
//   PCCardGetDeviceData    byte 0 the socket type (1 16-bit PC Card,
//                          2 CardBus), then the device-data text
//   PCCardGetProductInfo   product text
//   PCCardGetSerialNumInfo serial number text
//   PCCardGetAssetTagInfo  asset tag text
//   PCCardGetPhysLocation  the socket's physical location text
//
// Codes: kPcCardOk; kPcCardEmpty for a socket without a card (the slot
// block is still written; the location is the socket's and answers 0);
// kPcCardNotServed for a socket number past the machine's sockets or when
// the library cannot reach them; kPcCardBadRequest for a null buffer or
// size pointer, a buffer too small for the slot block (or of 0 bytes), or
// a power state it does not know.
//
// PCCardSetPowerState(socket, state): kPcCardPowerOff powers the slot off,
// kPcCardPowerOn on again; kPcCardOk when done, kPcCardEmpty when the socket
// has no card (on Windows 9x also when the driver has it powered off
// already). The machine log records every change it makes.
//
// Power states: callers use this library's numbers (2 off, 1 on) on both
// platforms. The translation to the PC Card driver's own (3 off, 2 on)
// lives here, where the library hands a request to the driver: no caller
// ever sees the driver's numbers.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

inline constexpr char kPcCardLibraryName[] = "VRNPCCRD.DLL";

inline constexpr DWORD kPcCardOk = 0;
inline constexpr DWORD kPcCardEmpty = 17;
inline constexpr DWORD kPcCardNotServed = 18;
inline constexpr DWORD kPcCardBadRequest = 19;

inline constexpr DWORD kPcCardPowerOn = 1;
inline constexpr DWORD kPcCardPowerOff = 2;

// The PC Card driver's state for one of this library's: 2 on, 3 off; 0 for
// a state the library does not know.
inline constexpr BYTE DriverPowerState(DWORD state) {
  return state == kPcCardPowerOn ? 2 : state == kPcCardPowerOff ? 3 : 0;
}

inline constexpr BYTE kPcCardThermalSafe = 2;
inline constexpr BYTE kPcCardThermalWarning = 3;
inline constexpr BYTE kPcCardThermalCritical = 4;

#pragma pack(push, 1)
struct PcCardSlotInfo {
  uint8_t socket;        // the socket number
  uint8_t card_present;  // 1 a card is in the socket
  uint8_t power;         // kPcCardPowerOn or kPcCardPowerOff; 0 without a card
  uint8_t system_slot;   // the system's slot number of the socket, from 1
  uint16_t slot_word;    // the slot's bus width (SMBIOS codes): 4 16-bit, 5 32-bit
  uint16_t served;       // 1: the library serves the socket
  uint32_t reserved;     // 0
  uint8_t reserved2;     // 0
  uint8_t thermal;       // 2 safe, 3 warning, 4 critical; 0 without a card
};
#pragma pack(pop)
static_assert(sizeof(PcCardSlotInfo) == 14);
static_assert(offsetof(PcCardSlotInfo, slot_word) == 4 && offsetof(PcCardSlotInfo, served) == 6);
static_assert(offsetof(PcCardSlotInfo, reserved) == 8 && offsetof(PcCardSlotInfo, thermal) == 13);

typedef DWORD(WINAPI* PFNPCCARDINFO)(BYTE socket, void* buffer, DWORD* size);
typedef DWORD(WINAPI* PFNPCCARDSETPOWERSTATE)(BYTE socket, DWORD state);

// The export names, for GetProcAddress.
inline constexpr char kPcCardGetSlotInfo[] = "PCCardGetSlotInfo";
inline constexpr char kPcCardGetDeviceInfo[] = "PCCardGetDeviceInfo";
inline constexpr char kPcCardGetDeviceData[] = "PCCardGetDeviceData";
inline constexpr char kPcCardGetProductInfo[] = "PCCardGetProductInfo";
inline constexpr char kPcCardGetSerialNumInfo[] = "PCCardGetSerialNumInfo";
inline constexpr char kPcCardGetAssetTagInfo[] = "PCCardGetAssetTagInfo";
inline constexpr char kPcCardGetPhysLocation[] = "PCCardGetPhysLocation";
inline constexpr char kPcCardSetPowerState[] = "PCCardSetPowerState";
