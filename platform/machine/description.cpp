/*
 * Turns the YAML text of a machine description into a checked MachineDescription, or into a list
 * of error messages. Load reads a bounded amount of the file and hands it to Parse, which walks
 * the top-level map section by section through Reader objects sharing one error context. The
 * section functions overwrite defaults with what the text gives, and most go on after a bad value
 * so that one run can report several mistakes. Device families then read their own sections, and
 * the description is handed out only if no error was collected. Facts later gathers what the
 * stored family settings tell the firmware.
 */
#include "description.h"
#include "dock.h"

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

// Dashes are dropped wherever they stand, and the bytes are stored in the order of the text, with
// no swapping of the leading fields. `out` is written only once the whole text has passed, so a
// bad UUID leaves the earlier value.
bool ParseUuid(const std::string& text, std::array<std::uint8_t, 16>& out) {
    std::string hex;
    for (char c : text) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        hex += c;
    }
    // With exactly 32 hex digits, each two-character substr is complete and stoul can't throw.
    if (hex.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    return true;
}

// "MM/DD/YY" as the ROM keeps it.
bool IsRomDate(const std::string& text) {
    // The length is tested first, which makes the fixed positions below valid to index.
    if (text.size() != 8 || text[2] != '/' || text[5] != '/') return false;
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    // The digits were checked above, so stoi can't throw. The day is held against 31 whatever the
    // month, so 02/31/99 passes, and the year may be any two digits.
    int month = std::stoi(text.substr(0, 2));
    int day = std::stoi(text.substr(3, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void ReadUser(Reader r, UserDescription& user) {
    r.String("name", user.name, 64);
    r.Bool("administrator", user.administrator);
    r.Finish();
}

void ReadDmi(Reader r, DmiDescription& dmi) {
    r.Bool("installed", dmi.installed);
    r.Bool("provider", dmi.provider);
    r.Bool("busy", dmi.busy);
    r.Number("busy_registrations", dmi.busy_registrations, 0, 1000000);
    r.Bool("maker_component", dmi.maker_component);
    r.Finish();
}

void ReadSystem(Reader r, SystemDescription& system) {
    r.String("maker", system.maker, 64);
    r.String("model", system.model, 64);
    r.String("version", system.version, 64);
    r.String("serial", system.serial, 47);
    r.String("asset_tag", system.asset_tag, 16);
    std::string uuid;
    // The text is parsed only if the key was read, so a description without a UUID keeps the
    // default instead of failing on an empty string.
    if (r.String("uuid", uuid, 40) && !ParseUuid(uuid, system.uuid)) {
        r.Error("uuid", "expected 32 hex digits, dashes allowed");
    }
    r.Number("wake_up_type", system.wake_up_type, 0, 8);
    r.Finish();
}

void ReadBios(Reader r, BiosDescription& bios) {
    r.String("vendor", bios.vendor, 64);
    r.String("version", bios.version, 64);
    // A refused date has already been stored in the field. That does no harm, because Parse
    // withholds the whole description once an error is recorded.
    if (r.String("date", bios.date, 8) && !IsRomDate(bios.date)) {
        r.Error("date", "expected a ROM date MM/DD/YY");
    }
    r.String("family", bios.family, 8);
    r.Number("id_byte1", bios.id_byte1);
    r.Number("id_byte2", bios.id_byte2);
    r.Number("system_id", bios.system_id);
    // Read into a vector first, so that a list of the wrong length is refused whole instead of
    // being copied in part or past the three bytes.
    std::vector<std::uint8_t> family_bytes;
    if (r.Bytes("family_bytes", family_bytes, 3)) {
        if (family_bytes.size() != 3) r.Error("family_bytes", "expected 3 bytes (FFFE4h, FFFE6h, FFFE7h)");
        else std::copy(family_bytes.begin(), family_bytes.end(), bios.family_bytes.begin());
    }
    r.Number("rom_size_kb", bios.rom_size_kb, 64, 1024);
    r.Number("board_revision", bios.board_revision);
    r.Number("model_code", bios.model_code);
    r.Number("onboard_memory_mb", bios.onboard_memory_mb);
    r.Number("max_memory_mb", bios.max_memory_mb);
    r.ByteMap("items", bios.items);
    r.String("text_item", bios.text_item, 80);
    r.String("asset_tag", bios.asset_tag, 16);
    r.Number("protection_mask", bios.protection_mask);
    r.Number("protection_state", bios.protection_state);
    r.Bool("rom_write_protected", bios.rom_write_protected);
    r.Bool("rom_image_service", bios.rom_image_service);
    r.Bool("extension_area", bios.extension_area);
    // Choice works on an int, so the enum goes through one. Starting from the current value keeps
    // the default when the key is absent; `header`, `type`, `personality` and `clock` are read in
    // the same way.
    int bios32 = static_cast<int>(bios.bios32);
    if (r.Choice("bios32", bios32, {{"f0000", 0}, {"e0000", 1}, {"bad_checksum", 2}}))
        bios.bios32 = static_cast<BiosDescription::Bios32>(bios32);
    r.Bool("os_table_entries", bios.os_table_entries);
    r.Bool("pnp", bios.pnp);
    r.Finish();
}

// Takes the top-level reader by reference because `setup` is a list directly under the root, and
// so leaves Finish to Parse. ReadOptionRoms and ReadScenario do likewise.
void ReadSetup(Reader& top, std::vector<SetupItem>& setup) {
    top.List("setup", [&](Reader& item, std::size_t) {
        SetupItem entry;
        item.Require("name");
        item.String("name", entry.name, 64);
        std::string value;
        item.Require("value");
        item.String("value", value, 64);
        Reader choices = item.Child("choices");
        if (!choices.Present() || !choices.IsList() || choices.Node().size() == 0) {
            item.Error("choices", "expected a list of the setting's values");
        } else {
            for (const auto& choice : choices.Node()) {
                if (choice.IsScalar()) entry.choices.push_back(choice.Scalar());
            }
        }
        // The setting is kept as an index into its choices, not as text: `Enabled` among
        // `Disabled, Enabled` gives current 1. The match is exact, and a repeated choice resolves
        // to its first place. When no choices were read, the comparison is skipped, so a missing
        // list does not draw a second error about the value.
        auto it = std::find(entry.choices.begin(), entry.choices.end(), value);
        if (!entry.choices.empty() && it == entry.choices.end()) {
            item.Error("value", "'" + value + "' is not one of its choices");
        } else if (!entry.choices.empty()) {
            entry.current = static_cast<std::size_t>(it - entry.choices.begin());
        }
        setup.push_back(std::move(entry));
    });
}

void ReadSit(Reader r, SitDescription& sit) {
    r.Bool("present", sit.present);
    // The two item numbers stand for a yes-or-no field, so the flag is turned into a number for
    // Choice and back again afterwards.
    int format = sit.new_module_format ? 129 : 8;
    if (r.Choice("module_item", format, {{"129", 129}, {"8", 8}})) sit.new_module_format = format == 129;
    r.List("items", [&](Reader& item, std::size_t) {
        SitItem entry;
        item.Require("type");
        item.Number("type", entry.type, 1, 255);
        item.Bytes("data", entry.data, 255);
        sit.items.push_back(std::move(entry));
    });
    r.Bytes("omit", sit.omit, 255);
    r.Finish();
}

void ReadSmbios(Reader r, SmbiosDescription& smbios) {
    r.Bool("present", smbios.present);
    std::string version;
    if (r.String("version", version, 8)) {
        // Only the minor number is stored, since the accepted versions all begin with 2. Another
        // text records an error and leaves the default minor.
        if (version == "2.0") smbios.minor = 0;
        else if (version == "2.1") smbios.minor = 1;
        else if (version == "2.2") smbios.minor = 2;
        else if (version == "2.3") smbios.minor = 3;
        else r.Error("version", "expected 2.0, 2.1, 2.2 or 2.3");
    }
    r.Bool("table_above_1mb", smbios.table_above_1mb);
    r.Number("entry_length", smbios.entry_length, 0x1E, 0x1F);
    r.Bool("damaged_checksum", smbios.damaged_checksum);
    r.Bool("strings_missing", smbios.strings_missing);
    r.Number("table_ends_in", smbios.table_ends_in, 0, 255);
    r.String("bios_date", smbios.bios_date, 16);
    r.List("connectors", [&](Reader& item, std::size_t) {
        SmbiosConnector c;
        item.String("internal", c.internal, 64);
        item.String("external", c.external, 64);
        item.Number("internal_type", c.internal_type);
        item.Number("external_type", c.external_type);
        item.Number("port_type", c.port_type);
        smbios.connectors.push_back(std::move(c));
    });
    r.List("slots", [&](Reader& item, std::size_t index) {
        SmbiosSlot slot;
        // Slots are numbered from 1 in list order unless the entry gives its own `id`, which is
        // read later and overrides this one.
        slot.id = static_cast<std::uint16_t>(index + 1);
        item.String("designation", slot.designation, 64);
        item.Number("type", slot.type);
        item.Number("width", slot.width);
        item.Number("usage", slot.usage, 1, 4);
        item.Number("length", slot.length, 1, 4);
        item.Number("id", slot.id);
        item.Number("characteristics1", slot.characteristics1);
        item.Number("characteristics2", slot.characteristics2);
        smbios.slots.push_back(std::move(slot));
    });
    Reader oem = r.Child("oem_strings");
    if (oem.Present()) {
        if (!oem.IsList()) {
            r.Error("oem_strings", "expected a list of texts");
        } else {
            for (const auto& text : oem.Node()) {
                // A nested entry is reported at its own position in the file, and the texts after
                // it are still read.
                if (text.IsScalar()) smbios.oem_strings.push_back(text.Scalar());
                else oem.ErrorAt(text.Mark(), oem.Path(), "expected a text");
            }
        }
    }
    r.Finish();
}

void ReadOptionRoms(Reader& top, std::vector<OptionRomDescription>& roms) {
    top.List("option_roms", [&](Reader& item, std::size_t) {
        OptionRomDescription rom;
        item.Require("address");
        // DF800h is the last 2 KB boundary below E0000h. The remainder is tested only after Number
        // accepts the address, which avoids a second message for the same value.
        if (item.Number("address", rom.address, 0xC0000, 0xDF800) && rom.address % 2048 != 0) {
            item.Error("address", "an option ROM starts on a 2 KB boundary");
        }
        // Size fills a 64-bit value, so the 32-bit field goes through a temporary. The 128 KB
        // limit makes the narrowing lossless.
        std::uint64_t size = rom.size;
        if (item.Size("size", size, 512, 128 * 1024) && size % 512 != 0) item.Error("size", "expected 512-byte blocks");
        rom.size = static_cast<std::uint32_t>(size);
        item.Number("vendor_id", rom.vendor_id);
        item.Number("device_id", rom.device_id);
        item.Number("class_code", rom.class_code, 0, 0xFFFFFF);
        item.Number("code_revision", rom.code_revision);
        item.String("date", rom.date, 16);
        item.String("text", rom.text, 200);
        // The end address is exclusive: a ROM that ends exactly at E0000h fits, while one at
        // DF800h with 4096 bytes would reach E0800h and is refused.
        if (rom.address + rom.size > 0xE0000) item.Error("size", "the ROM runs past DFFFFh");
        roms.push_back(std::move(rom));
    });
    // Once sorted by address, comparing neighbours is enough: if no ROM reaches into the next one,
    // no two overlap at all. A ROM may start where the previous one ends. The list stays in
    // address order afterwards, not in the order of the file.
    std::sort(roms.begin(), roms.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
    for (std::size_t i = 1; i < roms.size(); ++i) {
        if (roms[i - 1].address + roms[i - 1].size > roms[i].address) top.Error("option_roms", "two option ROMs overlap");
    }
}

void ReadPciFunction(Reader& item, PciFunctionFacts& f) {
    item.Number("bus", f.bus);
    item.Number("device", f.device, 0, 31);
    item.Number("function", f.function, 0, 7);
    item.Require("vendor_id");
    // FFFFh is left out because a PCI configuration read returns it where no function answers, so
    // a device with that vendor id would look absent.
    item.Number("vendor_id", f.vendor_id, 0, 0xFFFE);
    item.Number("device_id", f.device_id);
    item.Number("class_code", f.class_code, 0, 0xFFFFFF);
    item.Number("revision", f.revision);
    int header = f.header_type;
    if (item.Choice("header", header, {{"function", 0}, {"bridge", 1}, {"cardbus", 2}})) {
        f.header_type = static_cast<std::uint8_t>(header);
    }
    item.Number("subsystem_vendor_id", f.subsystem_vendor_id);
    item.Number("subsystem_id", f.subsystem_id);
    item.Number("interrupt_pin", f.interrupt_pin, 0, 4);
    item.Number("interrupt_line", f.interrupt_line);
    item.Number("secondary_bus", f.secondary_bus);
    item.Number("subordinate_bus", f.subordinate_bus);
    item.Bool("mirrored", f.mirrored);
    item.String("name", f.name, 120);
    item.String("service", f.service, 32);
    item.Number("min_grant", f.min_grant);
    item.Number("max_latency", f.max_latency);
    std::uint64_t rom_size = 0;
    if (item.Size("rom_size", rom_size, 2048, 16u << 20)) f.rom_size = static_cast<std::uint32_t>(rom_size);
    item.Number("rom_base", f.rom_base);
    item.List("bars", [&](Reader& bar_item, std::size_t) {
        PciFunctionFacts::Bar bar;
        std::uint64_t size = 0;
        if (bar_item.Size("size", size, 0, 1ull << 31)) bar.size = static_cast<std::uint32_t>(size);
        // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 &
        // 6143 leaves 4096. Zero is accepted too. The upper limit of 2 GB still fits the 32-bit
        // field.
        if (bar.size != 0 && (bar.size & (bar.size - 1)) != 0) bar_item.Error("size", "a BAR size is a power of two");
        bar_item.Bool("io", bar.io);
        bar_item.Bool("prefetchable", bar.prefetchable);
        bar_item.Number("base", bar.base);
        f.bars.push_back(bar);
    });
    // Checked after the list has been read, so a list that is too long gives one message, not one
    // for each extra entry.
    if (f.bars.size() > 6) item.Error("bars", "at most 6 base address registers");
}

void ReadPci(Reader r, PciDescription& pci) {
    r.List("functions", [&](Reader& item, std::size_t) {
        PciFunctionFacts f;
        ReadPciFunction(item, f);
        // Compares with the functions read so far, so the later of two clashing entries is the one
        // reported. Two entries that both leave out bus, device and function clash as well, since
        // they share the defaults.
        for (const PciFunctionFacts& other : pci.functions) {
            if (other.bus == f.bus && other.device == f.device && other.function == f.function) {
                item.Error("function", "a second function at this bus, device and function");
            }
        }
        pci.functions.push_back(std::move(f));
    });
    r.List("routing", [&](Reader& item, std::size_t) {
        PciRoutingSlot slot;
        item.Number("bus", slot.bus);
        item.Require("device");
        item.Number("device", slot.device, 0, 31);
        item.Number("slot", slot.slot);
        std::vector<std::uint8_t> links;
        // Fewer than four links fill the first places and leave the others at their defaults.
        if (item.Bytes("links", links, 4)) std::copy(links.begin(), links.end(), slot.links.begin());
        Reader irqs = item.Child("irqs");
        if (irqs.Present()) {
            // The limit of 4 has to be tested before the loop, because `pin` indexes the slot's
            // bitmaps without a check of its own.
            if (!irqs.IsList() || irqs.Node().size() > 4) {
                item.Error("irqs", "expected up to 4 IRQ bitmaps");
            } else {
                std::size_t pin = 0;
                for (const auto& value : irqs.Node()) {
                    std::int64_t bitmap = 0;
                    if (!value.IsScalar() || !ParseNumber(value.Scalar(), bitmap) || bitmap < 0 || bitmap > 0xFFFF) {
                        irqs.ErrorAt(value.Mark(), irqs.Path(), "expected a 16-bit IRQ bitmap");
                    } else {
                        slot.irqs[pin] = static_cast<std::uint16_t>(bitmap);
                    }
                    // Advances past a bad value too, so each bitmap stays with the pin given by
                    // its place in the list.
                    ++pin;
                }
            }
        }
        pci.routing.push_back(slot);
    });
    r.Number("exclusive_irqs", pci.exclusive_irqs);
    r.Number("router_vendor", pci.router_vendor);
    r.Number("router_device", pci.router_device);
    r.Number("router_bus", pci.router_bus);
    r.Number("router_devfn", pci.router_devfn);
    r.Bool("bios", pci.bios);
    r.Bool("driver_request", pci.driver_request);
    r.Finish();
}

// An absent key keeps the default ports, and so does a list that is refused as a whole. A valid
// list replaces the defaults instead of adding to them, so an empty one leaves the machine without
// such ports.
void ReadPortList(Reader& r, std::string_view key, std::vector<std::uint16_t>& out, std::size_t max) {
    Reader list = r.Child(key);
    if (!list.Present()) return;
    if (!list.IsList() || list.Node().size() > max) {
        r.Error(key, "expected a list of at most " + std::to_string(max) + " port addresses");
        return;
    }
    out.clear();
    for (const auto& value : list.Node()) {
        std::int64_t port = 0;
        if (!value.IsScalar() || !ParseNumber(value.Scalar(), port) || port < 0 || port > 0xFFFF) {
            list.ErrorAt(value.Mark(), list.Path(), "expected a port address");
            // A bad address is left out, which moves the later ports up one place; the error keeps
            // that shortened list from being used.
            continue;
        }
        out.push_back(static_cast<std::uint16_t>(port));
    }
}

void ReadBda(Reader r, BdaDescription& bda) {
    ReadPortList(r, "serial", bda.serial, 4);
    ReadPortList(r, "parallel", bda.parallel, 3);
    r.Number("equipment", bda.equipment);
    r.Number("video_info", bda.video_info);
    r.Finish();
}

void ReadDiskettes(Reader r, DisketteDescription& d) {
    r.Number("a", d.a, 0, 4);
    r.Number("b", d.b, 0, 4);
    r.Bool("swap", d.swap);
    r.Finish();
}

void ReadCmos(Reader r, CmosDescription& cmos) {
    r.ByteMap("standard", cmos.standard);
    r.ByteMap("extended", cmos.extended);
    r.Bool("fix_checksums", cmos.fix_checksums);
    // Each bank is indexed from 0 to 127 on its own, so a byte of the extended bank is given by
    // its index there, not by 128 plus it. Each index out of range gets its own message.
    for (const auto& [index, value] : cmos.standard) {
        if (index >= 128) r.Error("standard", "the standard bank has 128 bytes");
    }
    for (const auto& [index, value] : cmos.extended) {
        if (index >= 128) r.Error("extended", "the extended bank has 128 bytes");
    }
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
        // yaml-cpp counts lines from 0, and messages count them from 1.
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
                // Keys and values stay as text, the form in which the devices' Change methods take
                // them. Neither the device name nor the keys are checked here.
                event.changes.emplace_back(entry.first.Scalar(), entry.second.Scalar());
            }
        }
        events.push_back(std::move(event));
    });
    // The sort must be stable so that events at the same time keep their order in the file. For
    // example, a `machine_check_repeat` written before a `machine_check` on the same processor has
    // to arrive first to count for it.
    std::stable_sort(events.begin(), events.end(),
                     [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at_ms < b.at_ms; });
}

}  // namespace

