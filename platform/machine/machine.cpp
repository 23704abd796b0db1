/*
 * Assembles a simulated PC from its description and dispatches what callers ask of it. Create
 * builds the devices and then the firmware, both of which register handlers in tables keyed by
 * interrupt vector, entry address, Plug and Play function or port range; calls and port accesses
 * are later looked up there. Memory accesses go through one view, physical_, which must be set
 * before the firmware is built, with the ROM image laid over the top of the 4 GB space for reads.
 * Scenario events are queued during the build and fire when AdvanceTo moves the machine's clock.
 */
#include "machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cmos.h"
#include "firmware.h"
#include "pci.h"
#include "shared/arena.h"

namespace simpc {

Machine::Machine(std::shared_ptr<const MachineDescription> description)
    : description_(std::move(description)), cmos_(std::make_unique<Cmos>()), pci_(std::make_unique<PciBus>()) {
    // Only the low 16 bits of the offset count, and the sum is not wrapped at 1 MB: FFFFh:FFFFh
    // reaches 10FFEFh. Both lambdas hold `this`, which stays valid because a Machine can be
    // neither copied nor moved.
    real_mode_.read = [this](std::uint16_t segment, std::uint32_t offset, std::span<std::uint8_t> out) {
        return ReadPhysical(segment * 16u + (offset & 0xFFFFu), out);
    };
    real_mode_.write = [this](std::uint16_t segment, std::uint32_t offset, std::span<const std::uint8_t> in) {
        return WritePhysical(segment * 16u + (offset & 0xFFFFu), in);
    };
}

// Defined here because the header only forward-declares Cmos and PciBus, and unique_ptr needs
// their full types to delete them.
Machine::~Machine() = default;

bool Machine::RehearseScenario(const std::shared_ptr<const MachineDescription>& description, std::string& error) {
    std::vector<std::string> errors;
    // Every step runs, in order, on a machine of its own: a device, key or
    // value that does not exist fails the start, not the step's time.
    if (description->scenario.empty()) return true;
    try {
        Machine rehearsal(description);
        if (!rehearsal.Build(error)) return false;
        // BuildFirmware refuses a smaller image, so the memory is sized first. It belongs to the
        // rehearsal and goes away with it, leaving the real machine untouched.
        rehearsal.own_memory_.assign(arena::kPhysicalSize, 0);
        if (!rehearsal.BuildFirmware(rehearsal.own_memory_, &error)) return false;
        // The largest time makes all events due at once, whatever their at_ms.
        errors = rehearsal.scenario_.ApplyDue(UINT64_MAX);
    } catch (const std::exception& e) {
        error = std::string("the scenario cannot be run: ") + e.what();
        return false;
    }
    // Joins the failures into one line, as in "scenario: first; second".
    for (const std::string& line : errors) error += (error.empty() ? "scenario: " : "; ") + line;
    return errors.empty();
}

Machine::CreateResult Machine::Create(std::shared_ptr<const MachineDescription> description) {
    CreateResult result;
    if (!description) {
        result.error = "no machine description";
        return result;
    }
    // Nothing leaves the library as an exception: a model that throws
    // while it is built fails the machine.
    try {
        // The constructor is private, so std::make_unique cannot reach it.
        std::unique_ptr<Machine> machine(new Machine(std::move(description)));
        // result.machine is filled in only after the last step, so an early return hands back null
        // with the error text.
        if (!machine->Build(result.error)) return result;
        machine->own_memory_.assign(arena::kPhysicalSize, 0);
        std::string why;
        if (!machine->BuildFirmware(machine->own_memory_, &why)) {
            result.error = "the firmware does not fit its memory" + (why.empty() ? "" : ": " + why);
            return result;
        }
        result.machine = std::move(machine);
    } catch (const std::exception& e) {
        result.error = std::string("the machine cannot be built: ") + e.what();
    }
    return result;
}

bool Machine::Build(std::string& error) {
    // Must come before the PCI loops below, which read facts_.pci_functions.
    facts_ = description_->Facts();
    // CMOS holds its power-on contents before the families build, so that
    // they can record their own settings in it (drive types, the cover).
    cmos_->Initialize(*description_);
    cmos_->Attach(*this);
    AddDevice(cmos_->MakeDevice());
    for (const PciFunctionFacts& function : description_->pci.functions) pci_->Add(function);
    for (const PciFunctionFacts& function : facts_.pci_functions) pci_->Add(function);
    pci_->Attach(*this);
    for (const Family* family : Families()) {
        auto it = description_->families.find(family->key);
        // A family without a section in the description, or without a build function, adds nothing
        // to the machine.
        if (it == description_->families.end() || family->build == nullptr) continue;
        family->build(*it->second, *this);
    }
    for (const ScenarioEvent& event : description_->scenario) {
        // The lambda keeps a reference to the event inside the description. That is sound because
        // description_ shares ownership of it for the machine's whole life and the description is
        // const, so the list cannot move.
        scenario_.Add(event.at_ms, description_->file + ":" + std::to_string(event.line), [this, &event] {
            // The clock is set to the event's own time before its changes are applied, so a device
            // that asks Now() sees when the step falls. std::max keeps time from running
            // backwards.
            now_ms_ = std::max(now_ms_, event.at_ms);
            std::string errors;
            for (const auto& [key, value] : event.changes) {
                std::string error = Change(event.target, key, value);
                // A failed change does not stop the ones after it; their error texts are gathered
                // into one.
                if (!error.empty()) errors += (errors.empty() ? "" : "; ") + error;
            }
            return errors;
        });
    }
    (void)error;
    return true;
}

// The machine only borrows `image`, which must outlive its use here. Memory contents are not
// carried over from an earlier image: the firmware is built afresh into the new one. An image that
// is too small is refused before anything changes, and `why` stays as it was.
bool Machine::BuildFirmware(std::span<std::uint8_t> image, std::string* why) {
    if (image.size() < arena::kPhysicalSize) return false;
    // Set before the firmware is built, since building writes its tables through this view.
    physical_ = image;
    return firmware::Build(*this, why);
}

bool Machine::ReadPhysical(std::uint32_t address, std::span<std::uint8_t> out) const {
    // The flash part answers in the window that ends at 4 GB.
    const std::vector<std::uint8_t>& rom = layout_.rom_image;
    // Worked out in 64 bits because 4 GB does not fit in 32. A 512 KB image starts at FFF80000h.
    const std::uint64_t rom_base = (1ull << 32) - rom.size();
    if (!rom.empty() && address >= rom_base) {
        // A read may end exactly at 4 GB but not pass it: from FFFFFFF0h at most 16 bytes are
        // served.
        if (out.size() > (1ull << 32) - address) return false;
        std::memcpy(out.data(), rom.data() + (address - rom_base), out.size());
        return true;
    }
    // Comparing the address first keeps the subtraction from wrapping, so a huge address or length
    // cannot slip past the check.
    if (address > physical_.size() || out.size() > physical_.size() - address) return false;
    std::memcpy(out.data(), physical_.data() + address, out.size());
    return true;
}

bool Machine::WritePhysical(std::uint32_t address, std::span<const std::uint8_t> in) {
    // Only physical_ is considered here; a write never reaches the ROM image that ReadPhysical
    // serves below 4 GB.
    if (address > physical_.size() || in.size() > physical_.size() - address) return false;
    std::memcpy(physical_.data() + address, in.data(), in.size());
    return true;
}

void Machine::OnInterrupt(int vector, std::uint16_t ax, BiosHandler handler, std::uint16_t mask) {
    auto& list = interrupts_[vector];
    // A second registration with the same masked AX and mask replaces the first, so whoever
    // registers last serves the function. Entries that differ in mask live side by side and
    // Interrupt chooses between them.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const InterruptEntry& e) { return e.ax == (ax & mask) && e.mask == mask; }),
               list.end());
    // AX is stored already masked, as Interrupt compares it with the masked register: E842h with
    // mask FF00h is kept as E800h.
    list.push_back({static_cast<std::uint16_t>(ax & mask), mask, std::move(handler)});
}

