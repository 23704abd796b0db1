// The PCI functions (classes 10-12) and the expansion slots (class 36)
// through the loaded library, checked against what Debian's tools read from
// the same bytes: `lspci -F` on `machine dump pci`, `biosdecode` on the raw
// first megabyte and `dmidecode -t 9` on the SMBIOS table; fixtures of the
// machine files change one function or table at a time.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "kavrim_app.h"
#include "pci_bios.h"
#include "pci_function.h"
#include "probe.h"
#include "protocol.h"
#include "request.h"
#include "request_table.h"
#include "shared_state.h"
#include "slots.h"

namespace {

using testing_machine::TestMachine;

// A machine file with its YAML changed by `edit`.
testing_machine::Options Edited(const std::string& name, const std::function<void(YAML::Node&)>& edit) {
  YAML::Node file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + name + ".yaml");
  edit(file);
  const std::string personality = file["personality"].as<std::string>();
  file.remove("user");
  file.remove("clock");
  return {.personality = personality, .overrides = YAML::Dump(file) + "\n"};
}

// Neither SMBIOS nor item 22 of the information table: the slots come from
// the PC Card sockets and the routing table.
void NoSmbiosNorSlotTable(YAML::Node& f) {
    f["smbios"]["present"] = false;
    YAML::Node items;
    for (const YAML::Node& item : f["sit"]["items"])
      if (item["type"].as<int>() != 22) items.push_back(item);
    f["sit"]["items"] = items;
}

YAML::Node FunctionAt(YAML::Node& file, int bus, int device, int function) {
  for (YAML::Node f : file["pci"]["functions"])
    if ((f["bus"] ? f["bus"].as<int>() : 0) == bus && f["device"].as<int>() == device &&
        (f["function"] ? f["function"].as<int>() : 0) == function)
      return f;
  return {};
}

struct Step {
  DWORD status = 0;
  HciPciKey key{};
  HciPciFunctionInfo info{};
};

std::vector<Step> Walk(TestMachine& machine, DWORD skip = 0) {
  PROCESS_INFORMATION helper = StartHciHelper(machine, "pci-walk C:\\TESTS\\WALK.BIN " + std::to_string(skip));
  EXPECT_EQ(TestMachine::Finish(helper), 0u);
  std::ifstream in(machine.dir() + "/C/TESTS/WALK.BIN", std::ios::binary);
  std::vector<Step> steps;
  for (Step s; in.read(reinterpret_cast<char*>(&s.status), 4);) {
    in.read(reinterpret_cast<char*>(&s.key), sizeof s.key);
    in.read(reinterpret_cast<char*>(&s.info), sizeof s.info);
    steps.push_back(s);
  }
  return steps;
}

std::string KeyHex(int bus, int device, int function, int range = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "%02X%02X%02X0000000000000000%02X", bus, device, function, range);
  return text;
}

struct Answer {
  DWORD status;
  std::string bytes;
};

// Requests "CLASS:OFFSET:LENGTH:KEY" through the helper, in one process.
std::vector<Answer> Ask(TestMachine& machine, const std::vector<std::string>& specs, const std::vector<int>& lengths) {
  std::string command = "requests C:\\TESTS\\ASK.BIN";
  for (const std::string& s : specs) command += " " + s;
  PROCESS_INFORMATION helper = StartHciHelper(machine, command);
  EXPECT_EQ(TestMachine::Finish(helper), 0u);
  std::ifstream in(machine.dir() + "/C/TESTS/ASK.BIN", std::ios::binary);
  std::vector<Answer> answers;
  for (int length : lengths) {
    Answer a{};
    in.read(reinterpret_cast<char*>(&a.status), 4);
    a.bytes.resize(static_cast<std::size_t>(length));
    in.read(a.bytes.data(), length);
    answers.push_back(a);
  }
  EXPECT_TRUE(in) << "short answer file";
  return answers;
}

// Class 12 ranges 0..n of one function until the status is not 0.
std::vector<HciPciAddressRange> Ranges(TestMachine& machine, int bus, int device, int function, DWORD* last = nullptr) {
  std::vector<std::string> specs;
  std::vector<int> lengths;
  for (int i = 0; i < 16; ++i) specs.push_back("12:0:9:" + KeyHex(bus, device, function, i)), lengths.push_back(9);
  std::vector<HciPciAddressRange> ranges;
  for (const Answer& a : Ask(machine, specs, lengths)) {
    if (a.status != 0) {
      if (last != nullptr) *last = a.status;
      break;
    }
    HciPciAddressRange r;
    std::memcpy(&r, a.bytes.data(), sizeof r);
    ranges.push_back(r);
  }
  return ranges;
}

