#include "service_layer.h"

WcdmiEntries g_wcdmi{};
DmiRegistration g_registration{};

namespace {

// Failures here are ignored: the layer then keeps its own default node.
void UseLocalNode() {
  uint32_t status = 0;
  DmiNodeAddress* node = g_wcdmi.NewNodeAddress("", "local", "", g_registration.memory_context, &status);
  if (node == nullptr) return;
  if (status == kDmiOk) g_wcdmi.SetDefaultNode(node, 0);
  g_wcdmi.FreeNodeAddress(node, g_registration.memory_context, nullptr);
}

// One registration call, under the mutex every process of the machine
// registers under; an abandoned mutex is held all the same.
uint32_t RegisterOnce(HANDLE mutex) {
  const DWORD wait = mutex != nullptr ? WaitForSingleObject(mutex, INFINITE) : WAIT_FAILED;
  const uint32_t status = g_wcdmi.Register(&g_registration.handle);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
  return status;
}

// Waits before the next try; false when the alert program stops meanwhile
// (the last status is then the answer).
bool WaitToRetry(HANDLE stop, DWORD ms) {
  if (stop == nullptr) {
    Sleep(ms);
    return true;
  }
  return WaitForSingleObject(stop, ms) == WAIT_TIMEOUT;
}

}  // namespace

uint32_t OpenDmiSession() {
  if (g_registration.handle != 0) return kDmiOk;
  UseLocalNode();
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kRegisterMutexName);
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, kAlertStopEventName);
  int busy_retries = 0, other_retries = 0;
  uint32_t status = RegisterOnce(mutex);
  while (status != kDmiOk) {
    if (status == kDmiBusy) {
      if (busy_retries++ == kBusyRetries || !WaitToRetry(stop, kBusyRetryMs)) break;
    } else {
      if (other_retries++ == kOtherRetries || !WaitToRetry(stop, kOtherRetryMs)) break;
    }
    status = RegisterOnce(mutex);
  }
  if (status != kDmiOk) g_registration.handle = 0;
  if (stop != nullptr) CloseHandle(stop);
  if (mutex != nullptr) CloseHandle(mutex);
  return status;
}

void CloseDmiSession() {
  if (g_registration.handle == 0) return;
  g_wcdmi.Unregister(g_registration.handle);
  g_registration.handle = 0;
}
