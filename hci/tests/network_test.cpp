// The network adapters (class 7) through the loaded library: the machine
// files' adapter as described on both platforms, the key rules, the
// group-kind table and the DOS device namespace left as found.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "network_adapter.h"
#include "pci_function.h"
#include "probe.h"

namespace {

using Answer = RequestAnswer;

std::string KeyHex(uint32_t index, uint32_t zero) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X%02X%02X", index & 0xFF, (index >> 8) & 0xFF,
                (index >> 16) & 0xFF, index >> 24, zero & 0xFF, (zero >> 8) & 0xFF, (zero >> 16) & 0xFF, zero >> 24);
  return hex;
}

std::vector<Answer> Ask(testing_machine::TestMachine& machine, const std::vector<std::string>& specs) {
  return AskRequests(machine, "NET.BIN", specs);
}

HciNetworkAdapterInfo Record(const Answer& a) {
  HciNetworkAdapterInfo info;
  std::memcpy(&info, a.bytes.data(), sizeof info);
  return info;
}

std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

std::string Mac(const uint8_t* bytes) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return text;
}

class NetworkAdapterOfTheMachineFiles : public ::testing::TestWithParam<MachineRun> {};
INSTANTIATE_TEST_SUITE_P(Machines, NetworkAdapterOfTheMachineFiles,
                         ::testing::Values(MachineRun{"default", ""}, MachineRun{"desktop", ""}, MachineRun{"nt", ""},
                                           MachineRun{"nt", "windows2000"}),
                         [](const auto& info) { return MachineRunName(info.param); });

