// Toolhelp process snapshots.
#pragma once

#include "windef.h"

// Declares the process list walk: CreateToolhelp32Snapshot freezes the list, Process32First and
// then Process32Next copy out one entry at a time until FALSE, and CloseHandle releases the
// snapshot.
#define TH32CS_SNAPHEAPLIST 0x00000001
#define TH32CS_SNAPPROCESS 0x00000002
#define TH32CS_SNAPTHREAD 0x00000004
#define TH32CS_SNAPMODULE 0x00000008

typedef struct tagPROCESSENTRY32 {
    // Set this to 296 before Process32First: nine 4-byte members and the 260 characters of
    // szExeFile.
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
} PROCESSENTRY32, *PPROCESSENTRY32, *LPPROCESSENTRY32;

#ifdef __cplusplus
static_assert(sizeof(PROCESSENTRY32) == 296);
#endif

WIN32_BEGIN_DECLS
WIN32_EXPORT HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
WIN32_EXPORT BOOL WINAPI Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);
WIN32_EXPORT BOOL WINAPI Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);
WIN32_END_DECLS
