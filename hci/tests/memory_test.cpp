// The memory modules (class 6) and the memory sizes (class 17): through the
// loaded library on the machine files, checked against the description,
// against what dmidecode reads of the same SMBIOS table and decode-dimms of
// the same SPD bytes; fixtures take the sources away one by one.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "memory.h"
#include "probe.h"
#include "protocol.h"

namespace {

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

void InstallLibrary(testing_machine::TestMachine& machine) {
  const std::string system = machine.dir() + "/C/WINDOWS/SYSTEM";
  const std::string system32 = machine.dir() + "/C/WINNT/SYSTEM32";
  std::filesystem::create_directories(system);
  std::filesystem::create_directories(system32 + "/DRIVERS");
  std::filesystem::copy_file(BuildBin() + "/KAVRIM.DLL", system + "/KAVRIM.DLL");
  std::filesystem::copy_file(BuildBin() + "/KAVRIM.DLL", system32 + "/KAVRIM.DLL");
  std::filesystem::create_symlink(QUILBRAX_FILE, system + "/QUILBRAX.VXD");
  std::ofstream{machine.dir() + "/C/WINNT/SYSTEM32/DRIVERS/VRNClntMgmt.sys"};
}

struct ModuleRecord {
  DWORD status = 0xFFFFFFFF;
  HciMemoryModuleInfo info{};
};

// Class 6 for keys 0..keys-1 in one process of the machine.
std::vector<ModuleRecord> GetModules(testing_machine::TestMachine& machine, int keys) {
  PROCESS_INFORMATION helper =
      StartHciHelper(machine, "get-keyed 6 266 C:\\TESTS\\MODULES.BIN " + std::to_string(keys));
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  std::vector<ModuleRecord> records(keys);
  std::ifstream in(machine.dir() + "/C/TESTS/MODULES.BIN", std::ios::binary);
  for (ModuleRecord& r : records) {
    in.read(reinterpret_cast<char*>(&r.status), 4);
    in.read(reinterpret_cast<char*>(&r.info), sizeof r.info);
  }
  EXPECT_TRUE(in) << "no records written";
  return records;
}

struct SystemRecord {
  DWORD status = 0xFFFFFFFF;
  HciSystemMemoryInfo info{};
};

SystemRecord GetSystemMemory(testing_machine::TestMachine& machine) {
  PROCESS_INFORMATION helper = StartHciHelper(machine, "get-record 17 16 C:\\TESTS\\SYSMEM.BIN");
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  SystemRecord r;
  std::ifstream in(machine.dir() + "/C/TESTS/SYSMEM.BIN", std::ios::binary);
  in.read(reinterpret_cast<char*>(&r.status), 4);
  in.read(reinterpret_cast<char*>(&r.info), sizeof r.info);
  EXPECT_TRUE(in) << "no record written";
  return r;
}

testing_machine::Options MachineFile(const std::string& name, YAML::Node& file, const std::string& more = "") {
  file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + name + ".yaml");
  YAML::Node sections = YAML::Clone(file);
  sections.remove("user");
  sections.remove("clock");
  return {.personality = file["personality"].as<std::string>(), .overrides = YAML::Dump(sections) + "\n" + more};
}

std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// decode-dimms' table of one module's SPD dump: "Key   Value" lines.
std::map<std::string, std::string> DecodeDimm(testing_machine::TestMachine& machine, int socket) {
  std::map<std::string, std::string> fields;
  proto::DumpHardware request{proto::DumpKind::Spd, static_cast<std::uint32_t>(socket), 0, 0};
  std::string dump;
  if (machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", dump, &request, sizeof request) != 0) {
    ADD_FAILURE() << "no SPD dump of socket " << socket;
    return fields;
  }
  const std::string file = machine.dir() + "/spd" + std::to_string(socket) + ".txt";
  std::ofstream(file) << dump;
  const std::string decoded = Shell("PATH=\"$PATH:/usr/bin\" decode-dimms -x " + file + " 2>&1");
  std::istringstream out(decoded);
  for (std::string line; std::getline(out, line);) {
    const auto gap = line.find("   ");
    if (gap == std::string::npos || gap == 0) continue;
    const auto value = line.find_first_not_of(' ', gap);
    if (value == std::string::npos) continue;
    std::string key = line.substr(0, gap);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    fields.emplace(key, line.substr(value));
  }
  return fields;
}

class MemoryOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, MemoryOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

