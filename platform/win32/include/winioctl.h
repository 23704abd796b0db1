// Device I/O control: DeviceIoControl, the published SMART requests and
// their blocks, and VWIN32's DOS services (Windows 9x).
#pragma once

#include <stddef.h>

#include "windef.h"
#include "winfile.h"

// Gives a program the codes and byte-exact blocks for talking to a driver through DeviceIoControl.
// For SMART, a caller fills a SENDCMDINPARAMS with the drive's register values, sends it with one
// of the SMART codes and reads a SENDCMDOUTPARAMS back, whose DRIVERSTATUS tells how the command
// went. For DOS services on Windows 9x, a DIOC_REGISTERS block carries the processor registers in
// and out. The blocks are packed to one byte, because the receiver finds fields by offset, and the
// checks after them pin those offsets.
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

// ---- SMART ------------------------------------------------------------------

#define SMART_GET_VERSION 0x00074080
// Agrees with CTL_CODE(7, 0x21, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS): 0x70000 |
// 0xC000 | 0x84. SMART_GET_VERSION has access 1, so it asks for reading only.
#define SMART_SEND_DRIVE_COMMAND 0x0007C084
#define SMART_RCV_DRIVE_DATA 0x0007C088

// Capabilities in GETVERSIONINPARAMS.
#define CAP_ATA_ID_CMD 1
// The capabilities are single bits, tested with & in fCapabilities.
#define CAP_ATAPI_ID_CMD 2
#define CAP_SMART_CMD 4

// Commands and SMART features.
#define IDE_ATAPI_IDENTIFY 0xA1
#define IDE_ATA_IDENTIFY 0xEC
// This goes into bCommandReg, and the operation, such as READ_ATTRIBUTES, into bFeaturesReg.
#define SMART_CMD 0xB0
#define READ_ATTRIBUTES 0xD0
#define READ_THRESHOLDS 0xD1
#define ENABLE_SMART 0xD8
#define DISABLE_SMART 0xD9
#define RETURN_SMART_STATUS 0xDA
// SMART commands need this pair in bCylLowReg and bCylHighReg as a signature; a drive rejects the
// command without it.
#define SMART_CYL_LOW 0x4F
#define SMART_CYL_HI 0xC2

#define READ_ATTRIBUTE_BUFFER_SIZE 512
#define IDENTIFY_BUFFER_SIZE 512
#define READ_THRESHOLD_BUFFER_SIZE 512

// DRIVERSTATUS.bDriverError.
#define SMART_NO_ERROR 0
// The drive itself reported an error, and bIDEError then holds its error register.
#define SMART_IDE_ERROR 1
#define SMART_INVALID_FLAG 2
#define SMART_INVALID_COMMAND 3
#define SMART_INVALID_BUFFER 4
#define SMART_INVALID_DRIVE 5
#define SMART_INVALID_IOCTL 6
#define SMART_ERROR_NO_MEM 7
#define SMART_INVALID_REGISTER 8
#define SMART_NOT_SUPPORTED 9
#define SMART_NO_IDE_DEVICE 10

#pragma pack(push, 1)

typedef struct _GETVERSIONINPARAMS {
    BYTE bVersion;
    BYTE bRevision;
    BYTE bReserved;
    BYTE bIDEDeviceMap;
    DWORD fCapabilities;
    DWORD dwReserved[4];
} GETVERSIONINPARAMS, *PGETVERSIONINPARAMS, *LPGETVERSIONINPARAMS;

typedef struct _IDEREGS {
    BYTE bFeaturesReg;
    BYTE bSectorCountReg;
    BYTE bSectorNumberReg;
    BYTE bCylLowReg;
    BYTE bCylHighReg;
    BYTE bDriveHeadReg;
    BYTE bCommandReg;
    BYTE bReserved;
} IDEREGS, *PIDEREGS, *LPIDEREGS;

// The fixed part is 4 + 8 + 1 + 3 + 16 = 32 bytes, and bBuffer marks where data begins. Without
// packing, sizeof would round 33 up to 36.
typedef struct _SENDCMDINPARAMS {
    DWORD cBufferSize;
    IDEREGS irDriveRegs;
    BYTE bDriveNumber;
    BYTE bReserved[3];
    DWORD dwReserved[4];
    BYTE bBuffer[1];
} SENDCMDINPARAMS, *PSENDCMDINPARAMS, *LPSENDCMDINPARAMS;

