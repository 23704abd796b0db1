// The PC Card sockets (class 42) through the loaded library and the maker's
// PC Card library: the machine files' sockets as described, a CardBus card,
// a card put in and taken out between two reads, the keys and field rules,
// and a desktop, where no socket is served.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "pccard.h"
#include "probe.h"

namespace {

// The PC Card library beside the agent's, on both platforms, and the PC
// Card driver it reads on Windows 9x, loaded at boot.
void InstallPcCardLibrary(testing_machine::TestMachine& machine) {
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  for (const char* folder : {"/C/WINDOWS/SYSTEM/", "/C/WINNT/SYSTEM32/"})
    std::filesystem::copy_file(bin + "/" + kPcCardLibraryName, machine.dir() + folder + kPcCardLibraryName,
                               std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_symlink(GRAVELUN_FILE, machine.dir() + "/C/WINDOWS/SYSTEM/GRAVELUN.VXD");
  std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=GRAVELUN.VXD\r\n";
}

using Answer = RequestAnswer;

// Requests of one process, each "OFFSET:LENGTH:KEY" of class 42 (key as a
// signed socket number, "-" for none).
std::vector<Answer> Ask(testing_machine::TestMachine& machine, const std::vector<std::string>& specs) {
  std::vector<std::string> requests;
  for (const std::string& spec : specs) {
    const std::size_t b = spec.find(':', spec.find(':') + 1);
    const std::string key = spec.substr(b + 1);
    char hex[9] = "-";
    if (key != "-") {
      const uint32_t k = static_cast<uint32_t>(std::stol(key));
      std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", k & 0xFF, (k >> 8) & 0xFF, (k >> 16) & 0xFF, k >> 24);
    }
    requests.push_back("42:" + spec.substr(0, b) + ":" + hex);
  }
  return AskRequests(machine, "PCCARD.BIN", requests);
}

HciPcCardSocketInfo Record(const Answer& a) {
  HciPcCardSocketInfo info;
  std::memcpy(&info, a.bytes.data(), sizeof info);
  return info;
}

std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

std::unique_ptr<testing_machine::TestMachine> Portable(const char* file, const std::string& more, YAML::Node& described) {
  auto machine = std::make_unique<testing_machine::TestMachine>(MachineFile(file, described, more));
  InstallLibrary(*machine, QUILBRAX_FILE);
  InstallPcCardLibrary(*machine);
  return machine;
}

class PcCardSocketsOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, PcCardSocketsOfTheMachineFiles, ::testing::Values("default", "nt"));

// Socket 0 holds the described 16-bit card, socket 1 is empty; the sockets
// past the machine's, the controller-level keys and a NULL key answer 1.
// On Windows 9x the card's texts are the PC Card driver's: the name from
// its tuples, no serial number or asset tag.
TEST_P(PcCardSocketsOfTheMachineFiles, AsDescribed) {
  YAML::Node file;
  auto machine{Portable(GetParam(), "", file)};
  const std::vector<Answer> a = Ask(*machine, {"0:376:0", "0:376:1", "0:376:2", "0:376:4", "0:376:-1", "0:376:-"});
  ASSERT_EQ(a[0].status, 0u);
  const HciPcCardSocketInfo card = Record(a[0]);
  const YAML::Node described = file["pccard"][0];
  const bool nt = std::string(GetParam()) == "nt";
  EXPECT_EQ(Text(card.manufacturer, 80), nt ? described["card"]["manufacturer"].as<std::string>()
                                            : "Varnel Computer Corp. - Serial Port/Modem Device");
  EXPECT_EQ(Text(card.product, 80), described["card"]["product"].as<std::string>());
  EXPECT_EQ(Text(card.serial, 80), nt ? described["card"]["serial"].as<std::string>() : "");
  EXPECT_EQ(Text(card.asset_tag, 80), nt ? described["card"]["asset_tag"].as<std::string>() : "");
  EXPECT_EQ(Text(card.location, 40), described["location"].as<std::string>());
  EXPECT_EQ(+card.thermal, 2u);
  EXPECT_EQ(+card.thermal_again, 2u);
  EXPECT_EQ(+card.socket_type, 1u);
  EXPECT_EQ(+card.served, 1u);
  EXPECT_EQ(+card.slot_word, 5u) << "a 32-bit socket";

  ASSERT_EQ(a[1].status, 10u) << "the empty socket";
  const HciPcCardSocketInfo empty = Record(a[1]);
  EXPECT_EQ(Text(empty.manufacturer, 80), "");
  EXPECT_EQ(Text(empty.product, 80), "");
  EXPECT_EQ(Text(empty.location, 40), file["pccard"][1]["location"].as<std::string>());
  EXPECT_EQ(+empty.served, 1u);
  EXPECT_EQ(+empty.thermal, 0u);
  EXPECT_EQ(+empty.thermal_again, 0xCCu) << "written only for a thermal state";
  EXPECT_EQ(+empty.socket_type, 255u);

  for (std::size_t i = 2; i < a.size(); ++i) EXPECT_EQ(a[i].status, 1u) << "request " << i;
}

// The field rules on a card and on an empty socket.
TEST(PcCardSocketFields, WholeFieldsFromAFieldStart) {
  YAML::Node file;
  auto machine{Portable("default", "", file)};
  struct Case {
    const char* spec;
    DWORD status;
    std::string bytes;  // "" : not compared
  };
  const Case cases[] = {
      {"364:4:0", 0, std::string("\x05\x00\x01\x00", 4)},
      {"365:2:0", 1, std::string(2, '\xCC')},
      {"373:1:1", 10, std::string(1, '\x00')},
      {"373:3:0", 0, std::string("\x02\x02\x01", 3)},
      {"366:1:0", 1, std::string(1, '\xCC')},
      {"0:100:0", 1, ""},  // the product field is cut
      {"320:40:1", 10, ""},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  const std::vector<Answer> a = Ask(*machine, specs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].spec);
    EXPECT_EQ(a[i].status, cases[i].status);
    if (!cases[i].bytes.empty()) {
      EXPECT_EQ(a[i].bytes, cases[i].bytes);
    }
  }
  EXPECT_EQ(a[5].bytes.substr(0, 7), "Varnel ") << "the manufacturer before the cut";
}

