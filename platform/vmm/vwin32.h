// VWIN32's ring-0 event handles, as the server makes them for OpenVxDHandle.
#pragma once

#include <cstdint>
#include <memory>

namespace vmm::vwin32 {

// A ring-0 handle that keeps `event` (a server event object) alive.
std::uint32_t AddEventHandle(std::shared_ptr<void> event);
std::size_t EventHandleCount();

}  // namespace vmm::vwin32
