#include "rom_services.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "firmware.h"
#include "firmware_image.h"
#include "machine.h"

namespace simpc::firmware {

namespace {

// The ROM-image block: "ROMIMAGE", u32 transfer buffer, u32 ROM offset,
// u32 length (u16 size in KB at 18 for the 32-bit service's query), u16
// command at 20, u16 status at 22, the second buffer from 24.
constexpr std::size_t kImageBlock = 24;
constexpr std::uint16_t kImageQuery = 0, kImageWrite = 3, kImageFinish = 9;
// Status words the services answer.
constexpr std::uint16_t kDone = 0, kRefused = 1, kNoRecord = 2;

struct Record {
    std::uint16_t id;
    std::uint16_t kind;
    std::vector<std::uint8_t> data;
};

class RomServices {
public:
    explicit RomServices(Machine& machine) : m_(machine) {
        BuildImage();
        BuildRecords();
    }

    static void Register(const std::shared_ptr<RomServices>& self) {
        Machine& m = self->m_;
        m.OnInterrupt(0x15, 0xE822, [self](BiosCall& c) { self->RomImage(c); });
        m.OnInterrupt(0x15, 0xE846, [self](BiosCall& c) { self->ExtendedArea(c); });
        m.OnInterrupt(0x15, 0xE851, [self](BiosCall& c) { self->Records(c); });
    }

private:
    // The flash part: FFh where nothing was programmed, the built areas at
    // its top. Like the maker's ROMs it carries the identity bytes where
    // its kind of flash program compares them (besides the top block's
    // own, which come with F0000h): below the boot block on desktops, at
    // 2FFE4h where the program drives the part itself; and every 64 KB
    // block ends in the checksum byte that makes the block sum to 0.
    void BuildImage() {
        Layout& layout = m_.FirmwareLayout();
        const std::size_t size = std::size_t(m_.Description().bios.rom_size_kb) * 1024;
        std::vector<std::uint8_t>& rom = layout.rom_image;
        rom.assign(size, 0xFF);
        std::span<std::uint8_t> mem = m_.Physical();
        std::memcpy(rom.data() + size - 0x10000, mem.data() + 0xF0000, 0x10000);
        if (size >= 0x20000) std::memcpy(rom.data() + size - 0x20000, mem.data() + 0xE0000, 0x10000);
        // Offsets in the ROM that the top 128 KB shadows also change the shadow.
        auto put = [&](std::size_t at, std::uint8_t value) {
            rom[at] = value;
            if (at + 0x20000 >= size) mem[0x100000 - (size - at)] = value;
        };
        if (!firmware::Portable(m_) && size >= 0x30000) {
            const std::size_t copy = m_.Description().bios.rom_image_service ? size - 0x1001C : 0x2FFE4;
            put(copy, mem[0xFFFE4]);
            put(copy + 2, mem[0xFFFE6]);
            put(copy + 3, mem[0xFFFE7]);
        }
        for (std::size_t block = 0; block + 0x10000 <= size; block += 0x10000) {
            put(block + 0xFFFF, Checksum(std::span<const std::uint8_t>(rom).subspan(block, 0x10000), 0xFFFF));
        }
    }

    // The record store: the names block (a u16 count, then the texts) and
    // one record per setup item {u16 name, u16 k, u16 choice names...},
    // whose current value is the name numbered by the word at index k + 2.
    void BuildRecords() {
        std::vector<std::string> names;
        auto number = [&](const std::string& text) {
            auto it = std::find(names.begin(), names.end(), text);
            if (it != names.end()) return static_cast<std::uint16_t>(it - names.begin());
            names.push_back(text);
            return static_cast<std::uint16_t>(names.size() - 1);
        };
        std::uint16_t id = 0x0100;
        std::vector<Record> items;
        for (const SetupItem& item : m_.Description().setup) {
            Bytes b;
            b.u16(number(item.name)).u16(static_cast<std::uint16_t>(item.current));
            for (const std::string& choice : item.choices) b.u16(number(choice));
            items.push_back({++id, kRecordSetupItem, b.data()});
        }
        if (items.empty()) return;
        Bytes block;
        block.u16(static_cast<std::uint16_t>(names.size()));
        for (const std::string& text : names) block.text(text).u8(0);
        records_.push_back({0x0100, kRecordNames, block.data()});
        records_.insert(records_.end(), items.begin(), items.end());
    }


