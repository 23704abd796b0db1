// Requests about modules and their shared data; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

}  // namespace proto

#define PROTOCOL_MODULES(X)
