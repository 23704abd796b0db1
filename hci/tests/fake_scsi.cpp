// A stand-in SCSI library for the binding tests: every getter but the
// bus's, each answering a status of its own that the library never makes
// (7) after marking the first byte of its window, and a count of its
// clean-ups, with whether one came while a getter was running.
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<int> g_inside{0};
std::atomic<int> g_cleanups{0};
std::atomic<int> g_cleanups_inside{0};
std::atomic<DWORD> g_getter_sleep_ms{0};

DWORD Get(uint8_t* base, uint32_t offset, uint32_t length) {
  ++g_inside;
  if (DWORD ms = g_getter_sleep_ms.load()) Sleep(ms);
  if (length != 0) base[offset] = 0xAB;
  --g_inside;
  return 7;
}

}  // namespace

WIN32_BEGIN_DECLS

WIN32_EXPORT DWORD WINAPI GetScsiController(uint8_t* base, void*, uint32_t offset, uint32_t length) {
  return Get(base, offset, length);
}
WIN32_EXPORT DWORD WINAPI GetScsiDevice(uint8_t* base, void*, uint32_t offset, uint32_t length) {
  return Get(base, offset, length);
}
WIN32_EXPORT DWORD WINAPI GetScsiLun(uint8_t* base, void*, uint32_t offset, uint32_t length) {
  return Get(base, offset, length);
}
WIN32_EXPORT DWORD WINAPI GetScsiLunEx(uint8_t* base, void*, uint32_t offset, uint32_t length, uint32_t) {
  return Get(base, offset, length);
}
WIN32_EXPORT DWORD WINAPI GetScsiDisk(uint8_t* base, void*, uint32_t offset, uint32_t length) {
  return Get(base, offset, length);
}
WIN32_EXPORT DWORD WINAPI GetScsiDiskEx(uint8_t* base, void*, uint32_t offset, uint32_t length, uint32_t) {
  return Get(base, offset, length);
}
WIN32_EXPORT void WINAPI CleanUpScsi() {
  ++g_cleanups;
  if (g_inside.load() != 0) ++g_cleanups_inside;
}

// The test's view.
WIN32_EXPORT int FakeScsiCleanUps() { return g_cleanups.load(); }
WIN32_EXPORT int FakeScsiCleanUpsInsideAGetter() { return g_cleanups_inside.load(); }
WIN32_EXPORT void FakeScsiSetGetterSleep(DWORD ms) { g_getter_sleep_ms = ms; }

WIN32_END_DECLS
