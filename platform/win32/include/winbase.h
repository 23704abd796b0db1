// The kernel half of the Win32 API: handles, synchronization, threads,
// processes, file mappings, time and version.
#pragma once

#include "windef.h"
#include "winerror.h"

// Declares the kernel calls and the structures and constants they share. Most objects follow one
// path: a Create or Open call yields a HANDLE, the wait functions block on it, and CloseHandle
// gives it up. Failures are reported through the return value, with the reason left for
// GetLastError. The value for failure differs between calls: the Create and Open functions here
// return NULL, while INVALID_HANDLE_VALUE is what CreateFileMappingA takes for a mapping without a
// file.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFF

// A wait on several handles returns a base plus the index of the handle. With at most 64 handles,
// the signaled results are 0 to 63 and the abandoned ones 0x80 to 0xBF, so neither range meets the
// other or WAIT_TIMEOUT.
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
// The same bits as INFINITE, but this one is a result and that one a timeout argument.
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64
// A thread or process that really ends with code 259 looks as if it were still running; a wait on
// its handle with a zero timeout settles the question.
#define STILL_ACTIVE 259L

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
// The union of the four rights DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER;
// STANDARD_RIGHTS_ALL adds SYNCHRONIZE to them.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L

#define EVENT_MODIFY_STATE 0x0002
// Works out to 0x001F0003. SYNCHRONIZE is the part that lets the handle be waited on; a handle
// opened with EVENT_MODIFY_STATE alone can set the event but not wait for it.
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1)
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
// The low 16 bits are specific to the kind of object, so values repeat: 0x0001 is also
// MUTEX_MODIFY_STATE and THREAD_TERMINATE. A mask means something only together with its object
// type.
#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFF)
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3FF)

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define SEC_COMMIT 0x08000000
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
// STANDARD_RIGHTS_REQUIRED plus 0x1F, which already contains the copy, write and read bits above.
#define FILE_MAP_ALL_ACCESS 0x000F001F

#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_DEFAULT_ERROR_MODE 0x04000000
#define CREATE_NO_WINDOW 0x08000000
// Goes into STARTUPINFOA.dwFlags; without it wShowWindow is ignored.
#define STARTF_USESHOWWINDOW 0x00000001

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define SECURITY_DESCRIPTOR_REVISION 1
// The size of SECURITY_DESCRIPTOR below: two bytes, a WORD and four 4-byte pointers, 2 + 2 + 16 =
// 20.
#define SECURITY_DESCRIPTOR_MIN_LENGTH 20

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef PVOID PSID;
// Only the header of a list: AceCount entries follow it in memory, and AclSize counts the bytes of
// the header and the room for entries together.
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
// Separates two cases that both have a null Dacl: with the bit set, the object has a null list and
// everyone gets access; with it clear, no list was given and a default applies.
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008

// Holds pointers, not copies, so the owner, group and lists must stay alive as long as the
// descriptor is in use.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PSECURITY_DESCRIPTOR;

