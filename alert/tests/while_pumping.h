// The machine tool, or a person's steps, on another thread while this one,
// the frame's, handles messages: the frame answers what they ask of it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// Runs `work` on a thread of its own while `pump` (messages for up to the
// given milliseconds) runs here; then lets the frame do what comes next
// (its paints too) and answers what `work` gave.
inline std::string WhilePumping(const std::function<std::string()>& work, const std::function<void(DWORD)>& pump) {
  std::atomic<bool> done{false};
  std::string out;
  std::thread worker([&] {
    out = work();
    done = true;
  });
  while (!done) pump(20);
  worker.join();
  pump(0);
  return out;
}