typedef struct _DRIVERSTATUS {
    BYTE bDriverError;
    BYTE bIDEError;
    BYTE bReserved[2];
    DWORD dwReserved[2];
} DRIVERSTATUS, *PDRIVERSTATUS, *LPDRIVERSTATUS;

// Data follows a 16-byte header, so a reply with one 512-byte sector needs 528 bytes: sizeof,
// which is 17, minus 1 plus 512.
typedef struct _SENDCMDOUTPARAMS {
    DWORD cBufferSize;
    DRIVERSTATUS DriverStatus;
    BYTE bBuffer[1];
} SENDCMDOUTPARAMS, *PSENDCMDOUTPARAMS, *LPSENDCMDOUTPARAMS;

// ---- VWIN32 (Windows 9x): DOS services through "\\.\VWIN32" ------------------

#define VWIN32_DIOC_DOS_IOCTL 1
#define VWIN32_DIOC_DOS_INT25 2
#define VWIN32_DIOC_DOS_INT26 3
#define VWIN32_DIOC_DOS_INT13 4
#define VWIN32_DIOC_DOS_DRIVEINFO 6

// The order is EBX, EDX, ECX, EAX, not alphabetical; swapping fields would hand DOS the wrong
// registers.
typedef struct _DIOC_REGISTERS {
    DWORD reg_EBX;
    DWORD reg_EDX;
    DWORD reg_ECX;
    DWORD reg_EAX;
    DWORD reg_EDI;
    DWORD reg_ESI;
    // DOS reports failure in the carry flag, bit 0, so a successful DeviceIoControl alone does not
    // prove that the service worked.
    DWORD reg_Flags;
} DIOC_REGISTERS, *PDIOC_REGISTERS;

// INT 21h 440Dh, minor code 6Fh: which INT 13h unit a drive letter is on.
typedef struct _DRIVE_MAP_INFO {
    BYTE dmiAllocationLength;
    BYTE dmiInfoLength;
    BYTE dmiFlags;
    BYTE dmiInt13Unit;
    DWORD dmiAssociatedDriveMap;
    // Counted in sectors. It lies at offset 8, after four BYTEs and a DWORD.
    DWORDLONG dmiPartitionStartRBA;
} DRIVE_MAP_INFO, *PDRIVE_MAP_INFO;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(GETVERSIONINPARAMS) == 24);
static_assert(offsetof(GETVERSIONINPARAMS, fCapabilities) == 4);
static_assert(sizeof(IDEREGS) == 8);
static_assert(offsetof(IDEREGS, bCommandReg) == 6);
static_assert(sizeof(SENDCMDINPARAMS) == 33);  // 32 and the data
static_assert(offsetof(SENDCMDINPARAMS, irDriveRegs) == 4);
static_assert(offsetof(SENDCMDINPARAMS, bDriveNumber) == 12);
static_assert(offsetof(SENDCMDINPARAMS, bBuffer) == 32);
static_assert(sizeof(DRIVERSTATUS) == 12);
static_assert(sizeof(SENDCMDOUTPARAMS) == 17);  // 16 and the data
static_assert(offsetof(SENDCMDOUTPARAMS, DriverStatus) == 4);
static_assert(offsetof(SENDCMDOUTPARAMS, bBuffer) == 16);
static_assert(sizeof(DIOC_REGISTERS) == 28);
static_assert(offsetof(DIOC_REGISTERS, reg_EAX) == 12);
static_assert(offsetof(DIOC_REGISTERS, reg_Flags) == 24);
static_assert(sizeof(DRIVE_MAP_INFO) == 16);
static_assert(offsetof(DRIVE_MAP_INFO, dmiInt13Unit) == 3);
#endif

WIN32_BEGIN_DECLS

WIN32_EXPORT BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                         DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                         LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// kernel32 of Windows 9x only (find it with GetProcAddress): a ring-0
// handle of an event, for a driver.
WIN32_EXPORT HANDLE WINAPI OpenVxDHandle(HANDLE hSource);

WIN32_END_DECLS
