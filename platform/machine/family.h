// A device family: one source file under families/ that reads its own
// section of the machine description into its own configuration, tells the
// firmware what it holds, and builds its own models into a Machine. The
// build finds the files under families/ by itself, so a family is added by
// adding its file and nothing else.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facts.h"
#include "reader.h"

namespace simpc {

class Machine;
struct MachineDescription;

// A family's parsed section. Families derive their own struct from it.
class FamilyConfig {
public:
    virtual ~FamilyConfig() = default;
    // What the firmware tables must show of this family's hardware.
    virtual void AddFacts(FirmwareFacts& /*facts*/) const {}
};

// One device model with state that can change while the machine runs.
class Device {
public:
    virtual ~Device() = default;
    // The name the scenario and the tool use ("cover", "ide0.master", "cpu0").
    virtual std::string Name() const = 0;
    // Changes one item of state; answers an error text, empty when done.
    virtual std::string Change(std::string_view key, std::string_view value) {
        return "'" + std::string(key) + "' cannot be changed on " + Name() + " (value '" + std::string(value) + "')";
    }
};

struct Family {
    // The top-level key of the description this family reads.
    std::string_view key;
    // Reads the section (possibly absent: section.Present() is false) into
    // the family's configuration; report errors through the reader. The
    // reader is finished (unknown keys refused) after the call when the
    // section is a map.
    std::unique_ptr<FamilyConfig> (*parse)(Reader& section, const MachineDescription& description);
    // Builds the family's models into the machine: devices (Machine::AddDevice),
    // ports, BIOS functions (Machine::OnInterrupt; the firmware registers its
    // own functions after this, on other function numbers). Runs before the
    // firmware is written into physical memory. May be null.
    void (*build)(const FamilyConfig& config, Machine& machine);
};

// Every family of the build, in the order of their file names.
const std::vector<const Family*>& Families();

// Finds one family's configuration in a description, or null.
template <class Config>
const Config* FindConfig(const MachineDescription& description, std::string_view key);

}  // namespace simpc

// Each family file defines its family with this, for example
//   SIMPC_FAMILY(cover, "cover", &Parse, &Build)
// where the first name is the file's stem (families/cover.cpp).
#define SIMPC_FAMILY(stem, ...)                                   \
    const ::simpc::Family& simpc_family_##stem() {                \
        static const ::simpc::Family family{__VA_ARGS__};         \
        return family;                                            \
    }
