// Code pages and locales: converting wide text to the ANSI and OEM code
// pages, the locale's list separator and the Unicode test.
#pragma once

#include "windef.h"

#define CP_ACP 0
#define CP_OEMCP 1

typedef DWORD LCTYPE;
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SLIST 0x0000000C

#define IS_TEXT_UNICODE_ASCII16 0x0001
#define IS_TEXT_UNICODE_REVERSE_ASCII16 0x0010

WIN32_BEGIN_DECLS
// The ANSI code page of the system's language (1252, 932, 1251, ...), in
// which LoadStringA answers; the conversions below still take Latin-1.
WIN32_EXPORT UINT WINAPI GetACP(void);
// The byte begins a two-byte character of that code page (932, 936, 949, 950).
WIN32_EXPORT BOOL WINAPI IsDBCSLeadByte(BYTE TestChar);
// The stand-in machine's ANSI code page is Latin-1 and its OEM code page is
// ASCII; a character outside the page becomes the default character.
WIN32_EXPORT int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                            LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                            LPBOOL lpUsedDefaultChar);
// LOCALE_SLIST only (1004 for another item): the list separator of the
// locale's language; the user's locale is the system's language.
WIN32_EXPORT int WINAPI GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);
// The ASCII16 tests, either byte order: every character zero-extended
// printable ASCII (tab, CR and LF too), a zero only as the last one.
WIN32_EXPORT BOOL WINAPI IsTextUnicode(LPCVOID lpv, int iSize, LPINT lpiResult);
WIN32_END_DECLS
