// The IDE channels and their ATA and ATAPI devices.
//
// Each channel is a task-file register file (command block at its base,
// device control / alternate status at base + 206h) with a master and a
// slave. A command written to the command register runs at once: it ends
// with a 512-byte data-in phase through the data port, with no data, or
// aborted (ERR with ABRT in the error register). The devices answer
// IDENTIFY DEVICE (ATAPI devices abort it and show their signature),
// IDENTIFY PACKET DEVICE, READ SECTORS (one sector, LBA; its bytes made
// from the sector number), and SMART with the 4Fh/C2h cylinder signature:
// READ DATA, READ THRESHOLDS, ENABLE, DISABLE and RETURN STATUS.
//
// The system's disk layer (and the SMART request stand-ins behind it) run a
// command block with `AtaController::Execute`, which goes through the same
// registers a driver would touch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

namespace ata {
// Status register bits.
inline constexpr std::uint8_t kErr = 0x01;
inline constexpr std::uint8_t kDrq = 0x08;
inline constexpr std::uint8_t kDsc = 0x10;
inline constexpr std::uint8_t kDrdy = 0x40;
inline constexpr std::uint8_t kBsy = 0x80;
// Error register: command aborted.
inline constexpr std::uint8_t kAbrt = 0x04;
// Device control: interrupts disabled, software reset.
inline constexpr std::uint8_t kNien = 0x02;
inline constexpr std::uint8_t kSrst = 0x04;

inline constexpr std::uint8_t kIdentifyDevice = 0xEC;
inline constexpr std::uint8_t kIdentifyPacketDevice = 0xA1;
inline constexpr std::uint8_t kSmart = 0xB0;
inline constexpr std::uint8_t kReadSectors = 0x20;
// Drive/head: LBA addressing.
inline constexpr std::uint8_t kLba = 0x40;
inline constexpr std::uint8_t kSmartReadData = 0xD0;
inline constexpr std::uint8_t kSmartReadThresholds = 0xD1;
inline constexpr std::uint8_t kSmartEnable = 0xD8;
inline constexpr std::uint8_t kSmartDisable = 0xD9;
inline constexpr std::uint8_t kSmartReturnStatus = 0xDA;
inline constexpr std::uint8_t kSmartCylLow = 0x4F;
inline constexpr std::uint8_t kSmartCylHigh = 0xC2;
// RETURN STATUS with a threshold exceeded.
inline constexpr std::uint8_t kSmartFailCylLow = 0xF4;
inline constexpr std::uint8_t kSmartFailCylHigh = 0x2C;

inline constexpr std::uint8_t kUdmaCrcAttribute = 199;
inline constexpr std::size_t kSectorSize = 512;
inline constexpr std::size_t kAttributeSlots = 30;
}  // namespace ata

// The task-file block of the published SMART request interface (IDEREGS):
// on the way in the command's registers, on the way out the device's, with
// the error register in `features` and the status in `command`.
#pragma pack(push, 1)
struct IdeRegs {
    std::uint8_t features = 0;
    std::uint8_t sector_count = 0;
    std::uint8_t sector_number = 0;
    std::uint8_t cylinder_low = 0;
    std::uint8_t cylinder_high = 0;
    std::uint8_t drive_head = 0;
    std::uint8_t command = 0;
    std::uint8_t reserved = 0;
};
#pragma pack(pop)
static_assert(sizeof(IdeRegs) == 8);
static_assert(offsetof(IdeRegs, cylinder_low) == 3);
static_assert(offsetof(IdeRegs, command) == 6);

struct SmartAttribute {
    std::uint8_t id = 0;
    std::uint16_t flags = 0;  // bit 0: pre-failure
    std::uint8_t value = 100;
    std::uint8_t worst = 100;
    std::uint64_t raw = 0;  // 48 bits
    std::uint8_t threshold = 0;
};

