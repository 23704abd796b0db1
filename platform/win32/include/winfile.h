// Files, folders, drives and the environment of the Win32 API (declared in
// the real platform's kernel header; kept apart here).
#pragma once

#include <stddef.h>

#include "windef.h"
#include "winbase.h"

// Declares the calls and constants for opening, reading and searching files, asking about folders
// and drives, and using the environment. CreateFileA yields the handle that reading, writing,
// positioning and size calls share, while a search has its own handle, passed from FindFirstFileA
// to FindNextFileA and ended by FindClose. Sizes and offsets beyond 32 bits are split into high
// and low DWORDs throughout, and text uses the narrow-character functions, which the plain names
// at the end map to.
#define CREATE_NEW 1
// Empties a file that exists, whereas OPEN_ALWAYS keeps its contents; CREATE_NEW fails instead.
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
// Transfers must then be whole sectors in length and position, from a suitably aligned buffer.
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// May also be the true low half of a large position, so when a high half was asked for,
// GetLastError decides. The same holds for INVALID_FILE_SIZE.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004
#define SEM_NOOPENFILEERRORBOX 0x8000

// Offset and OffsetHigh give the place in the file: 5 GiB is OffsetHigh 1 and Offset 0x40000000.
// The structure has to stay in place until an overlapped operation has finished.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first, the reverse of FILETIME, so the pair cannot be copied straight
    // over a ULARGE_INTEGER.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // The bare name without its folder; the caller joins it to the searched path.
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA, WIN32_FIND_DATA, *LPWIN32_FIND_DATA;

#ifdef __cplusplus
static_assert(sizeof(OVERLAPPED) == 20);
// The fields end at 44 + 260 + 14 = 318, and DWORD alignment rounds the size up to 320.
static_assert(sizeof(WIN32_FIND_DATAA) == 320);
static_assert(offsetof(WIN32_FIND_DATAA, ftLastWriteTime) == 20 && offsetof(WIN32_FIND_DATAA, nFileSizeLow) == 32);
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == 44 && offsetof(WIN32_FIND_DATAA, cAlternateFileName) == 304);
#endif

WIN32_BEGIN_DECLS

// Files
WIN32_EXPORT HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// At the end of a file it succeeds with 0 bytes read, so a loop has to check the count as well as
// the result.
WIN32_EXPORT BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                  LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WIN32_EXPORT BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                   LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
WIN32_EXPORT DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
WIN32_EXPORT BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                                     LPFILETIME lpLastWriteTime);
// Without the high pointer the distance is a signed 32-bit number, about 2 GiB either way.
WIN32_EXPORT DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                         DWORD dwMoveMethod);
WIN32_EXPORT BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
// Already delivers the first match, so use it before calling FindNextFileA. Failure is
// INVALID_HANDLE_VALUE, not NULL.
WIN32_EXPORT HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
WIN32_EXPORT BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
WIN32_EXPORT BOOL WINAPI FindClose(HANDLE hFindFile);

// Folders and drives
WIN32_EXPORT UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
WIN32_EXPORT DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer);
WIN32_EXPORT UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
// Free bytes are the product of the first three results. Widen to 64 bits first: 64 sectors of 512
// bytes times 131072 clusters is exactly 2^32, which a DWORD turns into 0.
WIN32_EXPORT BOOL WINAPI GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                                           LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                                           LPDWORD lpTotalNumberOfClusters);
// Bit 0 is drive A, so 0x0C means C and D.
WIN32_EXPORT DWORD WINAPI GetLogicalDrives(void);
// A NULL device name lists the known names, one after another, each with its terminator and an
// empty string at the end.
WIN32_EXPORT DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax);
// DefineDosDeviceA's flags.
#define DDD_RAW_TARGET_PATH 0x00000001
#define DDD_REMOVE_DEFINITION 0x00000002
#define DDD_EXACT_MATCH_ON_REMOVE 0x00000004
WIN32_EXPORT BOOL WINAPI DefineDosDeviceA(DWORD dwFlags, LPCSTR lpDeviceName, LPCSTR lpTargetPath);
// Text that does not fit is cut and nSize - 1 returned, so that result suggests trying again with
// a larger buffer.
WIN32_EXPORT DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                                   LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
// Applies to the whole process and returns the former mode, which a temporary change should
// restore.
WIN32_EXPORT UINT WINAPI SetErrorMode(UINT uMode);

// The environment
WIN32_EXPORT DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// A NULL value removes the variable.
WIN32_EXPORT BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
// Counts the terminator even on success, unlike GetEnvironmentVariableA.
WIN32_EXPORT DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);

WIN32_END_DECLS

#define CreateFile CreateFileA
#define DeleteFile DeleteFileA
#define FindFirstFile FindFirstFileA
#define FindNextFile FindNextFileA
#define GetWindowsDirectory GetWindowsDirectoryA
#define GetShortPathName GetShortPathNameA
#define GetSystemDirectory GetSystemDirectoryA
#define GetDiskFreeSpace GetDiskFreeSpaceA
#define QueryDosDevice QueryDosDeviceA
#define DefineDosDevice DefineDosDeviceA
#define GetPrivateProfileString GetPrivateProfileStringA
#define GetEnvironmentVariable GetEnvironmentVariableA
#define SetEnvironmentVariable SetEnvironmentVariableA
#define ExpandEnvironmentStrings ExpandEnvironmentStringsA
