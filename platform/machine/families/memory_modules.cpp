// The memory modules: the `memory_modules` list of the description, one item
// per socket (an empty socket has size 0). This file reads what the firmware
// tables show of each module; the module model (SPD bytes) is built here too.
#include "description.h"
#include "machine.h"

namespace simpc {
namespace {

struct MemoryModulesConfig : FamilyConfig {
    std::vector<MemoryModuleFacts> modules;
    void AddFacts(FirmwareFacts& facts) const override {
        facts.memory_modules.insert(facts.memory_modules.end(), modules.begin(), modules.end());
    }
};

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription& description) {
    auto config = std::make_unique<MemoryModulesConfig>();
    if (section.Present() && !section.IsList()) {
        section.Error("", "expected a list of memory sockets");
        return config;
    }
    std::uint64_t total = 0;
    section.Items([&](Reader& item, std::size_t index) {
        MemoryModuleFacts m;
        m.socket = "DIMM " + std::to_string(index);
        m.bank = "BANK " + std::to_string(index);
        item.String("socket", m.socket, 64);
        item.String("bank", m.bank, 64);
        std::uint64_t size = 0;
        item.Require("size");
        if (item.Size("size", size, 0, 1ull << 30) && size % (1u << 20) != 0) {
            item.Error("size", "expected whole megabytes");
        }
        m.size_mb = static_cast<std::uint32_t>(size >> 20);
        total += size;
        int type = m.memory_type;
        if (item.Choice("type", type, {{"dram", 0x03}, {"edo", 0x07}, {"sdram", 0x0F}, {"fpm", 0x03}})) {
            m.memory_type = static_cast<std::uint8_t>(type);
            m.type_detail = type == 0x0F ? 0x0080 : type == 0x07 ? 0x0200 : 0x0004;
        }
        int form = m.form_factor;
        if (item.Choice("form_factor", form, {{"simm", 0x03}, {"dimm", 0x09}, {"sodimm", 0x0D}})) {
            m.form_factor = static_cast<std::uint8_t>(form);
        }
        item.Number("speed_ns", m.speed_ns, 1, 200);
        bool ecc = false;
        if (item.Bool("ecc", ecc)) m.total_width = ecc ? 72 : 64;
        item.String("manufacturer", m.manufacturer, 64);
        item.String("serial", m.serial, 64);
        item.String("part_number", m.part_number, 64);
        item.String("asset_tag", m.asset_tag, 64);
        config->modules.push_back(m);
    });
    if (section.Present() && total != description.memory_size) {
        section.Error("", "the modules hold " + std::to_string(total >> 20) + " MB but memory_size is " +
                              std::to_string(description.memory_size >> 20) + " MB");
    }
    return config;
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(memory_modules, "memory_modules", &simpc::Parse, nullptr)
