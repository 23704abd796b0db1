#include "cmos.h"

#include <algorithm>

#include "description.h"
#include "asset_tag.h"
#include "machine.h"

namespace simpc {

namespace {

std::uint16_t Sum(const std::array<std::uint8_t, Cmos::kBankSize>& bank, std::size_t first, std::size_t last) {
    std::uint16_t sum = 0;
    for (std::size_t i = first; i <= last; ++i) sum = static_cast<std::uint16_t>(sum + bank[i]);
    return sum;
}

}  // namespace

std::uint8_t Cmos::ExtendedBaseFor(std::uint16_t system_id) {
    switch (system_id) {
        case 0x304: case 0x308: case 0x30C: case 0x354: case 0x388:
            return 64;
        default:
            return 128;
    }
}

void Cmos::Initialize(const MachineDescription& description) {
    standard_.fill(0);
    extended_.fill(0);
    extended_base_ = ExtendedBaseFor(description.bios.system_id);

    // A plausible power-on state of the clock: 12:00:00 on 01/01/1999,
    // BCD, 24-hour mode, status registers as the BIOS leaves them.
    standard_[0x00] = 0x00;
    standard_[0x02] = 0x00;
    standard_[0x04] = 0x12;
    standard_[0x06] = 0x06;  // Friday
    standard_[0x07] = 0x01;
    standard_[0x08] = 0x01;
    standard_[0x09] = 0x99;
    standard_[0x0A] = 0x26;
    standard_[0x0B] = 0x02;
    standard_[0x0D] = 0x80;  // valid RAM and time
    standard_[0x32] = 0x19;  // century
    standard_[0x10] = static_cast<std::uint8_t>(description.diskettes.a << 4 | description.diskettes.b);
    // Diskettes present (and their count less one), VGA, keyboard and
    // display present, coprocessor.
    const int diskettes = (description.diskettes.a != 0) + (description.diskettes.b != 0);
    standard_[0x14] = static_cast<std::uint8_t>(0x2E | (diskettes != 0 ? 1 : 0) | (diskettes == 2 ? 0x40 : 0));

    // Base memory 640 KB; extended memory between 1 and 16 MB in KB (up to 15 MB).
    standard_[0x15] = 0x80;
    standard_[0x16] = 0x02;
    const std::uint64_t kb_above_1mb = description.memory_size > (1u << 20) ? (description.memory_size >> 10) - 1024 : 0;
    const std::uint16_t kb_low = static_cast<std::uint16_t>(std::min<std::uint64_t>(kb_above_1mb, 15 * 1024));
    standard_[0x17] = static_cast<std::uint8_t>(kb_low);
    standard_[0x18] = static_cast<std::uint8_t>(kb_low >> 8);
    standard_[0x30] = standard_[0x17];
    standard_[0x31] = standard_[0x18];

    // The extended bank: the system id bytes at 3 and 4 (read by the NT
    // path), the memory above 16 MB in 64 KB blocks at 10h (high) and 11h (low).
    extended_[0x03] = description.bios.id_byte1;
    extended_[0x04] = description.bios.id_byte2;
    const std::uint64_t blocks_above_16mb =
        description.memory_size > (16u << 20) ? (description.memory_size - (16u << 20)) >> 16 : 0;
    const std::uint16_t blocks = static_cast<std::uint16_t>(std::min<std::uint64_t>(blocks_above_16mb, 0xFFFF));
    extended_[0x10] = static_cast<std::uint8_t>(blocks >> 8);
    extended_[0x11] = static_cast<std::uint8_t>(blocks);
    extended_[0x12] = description.diskettes.swap ? 0x01 : 0x00;  // the setup's diskette swap
    standard_[0x24] = description.bios.model_code;
    // The asset tag: its length at extended byte 31, the text at 32-47.
    const std::string tag = InitialAssetTag(description);
    extended_[31] = static_cast<std::uint8_t>(std::min<std::size_t>(tag.size(), 16));
    for (std::size_t i = 0; i < 16 && i < tag.size(); ++i) extended_[32 + i] = static_cast<std::uint8_t>(tag[i]);

    UpdateStandardChecksum();
    UpdateExtendedChecksum();
    for (const auto& [index, value] : description.cmos.standard) standard_[index % kBankSize] = value;
    for (const auto& [index, value] : description.cmos.extended) extended_[index % kBankSize] = value;
    if (description.cmos.fix_checksums) {
        UpdateStandardChecksum();
        UpdateExtendedChecksum();
    }
}

void Cmos::UpdateStandardChecksum() {
    std::uint16_t sum = Sum(standard_, kStandardSumFirst, kStandardSumLast);
    standard_[kStandardSum] = static_cast<std::uint8_t>(sum >> 8);
    standard_[kStandardSum + 1] = static_cast<std::uint8_t>(sum);
}

void Cmos::UpdateExtendedChecksum() {
    std::uint16_t sum = Sum(extended_, kExtendedSumFirst, kExtendedSumLast);
    extended_[kExtendedSum] = static_cast<std::uint8_t>(sum >> 8);
    extended_[kExtendedSum + 1] = static_cast<std::uint8_t>(sum);
}

bool Cmos::StandardChecksumValid() const {
    std::uint16_t sum = Sum(standard_, kStandardSumFirst, kStandardSumLast);
    return standard_[kStandardSum] == (sum >> 8) && standard_[kStandardSum + 1] == (sum & 0xFF);
}

bool Cmos::ExtendedChecksumValid() const {
    std::uint16_t sum = Sum(extended_, kExtendedSumFirst, kExtendedSumLast);
    return extended_[kExtendedSum] == (sum >> 8) && extended_[kExtendedSum + 1] == (sum & 0xFF);
}

void Cmos::FirmwareWriteStandard(std::size_t index, std::uint8_t value) {
    index %= kBankSize;
    standard_[index] = value;
    if (index >= kStandardSumFirst && index <= kStandardSumLast) UpdateStandardChecksum();
}

void Cmos::FirmwareWriteExtended(std::size_t index, std::uint8_t value) {
    index %= kBankSize;
    extended_[index] = value;
    if (index >= kExtendedSumFirst && index <= kExtendedSumLast) UpdateExtendedChecksum();
    ExtendedWritten(index);
}

bool Cmos::ServiceRead(std::uint16_t index, std::uint8_t& value) const {
    if (index < extended_base_) {
        if (index >= kBankSize) return false;
        value = standard_[index];
        return true;
    }
    if (index - extended_base_ >= static_cast<int>(kBankSize)) return false;
    value = extended_[index - extended_base_];
    return true;
}

bool Cmos::ServiceWrite(std::uint16_t index, std::uint8_t value) {
    if (index < extended_base_) {
        if (index >= kBankSize) return false;
        FirmwareWriteStandard(index, value);
        return true;
    }
    if (index - extended_base_ >= static_cast<int>(kBankSize)) return false;
    FirmwareWriteExtended(index - extended_base_, value);
    return true;
}

namespace {

class CmosDevice : public Device {
public:
    explicit CmosDevice(Cmos& cmos) : cmos_(cmos) {}
    std::string Name() const override { return "cmos"; }
    std::string Change(std::string_view key, std::string_view value) override {
        if (key == "checksums") {
            if (value != "fix") return "checksums: expected 'fix'";
            cmos_.UpdateStandardChecksum();
            cmos_.UpdateExtendedChecksum();
            return {};
        }
        const std::size_t dot = key.find('.');
        const std::string_view bank = key.substr(0, dot);
        std::int64_t index = -1, byte = -1;
        if (dot == std::string_view::npos || (bank != "standard" && bank != "extended") ||
            !ParseNumber(key.substr(dot + 1), index) || index < 0 || index >= static_cast<std::int64_t>(Cmos::kBankSize)) {
            return "'" + std::string(key) + "': expected standard.N or extended.N with N below 128";
        }
        if (!ParseNumber(value, byte) || byte < 0 || byte > 255) return "'" + std::string(value) + "' is not a byte";
        if (bank == "standard") cmos_.SetStandardRaw(static_cast<std::size_t>(index), static_cast<std::uint8_t>(byte));
        else cmos_.SetExtendedRaw(static_cast<std::size_t>(index), static_cast<std::uint8_t>(byte));
        return {};
    }

private:
    Cmos& cmos_;
};

}  // namespace

std::unique_ptr<Device> Cmos::MakeDevice() { return std::make_unique<CmosDevice>(*this); }

void Cmos::Attach(Machine& machine) {
    machine.OnPorts(0x70, 2, PortHandler{
        [this](std::uint16_t port, int) -> std::uint32_t {
            return port == 0x71 ? standard_[index_] : 0xFF;  // the index port reads back floating
        },
        [this](std::uint16_t port, int width, std::uint32_t value) {
            if (port == 0x70) index_ = static_cast<std::uint8_t>(value & 0x7F);  // bit 7 masks NMI
            else standard_[index_] = static_cast<std::uint8_t>(value);
            // A word to 70h is the index and, on 71h, its byte.
            if (port == 0x70 && width == 2) standard_[index_] = static_cast<std::uint8_t>(value >> 8);
        }});
    machine.OnPorts(0x800, 4, PortHandler{
        [this](std::uint16_t port, int) -> std::uint32_t { return extended_[(page_ * 4u + (port - 0x800u)) % kBankSize]; },
        [this](std::uint16_t port, int, std::uint32_t value) {
            const std::size_t index = (page_ * 4u + (port - 0x800u)) % kBankSize;
            extended_[index] = static_cast<std::uint8_t>(value);
            ExtendedWritten(index);
        }});
    machine.OnPorts(0x820, 1, PortHandler{
        [this](std::uint16_t, int) -> std::uint32_t { return page_; },
        [this](std::uint16_t, int, std::uint32_t value) { page_ = static_cast<std::uint8_t>(value & 0x1F); }});

    // E823h: BH = 0 read, 1 write; BL = the value to write; CX = the index.
    // The byte (read) or the value written comes back in AL.
    machine.OnInterrupt(0x15, 0xE823, [this](BiosCall& call) {
        BiosRegisters& r = call.regs;
        std::uint8_t value = r.bl();
        bool ok = false;
        if (r.bh() == 0) ok = ServiceRead(r.cx(), value);
        else if (r.bh() == 1) ok = ServiceWrite(r.cx(), value);
        if (!ok) {
            r.Fail(0x01);  // bad index or operation
            return;
        }
        r.Succeed();
        r.set_al(value);
        r.set_cl(value);  // callers read the byte from AL or from CL
    });

    // The CMOS command port: a command byte to 10h runs on its parameters
    // in CMOS 72h-74h, and 11h answers its status: 0 done for the commands
    // the firmware knows (00h-7Fh), 01h for any other.
    machine.OnPorts(0x10, 2, PortHandler{
        [this](std::uint16_t port, int) -> std::uint32_t { return port == 0x11 ? command_status_ : 0xFF; },
        [this](std::uint16_t port, int, std::uint32_t value) {
            if (port == 0x10) command_status_ = (value & 0x80) ? 0x01 : 0x00;
        }});
}

}  // namespace simpc
