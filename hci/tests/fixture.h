// Fixtures of the default machine that change single keys of its sections,
// and the SMBIOS table of a running machine as `dmidecode` decodes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_machine.h"

struct FixtureKey {
  std::string section;  // a top-level key of default.yaml
  std::string key;
  std::string value;    // YAML
};

// Top-level overrides: each named section of default.yaml with the keys set.
std::string Fixture(const std::vector<FixtureKey>& keys);

namespace YAML {
class Node;
}

// A machine file of machines/ (its sections over the default machine's; the
// user and the clock stay the tests'), with `more` YAML after it; `file` gets
// the file as read.
testing_machine::Options MachineFile(const std::string& name, YAML::Node& file, const std::string& more = "");

// A machine file as `MachineFile` gives it, run as another personality
// when one is given ("windows2000" for a copy of the NT machine), with the
// sections of `more` in place of its own.
testing_machine::Options MachineAs(const std::string& name, const std::string& personality = "",
                                   const std::string& more = "");

// The library on the machine's C: drive for both platforms, with the
// BIOS-services driver `quilbrax` and the maker's NT driver's file.
void InstallLibrary(testing_machine::TestMachine& machine, const std::string& quilbrax);

// `machine change DEVICE KEY=VALUE` on the machine.
void ChangeDevice(testing_machine::TestMachine& machine, const std::string& device, const std::string& key,
                  const std::string& value);

// One structure as dmidecode prints it.
struct DecodedStructure {
  int type = -1;
  int length = 0;
  std::map<std::string, std::string> fields;  // "Key: Value" lines
};

// A shell command's standard output.
std::string RunCommand(const std::string& command);

// `machine dump smbios` of the machine, decoded by `dmidecode --from-dump`,
// by handle; `errors` gets what dmidecode wrote to its error stream.
std::map<std::uint16_t, DecodedStructure> DecodeSmbios(testing_machine::TestMachine& machine, std::string& errors);