// The described adapter is adapter 0, with its PCI function's resources,
// its driver's file and version and the interface it binds to; on Windows
// NT with its NDIS device's addresses, speed and counters (Windows 2000
// finds it through its class key and Enum instance, NT 4 through its
// network card). There is no adapter 1; the second key word and a NULL key
// follow the platform's rule.
TEST_P(NetworkAdapterOfTheMachineFiles, AsDescribed) {
  YAML::Node file;
  const MachineRun c = GetParam();
  testing_machine::TestMachine machine(MachineOf(c, file));
  InstallLibrary(machine, QUILBRAX_FILE);
  const YAML::Node adapter = file["network"][0];
  const std::string node = adapter["node"].as<std::string>();
  int bus = 0, device = 0, function = 0;
  ASSERT_EQ(std::sscanf(node.c_str(), "pci.%d.%d.%d", &bus, &device, &function), 3);
  char pci_key[32];
  std::snprintf(pci_key, sizeof pci_key, "%02X%02X%02X000000000000000000", bus, device, function);
  const std::vector<Answer> a =
      Ask(machine, {"7:0:683:" + KeyHex(0, 0), "7:0:683:" + KeyHex(1, 0), "7:0:683:" + KeyHex(0, 1), "7:0:683:-",
                    "10:0:320:" + std::string(pci_key)});
  const bool nt = std::string(c.file) == "nt";
  const bool nt5 = *c.personality != 0;
  ASSERT_EQ(a[0].status, 0u);
  const HciNetworkAdapterInfo info = Record(a[0]);
  ASSERT_EQ(a[4].status, 0u);
  HciPciFunctionInfo pci;
  std::memcpy(&pci, a[4].bytes.data(), sizeof pci);

  EXPECT_EQ(Text(info.description, 128), "PCI Fast Ethernet Adapter");
  // The function's memory windows and I/O range as lspci reads them from
  // the same configuration space.
  char at[16];
  std::snprintf(at, sizeof at, "%02x:%02x.%d", bus, device, function);
  const std::map<std::string, Listed> listed = Lspci(machine);
  ASSERT_EQ(listed.count(at), 1u) << at << " not listed by lspci";
  std::set<std::pair<int, unsigned>> regions;
  for (int i = 0; i < info.resources.memory_count && i < kMaxMemoryWindows; ++i) {
    regions.insert({0, +info.resources.memory_base[i]});
    EXPECT_NE(+info.resources.memory_length[i], 0u);
  }
  for (int i = 0; i < info.resources.io_count && i < kMaxIoRanges; ++i) {
    regions.insert({1, +info.resources.io_base[i]});
    EXPECT_NE(+info.resources.io_length[i], 0u);
  }
  EXPECT_EQ(regions, listed.at(at).regions);
  EXPECT_EQ(listed.at(at).vendor, +pci.vendor_id);
  EXPECT_EQ(listed.at(at).device, +pci.device_id);
  EXPECT_EQ(listed.at(at).class_code, 0x0200u) << "an Ethernet controller";

  const std::string address = adapter["address"].as<std::string>();
  EXPECT_EQ(Mac(info.current_address), address);
  EXPECT_EQ(Mac(info.permanent_address), nt ? address : "00-00-00-00-00-00");
  EXPECT_EQ(+info.interface_kind, +kInterfaceNdis);
  if (nt) {
    EXPECT_EQ(+info.slot, +pci.physical_slot) << (nt5 ? "the location's PCI function's slot" : "the service's slot through the PCI function");
    EXPECT_EQ(+info.link_speed, 100u);
    EXPECT_EQ(+info.frames_sent, 41250u);
    EXPECT_EQ(+info.bytes_sent, 5120000u);
    EXPECT_EQ(+info.frames_received, 63311u);
    EXPECT_EQ(+info.bytes_received, 8344120u);
    EXPECT_EQ(+info.transmit_errors, 3u);
    EXPECT_EQ(+info.receive_errors, 3u) << "2 receive errors and 1 alignment error";
    EXPECT_EQ(+info.frame_errors, 1u);
    EXPECT_EQ(+info.buffer_errors, 0u) << "OIDs the device does not answer count 0";
    EXPECT_EQ(Text(info.driver_file, 81), "netpci.sys");
    EXPECT_EQ(+info.driver_major, 3u);
    EXPECT_EQ(+info.driver_minor, 12u);
    // NT 4 takes its product's description, Windows 2000 the instance's.
    EXPECT_EQ(Text(info.driver_description, 81), nt5 ? "PCI Fast Ethernet Adapter" : "PCI Fast Ethernet Adapter Driver");
    EXPECT_EQ(+info.ndis_major, 4u);
    EXPECT_EQ(+info.ndis_minor, 0u);
    EXPECT_EQ(Text(info.interface_description, 81), "NDIS System Driver");
    EXPECT_EQ(+info.driver_size, 0u);
  } else {
    EXPECT_EQ(+info.slot, 255u);
    EXPECT_EQ(Text(info.driver_file, 81), "NETPCI.VXD");
    EXPECT_EQ(+info.driver_major, 4u);
    EXPECT_EQ(+info.driver_minor, 10u);
    EXPECT_EQ(Text(info.driver_description, 81), "PCI Fast Ethernet Adapter");
    EXPECT_EQ(+info.ndis_major, 3u);
    EXPECT_EQ(+info.ndis_minor, 10u);
    EXPECT_EQ(Text(info.interface_description, 81), kNdisInterfaceText);
    EXPECT_EQ(+info.frames_sent, 0u);
    EXPECT_EQ(+info.driver_size, 23104u) << "the loader's size of the adapter's VxD";
  }
  EXPECT_EQ(a[1].status, 10u) << "no second adapter";
  EXPECT_EQ(a[2].status, nt ? 1u : 10u) << "a second key word other than 0";
  EXPECT_EQ(a[3].status, 1u) << "a NULL key";
}

