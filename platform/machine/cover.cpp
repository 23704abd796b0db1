/*
 * Models a switch that remembers when it was last opened, and works out the machine's current date
 * and time for that record. CoverDevice::Change turns the text `open` change into Open or Close on
 * its Cover; Open packs the time from MachineDateTime into the 32-bit stamp, and listeners run
 * after the state is already updated. Without a sensor, Open, Close and Restore leave the state
 * alone and call no listener.
 */
#include "machine/cover.h"

#include <algorithm>

#include "change_values.h"
#include "cmos.h"
#include "machine.h"

namespace simpc {

// Fields outside their range are clamped (year) or masked (the rest), so none spills into its
// neighbour. 1999-03-15 10:20:31 packs to 266F528Fh; halving the seconds loses the odd one, so
// UnpackCoverTime gives back 10:20:30.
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
    // A stamp of 0 stands for no removal. A time from MachineDateTime can't pack to 0, because its
    // month and day are at least 1.
    return static_cast<std::uint8_t>((config_.open ? kOpen : 0) | (config_.removed_stamp ? kRemovalRecorded : 0));
}

void Cover::Open(const CoverTime& now) {
    // Opening a cover that is already open keeps the first stamp and stays silent.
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

void Cover::Restore(bool open, std::uint32_t removed_stamp) {
    if (!config_.sensor) return;
    config_.open = open;
    config_.removed_stamp = removed_stamp;
    Changed();
}

void Cover::Changed() {
    for (auto& listener : listeners_) listener(*this);
}

std::string CoverDevice::Change(std::string_view key, std::string_view value) {
    if (key != "open") return Device::Change(key, value);
    bool open = false;
    if (!ChangeBool(value, open)) return BadValue(key, value, "true or false");
    if (open) cover_.Open(MachineDateTime(machine_));
    else cover_.Close();
    return {};
}

Cover* FindCover(Machine& machine) {
    auto* device = dynamic_cast<CoverDevice*>(machine.FindDevice("cover"));
    return device ? &device->Model() : nullptr;
}

namespace {

unsigned FromBcd(std::uint8_t v) { return (v >> 4) * 10u + (v & 0x0Fu); }

// Days since 1 March of year 0 of the proleptic calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last, so month lengths follow one formula. 1
    // March 2000 gives era 5 and day 0 of it: 730485.
    y -= m <= 2;
    std::int64_t era = y / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    std::int64_t era = z / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing: the era's last day, 146096, gives 145999 / 365 =
    // 399, not 400.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

CoverTime MachineDateTime(Machine& machine) {
    const Cmos& c = machine.cmos();
    std::int64_t year = FromBcd(c.Standard(0x32)) * 100 + FromBcd(c.Standard(0x09));
    // The clamps keep a zero month or day from upsetting the unsigned arithmetic. A day past the
    // month's end rolls over: 31 February 1999 becomes 3 March.
    std::int64_t days = DaysFromCivil(year, std::clamp(FromBcd(c.Standard(0x08)), 1u, 12u),
                                      std::clamp(FromBcd(c.Standard(0x07)), 1u, 31u));
    std::int64_t seconds = FromBcd(c.Standard(0x04)) * 3600 + FromBcd(c.Standard(0x02)) * 60 +
                           FromBcd(c.Standard(0x00)) + static_cast<std::int64_t>(machine.Now() / 1000);
    // Machine time may pass midnight: 23:59:50 plus 20 seconds is 86410, one more day and
    // 00:00:10.
    days += seconds / 86400;
    seconds %= 86400;
    CoverTime t;
    unsigned month, day;
    CivilFromDays(days, year, month, day);
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint8_t>(month);
    t.day = static_cast<std::uint8_t>(day);
    t.hour = static_cast<std::uint8_t>(seconds / 3600);
    t.minute = static_cast<std::uint8_t>(seconds / 60 % 60);
    t.second = static_cast<std::uint8_t>(seconds % 60);
    return t;
}

}  // namespace simpc
