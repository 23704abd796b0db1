// The cover switch: the `cover` section. The firmware keeps the time stamp
// of the last removal in CMOS 41h-44h (42h the top byte, then 41h, 44h,
// 43h), which this family keeps current as the cover changes.
#include "cmos.h"
#include "description.h"
#include "machine.h"
#include "machine/cover.h"

namespace simpc {
namespace {

struct CoverSection : FamilyConfig {
    CoverConfig cover;
};

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<CoverSection>();
    if (!section.Present()) return config;
    section.Bool("sensor", config->cover.sensor);
    section.Bool("open", config->cover.open);
    section.Number("removed_stamp", config->cover.removed_stamp);
    return config;
}

void WriteStamp(const Cover& cover, Cmos& cmos) {
    std::uint32_t s = cover.RemovedStamp();
    cmos.FirmwareWriteStandard(0x42, static_cast<std::uint8_t>(s >> 24));
    cmos.FirmwareWriteStandard(0x41, static_cast<std::uint8_t>(s >> 16));
    cmos.FirmwareWriteStandard(0x44, static_cast<std::uint8_t>(s >> 8));
    cmos.FirmwareWriteStandard(0x43, static_cast<std::uint8_t>(s));
}

void Build(const FamilyConfig& base, Machine& machine) {
    auto device = std::make_unique<CoverDevice>(machine, static_cast<const CoverSection&>(base).cover);
    Cover& cover = device->Model();
    machine.AddDevice(std::move(device));
    Cmos* cmos = &machine.cmos();
    WriteStamp(cover, *cmos);
    cover.AddChangeListener([cmos](const Cover& c) { WriteStamp(c, *cmos); });
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(cover, "cover", &simpc::Parse, &simpc::Build)