std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

std::string Address(const HciPciFunctionInfo& info) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%d", info.address[0], info.address[1], info.address[2]);
  return text;
}

class PciOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Machines, PciOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

// The walk meets every function lspci lists, once, with the same ids,
// class, revision, subsystem, interrupt line and base addresses; the size
// probe of the ROM register leaves every register as it was.
void ExpectAgreementWithLspci(TestMachine& machine, int expected_roms) {
  const std::string before = DumpPci(machine);
  const std::map<std::string, Listed> listed = Lspci(machine);
  ASSERT_FALSE(listed.empty()) << "lspci read nothing";

  std::vector<Step> steps = Walk(machine);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().status, 8u) << "past the last function";
  steps.pop_back();
  std::set<std::string> walked;
  int roms = 0;  // ROM registers lspci shows
  for (const Step& s : steps) {
    ASSERT_EQ(s.status, 0u);
    const HciPciFunctionInfo& f = s.info;
    const std::string at = Address(f);
    SCOPED_TRACE(at);
    EXPECT_EQ(s.key.bus, f.address[0]);
    EXPECT_EQ(s.key.device, f.address[1]);
    EXPECT_EQ(s.key.function, f.address[2]);
    EXPECT_TRUE(walked.insert(at).second) << "walked twice";
    ASSERT_EQ(listed.count(at), 1u) << "not listed by lspci";
    const Listed& l = listed.at(at);
    EXPECT_EQ(+f.vendor_id, l.vendor);
    EXPECT_EQ(+f.device_id, l.device);
    EXPECT_EQ(unsigned(f.class_code[2] << 8 | f.class_code[1]), l.class_code);
    EXPECT_EQ(+f.class_code[0], l.interface);
    EXPECT_EQ(+f.revision, l.revision);
    EXPECT_EQ(Text(f.class_name, 48), PciClassName(l.class_code << 8 | l.interface));
    if (l.subsystem >= 0) {
      EXPECT_EQ(+f.subsystem_vendor_id, unsigned(l.subsystem_vendor));
      EXPECT_EQ(+f.subsystem_id, unsigned(l.subsystem));
    }
    const bool isa_bridge = l.class_code == 0x0601 && l.interface == 0;
    const bool legacy_ide = l.class_code == 0x0101 && (l.interface & 0x20) != 0;
    if (l.irq >= 0 && !isa_bridge && !legacy_ide) {
      EXPECT_EQ(+f.interrupt_line, unsigned(l.irq));
    }
    if (isa_bridge) {
      EXPECT_EQ(+f.interrupt_line, 255u);
    }
    const std::string name = Text(f.device_name, 128);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(Text(f.short_name, 48), name.substr(0, 47));

    DWORD last = 0;
    const std::vector<HciPciAddressRange> ranges = Ranges(machine, f.address[0], f.address[1], f.address[2], &last);
    EXPECT_EQ(last, 9u) << "past the last range";
    std::set<std::pair<int, unsigned>> bars;
    long long rom = -1;
    for (const HciPciAddressRange& r : ranges) {
      if (r.kind == 2) {
        rom = static_cast<long long>(r.base);
        continue;
      }
      if (+r.size == 0) bars.insert({r.kind, +r.base});  // base address registers carry no size
    }
    // A CardBus bridge has no ranges of its own here (its socket registers
    // are left out); every other kind lists its base address registers.
    if (l.class_code != 0x0607) {
      EXPECT_EQ(bars, l.regions);
    }
    if (l.rom >= 0) {
      EXPECT_EQ(rom, l.rom);
      ++roms;
    }
  }
  EXPECT_EQ(walked.size(), listed.size());
  EXPECT_EQ(roms, expected_roms) << "ROM registers lspci shows";
  EXPECT_EQ(DumpPci(machine), before) << "a register changed";
}

TEST_P(PciOfTheMachineFiles, AgreeWithLspci) {
  YAML::Node file;
  TestMachine machine{MachineFile(GetParam(), file)};
  InstallLibrary(machine, QUILBRAX_FILE);
  // The desktop's SCSI adapter has a ROM register.
  ExpectAgreementWithLspci(machine, std::string(GetParam()) == "desktop" ? 1 : 0);
}

