// The security settings (class 14) and the last cover removal (class 27):
// through the loaded library on the machine files, checked against what
// dmidecode reads from the same SMBIOS table, and the security object itself
// over fixtures for the request ranges, the sets and the cover's sources.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmos.h"
#include "firmware_machine.h"
#include "fixture.h"
#include "probe.h"
#include "protocol.h"
#include "security.h"

namespace {

// A machine file's machine with the library on it.
testing_machine::Options MachineFileOptions(const std::string& name) {
  YAML::Node file;
  return MachineFile(name, file);
}

template <class Record>
struct Answer {
  DWORD status = 0xFFFFFFFF;
  Record record{};
};

template <class Record>
Answer<Record> GetThroughLibrary(testing_machine::TestMachine& machine, int class_number) {
  PROCESS_INFORMATION helper = StartHciHelper(
      machine, "get-record " + std::to_string(class_number) + " " + std::to_string(sizeof(Record)) +
                   " C:\\TESTS\\RECORD.BIN");
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  Answer<Record> answer;
  std::ifstream in(machine.dir() + "/C/TESTS/RECORD.BIN", std::ios::binary);
  in.read(reinterpret_cast<char*>(&answer.status), 4);
  in.read(reinterpret_cast<char*>(&answer.record), sizeof answer.record);
  EXPECT_TRUE(in) << "no record written";
  return answer;
}

// A set of the asset tag through the library; the request's status.
DWORD SetTagThroughLibrary(testing_machine::TestMachine& machine, const std::string& tag) {
  PROCESS_INFORMATION helper = StartHciHelper(machine, "set-text 14 0 " + tag);
  return testing_machine::TestMachine::Finish(helper);
}

std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

std::string Trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

const DecodedStructure* OfType(const std::map<std::uint16_t, DecodedStructure>& decoded, int type) {
  for (const auto& [handle, structure] : decoded)
    if (structure.type == type) return &structure;
  return nullptr;
}

// dmidecode's chassis type names and the kinds they are.
BYTE KindOfDecodedType(const std::string& type) {
  if (type == "Desktop" || type == "Low Profile Desktop" || type == "Other" || type == "Unknown") return 4;
  if (type == "Pizza Box" || type == "Space-saving") return 8;
  if (type == "Mini Tower") return 6;
  if (type == "Tower") return 5;
  if (type == "Portable" || type == "Laptop" || type == "Notebook" || type == "Sub Notebook") return 2;
  if (type == "Lunch Box") return 1;
  if (type == "Rack Mount Chassis") return 7;
  return 0;
}

std::string UuidHex(const std::string& decoded) {
  std::string hex;
  for (char ch : decoded)
    if (ch != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return hex;
}

class SecurityOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, SecurityOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

TEST_P(SecurityOfTheMachineFiles, AgreesWithDmidecode) {
  testing_machine::TestMachine machine{MachineFileOptions(GetParam())};
  InstallLibrary(machine, QUILBRAX_FILE);
  std::string errors;
  const auto decoded = DecodeSmbios(machine, errors);
  const DecodedStructure* system = OfType(decoded, 1);
  const DecodedStructure* chassis = OfType(decoded, 3);
  ASSERT_TRUE(system != nullptr && chassis != nullptr) << errors;

  const auto r = GetThroughLibrary<HciSecurityInfo>(machine, 14);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(Text(r.record.asset_tag, sizeof r.record.asset_tag), Trimmed(chassis->fields.at("Asset Tag")));
  const std::string serial = system->fields.at("Serial Number");
  EXPECT_EQ(Text(r.record.serial_number_long, sizeof r.record.serial_number_long), serial);
  EXPECT_EQ(Text(r.record.serial_number, sizeof r.record.serial_number), serial.substr(0, 17));
  EXPECT_EQ(Text(r.record.uuid, sizeof r.record.uuid), UuidHex(system->fields.at("UUID")));
  EXPECT_EQ(+r.record.chassis_kind, KindOfDecodedType(chassis->fields.at("Type")));
  // Every state the machine's source covers was determined.
  EXPECT_NE(+r.record.state_a, 0);
  EXPECT_NE(+r.record.removable_media_write, 0);
  EXPECT_NE(+r.record.cover_lock, 0);
}

TEST_P(SecurityOfTheMachineFiles, TheCoverRemovalAsTheFirmwareKeepsIt) {
  testing_machine::TestMachine machine{MachineFileOptions(GetParam())};
  InstallLibrary(machine, QUILBRAX_FILE);
  auto r = GetThroughLibrary<HciHoodRemovedTime>(machine, 27);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(+r.record.year, 1980);  // never removed: the stamp is 0
  ASSERT_EQ(machine.ChangeDevice("cover", "open", "true"), "");
  r = GetThroughLibrary<HciHoodRemovedTime>(machine, 27);
  EXPECT_EQ(r.status, 0u);
  EXPECT_GE(+r.record.year, 1999);
  EXPECT_EQ(r.record.flags & 0x03, 0x03);  // off now, and a removal recorded
}

// An asset tag set through the library reads back, also after the machine
// was stopped and started again.
class AssetTag : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Platforms, AssetTag, ::testing::Values("default", "nt"));

TEST_P(AssetTag, ReadsBackAfterARestart) {
  testing_machine::TestMachine machine{MachineFileOptions(GetParam())};
  InstallLibrary(machine, QUILBRAX_FILE);
  ASSERT_EQ(SetTagThroughLibrary(machine, "DESK-4711"), 0u);
  EXPECT_STREQ(GetThroughLibrary<HciSecurityInfo>(machine, 14).record.asset_tag, "DESK-4711");
  std::string errors;
  EXPECT_EQ(Trimmed(OfType(DecodeSmbios(machine, errors), 3)->fields.at("Asset Tag")), "DESK-4711") << errors;
  machine.Restart();
  EXPECT_STREQ(GetThroughLibrary<HciSecurityInfo>(machine, 14).record.asset_tag, "DESK-4711");
}

// On NT only administrators write through the maker's driver: a user's set
// is refused and the tag stays.
TEST(AssetTagOfAUser, IsNotSetOnNt) {
  testing_machine::Options options = MachineFileOptions("nt");
  options.user_is_admin = false;
  testing_machine::TestMachine machine{options};
  InstallLibrary(machine, QUILBRAX_FILE);
  EXPECT_EQ(SetTagThroughLibrary(machine, "DESK-4711"), 7u);
  std::string errors;
  EXPECT_EQ(Trimmed(OfType(DecodeSmbios(machine, errors), 3)->fields.at("Asset Tag")), "LUM-004711") << errors;
}

// ---- the security object of this process over fixtures -------------------------

class Security : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { CSecurity::s_clock = [] { return s_now; }; }
  void TearDown() override { s_now = 1000; }
  static DWORD s_now;
};
DWORD Security::s_now = 1000;

