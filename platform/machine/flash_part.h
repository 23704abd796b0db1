// The system ROM's flash part: a byte-wide part with the common command set
// (commands at the 11-bit addresses 555h and 2AAh), answering in the window
// that ends at 4 GB. Its cells are the firmware's ROM image, so the ROM-image
// service and a program that drives the part itself see the same bytes.
//
// Commands: reset (F0h at any address); autoselect (AAh 555h, 55h 2AAh,
// 90h 555h; then offset 0 answers the maker, 1 the device id, 2 of a sector
// whether it is protected); byte program (AAh, 55h, A0h at 555h, the byte at
// its address: bits only go from 1 to 0); sector erase (AAh, 55h, 80h, AAh,
// 55h at the command addresses, 30h at the sector). An erase runs for
// kEraseMs of machine time; meanwhile reads answer the status: bit 7 0
// (the erased bit 7 inverted), bit 6 toggling, bit 5 set once the erase has
// failed. A protected sector ignores program and erase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

class FlashPart : public Device {
public:
    static constexpr std::uint8_t kMaker = 0x01;
    static constexpr std::uint8_t kId256K = 0xB0, kId512K = 0xA4;
    static constexpr std::uint64_t kEraseMs = 700;

    // A 256 KB part (sectors of 64, 64, 64, 32, 8, 8 and 16 KB) or a 512 KB
    // one (eight sectors of 64 KB), over the machine's ROM image.
    explicit FlashPart(Machine& machine);

    std::string Name() const override { return "flash"; }
    // "protect" SECTOR-OFFSET (hex) and "fail-erase" (true/false).
    std::string Change(std::string_view key, std::string_view value) override;

    std::uint32_t Size() const;
    std::uint8_t DeviceId() const;
    // A read or a write at an offset in the part.
    std::uint8_t Read(std::uint32_t offset);
    void Write(std::uint32_t offset, std::uint8_t value);

    // What was done to the part, for tests: sector erases started and
    // bytes programmed, by sector start.
    std::uint32_t Erases(std::uint32_t sector) const;
    std::uint32_t Programs(std::uint32_t sector) const;
    void SetProtected(std::uint32_t sector, bool on);
    void SetFailErase(bool on) { fail_erase_ = on; }

private:
    enum class Mode { kRead, kAutoselect, kProgram, kErasing };
    std::vector<std::uint8_t>& Cells();
    std::uint32_t SectorOf(std::uint32_t offset) const;
    std::size_t IndexOf(std::uint32_t sector) const;
    void Settle();

    Machine& machine_;
    std::vector<std::uint32_t> sectors_;  // start offsets
    std::vector<bool> protected_;
    std::vector<std::uint32_t> erases_, programs_;
    Mode mode_ = Mode::kRead;
    int cycle_ = 0;  // command cycles seen
    bool erase_setup_ = false;
    std::uint32_t erasing_ = 0;
    std::uint64_t erase_done_ = 0;
    bool fail_erase_ = false, failed_ = false;
    bool toggle_ = false;
};

// The machine's flash part, null when it has none.
FlashPart* FindFlashPart(Machine& machine);

}  // namespace simpc
