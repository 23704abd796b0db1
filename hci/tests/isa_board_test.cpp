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
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "isa_board.h"
#include "probe.h"

namespace {

// Plug and Play ISA boards on the ISA bus: a sound board the configuration
// manager started and a modem board it could not start (on the desktop and
// the NT machine they take the place of the file's own `devnodes`).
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

// A machine file's boards: its `devnodes` items that are ISA, EISA or Plug
// and Play ISA boards.
std::vector<YAML::Node> BoardsOf(const YAML::Node& file) {
  std::vector<YAML::Node> boards;
  for (const YAML::Node& node : file["devnodes"]) {
    const std::string id = node["device_id"] ? node["device_id"].as<std::string>() : "";
    if (node["isa_slot"] || id.rfind("ISAPNP\\", 0) == 0 || id.rfind("EISA\\", 0) == 0) boards.push_back(node);
  }
  return boards;
}

bool Started(const YAML::Node& node) { return !node["status"] || node["status"].as<std::string>() == "started"; }

// The record says what the node of the description says.
void ExpectBoard(const HciIsaBoardInfo& info, const YAML::Node& node) {
  EXPECT_EQ(std::string(info.description), node["description"].as<std::string>());
  auto list = [&](const char* key) { return node[key] ? node[key] : YAML::Node(YAML::NodeType::Sequence); };
  const YAML::Node io = list("io"), irq = list("irq"), dma = list("dma"), memory = list("memory");
  ASSERT_EQ(+info.resources.io_count, io.size());
  for (std::size_t i = 0; i < io.size(); ++i) {
    EXPECT_EQ(+info.resources.io_base[i], io[i]["base"].as<unsigned>());
    EXPECT_EQ(+info.resources.io_length[i], io[i]["end"].as<unsigned>() - io[i]["base"].as<unsigned>() + 1);
  }
  ASSERT_EQ(+info.resources.memory_count, memory.size());
  for (std::size_t i = 0; i < memory.size(); ++i) EXPECT_EQ(+info.resources.memory_base[i], memory[i]["base"].as<unsigned>());
  ASSERT_EQ(+info.resources.irq_count, irq.size());
  for (std::size_t i = 0; i < irq.size(); ++i) EXPECT_EQ(+info.resources.irq[i], irq[i]["number"].as<unsigned>());
  ASSERT_EQ(+info.resources.dma_count, dma.size());
  for (std::size_t i = 0; i < dma.size(); ++i) EXPECT_EQ(+info.resources.dma[i], dma[i].as<unsigned>());
}


class IsaBoardsOfTheMachineFiles : public ::testing::TestWithParam<MachineRun> {};
INSTANTIATE_TEST_SUITE_P(Machines, IsaBoardsOfTheMachineFiles,
                         ::testing::Values(MachineRun{"default", ""}, MachineRun{"desktop", ""}, MachineRun{"nt", ""},
                                           MachineRun{"nt", "windows2000"}),
                         [](const auto& info) { return MachineRunName(info.param); });

// Each machine file's started boards read back from the source of its
// platform: Windows 9x the configuration manager's Plug and Play ISA
// boards (counted from 0), NT 4 the outside library's slots (a board
// without a slot of its own in the first free slot), Windows 2000 the
// instances below ISAPNP (instance 0 of device key k). The key after the
// last board answers 10; a board that is not started is not there. The
// maker of every board's Plug and Play id is hwdata's.
TEST_P(IsaBoardsOfTheMachineFiles, ReadBack) {
  const MachineRun c = GetParam();
  YAML::Node file;
  testing_machine::TestMachine machine(MachineOf(c, file));
  const bool nt4 = file["personality"].as<std::string>() == "nt4" && !*c.personality;
  const bool nt5 = *c.personality != 0;
  InstallLibrary(machine, QUILBRAX_FILE);
  if (nt4) {
    const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    std::filesystem::copy_file(bin + "/" + kIsaLibraryName, machine.dir() + "/C/WINNT/SYSTEM32/" + kIsaLibraryName);
  } else if (!nt5) {
    std::filesystem::create_symlink(WEXPOD_FILE, machine.dir() + "/C/WINDOWS/SYSTEM/WEXPOD.VXD");
    std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=WEXPOD.VXD\r\n";
  }
  // The key each started board is read under, and the one after them.
  std::vector<std::pair<std::string, YAML::Node>> expected;
  uint32_t next_slot = 1, count = 0;
  std::set<unsigned> slots;
  for (const YAML::Node& board : BoardsOf(file))
    if (board["isa_slot"]) slots.insert(board["isa_slot"].as<unsigned>());
  for (const YAML::Node& board : BoardsOf(file)) {
    uint32_t slot = 0;
    if (nt4 && !board["isa_slot"]) {
      while (slots.count(next_slot) != 0) ++next_slot;
      slot = next_slot++;
    } else if (nt4) {
      slot = board["isa_slot"].as<unsigned>();
    }
    const bool listed = nt4 || board["device_id"].as<std::string>().rfind("ISAPNP\\", 0) == 0;
    if (!Started(board) || !listed || (nt5 && !board["nt_service"])) continue;
    expected.push_back({nt4 ? KeyHex(slot, board["isa_function"] ? board["isa_function"].as<unsigned>() : 0)
                            : nt5 ? KeyHex(0, count) : KeyHex(count, 0),
                        board});
    ++count;
  }
  std::vector<std::string> specs;
  for (const auto& [key, board] : expected) specs.push_back("13:0:341:" + key);
  const std::string after = nt4 ? KeyHex(15, 0) : nt5 ? KeyHex(0, count) : KeyHex(count, 0);
  specs.push_back("13:0:341:" + after);
  const std::vector<RequestAnswer> a = AskRequests(machine, "ISA.BIN", specs);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second["name"].as<std::string>());
    ASSERT_EQ(a[i].status, 0u);
    ExpectBoard(Record(a[i]), expected[i].second);
  }
  EXPECT_EQ(a.back().status, 10u) << "no board " << after;
  EXPECT_EQ(expected.empty(), BoardsOf(file).empty()) << "a machine with boards reads at least one";

  for (const YAML::Node& node : BoardsOf(file)) {
    const std::string id = node["device_id"].as<std::string>();
    if (id.rfind("ISAPNP\\", 0) != 0 && id.rfind("EISA\\", 0) != 0) continue;  // no Plug and Play id
    const std::size_t at = id.find('\\');
    const std::string maker = PnpMaker(id.substr(at + 1, 3));
    ASSERT_FALSE(maker.empty()) << id << " has a maker hwdata does not know";
    EXPECT_EQ(maker.rfind(node["mfg"].as<std::string>(), 0), 0u) << maker;
  }
}

