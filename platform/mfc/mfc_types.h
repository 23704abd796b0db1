// The plain 32-bit Win32 type names the class library's signatures use.
// They come from <windows.h> when the Win32 headers are on the include path,
// and are defined here the same way otherwise, so the class library builds
// on its own and agrees with the Win32 headers when both are present.
#pragma once

#include <stddef.h>

#if __has_include(<windows.h>)
#include <windows.h>
#else

#if !defined(__i386__)
#error "the class library is 32-bit only (build with -m32)"
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned long DWORD;
typedef long LONG;
typedef int INT;
typedef unsigned int UINT;
typedef char CHAR;
typedef int INT_PTR;
typedef unsigned int UINT_PTR;
typedef char TCHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef LPSTR LPTSTR;
typedef LPCSTR LPCTSTR;

#define TRUE 1
#define FALSE 0

#endif