// The maker's NT driver without its own PCI request: the library reads PCI
// through INT 1Ah on the NT route. The walk, the fields and the ranges agree
// with lspci, the size probes through the BIOS's writes leave every register
// as it was, and the routing table (read into the mapped buffer) gives the
// slot list and the physical slot the driver path gives.
TEST(PciThroughTheNtBios, AgreesWithLspciAndTheDriverPath) {
  auto nt = [](bool driver_request) {
    return Edited("nt", [driver_request](YAML::Node& f) {
      f["pci"]["driver_request"] = driver_request;
      NoSmbiosNorSlotTable(f);
      f["pci"]["routing"][3]["slot"] = 1;  // the network adapter's device
    });
  };
  const std::vector<std::string> slots = {"36:0:26:00000000", "36:0:26:01000000", "10:127:1:" + KeyHex(0, 9, 0),
                                          "10:127:1:" + KeyHex(0, 7, 1)};
  const std::vector<int> lengths = {26, 26, 1, 1};
  std::vector<Answer> through[2];
  for (bool driver_request : {false, true}) {
    SCOPED_TRACE(driver_request ? "the driver's request" : "the BIOS");
    TestMachine machine{nt(driver_request)};
    InstallLibrary(machine, QUILBRAX_FILE);
    if (!driver_request) ExpectAgreementWithLspci(machine, 0);
    through[driver_request] = Ask(machine, slots, lengths);
  }
  const HciExpansionSlotInfo slot{6, 5, 4, 0, 0, 3, 1};
  for (const std::vector<Answer>& a : through) {
    ASSERT_EQ(a[0].status, 0u);
    EXPECT_EQ(std::memcmp(a[0].bytes.data(), &slot, sizeof slot), 0);
    EXPECT_EQ(a[1].status, 10u) << "one slot only";
    ASSERT_EQ(a[2].status, 0u);
    EXPECT_EQ(a[2].bytes[0], 1) << "the adapter's physical slot";
    ASSERT_EQ(a[3].status, 0u);
    EXPECT_EQ(a[3].bytes[0], 0) << "not in a slot";
  }
}

// A driver without its own PCI request: the functions come through the PCI
// BIOS, the same ones with the same ids, and the size probe through the
// BIOS's writes leaves every register as it was.
TEST(PciThroughTheBios, SameFunctionsAndNoRegisterChanged) {
  YAML::Node file;
  TestMachine machine{MachineFile("default", file)};
  InstallLibrary(machine, FAKE_QUILBRAX_FILE);
  const std::string before = DumpPci(machine);
  const std::map<std::string, Listed> listed = Lspci(machine);
  std::vector<Step> steps = Walk(machine);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().status, 8u);
  steps.pop_back();
  std::set<std::string> walked;
  for (const Step& s : steps) {
    SCOPED_TRACE(Address(s.info));
    ASSERT_EQ(s.status, 0u);
    ASSERT_EQ(listed.count(Address(s.info)), 1u);
    EXPECT_EQ(+s.info.vendor_id, listed.at(Address(s.info)).vendor);
    EXPECT_EQ(+s.info.device_id, listed.at(Address(s.info)).device);
    walked.insert(Address(s.info));
    Ranges(machine, s.info.address[0], s.info.address[1], s.info.address[2]);
  }
  EXPECT_EQ(walked.size(), listed.size());
  EXPECT_EQ(DumpPci(machine), before) << "a register changed";
}