// One handler per address; a later registration replaces the earlier one.
void Machine::OnEntry(std::uint32_t linear, BiosHandler handler) { entries_[linear] = std::move(handler); }

void Machine::Interrupt(int vector, BiosRegisters& regs) { Interrupt(vector, regs, real_mode_); }

void Machine::Interrupt(int vector, BiosRegisters& regs, const BiosAddressing& addressing) {
    BiosCall call{regs, addressing};
    auto it = interrupts_.find(vector);
    if (it != interrupts_.end()) {
        const InterruptEntry* best = nullptr;
        for (const InterruptEntry& entry : it->second) {
            if ((regs.ax() & entry.mask) != entry.ax) continue;
            // The larger mask is the more exact match: with AX = E842h, an entry for E842h under
            // FFFFh beats one for E800h under FF00h. Two matching entries cannot tie, because
            // OnInterrupt keeps one per masked AX and mask.
            if (best == nullptr || entry.mask > best->mask) best = &entry;
        }
        if (best != nullptr) {
            best->handler(call);
            return;
        }
    }
    // No such function: the BIOS answers CF set and AH = 86h.
    regs.Fail(kBiosUnsupported);
}

bool Machine::CallEntry(std::uint32_t linear, BiosRegisters& regs, const BiosAddressing& addressing) {
    auto it = entries_.find(linear);
    // An unknown address leaves the registers as they were, and the caller learns of it only from
    // the result.
    if (it == entries_.end()) return false;
    BiosCall call{regs, addressing};
    it->second(call);
    return true;
}