// An EISA machine on Windows NT 4: the EISA board's two functions in its
// slot, a legacy ISA board in its slot, the machine's Plug and Play ISA
// chip in the first free slot; empty slots and a third function answer
// 10. The system board's EISA id stands in slot 0 of NT's EISA
// configuration data, the board's in slot 3.
TEST(IsaBoards, EisaMachineOnNt4) {
  constexpr char kEisa[] = R"y(
eisa: true
eisa_id: VRN0105
devnodes:
  - {name: eisa.scsi, device_id: "EISA\\ADP7771\\3", parent: isa, class: SCSIAdapter, mfg: "Adaptec",
     description: "EISA SCSI Host Adapter", isa_slot: 3, io: [{base: 0x3C00, end: 0x3CFF}], irq: [{number: 11, level: true}]}
  - {name: eisa.scsi.1, device_id: "EISA\\ADP7771\\3.1", parent: isa, class: SCSIAdapter, mfg: "Adaptec",
     description: "EISA SCSI Host Adapter (second channel)", isa_slot: 3, isa_function: 1,
     io: [{base: 0x3C80, end: 0x3C9F}], memory: [{base: 0xD8000, end: 0xD9FFF}]}
  - {name: isa.midi, device_id: "Root\\MEDIA\\0001", parent: isa, class: MEDIA,
     description: "MIDI Interface Board", isa_slot: 5, io: [{base: 0x300, end: 0x301}], irq: [{number: 15}]}
)y";
  // The file's own nodes stay, the EISA machine's come after them.
  YAML::Node file;
  MachineFile("nt", file);
  YAML::Node more = YAML::Load(kEisa), devnodes = YAML::Clone(file["devnodes"]);
  for (const YAML::Node& node : more["devnodes"]) devnodes.push_back(node);
  more["devnodes"] = devnodes;
  testing_machine::TestMachine machine(MachineFile("nt", file, YAML::Dump(more) + "\n"));
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::filesystem::copy_file(bin + "/" + kIsaLibraryName, machine.dir() + "/C/WINNT/SYSTEM32/" + kIsaLibraryName);
  const std::vector<RequestAnswer> a = AskRequests(
      machine, "ISA.BIN",
      {"13:0:341:" + KeyHex(1, 0), "13:0:341:" + KeyHex(3, 0), "13:0:341:" + KeyHex(3, 1), "13:0:341:" + KeyHex(5, 0),
       "13:0:341:" + KeyHex(3, 2), "13:0:341:" + KeyHex(2, 0), "13:0:341:" + KeyHex(4, 0)});
  ASSERT_EQ(a[0].status, 0u);
  ExpectBoard(Record(a[0]), devnodes[0]);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(devnodes[1 + i]["name"].as<std::string>());
    ASSERT_EQ(a[1 + i].status, 0u);
    ExpectBoard(Record(a[1 + i]), devnodes[1 + i]);
  }
  const std::string eisa_id = devnodes[1]["device_id"].as<std::string>().substr(5, 3);
  EXPECT_EQ(PnpMaker(eisa_id).rfind(devnodes[1]["mfg"].as<std::string>(), 0), 0u) << "the EISA board's maker is hwdata's";
  EXPECT_EQ(a[4].status, 10u) << "no third function";
  EXPECT_EQ(a[5].status, 10u) << "an empty slot";
  EXPECT_EQ(a[6].status, 10u) << "an empty slot";

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\EisaAdapter\\0", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  std::vector<uint8_t> data(8192);
  DWORD size = static_cast<DWORD>(data.size()), type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "Configuration Data", nullptr, &type, data.data(), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, 9u) << "a full resource descriptor";
  // Slot 0, the system board, with one function; slots 1 and 2 empty;
  // slot 3 with two functions of the board's id.
  constexpr std::size_t kSlot = 12, kFunction = 320, kData = 32;
  ASSERT_EQ(size, kData + kSlot + kFunction + 2 * kSlot + kSlot + 2 * kFunction);
  EXPECT_EQ(data[32], 0u);
  EXPECT_EQ(data[38], 1u);
  const uint8_t system_board[] = {0x5A, 0x4E, 0x01, 0x05};  // VRN0105
  EXPECT_EQ(std::memcmp(data.data() + 40, system_board, 4), 0);
  const std::size_t slot1 = kData + kSlot + kFunction, slot3 = slot1 + 2 * kSlot;
  EXPECT_EQ(data[slot1], 0x83u) << "empty";
  EXPECT_EQ(data[slot1 + 6], 0u);
  EXPECT_EQ(data[slot3], 0u);
  EXPECT_EQ(data[slot3 + 6], 2u);
  const uint8_t board[] = {0x04, 0x90, 0x77, 0x71};  // ADP7771
  EXPECT_EQ(std::memcmp(data.data() + slot3 + 8, board, 4), 0);
  EXPECT_EQ(std::memcmp(data.data() + slot3 + kSlot + kFunction, board, 4), 0) << "the second function's block";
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
