// The registry calls of the Win32 API. They return the Win32 error code
// (ERROR_SUCCESS on success) and leave the last error alone.
#pragma once

#include "windef.h"
#include "winbase.h"

// Declares the registry calls with their root keys, access rights and value types. A program
// starts from a predefined root, opens or creates a key with the rights it needs, reads, writes or
// enumerates through the resulting HKEY, and closes it with RegCloseKey. Because results are
// returned as error codes, callers compare them with ERROR_SUCCESS, which is zero, and do not
// treat nonzero as success. Many size parameters go both ways: capacity on the way in, length on
// the way out. The unsuffixed names map to the ANSI functions.
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;

// The roots are fixed handle values, usable without opening them first.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000UL)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001UL)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002UL)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003UL)
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)0x80000004UL)
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)0x80000005UL)
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)0x80000006UL)

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#ifndef STANDARD_RIGHTS_READ
// Reading and writing share the same standard right, so KEY_READ and KEY_WRITE overlap in
// READ_CONTROL. Testing for a nonzero & with either mask does not tell them apart.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
// Works out as 0x20000 | 0x1 | 0x8 | 0x10 = 0x20019.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
// The same value as KEY_READ, since SYNCHRONIZE is already masked out there.
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                               \
    ((STANDARD_RIGHTS_REQUIRED | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |             \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                                       \
     ~SYNCHRONIZE)

#define REG_NONE 0
// Stored text is not guaranteed to end in a zero, so a reader should terminate its buffer itself.
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
// Strings in a row, each with its zero, and one more zero at the end: "a" and "bc" take 2 + 3 + 1
// = 6 bytes.
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10

#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
// A volatile key is kept in memory and is gone after a restart.
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
// Returned through lpdwDisposition, it tells a caller that the key was there before.
#define REG_OPENED_EXISTING_KEY 0x00000002L

#ifdef __cplusplus
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);
#endif

WIN32_BEGIN_DECLS

WIN32_EXPORT LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                         DWORD dwOptions, REGSAM samDesired,
                                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                         LPDWORD lpdwDisposition);
WIN32_EXPORT LONG WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
// Opens only what exists; a missing key is an error, where RegCreateKeyExA would make it.
WIN32_EXPORT LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                       PHKEY phkResult);
WIN32_EXPORT LONG WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
WIN32_EXPORT LONG WINAPI RegCloseKey(HKEY hKey);
// The longest name lengths leave out the terminating zero, so a buffer for a name needs one
// character more.
WIN32_EXPORT LONG WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcClass, LPDWORD lpReserved,
                                          LPDWORD lpcSubKeys, LPDWORD lpcMaxSubKeyLen, LPDWORD lpcMaxClassLen,
                                          LPDWORD lpcValues, LPDWORD lpcMaxValueNameLen,
                                          LPDWORD lpcMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                          PFILETIME lpftLastWriteTime);
WIN32_EXPORT LONG WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);
// lpcName holds the buffer's size going in and the name's length without its zero coming out. Set
// it again before each call, or a later, longer name will not fit.
WIN32_EXPORT LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcName,
                                       LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcClass,
                                       PFILETIME lpftLastWriteTime);
WIN32_EXPORT LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcValueName,
                                       LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// With lpData NULL it reports only the size, in lpcbData; a buffer that is too small gives
// ERROR_MORE_DATA.
WIN32_EXPORT LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                          LPBYTE lpData, LPDWORD lpcbData);
WIN32_EXPORT LONG WINAPI RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpValue, PLONG lpcbValue);
// For text, cbData counts the terminating zero: "abc" is 4.
WIN32_EXPORT LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                        const BYTE* lpData, DWORD cbData);
// Deleting while enumerating shifts the indexes of the keys that remain, so go from the last index
// down or stay at index 0.
WIN32_EXPORT LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
WIN32_EXPORT LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
WIN32_EXPORT LONG WINAPI RegFlushKey(HKEY hKey);

WIN32_END_DECLS

#define RegCreateKeyEx RegCreateKeyExA
#define RegCreateKey RegCreateKeyA
#define RegOpenKeyEx RegOpenKeyExA
#define RegOpenKey RegOpenKeyA
#define RegQueryInfoKey RegQueryInfoKeyA
#define RegEnumKey RegEnumKeyA
#define RegEnumKeyEx RegEnumKeyExA
#define RegEnumValue RegEnumValueA
#define RegQueryValueEx RegQueryValueExA
#define RegQueryValue RegQueryValueA
#define RegSetValueEx RegSetValueExA
#define RegDeleteKey RegDeleteKeyA
#define RegDeleteValue RegDeleteValueA
