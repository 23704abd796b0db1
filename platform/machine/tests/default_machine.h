// The machines of machines/, built for a test, and small helpers over them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "machine.h"

namespace simpc::test {

inline std::shared_ptr<const MachineDescription> LoadMachineFile(const std::string& name) {
    auto loaded = MachineDescription::Load(std::string(SIMPC_MACHINES_DIR) + "/" + name);
    EXPECT_TRUE(loaded.ok()) << loaded.error;
    return loaded.description;
}

inline std::unique_ptr<Machine> Build(std::shared_ptr<const MachineDescription> description) {
    if (!description) return nullptr;
    auto created = Machine::Create(std::move(description));
    EXPECT_TRUE(created.machine) << created.error;
    return std::move(created.machine);
}

// The default machine with `extra` YAML appended (later keys may not
// repeat earlier ones: a fixture adds sections or replaces a file).
inline std::unique_ptr<Machine> DefaultMachine() { return Build(LoadMachineFile("default.yaml")); }

inline std::uint8_t Byte(const Machine& m, std::uint32_t at) { return m.Physical()[at]; }
inline std::uint16_t Word(const Machine& m, std::uint32_t at) {
    return static_cast<std::uint16_t>(Byte(m, at) | (Byte(m, at + 1) << 8));
}
inline std::uint32_t Dword(const Machine& m, std::uint32_t at) {
    return static_cast<std::uint32_t>(Word(m, at) | (static_cast<std::uint32_t>(Word(m, at + 2)) << 16));
}
inline std::string Text(const Machine& m, std::uint32_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(m.Physical().data() + at), n);
}

// Flat addressing over a buffer of the test, as a 32-bit service caller
// hands it: offsets are linear addresses into `memory` from `base`.
struct FlatBuffer {
    std::vector<std::uint8_t> memory;
    std::uint32_t base = 0x00400000;
    BiosAddressing addressing;
    explicit FlatBuffer(std::size_t size) : memory(size, 0) {
        addressing.flat = true;
        addressing.read = [this](std::uint16_t, std::uint32_t off, std::span<std::uint8_t> out) {
            if (off < base || off - base > memory.size() || out.size() > memory.size() - (off - base)) return false;
            std::memcpy(out.data(), memory.data() + (off - base), out.size());
            return true;
        };
        addressing.write = [this](std::uint16_t, std::uint32_t off, std::span<const std::uint8_t> in) {
            if (off < base || off - base > memory.size() || in.size() > memory.size() - (off - base)) return false;
            std::memcpy(memory.data() + (off - base), in.data(), in.size());
            return true;
        };
    }
};

}  // namespace simpc::test