    bool PatternGiven(const BiosRegisters& r) const {
        return r.bh() == kRomPatternBh && r.cx() == kRomPatternCx && r.dx() == kRomPatternDx;
    }

    // E822h: BL the sub-function.
    void RomImage(BiosCall& c) {
        BiosRegisters& r = c.regs;
        const bool is_protected = m_.Description().bios.rom_write_protected;
        switch (r.bl()) {
            case 0:
            case 1:
                if (!PatternGiven(r)) return r.Fail(0x01);
                write_open_ = r.bl() == 1;
                return r.Succeed();
            case 3:  // AH bit 0: write-protected
                r.set_carry(false);
                r.set_ah(is_protected ? 0x01 : 0x00);
                return;
            case 4:
                // Before a write, and after a failed one: a new update begins
                // on an erased copy, and whatever was staged is dropped.
                staging_.assign(m_.FirmwareLayout().rom_image.size(), 0xFF);
                staged_ = false;
                return r.Succeed();
            case 5:
                // After a successful write: the staged image becomes the ROM.
                if (staged_) m_.FirmwareLayout().rom_image = staging_;
                staging_.clear();
                staged_ = false;
                return r.Succeed();
            case 6: case 7:
                return r.Succeed();
            case 0x0A:
            case 0x0B:
                return ImageBlock(c, r.bl() == 0x0A);
            default:
                return r.Fail(kBiosUnsupported);
        }
    }

    void ImageBlock(BiosCall& c, bool portable_form) {
        BiosRegisters& r = c.regs;
        if (portable_form != firmware::Portable(m_) || !m_.Description().bios.rom_image_service) return r.Fail(kBiosUnsupported);
        const std::uint32_t at = r.ecx;
        std::array<std::uint8_t, 74> block{};
        const std::size_t summed = portable_form ? 49 : 0;
        if (!m_.ReadPhysical(at, std::span<std::uint8_t>(block.data(), std::max(kImageBlock, summed))) ||
            std::memcmp(block.data(), "ROMIMAGE", 8) != 0) {
            return r.Fail(0x01);
        }
        auto word = [&](std::size_t o) { return static_cast<std::uint16_t>(block[o] | (block[o + 1] << 8)); };
        auto dword = [&](std::size_t o) { return static_cast<std::uint32_t>(word(o) | (std::uint32_t(word(o + 2)) << 16)); };
        std::vector<std::uint8_t>& rom = m_.FirmwareLayout().rom_image;
        std::uint16_t status = kDone;
        switch (word(20)) {
            case kImageQuery: {
                Bytes answer;
                if (portable_form) {
                    answer.u32(static_cast<std::uint32_t>(rom.size()));
                    m_.WritePhysical(at + 16, answer.data());
                } else {
                    answer.u16(static_cast<std::uint16_t>(rom.size() / 1024));
                    m_.WritePhysical(at + 18, answer.data());
                }
                break;
            }
            case kImageWrite: {
                const std::uint32_t offset = dword(12);
                const std::uint32_t length = dword(16);
                const bool sums = !portable_form || Sum(std::span<const std::uint8_t>(block.data(), summed)) == 0;
                if (!write_open_ || staging_.size() != rom.size() || m_.Description().bios.rom_write_protected ||
                    !sums || offset > rom.size() || length > rom.size() - offset ||
                    !m_.ReadPhysical(dword(8), std::span<std::uint8_t>(staging_.data() + offset, length))) {
                    status = kRefused;
                } else {
                    staged_ = true;
                }
                break;
            }
            case kImageFinish:
                break;
            default:
                status = kRefused;
        }
        Bytes answer;
        answer.u16(status);
        m_.WritePhysical(at + 22, answer.data());
        if (status != kDone) return r.Fail(0x01);
        r.Succeed();
    }

