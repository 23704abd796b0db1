// Memory modules: the serial presence detect (SPD) bytes each module's
// EEPROM holds, and the chip set's correctable (ECC) error report that the
// firmware hands out as a status word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

using SpdBytes = std::array<std::uint8_t, 256>;

struct MemoryModuleConfig {
    std::string socket;  // "DIMM 1"
    std::string bank;    // "BANK 0"
    std::uint32_t size_mb = 0;  // 0: the socket is empty
    bool ecc = false;
    std::uint8_t speed_ns = 10;        // cycle time: 10 ns is PC100
    std::vector<std::uint8_t> jedec;   // manufacturer id code with its 7Fh continuation bytes
    std::string manufacturer;          // the maker's name, for the firmware tables
    std::string part_number;           // at most 18 characters
    std::uint32_t serial = 0;
    std::uint16_t year = 0;            // 0: no date
    std::uint8_t week = 0;
    bool spd = true;                   // the module has an SPD EEPROM
    std::optional<SpdBytes> spd_bytes; // given whole instead of built
};

// SDRAM SPD bytes (revision 1.2) built from the configuration; bytes 0-62
// and their checksum in 63, the maker's area 64-98, the clock and details
// bytes 126-127. What the fields do not say is what a PC100 unbuffered
// DIMM of 1998-1999 carried.
SpdBytes BuildSpd(const MemoryModuleConfig& config);

class MemoryModule {
public:
    explicit MemoryModule(MemoryModuleConfig config);
    const MemoryModuleConfig& Config() const { return config_; }
    bool Present() const { return config_.size_mb != 0; }
    // The EEPROM's bytes; nullopt for an empty socket or a module without one.
    std::optional<SpdBytes> Spd() const;

private:
    MemoryModuleConfig config_;
    SpdBytes spd_{};
};

// The modules and the chip set's error latch.
struct MemoryErrorConfig {
    bool reporting = true;  // the firmware answers the error status request
    bool per_bank = true;   // the word tells banks apart (else 00FFh)
};

class MemorySystem {
public:
    MemorySystem() = default;
    MemorySystem(std::vector<MemoryModuleConfig> modules, MemoryErrorConfig errors);

    std::size_t Count() const { return modules_.size(); }
    MemoryModule* Get(std::size_t socket);
    const MemoryErrorConfig& Errors() const { return errors_; }

    // Replaces a socket's module (added, removed or changed while running).
    void SetModule(std::size_t socket, MemoryModuleConfig config);

    // One correctable error on the module in `socket`; false for a socket
    // with no module.
    bool ReportCorrectableError(std::size_t socket);
    // The error status word since the last call, then cleared: bit n for
    // bank n (0-5) with per-bank reporting, 00FFh for any error without.
    std::uint16_t TakeErrorStatus();

private:
    std::vector<MemoryModule> modules_;
    MemoryErrorConfig errors_;
    std::uint16_t latched_ = 0;
};

// The `memory_errors` section: how the chip set reports correctable errors.
struct MemoryErrorsSection : FamilyConfig {
    MemoryErrorConfig errors;
};

// "memory": the modules and the error latch, served by INT 15h E827h (BH 0:
// SPD bytes of socket BL; BH 2: the error status word in BX). A change
// `ecc_error: SOCKET` reports one correctable error on that socket's module;
// `remove: SOCKET` empties a socket (its SPD no longer answers).
class MemoryDevice final : public Device {
public:
    MemoryDevice(std::vector<MemoryModuleConfig> modules, MemoryErrorConfig errors)
        : memory_(std::move(modules), errors) {}
    std::string Name() const override { return "memory"; }
    std::string Change(std::string_view key, std::string_view value) override;
    MemorySystem& Model() { return memory_; }

private:
    MemorySystem memory_;
};

MemorySystem* FindMemory(Machine& machine);

// The module's SPD bytes as 16-byte hex rows under a column header, the
// form `decode-dimms -x` reads; empty for a socket without SPD.
std::string DumpSpd(const MemoryModule& module);

}  // namespace simpc
