// VWIN32's ring-0 handles of Win32 events: they outlive the process that
// made them, and drivers signal and wait on them.
#include "vwin32.h"

#include <map>

#include "host.h"
#include "kernel.h"

namespace vmm {

namespace {

// Ring-0 handles look like no process handle (those are small multiples of 4).
constexpr std::uint32_t kFirstHandle = 0xC1000010u;
std::uint32_t g_next = kFirstHandle;

std::map<std::uint32_t, std::shared_ptr<void>>& Handles() {
    static std::map<std::uint32_t, std::shared_ptr<void>> handles;
    return handles;
}

std::shared_ptr<void> Find(std::uint32_t handle) {
    auto it = Handles().find(handle);
    return it == Handles().end() ? nullptr : it->second;
}

}  // namespace

std::uint32_t vwin32::AddEventHandle(std::shared_ptr<void> event) {
    std::uint32_t handle = g_next;
    g_next += 4;
    Handles()[handle] = std::move(event);
    return handle;
}

std::size_t vwin32::EventHandleCount() { return Handles().size(); }

bool _VWIN32_SetWin32Event(std::uint32_t handle) {
    auto event = Find(handle);
    if (event == nullptr) return false;
    host::SetEvent(event, true);
    return true;
}

bool _VWIN32_ResetWin32Event(std::uint32_t handle) {
    auto event = Find(handle);
    if (event == nullptr) return false;
    host::SetEvent(event, false);
    return true;
}

std::uint32_t _VWIN32_WaitSingleObject(std::uint32_t handle, std::uint32_t timeout_ms, bool) {
    auto event = Find(handle);
    if (event == nullptr) return kWaitFailed;
    bool signalled = kernel::WaitUntil(
        [&] {
            if (!host::EventSignaled(event)) return false;
            host::TakeEvent(event);
            return true;
        },
        timeout_ms);
    return signalled ? 0 : kWaitTimeout;
}

bool _VWIN32_CloseVxDHandle(std::uint32_t handle) { return Handles().erase(handle) != 0; }

}  // namespace vmm
