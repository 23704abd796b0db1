/*
 * Builds the information bytes of a PC Card and changes sockets and cards from textual keys and
 * values. Both device classes work on one PcCardSockets model: a socket device first applies a
 * change to it, then the model calls its listeners with the socket number. The device for the
 * whole group sends a special number through the same listeners.
 */
#include "pccard.h"

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

// One text setting and its greatest length. Exactly one of the two member pointers is set in a
// row, and Apply takes card_text when socket_text is null.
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

std::vector<std::uint8_t> CardInformation(const PcCardConfig& card) {
    if (!card.cis.empty()) return card.cis;
    std::vector<std::uint8_t> cis;
    // Appends code, length and data. The length is one byte, so data must not exceed 255 bytes.
    // Texts "A", "B" and "" make 8 data bytes: 04 01 41 00 42 00 00 FF, after 15 08.
    auto tuple = [&cis](std::uint8_t code, const std::vector<std::uint8_t>& data) {
        cis.push_back(code);
        cis.push_back(static_cast<std::uint8_t>(data.size()));
        cis.insert(cis.end(), data.begin(), data.end());
    };
    std::vector<std::uint8_t> vers1 = {4, 1};  // release 4.1 of the standard
    for (const std::string* text : {&card.manufacturer, &card.product, &card.info}) {
        // An empty text still gets its terminating zero; without it the texts after it would move
        // up a place.
        vers1.insert(vers1.end(), text->begin(), text->end());
        vers1.push_back(0);
    }
    vers1.push_back(0xFF);
    tuple(0x15, vers1);
    if (card.manfid != 0)
        tuple(0x20, {static_cast<std::uint8_t>(card.manfid), static_cast<std::uint8_t>(card.manfid >> 8), 0, 0});
    for (std::uint8_t code : card.funcid) tuple(0x21, {code, 0});
    // The end tuple is a lone code with no length byte, so it bypasses the helper.
    cis.push_back(0xFF);
    return cis;
}

std::string PcCardDevice::Change(std::string_view key, std::string_view value) {
    if (key != "socket_services") return Device::Change(key, value);
    if (value != "updated") return BadValue(key, value, "updated");
    // Listeners get FFFFh here in place of a socket number and must tell the two apart.
    model_.Changed(kSocketServicesUpdated);
    return {};
}

std::string PcCardSocketDevice::Change(std::string_view key, std::string_view value) {
    std::string error = Apply(key, value);
    // Listeners run after the new value is stored, so they see the current state. A rejected
    // change is not announced; setting the same value again is.
    if (error.empty()) model_.Changed(socket_);
    return error;
}

std::string PcCardSocketDevice::Apply(std::string_view key, std::string_view value) {
    // The result is used without a null test, so socket_ has to be a valid index in the model.
    PcCardSocketConfig& socket = *model_.Socket(socket_);
    PcCardConfig& card = socket.card;
    for (const TextKey& text : kTexts) {
        if (key != text.key) continue;
        // Checked before the assignment, so a text that is too long leaves the old one in place.
        if (value.size() > text.max) return BadValue(key, value, "at most " + std::to_string(text.max) + " characters");
        (text.socket_text ? socket.*text.socket_text : card.*text.card_text) = std::string(value);
        return {};
    }
    bool on = false;
    std::int64_t n = 0;
    if (key == "present" || key == "powered") {
        // Clearing `present` leaves the card's texts and power state alone, so setting it again
        // brings the same card back.
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        (key == "present" ? card.present : card.powered) = on;
        return {};
    }
    if (key == "thermal" || key == "socket_type") {
        // The range makes the cast to a byte lossless; values without a named meaning are accepted
        // as well.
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
        // An empty socket's line ends here, though its card fields may still hold the removed
        // card's data.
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
