// The system board (class 16): through the loaded library on the machine
// files, where it answers what each description says, and the board object
// itself over fixtures that take its sources away one by one.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "firmware_machine.h"
#include "fixture.h"
#include "probe.h"
#include "sys_board.h"

namespace {


// A record as a test sees it: the status, then the 233 bytes.
struct Record {
  DWORD status = 0xFFFFFFFF;
  HciSystemBoardInfo info{};
};

// Class 16 of KAVRIM.DLL, loaded by a process of its own on the machine.
Record GetThroughLibrary(testing_machine::TestMachine& machine) {
  InstallLibrary(machine, QUILBRAX_FILE);
  PROCESS_INFORMATION helper = StartHciHelper(machine, "get-record 16 233 C:\\TESTS\\RECORD.BIN");
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  Record record;
  std::ifstream in(machine.dir() + "/C/TESTS/RECORD.BIN", std::ios::binary);
  in.read(reinterpret_cast<char*>(&record.status), 4);
  in.read(reinterpret_cast<char*>(&record.info), sizeof record.info);
  EXPECT_TRUE(in) << "no record written";
  return record;
}

unsigned Number(const YAML::Node& node) { return static_cast<unsigned>(std::stoul(node.as<std::string>(), nullptr, 0)); }

class SystemBoardOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, SystemBoardOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

TEST_P(SystemBoardOfTheMachineFiles, AnswersWhatTheDescriptionSays) {
  YAML::Node file;
  testing_machine::TestMachine machine{MachineFile(GetParam(), file)};
  const Record r = GetThroughLibrary(machine);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(+r.info.model_code, Number(file["bios"]["model_code"]));
  EXPECT_EQ(+r.info.system_id, Number(file["bios"]["system_id"]));
  EXPECT_EQ(+r.info.board_revision, Number(file["bios"]["board_revision"]));
  unsigned item7_byte0 = 0;
  for (const auto& item : file["sit"]["items"])
    if (item["type"].as<int>() == 7) item7_byte0 = std::stoul(item["data"].as<std::string>().substr(0, 2), nullptr, 16);
  EXPECT_EQ(+r.info.table_flag, (item7_byte0 & 0x04) ? 1u : 0u);
  EXPECT_EQ(std::string(r.info.rom_date, 9), file["bios"]["date"].as<std::string>() + '\0');
  EXPECT_STREQ(r.info.model_name, file["system"]["model"].as<std::string>().c_str());
  EXPECT_STREQ(r.info.revision_text, file["board"]["version"].as<std::string>().c_str());
  EXPECT_EQ(std::string(r.info.maker, strnlen(r.info.maker, sizeof r.info.maker)),
            file["system"]["maker"].as<std::string>());
}

// The board object of this process over one machine: forgotten with the
// driver the fixture sets, so each machine is identified anew.
HciSystemBoardInfo Fill(HciStatus expected = HCI_SUCCESS) {
  HciSystemBoardInfo info;
  std::memset(&info, 0xA5, sizeof info);
  HciRecordWindow window{reinterpret_cast<uint8_t*>(&info), 0, sizeof info};
  EXPECT_EQ(SysBoard().FillRecord(window), expected);
  return info;
}

class SystemBoard : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Platforms, SystemBoard, ::testing::Values("windows98", "nt4"));

