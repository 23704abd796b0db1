/*
 * Guards a memory block shared between processes with one named mutex, and lets one process at a
 * time claim the monitor role through a second. Reads and writes of the block go through Hold,
 * which takes the first mutex for a scope. ClaimMonitor starts a thread that keeps the owner mutex
 * until EndClaim signals it.
 */
#include "shared_state.h"

#include <initializer_list>
#include <new>

// The memory-error monitor holds the mutex only for one short poll, so the
// wait needs no limit.
class SharedEccGuard::Hold {
 public:
  explicit Hold(HANDLE mutex) : mutex_(mutex) {
    DWORD wait = mutex_ != nullptr ? WaitForSingleObject(mutex_, INFINITE) : WAIT_FAILED;
    // An abandoned mutex has still passed to this thread, so it counts as held and must be
    // released.
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  }
  ~Hold() {
    if (held_) ReleaseMutex(mutex_);
  }
  bool held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

bool SharedEccGuard::Open(SharedEccState* shared) {
  shared_ = shared;
  if (mutex_ == nullptr) mutex_ = CreateMutexA(nullptr, FALSE, kEccMutexName);
  if (mutex_ == nullptr || shared_ == nullptr) return false;
  Hold hold(mutex_);
  if (!hold.held()) return false;
  // A block whose states are all 0 counts as new. Testing and filling it under the mutex keeps two
  // processes from doing so at once.
  bool fresh = true;
  for (uint8_t state : shared_->module_state) fresh = fresh && state == 0;
  if (fresh)
    for (uint8_t& state : shared_->module_state) state = kModuleNotMonitored;
  return true;
}

// The owner mutex is held by a thread of its own: a mutex belongs to the
// thread that took it, and the thread that loaded the library may end
// before the process does.
struct SharedEccGuard::Claim {
  HANDLE owner = nullptr;
  HANDLE answered = nullptr;
  HANDLE release = nullptr;
  HANDLE thread = nullptr;
  bool held = false;
  ~Claim() {
    for (HANDLE handle : {owner, answered, release, thread})
      if (handle != nullptr) CloseHandle(handle);
  }
};

DWORD WINAPI SharedEccGuard::HoldClaim(LPVOID parameter) {
  auto* claim = static_cast<Claim*>(parameter);
  // Abandoned: its owner died, and the claim passes to us.
  DWORD wait = WaitForSingleObject(claim->owner, 0);
  // The result is stored before the event is set, because ClaimMonitor reads it as soon as the
  // event wakes it.
  claim->held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  SetEvent(claim->answered);
  if (!claim->held) return 0;
  WaitForSingleObject(claim->release, INFINITE);
  ReleaseMutex(claim->owner);
  return 0;
}

void SharedEccGuard::EndClaim() {
  if (claim_ == nullptr) return;
  if (claim_->thread != nullptr) {
    SetEvent(claim_->release);
    // The thread still uses the claim's handles, so it must end before the claim is deleted.
    WaitForSingleObject(claim_->thread, INFINITE);
  }
  delete claim_;
  claim_ = nullptr;
}

void SharedEccGuard::Close() {
  // This comes first because clearing the flag needs the mutex.
  ReleaseMonitor();
  if (mutex_ != nullptr) CloseHandle(mutex_);
  mutex_ = nullptr;
}

DWORD SharedEccGuard::GetMonitorFlag() {
  if (shared_ == nullptr) return 0;
  Hold hold(mutex_);
  return hold.held() ? shared_->monitor_active : 0;
}

void SharedEccGuard::SetMonitorFlag(DWORD value) {
  if (shared_ == nullptr) return;
  Hold hold(mutex_);
  if (hold.held()) shared_->monitor_active = value;
}

bool SharedEccGuard::ClaimMonitor() {
  if (shared_ == nullptr || claim_ != nullptr) return false;
  Hold hold(mutex_);
  if (!hold.held()) return false;
  claim_ = new (std::nothrow) Claim;
  if (claim_ == nullptr) return false;
  claim_->owner = CreateMutexA(nullptr, FALSE, kEccOwnerMutexName);
  claim_->answered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  claim_->release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (claim_->owner != nullptr && claim_->answered != nullptr && claim_->release != nullptr)
    claim_->thread = CreateThread(nullptr, 0, HoldClaim, claim_, 0, nullptr);
  // The wait ends whether or not the claim succeeds, as HoldClaim does not wait for the owner
  // mutex.
  if (claim_->thread != nullptr) WaitForSingleObject(claim_->answered, INFINITE);
  if (!claim_->held) {
    EndClaim();
    return false;
  }
  shared_->monitor_active = 1;
  return true;
}

void SharedEccGuard::ReleaseMonitor() {
  if (claim_ == nullptr) return;
  {
    // The flag is cleared while the owner mutex is still held; done after EndClaim, it could wipe
    // out the 1 of the next claimant.
    Hold hold(mutex_);
    if (hold.held() && shared_ != nullptr) shared_->monitor_active = 0;
  }
  EndClaim();
}
