// Requests about windows, message queues and registered messages; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

}  // namespace proto

#define PROTOCOL_WINDOWS(X)