typedef struct _OSVERSIONINFOA {
    // The caller sets this to 148 before GetVersionExA, that is five DWORDs and 128 characters;
    // the call uses it to recognize the structure.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA, OSVERSIONINFO, *LPOSVERSIONINFO;

typedef struct _STARTUPINFOA {
    // Set to 68, with unused members zeroed, since CreateProcessA reads the structure as input.
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA, STARTUPINFO, *LPSTARTUPINFO;

// The caller owns both handles and closes each one, even when it needs neither; closing them does
// not end the process. The two ids are plain numbers and need no release.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Process-local lock; contended entries wait on an event of the machine,
// so that virtual time sees them as waiting.
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    // Counts how often the owning thread has entered, so it must leave as many times before
    // another thread can get in.
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

// The value returned becomes the thread's exit code, as if passed to ExitThread. The LPVOID is the
// lpParameter of CreateThread, so what it points to must outlive the thread's use of it.
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#ifdef __cplusplus
// These sizes hold only where pointers and handles take 4 bytes, so a 64-bit build stops here
// instead of running with shifted members.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12 && sizeof(SECURITY_DESCRIPTOR) == 20);
static_assert(sizeof(OSVERSIONINFOA) == 148 && sizeof(STARTUPINFOA) == 68);
static_assert(sizeof(PROCESS_INFORMATION) == 16 && sizeof(CRITICAL_SECTION) == 24);
#endif

WIN32_BEGIN_DECLS

// Errors
WIN32_EXPORT DWORD WINAPI GetLastError(void);
// The value belongs to the calling thread. Later calls may overwrite it, so read it directly after
// the failure, before any cleanup.
WIN32_EXPORT void WINAPI SetLastError(DWORD dwErrCode);

// Handles
WIN32_EXPORT BOOL WINAPI CloseHandle(HANDLE hObject);
// Also the way to turn the pseudo handle of GetCurrentThread into a real one that another thread
// can use; passed on as it is, the pseudo handle means whichever thread uses it.
WIN32_EXPORT BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                         HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                         DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// Events, mutexes, semaphores
WIN32_EXPORT HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                        BOOL bInitialState, LPCSTR lpName);
// Fails when the name does not exist, whereas CreateEventA opens an existing object of that name
// and reports ERROR_ALREADY_EXISTS through GetLastError, ignoring the initial state it was given.
WIN32_EXPORT HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
WIN32_EXPORT BOOL WINAPI SetEvent(HANDLE hEvent);
WIN32_EXPORT BOOL WINAPI ResetEvent(HANDLE hEvent);
// Wakes only threads already waiting and leaves the event reset; a thread that starts its wait a
// moment later misses the pulse.
WIN32_EXPORT BOOL WINAPI PulseEvent(HANDLE hEvent);
WIN32_EXPORT HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                        LPCSTR lpName);
WIN32_EXPORT HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// Only the owning thread can release, once for each wait that acquired the mutex. A thread that
// ends while owning it makes the next wait return WAIT_ABANDONED, which still grants ownership.
WIN32_EXPORT BOOL WINAPI ReleaseMutex(HANDLE hMutex);
WIN32_EXPORT HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                            LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName);
WIN32_EXPORT HANDLE WINAPI OpenSemaphoreA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// An increase that would pass the maximum fails as a whole: with a count of 2 and a maximum of 3,
// releasing 2 leaves the count at 2.
WIN32_EXPORT BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount,
                                          LPLONG lpPreviousCount);

// Waits
WIN32_EXPORT DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// With bWaitAll FALSE and several handles signaled, the lowest index is returned, so a busy handle
// early in the array can starve later ones.
WIN32_EXPORT DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles,
                                                 BOOL bWaitAll, DWORD dwMilliseconds);
WIN32_EXPORT void WINAPI Sleep(DWORD dwMilliseconds);

// Critical sections
WIN32_EXPORT void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WIN32_EXPORT void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WIN32_EXPORT void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Returns FALSE at once when another thread holds the section; LeaveCriticalSection may follow
// only after TRUE.
WIN32_EXPORT BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WIN32_EXPORT void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Interlocked operations
WIN32_EXPORT LONG WINAPI InterlockedIncrement(LONG volatile* Addend);
// Returns the new value, so a reference count can be tested for zero on the result itself; reading
// the variable again could see another thread's change.
WIN32_EXPORT LONG WINAPI InterlockedDecrement(LONG volatile* Addend);
WIN32_EXPORT LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value);
// Returns the value found before the call. The exchange took place exactly when that equals
// Comperand, so a retry loop compares the two.
WIN32_EXPORT LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                                    LONG Comperand);

// Security descriptors
WIN32_EXPORT BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                      DWORD dwRevision);
// Needs a descriptor already set up by InitializeSecurityDescriptor. pDacl is stored by reference,
// and TRUE with a null pDacl gives the null list that admits everyone.
WIN32_EXPORT BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                   BOOL bDaclPresent, PACL pDacl, BOOL bDaclDefaulted);

// File mappings
WIN32_EXPORT HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes,
                                              DWORD flProtect, DWORD dwMaximumSizeHigh,
                                              DWORD dwMaximumSizeLow, LPCSTR lpName);
WIN32_EXPORT HANDLE WINAPI OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// Asking for 0 bytes maps from the offset to the end of the mapping. The view keeps the mapping
// alive, so its handle may be closed first.
WIN32_EXPORT LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                         DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                         SIZE_T dwNumberOfBytesToMap);
// Takes the exact address MapViewOfFile returned, not one inside the view.
WIN32_EXPORT BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress);
WIN32_EXPORT BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);

