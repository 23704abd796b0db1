#include "pccard.h"

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

struct TextKey {
    std::string_view key;
    std::string PcCardSocketConfig::*socket_text;
    std::string PcCardConfig::*card_text;
    std::size_t max;
};

constexpr TextKey kTexts[] = {
    {"location", &PcCardSocketConfig::location, nullptr, kPcCardLocationLength},
    {"manufacturer", nullptr, &PcCardConfig::manufacturer, kPcCardTextLength},
    {"product", nullptr, &PcCardConfig::product, kPcCardTextLength},
    {"serial", nullptr, &PcCardConfig::serial, kPcCardTextLength},
    {"asset_tag", nullptr, &PcCardConfig::asset_tag, kPcCardTextLength},
    {"device_data", nullptr, &PcCardConfig::device_data, kPcCardDeviceDataLength},
};

}  // namespace

std::string PcCardSocketDevice::Change(std::string_view key, std::string_view value) {
    PcCardSocketConfig& socket = *model_.Socket(socket_);
    PcCardConfig& card = socket.card;
    for (const TextKey& text : kTexts) {
        if (key != text.key) continue;
        if (value.size() > text.max) return BadValue(key, value, "at most " + std::to_string(text.max) + " characters");
        (text.socket_text ? socket.*text.socket_text : card.*text.card_text) = std::string(value);
        return {};
    }
    bool on = false;
    std::int64_t n = 0;
    if (key == "present" || key == "powered") {
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        (key == "present" ? card.present : card.powered) = on;
        return {};
    }
    if (key == "thermal" || key == "socket_type") {
        if (!ChangeNumber(value, 0, 255, n)) return BadValue(key, value, "a byte 0..255");
        (key == "thermal" ? card.thermal : card.socket_type) = static_cast<std::uint8_t>(n);
        return {};
    }
    return Device::Change(key, value);
}

std::string PcCardSockets::Dump() const {
    std::string text;
    for (unsigned n = 0; n < sockets_.size(); ++n) {
        const PcCardSocketConfig& s = sockets_[n];
        const PcCardConfig& c = s.card;
        text += "pccard" + std::to_string(n) + ": slot " + std::to_string(s.system_slot) + ", width " +
                std::to_string(s.width) + ", location \"" + s.location + "\"";
        if (!c.present) {
            text += ", empty\n";
            continue;
        }
        text += ", card \"" + c.manufacturer + "\" \"" + c.product + "\", serial \"" + c.serial + "\", asset tag \"" +
                c.asset_tag + "\", socket type " + std::to_string(c.socket_type) + ", powered " +
                (c.powered ? "on" : "off") + ", thermal " + std::to_string(c.thermal) + "\n";
    }
    return text;
}

PcCardSockets* FindPcCardSockets(Machine& machine) {
    auto* device = dynamic_cast<PcCardDevice*>(machine.FindDevice("pccard"));
    return device ? &device->Model() : nullptr;
}

}  // namespace simpc
