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

// The DMI service layer (an outside product): its provider and client
// libraries, and the test modes of its provider.
struct DmiDescription {
    bool installed = false;            // the layer is on the machine
    bool provider = true;              // its provider starts with the machine
    bool busy = false;                 // every registration answers 529
    std::uint32_t busy_registrations = 0;  // the first this many answer 529
    bool maker_component = true;       // a new database holds the maker's component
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
    std::uint8_t model_code = 0;      // CMOS byte 24h
    std::uint16_t onboard_memory_mb = 0;  // memory soldered to the board, not on modules
    std::uint16_t max_memory_mb = 256;
    // The maker's BIOS items (INT 15h E845h), by item number; the text item 19.
    std::map<std::uint8_t, std::uint8_t> items;
    std::string text_item;            // at most 80 characters
    std::string asset_tag;            // INT 15h D820h, at most 16 characters
    // INT 15h E842h: which protection states the machine reports, and their values.
    std::uint32_t protection_mask = 0;
    std::uint32_t protection_state = 0;
    bool rom_write_protected = false;  // INT 15h E822h BL 3
    // Whether the ROM-image service answers (E822h BL 0Ah/0Bh); without it
    // a flash program drives the part itself.
    bool rom_image_service = true;
    // Whether INT 15h E84Dh names the BIOS's own area (else AH 86h).
    bool extension_area = true;
    // Start-up cases of the firmware structures: where the BIOS32 directory
    // lies (or a bad checksum), whether the maker's 32OS table lists its
    // areas, whether a "$PnP" structure exists.
    enum class Bios32 { kF0000, kE0000, kBadChecksum } bios32 = Bios32::kF0000;
    bool os_table_entries = true;
    bool pnp = true;
};

// One setting of the BIOS setup, kept as a record of the system ROM's
// record store (INT 15h E851h).
struct SetupItem {
    std::string name;
    std::vector<std::string> choices;
    std::size_t current = 0;
};

// One item of the BIOS information table given byte by byte.
struct SitItem {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;
};

struct SitDescription {
    bool present = true;
    bool new_module_format = true;     // item 129 (else the older item 8)
    std::vector<SitItem> items;        // added to, or replacing, the generated ones
    std::vector<std::uint8_t> omit;    // item types left out of the table
};

struct SmbiosConnector {
    std::string internal, external;
    std::uint8_t internal_type = 0, external_type = 0, port_type = 0;
};

struct SmbiosSlot {
    std::string designation;
    std::uint8_t type = 0x06, width = 0x05, usage = 0x03, length = 0x04;
    std::uint16_t id = 0;
    std::uint8_t characteristics1 = 0x0C, characteristics2 = 0x00;
};

struct SmbiosDescription {
    bool present = true;
    std::uint8_t major = 2, minor = 3;
    bool table_above_1mb = false;      // the structure table in extended memory
    std::uint8_t entry_length = 0x1F;  // 1Eh: the length byte of firmware that counts one short
    // Damage for the readers' fixtures: the entry point's checksum, every
    // string set emptied (the string numbers stay), the table's length ending
    // inside the first structure of a type (-1: none).
    bool damaged_checksum = false;
    bool strings_missing = false;
    int table_ends_in = -1;
    std::string bios_date;  // type 0's release date; empty: the BIOS's ROM date
    std::vector<SmbiosConnector> connectors;
    std::vector<SmbiosSlot> slots;
    std::vector<std::string> oem_strings;
};

struct OptionRomDescription {
    std::uint32_t address = 0xC0000;
    std::uint32_t size = 0x8000;
    std::uint16_t vendor_id = 0, device_id = 0;
    std::uint32_t class_code = 0x030000;
    std::uint16_t code_revision = 0;
    std::string date;                  // a date text somewhere in the image
    std::string text;                  // the sign-on text
};

// The PCI functions the firmware's own configuration space holds (the
// chipset and on-board devices); device families add theirs as facts.
struct PciRoutingSlot {
    std::uint8_t bus = 0, device = 0, slot = 0;
    std::array<std::uint8_t, 4> links{};   // INTA#..INTD# link values
    std::array<std::uint16_t, 4> irqs{};   // IRQ bitmaps per pin
};

struct PciDescription {
    std::vector<PciFunctionFacts> functions;
    std::vector<PciRoutingSlot> routing;
    std::uint16_t exclusive_irqs = 0;
    std::uint16_t router_vendor = 0x8086, router_device = 0x7110;
    std::uint8_t router_bus = 0, router_devfn = 0x38;
    bool bios = true;  // INT 1Ah B1xxh answers
    // The maker's NT driver serves its own PCI request; false: a version
    // without it, which answers it as not supported.
    bool driver_request = true;
};

struct BdaDescription {
    std::vector<std::uint16_t> serial = {0x3F8, 0x2F8};
    std::vector<std::uint16_t> parallel = {0x378};
    std::uint16_t equipment = 0;       // 0: made from the ports and the drives
    std::uint8_t video_info = 0x60;    // 487h: EGA/VGA information byte
};

struct CmosDescription {
    std::map<std::uint8_t, std::uint8_t> standard;   // bytes set over the defaults
    std::map<std::uint8_t, std::uint8_t> extended;
    bool fix_checksums = true;         // false leaves a fixture's bad checksum
};

// The diskette drives A and B: CMOS types (0 none, 1 360 KB, 2 1.2 MB,
// 3 720 KB, 4 1.44 MB) and the setup's swap option.
struct DisketteDescription {
    std::uint8_t a = 4, b = 0;
    bool swap = false;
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

// The largest description Load reads: a whole machine takes some 10 KB.
inline constexpr std::size_t kMaxDescriptionSize = 1024 * 1024;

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
    std::string eisa_id;              // the system board's EISA id ("VRN0101"; "" none)
    bool wmi = false;                 // WMI installed (always there on Windows 2000)
    std::uint64_t wmi_delay_ms = 0;   // how long the WMI service takes to make each object of an answer
    std::uint16_t language = 0x0409;  // the system's language id (LANGID)
    std::uint64_t memory_size = 64ull << 20;  // bytes of installed memory
    bool snmp_agent = false;  // the system's SNMP agent is installed
    bool printer = true;      // the machine has its one printer
    bool browser = false;     // a web browser is installed, with the .htm association
    DmiDescription dmi;
    std::vector<ScenarioEvent> scenario;
    SitDescription sit;
    SmbiosDescription smbios;
    std::vector<OptionRomDescription> option_roms;
    PciDescription pci;
    BdaDescription bda;
    CmosDescription cmos;
    DisketteDescription diskettes;
    std::vector<SetupItem> setup;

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