FirmwareFacts MachineDescription::Facts() const {
    FirmwareFacts facts;
    // Goes through the registered families, not the stored map, so the facts are added in
    // registration order. A family that stored no settings adds nothing.
    for (const Family* family : Families()) {
        auto it = families.find(family->key);
        if (it != families.end() && it->second) it->second->AddFacts(facts);
    }
    return facts;
}

MachineDescription::LoadResult MachineDescription::Parse(const std::string& yaml_text, const std::string& file_name) {
    LoadResult result;
    // Shared by the readers, so that errors from any depth end up in one list, which is examined
    // only after the last section.
    auto context = std::make_shared<ReadContext>();
    context->file = file_name;
    YAML::Node root;
    try {
        root = YAML::Load(yaml_text);
    } catch (const YAML::Exception& e) {
        // Text that isn't valid YAML gives this one message, since there is no tree to read
        // sections from.
        result.error = file_name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return result;
    }
    // An empty file loads as a null node and is refused here as well.
    if (!root.IsMap()) {
        result.error = file_name + ":1: a machine description is a map of sections";
        return result;
    }

    auto description = std::make_shared<MachineDescription>();
    description->file = file_name;
    // An exception ends the reading but not the report: its message joins the errors collected
    // before it, and the sections after that point go unread.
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
        // CompressEisaId gives 0 for an id it can't pack, which serves as the format check.
        if (top.String("eisa_id", description->eisa_id, 7) && CompressEisaId(description->eisa_id) == 0)
            top.Error("eisa_id", "an EISA id is three letters and four hex digits");
        top.Bool("wmi", description->wmi);
        if (top.Duration("wmi_delay", description->wmi_delay_ms) && description->wmi_delay_ms > 10000)
            top.Error("wmi_delay", "at most 10s");
        top.Number("language", description->language, 1, 0xFFFF);
        // The range runs from 1 MB to 4095 MB, so the size in bytes stays below 4 GB.
        top.Size("memory_size", description->memory_size, 1ull << 20, 4095ull << 20);
        top.Bool("snmp_agent", description->snmp_agent);
        top.Bool("printer", description->printer);
        top.Bool("browser", description->browser);
        ReadDmi(top.Child("dmi"), description->dmi);
        ReadScenario(top, description->scenario);
        ReadSit(top.Child("sit"), description->sit);
        ReadSmbios(top.Child("smbios"), description->smbios);
        ReadOptionRoms(top, description->option_roms);
        ReadPci(top.Child("pci"), description->pci);
        ReadBda(top.Child("bda"), description->bda);
        ReadCmos(top.Child("cmos"), description->cmos);
        ReadDiskettes(top.Child("diskettes"), description->diskettes);
        ReadSetup(top, description->setup);

        // The firmware's own sections are read by their owners beside this
        // file; each family reads the section named by its key.
        for (const Family* family : Families()) {
            Reader section = top.Child(family->key);
            std::unique_ptr<FamilyConfig> config = family->parse(section, *description);
            // Left out for an absent section or one that is not a map, which has no keys to
            // account for.
            if (section.Present() && section.IsMap()) section.Finish();
            if (config) description->families[std::string(family->key)] = std::move(config);
        }
        for (std::string_view key : kReservedSections) {
            bool owned = false;
            // A reserved key is an error only while no registered family claims it. Adding a
            // family with that key lifts the refusal without a change to the table.
            for (const Family* family : Families()) owned = owned || family->key == key;
            if (!owned && top.Has(key)) {
                top.Child(key);  // known, so not reported twice
                top.Error(key, "no device family of this build reads this section");
            }
        }
        // Must stay after every read of a top-level key, the families' and the reserved ones
        // included, since a key asked for later would not yet count as known.
        top.Finish();
    } catch (const YAML::Exception& e) {
        context->errors.push_back(file_name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    } catch (const std::exception& e) {
        context->errors.push_back(file_name + ": " + e.what());
    }

    if (!context->errors.empty()) {
        // The messages are joined with line breaks between them and none at the end. The
        // description stays null, so a caller never receives a half-valid one.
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
    LoadResult result;
    // Binary mode keeps the bytes as they are, so the size limit applies to the file's real
    // content.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.error = path + ": cannot be read";
        return result;
    }
    // Read no more than the limit allows, whatever the file is (a pipe, a device).
    std::string text(kMaxDescriptionSize + 1, '\0');
    // Asks for one byte more than the limit: getting it proves the file is too large, without
    // having to know its size. A shorter file sets the stream's fail state, which is expected
    // here; gcount still tells how much arrived, and the text is cut to that.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxDescriptionSize) {
        result.error = path + ": a machine description is at most " + std::to_string(kMaxDescriptionSize / 1024) +
                       " KB; this one is larger";
        return result;
    }
    return Parse(text, path);
}

}  // namespace simpc
