// The ISA, EISA and Plug and Play ISA boards (class 13) through the loaded
// library: the machine files' boards on Windows 9x through the device-node
// driver, the key rules, Windows NT 4 without the outside library, and the
// NT 5 resource decode.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "isa_board.h"
#include "probe.h"

namespace {

// Plug and Play ISA boards on the ISA bus: a sound board the configuration
// manager started and a modem board it could not start.
constexpr char kBoards[] = R"(
devnodes:
  - {name: isapnp.audio, device_id: "ISAPNP\\CSC0000\\0", parent: isa, class: MEDIA, driver: "MEDIA\\0050",
     description: "Plug and Play ISA Audio Device", mfg: "Crystal Semiconductor",
     io: [{base: 0x534, end: 0x537, alignment_mask: 0xFFFC}, {base: 0x388, end: 0x38B, alignment_mask: 0xFFFC}],
     irq: [{number: 5}], dma: [1, 0]}
  - {name: isapnp.modem, device_id: "ISAPNP\\AZT4001\\0", parent: isa, class: Modem, driver: "Modem\\0050",
     description: "Plug and Play ISA Modem", mfg: "Aztech Systems", status: not_started, problem: 12}
)";

std::string KeyHex(uint32_t k0, uint32_t k1) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X%02X%02X", k0 & 0xFF, (k0 >> 8) & 0xFF, (k0 >> 16) & 0xFF,
                k0 >> 24, k1 & 0xFF, (k1 >> 8) & 0xFF, (k1 >> 16) & 0xFF, k1 >> 24);
  return hex;
}

HciIsaBoardInfo Record(const RequestAnswer& a) {
  HciIsaBoardInfo info;
  std::memcpy(&info, a.bytes.data(), sizeof info);
  return info;
}

// The makers of hwdata's Plug and Play id list: "ABC\tName".
std::string PnpMaker(const std::string& code) {
  std::ifstream in("/usr/share/hwdata/pnp.ids");
  for (std::string line; std::getline(in, line);)
    if (line.size() > 4 && line.compare(0, 3, code) == 0 && line[3] == '\t') return line.substr(4);
  return "";
}

class IsaBoardsOfThe9xMachineFiles : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Machines, IsaBoardsOfThe9xMachineFiles, ::testing::Values("default", "desktop"));

// Board 0 is the started Plug and Play ISA board with its resources and
// description; the board the configuration manager did not start is not
// counted, so board 1 is not there. Board numbers above 15, a second key
// word and a NULL key answer 1.
TEST_P(IsaBoardsOfThe9xMachineFiles, AsDescribed) {
  YAML::Node file;
  testing_machine::TestMachine machine(MachineFile(GetParam(), file, kBoards));
  InstallLibrary(machine, QUILBRAX_FILE);
  std::filesystem::create_symlink(WEXPOD_FILE, machine.dir() + "/C/WINDOWS/SYSTEM/WEXPOD.VXD");
  std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=WEXPOD.VXD\r\n";
  const std::vector<RequestAnswer> a =
      AskRequests(machine, "ISA.BIN",
                  {"13:0:341:" + KeyHex(0, 0), "13:0:341:" + KeyHex(1, 0), "13:0:341:" + KeyHex(16, 0),
                   "13:0:341:" + KeyHex(0, 1), "13:0:341:-", "13:213:128:" + KeyHex(0, 0), "13:214:1:" + KeyHex(0, 0)});
  const YAML::Node boards = YAML::Load(kBoards)["devnodes"];
  const YAML::Node board = boards[0];
  ASSERT_EQ(a[0].status, 0u);
  const HciIsaBoardInfo info = Record(a[0]);
  EXPECT_EQ(std::string(info.description), board["description"].as<std::string>());
  ASSERT_EQ(+info.resources.io_count, board["io"].size());
  for (std::size_t i = 0; i < board["io"].size(); ++i) {
    EXPECT_EQ(+info.resources.io_base[i], board["io"][i]["base"].as<unsigned>());
    EXPECT_EQ(+info.resources.io_length[i], board["io"][i]["end"].as<unsigned>() - board["io"][i]["base"].as<unsigned>() + 1);
  }
  ASSERT_EQ(+info.resources.irq_count, 1u);
  EXPECT_EQ(+info.resources.irq[0], board["irq"][0]["number"].as<unsigned>());
  ASSERT_EQ(+info.resources.dma_count, 2u);
  EXPECT_EQ(+info.resources.dma[0], 1u);
  EXPECT_EQ(+info.resources.dma[1], 0u);
  EXPECT_EQ(a[1].status, 10u) << "the board that is not started is not counted";
  EXPECT_EQ(a[2].status, 1u);
  EXPECT_EQ(a[3].status, 1u);
  EXPECT_EQ(a[4].status, 1u);
  EXPECT_EQ(a[5].status, 0u) << "the description alone";
  EXPECT_EQ(a[5].bytes.substr(0, a[5].bytes.find('\0')), board["description"].as<std::string>());
  EXPECT_EQ(a[6].status, 1u) << "not a field start";

  // The maker part of every board's Plug and Play id is hwdata's.
  for (const YAML::Node& node : boards) {
    const std::string id = node["device_id"].as<std::string>();
    ASSERT_EQ(id.rfind("ISAPNP\\", 0), 0u);
    const std::string maker = PnpMaker(id.substr(7, 3));
    ASSERT_FALSE(maker.empty()) << id << " has a maker hwdata does not know";
    EXPECT_EQ(maker.rfind(node["mfg"].as<std::string>(), 0), 0u) << maker;
  }
}