TEST_P(SystemBoard, EachSourceInTurn) {
  struct Case {
    const char* name;
    std::vector<FixtureKey> keys;
    const char* model;
    const char* maker;
    const char* revision;
    WORD system_id;
    const char* rom_date;
  } const cases[] = {
      {"every source", {}, "Lumora 7100", "Varnel", "2C", 0x0850, "03/15/99"},
      // Information table item 16, the revision from the byte, the date at FFFF5h.
      {"no SMBIOS", {{"smbios", "present", "false"}}, "Lumora 7100", "", "2C", 0x0850, "03/15/99"},
      {"damaged checksum", {{"smbios", "damaged_checksum", "true"}}, "Lumora 7100", "", "2C", 0x0850, "03/15/99"},
      // The model text that INT 15h E830h points at.
      {"no SMBIOS and no item 16",
       {{"smbios", "present", "false"}, {"sit", "omit", "[16]"}},
       "Lumora 7100", "", "2C", 0x0850, "03/15/99"},
      // The board's structure runs past the table: the revision from the byte.
      {"a structure past the table", {{"smbios", "table_ends_in", "2"}}, "Lumora 7100", "Varnel", "2C", 0x0850,
       "03/15/99"},
      // Every string empty: a date read as empty still counts as read.
      {"strings missing", {{"smbios", "strings_missing", "true"}}, "", "", "2C", 0x0850, ""},
      // A release date with a four-digit year: its first six and last two characters.
      {"a four-digit year", {{"smbios", "bios_date", "\"06/15/1998\""}}, "Lumora 7100", "Varnel", "2C", 0x0850,
       "06/15/98"},
      // Before SMBIOS 2.1 the date comes from FFFF5h.
      {"SMBIOS 2.0", {{"smbios", "version", "\"2.0\""}}, "Lumora 7100", "Varnel", "2C", 0x0850, "03/15/99"},
      // No id from the BIOS: the maker's board names it.
      {"system id 2FFh",
       {{"bios", "system_id", "0x2FF"}, {"board", "product", "0A1CH"}},
       "Lumora 7100", "Varnel", "2C", 0x0A1C, "03/15/99"},
      {"system id 2FFh, another maker",
       {{"bios", "system_id", "0x2FF"}, {"board", "product", "0A1CH"}, {"system", "maker", "Other"}},
       "Lumora 7100", "Other", "2C", 0, "03/15/99"},
      {"system id 2FFh, five digits",
       {{"bios", "system_id", "0x2FF"}, {"board", "product", "10A1CH"}}, "Lumora 7100", "Varnel", "2C", 0,
       "03/15/99"},
      // The revision text from the byte: 43h is 2C, 22h 5B.
      {"revision byte 22h",
       {{"bios", "board_revision", "0x22"}, {"board", "version", "\"\""}},
       "Lumora 7100", "Varnel", "5B", 0x0850, "03/15/99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware f(GetParam(), Fixture(c.keys));
    HciSystemBoardInfo info = Fill();
    EXPECT_STREQ(info.model_name, c.model);
    EXPECT_EQ(std::string(info.maker, strnlen(info.maker, sizeof info.maker)), c.maker);
    EXPECT_STREQ(info.revision_text, c.revision);
    EXPECT_EQ(+info.system_id, c.system_id);
    EXPECT_STREQ(info.rom_date, c.rom_date);
    EXPECT_EQ(+info.model_code, 0x1C);
  }
}

TEST_P(SystemBoard, WithoutAnySourceTheDefaults) {
  Firmware f(GetParam(), Fixture({{"bios", "model_code", "0"}}));
  HciSystemBoardInfo info = Fill();
  EXPECT_EQ(+info.model_code, '~');
  SetMainDriver(INVALID_HANDLE_VALUE);  // no firmware at all
  info = Fill();
  EXPECT_EQ(+info.model_code, '~');
  EXPECT_EQ(+info.system_id, 0);
  EXPECT_EQ(+info.board_revision, 0);
  EXPECT_EQ(+info.table_flag, 0u);
  EXPECT_STREQ(info.model_name, "Varnel Personal Computer");
  EXPECT_STREQ(info.revision_text, "1?");
  EXPECT_EQ(info.maker[0], 0);
  // No valid date: the field is empty, not the caller's old bytes.
  for (char ch : info.rom_date) EXPECT_EQ(ch, 0);
}

TEST_P(SystemBoard, RecordRanges) {
  Firmware f(GetParam());
  struct Case {
    uint32_t offset, length;
    HciStatus status;
  } const cases[] = {{8, 9, HCI_SUCCESS}, {2, 2, HCI_ERROR_INVALID_REQUEST}, {0, 3, HCI_SUCCESS},
                     {145, 88, HCI_SUCCESS}, {153, 79, HCI_ERROR_INVALID_REQUEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.length));
    uint8_t buffer[233];
    std::memset(buffer, 0xA5, sizeof buffer);
    HciRecordWindow window{buffer, c.offset, c.length};
    EXPECT_EQ(SysBoard().FillRecord(window), c.status);
    if (c.offset == 8) {
      EXPECT_STREQ(reinterpret_cast<char*>(buffer), "03/15/99");
    }
  }
}

TEST_P(SystemBoard, TheRomDateGatesTheBiosEntry) {
  struct Case {
    const char* date;
    int compared;  // with 06/01/1997
  } const cases[] = {{"05/30/97", 1}, {"06/01/97", 0}, {"06/02/97", -1}, {"03/15/99", -1}, {"12/31/79", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    Firmware f(GetParam(), Fixture({{"bios", "date", std::string("\"") + c.date + "\""}}));
    EXPECT_EQ(SysBoard().CompareRomDate("06/01/1997"), c.compared);
    char date[9] = {};
    EXPECT_EQ(SysBoard().GetRomDate(date), 1);
    EXPECT_STREQ(date, c.date);
    if (f.nt()) {
      quilbrax::Bios32CallBlock in{}, out{};
      in.eax = 0xE800;
      EXPECT_EQ(CallBios32Nt(&in, &out) != FALSE, c.compared != 1);
    }
  }
}

}  // namespace
