/*
 * The constructor notes in held_ whether this thread owns the mutex, so the destructor releases
 * only an owned one but closes any handle.
 */
#include "named_mutex_lock.h"

NamedMutexLock::NamedMutexLock(const char* name, DWORD timeout_ms) {
  mutex_ = CreateMutexA(nullptr, TRUE, name);
  if (mutex_ == nullptr) return;
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    held_ = true;
    return;
  }
  DWORD wait = WaitForSingleObject(mutex_, timeout_ms);
  held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

NamedMutexLock::~NamedMutexLock() {
  if (held_) ReleaseMutex(mutex_);
  if (mutex_ != nullptr) CloseHandle(mutex_);
}
