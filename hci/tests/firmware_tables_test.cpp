// The information table and SMBIOS readers: their walkers over bytes in
// hand, then the copies read from the simulated firmware through the main
// driver on Windows 98 and NT, the default machine and its damaged-table
// fixtures, and the structures set beside dmidecode's decoding.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "firmware_machine.h"
#include "fixture.h"
#include "sit_table.h"
#include "smbios_table.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- the information table's walkers ---------------------------------------

TEST(SitWalker, ItemsAreFoundOnlyInsideTheList) {
  struct Case {
    const char* name;
    Bytes list;
    BYTE type;
    bool found;
    Bytes data;
  } const cases[] = {
      {"first item ends the list", {0, 5, 6, 2, 1, 2}, 6, false, {}},
      {"second item", {5, 1, 0xAA, 6, 2, 0x6E, 0x01, 0}, 6, true, {0x6E, 0x01}},
      {"first of two of a type", {6, 1, 1, 6, 1, 2, 0}, 6, true, {1}},
      {"absent type", {5, 1, 0xAA, 0}, 6, false, {}},
      {"data past the list", {5, 1, 0xAA, 6, 9, 1, 2}, 6, false, {}},
      {"an item that runs past hides what follows", {5, 9, 0xAA, 6, 1, 1}, 6, false, {}},
      {"header cut", {5, 1, 0xAA, 6}, 6, false, {}},
      {"no ending item, item inside", {6, 1, 7}, 6, true, {7}},
      {"empty list", {}, 6, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sit::Item item = sit::FindItem(c.list, c.type);
    EXPECT_EQ(item.found, c.found);
    EXPECT_EQ(Bytes(item.data.begin(), item.data.end()), c.data);
  }
}

TEST(SitWalker, TheLoadWalkEndsAtTheEndingItemOrFails) {
  Bytes memory(64, 0x11);  // no zero type byte anywhere: a table without its end
  auto reader = [&](DWORD at, BYTE header[2]) {
    if (at + 2 > memory.size()) return false;
    std::memcpy(header, memory.data() + at, 2);
    return true;
  };
  EXPECT_EQ(sit::MeasureItems(0, 64, reader), 0u);  // stops at the limit
  memory[0] = 0;
  EXPECT_EQ(sit::MeasureItems(0, 64, reader), 1u);  // a first item of type 0: one byte
  memory = {5, 1, 0xAA, 6, 2, 1, 2, 0, 0};
  EXPECT_EQ(sit::MeasureItems(0, 9, reader), 8u);
  EXPECT_EQ(sit::MeasureItems(0, 7, reader), 0u);  // the end lies past the limit
  EXPECT_EQ(sit::MeasureItems(0, 200, [](DWORD, BYTE*) { return false; }), 0u);
}

TEST(SitWalker, ANestedListIsReadNoFurtherThanItsSize) {
  const BYTE list[] = {1, 2, 0x5D, 0x01, 2, 4, 1, 2, 3, 4};  // no ending item
  BYTE data[8] = {};
  BYTE length = sizeof data;
  EXPECT_EQ(CSitTable::GetItemFromCopy(list, sizeof list, 1, data, &length), 1);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(data[1], 0x01);
  length = sizeof data;
  EXPECT_EQ(CSitTable::GetItemFromCopy(list, sizeof list - 1, 2, data, &length), 0);
  EXPECT_EQ(length, 0);
}

// ---- the SMBIOS walkers ------------------------------------------------------

// An entry point for a table of `length` bytes and `count` structures of at
// most `max` bytes, with both checksums right.
Bytes EntryPoint(WORD length, WORD count, WORD max, BYTE entry_length = 0x1F) {
  Bytes e(std::max<int>(entry_length, 31), 0);
  std::memcpy(e.data(), "_SM_", 4);
  e[5] = entry_length, e[6] = 2, e[7] = 3, e[8] = static_cast<BYTE>(max), e[9] = static_cast<BYTE>(max >> 8);
  std::memcpy(e.data() + 16, "_DMI_", 5);
  e[22] = static_cast<BYTE>(length), e[23] = static_cast<BYTE>(length >> 8);
  e[24] = 0x00, e[25] = 0x00, e[26] = 0x10, e[27] = 0x00;
  e[28] = static_cast<BYTE>(count), e[29] = static_cast<BYTE>(count >> 8);
  e[21] = static_cast<BYTE>(-std::accumulate(e.begin() + 16, e.begin() + 31, 0));
  e[4] = static_cast<BYTE>(-std::accumulate(e.begin(), e.begin() + std::max<int>(entry_length, 31), 0));
  return e;
}

TEST(SmbiosWalker, EntryPointsAcceptedAndRefused) {
  smbios::EntryPoint entry;
  Bytes good = EntryPoint(0x200, 20, 0x40);
  ASSERT_TRUE(smbios::ValidateEntryPoint(good, entry));
  EXPECT_EQ(entry.table_length, 0x200);
  EXPECT_EQ(entry.table_address, 0x100000u);
  EXPECT_EQ(entry.structures, 20);
  // Length 1Eh is taken as 31 bytes that sum to 0.
  Bytes thirty = EntryPoint(0x200, 20, 0x40, 0x1E);
  EXPECT_EQ(smbios::EntryPointLength(thirty), 31u);
  EXPECT_TRUE(smbios::ValidateEntryPoint(thirty, entry));
  // A longer entry point is checked over its whole length.
  Bytes long_entry = EntryPoint(0x200, 20, 0x40, 0x40);
  EXPECT_EQ(smbios::EntryPointLength(long_entry), 0x40u);
  EXPECT_TRUE(smbios::ValidateEntryPoint(long_entry, entry));
  EXPECT_FALSE(smbios::ValidateEntryPoint(std::span<const BYTE>(long_entry).first(31), entry));

  struct Reject {
    const char* name;
    int at;
    BYTE value;
  } const rejects[] = {
      {"main checksum", 4, 0x00}, {"intermediate anchor", 17, 'X'}, {"intermediate checksum", 21, 0x00},
      {"anchor", 0, 'X'},          {"length below 30", 5, 29},
  };
  for (const Reject& r : rejects) {
    SCOPED_TRACE(r.name);
    Bytes bad = good;
    bad[r.at] = r.value;
    EXPECT_FALSE(smbios::ValidateEntryPoint(bad, entry));
  }
  // Room for the table: count x maximum size must hold its length.
  EXPECT_FALSE(smbios::ValidateEntryPoint(EntryPoint(0x201, 8, 0x40), entry));
}

// One structure: type, formatted length (the header included), handle, the
// rest of the formatted area zero, then its strings.
Bytes Structure(BYTE type, BYTE length, WORD handle, std::initializer_list<const char*> strings = {}) {
  Bytes s(length, 0);
  s[0] = type, s[1] = length, s[2] = static_cast<BYTE>(handle), s[3] = static_cast<BYTE>(handle >> 8);
  for (const char* text : strings) s.insert(s.end(), text, text + std::strlen(text) + 1);
  if (strings.size() == 0) s.push_back(0);
  s.push_back(0);
  return s;
}

std::vector<int> Types(const std::vector<SmbiosStructure>& index) {
  std::vector<int> types;
  for (const SmbiosStructure& s : index) types.push_back(s.Type());
  return types;
}

TEST(SmbiosWalker, TheIndexStaysInsideTheTable) {
  const Bytes table = Concat({Structure(0, 0x18, 0, {"Varnel"}), Structure(1, 0x08, 1, {"Varnel", "Lumora"}),
                              Structure(126, 0x08, 2), Structure(2, 0x08, 3, {"0850H"}), Structure(127, 4, 4)});
  EXPECT_EQ(Types(smbios::BuildIndex(table, 99)), (std::vector<int>{0, 1, 126, 2, 127}));
  EXPECT_EQ(Types(smbios::BuildIndex(table, 2)), (std::vector<int>{0, 1}));  // the count bounds it too

  // A structure of type D0h ends the index; what lies behind is not found.
  const Bytes stopped = Concat({Structure(1, 8, 1), Structure(0xD0, 5, 2), Structure(2, 8, 3)});
  EXPECT_EQ(Types(smbios::BuildIndex(stopped, 99)), (std::vector<int>{1}));

  // A formatted area that runs past the table: the index ends before it.
  Bytes cut = Concat({Structure(1, 8, 1), Structure(2, 0x0F, 2)});
  cut.resize(cut.size() - 12);
  EXPECT_EQ(Types(smbios::BuildIndex(cut, 99)), (std::vector<int>{1}));
  // A formatted length below the header's 4 bytes is no structure either.
  EXPECT_EQ(Types(smbios::BuildIndex(Concat({Structure(1, 8, 1), Bytes{3, 2, 0, 0, 0, 0}}), 99)),
            (std::vector<int>{1}));

  // Strings without their ending zeros run to the table's end, no further.
  Bytes open = Structure(1, 8, 1, {"Varnel"});
  open.resize(open.size() - 2);
  auto index = smbios::BuildIndex(open, 99);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(CSmbiosTable::GetString(&index[0], 1), "Varnel");
  EXPECT_EQ(CSmbiosTable::GetString(&index[0], 2), "");
}

TEST(SmbiosWalker, StringsByNumberStopAtTheirSetsEnd) {
  const Bytes table = Concat({Structure(1, 8, 1, {"Varnel", "Lumora 7100"}), Structure(2, 8, 2, {"0850H", "2C"}),
                              Structure(3, 8, 3)});
  auto index = smbios::BuildIndex(table, 99);
  ASSERT_EQ(index.size(), 3u);
  struct Case {
    std::size_t structure;
    BYTE n;
    const char* text;
  } const cases[] = {
      {0, 0, ""}, {0, 1, "Varnel"}, {0, 2, "Lumora 7100"},
      {0, 3, ""},  // past the last string, not the next structure's first
      {0, 4, ""},  {0, 255, ""},    {2, 1, ""},  // an empty set
      {1, 2, "2C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.structure) + " string " + std::to_string(c.n));
    EXPECT_EQ(CSmbiosTable::GetString(&index[c.structure], c.n), c.text);
  }
  EXPECT_EQ(CSmbiosTable::GetString(nullptr, 1), "");
  BYTE byte = 0;
  WORD word = 0;
  EXPECT_TRUE(index[0].Byte(7, byte));
  EXPECT_FALSE(index[0].Byte(8, byte));  // past the formatted area
  EXPECT_FALSE(index[0].Word(7, word));
  EXPECT_EQ(CSmbiosTable::GetStringAt(&index[0], 8), "");
}

// ---- the copies read from the simulated firmware ----------------------------

class FirmwareTables : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Platforms, FirmwareTables, ::testing::Values("windows98", "nt4"));

TEST_P(FirmwareTables, InformationTableItems) {
  Firmware f(GetParam());
  DWORD address = 0;
  ASSERT_EQ(GetSitAddress(&address), 1);
  EXPECT_EQ(HIWORD(address), 0xF000);  // the same on both platforms' answers
  char signature[4] = {};
  EXPECT_EQ(ReadPhysicalMemory(0xF0000 + LOWORD(address), 4, signature), 4u);
  EXPECT_EQ(std::string(signature, 4), "!SIT");

  CSitTable sit;
  BYTE length = 0;
  EXPECT_EQ(sit.GetItem(16, nullptr, &length), 0);
  EXPECT_EQ(length, 12);  // "Lumora 7100" and its zero
  char name[12] = {};
  length = 11;
  EXPECT_EQ(sit.GetItem(16, name, &length), 0);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(name[0], 0) << "nothing copied into a short buffer";
  length = sizeof name;
  EXPECT_EQ(sit.GetItem(16, name, &length), 1);
  EXPECT_STREQ(name, "Lumora 7100");
  BYTE byte = 0;
  EXPECT_EQ(sit.GetItemByte(7, 4, &byte), 1);
  EXPECT_EQ(byte, 2);  // data byte 2: a portable
  EXPECT_EQ(sit.GetItemByte(7, 1, &byte), 0);
  EXPECT_EQ(GetSitFlagState(), 3);
}

TEST_P(FirmwareTables, ItemByteNeedsTheItemsLength) {
  // Item 7 of 50 data bytes has no byte 52; of 51 it has, data byte 50.
  for (int data_bytes : {50, 51}) {
    SCOPED_TRACE(data_bytes);
    std::string data;
    for (int i = 0; i < data_bytes; ++i) data += i == 50 ? "01 " : "00 ";
    Firmware f(GetParam(), Fixture({{"sit", "items", "[{type: 7, data: \"" + data + "\"}]"}}));
    CSitTable sit;
    BYTE byte = 0;
    EXPECT_EQ(sit.GetItemByte(7, 52, &byte), data_bytes == 51 ? 1 : 0);
    EXPECT_EQ(GetSitFlagState(), data_bytes == 51 ? 2 : 1);
  }
}

TEST_P(FirmwareTables, TheCopyLivesWhileHeldAndIsReadAgainAfterwards) {
  Firmware f(GetParam());
  BYTE length = 0;
  {
    CSitTable first;
    // Without the driver no table could be loaded: the second holder shares
    // the first one's copy, read once.
    SetMainDriver(INVALID_HANDLE_VALUE);
    {
      CSitTable second;
      EXPECT_EQ(second.GetItem(16, nullptr, &length), 0);
      EXPECT_EQ(length, 12);
    }
    EXPECT_EQ(first.GetItem(16, nullptr, &length), 0);
    EXPECT_EQ(length, 12) << "closing the second holder kept the copy";
  }
  {
    CSitTable third;  // the last holder freed the copy; the load finds no driver
    EXPECT_EQ(third.GetItem(16, nullptr, &length), 0);
    EXPECT_EQ(length, 0);
  }
  SetMainDriver(f.driver());
  CSitTable again;
  EXPECT_EQ(again.GetItem(16, nullptr, &length), 0);
  EXPECT_EQ(length, 12);
}

TEST_P(FirmwareTables, InformationTableFixtures) {
  struct Case {
    const char* name;
    std::string overrides;
    bool item16;
    bool item6;
    int flag_state;
  } const cases[] = {
      {"no table", Fixture({{"sit", "present", "false"}}), false, false, 1},
      {"without item 16", Fixture({{"sit", "omit", "[16]"}}), false, true, 3},
      {"without any item", Fixture({{"sit", "omit", "[5, 6, 7, 13, 16, 19, 22, 129]"}}), false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware f(GetParam(), c.overrides);
    CSitTable sit;
    BYTE length = 0xFF;
    sit.GetItem(16, nullptr, &length);
    EXPECT_EQ(length != 0, c.item16);
    length = 0xFF;
    sit.GetItem(6, nullptr, &length);
    EXPECT_EQ(length != 0, c.item6);
    EXPECT_EQ(GetSitFlagState(), c.flag_state);
  }
}

TEST_P(FirmwareTables, SmbiosOfTheDefaultMachine) {
  Firmware f(GetParam());
  CSmbiosTable smbios;
  ASSERT_TRUE(smbios.IsPresent());
  struct Version {
    BYTE major, minor;
    bool at_least;
  } const versions[] = {{2, 0, true}, {2, 3, true}, {2, 4, false}, {1, 9, true}, {3, 0, false}};
  for (const Version& v : versions) EXPECT_EQ(smbios.IsVersionAtLeast(v.major, v.minor), v.at_least);
  const SmbiosStructure* mouse = smbios.FindStructure(8, 1);  // the second connector
  ASSERT_NE(mouse, nullptr);
  EXPECT_EQ(CSmbiosTable::GetStringAt(mouse, 6), "Mouse");  // the external designator
  const SmbiosStructure* system = smbios.FindStructure(1, 0);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(smbios.FindByHandle(system->Handle()), system);
  EXPECT_EQ(smbios.FindByHandle(0xFFFF), nullptr);
  EXPECT_EQ(smbios.FindStructure(6, 2), nullptr);  // two modules
  EXPECT_EQ(smbios.FindStructure(1, -1), nullptr);
}

TEST_P(FirmwareTables, ShutDownWhileAReaderHoldsTheTable) {
  Firmware f(GetParam());
  CSmbiosTable idle(false);
  {
    CSmbiosTable reader;
    ASSERT_NE(reader.FindStructure(1, 0), nullptr);
    CSmbiosTable::RequestRelease();
    EXPECT_NE(reader.FindStructure(1, 0), nullptr) << "freed under its reader";
  }
  EXPECT_EQ(idle.FindStructure(1, 0), nullptr) << "kept after the last reader let go";
  CSmbiosTable later;  // loaded again, from the remembered entry point
  EXPECT_NE(later.FindStructure(1, 0), nullptr);
  CSmbiosTable::RequestRelease();  // held: pending until `later` goes
  EXPECT_NE(later.FindStructure(1, 0), nullptr);
}

TEST_P(FirmwareTables, DamagedSmbiosFixtures) {
  const bool nt = std::string(GetParam()) == "nt4";
  struct Case {
    const char* name;
    std::string overrides;
    bool present;
    std::vector<int> found;      // types the index holds
    std::vector<int> not_found;
  } const cases[] = {
      {"no SMBIOS", Fixture({{"smbios", "present", "false"}}), false, {}, {0, 1}},
      {"damaged checksum", Fixture({{"smbios", "damaged_checksum", "true"}}), false, {}, {0, 1}},
      // The physical read of Windows 9x reaches the first megabyte only.
      {"table above 1 MB", Fixture({{"smbios", "table_above_1mb", "true"}}), nt, {}, {}},
      {"a structure that runs past the table", Fixture({{"smbios", "table_ends_in", "2"}}), true, {0, 1}, {2, 3, 127}},
      {"strings missing", Fixture({{"smbios", "strings_missing", "true"}}), true, {0, 1, 2, 127}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware f(GetParam(), c.overrides);
    CSmbiosTable smbios;
    EXPECT_EQ(smbios.IsPresent(), c.present);
    EXPECT_EQ(smbios.IsVersionAtLeast(2, 0), c.present);
    for (int type : c.found) EXPECT_NE(smbios.FindStructure(static_cast<BYTE>(type), 0), nullptr) << type;
    for (int type : c.not_found) EXPECT_EQ(smbios.FindStructure(static_cast<BYTE>(type), 0), nullptr) << type;
    const SmbiosStructure* system = smbios.FindStructure(1, 0);
    if (system != nullptr) {
      EXPECT_EQ(CSmbiosTable::GetStringAt(system, 5), c.overrides.find("strings_missing") != std::string::npos
                                                          ? ""
                                                          : "Lumora 7100");
    }
  }
}

// Every structure the library indexes, beside dmidecode's decoding of the
// same table: the same handles, types and lengths, and the strings the
// library reads.
class SmbiosBesideDmidecode : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, SmbiosBesideDmidecode, ::testing::Values("default", "desktop", "nt"));

TEST_P(SmbiosBesideDmidecode, EveryStructureAgrees) {
  // The machine file's own sections over the default machine's.
  YAML::Node file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + GetParam() + ".yaml");
  const std::string personality = file["personality"].as<std::string>();
  file.remove("user");
  file.remove("clock");
  Firmware f(personality.c_str(), YAML::Dump(file) + "\n");
  std::string errors;
  const auto decoded = DecodeSmbios(f.machine(), errors);
  EXPECT_EQ(errors, "");
  ASSERT_FALSE(decoded.empty());

  CSmbiosTable smbios;
  ASSERT_TRUE(smbios.IsPresent());
  std::size_t indexed = 0;
  for (int type = 0; type < 256; ++type) {
    for (int i = 0;; ++i) {
      const SmbiosStructure* s = smbios.FindStructure(static_cast<BYTE>(type), i);
      if (s == nullptr) break;
      ++indexed;
      SCOPED_TRACE("handle " + std::to_string(s->Handle()));
      auto it = decoded.find(s->Handle());
      ASSERT_NE(it, decoded.end());
      EXPECT_EQ(it->second.type, s->Type());
      EXPECT_EQ(it->second.length, s->Length());
    }
  }
  EXPECT_EQ(indexed, decoded.size());

  // The strings the system board reads: "Not Specified" is dmidecode's empty one.
  struct Used {
    BYTE type;
    std::size_t offset;
    const char* field;
  } const used[] = {{0, 8, "Release Date"}, {1, 4, "Manufacturer"}, {1, 5, "Product Name"},
                    {2, 5, "Product Name"}, {2, 6, "Version"}};
  for (const Used& u : used) {
    SCOPED_TRACE(u.field);
    const SmbiosStructure* s = smbios.FindStructure(u.type, 0);
    ASSERT_NE(s, nullptr);
    const auto& fields = decoded.at(s->Handle()).fields;
    ASSERT_TRUE(fields.count(u.field));
    std::string ours = CSmbiosTable::GetStringAt(s, u.offset);
    EXPECT_EQ(ours.empty() ? "Not Specified" : ours, fields.at(u.field));
  }
}

}  // namespace
