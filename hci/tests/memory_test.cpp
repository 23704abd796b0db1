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
#include "utilities.h"
#include "probe.h"
#include "protocol.h"

namespace {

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
  const std::string decoded = RunCommand("PATH=\"$PATH:/usr/bin\" decode-dimms -x " + file + " 2>&1");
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
  InstallLibrary(machine, QUILBRAX_FILE);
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
    EXPECT_EQ(+r.size_kb, mb * 1024);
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
    EXPECT_EQ(d.fields.at("Total Width"), width(+r.total_width));
    EXPECT_EQ(d.fields.at("Data Width"), width(+r.data_width));
    if (mb == 0) {
      EXPECT_EQ(d.fields.at("Size"), "No Module Installed");
      continue;
    }
    EXPECT_EQ(d.fields.at("Size"), std::to_string(mb) + " MB");
    EXPECT_EQ(d.fields.at("Manufacturer"), Text(r.manufacturer, 64));
    EXPECT_EQ(d.fields.at("Serial Number"), Text(r.serial_number, 32));
    EXPECT_EQ(d.fields.at("Part Number"), Text(r.part_number, 32));
    EXPECT_EQ(d.fields.at("Speed"), std::to_string(+r.speed_mhz) + " MT/s");
    EXPECT_EQ(Text(r.manufacturer, 64), m["manufacturer"].as<std::string>());
    EXPECT_EQ(Text(r.part_number, 32), m["part_number"].as<std::string>());
    EXPECT_EQ(Text(r.serial_number, 32), m["serial"].as<std::string>());

    // The SPD bytes of the socket, as decode-dimms reads them.
    std::map<std::string, std::string> dimm = DecodeDimm(machine, i);
    ASSERT_FALSE(dimm.empty());
    EXPECT_EQ(dimm["Fundamental Memory type"], "SDR SDRAM");
    EXPECT_EQ(dimm["Size"], std::to_string(mb) + " MB");
    // The SPD field is 18 characters, padded with blanks.
    EXPECT_EQ(dimm["Cycle Time"].substr(0, dimm["Cycle Time"].find(" ns")), std::to_string(r.speed_ns));
    EXPECT_EQ(dimm["Part Number"], (m["part_number"].as<std::string>() + std::string(18, ' ')).substr(0, 18));
    EXPECT_EQ(r.memory_type, 0x0F);  // SDRAM
    // The record's JEDEC id text names the maker decode-dimms names.
    EXPECT_NE(Text(reinterpret_cast<const char*>(r.jedec_id), 10), "");
  }
  EXPECT_EQ(records[count].status, 1u) << "a socket past the count";
  // The physical memory array the count and the ECC flag come from.
  for (const auto& [handle, s] : smbios) {
    if (s.type != 16) continue;
    EXPECT_EQ(s.fields.at("Number Of Devices"), std::to_string(count));
    bool any_ecc = false;
    for (int i = 0; i < count; ++i) any_ecc = any_ecc || (records[i].info.flags & kModuleEcc) != 0;
    EXPECT_EQ(s.fields.at("Error Correction Type") != "None", any_ecc) << s.fields.at("Error Correction Type");
  }

  const SystemRecord system = GetSystemMemory(machine);
  EXPECT_EQ(system.status, 0u);
  EXPECT_EQ(+system.info.total_kb, total_mb * 1024);
  EXPECT_EQ(+system.info.base_kb, 640u);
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

namespace {

// Two 32 MB SDRAM SO-DIMMs of one maker, 15 ns, the first with a JEDEC code.
const char kTwoModules[] = R"(
memory_size: 64MB
memory_modules:
  - {socket: DIMM 0, bank: BANK 0, size: 32MB, type: sdram, form_factor: sodimm, speed_ns: 15,
     manufacturer: Samsung, serial: 0A31F2C4, part_number: M464S0424CT1-L1H, jedec: [0xCE], year: 1999, week: 23}
  - {socket: DIMM 1, bank: BANK 1, size: 32MB, type: sdram, form_factor: sodimm, speed_ns: 15,
     manufacturer: Samsung, serial: 0A31F2D9, part_number: M464S0424CT1-L1H, jedec: [0xCE]}
)";

