// Named pipes, overlapped completion, tokens and SIDs, and the process heap.
#pragma once

#include "windef.h"
#include "winbase.h"
#include "winfile.h"

// Declares the calls for serving a named pipe, finishing overlapped I/O, using the process heap
// and finding out which groups a process's token holds. A pipe server creates an instance,
// connects it to a client, exchanges data, then flushes and disconnects before it connects the
// next one. A group check opens the process token, reads its TOKEN_GROUPS, builds the SID it looks
// for and compares it with each entry. Handles, heap blocks and SIDs each have their own release
// call.
#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003
#define PIPE_TYPE_BYTE 0x00000000
// The byte modes and PIPE_WAIT are zero, so they are the defaults and cannot be tested with &.
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_UNLIMITED_INSTANCES 255
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000

#ifndef ERROR_PIPE_BUSY
// The guards let another header define the same code first without a redefinition.
#define ERROR_PIPE_BUSY 231L
#endif
#ifndef ERROR_NO_DATA
#define ERROR_NO_DATA 232L
#endif
#ifndef ERROR_PIPE_NOT_CONNECTED
#define ERROR_PIPE_NOT_CONNECTED 233L
#endif
#ifndef ERROR_PIPE_LISTENING
#define ERROR_PIPE_LISTENING 536L
#endif
#ifndef ERROR_OPERATION_ABORTED
#define ERROR_OPERATION_ABORTED 995L
#endif
#ifndef ERROR_IO_INCOMPLETE
// GetOverlappedResult fails with this when bWait is FALSE and the operation is still running.
#define ERROR_IO_INCOMPLETE 996L
#endif
#ifndef ERROR_NO_TOKEN
#define ERROR_NO_TOKEN 1008L
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Failure is INVALID_HANDLE_VALUE, not NULL.
WIN32_EXPORT HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                            DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                            LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// A client may connect between creation and this call; the call then fails with
// ERROR_PIPE_CONNECTED although the connection is good.
WIN32_EXPORT BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Data the client has not read is lost, so call FlushFileBuffers first.
WIN32_EXPORT BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe);
// Copies data without removing it from the pipe.
WIN32_EXPORT BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                                       LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
WIN32_EXPORT BOOL WINAPI FlushFileBuffers(HANDLE hFile);
WIN32_EXPORT BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                             LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
WIN32_EXPORT BOOL WINAPI CancelIo(HANDLE hFile);

// ---- the process heap ----
#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008

WIN32_EXPORT HANDLE WINAPI GetProcessHeap(void);
WIN32_EXPORT LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
WIN32_EXPORT BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

// ---- tokens and SIDs ----
typedef PVOID PSID;

typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// A brace list, usable to initialise a variable but not as an expression or argument.
#define SECURITY_NT_AUTHORITY {0, 0, 0, 0, 0, 5}
#define SECURITY_WORLD_SID_AUTHORITY {0, 0, 0, 0, 0, 1}
// With the NT authority and DOMAIN_ALIAS_RID_ADMINS this makes the administrators' group,
// S-1-5-32-544: 0x20 is 32 and 0x220 is 544.
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L
#define DOMAIN_ALIAS_RID_POWER_USERS 0x00000223L

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L

// Groups is the first of GroupCount entries. Three entries take 4 + 3 * 8 = 28 bytes, and the SIDs
// they point to need room in the same buffer.
typedef struct _TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2 } TOKEN_INFORMATION_CLASS;

#define TOKEN_QUERY 0x0008
#define TOKEN_READ 0x00020008

WIN32_EXPORT BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// Called with too small a buffer, it fails and puts the size needed in ReturnLength, so callers
// usually call it twice.
WIN32_EXPORT BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             LPVOID TokenInformation, DWORD TokenInformationLength,
                                             PDWORD ReturnLength);
WIN32_EXPORT BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                  BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                                  DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                                                  DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6,
                                                  DWORD nSubAuthority7, PSID* pSid);
// Compares what the SIDs contain; comparing the pointers would miss equal SIDs.
WIN32_EXPORT BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
// Releases a SID from AllocateAndInitializeSid, not one inside a TOKEN_GROUPS buffer.
WIN32_EXPORT PVOID WINAPI FreeSid(PSID pSid);

#ifdef __cplusplus
}
// Eight bytes for a pointer and a DWORD hold only with four-byte pointers.
static_assert(sizeof(SID_AND_ATTRIBUTES) == 8 && sizeof(TOKEN_GROUPS) == 12);
#endif