// The slots of the SMBIOS table as dmidecode decodes type 9 (risers left
// out), and the slot id and type the description gives.
TEST_P(PciOfTheMachineFiles, SlotsAgreeWithDmidecode) {
  YAML::Node file;
  TestMachine machine{MachineFile(GetParam(), file)};
  InstallLibrary(machine, QUILBRAX_FILE);
  std::string errors;
  std::vector<DecodedStructure> slots;
  for (const auto& [handle, s] : DecodeSmbios(machine, errors))
    if (s.type == 9) slots.push_back(s);
  ASSERT_FALSE(slots.empty());
  std::vector<std::string> specs;
  std::vector<int> lengths;
  for (std::size_t i = 0; i <= slots.size(); ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%02X000000", static_cast<unsigned>(i));
    specs.push_back(std::string("36:0:26:") + key), lengths.push_back(26);
  }
  const std::vector<Answer> answers = Ask(machine, specs, lengths);
  const YAML::Node described = file["smbios"]["slots"];
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].status, 0u);
    HciExpansionSlotInfo r;
    std::memcpy(&r, answers[i].bytes.data(), sizeof r);
    const std::map<std::string, std::string>& d = slots[i].fields;
    EXPECT_EQ(+r.usage, d.at("Current Usage") == "In Use" ? 4u : 3u);
    EXPECT_EQ(+r.long_slot, d.at("Length") == "Long" ? 1u : 0u);
    EXPECT_EQ(+r.slot_type, described[i]["type"].as<unsigned>());
    EXPECT_EQ(+r.bus_width, described[i]["width"].as<unsigned>());
    EXPECT_EQ(+r.slot_id, described[i]["id"].as<unsigned>());
    EXPECT_EQ(+r.category, 3u);
    EXPECT_EQ(+r.second_flag, 0u);
  }
  EXPECT_EQ(answers[slots.size()].status, 10u) << "a slot past the list";
}

// An I/O riser among the SMBIOS slots is no expansion slot.
TEST(PciSlots, SmbiosRiserLeftOut) {
  TestMachine machine{Edited("default", [](YAML::Node& f) {
    f["smbios"]["slots"] = YAML::Load(
        "[{designation: PCI 1, type: 0x06, width: 0x05, usage: 0x04, length: 0x04, id: 1},"
        " {designation: Riser, type: 0x0C, width: 0x05, usage: 0x04, length: 0x04, id: 2}]");
  })};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<Answer> a = Ask(machine, {"36:0:26:00000000", "36:0:26:01000000"}, {26, 26});
  ASSERT_EQ(a[0].status, 0u);
  const HciExpansionSlotInfo pci{6, 5, 4, 1, 0, 3, 1};
  EXPECT_EQ(std::memcmp(a[0].bytes.data(), &pci, sizeof pci), 0);
  EXPECT_EQ(a[1].status, 10u);
}

// Without SMBIOS and the slot table (and, here, without the PC Card
// library), the slots come from the routing table: each entry with a slot
// number as biosdecode names it, in use when its device answers at function
// 0; entries biosdecode calls on-board are no slots.
TEST_P(PciOfTheMachineFiles, RoutingSlotsAgreeWithBiosdecode) {
  TestMachine machine{Edited(GetParam(), NoSmbiosNorSlotTable)};
  InstallLibrary(machine, QUILBRAX_FILE);
  // More slots than any routing table here lists; the requests start the machine.
  std::vector<std::string> specs;
  std::vector<int> lengths;
  for (int i = 0; i < 8; ++i) specs.push_back("36:0:26:0" + std::to_string(i) + "000000"), lengths.push_back(26);
  const std::vector<Answer> answers = Ask(machine, specs, lengths);
  const std::string image = machine.dir() + "/memory.bin";
  RunCommand(std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " dump memory --raw " + image);
  std::istringstream out(RunCommand("PATH=\"$PATH:/usr/sbin:/sbin\" biosdecode -d " + image + " --pir full"));
  int entries = 0;
  std::vector<std::pair<std::string, unsigned>> decoded;  // "bb:dd.0", slot
  for (std::string line; std::getline(out, line);) {
    unsigned bus, device, slot;
    if (line.rfind("\tDevice: ", 0) == 0) ++entries;
    if (std::sscanf(line.c_str(), "\tDevice: %2x:%2x, slot %u", &bus, &device, &slot) == 3) {
      char at[16];
      std::snprintf(at, sizeof at, "%02x:%02x.0", bus, device);
      decoded.push_back({at, slot});
    }
  }
  ASSERT_GT(entries, 0) << "biosdecode read the routing table";
  const std::map<std::string, Listed> listed = Lspci(machine);
  ASSERT_LT(decoded.size(), answers.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(decoded[i].first);
    ASSERT_EQ(answers[i].status, 0u);
    HciExpansionSlotInfo r;
    std::memcpy(&r, answers[i].bytes.data(), sizeof r);
    EXPECT_EQ(+r.slot_type, 6u);
    EXPECT_EQ(+r.bus_width, 5u);
    EXPECT_EQ(+r.category, 3u);
    EXPECT_EQ(+r.slot_id, decoded[i].second);
    EXPECT_EQ(+r.usage, listed.count(decoded[i].first) ? 4u : 3u);
  }
  EXPECT_EQ(answers[decoded.size()].status, 10u) << "no more slots";
  if (std::string(GetParam()) == "desktop") {
    EXPECT_EQ(decoded.size(), 4u) << "the desktop's four slots";
  }
}

