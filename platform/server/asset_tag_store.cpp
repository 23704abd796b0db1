// The machine's asset tag outlives a stop: the server keeps it in the
// machine folder as `asset-tag` (the text, no line end), written whenever
// the firmware's tag changes and given back to the firmware at start.
#include <fstream>
#include <iterator>
#include <string>

#include "hardware.h"
#include "machine.h"
#include "machine/asset_tag.h"
#include "server.h"

namespace server {
namespace {

std::string TagFile(Server& s) { return s.machine_dir() + "/asset-tag"; }

bool StartAssetTag(Server& s, std::string&) {
    simpc::Machine& machine = Hardware();
    std::ifstream in(TagFile(s), std::ios::binary);
    if (in) {
        const std::string tag{std::istreambuf_iterator<char>(in), {}};
        simpc::StoreAssetTag(machine, tag);
    }
    simpc::FollowAssetTag(machine, [&s](const std::string& tag) {
        std::ofstream out(TagFile(s), std::ios::binary | std::ios::trunc);
        out << tag;
        if (!out) s.Log("asset tag: " + TagFile(s) + " cannot be written");
    });
    return true;
}

const bool registered = (Server::AddStartHook(StartStage::SystemData, StartAssetTag), true);

}  // namespace
}  // namespace server
