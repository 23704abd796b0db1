// A hostile client of a machine's raw protocol, for the protocol fuzz.
#pragma once

#include <cstdint>
#include <string>

namespace survival {

// Sends `passes` rounds of hostile frames to the machine in `dir`; 0 when
// it could run them all.
int RunFuzzer(const std::string& dir, std::uint32_t seed, int passes);

enum class ToolRequest { kProcesses, kObjects };
// One tool request on a connection of its own (starting the server when
// none runs); its error, or -1 when nothing answered.
long ToolCall(const std::string& dir, ToolRequest request);

}  // namespace survival