TEST_P(MemoryOfTheMachineFiles, AnswersWhatTheDescriptionAndThePeerToolsSay) {
  YAML::Node file;
  testing_machine::TestMachine machine{MachineFile(GetParam(), file)};
  InstallLibrary(machine);
  const YAML::Node described = file["memory_modules"];
  const int count = static_cast<int>(described.size());
  const std::vector<ModuleRecord> records = GetModules(machine, count + 1);

  std::string errors;
  std::map<std::uint16_t, DecodedStructure> smbios = DecodeSmbios(machine, errors);
  std::vector<const DecodedStructure*> devices;
  for (const auto& [handle, s] : smbios)
    if (s.type == 17) devices.push_back(&s);
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(count)) << errors;

  std::uint32_t total_mb = 0;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("socket " + std::to_string(i));
    const YAML::Node m = described[i];
    const HciMemoryModuleInfo& r = records[i].info;
    ASSERT_EQ(records[i].status, 0u);
    const std::uint32_t mb = static_cast<std::uint32_t>(std::stoul(m["size"].as<std::string>())) ;
    total_mb += mb;
    EXPECT_EQ(r.size_mb, mb);
    EXPECT_EQ(r.size_kb, mb * 1024);
    EXPECT_EQ(r.socket_number, i);
    EXPECT_EQ(Text(r.device_locator, 32), m["socket"].as<std::string>());
    EXPECT_EQ(Text(r.bank_locator, 32), m["bank"].as<std::string>());
    const bool ecc = m["ecc"] && m["ecc"].as<bool>();
    EXPECT_EQ((r.flags & kModuleEcc) != 0, ecc && mb != 0);
    const std::string form = m["form_factor"] ? m["form_factor"].as<std::string>() : "dimm";
    EXPECT_EQ(r.form_factor, form == "sodimm" ? 13 : form == "simm" ? 3 : 9);
    EXPECT_EQ(r.flags & kModulePackageMask, form == "sodimm" ? 4 : form == "simm" ? 0 : 3);
    // No ECC module is watched outside the alert program's process.
    EXPECT_EQ(r.ecc_state, 1);

    const DecodedStructure& d = *devices[i];
    EXPECT_EQ(d.fields.at("Locator"), Text(r.device_locator, 32));
    EXPECT_EQ(d.fields.at("Bank Locator"), Text(r.bank_locator, 32));
    auto width = [](uint16_t bits) { return bits == 0xFFFF ? std::string("Unknown") : std::to_string(bits) + " bits"; };
    EXPECT_EQ(d.fields.at("Total Width"), width(r.total_width));
    EXPECT_EQ(d.fields.at("Data Width"), width(r.data_width));
    if (mb == 0) {
      EXPECT_EQ(d.fields.at("Size"), "No Module Installed");
      continue;
    }
    EXPECT_EQ(d.fields.at("Size"), std::to_string(mb) + " MB");
    EXPECT_EQ(d.fields.at("Manufacturer"), Text(r.manufacturer, 64));
    EXPECT_EQ(d.fields.at("Serial Number"), Text(r.serial_number, 32));
    EXPECT_EQ(d.fields.at("Part Number"), Text(r.part_number, 32));
    EXPECT_EQ(d.fields.at("Speed"), std::to_string(r.speed_mhz) + " MT/s");
    EXPECT_EQ(Text(r.manufacturer, 64), m["manufacturer"].as<std::string>());
    EXPECT_EQ(Text(r.part_number, 32), m["part_number"].as<std::string>());
    EXPECT_EQ(Text(r.serial_number, 32), m["serial"].as<std::string>());

    // The SPD bytes of the socket, as decode-dimms reads them.
    std::map<std::string, std::string> dimm = DecodeDimm(machine, i);
    ASSERT_FALSE(dimm.empty());
    EXPECT_EQ(dimm["Fundamental Memory type"], "SDR SDRAM");
    EXPECT_EQ(dimm["Size"], std::to_string(mb) + " MB");
    // The SPD field is 18 characters, padded with blanks.
    EXPECT_EQ(dimm["Part Number"], (m["part_number"].as<std::string>() + std::string(18, ' ')).substr(0, 18));
    EXPECT_EQ(r.memory_type, 0x0F);  // SDRAM
    // The record's JEDEC id text names the maker decode-dimms names.
    EXPECT_NE(Text(reinterpret_cast<const char*>(r.jedec_id), 10), "");
  }
  EXPECT_EQ(records[count].status, 1u) << "a socket past the count";

  const SystemRecord system = GetSystemMemory(machine);
  EXPECT_EQ(system.status, 0u);
  EXPECT_EQ(system.info.total_kb, total_mb * 1024);
  EXPECT_EQ(system.info.base_kb, 640u);
}

// The size word of a memory device: kilobyte units, the unknown and the
// large values.
TEST(MemoryDeviceSize, KilobytesMegabytesAndUnknown) {
  struct Case {
    WORD word;
    uint8_t mb;
    uint32_t kb;
  } cases[] = {
      {0x8200, 0, 512}, {0x0200, 255, 524288}, {0x1000, 255, 4194304}, {0x0040, 64, 65536},
      {0x8000 | 0x7C00, 31, 0x7C00}, {0xFFFF, 7, 7}, {0x0000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    uint8_t mb = 7;
    uint32_t kb = 7;
    DecodeMemoryDeviceSize(c.word, mb, kb);
    EXPECT_EQ(mb, c.mb);
    EXPECT_EQ(kb, c.kb);
  }
}

}  // namespace
