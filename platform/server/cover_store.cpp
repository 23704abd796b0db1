// The cover's record outlives a stop, as the firmware's battery-backed
// record of a removal does: the server keeps the switch and the stamp of
// the last removal in the machine folder as `cover` ("open STAMP" or
// "closed STAMP", the stamp in hex), written at each change and given back
// to the firmware at start.
#include <cstdio>
#include <fstream>
#include <string>

#include "hardware.h"
#include "machine.h"
#include "machine/cover.h"
#include "server.h"

namespace server {
namespace {

std::string CoverFile(Server& s) { return s.machine_dir() + "/cover"; }

bool StartCoverStore(Server& s, std::string&) {
    simpc::Cover* cover = simpc::FindCover(Hardware());
    if (cover == nullptr || !cover->HasSensor()) return true;
    std::ifstream in(CoverFile(s));
    std::string state;
    unsigned long stamp = 0;
    if (in >> state >> std::hex >> stamp && (state == "open" || state == "closed"))
        cover->Restore(state == "open", static_cast<std::uint32_t>(stamp));
    cover->AddChangeListener([&s](const simpc::Cover& c) {
        std::ofstream out(CoverFile(s), std::ios::trunc);
        char text[32];
        std::snprintf(text, sizeof text, "%s %08X\n", c.IsOpen() ? "open" : "closed", c.RemovedStamp());
        out << text;
        if (!out) s.Log("cover: " + CoverFile(s) + " cannot be written");
    });
    return true;
}

const bool registered = (Server::AddStartHook(StartStage::SystemData, StartCoverStore), true);

}  // namespace
}  // namespace server
