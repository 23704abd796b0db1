// What the kernel services take from the machine server that hosts them.
// The server defines these (platform/server/drivers.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace simpc {
class Machine;
}
namespace registry {
class KeyTable;
}

namespace vmm::host {

// The server's one lock: held by the server loop while it serves and by a
// ring-0 thread while it runs.
std::mutex& Lock();
// Tells the server loop that a ring-0 thread started, blocked or ended.
void WakeLoop();

std::uint64_t Now();
std::uint64_t AddTimer(std::uint64_t deadline_ms, std::function<void()> fire);
void CancelTimer(std::uint64_t id);

void Log(const std::string& line);
bool IsNt();
// The Linux path of the machine's system folder (C:\WINDOWS\SYSTEM on 9x).
std::string SystemFolder();
simpc::Machine& Machine();
// The ring-0 registry: a key table of the system account.
registry::KeyTable& Registry();

// Win32 events that ring-0 handles keep alive (the server's objects).
bool EventSignaled(const std::shared_ptr<void>& event);
// Takes a signalled event (an auto-reset event resets).
void TakeEvent(const std::shared_ptr<void>& event);
void SetEvent(const std::shared_ptr<void>& event, bool set);

}  // namespace vmm::host