bool Machine::CallEntry(std::uint32_t linear, BiosRegisters& regs) { return CallEntry(linear, regs, real_mode_); }

std::uint16_t Machine::CallPnp(std::span<const std::uint8_t> frame, const BiosAddressing& addressing) {
    constexpr std::uint16_t kFunctionNotSupported = 0x82;
    // A frame under two bytes cannot hold the function number.
    if (frame.size() < 2) return kFunctionNotSupported;
    // The number is little-endian: bytes 51h 00h select function 0051h. The handler gets the whole
    // frame, number included.
    auto it = pnp_.find(static_cast<std::uint16_t>(frame[0] | (frame[1] << 8)));
    if (it == pnp_.end()) return kFunctionNotSupported;
    return it->second(frame, addressing);
}

void Machine::OnPnpFunction(std::uint16_t function, PnpHandler handler) { pnp_[function] = std::move(handler); }

void Machine::OnPorts(std::uint16_t first, std::uint16_t count, PortHandler handler) {
    ports_.push_back({first, count, std::move(handler)});
}

std::uint32_t Machine::In(std::uint16_t port, int width) {
    // The latest registration of a port wins, so a family can take over one.
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
        // The lower bound is tested first, so the difference is an index into the range: first 20h
        // with count 2 covers 20h and 21h. A range without an `in` handler is passed over and an
        // older one may answer. Only the starting port is tested, so a wide access goes whole to
        // one handler.
        if (port >= it->first && port - it->first < it->count && it->handler.in) {
            std::uint32_t value = it->handler.in(port, width);
            // Cuts off bits beyond the access width, so handlers may return more.
            return width == 1 ? (value & 0xFF) : width == 2 ? (value & 0xFFFF) : value;
        }
    }
    return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;  // nothing decodes it
}

// Searches newest first, as In does, but by the `out` handler, so reads and writes of one port can
// go to different registrations. With no taker the write is dropped.
void Machine::Out(std::uint16_t port, int width, std::uint32_t value) {
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
        if (port >= it->first && port - it->first < it->count && it->handler.out) {
            it->handler.out(port, width, value);
            return;
        }
    }
}

void Machine::AddDevice(std::unique_ptr<Device> device) { devices_.push_back(std::move(device)); }

// If two devices share a name, the one added first is found. The pointer is borrowed; devices_
// keeps ownership.
Device* Machine::FindDevice(std::string_view name) {
    for (auto& device : devices_) {
        if (device->Name() == name) return device.get();
    }
    return nullptr;
}

std::vector<std::string> Machine::DeviceNames() const {
    std::vector<std::string> names;
    for (const auto& device : devices_) names.push_back(device->Name());
    return names;
}

std::string Machine::Change(std::string_view device, std::string_view key, std::string_view value) {
    Device* target = FindDevice(device);
    if (target == nullptr) return "no device '" + std::string(device) + "'";
    return target->Change(key, value);
}

std::vector<std::string> Machine::AdvanceTo(std::uint64_t ms) {
    // Events run before the clock is moved to `ms`. The other way round, each event would see the
    // final time instead of its own.
    std::vector<std::string> errors = scenario_.ApplyDue(ms);
    // A time already past leaves the clock where it is.
    now_ms_ = std::max(now_ms_, ms);
    return errors;
}

std::uint64_t Machine::NextEventTime() const { return scenario_.NextDeadline().value_or(UINT64_MAX); }

}  // namespace simpc

