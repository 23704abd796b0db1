// Communications devices: the serial ports' properties.
#pragma once

#include <stddef.h>

#include "windef.h"

// Lays out the 64-byte block in which GetCommProperties reports what a serial port can do, with a
// few values its fields may carry and the control code that asks the driver itself.
#define BAUD_115200 0x00020000
#define BAUD_USER 0x10000000
#define SP_SERIALCOMM 0x00000001
#define PST_RS232 0x00000001
#define IOCTL_SERIAL_GET_PROPERTIES 0x001B0074

#pragma pack(push, 1)
// Packing to one byte rules out hidden gaps, so field order and widths alone fix the offsets: two
// WORDs and four DWORDs put dwMaxBaud at 20.
typedef struct _COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    WORD wcProvChar[1];  // a 16-bit character, whatever the width of WCHAR here
    // Fills bytes 62 and 63; packed, the structure gets no tail padding to reach 64.
    WORD wPadding;
} COMMPROP, *LPCOMMPROP;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(COMMPROP) == 64);
static_assert(offsetof(COMMPROP, dwMaxBaud) == 20 && offsetof(COMMPROP, wSettableData) == 40);
static_assert(offsetof(COMMPROP, dwCurrentRxQueue) == 48 && offsetof(COMMPROP, wcProvChar) == 60);
#endif

WIN32_BEGIN_DECLS
WIN32_EXPORT BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);
WIN32_END_DECLS