    // E846h: BL 0 read, 1 write of the "$ERB" area.
    void ExtendedArea(BiosCall& c) {
        BiosRegisters& r = c.regs;
        Layout& layout = m_.FirmwareLayout();
        if (r.edx != layout.erb || r.bl() > 1) return r.Fail(0x01);
        std::span<std::uint8_t> area = m_.Physical().subspan(layout.erb, layout.erb_length);
        const std::uint32_t length = std::min<std::uint32_t>(r.ecx, layout.erb_length);
        const bool ok = r.bl() == 0 ? c.Write(r.es, r.edi, area.first(length)) : c.Read(r.es, r.edi, area.first(length));
        if (length != 0 && !ok) return r.Fail(0x01);
        r.Succeed();
        r.ecx = layout.erb_length;
    }

    // E851h: the record command block {u16 command, u16 id, u16 operation,
    // u32 buffer, u32 length, u16 status} at the physical address in ECX.
    void Records(BiosCall& c) {
        BiosRegisters& r = c.regs;
        const std::uint32_t at = r.ecx;
        std::array<std::uint8_t, 16> block{};
        if (!m_.ReadPhysical(at, block)) return r.Fail(0x01);
        auto word = [&](std::size_t o) { return static_cast<std::uint16_t>(block[o] | (block[o + 1] << 8)); };
        auto dword = [&](std::size_t o) { return static_cast<std::uint32_t>(word(o) | (std::uint32_t(word(o + 2)) << 16)); };
        Bytes out;
        std::uint16_t id = word(2);
        std::uint32_t length = dword(10);
        std::uint16_t status = kDone;
        auto find = [&](std::uint16_t wanted) {
            return std::find_if(records_.begin(), records_.end(), [&](const Record& rec) { return rec.id == wanted; });
        };
        switch (word(0)) {
            case 0:
            case 1: {
                auto it = word(0) == 0 ? records_.begin() : find(id);
                if (word(0) == 1 && it != records_.end()) ++it;
                if (it == records_.end()) {
                    id = 0xFFFF;
                    status = kNoRecord;
                } else {
                    id = it->id;
                }
                break;
            }
            case 3: {
                auto it = find(id);
                if (it == records_.end()) {
                    status = kNoRecord;
                    break;
                }
                Bytes info;
                info.u16(it->kind).u16(0).u32(static_cast<std::uint32_t>(it->data.size())).zeros(12);
                const std::uint16_t operation = word(4);
                if (operation == 0 && length >= 20 && m_.WritePhysical(dword(6), info.data())) {
                    length = 20;
                } else if (operation == 3 && length >= it->data.size() && m_.WritePhysical(dword(6), it->data)) {
                    length = static_cast<std::uint32_t>(it->data.size());
                } else if (operation == 2 && length <= it->data.size() &&
                           m_.ReadPhysical(dword(6), std::span<std::uint8_t>(it->data.data(), length))) {
                } else {
                    status = kRefused;
                }
                break;
            }
            default:
                status = kRefused;
        }
        out.u16(word(0)).u16(id).u16(word(4)).u32(dword(6)).u32(length).u16(status);
        m_.WritePhysical(at, out.data());
        if (status != kDone) return r.Fail(0x01);
        r.Succeed();
    }

    Machine& m_;
    std::vector<Record> records_;
    bool write_open_ = false;
    std::vector<std::uint8_t> staging_;  // the update since sub-function 4
    bool staged_ = false;
};

}  // namespace

void RegisterRomServices(Machine& machine) { RomServices::Register(std::make_shared<RomServices>(machine)); }

}  // namespace simpc::firmware