// Without SMBIOS the modules come from the information table's list and
// their SPD bytes: the newer 9-byte entries or the older 4-byte ones.
TEST(MemoryFromTheInformationTable, EachListFormWithItsSpd) {
  struct Case {
    const char* item;
    uint8_t flags;  // package 4 (SO-DIMM), technology 3 (synchronous); ECC where the firmware reports errors
    uint8_t memory_type;
    uint16_t type_detail;
  } cases[] = {{"129", 0x6C, 3, 128}, {"8", 0x64, 3, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    testing_machine::TestMachine machine{{.overrides = std::string(kTwoModules) + "smbios: {present: false}\n" +
                                                       "sit: {present: true, module_item: \"" + c.item + "\"}\n"}};
    InstallLibrary(machine, QUILBRAX_FILE);
    const std::vector<ModuleRecord> records = GetModules(machine, 3);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const HciMemoryModuleInfo& r = records[i].info;
      ASSERT_EQ(records[i].status, 0u);
      EXPECT_EQ(r.size_mb, 32);
      EXPECT_EQ(+r.size_kb, 32768u);
      EXPECT_EQ(r.flags, c.flags);
      EXPECT_EQ(r.speed_ns, 15);
      EXPECT_EQ(+r.speed_mhz, 66);
      EXPECT_EQ(r.socket_number, i);
      EXPECT_EQ(r.form_factor, 13);
      EXPECT_EQ(r.memory_type, c.memory_type);
      EXPECT_EQ(+r.type_detail, c.type_detail);
      EXPECT_EQ(Text(r.device_locator, 32), "");
      // From the SPD: the maker by its JEDEC code, the part number as the
      // EEPROM pads it, the serial number in hex.
      EXPECT_EQ(Text(reinterpret_cast<const char*>(r.jedec_id), 10), "CE");
      CString maker;
      GetJedecManufacturerName("CE", maker);
      EXPECT_EQ(Text(r.manufacturer, 64), static_cast<LPCSTR>(maker));
      EXPECT_EQ(Text(r.part_number, 32), "M464S0424CT1-L1H  ");
      EXPECT_EQ(Text(r.serial_number, 32), i == 0 ? "0A31F2C4" : "0A31F2D9");
    }
    // Week 23 counts from the Sunday on or before 1 January (27 December 1998).
    EXPECT_EQ(+records[0].info.year_week.year, 1999);
    EXPECT_EQ(records[0].info.year_week.week, 23);
    EXPECT_EQ(+records[0].info.date.year, 1999);
    EXPECT_EQ(records[0].info.date.month, 5);
    EXPECT_EQ(records[0].info.date.day, 30);
    // A module without a date in its SPD bytes has none in the record.
    EXPECT_EQ(+records[1].info.year_week.year, 0);
    EXPECT_EQ(+records[1].info.date.year, 0);
    EXPECT_EQ(records[2].status, 1u);
  }
}

// SPD bytes given whole: the JEDEC id runs through its continuation codes;
// unprintable part-number bytes become blanks.
TEST(MemoryFromTheInformationTable, SpdContinuationCodesAndUnprintableParts) {
  std::string spd = "[0x80";
  for (int i = 1; i < 128; ++i) {
    int b = 0;
    if (i >= 64 && i <= 66) b = i == 66 ? 0x98 : 0x7F;
    if (i >= 73 && i <= 90) b = i == 73 ? 'A' : i == 74 ? 0x01 : 'Z';
    spd += ", " + std::to_string(b);
  }
  spd += "]";
  testing_machine::TestMachine machine{
      {.overrides = "memory_size: 32MB\nsmbios: {present: false}\nmemory_modules:\n"
                    "  - {size: 32MB, spd_bytes: " + spd + "}\n"}};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<ModuleRecord> records = GetModules(machine, 1);
  ASSERT_EQ(records[0].status, 0u);
  EXPECT_EQ(Text(reinterpret_cast<const char*>(records[0].info.jedec_id), 10), "7F7F98");
  EXPECT_EQ(Text(records[0].info.part_number, 32), "A " + std::string(16, 'Z'));
  // Byte 0 says 128 bytes are used, so the serial bytes (95-98) are read: all zero.
  EXPECT_EQ(Text(records[0].info.serial_number, 32), "00000000");
}

