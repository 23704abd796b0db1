// The battery-backed CMOS RAM: the real-time clock's standard bank of 128
// bytes (ports 70h/71h) and the maker's extended bank of 128 bytes, reached
// through a window of four data ports (800h-803h) selected by a page
// register (820h), and both through the BIOS CMOS service (INT 15h E823h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace simpc {

class Machine;
struct MachineDescription;
class Device;

class Cmos {
public:
    static constexpr std::size_t kBankSize = 128;
    // The standard bank's checksum (AT layout): bytes 10h-2Dh into 2Eh/2Fh.
    static constexpr std::uint8_t kStandardSumFirst = 0x10, kStandardSumLast = 0x2D, kStandardSum = 0x2E;
    // The extended bank's checksum: bytes 10h-5Dh into 5Eh (high) and 5Fh (low).
    static constexpr std::uint8_t kExtendedSumFirst = 0x10, kExtendedSumLast = 0x5D, kExtendedSum = 0x5E;

    // Fills both banks from the description and sets both checksums.
    void Initialize(const MachineDescription& description);
    // Registers ports 70h/71h, 800h-803h, 820h and INT 15h E823h.
    void Attach(Machine& machine);

    // Raw access, as the hardware does it: no checksum update.
    std::uint8_t Standard(std::size_t index) const { return standard_[index % kBankSize]; }
    std::uint8_t Extended(std::size_t index) const { return extended_[index % kBankSize]; }
    void SetStandardRaw(std::size_t index, std::uint8_t value) { standard_[index % kBankSize] = value; }
    void SetExtendedRaw(std::size_t index, std::uint8_t value) {
        extended_[index % kBankSize] = value;
        ExtendedWritten(index % kBankSize);
    }
    // Told the index of every write to the extended bank, by any path.
    void OnExtendedWrite(std::function<void(std::size_t)> listener) { extended_listener_ = std::move(listener); }

    // A write by the firmware itself (the BIOS service, its set-up code):
    // the checksum that covers the byte is kept right.
    void FirmwareWriteStandard(std::size_t index, std::uint8_t value);
    void FirmwareWriteExtended(std::size_t index, std::uint8_t value);
    void UpdateStandardChecksum();
    void UpdateExtendedChecksum();
    bool StandardChecksumValid() const;
    bool ExtendedChecksumValid() const;

    // The BIOS service's index of extended byte 0: 64 on the systems whose
    // firmware maps the extended bank there, else 128.
    std::uint8_t ExtendedBase() const { return extended_base_; }
    // The BIOS service: index below the base reads the standard bank, from
    // the base on the extended bank. False for an index past both banks.
    bool ServiceRead(std::uint16_t index, std::uint8_t& value) const;
    bool ServiceWrite(std::uint16_t index, std::uint8_t value);

    static std::uint8_t ExtendedBaseFor(std::uint16_t system_id);

    // The device the scenario and the tool change CMOS through ("cmos"):
    // keys "standard.N" and "extended.N" write byte N as the hardware does
    // (no checksum kept); "checksums: fix" recomputes both.
    std::unique_ptr<Device> MakeDevice();

    const std::array<std::uint8_t, kBankSize>& StandardBank() const { return standard_; }
    const std::array<std::uint8_t, kBankSize>& ExtendedBank() const { return extended_; }

private:
    void ExtendedWritten(std::size_t index) {
        if (extended_listener_) extended_listener_(index);
    }

    std::function<void(std::size_t)> extended_listener_;
    std::array<std::uint8_t, kBankSize> standard_{};
    std::array<std::uint8_t, kBankSize> extended_{};
    std::uint8_t index_ = 0;   // port 70h, without the NMI bit
    std::uint8_t page_ = 0;    // port 820h
    std::uint8_t command_status_ = 0;  // port 11h
    std::uint8_t extended_base_ = 128;
};

}  // namespace simpc
