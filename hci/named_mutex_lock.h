// Holds a system-wide named mutex for a scope, taken the way every process
// of the library takes it: create it with initial ownership, and when it
// already existed wait for it. A mutex abandoned by a process that died
// holding it is taken like any other.
#pragma once

#include <windows.h>

class NamedMutexLock {
 public:
  NamedMutexLock(const char* name, DWORD timeout_ms);
  ~NamedMutexLock();
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

  // False when the mutex could not be created or opened, or the wait ran out.
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};