// Without the outside library the board list cannot be built: 5 at every
// request, a NULL key still 1.
TEST(IsaBoards, Nt4WithoutTheOutsideLibrary) {
  YAML::Node file;
  testing_machine::TestMachine machine(MachineFile("nt", file));
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<RequestAnswer> a = AskRequests(
      machine, "ISA.BIN", {"13:0:341:" + KeyHex(0, 0), "13:0:341:" + KeyHex(0, 0), "13:0:341:-"});
  EXPECT_EQ(a[0].status, 5u);
  EXPECT_EQ(a[1].status, 5u) << "asked again";
  EXPECT_EQ(a[2].status, 1u);
}

// With the outside library the boards are its slots: the started board in
// slot 1; the slot of the board that is not started answers nothing, and
// the boards behind it would still be asked.
TEST(IsaBoards, Nt4ThroughTheOutsideLibrary) {
  YAML::Node file;
  testing_machine::TestMachine machine(MachineFile("nt", file, kBoards));
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::filesystem::copy_file(bin + "/" + kIsaLibraryName, machine.dir() + "/C/WINNT/SYSTEM32/" + kIsaLibraryName);
  const std::vector<RequestAnswer> a =
      AskRequests(machine, "ISA.BIN",
                  {"13:0:341:" + KeyHex(1, 0), "13:0:341:" + KeyHex(0, 0), "13:0:341:" + KeyHex(2, 0),
                   "13:0:341:" + KeyHex(1, 1), "13:174:16:" + KeyHex(1, 0)});
  ASSERT_EQ(a[0].status, 0u);
  const HciIsaBoardInfo info = Record(a[0]);
  EXPECT_EQ(std::string(info.description), "Plug and Play ISA Audio Device");
  ASSERT_EQ(+info.resources.io_count, 2u);
  EXPECT_EQ(+info.resources.io_base[0], 0x534u);
  EXPECT_EQ(+info.resources.io_length[0], 4u);
  ASSERT_EQ(+info.resources.irq_count, 1u);
  EXPECT_EQ(+info.resources.irq[0], 5u);
  EXPECT_EQ(+info.resources.dma_count, 2u);
  EXPECT_EQ(a[1].status, 10u) << "slot 0 is the system board's";
  EXPECT_EQ(a[2].status, 10u) << "the board that is not started";
  EXPECT_EQ(a[3].status, 10u) << "no second function";
  EXPECT_EQ(a[4].status, 0u) << "the interrupts alone";
}

// The NT 5 instance's resource list: memory writable unless read-only and
// prefetchable; interrupts by vector, shared and level-sensitive; the
// limits; a list cut short is decoded as far as it is whole.
TEST(IsaBoards, DecodesResourceLists) {
  struct Partial {
    uint8_t type, share;
    uint16_t flags;
    uint32_t u0, u1, u2;
  };
  auto list = [](const std::vector<Partial>& partials) {
    std::vector<uint8_t> bytes(4 + 16 + 16 * partials.size());
    const uint32_t one = 1, count = static_cast<uint32_t>(partials.size());
    std::memcpy(bytes.data(), &one, 4);
    std::memcpy(bytes.data() + 4 + 12, &count, 4);
    std::memcpy(bytes.data() + 20, partials.data(), 16 * partials.size());
    return bytes;
  };
  std::vector<Partial> partials = {
      {3, 1, 0x0, 0xD0000, 0, 0x4000},  {3, 1, 0x1, 0xD8000, 0, 0x1000}, {3, 1, 0x4, 0xE0000, 0, 0x100},
      {2, 3, 0x0, 9, 5, 1},             {2, 1, 0x1, 10, 7, 1},           {4, 1, 0, 3, 0, 0},
  };
  for (int i = 0; i < 25; ++i) partials.push_back({1, 1, 0, static_cast<uint32_t>(0x300 + 8 * i), 0, 8});
  const std::vector<uint8_t> bytes = list(partials);
  DeviceResources r{};
  DecodeIsaResources(bytes.data(), bytes.size(), r);
  ASSERT_EQ(+r.memory_count, 3u);
  EXPECT_EQ(+r.memory_attributes[0], 0x1u);
  EXPECT_EQ(+r.memory_attributes[1], 0x0u) << "read-only";
  EXPECT_EQ(+r.memory_attributes[2], 0x5u) << "prefetchable";
  ASSERT_EQ(+r.irq_count, 2u);
  EXPECT_EQ(+r.irq[0], 5u) << "the vector";
  EXPECT_EQ(+r.irq_attributes[0], 0x3u) << "shared, level";
  EXPECT_EQ(+r.irq_attributes[1], 0x0u) << "latched";
  ASSERT_EQ(+r.dma_count, 1u);
  EXPECT_EQ(+r.dma[0], 3u);
  EXPECT_EQ(+r.io_count, 20u) << "at most 20 ranges";

  DeviceResources cut{};
  DecodeIsaResources(bytes.data(), 20 + 16 * 2 + 7, cut);
  EXPECT_EQ(+cut.memory_count, 2u);
  EXPECT_EQ(+cut.irq_count, 0u);
}

}  // namespace
