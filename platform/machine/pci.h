// PCI configuration space, reached through configuration mechanism #1
// (address port CF8h, data ports CFCh-CFFh) and the PCI BIOS (INT 1Ah B1xxh
// and the "$PCI" 32-bit service, which share the handlers). Each function
// holds its 256 bytes and a mask of the bits software may write, so that a
// base address register written with all ones reads back its size.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "bios_registers.h"
#include "facts.h"

namespace simpc {

class Machine;

class PciBus {
public:
    void Add(const PciFunctionFacts& facts);
    void Attach(Machine& machine);

    std::uint8_t LastBus() const;
    bool Present(int bus, int device, int function) const;
    // Configuration reads of absent functions answer all ones.
    std::uint32_t Read(int bus, int device, int function, int reg, int width) const;
    void Write(int bus, int device, int function, int reg, int width, std::uint32_t value);
    // The functions that exist (not their repeats), in bus, device and
    // function order: bus << 8 | device << 3 | function.
    std::vector<std::uint32_t> Functions() const;
    // The 256 bytes of a function, or nothing when it is absent.
    std::optional<std::array<std::uint8_t, 256>> Space(int bus, int device, int function) const;

    // Serves one PCI BIOS function (AH = B1h) on a register set; the buffer
    // of B10Eh is reached through the call's addressing.
    void Serve(BiosCall& call, const std::vector<std::uint8_t>& routing_entries, std::uint16_t exclusive_irqs);

private:
    struct Function {
        std::array<std::uint8_t, 256> space{};
        std::array<std::uint8_t, 256> writable{};
    };
    static std::uint32_t Key(int bus, int device, int function) {
        return (static_cast<std::uint32_t>(bus) << 8) | (static_cast<std::uint32_t>(device) << 3) |
               static_cast<std::uint32_t>(function);
    }
    const Function* Find(int bus, int device, int function) const;
    Function* Find(int bus, int device, int function);

    std::map<std::uint32_t, Function> functions_;
    std::map<std::uint32_t, std::uint32_t> mirrors_;  // function key -> the function 0 it repeats
    std::uint32_t address_ = 0;  // port CF8h
};

}  // namespace simpc
