/*
 * Builds the simulated machines the tests run on and reads them back. Some functions turn YAML
 * machine files into a personality and override text, from which a TestMachine can be made; the
 * others take a machine that already exists and install files in its drive folders, send it
 * requests or start a helper on it. Hardware dumps are saved in the machine's folder, decoded by
 * dmidecode or lspci, and the printed text is parsed into maps. Several failures are recorded as
 * gtest expectations, so call these inside a running test.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "probe.h"
#include "protocol.h"

std::string Fixture(const std::vector<FixtureKey>& keys) {
  if (keys.empty()) return "";
  YAML::Node machine = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/default.yaml");
  YAML::Node overrides;
  for (const FixtureKey& k : keys) {
    // Copied on the section's first mention only, since a second copy would undo a key set earlier
    // in the loop. The other keys keep their default.yaml values.
    if (!overrides[k.section]) overrides[k.section] = YAML::Clone(machine[k.section]);
    overrides[k.section][k.key] = YAML::Load(k.value);
  }
  return YAML::Dump(overrides) + "\n";
}

testing_machine::Options MachineFile(const std::string& name, YAML::Node& file, const std::string& more) {
  file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + name + ".yaml");
  // Copies of a yaml-cpp node share their data, so without Clone the removals below would also
  // take user and clock out of `file`, which the caller gets whole.
  YAML::Node sections = YAML::Clone(file);
  sections.remove("user");
  sections.remove("clock");
  return {.personality = file["personality"].as<std::string>(), .overrides = YAML::Dump(sections) + "\n" + more};
}

testing_machine::Options MachineAs(const std::string& name, const std::string& personality, const std::string& more) {
  YAML::Node file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + name + ".yaml");
  file.remove("user");
  file.remove("clock");
  if (!personality.empty()) file["personality"] = personality;
  // The sections `more` gives replace the file's.
  const YAML::Node extra = YAML::Load(more);
  // Empty `more` parses to null, not a map, and nothing is removed. With "bios: {...}" the file's
  // own bios goes, so the joined text holds that key once.
  if (extra.IsMap())
    for (const auto& item : extra) file.remove(item.first.as<std::string>());
  return {.personality = file["personality"].as<std::string>(), .overrides = YAML::Dump(file) + "\n" + more};
}

void PrintTo(const MachineRun& c, std::ostream* os) { *os << c.file << (*c.personality ? " as " : "") << c.personality; }

// gtest needs unique parameter names and the suffix is fixed, so a file can run once as itself and
// once under another personality.
std::string MachineRunName(const MachineRun& c) { return std::string(c.file) + (*c.personality ? "_as_2000" : ""); }

testing_machine::Options MachineOf(const MachineRun& c, YAML::Node& file) {
  // Needed in both cases because it fills `file`, which keeps the file's own personality even when
  // the run uses another.
  testing_machine::Options options = MachineFile(c.file, file);
  return *c.personality ? MachineAs(c.file, c.personality) : options;
}

// Call once per machine: copy_file and create_symlink fail when the target exists. The Windows 98
// and NT folders are both filled, whichever platform runs.
void InstallLibrary(testing_machine::TestMachine& machine, const std::string& quilbrax) {
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  const std::string system = machine.dir() + "/C/WINDOWS/SYSTEM";
  const std::string system32 = machine.dir() + "/C/WINNT/SYSTEM32";
  std::filesystem::create_directories(system);
  std::filesystem::create_directories(system32 + "/DRIVERS");
  std::filesystem::copy_file(bin + "/KAVRIM.DLL", system + "/KAVRIM.DLL");
  std::filesystem::copy_file(bin + "/KAVRIM.DLL", system32 + "/KAVRIM.DLL");
  std::filesystem::create_symlink(quilbrax, system + "/QUILBRAX.VXD");
  std::ofstream{system32 + "/DRIVERS/VRNClntMgmt.sys"};
}

void ChangeDevice(testing_machine::TestMachine& machine, const std::string& device, const std::string& key,
                  const std::string& value) {
  std::string text;
  // The three strings travel in one buffer, each ended by a zero byte. A failed assertion leaves
  // this function but not the calling test.
  ASSERT_EQ(machine.Tool(static_cast<int>(proto::Code::ChangeDevice), device + '\0' + key + '\0' + value + '\0', text),
            0u)
      << text;
}

// Returns standard output alone. The exit status is dropped, and a pipe that cannot be opened
// gives the same empty text as a silent command.
std::string RunCommand(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::map<std::uint16_t, DecodedStructure> DecodeSmbios(testing_machine::TestMachine& machine, std::string& errors) {
  std::map<std::uint16_t, DecodedStructure> decoded;
  proto::DumpHardware request{proto::DumpKind::Smbios, 0, 0, 0};
  std::string dump;
  if (machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", dump, &request, sizeof request) != 0) {
    errors = "no dump";
    return decoded;
  }
  const std::string file = machine.dir() + "/smbios.bin";
  std::ofstream(file, std::ios::binary) << dump;
  const std::string error_file = machine.dir() + "/dmidecode.err";
  // dmidecode lives in the administrator's folders, which a test's PATH may lack.
  std::istringstream out(RunCommand("PATH=\"$PATH:/usr/sbin:/sbin\" dmidecode --from-dump " + file + " 2>" + error_file));
  // RunCommand has waited for dmidecode through pclose, so the error file is complete by now.
  std::ifstream error_stream(error_file);
  errors.assign(std::istreambuf_iterator<char>(error_stream), {});

  // Stays valid while later handles are inserted, because std::map does not move its elements.
  DecodedStructure* current = nullptr;
  for (std::string line; std::getline(out, line);) {
    unsigned handle = 0;
    int type = 0, length = 0;
    if (std::sscanf(line.c_str(), "Handle 0x%x, DMI type %d, %d bytes", &handle, &type, &length) == 3) {
      current = &decoded[static_cast<std::uint16_t>(handle)];
      current->type = type;
      current->length = length;
      continue;
    }
    // One leading tab marks a field: "Vendor: Varnel" gives Vendor and Varnel. Deeper lines, and
    // headings with nothing after the colon, are passed over.
    const auto colon = line.find(": ");
    if (current != nullptr && line.size() > 1 && line[0] == '\t' && line[1] != '\t' && colon != std::string::npos)
      current->fields.emplace(line.substr(1, colon - 1), line.substr(colon + 2));
  }
  return decoded;
}

namespace {

// The first "[xxxx:xxxx]" of a line from `from` on: the two ids, or false.
bool IdPair(const std::string& line, std::size_t from, unsigned& a, unsigned& b) {
  // Other brackets, such as a class "[0600]", are skipped. A failed try may already have written
  // `a` or `b`, so use them only when the result is true.
  for (std::size_t at = line.find('[', from); at != std::string::npos; at = line.find('[', at + 1)) {
    char close = 0;
    // %4x also accepts fewer digits; the last test insists on four before the colon.
    if (std::sscanf(line.c_str() + at, "[%4x:%4x%c", &a, &b, &close) == 3 && close == ']' && line[at + 5] == ':')
      return true;
  }
  return false;
}

// The hexadecimal number behind `marker`, or -1.
long long HexAfter(const std::string& line, const char* marker) {
  // Parsing stops at the first non-hex character, so "02)" gives 2. "<unassigned>" gives -1, which
  // keeps it apart from a real address 0.
  const std::size_t at = line.find(marker);
  unsigned long long value = 0;
  if (at == std::string::npos || std::sscanf(line.c_str() + at + std::strlen(marker), "%llx", &value) != 1) return -1;
  return static_cast<long long>(value);
}

}  // namespace

std::string DumpPci(testing_machine::TestMachine& machine) {
  proto::DumpHardware request{proto::DumpKind::Pci, proto::kDumpEveryPciFunction, 0, 0};
  std::string text;
  EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", text, &request, sizeof request), 0u);
  return text;
}


std::map<std::string, Listed> Lspci(testing_machine::TestMachine& machine) {
  const std::string file = machine.dir() + "/pci.txt";
  std::ofstream(file) << DumpPci(machine);
  std::istringstream out(RunCommand("PATH=\"$PATH:/usr/bin:/bin\" lspci -F " + file + " -vv -nn 2>/dev/null"));
  std::map<std::string, Listed> listed;
  Listed* current = nullptr;
  for (std::string line; std::getline(out, line);) {
    unsigned bus, device, function;
    char space = 0;
    // "00:07.1 IDE interface [0101]: Name [1234:5678] (rev 01)" starts the entry "00:07.1" with
    // class 0x0101, the four digits before "]: ". Indented lines then fill it until the next such
    // header.
    if (std::sscanf(line.c_str(), "%2x:%2x.%1u%c", &bus, &device, &function, &space) == 4 && space == ' ') {
      current = &listed[line.substr(0, 7)];
      const std::size_t class_end = line.find("]: ");
      if (class_end == std::string::npos || class_end < 4) continue;
      current->class_code = static_cast<unsigned>(std::stoul(line.substr(class_end - 4, 4), nullptr, 16));
      IdPair(line, class_end, current->vendor, current->device);
      current->revision = static_cast<unsigned>(std::max(0LL, HexAfter(line, " (rev ")));
      current->interface = static_cast<unsigned>(std::max(0LL, HexAfter(line, "(prog-if ")));
    } else if (current == nullptr) {
      continue;
    } else if (line.rfind("\tSubsystem:", 0) == 0) {
      unsigned a = 0, b = 0;
      if (IdPair(line, 0, a, b)) current->subsystem_vendor = static_cast<int>(a), current->subsystem = static_cast<int>(b);
    } else if (line.rfind("\tInterrupt: pin ", 0) == 0) {
      const std::size_t at = line.find("routed to IRQ ");
      if (at != std::string::npos) current->irq = std::atoi(line.c_str() + at + 14);
    } else if (line.rfind("\tRegion ", 0) == 0) {
      const long long memory = HexAfter(line, ": Memory at "), io = HexAfter(line, ": I/O ports at ");
      // The first number is the kind, 0 for memory and 1 for I/O: "I/O ports at f000" becomes {1,
      // 0xf000}. The region's own number is not kept.
      if (memory >= 0) current->regions.insert({0, static_cast<unsigned>(memory)});
      if (io >= 0) current->regions.insert({1, static_cast<unsigned>(io)});
    } else if (line.rfind("\tExpansion ROM at ", 0) == 0) {
      current->rom = HexAfter(line, "ROM at ");
    }
  }
  return listed;
}

// One helper run answers the whole list. Its file holds a 4-byte status and then the data for each
// spec, with no lengths or separators, so reading depends on the lengths and order of `specs`.
std::vector<RequestAnswer> AskRequests(testing_machine::TestMachine& machine, const std::string& file,
                                       const std::vector<std::string>& specs) {
  std::string command = "requests C:\\TESTS\\" + file;
  std::vector<DWORD> lengths;
  for (const std::string& spec : specs) {
    // The length is the third field, in decimal: "a:b:16:c" gives 16. Without a third colon,
    // substr runs to the end.
    const std::size_t a = spec.find(':'), b = spec.find(':', a + 1), c = spec.find(':', b + 1);
    lengths.push_back(static_cast<DWORD>(std::stoul(spec.substr(b + 1, c - b - 1))));
    command += " " + spec;
  }
  PROCESS_INFORMATION helper = StartHciHelper(machine, command);
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  std::ifstream in(machine.dir() + "/C/TESTS/" + file, std::ios::binary);
  std::vector<RequestAnswer> answers;
  for (DWORD length : lengths) {
    RequestAnswer a;
    a.bytes.resize(length);
    in.read(reinterpret_cast<char*>(&a.status), 4);
    in.read(a.bytes.data(), length);
    answers.push_back(a);
  }
  // A short read leaves the stream failed, so one check after the loop covers each answer.
  EXPECT_TRUE(in) << "no answers written";
  return answers;
}
