// The PC Card sockets of a portable and the cards in them: what the maker's
// PC Card library reports of a machine. A card can be inserted, removed,
// powered off or on, and warm up while the machine runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

struct PcCardConfig {
    bool present = false;
    std::string manufacturer, product, serial, asset_tag;
    std::uint8_t socket_type = 1;  // the card's kind: 1 16-bit PC Card, 2 CardBus
    std::string device_data;
    bool powered = true;
    std::uint8_t thermal = 2;  // 2 safe, 3 warning, 4 critical
    // What the card's information structure (CIS) says: the VERS_1 texts
    // are the manufacturer, the product and `info`; MANFID the maker's code
    // (none when 0); a FUNCID tuple for each function code. `cis` given
    // replaces the whole structure (bytes as the card holds them).
    std::string info;
    std::uint16_t manfid = 0;
    std::vector<std::uint8_t> funcid;
    std::vector<std::uint8_t> cis;
    // Its device node's class ("Modem", "Net", ...).
    std::string node_class;
};

// The card's CIS bytes: `cis` when given, else VERS_1, MANFID, FUNCID and
// the end tuple built from the card's texts.
std::vector<std::uint8_t> CardInformation(const PcCardConfig& card);

struct PcCardSocketConfig {
    std::string location;
    std::uint8_t system_slot = 0;  // the system's slot number, from 1
    std::uint16_t width = 5;       // SMBIOS bus width code: 4 16-bit, 5 32-bit
    PcCardConfig card;
};

inline constexpr unsigned kMaxPcCardSockets = 4;
inline constexpr std::size_t kPcCardTextLength = 80;
inline constexpr std::size_t kPcCardLocationLength = 40;
inline constexpr std::size_t kPcCardDeviceDataLength = 255;

class PcCardSockets {
public:
    explicit PcCardSockets(std::vector<PcCardSocketConfig> sockets) : sockets_(std::move(sockets)) {}
    const std::vector<PcCardSocketConfig>& Sockets() const { return sockets_; }
    const PcCardSocketConfig* Socket(unsigned n) const { return n < sockets_.size() ? &sockets_[n] : nullptr; }
    PcCardSocketConfig* Socket(unsigned n) { return n < sockets_.size() ? &sockets_[n] : nullptr; }
    // One line per socket: its slot, location and card as they are now.
    std::string Dump() const;

    // Heard after every change of a socket (its number), also one the
    // configuration manager made.
    void AddChangeListener(std::function<void(unsigned)> listener) { listeners_.push_back(std::move(listener)); }
    void Changed(unsigned socket) {
        for (auto& listener : std::vector(listeners_)) listener(socket);
    }

private:
    std::vector<PcCardSocketConfig> sockets_;
    std::vector<std::function<void(unsigned)>> listeners_;
};

// "pccard": every socket; `socket_services updated` tells Card Services'
// clients that socket services changed.
class PcCardDevice final : public Device {
public:
    static constexpr unsigned kSocketServicesUpdated = 0xFFFFu;
    explicit PcCardDevice(std::vector<PcCardSocketConfig> sockets) : model_(std::move(sockets)) {}
    std::string Name() const override { return "pccard"; }
    std::string Change(std::string_view key, std::string_view value) override;
    PcCardSockets& Model() { return model_; }

private:
    PcCardSockets model_;
};

// "pccardN": one socket and its card (`present`, `powered`, `thermal`, the
// card's texts and socket type, the socket's `location`).
class PcCardSocketDevice final : public Device {
public:
    PcCardSocketDevice(PcCardSockets& model, unsigned socket) : model_(model), socket_(socket) {}
    std::string Name() const override { return "pccard" + std::to_string(socket_); }
    std::string Change(std::string_view key, std::string_view value) override;

private:
    std::string Apply(std::string_view key, std::string_view value);
    PcCardSockets& model_;
    unsigned socket_;
};

// The machine's PC Card sockets; null without a `pccard` section.
PcCardSockets* FindPcCardSockets(Machine& machine);

}  // namespace simpc
