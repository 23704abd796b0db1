/*
 * Turns memory module settings into the 256 SPD bytes a module reports, and keeps the word in
 * which correctable errors gather. A MemoryModule fixes its bytes when constructed, from the given
 * ones or through BuildSpd, so a setting changes by putting a new module in the socket with
 * SetModule. MemoryDevice::Change checks the socket number it gets as text and then acts on the
 * MemorySystem. The sockets share one error latch, which TakeErrorStatus reads and clears.
 */
#include "machine/memory_module.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

// Packs the last two decimal digits into one byte, tens in the high nibble: 1999 gives 99h, week 7
// gives 07h.
std::uint8_t Bcd(unsigned value) {
    value %= 100;
    return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10));
}

}  // namespace

SpdBytes BuildSpd(const MemoryModuleConfig& c) {
    SpdBytes s{};
    std::fill(s.begin() + 128, s.end(), 0xFF);
    // Two physical banks from 128 MB on, as the double-sided DIMMs of the
    // time had; the row density per bank sets the address bits.
    unsigned banks = c.size_mb >= 128 ? 2 : 1;
    // The floor of 4 MB also covers a size of 0: the constructor builds bytes for an empty socket
    // too, and bit_width(0) - 1 would wrap around.
    std::uint32_t per_bank = std::max<std::uint32_t>(c.size_mb / banks, 4);
    // Bytes per bank = 2^(rows + columns) x 4 internal banks x 8 bytes.
    unsigned address_bits = static_cast<unsigned>(std::bit_width(per_bank) - 1) + 20 - 5;
    // Rows get 12 bits where the column range allows it. 128 MB makes two banks of 64 MB: 6 + 20 -
    // 5 = 21 address bits, so 9 columns and 12 rows. A 4 MB bank has 17 bits; columns stop at 8,
    // which leaves 9 rows.
    unsigned columns = std::clamp(address_bits - 12, 8u, 11u);
    s[0] = 128;  // bytes written by the module maker
    s[1] = 8;    // log2 of the EEPROM size (256)
    s[2] = 4;    // SDRAM
    s[3] = static_cast<std::uint8_t>(address_bits - columns);
    s[4] = static_cast<std::uint8_t>(columns);
    s[5] = static_cast<std::uint8_t>(banks);
    s[6] = c.ecc ? 72 : 64;
    s[7] = 0;
    s[8] = 1;  // LVTTL
    // Whole nanoseconds go in the high nibble, so 10 becomes A0h and larger values are held at 15.
    s[9] = static_cast<std::uint8_t>(std::min<unsigned>(c.speed_ns, 15) << 4);
    s[10] = 0x60;  // 6 ns access from clock
    s[11] = c.ecc ? 2 : 0;
    s[12] = 0x80;  // self refresh, 15.6 us
    s[13] = 8;     // x8 devices
    s[14] = c.ecc ? 8 : 0;
    s[15] = 1;
    s[16] = 0x8F;  // burst lengths 1, 2, 4, 8 and page
    s[17] = 4;     // internal banks
    s[18] = 0x06;  // CAS latency 2 and 3
    s[19] = 0x01;
    s[20] = 0x01;
    s[21] = 0x00;  // unbuffered
    s[22] = 0x0E;
    s[23] = s[9];
    s[24] = 0x60;
    s[27] = 0x14;
    s[28] = 0x0F;
    s[29] = 0x14;
    s[30] = 0x32;
    // Row density: bit k for 4 MB << k.
    for (unsigned k = 0; k < 8; ++k)
        if (per_bank & (4u << k)) s[31] |= static_cast<std::uint8_t>(1u << k);
    s[32] = 0x20;
    s[33] = 0x10;
    s[34] = 0x20;
    s[35] = 0x10;
    s[62] = 0x12;  // SPD revision 1.2
    std::uint8_t sum = 0;
    // The checksum is the sum modulo 256, so bytes 0-62 must have their final values before this
    // loop. The maker's area below is not covered.
    for (int i = 0; i < 63; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
    s[63] = sum;
    for (std::size_t i = 0; i < 8 && i < c.jedec.size(); ++i) s[64 + i] = c.jedec[i];
    s[72] = 0x01;
    for (int i = 0; i < 18; ++i)
        s[73 + i] = static_cast<std::uint8_t>(i < static_cast<int>(c.part_number.size()) ? c.part_number[i] : ' ');
    if (c.year) {
        s[93] = Bcd(c.year);
        s[94] = Bcd(c.week);
    }
    // Most significant byte first: 12345678h is stored as 12 34 56 78.
    for (int i = 0; i < 4; ++i) s[95 + i] = static_cast<std::uint8_t>(c.serial >> (24 - 8 * i));
    s[126] = static_cast<std::uint8_t>(c.speed_ns ? 1000 / c.speed_ns : 0);
    s[127] = 0xAF;  // CL 2 and 3, clock 0-3 connected, concurrent auto precharge
    return s;
}

MemoryModule::MemoryModule(MemoryModuleConfig config) : config_(std::move(config)) {
    // Reads config_, not the parameter, which has been moved from. Bytes given whole are taken as
    // they are, with no new checksum.
    spd_ = config_.spd_bytes ? *config_.spd_bytes : BuildSpd(config_);
}

std::optional<SpdBytes> MemoryModule::Spd() const {
    if (!Present() || !config_.spd) return std::nullopt;
    return spd_;
}

MemorySystem::MemorySystem(std::vector<MemoryModuleConfig> modules, MemoryErrorConfig errors)
    : errors_(errors) {
    for (auto& m : modules) modules_.emplace_back(std::move(m));
}

MemoryModule* MemorySystem::Get(std::size_t socket) {
    return socket < modules_.size() ? &modules_[socket] : nullptr;
}

// Assigning a newly built module keeps the SPD bytes in step with the configuration. A socket out
// of range is ignored, and errors already latched stay.
void MemorySystem::SetModule(std::size_t socket, MemoryModuleConfig config) {
    if (socket < modules_.size()) modules_[socket] = MemoryModule(std::move(config));
}

bool MemorySystem::ReportCorrectableError(std::size_t socket) {
    MemoryModule* m = Get(socket);
    if (!m || !m->Present()) return false;
    // Per-bank errors add up until they are taken: sockets 0 and 3 give 0009h. From socket 16 on
    // the word has no bit, yet the call still returns true.
    if (!errors_.per_bank) latched_ = 0x00FF;
    else if (socket < 16) latched_ |= static_cast<std::uint16_t>(1u << socket);
    return true;
}

std::uint16_t MemorySystem::TakeErrorStatus() {
    return std::exchange(latched_, 0);
}

std::string MemoryDevice::Change(std::string_view key, std::string_view value) {
    std::int64_t socket = 0;
    if (key != "ecc_error" && key != "remove") return Device::Change(key, value);
    if (!ChangeNumber(value, 0, 255, socket) || !memory_.Get(static_cast<std::size_t>(socket)))
        return BadValue(key, value, "a socket below " + std::to_string(memory_.Count()));
    std::size_t i = static_cast<std::size_t>(socket);
    if (key == "remove") {
        // A copy with size 0 is enough to make Present() false, while the socket and bank labels
        // survive the removal.
        MemoryModuleConfig empty = memory_.Get(i)->Config();
        empty.size_mb = 0;
        memory_.SetModule(i, empty);
        return {};
    }
    if (!memory_.ReportCorrectableError(i)) return "socket " + std::to_string(i) + " holds no module";
    return {};
}

std::string DumpSpd(const MemoryModule& module) {
    std::optional<SpdBytes> spd = module.Spd();
    if (!spd) return {};
    std::string text = "    ";
    char cell[8];
    for (int column = 0; column < 16; ++column) {
        std::snprintf(cell, sizeof cell, " %2x", column);
        text += cell;
    }
    text += "\n";
    for (std::size_t row = 0; row < spd->size(); row += 16) {
        std::snprintf(cell, sizeof cell, "%02zx:", row);
        text += cell;
        for (std::size_t i = row; i < row + 16; ++i) {
            std::snprintf(cell, sizeof cell, " %02x", (*spd)[i]);
            text += cell;
        }
        text += "\n";
    }
    return text;
}

// dynamic_cast gives null for a null pointer as well as for another device type, so one test
// covers both. The device keeps ownership of the result.
MemorySystem* FindMemory(Machine& machine) {
    auto* device = dynamic_cast<MemoryDevice*>(machine.FindDevice("memory"));
    return device ? &device->Model() : nullptr;
}

}  // namespace simpc
