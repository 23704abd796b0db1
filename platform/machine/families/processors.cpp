// The processors: the `processors` list of the description. This file reads
// what the firmware tables show of each processor; the processor model
// (CPUID leaves, MSRs, machine-check banks, thermal state) is built here too.
#include "description.h"
#include "machine.h"

namespace simpc {
namespace {

struct ProcessorsConfig : FamilyConfig {
    std::vector<ProcessorFacts> processors;
    void AddFacts(FirmwareFacts& facts) const override {
        facts.processors.insert(facts.processors.end(), processors.begin(), processors.end());
    }
};

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<ProcessorsConfig>();
    if (!section.Present()) {
        section.Error("", "the machine needs at least one processor");
        return config;
    }
    if (!section.IsList()) {
        section.Error("", "expected a list of processors");
        return config;
    }
    section.Items([&](Reader& item, std::size_t index) {
        ProcessorFacts p;
        p.socket = "Microprocessor " + std::to_string(index + 1);
        item.String("socket", p.socket, 64);
        item.String("manufacturer", p.manufacturer, 64);
        item.String("version", p.version, 64);
        item.Number("smbios_family", p.smbios_family);
        item.Number("upgrade", p.upgrade, 1, 0x12);
        item.Number("signature", p.signature);
        item.Number("features", p.features);
        item.Number("external_clock_mhz", p.external_clock_mhz, 1, 1000);
        item.Require("speed_mhz");
        item.Number("speed_mhz", p.current_speed_mhz, 1, 10000);
        p.max_speed_mhz = p.current_speed_mhz;
        item.Number("max_speed_mhz", p.max_speed_mhz, 1, 10000);
        item.Number("voltage", p.voltage);
        item.Bool("populated", p.populated);
        item.Number("l1_cache_kb", p.l1_cache_kb, 0, 4096);
        item.Number("l2_cache_kb", p.l2_cache_kb, 0, 16384);
        config->processors.push_back(p);
    });
    if (config->processors.empty()) section.Error("", "the machine needs at least one processor");
    return config;
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(processors, "processors", &simpc::Parse, nullptr)
