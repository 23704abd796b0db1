#include "description.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace simpc {

namespace {

// Sections whose key is kept for a device family even in a build that has
// no file for it yet; such a section is refused rather than ignored.
constexpr std::string_view kReservedSections[] = {
    "processors", "memory_modules", "ide", "displays", "cover",
};

bool ParseUuid(const std::string& text, std::array<std::uint8_t, 16>& out) {
    std::string hex;
    for (char c : text) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        hex += c;
    }
    if (hex.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    return true;
}

// "MM/DD/YY" as the ROM keeps it.
bool IsRomDate(const std::string& text) {
    if (text.size() != 8 || text[2] != '/' || text[5] != '/') return false;
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    int month = std::stoi(text.substr(0, 2));
    int day = std::stoi(text.substr(3, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void ReadUser(Reader r, UserDescription& user) {
    r.String("name", user.name, 64);
    r.Bool("administrator", user.administrator);
    r.Finish();
}

void ReadSystem(Reader r, SystemDescription& system) {
    r.String("maker", system.maker, 64);
    r.String("model", system.model, 64);
    r.String("version", system.version, 64);
    r.String("serial", system.serial, 47);
    r.String("asset_tag", system.asset_tag, 16);
    std::string uuid;
    if (r.String("uuid", uuid, 40) && !ParseUuid(uuid, system.uuid)) {
        r.Error("uuid", "expected 32 hex digits, dashes allowed");
    }
    r.Number("wake_up_type", system.wake_up_type, 0, 8);
    r.Finish();
}

void ReadBios(Reader r, BiosDescription& bios) {
    r.String("vendor", bios.vendor, 64);
    r.String("version", bios.version, 64);
    if (r.String("date", bios.date, 8) && !IsRomDate(bios.date)) {
        r.Error("date", "expected a ROM date MM/DD/YY");
    }
    r.String("family", bios.family, 8);
    r.Number("id_byte1", bios.id_byte1);
    r.Number("id_byte2", bios.id_byte2);
    r.Number("system_id", bios.system_id);
    std::vector<std::uint8_t> family_bytes;
    if (r.Bytes("family_bytes", family_bytes, 3)) {
        if (family_bytes.size() != 3) r.Error("family_bytes", "expected 3 bytes (FFFE4h, FFFE6h, FFFE7h)");
        else std::copy(family_bytes.begin(), family_bytes.end(), bios.family_bytes.begin());
    }
    r.Number("rom_size_kb", bios.rom_size_kb, 64, 1024);
    r.Number("board_revision", bios.board_revision);
    r.Finish();
}

void ReadBoard(Reader r, BoardDescription& board) {
    r.String("maker", board.maker, 64);
    r.String("product", board.product, 64);
    r.String("version", board.version, 64);
    r.String("serial", board.serial, 64);
    r.Finish();
}

void ReadChassis(Reader r, ChassisDescription& chassis) {
    int type = chassis.type;
    if (r.Choice("type", type, {{"desktop", 0x03}, {"low_profile_desktop", 0x04}, {"mini_tower", 0x06},
                                {"tower", 0x07}, {"portable", 0x08}, {"laptop", 0x09}, {"notebook", 0x0A},
                                {"docking_station", 0x0D}})) {
        chassis.type = static_cast<std::uint8_t>(type);
    }
    r.Bool("lock", chassis.lock);
    r.String("maker", chassis.maker, 64);
    r.String("version", chassis.version, 64);
    r.String("serial", chassis.serial, 64);
    r.String("asset_tag", chassis.asset_tag, 16);
    r.Finish();
}

void ReadScenario(Reader& top, std::vector<ScenarioEvent>& events) {
    top.List("scenario", [&](Reader& item, std::size_t) {
        ScenarioEvent event;
        event.line = item.Node().Mark().line + 1;
        item.Require("at");
        item.Duration("at", event.at_ms);
        item.Require("device");
        item.String("device", event.target, 64);
        Reader set = item.Child("set");
        if (!set.Present() || !set.IsMap()) {
            item.Error("set", "expected a map of the state to change");
        } else {
            for (const auto& entry : set.Node()) {
                if (!entry.second.IsScalar()) {
                    set.ErrorAt(entry.first.Mark(), set.Path() + "." + entry.first.Scalar(), "expected a single value");
                    continue;
                }
                event.changes.emplace_back(entry.first.Scalar(), entry.second.Scalar());
            }
        }
        events.push_back(std::move(event));
    });
    std::stable_sort(events.begin(), events.end(),
                     [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at_ms < b.at_ms; });
}

}  // namespace

FirmwareFacts MachineDescription::Facts() const {
    FirmwareFacts facts;
    for (const Family* family : Families()) {
        auto it = families.find(family->key);
        if (it != families.end() && it->second) it->second->AddFacts(facts);
    }
    return facts;
}

MachineDescription::LoadResult MachineDescription::Parse(const std::string& yaml_text, const std::string& file_name) {
    LoadResult result;
    auto context = std::make_shared<ReadContext>();
    context->file = file_name;
    YAML::Node root;
    try {
        root = YAML::Load(yaml_text);
    } catch (const YAML::Exception& e) {
        result.error = file_name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return result;
    }
    if (!root.IsMap()) {
        result.error = file_name + ":1: a machine description is a map of sections";
        return result;
    }

    auto description = std::make_shared<MachineDescription>();
    description->file = file_name;
    try {
        Reader top(root, "", context);
        int personality = static_cast<int>(description->personality);
        top.Require("personality");
        if (top.Choice("personality", personality,
                       {{"windows95", static_cast<int>(Personality::kWindows95)},
                        {"windows98", static_cast<int>(Personality::kWindows98)},
                        {"nt4", static_cast<int>(Personality::kNt4)},
                        {"windows2000", static_cast<int>(Personality::kWindows2000)}})) {
            description->personality = static_cast<Personality>(personality);
        }
        int clock = static_cast<int>(description->clock);
        if (top.Choice("clock", clock, {{"real", static_cast<int>(ClockMode::kReal)},
                                        {"virtual", static_cast<int>(ClockMode::kVirtual)}})) {
            description->clock = static_cast<ClockMode>(clock);
        }
        ReadUser(top.Child("user"), description->user);
        top.Require("system");
        ReadSystem(top.Child("system"), description->system);
        top.Require("bios");
        ReadBios(top.Child("bios"), description->bios);
        ReadBoard(top.Child("board"), description->board);
        ReadChassis(top.Child("chassis"), description->chassis);
        top.Bool("eisa", description->eisa);
        top.Size("memory_size", description->memory_size, 1ull << 20, 4095ull << 20);
        ReadScenario(top, description->scenario);

        // The firmware's own sections are read by their owners beside this
        // file; each family reads the section named by its key.
        for (const Family* family : Families()) {
            Reader section = top.Child(family->key);
            std::unique_ptr<FamilyConfig> config = family->parse(section, *description);
            if (section.Present() && section.IsMap()) section.Finish();
            if (config) description->families[std::string(family->key)] = std::move(config);
        }
        for (std::string_view key : kReservedSections) {
            bool owned = false;
            for (const Family* family : Families()) owned = owned || family->key == key;
            if (!owned && top.Has(key)) {
                top.Child(key);  // known, so not reported twice
                top.Error(key, "no device family of this build reads this section");
            }
        }
        top.Finish();
    } catch (const YAML::Exception& e) {
        context->errors.push_back(file_name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }

    if (!context->errors.empty()) {
        for (const std::string& line : context->errors) {
            if (!result.error.empty()) result.error += "\n";
            result.error += line;
        }
        return result;
    }
    result.description = std::move(description);
    return result;
}

MachineDescription::LoadResult MachineDescription::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LoadResult result;
        result.error = path + ": cannot be read";
        return result;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path);
}

}  // namespace simpc