struct AtaDeviceConfig {
    bool atapi = false;
    std::uint8_t packet_type = 5;  // ATAPI peripheral type: 5 CD-ROM, 0 direct access
    std::string model, serial, firmware;
    std::uint16_t cylinders = 0, heads = 0, sectors = 0;
    std::uint64_t total_sectors = 0;  // 0: cylinders x heads x sectors
    bool lba48 = false;
    bool removable = false;
    std::uint8_t udma_supported = 0;         // mask of modes 0-6
    std::optional<unsigned> udma_selected;   // mode number
    bool smart = false;
    bool smart_enabled = true;
    std::vector<SmartAttribute> attributes;  // at most 30
    // Faults a test can give a drive: it never raises INTRQ, it stays busy,
    // or it finishes each command only this many milliseconds later.
    bool raises_interrupt = true;
    bool stuck_busy = false;
    std::uint32_t late_ms = 0;
};

class AtaDevice {
public:
    explicit AtaDevice(AtaDeviceConfig config);

    const AtaDeviceConfig& Config() const { return config_; }
    bool SmartEnabled() const { return smart_enabled_; }

    // The 512-byte answers.
    std::array<std::uint8_t, 512> IdentifyData() const;
    std::array<std::uint8_t, 512> SmartData() const;
    std::array<std::uint8_t, 512> SmartThresholds() const;
    bool ThresholdExceeded() const;

    // Hardware state changes while the machine runs.
    bool SetAttribute(std::uint8_t id, std::uint8_t value);
    // Counts Ultra DMA CRC errors in attribute 199: the raw count grows and
    // the normalised value falls from 200 by the count (floor 1), as drives
    // of the time report it.
    bool AddCrcErrors(std::uint32_t count);

    struct Outcome {
        std::uint8_t status = 0, error = 0;
        bool data_in = false;
        std::array<std::uint8_t, 512> data{};
        // Registers the device leaves behind (signature, SMART status).
        std::optional<std::uint8_t> sector_count, sector_number, cylinder_low, cylinder_high;
    };
    Outcome Run(const IdeRegs& regs);
    // The register signature after a reset.
    void Signature(IdeRegs* regs) const;
    // The bytes of a sector as READ SECTORS answers them.
    static std::array<std::uint8_t, 512> SectorData(std::uint32_t lba);
    // The faults, changed while the machine runs.
    void SetRaisesInterrupt(bool on) { config_.raises_interrupt = on; }
    void SetStuckBusy(bool on) { config_.stuck_busy = on; }
    void SetLate(std::uint32_t ms) { config_.late_ms = ms; }

private:
    SmartAttribute* FindAttribute(std::uint8_t id);
    Outcome Abort() const;
    Outcome RunSmart(const IdeRegs& regs);

    AtaDeviceConfig config_;
    bool smart_enabled_;
};

struct AtaChannelConfig {
    std::uint16_t command_base = 0;
    std::uint16_t control_base = 0;  // 0: command base + 206h
    std::uint8_t irq = 0;
    std::optional<AtaDeviceConfig> master, slave;
};

class AtaChannel {
public:
    explicit AtaChannel(AtaChannelConfig config);
    AtaChannel(AtaChannel&&) = default;
    AtaChannel& operator=(AtaChannel&&) = default;

    std::uint16_t CommandBase() const { return command_base_; }
    std::uint16_t ControlBase() const { return control_base_; }
    std::uint8_t Irq() const { return irq_; }
    bool Claims(std::uint16_t port) const;

    std::uint32_t In(std::uint16_t port, unsigned width);
    void Out(std::uint16_t port, std::uint32_t value, unsigned width);

    bool InterruptPending() const { return intrq_; }
    // Called when the channel raises its interrupt line (IRQ number).
    void SetInterruptSink(std::function<void(std::uint8_t)> sink) { sink_ = std::move(sink); }
    // Runs `finish` `delay_ms` of machine time later (a late drive's answer);
    // without one a late drive answers at once.
    using Scheduler = std::function<void(std::uint32_t delay_ms, std::function<void()> finish)>;
    void SetScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }
    // Two command sequences mixed on the channel: a task-file write while a
    // command runs (busy, or its data not yet read), or a new drive select
    // after another's registers were set and before its command. Each is
    // counted and told to the sink.
    void SetFaultSink(std::function<void(const std::string&)> sink) { fault_sink_ = std::move(sink); }
    std::uint32_t Interleavings() const { return interleavings_; }
    // Whether the drive has been told to stay busy.
    void SetUnitBusy(unsigned unit, bool busy);

    AtaDevice* Device(unsigned unit);
    void Attach(unsigned unit, std::optional<AtaDeviceConfig> device);

