// The machine description: everything the simulated PC is made of, read
// from one YAML file (machines/README.md lists every key). Loading refuses
// unknown keys and bad values with the file, line and key named, so a
// machine never starts half-described.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

enum class Personality { kWindows95, kWindows98, kNt4, kWindows2000 };
enum class ClockMode { kReal, kVirtual };

struct UserDescription {
    std::string name = "User";
    bool administrator = true;
};

struct SystemDescription {
    std::string maker;
    std::string model;            // the model text in the system ROM
    std::string version;
    std::string serial;
    std::array<std::uint8_t, 16> uuid{};
    std::string asset_tag;
    std::uint8_t wake_up_type = 6;  // SMBIOS: power switch
};

struct BiosDescription {
    std::string vendor;
    std::string version;
    std::string date;              // "MM/DD/YY", the ROM date at FFFF5h
    std::string family;            // the ROM family text, e.g. "686T2"
    std::uint8_t id_byte1 = 0;     // INT 15h E800h CH
    std::uint8_t id_byte2 = 0;     // INT 15h E800h CL
    std::uint16_t system_id = 0;   // INT 15h E800h BX
    std::array<std::uint8_t, 3> family_bytes{};  // at FFFE4h, FFFE6h, FFFE7h
    std::uint32_t rom_size_kb = 256;
    std::uint8_t board_revision = 0;  // INT 15h E814h BL
};

struct BoardDescription {
    std::string maker;
    std::string product;
    std::string version;
    std::string serial;
};

struct ChassisDescription {
    std::uint8_t type = 0x0A;      // SMBIOS chassis type: notebook
    bool lock = false;
    std::string maker;
    std::string version;
    std::string serial;
    std::string asset_tag;
};

// One scheduled change of hardware state, in machine time.
struct ScenarioEvent {
    std::uint64_t at_ms = 0;
    std::string target;            // a device name
    std::vector<std::pair<std::string, std::string>> changes;  // key, value
    int line = 0;                  // where the event is described
};

struct MachineDescription {
    std::string file;              // where it was read from
    Personality personality = Personality::kWindows98;
    UserDescription user;
    ClockMode clock = ClockMode::kReal;
    SystemDescription system;
    BiosDescription bios;
    BoardDescription board;
    ChassisDescription chassis;
    bool eisa = false;
    std::uint64_t memory_size = 64ull << 20;  // bytes of installed memory
    std::vector<ScenarioEvent> scenario;

    // The device families' own sections, by top-level key.
    std::map<std::string, std::shared_ptr<const FamilyConfig>, std::less<>> families;

    bool IsNt() const { return personality == Personality::kNt4 || personality == Personality::kWindows2000; }

    // The facts of every family, in family order.
    FirmwareFacts Facts() const;

    struct LoadResult;
    static LoadResult Load(const std::string& path);
    static LoadResult Parse(const std::string& yaml_text, const std::string& file_name);
};

struct MachineDescription::LoadResult {
    std::shared_ptr<const MachineDescription> description;  // null on error
    std::string error;  // every error, one per line
    bool ok() const { return description != nullptr; }
};

template <class Config>
const Config* FindConfig(const MachineDescription& description, std::string_view key) {
    auto it = description.families.find(key);
    if (it == description.families.end()) return nullptr;
    return dynamic_cast<const Config*>(it->second.get());
}

}  // namespace simpc
