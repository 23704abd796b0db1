/*
 * Answers battery and AC questions from one shared PowerSupply and lets text keys change it while
 * the machine runs. PowerDevice and BatteryDevice parse a key in Set, write the shared
 * configuration, then call Changed once the value is accepted. Percent, Flags and LifeSeconds
 * compute from the stored numbers at each call, so no derived value needs refreshing. The INT 15h
 * handlers pack the same results into registers through a pointer to the model, which must outlive
 * them.
 */
#include "machine/power.h"

#include <algorithm>

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

constexpr std::uint16_t kApmSignature = 0x504D;  // "PM"
constexpr std::uint8_t kApmNoDevice = 0x09;      // unrecognized device id
constexpr std::uint16_t kLifeUnknown = 0xFFFF;

}  // namespace

// A slot number past the end gives null just like an empty slot. The result points into the slot
// vector and goes stale if that vector is resized.
const BatteryConfig* PowerSupply::Battery(unsigned n) const {
    return n < batteries_.size() && batteries_[n].present ? &batteries_[n] : nullptr;
}

unsigned PowerSupply::PresentCount() const {
    return static_cast<unsigned>(std::count_if(batteries_.begin(), batteries_.end(),
                                               [](const BatteryConfig& b) { return b.present; }));
}

// A full capacity of zero must return early, before the division. The product is taken in 64 bits
// because 100 times a large charge overflows 32. 30000 of 40000 mWh gives 75; fractions are
// dropped, and a charge above full is held at 100.
std::uint8_t PowerSupply::Percent(const BatteryConfig& b) {
    if (b.full_mwh == 0) return 255;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, std::uint64_t(b.remaining_mwh) * 100 / b.full_mwh));
}

// Below 5 percent is critical, 5 to 32 low, 67 and above high; 33 to 66 or an unknown percentage
// sets no level bit. Charging is added independently, so 3 percent on charge yields 04h | 08h =
// 0Ch.
std::uint8_t PowerSupply::Flags(const BatteryConfig* b) const {
    if (b == nullptr) {
        // The whole: the first present battery's level, charging when any is.
        std::uint8_t flags = kNoSystemBattery;
        for (const BatteryConfig& one : batteries_) {
            if (!one.present) continue;
            // kNoSystemBattery doubles as the mark for no battery found yet. The flags of a single
            // battery never contain it, so this branch is taken once; later batteries can only add
            // the charging bit.
            if (flags == kNoSystemBattery) flags = Flags(&one);
            else if (Flags(&one) & kBatteryCharging) flags |= kBatteryCharging;
        }
        return flags;
    }
    std::uint8_t flags = 0;
    const std::uint8_t percent = Percent(*b);
    if (percent != 255) {
        if (percent < 5) flags |= kBatteryCritical;
        else if (percent < 33) flags |= kBatteryLow;
        else if (percent > 66) flags |= kBatteryHigh;
    }
    if (Charging(*b)) flags |= kBatteryCharging;
    return flags;
}