// A portable without SMBIOS and the slot table: its two PC Card sockets,
// then the one PCI slot of its routing table.
TEST(PciSlots, PcCardSocketsThenTheRoutingSlot) {
  TestMachine machine{Edited("default", [](YAML::Node& f) {
    NoSmbiosNorSlotTable(f);
    f["pci"]["routing"][3]["slot"] = 1;  // the network adapter's device
  })};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::filesystem::copy_file(bin + "/VRNPCCRD.DLL", machine.dir() + "/C/WINDOWS/SYSTEM/VRNPCCRD.DLL");
  const std::vector<Answer> answers =
      Ask(machine, {"36:0:26:00000000", "36:0:26:01000000", "36:0:26:02000000", "36:0:26:03000000"}, {26, 26, 26, 26});
  const HciExpansionSlotInfo expected[] = {{7, 5, 4, 0, 0, 4, 0}, {7, 5, 3, 0, 0, 4, 1}, {6, 5, 4, 0, 0, 3, 1}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].status, 0u);
    EXPECT_EQ(std::memcmp(answers[i].bytes.data(), &expected[i], sizeof expected[i]), 0);
  }
  EXPECT_EQ(answers[3].status, 10u);
}

// The slot table of the information table: whole 5-byte entries only, at
// most as many as its count byte says; the codes mapped.
TEST(PciSlots, SitSlotTable) {
  const BYTE eleven[] = {3, 0x06, 0x05, 0x0C | 0x10, 0x03, 1, 0x99, 0x08, 0x05, 0x07, 2};
  std::vector<HciExpansionSlotInfo> slots = ParseSitSlotTable(eleven);
  ASSERT_EQ(slots.size(), 2u) << "the count is limited by the length";
  const HciExpansionSlotInfo first{6, 5, 4, 1, 1, 3, 1}, second{2, 2, 2, 0, 0, 2, 2};
  EXPECT_EQ(std::memcmp(&slots[0], &first, sizeof first), 0);
  EXPECT_EQ(std::memcmp(&slots[1], &second, sizeof second), 0);
  EXPECT_TRUE(ParseSitSlotTable(std::span<const BYTE>(eleven, 5)).empty()) << "fewer than 6 bytes";
}

// Routing entries: a table whose size is no multiple of 16 gives its whole
// entries and nothing past them; slot number 0 is no slot.
TEST(PciSlots, RoutingEntriesWholeOnly) {
  std::vector<BYTE> table(40, 0);
  table[1] = 3 << 3, table[14] = 5;
  table[16 + 1] = 4 << 3, table[16 + 14] = 0;
  table[32 + 1] = 3 << 3;  // the cut entry
  std::vector<HciExpansionSlotInfo> slots;
  AppendRoutingSlots(table, [](BYTE, BYTE device) { return device == 3; }, slots);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(+slots[0].slot_id, 5u);
  EXPECT_EQ(+slots[0].usage, 4u);
}

