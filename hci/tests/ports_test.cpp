// The serial, parallel and infrared ports (classes 15, 9 and 38) through
// the loaded library: on the machine files as their descriptions say, with
// the firmware's connectors as dmidecode reads them, without SMBIOS, and
// while ports come and go.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware_machine.h"
#include "fixture.h"
#include "devnode.h"
#include "infrared.h"
#include "platform_version.h"
#include "parallel.h"
#include "probe.h"
#include "serial.h"

namespace {

struct Answer {
  DWORD status = 0xFFFFFFFF;
  std::string bytes;
};

// The helper's "requests" command; `lengths` are the specs' lengths in order
// (sleep and signal specs take none).
std::vector<Answer> RunRequests(testing_machine::TestMachine& machine, const std::vector<std::string>& specs) {
  std::string command = "requests C:\\TESTS\\PORTS.BIN";
  std::vector<std::size_t> lengths;
  for (const std::string& spec : specs) {
    command += " " + spec;
    if (spec.rfind("sleep:", 0) == 0 || spec.rfind("signal:", 0) == 0) continue;
    const std::size_t first = spec.find(':'), second = spec.find(':', first + 1);
    lengths.push_back(std::stoul(spec.substr(second + 1)));
  }
  PROCESS_INFORMATION helper = StartHciHelper(machine, command);
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  std::ifstream in(machine.dir() + "/C/TESTS/PORTS.BIN", std::ios::binary);
  std::vector<Answer> answers(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    in.read(reinterpret_cast<char*>(&answers[i].status), 4);
    answers[i].bytes.resize(lengths[i]);
    in.read(answers[i].bytes.data(), static_cast<std::streamsize>(lengths[i]));
  }
  EXPECT_TRUE(in) << "no records written";
  return answers;
}

// The library with the device-node driver loaded at boot (Windows 9x).
void Install(testing_machine::TestMachine& machine) {
  InstallLibrary(machine, QUILBRAX_FILE);
  std::filesystem::create_symlink(WEXPOD_FILE, machine.dir() + "/C/WINDOWS/SYSTEM/WEXPOD.VXD");
  std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=WEXPOD.VXD\r\n";
}

// The requests on the default machine with `overrides`, the library installed.
std::vector<Answer> RunOn(const std::string& overrides, const std::vector<std::string>& specs,
                          const char* personality = "windows98", bool virtual_clock = false) {
  testing_machine::Options options;
  options.personality = personality;
  options.virtual_clock = virtual_clock;
  options.overrides = overrides;
  testing_machine::TestMachine machine{options};
  Install(machine);
  return RunRequests(machine, specs);
}

std::string Key(int32_t index) {
  char text[16];
  const auto u = static_cast<uint32_t>(index);
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", u & 0xFF, (u >> 8) & 0xFF, (u >> 16) & 0xFF, u >> 24);
  return text;
}

std::string Whole(int class_number, std::size_t size, int32_t index) {
  return std::to_string(class_number) + ":0:" + std::to_string(size) + ":" + Key(index);
}

template <class Record>
Record As(const Answer& a) {
  Record r{};
  std::memcpy(&r, a.bytes.data(), sizeof r);
  return r;
}

std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

struct PortSeen {
  uint16_t base;
  uint8_t irq;
  std::string description;
  uint8_t connector;
  uint32_t baud;
};

struct MachineCase {
  const char* file;
  std::vector<PortSeen> serial;
  uint8_t parallel_connector, parallel_mode;
  std::string parallel_description;
  bool infrared;
  const char* personality = nullptr;  // another than the file's
};

const char kModem[] = "Varnel 56K Internal Data/Fax Modem (COM2)";

// What each machine file describes: COM1 carries SMBIOS's first serial
// connector; on the portables the modem's port loses it (and takes the
// modem's name); the maximum baud is the port's UART; the parallel port is
// SMBIOS's ECP/EPP port with a DB-25 female connector.
const MachineCase kMachines[] = {
    {"default",
     {{0x3F8, 4, "Communications Port (COM1)", 1, 115200},
      {0x2F8, 3, kModem, kSerialConnectorUnknown, 115200},
      {0x2E8, 5, "Built-in Infrared (SIR/FIR) Port", kSerialConnectorUnknown, 0}},
     1, 4, "Printer Port (LPT1)", true},
    {"desktop",
     {{0x3F8, 4, "Communications Port (COM1)", 1, 115200}, {0x2F8, 3, "Communications Port (COM2)", 1, 38400}},
     1, 4, "Printer Port (LPT1)", false},
    {"nt", {{0x3F8, 4, "COM1", 1, 115200}, {0x2F8, 3, kModem, kSerialConnectorUnknown, 115200}}, 1, 4, "LPT1", false},
    // Windows 2000 finds the ports' resources through their Enum instances.
    {"nt", {{0x3F8, 4, "COM1", 1, 115200}, {0x2F8, 3, kModem, kSerialConnectorUnknown, 115200}}, 1, 4, "LPT1", false,
     "windows2000"},
};

testing_machine::Options MachineOf(const MachineCase& c, YAML::Node& file) {
  testing_machine::Options options = MachineFile(c.file, file);
  if (c.personality != nullptr) {
    const std::string was = "personality: " + options.personality;
    options.overrides.replace(options.overrides.find(was), was.size(), std::string("personality: ") + c.personality);
    options.personality = c.personality;
  }
  return options;
}

class PortsOfTheMachineFiles : public ::testing::TestWithParam<MachineCase> {};

INSTANTIATE_TEST_SUITE_P(Machines, PortsOfTheMachineFiles, ::testing::ValuesIn(kMachines),
                         [](const auto& info) {
                           return std::string(info.param.personality != nullptr ? info.param.personality
                                                                                : info.param.file);
                         });

TEST_P(PortsOfTheMachineFiles, EveryPortAsDescribed) {
  const MachineCase& c = GetParam();
  YAML::Node file;
  testing_machine::TestMachine machine{MachineOf(c, file)};
  Install(machine);
  std::vector<std::string> specs;
  for (std::size_t i = 0; i <= c.serial.size(); ++i) specs.push_back(Whole(15, 258, static_cast<int32_t>(i)));
  specs.push_back(Whole(9, 255, 0));
  specs.push_back(Whole(9, 255, 1));
  specs.push_back(Whole(38, 772, 0));
  specs.push_back(Whole(38, 772, 1));
  const std::vector<Answer> a = RunRequests(machine, specs);
  ASSERT_EQ(a.size(), specs.size());
  for (std::size_t i = 0; i < c.serial.size(); ++i) {
    SCOPED_TRACE("serial port " + std::to_string(i));
    ASSERT_EQ(a[i].status, 0u);
    const auto port = As<HciSerialPortInfo>(a[i]);
    const PortSeen& want = c.serial[i];
    EXPECT_EQ(+port.started, 1u);
    ASSERT_GE(+port.resources.io_count, 1);
    EXPECT_EQ(+port.resources.io_base[0], want.base);
    ASSERT_EQ(+port.resources.irq_count, 1);
    EXPECT_EQ(+port.resources.irq[0], want.irq);
    EXPECT_EQ(Text(port.description, 128), want.description);
    EXPECT_EQ(+port.connector, want.connector);
    EXPECT_EQ(+port.max_baud, want.baud);
  }
  EXPECT_EQ(a[c.serial.size()].status, 10u) << "one port more than the machine has";
  const std::size_t lpt = c.serial.size() + 1;
  ASSERT_EQ(a[lpt].status, 0u);
  const auto parallel = As<HciParallelPortInfo>(a[lpt]);
  EXPECT_EQ(+parallel.started, 1u);
  EXPECT_EQ(+parallel.resources.io_base[0], 0x378);
  EXPECT_EQ(+parallel.resources.irq_count, 1);
  EXPECT_EQ(+parallel.resources.irq[0], 7);
  EXPECT_EQ(Text(parallel.description, 128), c.parallel_description);
  EXPECT_EQ(+parallel.connector, c.parallel_connector);
  EXPECT_EQ(+parallel.mode, c.parallel_mode);
  EXPECT_EQ(a[lpt + 1].status, 10u);

  const Answer& ir = a[lpt + 2];
  if (!c.infrared) {
    EXPECT_EQ(ir.status, 10u);
    return;
  }
  ASSERT_EQ(ir.status, 0u);
  const auto port = As<HciInfraredPortInfo>(ir);
  EXPECT_EQ(+port.one, 1u);
  EXPECT_EQ(+port.two, 2);
  EXPECT_EQ(+port.resources.io_base[0], 0x2E8);
  EXPECT_EQ(+port.resources.irq[0], 5);
  ASSERT_EQ(+port.resources.dma_count, 1);
  EXPECT_EQ(+port.resources.dma[0], 1);
  EXPECT_EQ(Text(port.description, 128), "Built-in Infrared (SIR/FIR) Port");
  EXPECT_EQ(Text(port.description2, 128), "Built-in Infrared (SIR/FIR) Port");
  EXPECT_EQ(Text(port.virtual_com, 128), "COM4");
  EXPECT_EQ(Text(port.virtual_lpt, 128), "LPT3");
  EXPECT_EQ(+port.enabled, 3);
  EXPECT_EQ(+port.speed_limited, 4);
  EXPECT_EQ(+port.speed_limit, 115200u);
  for (uint8_t b : port.zero) ASSERT_EQ(b, 0);
  EXPECT_EQ(a[lpt + 3].status, 10u) << "one infrared port";
}

// The connectors the ports carry are those dmidecode reads from the same
// table, port connector by port connector.
TEST_P(PortsOfTheMachineFiles, ConnectorsAgreeWithDmidecode) {
  const MachineCase& c = GetParam();
  YAML::Node file;
  testing_machine::TestMachine machine{MachineOf(c, file)};
  Install(machine);
  std::string errors;
  const auto decoded = DecodeSmbios(machine, errors);
  std::vector<std::string> serial, parallel;
  for (const auto& [handle, s] : decoded) {
    if (s.type != 8) continue;
    const std::string type = s.fields.at("Port Type");
    if (type.rfind("Serial Port", 0) == 0) serial.push_back(s.fields.at("External Connector Type"));
    if (type.rfind("Parallel Port", 0) == 0) parallel.push_back(s.fields.at("External Connector Type"));
  }
  ASSERT_FALSE(serial.empty());
  ASSERT_EQ(parallel.size(), 1u);
  const std::vector<Answer> a = RunRequests(machine, {Whole(15, 258, 0), Whole(9, 255, 0)});
  static const char* const kSerialNames[] = {"Other",  "DB-9 male", "DB-9 female", "DB-25 male",
                                             "DB-25 female", "RJ-11", "RJ-45", "Proprietary"};
  static const char* const kParallelNames[] = {"Other", "DB-25 female", "DB-15 male", "Centronics"};
  ASSERT_EQ(a[0].status, 0u);
  const uint8_t serial_connector = As<HciSerialPortInfo>(a[0]).connector;
  ASSERT_LT(serial_connector, std::size(kSerialNames));
  EXPECT_EQ(kSerialNames[serial_connector], serial[0]);
  ASSERT_EQ(a[1].status, 0u);
  const uint8_t parallel_connector = As<HciParallelPortInfo>(a[1]).connector;
  ASSERT_LT(parallel_connector, std::size(kParallelNames));
  EXPECT_EQ(kParallelNames[parallel_connector], parallel[0]);
}

// The keys, ranges and field starts of the three classes.
TEST(PortRequests, KeysRangesAndFieldStarts) {
  testing_machine::TestMachine machine{};
  Install(machine);
  const struct {
    std::string spec;
    DWORD status;
  } cases[] = {
      {"15:0:258:-", 1},          {"15:0:258:" + Key(-1), 10}, {"15:0:258:" + Key(3), 10},
      {"15:5:4:" + Key(0), 1},    {"15:253:5:" + Key(0), 0},   {"15:254:3:" + Key(0), 1},
      {"9:0:255:-", 1},           {"9:0:255:" + Key(-5), 10},  {"9:253:2:" + Key(0), 0},
      {"9:7:2:" + Key(0), 1},     {"38:0:772:-", 1},           {"38:381:6:" + Key(0), 0},
      {"38:384:4:" + Key(0), 1},  {"38:0:772:" + Key(1), 10},
      // Only the key's first byte counts: 100h is port 0.
      {"38:771:1:00010000", 0},
  };
  std::vector<std::string> specs;
  for (const auto& c : cases) specs.push_back(c.spec);
  const std::vector<Answer> a = RunRequests(machine, specs);
  ASSERT_EQ(a.size(), std::size(cases));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].status, cases[i].status) << cases[i].spec;
  // (253, 5): the connector and the baud.
  EXPECT_EQ(static_cast<uint8_t>(a[4].bytes[0]), 1);
  uint32_t baud = 0;
  std::memcpy(&baud, a[4].bytes.data() + 1, 4);
  EXPECT_EQ(baud, 115200u);
  EXPECT_EQ(a[8].bytes, std::string("\x01\x04", 2));
  EXPECT_EQ(a[11].bytes, std::string("\x03\x04\x00\xC2\x01\x00", 6));
  EXPECT_EQ(a[14].bytes, std::string("\x02", 1));
}