// Threads
WIN32_EXPORT HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                        LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                        DWORD dwCreationFlags, LPDWORD lpThreadId);
WIN32_EXPORT __attribute__((noreturn)) void WINAPI ExitThread(DWORD dwExitCode);
// The thread gets no chance to clean up: a critical section it holds stays held, and others then
// block on it.
WIN32_EXPORT BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);
WIN32_EXPORT BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Needed to start a thread made with CREATE_SUSPENDED. Returns the previous suspend count, so 1
// means the thread now runs, and 0xFFFFFFFF means failure.
WIN32_EXPORT DWORD WINAPI ResumeThread(HANDLE hThread);
WIN32_EXPORT HANDLE WINAPI GetCurrentThread(void);
WIN32_EXPORT DWORD WINAPI GetCurrentThreadId(void);
// Returns the previous mask, or 0 on failure, so a caller can restore it afterwards. The mask also
// decides which processor CpuidOfThisProcessor answers for: 0x6 has bits 1 and 2 set and picks
// processor 1.
WIN32_EXPORT DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask);

// Processes
WIN32_EXPORT BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                        LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                        LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                        DWORD dwCreationFlags, LPVOID lpEnvironment,
                                        LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                                        LPPROCESS_INFORMATION lpProcessInformation);
// Reports success by a value above 31; smaller ones are error codes, so a test against zero is not
// enough.
WIN32_EXPORT UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow);
WIN32_EXPORT __attribute__((noreturn)) void WINAPI ExitProcess(UINT uExitCode);
WIN32_EXPORT BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
WIN32_EXPORT BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
WIN32_EXPORT HANDLE WINAPI GetCurrentProcess(void);
WIN32_EXPORT DWORD WINAPI GetCurrentProcessId(void);
// One bit per processor; the process mask is a subset of the system mask, and a thread's mask must
// stay within the process mask.
WIN32_EXPORT BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                                PDWORD_PTR lpSystemAffinityMask);
WIN32_EXPORT LPSTR WINAPI GetCommandLineA(void);

// Time
WIN32_EXPORT DWORD WINAPI GetTickCount(void);
WIN32_EXPORT void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
WIN32_EXPORT void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
WIN32_EXPORT void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
// FILETIME counts steps of 100 nanoseconds, so one second is 10,000,000. Time arithmetic is done
// on its two halves joined to 64 bits, not on SYSTEMTIME members.
WIN32_EXPORT BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
WIN32_EXPORT BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// Between the machine's local time and UTC (the machine has no time zone:
// the two are the same).
WIN32_EXPORT BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
WIN32_EXPORT BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);

// Global memory: a handle is the block's address, moveable or not
#define GMEM_FIXED 0x0000
// Since the handle is the address, a missing GlobalLock would go unnoticed here, yet on real
// Windows a moveable block must be locked before use.
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif
WIN32_EXPORT HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
WIN32_EXPORT LPVOID WINAPI GlobalLock(HGLOBAL hMem);
WIN32_EXPORT BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
WIN32_EXPORT SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
// Returns NULL on success and the handle itself on failure, the reverse of the usual test.
WIN32_EXPORT HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);

// Version
WIN32_EXPORT BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
// Packs the major version in the low byte and the minor in the next: a low word of 0x0005 is 5.0.
// The top bit is set on Windows 9x and clear on NT.
WIN32_EXPORT DWORD WINAPI GetVersion(void);

// The computer's name
#define MAX_COMPUTERNAME_LENGTH 15
// nSize goes in as the buffer's size, 16 being enough with the terminator, and comes back as the
// name's length without it, so it must be set again before each call.
WIN32_EXPORT BOOL WINAPI GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);

WIN32_END_DECLS

#define CreateEvent CreateEventA
#define OpenEvent OpenEventA
#define CreateMutex CreateMutexA
#define OpenMutex OpenMutexA
#define CreateSemaphore CreateSemaphoreA
#define OpenSemaphore OpenSemaphoreA
#define CreateFileMapping CreateFileMappingA
#define OpenFileMapping OpenFileMappingA
#define CreateProcess CreateProcessA
#define GetVersionEx GetVersionExA
#define GetComputerName GetComputerNameA
#define GetCommandLine GetCommandLineA