TEST(PciClassNames, Rows) {
  const struct {
    uint32_t code;
    const char* name;
  } rows[] = {{0x010180, "IDE controller"}, {0x01018A, "IDE controller"}, {0x030000, "VGA-compatible controller"},
              {0x030001, "8514-compatible controller"}, {0x060401, "Subtractive Decode PCI-to-PCI bridge"},
              {0x0608FF, "RACEway bridge"}, {0x0C0310, "USB (Open Host Controller Interface)"},
              {0x0C0320, ""}, {0x0E0042, "Intelligent I/O Architecture controller"}, {0xFF0000, ""},
              {0x118000, "Other data acquisition / signal processing controller"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(PciClassName(r.code), r.name);
  }
}

// Fixtures of the default machine's functions.
class PciFixture : public ::testing::Test {
 protected:
  static testing_machine::Options With(const std::function<void(YAML::Node&)>& edit) { return Edited("default", edit); }
};

// Class 11 with the skip flag passes over bridges and class 0000h; a device
// that repeats at every function is met once, a multi-function device with
// two identical functions twice.
TEST_F(PciFixture, WalkSkipsAndRepeats) {
  TestMachine machine{With([](YAML::Node& f) {
    YAML::Node functions = f["pci"]["functions"];
    functions.push_back(YAML::Load("{device: 11, vendor_id: 0x1234, device_id: 0x0001, class_code: 0x000000}"));
    functions.push_back(YAML::Load("{device: 12, vendor_id: 0x1234, device_id: 0x0002, class_code: 0x078000, mirrored: true}"));
    functions.push_back(YAML::Load("{device: 13, vendor_id: 0x1234, device_id: 0x0003, class_code: 0x020000}"));
    functions.push_back(YAML::Load("{device: 13, function: 1, vendor_id: 0x1234, device_id: 0x0003, class_code: 0x020000}"));
  })};
  InstallLibrary(machine, QUILBRAX_FILE);
  auto addresses = [](const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const Step& s : steps)
      if (s.status == 0) out.push_back(Address(s.info));
    return out;
  };
  const std::vector<std::string> all = addresses(Walk(machine));
  const std::vector<std::string> expected_all = {"00:00.0", "00:01.0", "00:04.0", "00:04.1", "00:07.0", "00:07.1",
                                                 "00:07.2", "00:07.3", "00:09.0", "00:0b.0", "00:0c.0", "00:0d.0",
                                                 "00:0d.1", "01:00.0"};
  EXPECT_EQ(all, expected_all);
  const std::vector<std::string> skipped = addresses(Walk(machine, 1));
  const std::vector<std::string> expected_skipped = {"00:07.1", "00:07.2", "00:09.0", "00:0c.0",
                                                     "00:0d.0", "00:0d.1", "01:00.0"};
  EXPECT_EQ(skipped, expected_skipped);
}

// The IDE rules: legacy ranges by the programming interface, and the
// interrupt line they imply.
TEST_F(PciFixture, IdeRangesAndInterruptLine) {
  const struct {
    unsigned interface;
    std::vector<std::pair<unsigned, unsigned>> ranges;  // base, size (all I/O)
    unsigned line;
  } rows[] = {
      {0x30, {{0x1F0, 8}, {0x3F6, 1}, {0x170, 8}, {0x376, 1}, {0xFCF0, 0}}, 15},
      {0x8A, {{0xFCF0, 0}}, 0x0E},
      {0x35, {{0x1F8, 0}, {0x3F4, 0}, {0x178, 0}, {0x374, 0}, {0xFCF0, 0}}, 14},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.interface);
    TestMachine machine{With([&](YAML::Node& f) {
      YAML::Node ide = FunctionAt(f, 0, 7, 1);
      ide["class_code"] = 0x010100 | row.interface;
      ide["interrupt_pin"] = 1;
      ide["interrupt_line"] = 0x0E;
      ide["bars"] = YAML::Load(
          "[{size: 8, io: true, base: 0x1F8}, {size: 4, io: true, base: 0x3F4}, {size: 8, io: true, base: 0x178},"
          " {size: 4, io: true, base: 0x374}, {size: 16, io: true, base: 0xFCF0}]");
    })};
    InstallLibrary(machine, QUILBRAX_FILE);
    std::vector<std::pair<unsigned, unsigned>> got;
    for (const HciPciAddressRange& r : Ranges(machine, 0, 7, 1)) {
      EXPECT_EQ(+r.kind, 1u);
      got.push_back({+r.base, +r.size});
    }
    EXPECT_EQ(got, row.ranges);
    const std::vector<Answer> line = Ask(machine, {"10:63:1:" + KeyHex(0, 7, 1)}, {1});
    ASSERT_EQ(line[0].status, 0u);
    EXPECT_EQ(static_cast<unsigned char>(line[0].bytes[0]), row.line);
  }
}

