// The Alert on LAN agent of a machine whose description has one (`aol`):
// its module on the C: drive, its class registered as an in-process server
// of the agent's own apartment, and the agent's registry values. Without
// the section the machine has none of them, as a machine without the agent.
#include "aol_service.h"
#include "hardware.h"
#include "machine/aol.h"
#include "server.h"
#include "services.h"

namespace server {

namespace {

bool InstallAolAgent(Server& s, std::string&) {
    // After every family (the registry too) has started.
    s.clock().Add(s.clock().Now(), [] {
        const simpc::AolAgentConfig* agent = simpc::FindAolAgent(Hardware());
        if (agent == nullptr) return;
        PlaceBuiltModule("AOLAGENT.DLL", aol_service::kAgentModule);
        const std::string server = std::string(aol_service::kClsidKey) + "\\InprocServer32";
        MachineDefaultText(aol_service::kClsidKey, "", "Alert on LAN Agent");
        MachineDefaultText(server, "", aol_service::kAgentModule);
        MachineDefaultText(server, "ThreadingModel", "Apartment");
        MachineDefaultDword(aol_service::kAgentKey, "Hardware.Version", agent->hardware_version);
        if (agent->proxy_lcid >= 0)
            MachineDefaultDword(aol_service::kProxyKey, "Proxy LCID", static_cast<std::uint32_t>(agent->proxy_lcid));
    });
    return true;
}

[[maybe_unused]] const bool kHooked = (Server::AddStartHook(InstallAolAgent), true);

}  // namespace

}  // namespace server
