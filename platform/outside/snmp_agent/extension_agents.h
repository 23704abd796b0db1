// The SNMP agent's work: the extension agents listed under
// Parameters\ExtensionAgents (each value names a key under HKLM whose
// Pathname is the library), their trap events, and the traps they hand
// over, sent to every destination of Parameters\TrapConfiguration.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "trap_sender.h"

namespace snmp_agent {

void Log(const std::string& text);

// Every destination of TrapConfiguration\<community>, community by community.
std::vector<Destination> ReadTrapDestinations();

class Agent {
public:
    Agent();  // loads the extension agents and reads the destinations
    ~Agent();
    // Serves the trap events until `stop` is set.
    void Run(HANDLE stop);

private:
    struct Extension;
    void Drain(Extension& extension);

    std::vector<std::unique_ptr<Extension>> extensions_;
    std::unique_ptr<TrapSender> sender_;
};

}  // namespace snmp_agent
