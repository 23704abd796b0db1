// The keyboards (class 4) through the loaded library: on the machine files
// as their descriptions say, and on fixtures of the default machine that
// add keyboards below USB and elsewhere in the tree and take the firmware's
// connector away.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "keyboard.h"
#include "probe.h"

namespace {

struct KeyboardRecord {
  DWORD status = 0xFFFFFFFF;
  HciKeyboardInfo info{};
};

// Class 4 for keys 0..keys-1 (keys 0: one request with a NULL key).
std::vector<KeyboardRecord> GetKeyboards(testing_machine::TestMachine& machine, int keys) {
  const std::string command = keys == 0 ? "get-record 4 397 C:\\TESTS\\KBD.BIN"
                                        : "get-keyed 4 397 C:\\TESTS\\KBD.BIN " + std::to_string(keys);
  PROCESS_INFORMATION helper = StartHciHelper(machine, command);
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  std::vector<KeyboardRecord> records(keys == 0 ? 1 : keys);
  std::ifstream in(machine.dir() + "/C/TESTS/KBD.BIN", std::ios::binary);
  for (KeyboardRecord& r : records) {
    in.read(reinterpret_cast<char*>(&r.status), 4);
    in.read(reinterpret_cast<char*>(&r.info), sizeof r.info);
  }
  EXPECT_TRUE(in) << "no records written";
  return records;
}

std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// The connector the description's first keyboard port gives.
uint8_t DescribedConnector(const YAML::Node& file) {
  for (const YAML::Node& c : file["smbios"]["connectors"])
    if (c["port_type"].as<int>() == 0x0D) return MapKeyboardConnector(static_cast<uint8_t>(c["external_type"].as<int>()));
  return kKeyboardConnectorNone;
}

class KeyboardsOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, KeyboardsOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

// The keyboard on the keyboard controller: Windows 9x names it from its
// node, Windows NT by the system's keyboard type; a USB keyboard (the
// desktop's) stands before it; a NULL key reads the first.
TEST_P(KeyboardsOfTheMachineFiles, TheControllersKeyboardAsDescribed) {
  YAML::Node file;
  testing_machine::TestMachine machine{MachineFile(GetParam(), file)};
  InstallLibrary(machine, QUILBRAX_FILE);
  const bool nt = std::string(GetParam()) == "nt";
  const int on_board = std::string(GetParam()) == "desktop" ? 1 : 0;
  const std::vector<KeyboardRecord> records = GetKeyboards(machine, on_board + 2);
  ASSERT_EQ(records[on_board].status, 0u);
  const HciKeyboardInfo& k = records[on_board].info;
  EXPECT_EQ(Text(k.description, 128), nt ? "101-Key Enhanced Keyboard" : "Standard 101/102-Key Keyboard");
  EXPECT_EQ(Text(k.manufacturer, 128), nt ? "" : "(Standard system devices)");
  EXPECT_EQ(k.connector, DescribedConnector(file));
  EXPECT_EQ(k.connector, kKeyboardConnectorPs2);
  EXPECT_EQ(Text(k.detail, 128), "");
  EXPECT_EQ(+k.usb_problem, 0u);
  EXPECT_EQ(+k.usb_stat1, 0u);
  EXPECT_EQ(+k.usb_stat2, 0u);
  EXPECT_EQ(records[on_board + 1].status, 10u) << "no keyboard after it";
  if (on_board == 1) {
    EXPECT_EQ(records[0].info.connector, kKeyboardConnectorUsb);
  }

  const std::vector<KeyboardRecord> by_null = GetKeyboards(machine, 0);
  ASSERT_EQ(by_null[0].status, 0u);
  EXPECT_EQ(std::memcmp(&by_null[0].info, &records[0].info, sizeof k), 0);
}

// The tree: the controller's keyboard without a description, a keyboard
// below it (skipped with its parent's subtree), one that is not started,
// a second one on the board and one below a USB host controller.
constexpr char kMoreKeyboards[] = R"(
devnodes:
  - {name: keyboard, description: ""}
  - {name: inner, device_id: "BIOS\\*PNP0303\\0009", class: Keyboard, parent: keyboard, description: Inner}
  - {name: idle, device_id: "BIOS\\*PNP0303\\0001", class: Keyboard, parent: board, status: not_started,
     description: Idle}
  - {name: second, device_id: "BIOS\\*PNP0303\\0002", class: Keyboard, parent: board, description: ""}
  - {name: usbhost, device_id: "PCI\\VEN_8086&DEV_7112&SUBSYS_00000000&REV_01\\BUS_00&DEV_07&FUNC_02",
     class: USB, parent: root, description: USB Host Controller}
  - {name: usbhid, device_id: "USB\\VID_046D&PID_C30E\\5&1", class: HID, parent: usbhost, description: HID device}
  - {name: usbkbd, device_id: "HID\\VID_046D&PID_C30E\\6&1", class: Keyboard, parent: usbhid,
     description: USB Keyboard, mfg: Halbrecht}
)";

