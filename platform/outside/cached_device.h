// The one device handle a stand-in library keeps for the life of its
// process: opened at the first call, shared by every thread (a second
// opener closes its own handle and takes the first).
#pragma once

#include <windows.h>

#include <atomic>

namespace outside_library {

inline HANDLE CachedDevice(std::atomic<HANDLE>& cache, const char* path) {
  HANDLE handle = cache.load();
  if (handle != INVALID_HANDLE_VALUE) return handle;
  handle = CreateFileA(path, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  HANDLE expected = INVALID_HANDLE_VALUE;
  if (!cache.compare_exchange_strong(expected, handle)) {
    CloseHandle(handle);
    return expected;
  }
  return handle;
}

}  // namespace outside_library
