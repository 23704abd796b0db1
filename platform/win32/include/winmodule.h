// Modules, string resources and locales.
//
// A module is an ELF file with a Windows name on the machine's C: drive; its
// HMODULE (and HINSTANCE) is the address it is loaded at, the program's own
// included. The system's modules (KERNEL32.DLL, USER32.DLL, GDI32.DLL,
// ADVAPI32.DLL, VERSION.DLL) are the platform library itself: they are
// always loaded, never unloaded, and GetProcAddress on them finds the
// platform's functions as the machine's Windows version has them.
#pragma once

#include "windef.h"
#include "winerror.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA

#define LANG_NEUTRAL 0x00
#define LANG_GERMAN 0x07
#define LANG_ENGLISH 0x09
#define LANG_FRENCH 0x0c
#define LANG_JAPANESE 0x11
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define SUBLANG_ENGLISH_UK 0x02
#define SORT_DEFAULT 0x0
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(l) ((WORD)(l) & 0x3ff)
#define SUBLANGID(l) ((WORD)(l) >> 10)
#define MAKELCID(l, s) ((DWORD)((((DWORD)((WORD)(s))) << 16) | ((DWORD)((WORD)(l)))))
#define LANGIDFROMLCID(l) ((WORD)(l))
#define LANG_SYSTEM_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)

WIN32_BEGIN_DECLS

// Modules
WIN32_EXPORT HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
WIN32_EXPORT BOOL WINAPI FreeLibrary(HMODULE hLibModule);
WIN32_EXPORT FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WIN32_EXPORT HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
WIN32_EXPORT DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// String resources
WIN32_EXPORT int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);

// Locales
WIN32_EXPORT LCID WINAPI GetThreadLocale(void);
WIN32_EXPORT BOOL WINAPI SetThreadLocale(LCID Locale);
WIN32_EXPORT LANGID WINAPI GetSystemDefaultLangID(void);
WIN32_EXPORT LANGID WINAPI GetUserDefaultLangID(void);
WIN32_EXPORT LCID WINAPI GetSystemDefaultLCID(void);
WIN32_EXPORT LCID WINAPI GetUserDefaultLCID(void);

WIN32_END_DECLS

#define LoadLibrary LoadLibraryA
#define GetModuleHandle GetModuleHandleA
#define GetModuleFileName GetModuleFileNameA
#define LoadString LoadStringA
