// The power side of a portable: the AC line, up to four batteries and the
// APM BIOS that reports them (INT 15h 5300h, 530Ah, 5310h). The batteries
// are also what the system's battery interfaces, its power status and the
// maker's smart-battery library report; each reads them as they are now, so
// a change shows at the next read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

// The smart battery's own block on the I2C bus, beside what every battery
// reports: its serial word and cell maker, its revision.
struct SmartBatteryConfig {
    bool present = true;  // the battery sits on the maker's bus
    std::uint16_t serial = 0;
    std::string cell_maker;  // at most 7 characters
    std::uint8_t revision = 1;
    std::string asset_tag;   // at most 16 characters
};

struct BatteryConfig {
    bool present = true;
    std::string name;          // the device name the system reports
    std::string maker, serial; // manufacturer and serial texts
    std::string chemistry = "LION";  // the four-character code: PbAc NiCd NiMH LION NiZn LiPo
    bool rechargeable = true;
    std::uint32_t design_mwh = 0, full_mwh = 0, remaining_mwh = 0;
    std::int32_t rate_mw = 0;      // positive while charging, negative while discharging
    std::uint32_t voltage_mv = 0;
    std::uint16_t year = 1999;     // manufacture date
    std::uint8_t month = 1, day = 1;
    bool failed = false, charge_fault = false;
    SmartBatteryConfig smart;
    std::uint32_t insertions = 1;  // counts the times it was put in: a new tag each time
};

inline constexpr unsigned kMaxBatteries = 4;
inline constexpr std::size_t kBatteryTextLength = 31;

struct PowerConfig {
    bool apm = true;
    std::uint16_t apm_version = 0x0102;
    std::uint16_t apm_flags = 0x0007;         // CX of 5300h: 16/32-bit interfaces, idle slows the clock
    std::uint16_t apm_capabilities = 0x000C;  // CX of 5310h: resume timers from standby and suspend
    bool acpi = false;                        // what the smart-battery library reports
    bool ac_online = true;
};

// `battery` bits of the status the system and APM report.
enum BatteryFlag : std::uint8_t {
    kBatteryHigh = 0x01,
    kBatteryLow = 0x02,
    kBatteryCritical = 0x04,
    kBatteryCharging = 0x08,
    kNoSystemBattery = 0x80,
};

class PowerSupply {
public:
    PowerSupply(PowerConfig power, std::vector<BatteryConfig> batteries)
        : power_(std::move(power)), batteries_(std::move(batteries)) {}

    PowerConfig& Power() { return power_; }
    const PowerConfig& Power() const { return power_; }
    // Every battery slot of the description, present or not.
    std::vector<BatteryConfig>& Slots() { return batteries_; }
    const std::vector<BatteryConfig>& Slots() const { return batteries_; }
    // The n-th slot's battery when it is in; null otherwise.
    const BatteryConfig* Battery(unsigned n) const;
    unsigned PresentCount() const;

    // Charging: on the AC line with a positive rate.
    bool Charging(const BatteryConfig& b) const { return power_.ac_online && b.rate_mw > 0; }
    // Percent of the full-charge capacity left (0-100), 255 unknown.
    static std::uint8_t Percent(const BatteryConfig& b);
    // The status flags of one battery, or of all (null: every present one).
    std::uint8_t Flags(const BatteryConfig* b) const;
    // Seconds of run time left, 0xFFFFFFFF unknown (charging, on the line).
    std::uint32_t LifeSeconds(const BatteryConfig* b) const;
    std::string Dump() const;

    // Called after each change of the line or a battery.
    void AddChangeListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }
    void Changed() const {
        for (const auto& listener : listeners_) listener();
    }

private:
    PowerConfig power_;
    std::vector<BatteryConfig> batteries_;
    std::vector<std::function<void()>> listeners_;
};

// "ac": `online` (the AC line), and the APM BIOS's `apm`, `apm_version`,
// `apm_flags`, `apm_capabilities`.
class PowerDevice final : public Device {
public:
    PowerDevice(std::string name, PowerSupply& model) : name_(std::move(name)), model_(model) {}
    std::string Name() const override { return name_; }
    std::string Change(std::string_view key, std::string_view value) override;

private:
    std::string Set(std::string_view key, std::string_view value);
    std::string name_;
    PowerSupply& model_;
};

// "batteryN": every key of the battery's description.
class BatteryDevice final : public Device {
public:
    BatteryDevice(PowerSupply& model, unsigned n) : model_(model), n_(n) {}
    std::string Name() const override { return "battery" + std::to_string(n_); }
    std::string Change(std::string_view key, std::string_view value) override;

private:
    std::string Set(std::string_view key, std::string_view value);
    PowerSupply& model_;
    unsigned n_;
};

// The owner of the model (kept as a device so the tool can list it).
class PowerSupplyDevice final : public Device {
public:
    explicit PowerSupplyDevice(PowerSupply model) : model_(std::move(model)) {}
    std::string Name() const override { return "power-supply"; }
    PowerSupply& Model() { return model_; }

private:
    PowerSupply model_;
};

PowerSupply* FindPowerSupply(Machine& machine);

// The APM BIOS functions over the model.
void RegisterApmBios(Machine& machine, PowerSupply& model);

// The battery section's configuration, read by the power family.
struct BatteriesSection : FamilyConfig {
    std::vector<BatteryConfig> batteries;
};

}  // namespace simpc