private:
    unsigned Selected() const { return (drive_head_ >> 4) & 1; }
    void Command(std::uint8_t command);
    void Finish(unsigned unit, const AtaDevice::Outcome& o);
    void Interleaved(const char* what);
    void Reset();
    std::uint8_t ReadStatus() const;
    std::uint16_t ReadDataWord();

    std::uint16_t command_base_, control_base_;
    std::uint8_t irq_;
    std::array<std::optional<AtaDevice>, 2> devices_;
    std::array<std::uint8_t, 2> status_{};
    std::uint8_t error_ = 0, features_ = 0, sector_count_ = 0, sector_number_ = 0;
    std::uint8_t cylinder_low_ = 0, cylinder_high_ = 0, drive_head_ = 0, device_control_ = 0;
    std::array<std::uint8_t, 512> buffer_{};
    std::size_t buffer_pos_ = ata::kSectorSize;
    bool intrq_ = false;
    std::function<void(std::uint8_t)> sink_;
    Scheduler scheduler_;
    std::function<void(const std::string&)> fault_sink_;
    bool running_ = false;      // a command accepted and not yet finished
    bool setup_dirty_ = false;  // registers written since the last drive select
    std::uint32_t interleavings_ = 0;
    std::uint64_t generation_ = 0;  // so a reset drops a late answer
};

// The machine's IDE channels (at most four, drives 0-7: drive n is unit
// n mod 2 of channel n / 2).
class AtaController {
public:
    static constexpr unsigned kMaxChannels = 4;

    AtaController() = default;
    explicit AtaController(std::vector<AtaChannelConfig> channels);

    std::size_t ChannelCount() const { return channels_.size(); }
    AtaChannel* Channel(unsigned index);
    AtaDevice* Drive(unsigned drive);
    // The channel whose ports include `port`, or nullptr.
    AtaChannel* ChannelForPort(std::uint16_t port);

    // Runs one command block on drive `drive` through its channel's
    // registers, as the system's disk layer does for a SMART request: the
    // unit comes from the drive number. `regs` comes back with the device's
    // registers (error in features, status in command). A data-in command
    // fills `data`, which must hold 512 bytes. False when there is no such
    // drive or the buffer is short; a failed command is told by the status.
    bool Execute(unsigned drive, IdeRegs& regs, std::span<std::uint8_t> data);

    // A drive taken out or put back while the machine runs (its description
    // kept); the sink hears the drive number.
    bool SetPresent(unsigned drive, bool present);
    void SetPresenceSink(std::function<void(unsigned drive, bool present)> sink) { presence_sink_ = std::move(sink); }

private:
    std::vector<AtaChannel> channels_;
    std::vector<std::optional<AtaDeviceConfig>> removed_;
    std::function<void(unsigned, bool)> presence_sink_;
};

// Standard command bases of channels 0-3 (1F0h, 170h, 1E8h, 168h) and IRQs.
AtaChannelConfig DefaultAtaChannel(unsigned index);

// The IDE channels of a machine (device "ide") and one device per drive,
// "ide0.master", "ide0.slave", "ide1.master", ...: a change
// `attribute.ID: VALUE` sets a SMART attribute's normalised value (its worst
// follows it down), `crc_errors: N` counts N more Ultra DMA CRC errors,
// `busy`, `interrupts` and `late_ms` set the faults, `present` takes the
// drive out or puts it back.
class IdeDevice final : public Device {
public:
    explicit IdeDevice(std::vector<AtaChannelConfig> channels) : controller_(std::move(channels)) {}
    std::string Name() const override { return "ide"; }
    AtaController& Model() { return controller_; }

private:
    AtaController controller_;
};

class IdeDriveDevice final : public Device {
public:
    IdeDriveDevice(AtaController& controller, unsigned drive) : controller_(controller), drive_(drive) {}
    std::string Name() const override;
    std::string Change(std::string_view key, std::string_view value) override;

private:
    AtaController& controller_;
    unsigned drive_;
};

// The machine's IDE channels, for the system's disk layer; null without any.
AtaController* FindAtaController(Machine& machine);

}  // namespace simpc
