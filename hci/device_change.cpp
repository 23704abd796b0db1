#include "device_change.h"

#include "security_attributes.h"

namespace {
// How long shut-down waits for the thread to finish a turn.
constexpr DWORD kStopWaitMs = 10000;
}  // namespace

bool DeviceChangeThread::Start(std::function<void()> on_change) {
  if (thread_ != nullptr) return true;
  SECURITY_ATTRIBUTES attributes;
  bool secured = InitNullDaclSecurity(&attributes, FALSE);
  // An existing event is opened by the same call; the handle it gives is
  // the one kept.
  event_ = CreateEventA(secured ? &attributes : nullptr, TRUE, FALSE, kDeviceChangeEventName);
  if (event_ == nullptr && GetLastError() == ERROR_ALREADY_EXISTS)
    event_ = OpenEventA(EVENT_ALL_ACCESS, TRUE, kDeviceChangeEventName);
  if (event_ == nullptr) return false;
  stop_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stop_event_ == nullptr) {
    CloseHandle(event_);
    event_ = nullptr;
    return false;
  }
  on_change_ = std::move(on_change);
  stop_ = false;
  thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  if (thread_ == nullptr) {
    CloseHandle(event_);
    CloseHandle(stop_event_);
    event_ = stop_event_ = nullptr;
    return false;
  }
  return true;
}

void DeviceChangeThread::Stop() {
  if (thread_ == nullptr) return;
  stop_ = true;
  PulseEvent(event_);
  SetEvent(stop_event_);
  if (WaitForSingleObject(thread_, kStopWaitMs) == WAIT_OBJECT_0) {
    CloseHandle(event_);
    CloseHandle(stop_event_);
  }
  // A thread that did not end keeps its handles; it stops at its next wake.
  CloseHandle(thread_);
  thread_ = nullptr;
  event_ = stop_event_ = nullptr;
}

DWORD WINAPI DeviceChangeThread::Run(LPVOID self) {
  auto* watcher = static_cast<DeviceChangeThread*>(self);
  HANDLE events[2] = {watcher->event_, watcher->stop_event_};
  while (!watcher->stop_) {
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (wait != WAIT_OBJECT_0 || watcher->stop_) break;
    // Someone set the event instead of pulsing it: without a reset every
    // process would spin here.
    ResetEvent(events[0]);
    watcher->on_change_();
  }
  return 0;
}
