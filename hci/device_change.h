// The device-change thread: every process that has the library loaded waits
// on one named event; a pulse of it (a shut-down pulses it) makes each of
// them drop the families that describe devices, which re-read their data at
// their next request.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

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
  // of the other processes once; then waits for this process's thread.
  void Stop();

  bool running() const { return thread_ != nullptr; }

 private:
  static DWORD WINAPI Run(LPVOID self);

  std::function<void()> on_change_;
  HANDLE event_ = nullptr;
  // Ends our own thread even when the pulse came while it was not waiting
  // (a pulse wakes only the threads waiting at that moment).
  HANDLE stop_event_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<bool> stop_{false};
};