// Sums charge and drain over the chosen batteries. The choice compares addresses, so b must point
// into Slots(); a copy would match nothing and come out as unknown. 20000 mWh at -10000 mW gives
// 20000 * 3600 / 10000 = 7200 seconds.
std::uint32_t PowerSupply::LifeSeconds(const BatteryConfig* b) const {
    std::uint64_t remaining = 0, drain = 0;
    for (unsigned n = 0; n < batteries_.size(); ++n) {
        const BatteryConfig& one = batteries_[n];
        if (!one.present || (b != nullptr && b != &one)) continue;
        remaining += one.remaining_mwh;
        // Widened before the sign change, since negating the lowest 32-bit value would overflow.
        // An idle or charging battery still counts toward the charge but adds no drain.
        if (one.rate_mw < 0) drain += static_cast<std::uint64_t>(-static_cast<std::int64_t>(one.rate_mw));
    }
    if (power_.ac_online || drain == 0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(remaining * 3600 / drain);
}

std::string PowerSupply::Dump() const {
    std::string text = std::string("ac: ") + (power_.ac_online ? "online" : "offline") + ", apm " +
                       (power_.apm ? "present" : "absent") + "\n";
    for (unsigned n = 0; n < batteries_.size(); ++n) {
        const BatteryConfig& b = batteries_[n];
        text += "battery" + std::to_string(n) + ": ";
        if (!b.present) {
            text += "out\n";
            continue;
        }
        text += std::to_string(b.remaining_mwh) + "/" + std::to_string(b.full_mwh) + "/" +
                std::to_string(b.design_mwh) + " mWh, rate " + std::to_string(b.rate_mw) + " mW" +
                (b.failed ? ", failed" : "") + (b.charge_fault ? ", charge fault" : "") + "\n";
    }
    return text;
}

std::string PowerDevice::Change(std::string_view key, std::string_view value) {
    std::string error = Set(key, value);
    if (error.empty()) model_.Changed();
    return error;
}

std::string PowerDevice::Set(std::string_view key, std::string_view value) {
    PowerConfig& p = model_.Power();
    bool on = false;
    std::int64_t n = 0;
    // Parsed into a local first, so a bad value leaves the configuration as it was.
    if (key == "online" || key == "apm") {
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        (key == "online" ? p.ac_online : p.apm) = on;
        return {};
    }
    if (key == "apm_version" || key == "apm_flags" || key == "apm_capabilities") {
        if (!ChangeNumber(value, 0, 0xFFFF, n)) return BadValue(key, value, "a word 0..0xFFFF");
        (key == "apm_version" ? p.apm_version : key == "apm_flags" ? p.apm_flags : p.apm_capabilities) =
            static_cast<std::uint16_t>(n);
        return {};
    }
    return Device::Change(key, value);
}

std::string BatteryDevice::Change(std::string_view key, std::string_view value) {
    // Taken before Set, which may overwrite the flag. Only a change from out to in counts as an
    // insertion, and the count is raised before Changed so that listeners see the new value.
    const bool was_in = model_.Slots()[n_].present;
    std::string error = Set(key, value);
    if (!error.empty()) return error;
    BatteryConfig& b = model_.Slots()[n_];
    if (!was_in && b.present) ++b.insertions;
    model_.Changed();
    return {};
}

std::string BatteryDevice::Set(std::string_view key, std::string_view value) {
    BatteryConfig& b = model_.Slots()[n_];
    struct Text {
        std::string_view key;
        std::string BatteryConfig::*field;
        std::size_t max;
    };
    // Member pointers are the same for every battery, so this table can be static, unlike the two
    // below, which hold addresses inside this one battery.
    static constexpr Text kTexts[] = {{"name", &BatteryConfig::name, kBatteryTextLength},
                                      {"maker", &BatteryConfig::maker, kBatteryTextLength},
                                      {"serial", &BatteryConfig::serial, kBatteryTextLength},
                                      {"chemistry", &BatteryConfig::chemistry, 4}};
    for (const Text& t : kTexts) {
        if (key != t.key) continue;
        if (value.size() > t.max) return BadValue(key, value, "at most " + std::to_string(t.max) + " characters");
        b.*t.field = std::string(value);
        return {};
    }
    struct Switch {
        std::string_view key;
        bool* field;
    };
    const Switch switches[] = {{"present", &b.present}, {"rechargeable", &b.rechargeable},
                               {"failed", &b.failed},   {"charge_fault", &b.charge_fault},
                               {"smart", &b.smart.present}};
    for (const Switch& s : switches) {
        if (key != s.key) continue;
        if (!ChangeBool(value, *s.field)) return BadValue(key, value, "true or false");
        return {};
    }
    std::int64_t n = 0;
    struct Number {
        std::string_view key;
        std::uint32_t* field;
    };
    const Number numbers[] = {{"design", &b.design_mwh},
                              {"full", &b.full_mwh},
                              {"remaining", &b.remaining_mwh},
                              {"voltage", &b.voltage_mv}};
    // The values are not checked against each other, so remaining may exceed full; Percent caps
    // the result.
    for (const Number& f : numbers) {
        if (key != f.key) continue;
        if (!ChangeNumber(value, 0, 0xFFFFFFFF, n)) return BadValue(key, value, "mWh or mV 0..4294967295");
        *f.field = static_cast<std::uint32_t>(n);
        return {};
    }
    if (key == "rate") {
        if (!ChangeNumber(value, INT32_MIN, INT32_MAX, n)) return BadValue(key, value, "mW, negative while discharging");
        b.rate_mw = static_cast<std::int32_t>(n);
        return {};
    }
    if (key == "smart_serial") {
        if (!ChangeNumber(value, 0, 0xFFFF, n)) return BadValue(key, value, "a word 0..0xFFFF");
        b.smart.serial = static_cast<std::uint16_t>(n);
        return {};
    }
    return Device::Change(key, value);
}

// A null lookup result and a device of another type both end as null. The device keeps ownership
// of the model, so the pointer is good only while that device exists.
PowerSupply* FindPowerSupply(Machine& machine) {
    auto* device = dynamic_cast<PowerSupplyDevice*>(machine.FindDevice("power-supply"));
    return device ? &device->Model() : nullptr;
}

namespace {

// The APM battery status byte (BL) from the flags.
std::uint8_t ApmBatteryStatus(std::uint8_t flags) {
    // The order decides when several bits are set: 0Ch, critical and charging, reports 3 and not
    // 2. Zero covers both the high bit and the middle range.
    if (flags & kNoSystemBattery) return 0xFF;
    if (flags & kBatteryCharging) return 3;
    if (flags & kBatteryCritical) return 2;
    if (flags & kBatteryLow) return 1;
    return 0;
}

// DX: minutes with bit 15 set, FFFFh unknown.
std::uint16_t ApmLife(std::uint32_t seconds) {
    if (seconds == 0xFFFFFFFFu) return kLifeUnknown;
    // Whole minutes, rounded down: 5400 seconds is 90 minutes, 5Ah, and returns 805Ah.
    return static_cast<std::uint16_t>(0x8000 | std::min<std::uint32_t>(seconds / 60, 0x7FFF));
}

}  // namespace

void RegisterApmBios(Machine& machine, PowerSupply& model) {
    PowerSupply* m = &model;
    // Each handler runs this first. It reads the apm switch at call time, so a change takes effect
    // on the next call; on false the failure is already set and the handler must return.
    auto present = [m](BiosCall& c) {
        if (m->Power().apm) return true;
        c.regs.Fail(kBiosUnsupported);
        return false;
    };
    // 5300h: installation check, BX = 0 (the system BIOS).
    machine.OnInterrupt(0x15, 0x5300, [m, present](BiosCall& c) {
        if (!present(c)) return;
        if (c.regs.bx() != 0) return c.regs.Fail(kApmNoDevice);
        c.regs.set_carry(false);
        c.regs.set_ax(m->Power().apm_version);
        c.regs.set_bx(kApmSignature);
        c.regs.set_cx(m->Power().apm_flags);
    });
    // 530Ah: power status of all devices (BX = 0001h) or of battery unit
    // BX - 8000h (units count from 1).
    machine.OnInterrupt(0x15, 0x530A, [m, present](BiosCall& c) {
        if (!present(c)) return;
        const BatteryConfig* battery = nullptr;
        const std::uint16_t bx = c.regs.bx();
        // Unit 8001h is slot 0, 8002h slot 1 and so on. Numbers past the last slot and empty slots
        // fail as an unknown device, and 8000h itself is refused by the next test.
        if (bx >= 0x8001 && bx <= 0x80FF) {
            battery = m->Battery(bx - 0x8001);
            if (battery == nullptr) return c.regs.Fail(kApmNoDevice);
        } else if (bx != 0x0001) {
            return c.regs.Fail(kApmNoDevice);
        }
        const std::uint8_t flags = m->Flags(battery);
        std::uint8_t percent = 255;
        if (battery != nullptr) percent = PowerSupply::Percent(*battery);
        else if (const BatteryConfig* first = m->Battery(0)) percent = PowerSupply::Percent(*first);
        c.regs.Succeed();
        c.regs.set_bh(m->Power().ac_online ? 1 : 0);
        c.regs.set_bl(ApmBatteryStatus(flags));
        c.regs.set_ch(flags);
        c.regs.set_cl(percent);
        c.regs.set_dx(flags & kNoSystemBattery ? kLifeUnknown : ApmLife(m->LifeSeconds(battery)));
        c.regs.set_si(static_cast<std::uint16_t>(m->PresentCount()));
    });
    // 5310h: capabilities; BL the number of battery units.
    machine.OnInterrupt(0x15, 0x5310, [m, present](BiosCall& c) {
        if (!present(c)) return;
        if (c.regs.bx() != 0) return c.regs.Fail(kApmNoDevice);
        c.regs.Succeed();
        c.regs.set_bl(static_cast<std::uint8_t>(m->PresentCount()));
        c.regs.set_cx(m->Power().apm_capabilities);
    });
}

}  // namespace simpc