// A CardBus card in the lower socket, named by the driver from its node;
// then the upper card taken out and put back, each seen at the next read.
TEST(PcCardSocketChanges, CardBusCardAndACardTakenOutAndBack) {
  YAML::Node file;
  auto machine{Portable("default", R"(
pccard:
  - location: Left side, upper socket
    card: {manufacturer: Varnel, product: "56K Fax Modem PC Card", socket_type: 1, thermal: 2}
  - location: Left side, lower socket
    card: {manufacturer: Halbrecht, product: "Fast Ethernet CardBus", socket_type: 2, device_data: "Net, CardBus",
           thermal: 3, class: Net}
)", file)};
  std::vector<Answer> a = Ask(*machine, {"0:376:1"});
  ASSERT_EQ(a[0].status, 0u);
  HciPcCardSocketInfo cardbus = Record(a[0]);
  EXPECT_EQ(Text(cardbus.manufacturer, 80), "Halbrecht - Net Device");
  EXPECT_EQ(Text(cardbus.product, 80), "Fast Ethernet CardBus");
  EXPECT_EQ(+cardbus.socket_type, 2u);
  EXPECT_EQ(+cardbus.thermal, 3u);

  ChangeDevice(*machine, "pccard0", "present", "false");
  a = Ask(*machine, {"0:376:0"});
  EXPECT_EQ(a[0].status, 10u);
  EXPECT_EQ(Text(Record(a[0]).manufacturer, 80), "");
  ChangeDevice(*machine, "pccard0", "present", "true");
  a = Ask(*machine, {"0:376:0"});
  EXPECT_EQ(a[0].status, 0u);
  EXPECT_EQ(Text(Record(a[0]).manufacturer, 80), "Varnel Device");
}

// Without a portable chassis, or without the PC Card library, nothing is
// bound and every socket answers 1.
TEST(PcCardSocketsUnserved, DesktopOrNoLibrary) {
  YAML::Node file;
  {
    auto desktop{Portable("desktop", R"(
pccard:
  - location: Left side, upper socket
    card: {manufacturer: Varnel, product: "56K Fax Modem PC Card", socket_type: 1, thermal: 2}
)", file)};
    EXPECT_EQ(Ask(*desktop, {"0:376:0"})[0].status, 1u) << "desktop";
  }
  testing_machine::TestMachine bare{MachineFile("default", file)};
  InstallLibrary(bare, QUILBRAX_FILE);
  EXPECT_EQ(Ask(bare, {"0:376:0"})[0].status, 1u) << "no PC Card library";
}

}  // namespace
