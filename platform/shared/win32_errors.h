// The Win32 error codes the machine's own code answers with: the server,
// the kernel services and the stand-ins do not include the Win32 headers.
#pragma once

#include <cstdint>

namespace win32_errors {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoAccess = 998;  // ERROR_NOACCESS
inline constexpr std::uint32_t kErrorSyncOnly = 1159;  // ERROR_MESSAGE_SYNC_ONLY
inline constexpr std::uint32_t kErrorInvalidWindow = 1400;  // ERROR_INVALID_WINDOW_HANDLE
inline constexpr std::uint32_t kErrorInvalidThread = 1444;  // ERROR_INVALID_THREAD_ID
inline constexpr std::uint32_t kErrorTimeout = 1460;  // ERROR_TIMEOUT
inline constexpr std::uint32_t kErrorQuota = 1816;  // ERROR_NOT_ENOUGH_QUOTA

}  // namespace win32_errors