namespace simpc {

std::string HexRows(std::span<const std::uint8_t> bytes, std::uint32_t first_address) {
    std::string out;
    char line[128];
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        int n = std::snprintf(line, sizeof line, "%08X:", static_cast<unsigned>(first_address + row));
        out.append(line, static_cast<std::size_t>(n));
        // The last row may be short: 20 bytes from F0000h give a full row at 000F0000 and four
        // bytes at 000F0010.
        for (std::size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
            n = std::snprintf(line, sizeof line, " %02X", bytes[i]);
            out.append(line, static_cast<std::size_t>(n));
        }
        out += '\n';
    }
    return out;
}

std::string Machine::DumpSmbios(const std::string& path) const {
    std::vector<std::uint8_t> dump = firmware::SmbiosDump(*this);
    if (dump.empty()) return "the machine has no SMBIOS table";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return path + ": cannot be written";
    const bool written = std::fwrite(dump.data(), 1, dump.size(), file) == dump.size();
    // Closing flushes buffered data, so a full disk may show only here. The file is closed even
    // when the write came up short.
    const bool closed = std::fclose(file) == 0;
    return written && closed ? std::string() : path + ": cannot be written";
}

std::string Machine::DumpCmos() const {
    return "standard bank\n" + HexRows(cmos_->StandardBank(), 0) + "extended bank\n" + HexRows(cmos_->ExtendedBank(), 0);
}

void Machine::NoteFirmwareEntry(bool interrupts, bool critical_section, bool stack_clear) {
    entry_.count++;
    // Read through the ordinary port dispatch, so it is FFh when no handler serves port 21h.
    entry_.pic_mask = static_cast<std::uint8_t>(In(0x21, 1));
    entry_.interrupts = interrupts;
    entry_.critical_section = critical_section;
    entry_.stack_clear = stack_clear;
}

std::string Machine::DumpFirmwareEntry() const {
    char text[224];
    std::snprintf(text, sizeof text,
                  "entries %u\npic-mask %02X\ninterrupts %s\ncritical-section %s\nstack %s\n"
                  "extension-area %05X\nextension-selector %04X\n",
                  entry_.count, entry_.pic_mask, entry_.interrupts ? "on" : "off",
                  entry_.critical_section ? "yes" : "no", entry_.stack_clear ? "clear" : "used",
                  static_cast<unsigned>(layout_.extension_area), static_cast<unsigned>(layout_.extension_selector));
    return text;
}

std::string Machine::DumpPci(int bus, int device, int function) const {
    auto space = pci_->Space(bus, device, function);
    // An absent function gives an empty string, not an error.
    if (!space) return {};
    return HexRows(*space, 0);
}

std::string Machine::DumpPciListing() const {
    std::string out;
    char line[96];
    for (std::uint32_t key : pci_->Functions()) {
        // The key packs bus, device and function as bus << 8 | device << 3 | function: 00F9h is
        // 00:1f.1.
        const int bus = static_cast<int>(key >> 8), device = static_cast<int>((key >> 3) & 31), function = static_cast<int>(key & 7);
        const auto space = pci_->Space(bus, device, function);
        // Dereferenced without a test because the key comes from the bus's own list of functions.
        const auto& s = *space;
        // Configuration space is little-endian, so the higher offset of each 16-bit value is
        // printed first.
        std::snprintf(line, sizeof line, "%02x:%02x.%d Class %02x%02x: Device %02x%02x:%02x%02x (rev %02x)\n", bus, device,
                      function, s[0x0B], s[0x0A], s[1], s[0], s[3], s[2], s[8]);
        out += line;
        for (int row = 0; row < 256; row += 16) {
            int n = std::snprintf(line, sizeof line, "%02x:", row);
            // n tracks the length so far, so each byte is added after the last. A full row takes
            // 51 characters and fits the line.
            for (int i = row; i < row + 16; ++i) n += std::snprintf(line + n, sizeof line - n, " %02x", s[i]);
            out.append(line, static_cast<std::size_t>(n));
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

std::string Machine::DumpPhysical(std::uint32_t address, std::uint32_t length) const {
    // A range outside memory gives an empty string, as does a length of 0.
    if (address > physical_.size() || length > physical_.size() - address) return {};
    return HexRows(physical_.subspan(address, length), address);
}

}  // namespace simpc