// Without SMBIOS the ports take the BIOS information table's item 7: the
// serial connector and baud (item bytes 48-51) on the ports built into the
// board, the parallel connector and mode (item byte 47) on the first port;
// an item too short to hold them changes nothing.
TEST(PortsWithoutSmbios, FromTheBiosInformationTable) {
  const struct {
    const char* name;
    std::string overrides;
    uint8_t serial_connector;
    uint32_t serial_baud;
    uint8_t parallel_connector, parallel_mode;
  } cases[] = {
      {"item 7", Fixture({{"smbios", "present", "false"}}), 1, 0x070107, 1, 0},
      {"a short item 7",
       Fixture({{"smbios", "present", "false"}, {"sit", "items", "[{type: 7, data: \"05 00 02 00\"}]"}}),
       kSerialConnectorUnknown, 115200, kParallelConnectorUnknown, kParallelModeUndetermined},
      {"no item 7", Fixture({{"smbios", "present", "false"}, {"sit", "omit", "[7]"}}), kSerialConnectorUnknown,
       115200, kParallelConnectorUnknown, kParallelModeUndetermined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Answer> a = RunOn(c.overrides, {Whole(15, 258, 0), Whole(15, 258, 1), Whole(9, 255, 0)});
    ASSERT_EQ(a[0].status, 0u);
    EXPECT_EQ(+As<HciSerialPortInfo>(a[0]).connector, c.serial_connector);
    EXPECT_EQ(+As<HciSerialPortInfo>(a[0]).max_baud, c.serial_baud);
    // The modem's port is not the board's.
    ASSERT_EQ(a[1].status, 0u);
    EXPECT_EQ(+As<HciSerialPortInfo>(a[1]).connector, kSerialConnectorUnknown);
    EXPECT_EQ(+As<HciSerialPortInfo>(a[1]).max_baud, 115200u);
    ASSERT_EQ(a[2].status, 0u);
    EXPECT_EQ(+As<HciParallelPortInfo>(a[2]).connector, c.parallel_connector);
    EXPECT_EQ(+As<HciParallelPortInfo>(a[2]).mode, c.parallel_mode);
  }
}

// COM1 goes and COM2 (stopped at start) comes at 50 s. Windows 9x sees it
// at the first read after the tree is rebuilt (the device-change signal),
// Windows NT at the first read 100 s after its last enumeration.
TEST(PortsComeAndGo, AfterTheRebuildOrTheInterval) {
  const struct {
    const char* personality;
    bool changed[4];  // at 0 s, 60 s, 61 s (after the signal) and 111 s
  } cases[] = {{"windows98", {false, false, true, true}}, {"nt4", {false, false, false, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.personality);
    const std::string overrides =
        "ports: {serial: [{uart: 16550A}, {uart: 16550A}]}\n"
        "devnodes:\n  - {name: com2, status: not_started, problem: 22}\n"
        "scenario:\n  - {at: 50s, device: devnodes, set: {com1: removed, com2: started}}\n";
    const std::string port = "15:0:46:" + Key(0);  // up to the I/O bases
    const std::vector<Answer> a = RunOn(overrides,
                                        {port, "9:0:4:" + Key(0), "sleep:60", port, "signal:VrnOnDeviceChangeEventName",
                                         "sleep:1", port, "sleep:50", port, "15:0:4:" + Key(1)},
                                        c.personality, true);
    ASSERT_EQ(a.size(), 6u);
    for (int i : {0, 2, 3, 4}) {
      const int at = i == 0 ? 0 : i - 1;
      SCOPED_TRACE("read " + std::to_string(at));
      ASSERT_EQ(a[i].status, 0u);
      uint16_t base = 0;
      std::memcpy(&base, a[i].bytes.data() + 6, 2);
      EXPECT_EQ(base, c.changed[at] ? 0x2F8 : 0x3F8);
    }
    EXPECT_EQ(a[1].status, 0u) << "the parallel port stays";
    EXPECT_EQ(a[5].status, 10u) << "one serial port at a time";
  }
}

}  // namespace

namespace {

// Windows NT: a listed port whose driver reports no resources (COM1 here)
// and a parallel port numbered past a missing one (ParallelPort1 alone)
// hide none of the ports after them.
TEST(PortsOnNt, AGapHidesNoLaterPort) {
  const std::vector<Answer> a = RunOn(
      "devnodes:\n  - {name: com1, nt_map_device: \"\"}\n"
      "  - {name: lpt1, nt_map_device: '\\Device\\ParallelPort1'}\n",
      {Whole(15, 258, 0), Whole(15, 258, 1), Whole(9, 255, 0), Whole(9, 255, 1)}, "nt4");
  ASSERT_EQ(a[0].status, 0u);
  const auto serial = As<HciSerialPortInfo>(a[0]);
  EXPECT_EQ(+serial.resources.io_base[0], 0x2F8);
  EXPECT_EQ(Text(serial.description, 128), kModem);
  EXPECT_EQ(a[1].status, 10u);
  ASSERT_EQ(a[2].status, 0u);
  const auto parallel = As<HciParallelPortInfo>(a[2]);
  EXPECT_EQ(+parallel.resources.io_base[0], 0x378);
  EXPECT_EQ(Text(parallel.description, 128), "LPT1") << "its DOS name";
  EXPECT_EQ(a[3].status, 10u);
}

// The infrared ports: a root-enumerated copy of the port is not counted, a
// node that is not started is not either, and the control panel's values
// (missing ones read as -1, which counts as on).
TEST(InfraredPorts, WhichNodesCountAndTheSettings) {
  const char kIr[] = "ports:\n  infrared: {";
  const struct {
    const char* name;
    std::string overrides;
    bool found;
    uint8_t enabled, limited;
    uint32_t limit;
  } cases[] = {
      {"a root copy", std::string(kIr) + "}\ndevnodes:\n  - {name: ircopy, device_id: 'ROOT\\*PNP0510\\0000', "
                                         "class: Infrared, parent: root, description: Copy}\n",
       true, 3, 4, 115200},
      {"not started", std::string(kIr) + "}\ndevnodes:\n  - {name: infrared, status: not_started, problem: 22}\n",
       false, 0, 0, 0},
      {"settings", std::string(kIr) + "ir_enabled: 0, limit_speed: 1, speed_limit: 9600}\n", true, 4, 3, 9600},
      {"no settings", std::string(kIr) + "ir_enabled: -1, limit_speed: -1, speed_limit: -1}\n", true, 3, 3,
       0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Answer> a = RunOn(c.overrides, {Whole(38, 772, 0), Whole(38, 772, 1)});
    EXPECT_EQ(a[1].status, 10u);
    if (!c.found) {
      EXPECT_EQ(a[0].status, 10u);
      continue;
    }
    ASSERT_EQ(a[0].status, 0u);
    const auto port = As<HciInfraredPortInfo>(a[0]);
    EXPECT_EQ(Text(port.description, 128), "Built-in Infrared Port");
    EXPECT_EQ(+port.enabled, c.enabled);
    EXPECT_EQ(+port.speed_limited, c.limited);
    EXPECT_EQ(+port.speed_limit, c.limit);
  }
}

// A port is held 60 seconds; an index that found no port is not answered
// from what an earlier one left.
TEST(InfraredPorts, HeldSixtySecondsAndAMissingIndexStaysMissing) {
  const std::string first = "38:0:4:" + Key(0), second = "38:0:4:" + Key(1);
  const std::vector<Answer> a = RunOn("scenario:\n  - {at: 10s, device: devnodes, set: {infrared: removed}}\n",
                                      {first, second, second, first, "sleep:20", first, "sleep:50", first},
                                      "windows98", true);
  const DWORD expected[] = {0, 10, 10, 0, 0, 10};
  ASSERT_EQ(a.size(), std::size(expected));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].status, expected[i]) << "read " << i;
}

}  // namespace