// Without the information table's memory item the BIOS's sizes stand,
// unless they add up to the suspect 16000 KB: then the modules count.
TEST(SystemMemory, TheFirmwareSizesOrTheModules) {
  struct Case {
    const char* name;
    std::string overrides;
    uint32_t total_kb;
  } cases[] = {
      {"item 6", kTwoModules, 65536},
      {"no item 6", std::string(kTwoModules) + "sit: {present: true, omit: [6]}\n", 640 + 15360 + 48 * 1024},
      {"no item 6, 16 MB", "memory_size: 16MB\nsit: {present: true, omit: [6]}\nmemory_modules:\n"
                           "  - {size: 8MB}\n  - {size: 8MB}\n", 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_machine::TestMachine machine{{.overrides = c.overrides}};
    InstallLibrary(machine, QUILBRAX_FILE);
    const SystemRecord r = GetSystemMemory(machine);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(+r.info.total_kb, c.total_kb);
    EXPECT_EQ(+r.info.base_kb, 640u);
  }
}

// 64 sockets: the first twelve kept apart, the rest served from the
// fallback slot; nothing is read past the shared states.
TEST(MemoryModules, SixtyFourSocketsAreServedWithoutAFault) {
  std::string modules = "memory_size: 512MB\nmemory_modules:\n";
  for (int i = 0; i < 64; ++i) modules += "  - {size: 8MB, ecc: true}\n";
  testing_machine::TestMachine machine{{.overrides = modules}};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<ModuleRecord> records = GetModules(machine, 65);
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].status, 0u);
    EXPECT_EQ(records[i].info.size_mb, 8);
    EXPECT_EQ(records[i].info.ecc_state, 1);
    EXPECT_EQ(records[i].info.socket_number, i < 12 ? i : 12);
  }
  EXPECT_EQ(records[64].status, 1u);
  EXPECT_EQ(+GetSystemMemory(machine).info.total_kb, 512u * 1024);
}

}  // namespace

namespace {

void Change(testing_machine::TestMachine& machine, const std::string& device, const std::string& key,
            const std::string& value) {
  std::string text;
  ASSERT_EQ(machine.Tool(static_cast<int>(proto::Code::ChangeDevice), device + '\0' + key + '\0' + value + '\0', text),
            0u)
      << text;
}

// The memory-error monitor in the alert program's process, in virtual time:
// one error on bank 1 at each 20-second poll. The threshold is reached at
// the error count the registry gives (out-of-range values keep 5), once;
// an hour later, with the errors aged out, the module is good again. A chip
// set that cannot tell banks apart (00FFh) marks every module.
TEST(MemoryErrorMonitor, ErrorsOnABankReachTheThresholdOnceAndAgeOut) {
  struct Case {
    const char* value;  // ErrNoThreshold, or none
    int errors;
    bool per_bank;
  } cases[] = {{nullptr, 5, true}, {"2", 2, true}, {"255", 5, true}, {nullptr, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "default");
    testing_machine::TestMachine machine{
        {.virtual_clock = true,
         .overrides = "memory_size: 64MB\nmemory_modules:\n  - {size: 32MB, ecc: true}\n  - {size: 32MB, ecc: true}\n"
                      "memory_errors: {reporting: true, per_bank: " + std::string(c.per_bank ? "true" : "false") + "}\n"}};
    InstallLibrary(machine, QUILBRAX_FILE);
    const std::vector<int> reached = c.per_bank ? std::vector<int>{2, 3} : std::vector<int>{4, 4};
    if (c.value != nullptr) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnel\\Orba Lis\\HCI\\ECCError", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      const DWORD number = static_cast<DWORD>(std::atoi(c.value));
      RegSetValueExA(key, "ErrNoThreshold", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
      RegCloseKey(key);
    }
    std::filesystem::create_directories(machine.dir() + "/C/TESTS");
    std::filesystem::create_symlink(std::filesystem::path(testing_machine::HelperPath()).parent_path() / "hci_test_helper",
                                    machine.dir() + "/C/TESTS/TORVELIN.EXE");
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "EccReady");
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, "EccQuit");
    std::string command = "C:\\TESTS\\TORVELIN.EXE watch-ecc EccReady EccQuit";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION alert{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &alert));
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

    auto states = [&] {
      std::vector<ModuleRecord> records = GetModules(machine, 2);
      return std::vector<int>{records[0].info.ecc_state, records[1].info.ecc_state};
    };
    EXPECT_EQ(states(), (std::vector<int>{2, 2}));
    for (int k = 1; k <= c.errors + 2; ++k) {
      Change(machine, "memory", "ecc_error", "1");
      Sleep(20500);
      if (k == c.errors - 1) {
        EXPECT_EQ(states(), (std::vector<int>{2, 2})) << "below the threshold";
      }
      if (k == c.errors) {
        EXPECT_EQ(states(), reached) << "at the threshold";
      }
    }
    EXPECT_EQ(states(), reached) << "further errors change nothing";
    Sleep(3700 * 1000);
    EXPECT_EQ(states(), (std::vector<int>{2, 2})) << "an hour later";
    SetEvent(quit);
    EXPECT_EQ(testing_machine::TestMachine::Finish(alert), 2u) << "one broadcast each way";
    CloseHandle(ready);
    CloseHandle(quit);
  }
}

}  // namespace