// The display controller's ROM: the shadow at C0000h counts only with the
// signature, and its length byte gives the size.
TEST_F(PciFixture, DisplayRomNeedsItsSignature) {
  const struct {
    bool rom;
    std::vector<std::pair<unsigned, unsigned>> tail;  // after the BARs and legacy ranges
  } rows[] = {{true, {{0xC0000, 0x8000}}}, {false, {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rom);
    TestMachine machine{With([&](YAML::Node& f) {
      if (!row.rom) f["option_roms"] = YAML::Load("[]");
    })};
    InstallLibrary(machine, QUILBRAX_FILE);
    std::vector<HciPciAddressRange> ranges = Ranges(machine, 1, 0, 0);
    ASSERT_GE(ranges.size(), 6u);
    const std::vector<std::pair<unsigned, unsigned>> legacy = {{0xA0000, 0x20000}, {0x3B0, 12}, {0x3C0, 32}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(+ranges[3 + i].base, legacy[i].first);
      EXPECT_EQ(+ranges[3 + i].size, legacy[i].second);
    }
    std::vector<std::pair<unsigned, unsigned>> tail;
    for (std::size_t i = 6; i < ranges.size(); ++i) {
      EXPECT_EQ(+ranges[i].kind, 2u);
      tail.push_back({+ranges[i].base, +ranges[i].size});
    }
    EXPECT_EQ(tail, row.tail);
  }
}

// Bad keys: no key, addresses out of range, a range index past the list;
// a name longer than 47 characters is cut in the short field only.
TEST_F(PciFixture, BadKeysAndLongNames) {
  const std::string long_name = "A PCI standard host CPU bridge with a description longer than forty-seven";
  TestMachine machine{With([&](YAML::Node& f) { FunctionAt(f, 0, 0, 0)["name"] = long_name; })};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<Answer> a = Ask(machine,
                                    {"10:0:320:-", "11:0:320:-", "12:0:9:-", "36:0:26:-", "10:0:320:" + KeyHex(4, 0, 0),
                                     "10:0:320:" + KeyHex(0, 32, 0), "10:0:320:" + KeyHex(0, 0, 8),
                                     "12:0:9:" + KeyHex(0, 0, 0, 1), "10:79:48:" + KeyHex(0, 0, 0),
                                     "10:128:128:" + KeyHex(0, 0, 0), "10:4:2:" + KeyHex(0, 0, 0),
                                     "10:3:2:" + KeyHex(2, 5, 0), "12:0:9:" + KeyHex(2, 5, 0)},
                                    {320, 320, 9, 26, 320, 320, 320, 9, 48, 128, 2, 2, 9});
  // An absent function on a bus in range answers all FFh, which the class
  // serves as read, with no ranges.
  const DWORD expected[] = {1, 1, 1, 1, 10, 10, 10, 9, 0, 0, 1, 0, 9};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(a[i].status, expected[i]) << "request " << i;
  EXPECT_EQ(Text(a[8].bytes.data(), 48), long_name.substr(0, 47));
  EXPECT_EQ(a[8].bytes[47], '\0');
  EXPECT_EQ(Text(a[9].bytes.data(), 128), long_name);
  EXPECT_EQ(a[11].bytes, std::string(2, '\xFF'));
}

// Without a PCI BIOS the driver answers that PCI is absent and the BIOS
// answers nothing: the walk answers 7, a function and its ranges 10, and
// without SMBIOS, the slot table and the PC Card library there are no slots.
TEST(PciAbsent, EveryClassSaysSo) {
  for (const char* name : {"desktop", "nt"}) {
    SCOPED_TRACE(name);
    TestMachine machine{Edited(name, [](YAML::Node& f) {
      f["pci"]["bios"] = false;
      NoSmbiosNorSlotTable(f);
    })};
    InstallLibrary(machine, QUILBRAX_FILE);
    const std::vector<Answer> a = Ask(machine,
                                      {"11:0:320:000000010000000000000000", "10:0:320:" + KeyHex(0, 0, 0),
                                       "12:0:9:" + KeyHex(0, 0, 0), "36:0:26:00000000"},
                                      {320, 320, 9, 26});
    EXPECT_EQ(a[0].status, 7u);
    EXPECT_EQ(a[1].status, 10u);
    EXPECT_EQ(a[2].status, 10u);
    EXPECT_EQ(a[3].status, 10u);
  }
}

// Names: the registry's description where the system keeps one under the
// key the library reads, else the vendor's name and the class name.
TEST(PciNames, RegistryElseVendorAndClass) {
  YAML::Node file;
  MachineFile("default", file);
  const std::string ide = FunctionAt(file, 0, 7, 1)["name"].as<std::string>();
  const std::string adapter = FunctionAt(file, 0, 9, 0)["name"].as<std::string>();
  const struct {
    const char* personality;
    std::string ide, adapter;
  } rows[] = {
      // Windows 98 keys a function with subsystem ids by them too.
      {"windows98", ide, "Intel Corporation, Ethernet controller"},
      {"windows95", ide, adapter},
      // NT keeps its instances elsewhere, not below the key read.
      {"nt4", "Intel Corporation, IDE controller", "Intel Corporation, Ethernet controller"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.personality);
    TestMachine machine{MachineAs("default", row.personality)};
    InstallLibrary(machine, QUILBRAX_FILE);
    const std::vector<Answer> a =
        Ask(machine, {"10:128:128:" + KeyHex(0, 7, 1), "10:128:128:" + KeyHex(0, 9, 0)}, {128, 128});
    ASSERT_EQ(a[0].status, 0u);
    ASSERT_EQ(a[1].status, 0u);
    EXPECT_EQ(Text(a[0].bytes.data(), 128), row.ide);
    EXPECT_EQ(Text(a[1].bytes.data(), 128), row.adapter);
  }
}

// The library started in this process on a virtual clock, so that its
// caches can be watched while a register changes under them; the register
// is written through the PCI BIOS, as the library's own writes go.
class PciCaches : public ::testing::Test {
 protected:
  PciCaches() : machine(Options()) {
    machine.InstallDriveStack(false, QUILBRAX_FILE);
    app.InitInstance();
  }
  ~PciCaches() override { app.ExitInstance(); }

  static testing_machine::Options Options() {
    testing_machine::Options o = Edited("default", [](YAML::Node&) {});
    o.virtual_clock = true;
    return o;
  }
  // Field 3 (vendor id) or 63 (interrupt line) of class 10; 1000 + the
  // status when it is not 0.
  static unsigned Field(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset) {
    HciPciKey key{bus, device, function, 0, 0, 0};
    uint8_t bytes[2] = {};
    const uint32_t width = offset == 3 ? 2 : 1;
    const HciStatus status =
        HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_PCI_FUNCTION, offset, width, &key, bytes);
    if (status != HCI_SUCCESS) return 1000 + status;
    return width == 2 ? unsigned(bytes[0] | bytes[1] << 8) : bytes[0];
  }
  static void SetByte(PciAddress address, BYTE reg, BYTE value) {
    const BYTE at = reg & ~3, shift = (reg & 3) * 8;
    DWORD dword = 0;
    ASSERT_EQ(ThePciBios().ReadConfigDword(address, at, &dword), kPciStatusDone);
    dword = (dword & ~(0xFFu << shift)) | DWORD{value} << shift;
    ASSERT_EQ(ThePciBios().WriteConfigDword(address, at, dword), kPciStatusDone);
  }

  TestMachine machine;
  SharedEccState shared{};
  CKavrimApp app{&shared};
};

