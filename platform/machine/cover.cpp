#include "machine/cover.h"

#include <algorithm>

namespace simpc {

std::uint32_t PackCoverTime(const CoverTime& t) {
    std::uint32_t year = static_cast<std::uint32_t>(std::clamp<int>(t.year, 1980, 2107) - 1980);
    return year << 25 | std::uint32_t{t.month & 0x0Fu} << 21 | std::uint32_t{t.day & 0x1Fu} << 16 |
           std::uint32_t{t.hour & 0x1Fu} << 11 | std::uint32_t{t.minute & 0x3Fu} << 5 |
           std::uint32_t{(t.second / 2u) & 0x1Fu};
}

CoverTime UnpackCoverTime(std::uint32_t s) {
    CoverTime t;
    t.year = static_cast<std::uint16_t>((s >> 25) + 1980);
    t.month = static_cast<std::uint8_t>((s >> 21) & 0x0F);
    t.day = static_cast<std::uint8_t>((s >> 16) & 0x1F);
    t.hour = static_cast<std::uint8_t>((s >> 11) & 0x1F);
    t.minute = static_cast<std::uint8_t>((s >> 5) & 0x3F);
    t.second = static_cast<std::uint8_t>((s & 0x1F) * 2);
    return t;
}

Cover::Cover(CoverConfig config) : config_(config) {}

std::uint8_t Cover::Flags() const {
    if (!config_.sensor) return kNoSensor;
    return static_cast<std::uint8_t>((config_.open ? kOpen : 0) | (config_.removed_stamp ? kRemovalRecorded : 0));
}

void Cover::Open(const CoverTime& now) {
    if (!config_.sensor || config_.open) return;
    config_.open = true;
    config_.removed_stamp = PackCoverTime(now);
    Changed();
}

void Cover::Close() {
    if (!config_.sensor || !config_.open) return;
    config_.open = false;
    Changed();
}

void Cover::Changed() {
    if (listener_) listener_(*this);
}

}  // namespace simpc
