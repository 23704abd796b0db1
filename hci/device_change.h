// The device-change thread: every process that has the library loaded waits
// on one named event; a pulse of it (a shut-down pulses it) makes each of
// them drop the families that describe devices, which re-read their data at
// their next request.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

inline constexpr char kDeviceChangeEventName[] = "VrnOnDeviceChangeEventName";

class DeviceChangeThread {
 public:
  DeviceChangeThread() = default;
  ~DeviceChangeThread() { Stop(); }
  DeviceChangeThread(const DeviceChangeThread&) = delete;
  DeviceChangeThread& operator=(const DeviceChangeThread&) = delete;

  // Creates (or opens) the event and starts the thread, which calls
  // `on_change` after each wake. False, and no thread, without the event.
  bool Start(std::function<void()> on_change);

  // Sets the stop flag and pulses the shared event, which wakes the threads
  // of the other processes once; then waits for this process's thread. A
  // thread still inside its turn when the wait runs out keeps what it needs
  // and ends after that turn.
  void Stop();

  bool running() const { return thread_ != nullptr; }

 private:
  // What the thread runs with, shared by the object and the thread so that
  // either may go first.
  struct State {
    ~State();
    std::function<void()> on_change;
    HANDLE event = nullptr;
    // Ends our own thread even when the pulse came while it was not waiting
    // (a pulse wakes only the threads waiting at that moment).
    HANDLE stop_event = nullptr;
    std::atomic<bool> stop{false};
  };
  static DWORD WINAPI Run(LPVOID state);

  std::shared_ptr<State> state_;
  HANDLE thread_ = nullptr;
};
