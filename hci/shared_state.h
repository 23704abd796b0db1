// The library's shared data: one copy for every process that has the
// library loaded. The first word says whether the memory-error monitor runs
// somewhere in the system; then one state per memory module.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

inline constexpr char kEccMutexName[] = "VRN ECC Mutex";
inline constexpr int kSharedModuleCount = 12;
inline constexpr uint8_t kModuleNotMonitored = 1;

#pragma pack(push, 1)
struct SharedEccState {
  uint32_t monitor_active;
  uint8_t module_state[kSharedModuleCount];
};
#pragma pack(pop)
static_assert(sizeof(SharedEccState) == 16);
static_assert(offsetof(SharedEccState, module_state) == 4);

// The shared data under "VRN ECC Mutex".
class SharedEccGuard {
 public:
  SharedEccGuard() = default;
  ~SharedEccGuard() { Close(); }
  SharedEccGuard(const SharedEccGuard&) = delete;
  SharedEccGuard& operator=(const SharedEccGuard&) = delete;

  // Creates the mutex (without ownership) and, the first time the data are
  // seen in the system, gives every module its state at load. The platform
  // hands a new shared section over zero-filled, and 0 is no module state.
  bool Open(SharedEccState* shared);
  void Close();
  HANDLE mutex() const { return mutex_; }

  DWORD GetMonitorFlag();
  void SetMonitorFlag(DWORD value);
  // Sets the flag when it is 0, in one hold of the mutex: true when this
  // call set it, so that one process in the system runs the monitor.
  bool ClaimMonitor();

 private:
  class Hold;
  SharedEccState* shared_ = nullptr;
  HANDLE mutex_ = nullptr;
};