// A request must start on a field and end on one; the fields before the
// stop stay written. The DOS device namespace is left as it was found.
TEST(NetworkAdapter, FieldRules) {
  YAML::Node file;
  testing_machine::TestMachine machine(MachineFile("nt", file));
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<Answer> a = Ask(machine, {"7:342:12:" + KeyHex(0, 0), "7:343:5:" + KeyHex(0, 0),
                                              "7:342:8:" + KeyHex(0, 0), "7:358:2:" + KeyHex(0, 0)});
  EXPECT_EQ(a[0].status, 0u);
  EXPECT_EQ(Mac(reinterpret_cast<const uint8_t*>(a[0].bytes.data() + 6)), file["network"][0]["address"].as<std::string>());
  EXPECT_EQ(a[1].status, 1u) << "not a field start";
  EXPECT_EQ(a[2].status, 1u) << "ends inside the current address";
  EXPECT_EQ(Mac(reinterpret_cast<const uint8_t*>(a[2].bytes.data())), file["network"][0]["address"].as<std::string>());
  ASSERT_EQ(a[3].status, 0u);
  uint16_t speed = 0;
  std::memcpy(&speed, a[3].bytes.data(), 2);
  EXPECT_EQ(speed, 100u);
  // The NDIS device's DOS name the requests defined is gone again.
  char target[256];
  EXPECT_EQ(QueryDosDeviceA("Netpci1", target, sizeof target), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A file cut to its first `size` bytes (a copy: the machine's file may be
// a link to the build's).
void Truncate(const std::string& path, std::size_t size) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(std::min(size, bytes.size())));
}

void SetText(const std::string& path, const char* name, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS) << path;
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// What cannot be read leaves its fields 0 or empty and the rest of the
// record as it is: on NT 4 a card description stored without its zero, an
// OID that answers two of its four bytes, driver files whose version
// resource is cut short.
TEST(NetworkAdapter, DamagedSourcesOnNt4LeaveOnlyTheirFields) {
  YAML::Node file;
  MachineFile("nt", file);
  YAML::Node network = YAML::Clone(file["network"]);
  for (YAML::Node statistic : network[0]["statistics"])
    if (statistic["oid"].as<uint32_t>() == 0x00020102) statistic["size"] = 2;  // frames received
  YAML::Node more;
  more["network"] = network;
  testing_machine::TestMachine machine(MachineFile("nt", file, YAML::Dump(more) + "\n"));
  InstallLibrary(machine, QUILBRAX_FILE);
  SetText("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\1", "Description", "Card");
  const std::string drivers = machine.dir() + "/C/WINNT/SYSTEM32/DRIVERS/";
  Truncate(drivers + "netpci.sys", 120);
  Truncate(drivers + "NDIS.SYS", 120);
  const std::vector<Answer> a = Ask(machine, {"7:0:683:" + KeyHex(0, 0)});
  ASSERT_EQ(a[0].status, 0u);
  const HciNetworkAdapterInfo info = Record(a[0]);
  EXPECT_EQ(Text(info.description, 128), "Card");
  EXPECT_EQ(+info.frames_received, 0u) << "a short answer is no answer";
  EXPECT_EQ(+info.frames_sent, 41250u);
  EXPECT_EQ(+info.driver_major, 0u);
  EXPECT_EQ(+info.driver_minor, 0u);
  EXPECT_EQ(+info.ndis_major, 0u);
  EXPECT_EQ(+info.ndis_minor, 0u);
  EXPECT_EQ(Text(info.driver_file, 81), "netpci.sys");
  EXPECT_EQ(Text(info.interface_description, 81), "NDIS System Driver");
  EXPECT_EQ(+info.link_speed, 100u);
}

// On Windows 9x an adapter whose driver key is missing has no driver file,
// version, interface or NDIS version, and keeps its resources and
// description.
TEST(NetworkAdapter, WithoutItsDriverKeyOn9x) {
  YAML::Node file;
  testing_machine::TestMachine machine(MachineFile("default", file));
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<Answer> before = Ask(machine, {"7:0:683:" + KeyHex(0, 0)});
  // The adapter's driver key, named by its Enum key.
  std::string driver;
  HKEY pci = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Enum\\PCI", 0, KEY_READ, &pci), ERROR_SUCCESS);
  char device[256], instance[256], text[256];
  for (DWORD d = 0; driver.empty(); ++d) {
    DWORD size = sizeof device;
    ASSERT_EQ(RegEnumKeyExA(pci, d, device, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS) << "no Net node";
    HKEY dev = nullptr;
    ASSERT_EQ(RegOpenKeyExA(pci, device, 0, KEY_READ, &dev), ERROR_SUCCESS);
    size = sizeof instance;
    if (RegEnumKeyExA(dev, 0, instance, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
      HKEY inst = nullptr;
      ASSERT_EQ(RegOpenKeyExA(dev, instance, 0, KEY_READ, &inst), ERROR_SUCCESS);
      DWORD length = sizeof text;
      if (RegQueryValueExA(inst, "Class", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &length) == ERROR_SUCCESS &&
          std::string(text) == "Net") {
        length = sizeof text;
        ASSERT_EQ(RegQueryValueExA(inst, "Driver", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &length), ERROR_SUCCESS);
        driver = text;
      }
      RegCloseKey(inst);
    }
    RegCloseKey(dev);
  }
  RegCloseKey(pci);
  const std::string key = "System\\CurrentControlSet\\Services\\Class\\" + driver;
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, (key + "\\NDIS").c_str()), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str()), ERROR_SUCCESS);
  const std::vector<Answer> a = Ask(machine, {"7:0:683:" + KeyHex(0, 0)});
  ASSERT_EQ(before[0].status, 0u);
  ASSERT_EQ(a[0].status, 0u);
  const HciNetworkAdapterInfo was = Record(before[0]), info = Record(a[0]);
  EXPECT_EQ(std::memcmp(&info.resources, &was.resources, sizeof info.resources), 0);
  EXPECT_EQ(Text(info.description, 128), Text(was.description, 128));
  EXPECT_EQ(Mac(info.current_address), Mac(was.current_address));
  EXPECT_EQ(Text(info.driver_file, 81), "");
  EXPECT_EQ(+info.driver_major, 0u);
  EXPECT_EQ(Text(info.driver_description, 81), "");
  EXPECT_EQ(+info.driver_size, 0u);
  EXPECT_EQ(+info.interface_kind, 0u);
  EXPECT_EQ(+info.ndis_major, 0u);
  EXPECT_EQ(Text(info.interface_description, 81), "");
}

