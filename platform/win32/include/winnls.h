// Code pages: converting wide text to the ANSI and OEM code pages.
#pragma once

#include "windef.h"

#define CP_ACP 0
#define CP_OEMCP 1

WIN32_BEGIN_DECLS
// The stand-in machine's ANSI code page is Latin-1 and its OEM code page is
// ASCII; a character outside the page becomes the default character.
WIN32_EXPORT int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                            LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                            LPBOOL lpUsedDefaultChar);
WIN32_END_DECLS
