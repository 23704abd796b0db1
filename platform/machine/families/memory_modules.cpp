// The memory modules: the `memory_modules` list of the description, one item
// per socket (an empty socket has size 0). This file reads what the firmware
// tables show of each module; the module model (SPD bytes) is built here too.
#include <algorithm>
#include <charconv>

#include "description.h"
#include "machine.h"
#include "machine/memory_module.h"

namespace simpc {
namespace {

struct MemoryModulesConfig : FamilyConfig {
    std::vector<MemoryModuleFacts> modules;
    std::vector<MemoryModuleConfig> models;  // one per socket
    void AddFacts(FirmwareFacts& facts) const override {
        facts.memory_modules.insert(facts.memory_modules.end(), modules.begin(), modules.end());
    }
};

// The module's EEPROM: what the SPD bytes hold beyond the sizes the
// firmware tables show. The SPD serial number is the hexadecimal `serial`
// unless `spd_serial` says otherwise.
MemoryModuleConfig ReadSpdKeys(Reader& item, const MemoryModuleFacts& m) {
    MemoryModuleConfig c;
    c.socket = m.socket;
    c.bank = m.bank;
    c.size_mb = m.size_mb;
    c.ecc = m.total_width > m.data_width;
    c.speed_ns = static_cast<std::uint8_t>(std::min<unsigned>(m.speed_ns, 255));
    c.manufacturer = m.manufacturer;
    c.part_number = m.part_number.substr(0, 18);
    std::uint32_t serial = 0;
    auto [ptr, ec] = std::from_chars(m.serial.data(), m.serial.data() + m.serial.size(), serial, 16);
    if (ec == std::errc() && ptr == m.serial.data() + m.serial.size()) c.serial = serial;
    item.Number("spd_serial", c.serial);
    item.Bytes("jedec", c.jedec, 8);
    item.Number("year", c.year, 1990, 2089);
    item.Number("week", c.week, 1, 53);
    item.Bool("spd", c.spd);
    std::vector<std::uint8_t> raw;
    if (item.Bytes("spd_bytes", raw, 256)) {
        if (raw.size() < 128) item.Error("spd_bytes", "expected at least the first 128 bytes");
        SpdBytes& bytes = c.spd_bytes.emplace();
        bytes.fill(0xFF);
        std::copy(raw.begin(), raw.end(), bytes.begin());
    }
    return c;
}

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
        config->models.push_back(ReadSpdKeys(item, m));
        config->modules.push_back(m);
    });
    if (section.Present() && total != description.memory_size) {
        section.Error("", "the modules hold " + std::to_string(total >> 20) + " MB but memory_size is " +
                              std::to_string(description.memory_size >> 20) + " MB");
    }
    return config;
}

// INT 15h E827h. BH 0: CX bytes of socket BL's SPD (at most 128) into the
// buffer at DS:SI (the call's in-data, as in every data call of this
// BIOS); BH 2: the error status word in BX. AH 0 on success;
// a socket without SPD or a count above 128 answers CF set with AH = 01h
// (our choice: the maker's BIOS gives no other code).
void ServeE827(MemorySystem* memory, BiosCall& call) {
    BiosRegisters& r = call.regs;
    if (r.bh() == 2) {
        if (!memory->Errors().reporting) return r.Fail(kBiosUnsupported);
        r.set_bx(memory->TakeErrorStatus());
        return r.Succeed();
    }
    if (r.bh() != 0) return r.Fail(kBiosUnsupported);
    MemoryModule* module = memory->Get(r.bl());
    std::optional<SpdBytes> spd = module ? module->Spd() : std::nullopt;
    if (!spd || r.cx() > 128) return r.Fail(0x01);
    if (!call.Write(r.ds, r.esi, std::span<const std::uint8_t>(spd->data(), r.cx()))) return r.Fail(0x01);
    r.Succeed();
}

void Build(const FamilyConfig& base, Machine& machine) {
    const auto& config = static_cast<const MemoryModulesConfig&>(base);
    MemoryErrorConfig errors;
    if (const auto* section = FindConfig<MemoryErrorsSection>(machine.Description(), "memory_errors"))
        errors = section->errors;
    auto device = std::make_unique<MemoryDevice>(config.models, errors);
    MemorySystem* memory = &device->Model();
    machine.AddDevice(std::move(device));
    machine.OnInterrupt(0x15, 0xE827, [memory](BiosCall& call) { ServeE827(memory, call); });
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(memory_modules, "memory_modules", &simpc::Parse, &simpc::Build)