// One function is kept a minute: the same function is served from memory,
// another one is read at once and replaces it.
TEST_F(PciCaches, OneFunctionForAMinute) {
  EXPECT_EQ(Field(0, 9, 0, 63), 10u);
  SetByte({0, 9, 0}, 0x3C, 5);
  EXPECT_EQ(Field(0, 9, 0, 63), 10u) << "the same function within the minute";
  EXPECT_EQ(Field(0, 7, 2, 63), 11u);
  EXPECT_EQ(Field(0, 9, 0, 63), 5u) << "read anew after another function";
  SetByte({0, 9, 0}, 0x3C, 10);
  Sleep(58000);
  EXPECT_EQ(Field(0, 9, 0, 63), 5u) << "58 seconds on";
  Sleep(3000);
  EXPECT_EQ(Field(0, 9, 0, 63), 10u) << "after the minute";
}

// The presence answer, with the last bus number, is kept a minute: a bus
// that a bridge has just come to reach stays out of range until then.
TEST_F(PciCaches, PresenceForAMinute) {
  EXPECT_EQ(Field(5, 0, 0, 3), 1000u + HCI_ERROR_NOT_PRESENT) << "bus 5 is past the last bus";
  SetByte({0, 1, 0}, 0x1A, 5);  // the PCI-to-PCI bridge's subordinate bus
  Sleep(58000);
  EXPECT_EQ(Field(5, 0, 0, 3), 1000u + HCI_ERROR_NOT_PRESENT) << "58 seconds on";
  Sleep(3000);
  EXPECT_EQ(Field(5, 0, 0, 3), 0xFFFFu) << "in range: an absent function reads all ones";
}

}  // namespace
