#include "fixture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol.h"

std::string Fixture(const std::vector<FixtureKey>& keys) {
  if (keys.empty()) return "";
  YAML::Node machine = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/default.yaml");
  YAML::Node overrides;
  for (const FixtureKey& k : keys) {
    if (!overrides[k.section]) overrides[k.section] = YAML::Clone(machine[k.section]);
    overrides[k.section][k.key] = YAML::Load(k.value);
  }
  return YAML::Dump(overrides) + "\n";
}

testing_machine::Options MachineFile(const std::string& name, YAML::Node& file, const std::string& more) {
  file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + name + ".yaml");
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
  if (extra.IsMap())
    for (const auto& item : extra) file.remove(item.first.as<std::string>());
  return {.personality = file["personality"].as<std::string>(), .overrides = YAML::Dump(file) + "\n" + more};
}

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
  ASSERT_EQ(machine.Tool(static_cast<int>(proto::Code::ChangeDevice), device + '\0' + key + '\0' + value + '\0', text),
            0u)
      << text;
}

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
  std::ifstream error_stream(error_file);
  errors.assign(std::istreambuf_iterator<char>(error_stream), {});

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
    const auto colon = line.find(": ");
    if (current != nullptr && line.size() > 1 && line[0] == '\t' && line[1] != '\t' && colon != std::string::npos)
      current->fields.emplace(line.substr(1, colon - 1), line.substr(colon + 2));
  }
  return decoded;
}
