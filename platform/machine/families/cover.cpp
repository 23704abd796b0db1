// The cover switch: the `cover` section. The firmware records the switch and
// the time stamp of the last removal (SMBIOS type 207, the information
// table's item 19, CMOS 41h-44h); this family gives it the facts and keeps
// the records current as the cover changes.
#include "description.h"
#include "firmware.h"
#include "machine.h"
#include "machine/cover.h"

namespace simpc {
namespace {

struct CoverSection : FamilyConfig {
    CoverConfig cover;
    void AddFacts(FirmwareFacts& facts) const override {
        Cover model(cover);
        facts.cover.present = model.HasSensor();
        facts.cover.stamp = model.RemovedStamp();
        facts.cover.flags = model.Flags();
    }
};

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<CoverSection>();
    if (!section.Present()) return config;
    section.Bool("sensor", config->cover.sensor);
    section.Bool("open", config->cover.open);
    section.Number("removed_stamp", config->cover.removed_stamp);
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    auto device = std::make_unique<CoverDevice>(machine, static_cast<const CoverSection&>(base).cover);
    Cover& cover = device->Model();
    machine.AddDevice(std::move(device));
    Machine* owner = &machine;
    cover.AddChangeListener(
        [owner](const Cover& c) { firmware::SetCoverStamp(*owner, c.RemovedStamp(), c.Flags()); });
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(cover, "cover", &simpc::Parse, &simpc::Build)
