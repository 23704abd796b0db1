// The Alert on LAN agent's state: the `aol` section of the description.
// The agent is software beside the machine's network adapter; what it
// answers through its COM interfaces is held here, in the machine, so the
// tool can change it while the machine runs (`machine change aol ...`).
// The numbers r1-r6, h1-h4, w1-w5 and m1-m4 are the agent's own; nothing
// on the machine reads them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

// How one agent method answers besides its data: its HRESULT, its agent
// error code and how long the agent takes before it answers.
struct AolFault {
    std::uint32_t hresult = 0;
    std::uint32_t error = 0;
    std::uint32_t delay_ms = 0;
};

struct AolEvent {
    std::uint32_t id = 0;
    std::string name;
    bool enabled = true;
    bool status = false;
};

struct AolSubCapability {
    std::uint32_t id = 0;
    std::string name;
    std::string description;
};

struct AolCapability {
    std::uint32_t id = 0;
    std::string name;
    std::string description;
    bool status = false;  // the control function is on
    std::vector<AolSubCapability> sub_capabilities;
};

struct AolAgentConfig {
    std::uint32_t initialize_error = 0;  // what Initialize answers; 0 ready
    std::array<std::string, 5> client;   // the five client texts; the fifth names the client
    bool global_enable = true;
    std::array<std::uint32_t, 4> heartbeat{};
    std::array<std::uint32_t, 5> watchdog{};
    std::array<std::uint32_t, 6> retransmit{};
    std::array<std::uint32_t, 4> monitoring{};
    std::string destination;
    std::uint32_t port = 0;  // as the agent answers it: 32 bits
    std::uint32_t hardware_version = 0;    // the agent's registry value, written at start
    std::int64_t proxy_lcid = -1;          // written at start when not -1
    std::vector<AolEvent> events;
    std::vector<AolCapability> capabilities;
    std::map<std::string, AolFault, std::less<>> faults;  // by method name
};

// The method names a fault may name.
bool IsAolMethod(std::string_view name);

class AolAgentDevice final : public Device {
public:
    explicit AolAgentDevice(AolAgentConfig config) : state_(std::move(config)) {}
    std::string Name() const override { return "aol"; }
    std::string Change(std::string_view key, std::string_view value) override;
    const AolAgentConfig& State() const { return state_; }

private:
    AolAgentConfig state_;
};

// The agent of the machine, or null when its description has none.
const AolAgentConfig* FindAolAgent(Machine& machine);

}  // namespace simpc