INSTANTIATE_TEST_SUITE_P(Platforms, Security, ::testing::Values("windows98", "nt4"));

HciStatus Fill(CSecurity& security, uint8_t* record, uint32_t offset, uint32_t length) {
  HciRecordWindow window{record + offset, offset, length};
  return security.FillRecord(window);
}

TEST_P(Security, TheRangesThatRefresh) {
  Firmware f(GetParam());
  CSecurity security;
  uint8_t record[249];
  // The asset tag alone does not refresh: no state is determined.
  std::memset(record, 0xA5, sizeof record);
  EXPECT_EQ(Fill(security, record, 0, 17), HCI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(record), "LUM-004711");
  EXPECT_EQ(Fill(security, record, 17, 1), HCI_SUCCESS);
  EXPECT_NE(record[17], 0);  // now refreshed
  struct Case {
    uint32_t offset, length;
    HciStatus status;
  } const cases[] = {{0, 18, HCI_SUCCESS},  {27, 17, HCI_SUCCESS}, {28, 4, HCI_ERROR_INVALID_REQUEST},
                     {44, 1, HCI_SUCCESS},  {0, 30, HCI_ERROR_INVALID_REQUEST}, {129, 120, HCI_SUCCESS},
                     {48, 80, HCI_ERROR_INVALID_REQUEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.length));
    std::memset(record, 0xA5, sizeof record);
    EXPECT_EQ(Fill(security, record, c.offset, c.length), c.status);
  }
  std::memset(record, 0xA5, sizeof record);
  ASSERT_EQ(Fill(security, record, 27, 17), HCI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 27), 12), "8J29CPX40012");
  EXPECT_EQ(record[27 + 12], 0);
  ASSERT_EQ(Fill(security, record, 44, 1), HCI_SUCCESS);
  EXPECT_EQ(record[44], kChassisPortable);
}

// The states are read again only after their minute.
TEST_P(Security, TheStatesAreKeptForAMinute) {
  Firmware f(GetParam());
  CSecurity security;
  uint8_t record[249];
  ASSERT_EQ(Fill(security, record, 25, 1), HCI_SUCCESS);
  EXPECT_EQ(record[25], kFeatureEnabled);  // removable media write: a diskette drive in CMOS 10h
  ASSERT_EQ(f.machine().ChangeDevice("cmos", "standard.16", "0"), "");
  s_now += 59;
  ASSERT_EQ(Fill(security, record, 25, 1), HCI_SUCCESS);
  EXPECT_EQ(record[25], kFeatureEnabled);
  s_now += 1;
  ASSERT_EQ(Fill(security, record, 25, 1), HCI_SUCCESS);
  EXPECT_EQ(record[25], kFeatureDisabled);
}

