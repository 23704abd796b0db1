// The processors: the `processors` list of the description. This file reads
// what the firmware tables show of each processor; the processor model
// (CPUID leaves, MSRs, machine-check banks, thermal state) is built here too.
#include "description.h"
#include "machine.h"
#include "machine/cpu.h"

#include <string>
#include <utility>
#include <vector>

namespace simpc {
namespace {

struct ProcessorsConfig : FamilyConfig {
    std::vector<ProcessorFacts> processors;
    std::vector<ProcessorConfig> models;  // one per processor
    void AddFacts(FirmwareFacts& facts) const override {
        facts.processors.insert(facts.processors.end(), processors.begin(), processors.end());
    }
};

// CPUID leaves as `cpuid: {LEAF: [EAX, EBX, ECX, EDX], ...}`.
void ReadLeaves(Reader& item, ProcessorConfig& model) {
    Reader leaves = item.Child("cpuid");
    if (!leaves.Present()) return;
    if (!leaves.IsMap()) {
        item.Error("cpuid", "expected a map of leaves to [eax, ebx, ecx, edx]");
        return;
    }
    for (const auto& entry : leaves.Node()) {
        const std::string key = entry.first.Scalar();
        std::int64_t leaf = 0;
        CpuidRegs regs;
        std::uint32_t* out[4] = {&regs.eax, &regs.ebx, &regs.ecx, &regs.edx};
        bool ok = ParseNumber(key, leaf) && leaf >= 0 && leaf <= 0xFFFFFFFFll && entry.second.IsSequence() &&
                  entry.second.size() == 4;
        for (std::size_t i = 0; ok && i < 4; ++i) {
            std::int64_t v = 0;
            ok = entry.second[i].IsScalar() && ParseNumber(entry.second[i].Scalar(), v) && v >= 0 && v <= 0xFFFFFFFFll;
            *out[i] = static_cast<std::uint32_t>(v);
        }
        if (!ok) {
            leaves.ErrorAt(entry.first.Mark(), leaves.Path() + "." + key, "expected LEAF: [eax, ebx, ecx, edx] of 32-bit values");
            continue;
        }
        model.leaves[static_cast<std::uint32_t>(leaf)] = regs;
    }
}

// Further MSRs as `msrs: {INDEX: VALUE, ...}`.
void ReadMsrs(Reader& item, ProcessorConfig& model) {
    Reader msrs = item.Child("msrs");
    if (!msrs.Present()) return;
    if (!msrs.IsMap()) {
        item.Error("msrs", "expected a map of MSR index to value");
        return;
    }
    for (const auto& entry : msrs.Node()) {
        std::int64_t index = 0, value = 0;
        if (!ParseNumber(entry.first.Scalar(), index) || index < 0 || index > 0xFFFFFFFFll ||
            !entry.second.IsScalar() || !ParseNumber(entry.second.Scalar(), value) || value < 0) {
            msrs.ErrorAt(entry.first.Mark(), msrs.Path() + "." + entry.first.Scalar(), "expected INDEX: VALUE");
            continue;
        }
        model.msrs[static_cast<std::uint32_t>(index)] = static_cast<std::uint64_t>(value);
    }
}

// Four characters of a text as one register, the first in the low byte.
std::uint32_t Chars(const std::string& text, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    return value;
}

// Leaf 2's descriptor bytes for the described cache sizes: L1 split evenly
// into instruction and data caches, the L2 by its size; sizes without a
// descriptor are left out.
CpuidRegs CacheLeaf(std::uint16_t l1_kb, std::uint16_t l2_kb) {
    std::vector<std::uint8_t> bytes = {0x01, 0x01, 0x02, 0x03, 0x04};  // count 1, the TLBs
    if (l1_kb == 16) bytes.insert(bytes.end(), {0x06, 0x0A});
    if (l1_kb == 32) bytes.insert(bytes.end(), {0x08, 0x0C});
    const std::pair<std::uint16_t, std::uint8_t> l2[] = {{128, 0x41}, {256, 0x42}, {512, 0x43}, {1024, 0x44}, {2048, 0x45}};
    for (const auto& [kb, code] : l2)
        if (l2_kb == kb) bytes.push_back(code);
    bytes.resize(16, 0);
    CpuidRegs regs;
    std::uint32_t* out[4] = {&regs.eax, &regs.ebx, &regs.ecx, &regs.edx};
    for (std::size_t i = 0; i < 16; ++i) *out[i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
    return regs;
}

// The processor model: a Pentium III unless the description says otherwise;
// the signature and features of the firmware tables are those of CPUID, the
// vendor text is the manufacturer and leaf 2 tells the described caches,
// unless the description gives those leaves itself.
ProcessorConfig ReadModel(Reader& item, ProcessorFacts& facts) {
    ProcessorConfig model = PentiumIiiConfig();
    item.Bool("cpuid_supported", model.cpuid);
    item.Number("mca_banks", model.mca_banks, 0, 32);
    if (facts.manufacturer.size() == 12) {
        CpuidRegs& leaf0 = model.leaves[0];
        leaf0.ebx = Chars(facts.manufacturer, 0);
        leaf0.edx = Chars(facts.manufacturer, 4);
        leaf0.ecx = Chars(facts.manufacturer, 8);
    }
    model.leaves[2] = CacheLeaf(facts.l1_cache_kb, facts.l2_cache_kb);
    ReadLeaves(item, model);
    ReadMsrs(item, model);
    CpuidRegs& leaf1 = model.leaves[1];
    if (facts.signature) leaf1.eax = facts.signature;
    if (facts.features) leaf1.edx = facts.features;
    facts.signature = leaf1.eax;
    facts.features = leaf1.edx;
    return model;
}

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
        ProcessorConfig model = ReadModel(item, p);
        // An empty socket is in the firmware's tables but runs nothing.
        if (p.populated) config->models.push_back(std::move(model));
        config->processors.push_back(p);
    });
    if (config->models.empty()) section.Error("", "the machine needs at least one processor");
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    const auto& config = static_cast<const ProcessorsConfig&>(base);
    for (std::size_t i = 0; i < config.models.size(); ++i)
        machine.AddDevice(std::make_unique<ProcessorDevice>(static_cast<unsigned>(i), config.models[i]));
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(processors, "processors", &simpc::Parse, &simpc::Build)