// On the maker's EISA system board (id VRN010x) the driver's slots 6 and 7
// are each other's: NT 4's card in PCI device 6 (physical slot 3) then
// reads the slot of device 7 (the ISA bridge, slot 0). Another board, or a
// machine without the EISA configuration data, keeps the slot.
TEST(NetworkAdapter, SlotsSixAndSevenSwapOnTheMakersEisaBoard) {
  const struct {
    bool eisa;
    const char* id;
    unsigned slot;
  } cases[] = {
      {true, "VRN0105", 0}, {true, "VRN0100", 0}, {true, "VRN0115", 3}, {true, "ABC0105", 3}, {false, "VRN0105", 3},
  };
  YAML::Node file;
  MachineFile("nt", file);
  YAML::Node pci = YAML::Clone(file["pci"]), network = YAML::Clone(file["network"]);
  for (YAML::Node function : pci["functions"])
    if (function["device"].as<int>() == 9) function["device"] = 6;
  for (YAML::Node route : pci["routing"])
    if (route["device"].as<int>() == 9) {
      route["device"] = 6;
      route["slot"] = 3;
    }
  network[0]["node"] = "pci.0.6.0";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.eisa ? "" : " without EISA data"));
    YAML::Node more;
    more["pci"] = pci;
    more["network"] = network;
    more["eisa"] = c.eisa;
    more["eisa_id"] = c.id;
    testing_machine::TestMachine machine(MachineFile("nt", file, YAML::Dump(more) + "\n"));
    InstallLibrary(machine, QUILBRAX_FILE);
    const std::vector<Answer> a = Ask(machine, {"7:341:1:" + KeyHex(0, 0)});
    ASSERT_EQ(a[0].status, 0u);
    EXPECT_EQ(static_cast<uint8_t>(a[0].bytes[0]), c.slot);
  }
}

TEST(NetworkAdapter, GroupKinds) {
  const struct {
    const char* group;
    uint32_t kind;
  } cases[] = {
      {"", 0},          {"IPX", 2},          {"ODI", 3},         {"NDIS", 4},       {"Packet Driver", 5},
      {"LANtastic", 6}, {"UNIX", 7},         {"Appletalk", 8},   {"IBM Lan Support Program", 9},
      {"LLC", 10},      {"Netbios", 11},     {"Pathworks (DLL)", 12}, {"ndis", 1},  {"NDIS Wrapper", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceKindOfGroup(c.group), c.kind) << c.group;
}

}  // namespace