TEST_P(Security, TheStatesOfEachSource) {
  const std::string setup =
      "setup:\n"
      "  - {name: Removable Media Boot, value: Disable, choices: [Disable, Enable]}\n"
      "  - {name: Removable Media Write, value: Enable, choices: [Disable, Enable]}\n"
      "  - {name: Serial Port A, value: Device available, choices: [Disabled, Device available]}\n"
      "  - {name: Serial Port B, value: Disabled, choices: [Disabled, Device available]}\n"
      "  - {name: Primary IDE Controller, value: ENABLE, choices: [Disable, ENABLE]}\n"
      "  - {name: Cover Lock, value: Lock, choices: [Unlock, Lock]}\n"
      "  - {name: Network Server Mode, value: Enable, choices: [Disable, Enable]}\n";
  struct Case {
    const char* name;
    std::string overrides;
    // Record bytes 17-26: A, server mode, B, C, removable boot, serial A and
    // B, parallel, removable write, primary IDE; then the cover lock.
    uint8_t states[10];
    uint8_t cover_lock;
  } const cases[] = {
      // Item 5 asks the protection service (E842h: A, B, C), CMOS for the rest;
      // without the library's objects the ports stay as they were and the
      // drive is missing.
      {"protection service", "", {2, 0, 1, 2, 1, 0, 0, 2, 1, 2}, 2},
      // Without the service: CMOS 13h bits 0-3 and 2Ch bit 5.
      {"CMOS",
       Fixture({{"sit", "items", "[{type: 5, data: \"1f 1a 00\"}]"}, {"cmos", "standard", "{0x13: 0x05, 0x2C: 0x20}"}}),
       {1, 2, 1, 1, 1, 0, 0, 2, 1, 2}, 0},  // no item 7 in this table: no lock read
      // The portable line: item 22's sub-item 1 (d1 5Dh, d2 01h).
      {"item 22", Fixture({{"system", "model", "\"VARNEL LUM 5100\""}}), {1, 0, 0, 0, 1, 1, 2, 1, 2, 1}, 2},
      // No item 5: the setup records (a desktop's ROM keeps them), by name,
      // any case; the parallel port has no record and reads as disabled;
      // item 7 still gives the lock.
      {"setup records", Fixture({{"sit", "omit", "[5]"}, {"chassis", "type", "mini_tower"}}) + setup,
       {0, 1, 0, 0, 2, 1, 2, 2, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware f(GetParam(), c.overrides);
    CSecurity security;
    uint8_t record[249];
    std::memset(record, 0xA5, sizeof record);
    ASSERT_EQ(Fill(security, record, 17, 30), HCI_SUCCESS);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(+record[17 + i], +c.states[i]) << "byte " << 17 + i;
    EXPECT_EQ(+record[46], +c.cover_lock);
  }
}

TEST_P(Security, TheRefusedSets) {
  Firmware f(GetParam());
  CSecurity security;
  struct Case {
    const char* name;
    uint32_t offset;
    std::string text;
    HciStatus status;
  } const cases[] = {
      {"17 characters", 0, "ABCDEFGHIJKLMNOPQ", HCI_ERROR_NOT_SUPPORTED},
      {"20 characters", 0, "ABCDEFGHIJKLMNOPQRST", HCI_ERROR_NOT_SUPPORTED},
      {"aimed at the serial number", 27, "ABC", HCI_ERROR_INVALID_REQUEST},
  };
  CmosAccess cmos;
  const int length_before = cmos.ReadExtended(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer(249, '\0');
    std::memcpy(buffer.data() + c.offset, c.text.data(), c.text.size());
    HciRecordWindow window{reinterpret_cast<uint8_t*>(buffer.data()) + c.offset, c.offset,
                           static_cast<uint32_t>(c.text.size() + 1)};
    EXPECT_EQ(security.SetRecord(window), c.status);
    EXPECT_EQ(cmos.ReadExtended(31), length_before);
  }
}

TEST_P(Security, ASetWritesTheTagAndItsChecksum) {
  Firmware f(GetParam());
  CSecurity security;
  char text[] = "ABC";
  HciRecordWindow window{reinterpret_cast<uint8_t*>(text), 0, sizeof text};
  ASSERT_EQ(security.SetRecord(window), HCI_SUCCESS);
  CmosAccess cmos;
  EXPECT_EQ(cmos.ReadExtended(31), 3);
  EXPECT_EQ(cmos.ReadExtended(32), 'A');
  EXPECT_EQ(cmos.ReadExtended(34), 'C');
  int sum = 0;
  for (int i = 0x10; i <= 0x5D; ++i) sum += cmos.ReadExtended(i);
  EXPECT_EQ(cmos.ReadExtended(0x5E) << 8 | cmos.ReadExtended(0x5F), sum & 0xFFFF);
  uint8_t record[249];
  ASSERT_EQ(Fill(security, record, 0, 17), HCI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(record), "ABC");
}

TEST_P(Security, TheUuidOfSixteenFFhIsEmpty) {
  Firmware f(GetParam(), Fixture({{"system", "uuid", "ffffffff-ffff-ffff-ffff-ffffffffffff"}}));
  CSecurity security;
  EXPECT_EQ(security.GetUuidText(), "");
}

TEST_P(Security, TheChassisKinds) {
  struct Case {
    const char* type;
    BYTE kind;
  } const cases[] = {{"notebook", 2}, {"mini_tower", 6}, {"tower", 5}, {"desktop", 4}, {"portable", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Firmware f(GetParam(), Fixture({{"chassis", "type", c.type}}));
    CSecurity security;
    EXPECT_EQ(security.GetChassisType(), c.kind);
  }
  // Without SMBIOS: item 7's data byte 2.
  Firmware f(GetParam(), Fixture({{"smbios", "present", "false"}}));
  CSecurity security;
  EXPECT_EQ(security.GetChassisType(), 2);
}

HciStatus Hood(uint8_t* record, uint32_t offset, uint32_t length) {
  HciRecordWindow window{record + offset, offset, length};
  return HciGetHoodRemovedTime(window, nullptr);
}

TEST_P(Security, TheCoverRemovalRanges) {
  // Removed at 1999-03-20 10:30:40: year 19, month 3, day 20, hour 10, minute 30, 20 two-second steps.
  const DWORD stamp = 19u << 25 | 3u << 21 | 20u << 16 | 10u << 11 | 30u << 5 | 20u;
  Firmware f(GetParam(), Fixture({{"cover", "removed_stamp", std::to_string(stamp)}}));
  struct Case {
    uint32_t offset, length;
    HciStatus status;
  } const cases[] = {{0, 7, HCI_SUCCESS}, {0, 8, HCI_SUCCESS}, {7, 1, HCI_SUCCESS}, {3, 1, HCI_ERROR_INVALID_REQUEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.length));
    uint8_t record[8];
    std::memset(record, 0xA5, sizeof record);
    EXPECT_EQ(Hood(record, c.offset, c.length), c.status);
    if (c.offset == 0) {
      HciHoodRemovedTime time;
      std::memcpy(&time, record, sizeof time);
      EXPECT_EQ(+time.year, 1999);
      EXPECT_EQ(+time.month, 3);
      EXPECT_EQ(+time.day, 20);
      EXPECT_EQ(+time.hour, 10);
      EXPECT_EQ(+time.minute, 30);
      EXPECT_EQ(+time.second, 40);
      EXPECT_EQ(record[7], c.length == 8 ? 0x02 : 0xA5);
    }
  }
}

TEST_P(Security, TheCoverRemovalOfEachSource) {
  struct Case {
    const char* name;
    std::vector<FixtureKey> keys;
    HciStatus status;
  } const cases[] = {
      {"the maker's SMBIOS structure", {}, HCI_SUCCESS},
      // Another maker: the information table's item 19.
      {"item 19", {{"system", "maker", "Other"}}, HCI_SUCCESS},
      {"no SMBIOS", {{"smbios", "present", "false"}}, HCI_SUCCESS},
      // Neither item 19 nor BIOS item 22: nothing to tell.
      {"nothing",
       {{"system", "maker", "Other"}, {"sit", "omit", "[19]"}, {"bios", "items", "{21: 1}"}},
       HCI_ERROR_NOT_PRESENT},
      {"no sensor", {{"cover", "sensor", "false"}}, HCI_ERROR_NOT_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware f(GetParam(), Fixture(c.keys));
    uint8_t record[8];
    std::memset(record, 0xA5, sizeof record);
    EXPECT_EQ(Hood(record, 0, 8), c.status);
    if (c.status == HCI_ERROR_NOT_PRESENT && std::string(c.name) == "nothing") {
      for (uint8_t b : record) EXPECT_EQ(b, 0xA5);
    }
  }
}

}  // namespace
