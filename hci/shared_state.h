// The library's shared data: one copy for every process that has the
// library loaded. The first word says whether the memory-error monitor runs
// somewhere in the system; then one state per memory module.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

inline constexpr char kEccMutexName[] = "VRN ECC Mutex";
// Held by the process that runs the memory-error monitor for as long as it
// runs it; a process that dies holding it abandons it.
inline constexpr char kEccOwnerMutexName[] = "VRN ECC Monitor Owner";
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
  // Claims the monitor for this process, in one hold of the mutex: true
  // when no live process holds the claim (the flag alone would stay set
  // after its owner crashed), so that one process in the system runs the
  // monitor. The claim is the owner mutex, held by a thread of this
  // process until ReleaseMonitor; the flag is set with it.
  bool ClaimMonitor();
  // Clears the flag and gives the claim up.
  void ReleaseMonitor();

 private:
  class Hold;
  struct Claim;
  static DWORD WINAPI HoldClaim(LPVOID claim);
  void EndClaim();
  SharedEccState* shared_ = nullptr;
  HANDLE mutex_ = nullptr;
  Claim* claim_ = nullptr;
};
