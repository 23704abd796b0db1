// Fixtures of the default machine that change single keys of its sections,
// and the SMBIOS table of a running machine as `dmidecode` decodes it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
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

// A machine file, run as its own personality or as another ("" its own).
struct MachineRun {
  const char* file;
  const char* personality;
};
void PrintTo(const MachineRun& c, std::ostream* os);
// "nt", "nt_as_2000": a test name.
std::string MachineRunName(const MachineRun& c);
// The case's machine; `file` gets the file as read.
testing_machine::Options MachineOf(const MachineRun& c, YAML::Node& file);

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

// `machine dump pci` of the machine, as text.
std::string DumpPci(testing_machine::TestMachine& machine);

// One function as `lspci -vv -nn` decodes it.
struct Listed {
  unsigned vendor = 0, device = 0, class_code = 0, revision = 0, interface = 0;
  int subsystem_vendor = -1, subsystem = -1, irq = -1;
  std::set<std::pair<int, unsigned>> regions;  // kind (0 memory, 1 I/O), base
  long long rom = -1;
};

// Every function `lspci -F -vv -nn` lists in the machine's dump, by "bb:dd.f".
std::map<std::string, Listed> Lspci(testing_machine::TestMachine& machine);

// What the library answered one request of the helper's `requests`.
struct RequestAnswer {
  DWORD status = 0xFFFFFFFF;
  std::string bytes;  // the caller's buffer, filled with CCh before the request
};
// Requests of one helper process, each "CLASS:OFFSET:LENGTH:KEY" (key in
// hexadecimal bytes, "-" for none), answered through the file name (below
// C:\TESTS).
std::vector<RequestAnswer> AskRequests(testing_machine::TestMachine& machine, const std::string& file,
                                       const std::vector<std::string>& specs);