struct TreeCase {
  const char* name;
  std::string overrides;
  uint8_t first_port;  // the connector of the first keyboard off USB
};

TEST(KeyboardsOfTheTree, UsbFirstThenTheOthersInTreeOrder) {
  const TreeCase cases[] = {
      {"SMBIOS port connectors", kMoreKeyboards, kKeyboardConnectorPs2},
      // Without a keyboard port in SMBIOS the first port's connector is
      // the low half of item 7's byte 53 (13h here); a second has none.
      {"BIOS information table", Fixture({{"smbios", "connectors", "[]"}}) + kMoreKeyboards, 3},
      {"neither", Fixture({{"smbios", "present", "false"}, {"sit", "omit", "[7]"}}) + kMoreKeyboards,
       kKeyboardConnectorNone},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_machine::Options options;
    options.overrides = c.overrides;
    testing_machine::TestMachine machine{options};
    InstallLibrary(machine, QUILBRAX_FILE);
    const std::vector<KeyboardRecord> r = GetKeyboards(machine, 4);
    ASSERT_EQ(r[0].status, 0u);
    EXPECT_EQ(Text(r[0].info.description, 128), "USB Keyboard");
    EXPECT_EQ(Text(r[0].info.manufacturer, 128), "Halbrecht");
    EXPECT_EQ(r[0].info.connector, kKeyboardConnectorUsb);
    ASSERT_EQ(r[1].status, 0u);
    // The first keyboard off USB takes the default name of the keyboard type.
    EXPECT_EQ(Text(r[1].info.description, 128), "101-Key Enhanced Keyboard");
    EXPECT_EQ(r[1].info.connector, c.first_port);
    ASSERT_EQ(r[2].status, 0u);
    EXPECT_EQ(Text(r[2].info.description, 128), "");
    EXPECT_EQ(r[2].info.connector, kKeyboardConnectorNone);
    EXPECT_EQ(r[3].status, 10u) << "the inner and the idle keyboard are not listed";
  }
}

TEST(KeyboardConnector, SmbiosExternalConnectorTypes) {
  const struct {
    uint8_t smbios;
    uint8_t connector;
  } cases[] = {{0x00, 255}, {0x08, 6}, {0x09, 6}, {0x0D, 1}, {0x0E, 2}, {0x0F, 3}, {0x10, 4}, {0x11, 5},
               {0x12, 9},   {0xA0, 8}, {0xA4, 8}, {0xA5, 0}, {0x01, 0}, {0xFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(MapKeyboardConnector(c.smbios), c.connector) << +c.smbios;
}

TEST(KeyboardName, ByTypeSubtypeAndEnhancement) {
  const struct {
    int type, subtype;
    bool enhanced;
    const char* name;
  } cases[] = {
      {1, 0, true, "AT-Compatible Keyboard"},
      {3, 0, true, "AT-Compatible Keyboard"},
      {2, 0, false, "Olivetti\xAE 102-Key Enhanced keyboard"},
      {4, 0, false, "101-Key Enhanced Keyboard"},
      {5, 0, false, "Nokia\xAE 1050"},
      {6, 0, false, "Nokia\xAE 9140"},
      {7, 2, false, "Japanese Keyboard"},
      {7, 1, false, "101-Key Enhanced Keyboard"},
      {0, 0, true, "101-Key Enhanced Keyboard"},
      {0, 0, false, "AT-Compatible Keyboard"},
      {81, 0, false, "AT-Compatible Keyboard"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(KeyboardNameForType(c.type, c.subtype, c.enhanced), c.name) << c.type << "/" << c.subtype;
}

}  // namespace