namespace {

// The enable states: from the BIOS items 46/49 (codes) and 32/33 (bit 0
// set: disabled) when item 46 answers, else from CMOS: 29h bits 1 and 2
// enable ports A and B, extended bytes 71 and 72 give their codes; code A 0
// with byte 72 below 4 says nothing. A code is (first base - 200h) >> 3.
TEST(SerialEnableStates, FromTheBiosItemsOrCmos) {
  const std::string no_items = Fixture({{"bios", "items", "{}"}});
  const struct {
    const char* name;
    std::string overrides;
    BYTE com1, com2;
  } cases[] = {
      {"BIOS items", Fixture({{"bios", "items", "{46: 0x3F, 49: 0x1F, 32: 0, 33: 1}"}}), 1, 2},
      {"BIOS items, B first", Fixture({{"bios", "items", "{46: 0x1F, 49: 0x3F, 32: 1, 33: 0}"}}), 1, 2},
      {"CMOS", no_items + "cmos: {standard: {0x29: 0x02}, extended: {71: 0xFC, 72: 0x7C}}\n", 1, 2},
      {"CMOS, codes swapped", no_items + "cmos: {standard: {0x29: 0x02}, extended: {71: 0x7C, 72: 0xFC}}\n", 2, 1},
      {"CMOS without codes", no_items + "cmos: {standard: {0x29: 0x06}, extended: {71: 0x00, 72: 0x03}}\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware firmware("windows98", c.overrides);
    FreeDynConfig();
    {
      CSerial serial;
      EXPECT_EQ(serial.GetPortState(0), c.com1);
      EXPECT_EQ(serial.GetPortState(1), c.com2);
      EXPECT_EQ(serial.GetPortState(5), 0);
      EXPECT_EQ(serial.GetPortState(-1), 0);
    }
    FreeDynConfig();
  }
}

}  // namespace

namespace {

// Windows 9x: a modem of device type 2 names its port; a modem with a
// UART of its own on a port that is not listed adds one; other device
// types are not modems on a port.
TEST(ModemsOn9x, TheirPortsDescriptions) {
  const struct {
    const char* name;
    std::string overrides;
    std::string com2;     // COM2's description
    bool com3;            // an entry for the modem's own port
  } cases[] = {
      {"named in its description", "ports: {modem: {port: COM2, description: Modem on com2}}\n", "Modem on com2",
       false},
      {"another device type", "ports: {modem: {port: COM2, description: Fax, device_type: 1}}\n",
       "Communications Port (COM2)", false},
      {"its own port", "ports: {modem: {port: COM3, description: Internal Modem}}\n"
                       "devnodes:\n  - {name: modem, io: [{base: 0x3E8, end: 0x3EF}], irq: [{number: 11}]}\n",
       "Communications Port (COM2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Answer> a = RunOn(c.overrides, {Whole(15, 258, 1), Whole(15, 258, 2)});
    ASSERT_EQ(a[0].status, 0u);
    EXPECT_EQ(Text(As<HciSerialPortInfo>(a[0]).description, 128), c.com2);
    if (!c.com3) {
      EXPECT_EQ(a[1].status, 10u);
      continue;
    }
    ASSERT_EQ(a[1].status, 0u);
    const auto modem = As<HciSerialPortInfo>(a[1]);
    EXPECT_EQ(Text(modem.description, 128), "Internal Modem (COM3)");
    EXPECT_EQ(+modem.resources.io_base[0], 0x3E8);
    EXPECT_EQ(+modem.resources.irq[0], 11);
    EXPECT_EQ(+modem.connector, kSerialConnectorUnknown);
    EXPECT_EQ(+modem.max_baud, 0u) << "no COM3 to open";
  }
}

}  // namespace
