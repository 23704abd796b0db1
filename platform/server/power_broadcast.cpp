// A change of the AC line or a battery is told to every top-level window
// as the system tells it: WM_POWERBROADCAST with PBT_APMPOWERSTATUSCHANGE.
#include "hardware.h"
#include "machine.h"
#include "machine/power.h"
#include "server.h"
#include "window.h"

namespace server {

namespace {

constexpr std::uint32_t kPowerBroadcast = 0x0218;        // WM_POWERBROADCAST
constexpr std::uint32_t kPowerStatusChange = 0x000A;     // PBT_APMPOWERSTATUSCHANGE

bool WatchPower(Server&, std::string&) {
    if (simpc::PowerSupply* supply = simpc::FindPowerSupply(Hardware()))
        supply->AddChangeListener([] { windows::BroadcastPosted(kPowerBroadcast, kPowerStatusChange, 0); });
    return true;
}

const bool kHooked = (Server::AddStartHook(StartStage::SystemData, WatchPower), true);

}  // namespace

}  // namespace server
