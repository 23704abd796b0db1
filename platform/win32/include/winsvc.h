// The service control manager and the event log (Windows NT; on Windows 9x
// the event-log calls succeed and store nothing, the manager's fail with
// ERROR_CALL_NOT_IMPLEMENTED).
#pragma once

#include "windef.h"
#include "winbase.h"

// One opaque type serves both the manager and a single service; which calls accept a handle
// depends on how it was opened.
typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
// A plain number and not an SC_HANDLE; it is not passed to CloseServiceHandle.
typedef DWORD SERVICE_STATUS_HANDLE;

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

// Service types and start types, as the Services keys hold them.
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
// A modifier bit added to one of the process types: an interactive service in its own process is
// 0x110.
#define SERVICE_INTERACTIVE_PROCESS 0x00000100
// The start types are consecutive numbers, not bits, so compare them for equality. Zero is a real
// value here.
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

// States.
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

// Controls and the controls a service accepts.
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005
// Accept bits are numbered apart from the control codes. Shutdown is control 5 but accept bit 4,
// and the single bit 2 covers both pause (control 2) and continue (control 3).
#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004

// Access rights.
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
// The six manager rights above add up to 0x3F; the 0xF0000 part is the standard rights.
#define SC_MANAGER_ALL_ACCESS 0x000F003F
#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
// Built the same way: the nine service rights from 0x0001 to 0x0100 add up to 0x1FF.
#define SERVICE_ALL_ACCESS 0x000F01FF

// RegisterServiceProcess (Windows 9x).
#define RSP_UNREGISTER_SERVICE 0x00000000
#define RSP_SIMPLE_SERVICE 0x00000001

// A service reports itself through SetServiceStatus with this structure, and controllers read it
// back from QueryServiceStatus or ControlService.
typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    // A mask of SERVICE_ACCEPT_ bits. A service still starting normally leaves it 0, so that no
    // stop arrives before it can handle one.
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    // Counts only when dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR.
    DWORD dwServiceSpecificExitCode;
    // Raised with each report during a pending state. A controller that sees no change within
    // dwWaitHint milliseconds may take the service for hung.
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
// Runs on the thread that called the dispatcher, so a long operation here holds up further
// controls.
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD dwControl);

// The table has no count: an entry with both members null ends it.
typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

WIN32_BEGIN_DECLS

WIN32_EXPORT SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
WIN32_EXPORT SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
WIN32_EXPORT BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
// Success means the control was delivered, not that the service has reached the new state. After a
// stop, poll QueryServiceStatus until SERVICE_STOPPED.
WIN32_EXPORT BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
WIN32_EXPORT BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
WIN32_EXPORT BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);
// Connects the process to the manager and returns only when its services have stopped, so setup
// needed by the whole process comes first.
WIN32_EXPORT BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);
// Called from the service's main function before its first SetServiceStatus, which needs the
// handle returned here. Failure gives 0.
WIN32_EXPORT SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                                     LPHANDLER_FUNCTION lpHandlerProc);
WIN32_EXPORT BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
// Windows 9x only (the export is missing on NT): 0 for this process.
WIN32_EXPORT DWORD WINAPI RegisterServiceProcess(DWORD dwProcessId, DWORD dwType);

WIN32_END_DECLS

// ---- the event log -------------------------------------------------------------

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

#define EVENTLOG_SEQUENTIAL_READ 0x0001
#define EVENTLOG_SEEK_READ 0x0002
#define EVENTLOG_FORWARDS_READ 0x0004
#define EVENTLOG_BACKWARDS_READ 0x0008

#pragma pack(push, 1)
typedef struct _EVENTLOGRECORD {
    // The size of the whole record with its variable part. A reader adds it to the current address
    // to reach the next record in a buffer.
    DWORD Length;
    // In little-endian order these four characters read as the DWORD 654C664Ch.
    DWORD Reserved;  // "LfLe"
    DWORD RecordNumber;
    DWORD TimeGenerated;  // seconds since 1970, UTC
    DWORD TimeWritten;
    DWORD EventID;
    WORD EventType;
    WORD NumStrings;
    WORD EventCategory;
    WORD ReservedFlags;
    DWORD ClosingRecordNumber;
    // The offsets count from the start of the record, not from the end of the fixed part.
    // NumStrings zero-terminated strings follow one another from here.
    DWORD StringOffset;
    // Zero when the event names no user; UserSidOffset then has no SID to point to.
    DWORD UserSidLength;
    DWORD UserSidOffset;
    DWORD DataLength;
    DWORD DataOffset;
    // Then the source and computer names, the SID, the strings, the data,
    // and the length again.
} EVENTLOGRECORD, *PEVENTLOGRECORD;
#pragma pack(pop)
#ifdef __cplusplus
// Six DWORDs, four WORDs and six DWORDs give 24 + 8 + 24 = 56. The two offset checks catch members
// that were reordered without changing this total.
static_assert(sizeof(EVENTLOGRECORD) == 56, "EVENTLOGRECORD is 56 bytes");
static_assert(__builtin_offsetof(EVENTLOGRECORD, EventType) == 24, "EventType at 24");
static_assert(__builtin_offsetof(EVENTLOGRECORD, DataOffset) == 52, "DataOffset at 52");
#endif

WIN32_BEGIN_DECLS

WIN32_EXPORT HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
// Closes a handle from RegisterEventSourceA; one from OpenEventLogA goes to CloseEventLog.
WIN32_EXPORT BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
// wNumStrings counts the entries of lpStrings, and dwDataSize the bytes at lpRawData. Either may
// be 0 with a null pointer.
WIN32_EXPORT BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                      WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);
WIN32_EXPORT HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
// dwReadFlags combines one of sequential or seek with one of forwards or backwards, and
// dwRecordOffset matters for a seek only. Whole records are returned: if not even one fits, the
// call fails and pnMinNumberOfBytesNeeded tells the size to retry with.
WIN32_EXPORT BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                                       DWORD nNumberOfBytesToRead, DWORD* pnBytesRead,
                                       DWORD* pnMinNumberOfBytesNeeded);
WIN32_EXPORT BOOL WINAPI CloseEventLog(HANDLE hEventLog);
// The machine log (machine.log) stands for the debugger.
WIN32_EXPORT void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

WIN32_END_DECLS
