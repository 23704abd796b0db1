// The flash part of the system ROM (see flash_part.h). No section of its
// own: its size is the BIOS's ROM size.
#include <algorithm>
#include <charconv>

#include "description.h"
#include "flash_part.h"
#include "machine.h"

namespace simpc {

namespace {

// Models a flash chip whose cells are the machine's own ROM image. Write follows the unlock
// sequence and switches mode_; Read answers with cells, ID bytes or erase status according to that
// mode. Both call Settle first, because an erase ends by the machine's clock but changes the cells
// only at the next access. The starts in sectors_ share their index with the protection flags and
// the erase and program counters.
constexpr std::uint32_t kCommandMask = 0x7FF;
constexpr std::uint32_t kFirst = 0x555, kSecond = 0x2AA;

}  // namespace

FlashPart::FlashPart(Machine& machine) : machine_(machine) {
    // The same threshold picks the ID in DeviceId, so the two must change together. A 512 KB part
    // gets eight even 64 KB sectors; the smaller layout splits its top 64 KB into 32, 8, 8 and 16
    // KB.
    if (Size() >= 512 * 1024) {
        for (std::uint32_t s = 0; s < Size(); s += 0x10000) sectors_.push_back(s);
    } else {
        sectors_ = {0x00000, 0x10000, 0x20000, 0x30000, 0x38000, 0x3A000, 0x3C000};
    }
    protected_.assign(sectors_.size(), false);
    erases_.assign(sectors_.size(), 0);
    programs_.assign(sectors_.size(), 0);
}

std::uint32_t FlashPart::Size() const { return machine_.Description().bios.rom_size_kb * 1024u; }
std::uint8_t FlashPart::DeviceId() const { return Size() >= 512 * 1024 ? kId512K : kId256K; }

std::vector<std::uint8_t>& FlashPart::Cells() { return machine_.FirmwareLayout().rom_image; }

// Finds the first start above the offset and steps back one: 0x39000 finds 0x3A000 and yields
// 0x38000. This needs sectors_ in ascending order.
std::uint32_t FlashPart::SectorOf(std::uint32_t offset) const {
    auto it = std::upper_bound(sectors_.begin(), sectors_.end(), offset);
    return it == sectors_.begin() ? 0 : *(it - 1);
}

// Returns sectors_.size() when the value is not a sector start, so callers that take a sector from
// outside must check the index.
std::size_t FlashPart::IndexOf(std::uint32_t sector) const {
    return static_cast<std::size_t>(std::find(sectors_.begin(), sectors_.end(), sector) - sectors_.begin());
}

void FlashPart::Settle() {
    if (mode_ != Mode::kErasing || machine_.Now() < erase_done_ || failed_) return;
    // Looked at when the time is up, not when the erase starts, so a change made during the erase
    // still counts.
    if (fail_erase_) {
        failed_ = true;  // the sector stays as it was until a reset
        return;
    }
    std::vector<std::uint8_t>& cells = Cells();
    const std::size_t i = IndexOf(erasing_);
    const std::uint32_t end = i + 1 < sectors_.size() ? sectors_[i + 1] : Size();
    std::fill(cells.begin() + erasing_, cells.begin() + std::min<std::size_t>(end, cells.size()), 0xFF);
    mode_ = Mode::kRead;
}

std::uint8_t FlashPart::Read(std::uint32_t offset) {
    Settle();
    std::vector<std::uint8_t>& cells = Cells();
    if (offset >= cells.size()) return 0xFF;
    switch (mode_) {
    case Mode::kAutoselect:
        switch (offset & 0xFF) {
        case 0: return kMaker;
        case 1: return DeviceId();
        case 2: return protected_[IndexOf(SectorOf(offset))] ? 1 : 0;
        default: return 0;
        }
    case Mode::kErasing: {
        // Bit 6 flips on each read while the erase runs, so two reads that differ mean busy; bit 5
        // joins it after a failure. Once the erase has succeeded, reads return the cells again.
        toggle_ = !toggle_;
        return static_cast<std::uint8_t>((toggle_ ? 0x40 : 0x00) | (failed_ ? 0x20 : 0x00));
    }
    default: return cells[offset];
    }
}

void FlashPart::Write(std::uint32_t offset, std::uint8_t value) {
    Settle();
    if (value == 0xF0) {  // reset, from any state but a running erase
        if (mode_ != Mode::kErasing || failed_) mode_ = Mode::kRead, failed_ = false;
        cycle_ = 0;
        erase_setup_ = false;
        return;
    }
    if (mode_ == Mode::kErasing) return;
    if (mode_ == Mode::kProgram) {
        // Back to read mode before the write is tried, so each unlock sequence programs at most
        // one byte, even when the sector is protected.
        mode_ = Mode::kRead;
        std::vector<std::uint8_t>& cells = Cells();
        const std::size_t i = IndexOf(SectorOf(offset));
        if (offset < cells.size() && !protected_[i]) {
            // Programming can only clear bits: 0xF0 in the cell and 0x3C written leave 0x30. Only
            // an erase sets bits again.
            cells[offset] &= value;
            ++programs_[i];
        }
        return;
    }
    // Only the low 11 bits of the address count for commands, so 0x5555 serves as 0x555 and 0x2AAA
    // as 0x2AA.
    const std::uint32_t command = offset & kCommandMask;
    if (cycle_ == 0 && value == 0xAA && command == kFirst) return void(cycle_ = 1);
    if (cycle_ == 1 && value == 0x55 && command == kSecond) return void(cycle_ = 2);
    if (cycle_ == 2) {
        cycle_ = 0;
        // Tested before the command address, because here the offset names the sector: 0x3A000
        // masks to 0 and would be turned away below.
        if (erase_setup_ && value == 0x30) {
            erase_setup_ = false;
            const std::uint32_t sector = SectorOf(offset);
            const std::size_t i = IndexOf(sector);
            if (protected_[i]) return;
            // Counted at the start, so an erase that later fails is included.
            ++erases_[i];
            erasing_ = sector;
            erase_done_ = machine_.Now() + kEraseMs;
            failed_ = false;
            mode_ = Mode::kErasing;
            return;
        }
        if (command != kFirst) return;
        if (value == 0x90) mode_ = Mode::kAutoselect;
        else if (value == 0xA0) mode_ = Mode::kProgram;
        else if (value == 0x80) erase_setup_ = true;
        return;
    }
    cycle_ = 0;  // anything else drops the sequence
}

std::uint32_t FlashPart::Erases(std::uint32_t sector) const {
    const std::size_t i = IndexOf(sector);
    return i < erases_.size() ? erases_[i] : 0;
}

std::uint32_t FlashPart::Programs(std::uint32_t sector) const {
    const std::size_t i = IndexOf(sector);
    return i < programs_.size() ? programs_[i] : 0;
}

void FlashPart::SetProtected(std::uint32_t sector, bool on) {
    const std::size_t i = IndexOf(sector);
    if (i < protected_.size()) protected_[i] = on;
}

std::string FlashPart::Change(std::string_view key, std::string_view value) {
    if (key == "fail-erase") {
        if (value != "true" && value != "false") return "'" + std::string(value) + "' is not true or false";
        fail_erase_ = value == "true";
        return {};
    }
    if (key == "protect") {
        std::uint32_t sector = 0;
        // The end check rejects trailing text: "3a000" is accepted, but "0x3a000" stops at the x
        // and is refused.
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), sector, 16);
        if (error != std::errc() || end != value.data() + value.size() || IndexOf(sector) >= sectors_.size())
            return "'" + std::string(value) + "' is not the start of a sector";
        SetProtected(sector, true);
        return {};
    }
    return Device::Change(key, value);
}

FlashPart* FindFlashPart(Machine& machine) { return dynamic_cast<FlashPart*>(machine.FindDevice("flash")); }

namespace {

std::unique_ptr<FamilyConfig> Parse(Reader&, const MachineDescription&) { return std::make_unique<FamilyConfig>(); }

void Build(const FamilyConfig&, Machine& machine) { machine.AddDevice(std::make_unique<FlashPart>(machine)); }

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(flash, "flash", &simpc::Parse, &simpc::Build)
