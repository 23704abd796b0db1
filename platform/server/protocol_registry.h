// Requests about the registry; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

}  // namespace proto

#define PROTOCOL_REGISTRY(X)
