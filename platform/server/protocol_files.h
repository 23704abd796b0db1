// Requests about files and folders of the machine's drives; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

}  // namespace proto

#define PROTOCOL_FILES(X)
