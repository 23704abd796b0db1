// The cover (chassis intrusion) switch and the time stamp of its last
// removal, which the firmware keeps as a 32-bit packed date and time:
// year - 1980 in bits 25-31, month 21-24, day 16-20, hour 11-15, minute
// 5-10, seconds / 2 in 0-4.
//
// The flag byte beside the stamp is the firmware's: 255 means there is no
// sensor. Which bits mean what is left to the firmware; ours sets bit 0
// while the cover is off and bit 1 once a removal was recorded, as the
// maker's BIOS of the time reported it through its setup item.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

struct CoverTime {
    std::uint16_t year = 1980;
    std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

std::uint32_t PackCoverTime(const CoverTime& time);
CoverTime UnpackCoverTime(std::uint32_t stamp);

struct CoverConfig {
    bool sensor = true;
    bool open = false;
    std::uint32_t removed_stamp = 0;  // 0: never removed
};

class Cover {
public:
    static constexpr std::uint8_t kNoSensor = 0xFF;
    static constexpr std::uint8_t kOpen = 0x01;
    static constexpr std::uint8_t kRemovalRecorded = 0x02;

    explicit Cover(CoverConfig config = {});

    bool HasSensor() const { return config_.sensor; }
    bool IsOpen() const { return config_.open; }
    std::uint32_t RemovedStamp() const { return config_.removed_stamp; }
    std::uint8_t Flags() const;

    // Opening the cover records the time; closing it keeps the record.
    // Without a sensor neither is seen.
    void Open(const CoverTime& now);
    void Close();
    // What a machine kept from its last run: the switch and the stamp.
    void Restore(bool open, std::uint32_t removed_stamp);

    // Called after each change, so the firmware can update what it keeps
    // (CMOS, its tables).
    void AddChangeListener(std::function<void(const Cover&)> listener) { listeners_.push_back(std::move(listener)); }

private:
    void Changed();

    CoverConfig config_;
    std::vector<std::function<void(const Cover&)>> listeners_;
};

// "cover": `open: true` takes the cover off at the machine's current date
// and time (the real-time clock's start plus machine time), `open: false`
// puts it back.
class CoverDevice final : public Device {
public:
    CoverDevice(Machine& machine, CoverConfig config) : machine_(machine), cover_(config) {}
    std::string Name() const override { return "cover"; }
    std::string Change(std::string_view key, std::string_view value) override;
    Cover& Model() { return cover_; }

private:
    Machine& machine_;
    Cover cover_;
};

Cover* FindCover(Machine& machine);
// The machine's date and time now: the clock's power-on value in CMOS plus
// machine time.
CoverTime MachineDateTime(Machine& machine);

}  // namespace simpc
