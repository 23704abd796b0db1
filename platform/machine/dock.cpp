/*
 * Answers two BIOS calls about the docking station from the configuration of one DockDevice: Plug
 * and Play function 5 and INT 15h E844h. RegisterDockBios installs both handlers; they keep a
 * pointer to the device and read its configuration at each call, so a change of `docked` shows in
 * the next answer without registering again. The device must therefore outlive the handlers.
 * Change stores the new state before it calls the listeners, which get the updated configuration.
 */
#include "machine/dock.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

constexpr std::uint16_t kPnpNotDocked = 0x87;  // the Plug and Play BIOS's "system not docked"
constexpr std::uint16_t kPnpBadParameter = 0x85;
// The date can fill bytes 12 to 30, so byte 31 stays zero; a text block is a count byte, up to 16
// characters and at least one zero.
constexpr std::size_t kBlockSize = 32, kTextBlockSize = 18, kTextMax = 16, kDateAt = 12;

// Word i is little-endian; the caller must have checked that the frame holds at least 2 * i + 2
// bytes.
std::uint16_t Word(std::span<const std::uint8_t> frame, std::size_t i) {
    return static_cast<std::uint16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
}

}  // namespace

std::uint32_t CompressEisaId(const std::string& id) {
    if (id.size() != 7) return 0;
    std::uint32_t letters = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
        if (c < 'A' || c > 'Z') return 0;
        // Five bits a letter, A being 1: VRN is 22, 18, 14, which packs to 5A4Eh, so VRN0A20 gives
        // 5A4E0A20h.
        letters = (letters << 5) | static_cast<std::uint32_t>(c - 'A' + 1);
    }
    std::uint32_t product = 0;
    for (int i = 3; i < 7; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(id[i]))) return 0;
        product = (product << 4) | static_cast<std::uint32_t>(std::stoi(std::string(1, id[i]), nullptr, 16));
    }
    return (letters << 16) | product;
}

std::string DockDevice::Change(std::string_view key, std::string_view value) {
    if (key == "docked") {
        const bool was = config_.docked;
        if (!ChangeBool(value, config_.docked)) return BadValue(key, value, "true or false");
        // Setting the state the dock already has succeeds but calls no listener.
        if (config_.docked != was)
            for (auto& listener : listeners_) listener(config_);
        return {};
    }
    return Device::Change(key, value);
}

void RegisterDockBios(Machine& machine, DockDevice& dock) {
    DockDevice* d = &dock;
    // Function 5: {5, offset, segment of the 10-byte answer, BIOS data selector}.
    machine.OnPnpFunction(5, [d](std::span<const std::uint8_t> frame, const BiosAddressing& addressing) {
        if (frame.size() < 8 || !addressing.write) return kPnpBadParameter;
        const DockConfig& c = d->Config();
        if (!c.docked) return kPnpNotDocked;
        const std::uint32_t id = CompressEisaId(c.id);
        std::array<std::uint8_t, 10> answer{static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                            static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        // The serial number goes lowest byte first, unlike the identifier before it: 01020304h is
        // stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) answer[4 + i] = static_cast<std::uint8_t>(c.serial >> (8 * i));
        if (!addressing.write(Word(frame, 2), Word(frame, 1), answer)) return kPnpBadParameter;
        return std::uint16_t{0};
    });
    // E844h: BL the sub-function, SI the caller's signature, the answer at DS:0.
    machine.OnInterrupt(0x15, 0xE844, [d](BiosCall& call) {
        const DockConfig& c = d->Config();
        if (!c.docked || call.regs.si() != kDockCallerSignature) return call.regs.Fail(kBiosUnsupported);
        std::vector<std::uint8_t> out;
        switch (call.regs.bl()) {
            case 2: {
                out.assign(kBlockSize, 0);
                out[10] = static_cast<std::uint8_t>(c.number >> 8);
                out[11] = static_cast<std::uint8_t>(c.number);
                std::copy_n(c.date.begin(), std::min(c.date.size(), kBlockSize - kDateAt - 1), out.begin() + kDateAt);
                break;
            }
            case 3:
            case 4: {
                const std::string& text = call.regs.bl() == 3 ? c.text3 : c.text4;
                out.assign(kTextBlockSize, 0);
                const std::size_t length = std::min(text.size(), kTextMax);
                // The count is taken after the cut, so a 20-character text answers 16 and its
                // first 16 characters.
                out[0] = static_cast<std::uint8_t>(length);
                std::copy_n(text.begin(), length, out.begin() + 1);
                break;
            }
            default: return call.regs.Fail(kBiosUnsupported);
        }
        if (!call.Write(call.regs.ds, 0, out)) return call.regs.Fail(kBiosUnsupported);
        call.regs.Succeed();
    });
}

}  // namespace simpc
