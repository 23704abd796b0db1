#include "device_change.h"

#include "security_attributes.h"

namespace {
// How long shut-down waits for the thread to finish a turn.
constexpr DWORD kStopWaitMs = 10000;
}  // namespace

DeviceChangeThread::State::~State() {
  if (event != nullptr) CloseHandle(event);
  if (stop_event != nullptr) CloseHandle(stop_event);
}

bool DeviceChangeThread::Start(std::function<void()> on_change) {
  if (thread_ != nullptr) return true;
  auto state = std::make_shared<State>();
  SECURITY_ATTRIBUTES attributes;
  bool secured = InitNullDaclSecurity(&attributes, FALSE);
  // An existing event is opened by the same call; the handle it gives is
  // the one kept.
  state->event = CreateEventA(secured ? &attributes : nullptr, TRUE, FALSE, kDeviceChangeEventName);
  if (state->event == nullptr && GetLastError() == ERROR_ALREADY_EXISTS)
    state->event = OpenEventA(EVENT_ALL_ACCESS, TRUE, kDeviceChangeEventName);
  if (state->event == nullptr) return false;
  state->stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (state->stop_event == nullptr) return false;
  state->on_change = std::move(on_change);
  // The thread's own reference, given back when it ends.
  auto* for_thread = new std::shared_ptr<State>(state);
  thread_ = CreateThread(nullptr, 0, Run, for_thread, 0, nullptr);
  if (thread_ == nullptr) {
    delete for_thread;
    return false;
  }
  state_ = std::move(state);
  return true;
}

void DeviceChangeThread::Stop() {
  if (thread_ == nullptr) return;
  state_->stop = true;
  PulseEvent(state_->event);
  SetEvent(state_->stop_event);
  WaitForSingleObject(thread_, kStopWaitMs);
  CloseHandle(thread_);
  thread_ = nullptr;
  state_.reset();
}

DWORD WINAPI DeviceChangeThread::Run(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(parameter));
  State& state = **owned;
  HANDLE events[2] = {state.event, state.stop_event};
  while (!state.stop) {
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (wait != WAIT_OBJECT_0 || state.stop) break;
    // Someone set the event instead of pulsing it: without a reset every
    // process would spin here.
    ResetEvent(events[0]);
    state.on_change();
  }
  return 0;
}
