// The registry's numbers as the Win32 API defines them: error codes, value
// types, access rights and the predefined keys. The platform's Win32 headers
// use the same values.
#pragma once

#include <cstdint>

namespace registry {

// Results are Win32 error codes.
using Status = std::uint32_t;

// Zero is the one success code, so a bare Status works as a condition that is true on failure.
inline constexpr Status ERROR_SUCCESS = 0;
inline constexpr Status ERROR_FILE_NOT_FOUND = 2;
inline constexpr Status ERROR_ACCESS_DENIED = 5;
inline constexpr Status ERROR_INVALID_HANDLE = 6;
inline constexpr Status ERROR_INVALID_DATA = 13;
inline constexpr Status ERROR_OUTOFMEMORY = 14;
inline constexpr Status ERROR_INVALID_PARAMETER = 87;
inline constexpr Status ERROR_BAD_PATHNAME = 161;
// A buffer was too small, and the call can be repeated with a larger one. ERROR_NO_MORE_ITEMS is
// how an enumeration ends, so a loop must not treat the two alike.
inline constexpr Status ERROR_MORE_DATA = 234;
inline constexpr Status ERROR_NO_MORE_ITEMS = 259;
inline constexpr Status ERROR_BADDB = 1009;
inline constexpr Status ERROR_BADKEY = 1010;
inline constexpr Status ERROR_CANTOPEN = 1011;
inline constexpr Status ERROR_CANTREAD = 1012;
inline constexpr Status ERROR_CANTWRITE = 1013;
inline constexpr Status ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr Status ERROR_KEY_DELETED = 1018;

// Value types.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_RESOURCE_LIST = 8;
inline constexpr std::uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr std::uint32_t REG_RESOURCE_REQUIREMENTS_LIST = 10;

// Access rights.
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t WRITE_OWNER = 0x00080000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t STANDARD_RIGHTS_READ = READ_CONTROL;
// The same bit as STANDARD_RIGHTS_READ, so KEY_READ and KEY_WRITE overlap in 0x20000. A test for
// read or write access has to look at the specific low bits, not at whether two masks meet.
inline constexpr std::uint32_t STANDARD_RIGHTS_WRITE = READ_CONTROL;
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together: 0x10000 + 0x20000 + 0x40000 + 0x80000
// = 0xF0000.
inline constexpr std::uint32_t STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// A request for whatever the caller may have, not a right in itself.
inline constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
// The same number as HKEY_CLASSES_ROOT below. Both are plain 32-bit integers, so the compiler
// accepts an access mask and a handle passed in the wrong order.
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
// 0x20000 + 0x1 + 0x8 + 0x10 = 0x20019. SYNCHRONIZE is in none of the parts, so masking it out
// leaves the value as it is.
inline constexpr std::uint32_t KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
inline constexpr std::uint32_t KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
inline constexpr std::uint32_t KEY_EXECUTE = KEY_READ & ~SYNCHRONIZE;
// 0xF0000 and the six specific bits, 0x3F together, give 0xF003F.
inline constexpr std::uint32_t KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_REQUIRED | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;
// Programs carry these masks as compiled-in numbers, so a slip in a bit above has to stop the
// build.
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);

// RegCreateKeyEx options and dispositions.
inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr std::uint32_t REG_OPTION_VOLATILE = 1;
// Dispositions come out of a create call and the options above go in; both use 1, with unrelated
// meanings.
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Key handles are 32-bit, as on the real platform; the predefined keys are
// fixed values that every process knows.
using HKEY = std::uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
inline constexpr HKEY HKEY_USERS = 0x80000003;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006;

// FILETIME: 100-ns intervals since 1601-01-01.
using FileTime = std::uint64_t;

}  // namespace registry
