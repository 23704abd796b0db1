#include "shared_state.h"

// The memory-error monitor holds the mutex only for one short poll, so the
// wait needs no limit.
class SharedEccGuard::Hold {
 public:
  explicit Hold(HANDLE mutex) : mutex_(mutex) {
    DWORD wait = mutex_ != nullptr ? WaitForSingleObject(mutex_, INFINITE) : WAIT_FAILED;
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
  bool fresh = true;
  for (uint8_t state : shared_->module_state) fresh = fresh && state == 0;
  if (fresh)
    for (uint8_t& state : shared_->module_state) state = kModuleNotMonitored;
  return true;
}

void SharedEccGuard::Close() {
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
  if (shared_ == nullptr) return false;
  Hold hold(mutex_);
  if (!hold.held() || shared_->monitor_active != 0) return false;
  shared_->monitor_active = 1;
  return true;
}
