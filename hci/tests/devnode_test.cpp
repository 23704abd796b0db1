// The configuration manager's tree of the default machine and its NT
// resource lists: order, depths, parents, and the resources the machine
// description gives its ports.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "devnode.h"
#include "platform_version.h"
#include "registry.h"
#include "test_machine.h"
#include "utilities.h"

using testing_machine::TestMachine;

namespace {

// Checks how a simulated machine's configuration data turns into device nodes and decoded
// resources. The fixture sets up the machine under one personality, and each tree test then calls
// GetDynConfig, which hands out one shared tree, and asks its nodes for keys, parents and a
// DeviceResourceBlock. Since that tree outlives a single call, it is freed on both sides of a
// test. The derived fixtures change only the personality: "windows95" yields a list without tree
// order, while "nt4" yields no tree, so resources are read by registry path or service name. Node
// numbers such as 6, 7 and 9 are positions in the first test's table, so a device inserted there
// shifts them elsewhere too.
struct Tree : ::testing::Test {
  // The machine member is constructed before this body runs, so the version is read with the
  // chosen personality already in place. Freeing the tree afterwards makes the first GetDynConfig
  // of a test build anew instead of returning a tree from an earlier machine.
  explicit Tree(const char* personality = "windows98") : machine{{.personality = personality}} {
    ReadPlatformVersion();
    FreeDynConfig();
  }
  // A destructor body runs before the members are destroyed, so the tree goes while the machine
  // still exists.
  ~Tree() override { FreeDynConfig(); }
  TestMachine machine;
};

TEST_F(Tree, DefaultMachineInDepthFirstOrder) {
  CDynConfig* config = nullptr;
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->IsTreeOrder());
  struct Row {
    const char* hardware_key;
    int depth;
    // Counts rows of this same table, which works because row i is compared with node i. The
    // display row, 20, names 19, the bridge at depth 2, which names 17 at depth 1. A parent stands
    // before its children and is one level shallower; top nodes have depth 1, not 0.
    int parent;  // index, -1 none
    const char* class_name;
  } const rows[] = {{"Root\\*PNP0C01\\0000", 1, -1, "System"},
                    {"BIOS\\*PNP0B00\\0000", 2, 0, "System"},
                    {"BIOS\\*PNP0303\\0000", 2, 0, "Keyboard"},
                    {"BIOS\\*PNP0F13\\0000", 2, 0, "Mouse"},
                    // The docking station the portable sits in.
                    {"BIOS\\*VRN0A20\\0000", 2, 0, "System"},
                    {"Root\\*PNP0A00\\0000", 1, -1, "System"},
                    {"BIOS\\*PNP0501\\0000", 2, 5, "Ports"},
                    {"BIOS\\*PNP0501\\0001", 2, 5, "Ports"},
                    {"BIOS\\*PNP0400\\0000", 2, 5, "Ports"},
                    {"BIOS\\*PNP0700\\0000", 2, 5, "fdc"},
                    {"FLOP\\GENERIC_NEC__FLOPPY_DISK_\\BIOS&*PNP0700&0000", 3, 9, "DiskDrive"},
                    {"BIOS\\*PNP0600\\0000", 2, 5, "hdc"},
                    {"ESDI\\HDD_DK23BA-10\\0&0", 3, 11, "DiskDrive"},
                    {"BIOS\\*PNP0600\\0001", 2, 5, "hdc"},
                    {"SCSI\\CD-224E\\1&0", 3, 13, "CDROM"},
                    {"BIOS\\*PNP0510\\0000", 2, 5, "Infrared"},
                    {"Root\\Modem\\0000", 1, -1, "Modem"},
                    {"Root\\*PNP0A03\\0000", 1, -1, "System"},
                    {"PCI\\VEN_8086&DEV_7190\\BUS_00&DEV_00&FUNC_00", 2, 17, "System"},
                    {"PCI\\VEN_8086&DEV_7191\\BUS_00&DEV_01&FUNC_00", 2, 17, "System"},
                    {"PCI\\VEN_1002&DEV_4C4D&SUBSYS_08501234&REV_64\\BUS_01&DEV_00&FUNC_00", 3, 19, "Display"},
                    {"MONITOR\\VRN1100\\0000", 4, 20, "Monitor"},
                    // The PC Card bridges, the card in the upper socket
                    // below the first; the lower socket is empty.
                    {"PCI\\VEN_104C&DEV_AC1B&SUBSYS_08501234&REV_03\\BUS_00&DEV_04&FUNC_00", 2, 17, "PCMCIA"},
                    {"PCMCIA\\VARNEL-56K_FAX_MODEM_PC_CARD\\1", 3, 22, "Modem"},
                    {"PCI\\VEN_104C&DEV_AC1B&SUBSYS_08501234&REV_03\\BUS_00&DEV_04&FUNC_01", 2, 17, "PCMCIA"},
                    {"PCI\\VEN_8086&DEV_7110\\BUS_00&DEV_07&FUNC_00", 2, 17, "System"},
                    {"PCI\\VEN_8086&DEV_7111\\BUS_00&DEV_07&FUNC_01", 2, 17, "hdc"},
                    {"PCI\\VEN_8086&DEV_7112\\BUS_00&DEV_07&FUNC_02", 2, 17, "USB"},
                    // The USB below its host controller: the root hub and the mouse.
                    {"USB\\ROOT_HUB\\4&1&0", 3, 27, "USB"},
                    {"USB\\VID_0B5A&PID_2301\\5&1&0&1", 4, 28, "HID"},
                    {"HID\\VID_0B5A&PID_2301\\6&1&0&0000", 5, 29, "Mouse"},
                    {"PCI\\VEN_8086&DEV_7113\\BUS_00&DEV_07&FUNC_03", 2, 17, "System"},
                    {"PCI\\VEN_8086&DEV_1229&SUBSYS_30081234&REV_08\\BUS_00&DEV_09&FUNC_00", 2, 17, "Net"}};
  constexpr int kNodes = static_cast<int>(std::size(rows));
  // An assertion, not an expectation: with a different count the rows and nodes would no longer
  // line up and the loop would report misleading differences.
  ASSERT_EQ(config->GetCount(), kNodes);
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(rows[i].hardware_key);
    CDynConfigEnum* node = config->GetNode(i);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_nIndex, i);
    EXPECT_STREQ(node->m_strHardwareKey, rows[i].hardware_key);
    EXPECT_EQ(node->m_nDepth, rows[i].depth);
    // Compares pointers, so the parent must be the very node object the tree holds at that index,
    // not an equal copy.
    EXPECT_EQ(config->GetParent(node), rows[i].parent < 0 ? nullptr : config->GetNode(rows[i].parent));
    EXPECT_STREQ(node->GetClass(), rows[i].class_name);
    EXPECT_STREQ(node->GetEnumKey(), CString("Enum\\") + rows[i].hardware_key);
  }
  // Valid indexes run from 0 to kNodes - 1; one step outside at either end must give null.
  EXPECT_EQ(config->GetNode(kNodes), nullptr);
  EXPECT_EQ(config->GetNode(-1), nullptr);
  EXPECT_STREQ(config->GetNode(6)->GetDriverKey(), "System\\CurrentControlSet\\Services\\Class\\Ports\\0000");
}

TEST_F(Tree, NodesDecodeIntoTheMachinesResources) {
  CDynConfig* config = nullptr;
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  DeviceResourceBlock block;
  // The return value 1 means the resources were decoded. The unary plus in the checks below passes
  // a promoted copy of a field instead of a reference to it, so a byte-wide field also prints as a
  // number when a check fails.
  ASSERT_EQ(config->GetNode(0)->GetResources(&block, sizeof block), 1);
  EXPECT_EQ(+block.resources.memory_count, 1);
  EXPECT_EQ(+block.resources.memory_base[0], 0xF0000u);
  EXPECT_EQ(+block.resources.memory_length[0], 0x10000u);
  EXPECT_EQ(+block.resources.memory_attributes[0], 1);
  EXPECT_EQ(+block.memory_alignment[0], 0x10000u);  // from LogConfig

  struct Port {
    int node;
    uint16_t base;
    uint8_t irq;
  } const ports[] = {{6, 0x3F8, 4}, {7, 0x2F8, 3}, {8, 0x378, 7}};
  // The block is reused without clearing. The counts staying at 1 through three reads show that a
  // call replaces the previous node's entries and does not append to them.
  for (const Port& p : ports) {
    SCOPED_TRACE(p.base);
    ASSERT_EQ(config->GetNode(p.node)->GetResources(&block, sizeof block), 1);
    EXPECT_EQ(+block.resources.io_count, 1);
    EXPECT_EQ(+block.resources.io_base[0], p.base);
    EXPECT_EQ(+block.resources.io_length[0], 8);
    EXPECT_EQ(+block.io_alignment[0], 8);
    EXPECT_EQ(+block.resources.irq_count, 1);
    EXPECT_EQ(+block.resources.irq[0], p.irq);
  }
  ASSERT_EQ(config->GetNode(9)->GetResources(&block, sizeof block), 1);
  EXPECT_EQ(+block.resources.dma_count, 1);
  EXPECT_EQ(+block.resources.dma[0], 2);

  // Part of the block only, and never more than the block.
  uint8_t part[4];
  // A buffer smaller than the block still counts as success, whereas a null buffer fails even with
  // a nonzero size.
  EXPECT_EQ(config->GetNode(6)->GetResources(part, sizeof part), 1);
  EXPECT_EQ(config->GetNode(6)->GetResources(nullptr, 10), 0);
  // The size claims 500 bytes, but the byte at index 376 must keep its 0xEE fill: the copy is
  // bounded by the block as well as by the caller's size.
  std::vector<uint8_t> large(500, 0xEE);
  EXPECT_EQ(config->GetNode(6)->GetResources(large.data(), 500), 1);
  EXPECT_EQ(large[376], 0xEE);
}

TEST_F(Tree, ABadAllocationFailsAndIsReadAgainLater) {
  CDynConfig* config = nullptr;
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  CDynConfigEnum* node = config->GetNode(7);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_DYN_DATA, CString(kConfigManagerEnum) + "\\" + node->m_strDevnodeKey, 0, KEY_ALL_ACCESS,
                          &key),
            ERROR_SUCCESS);
  std::vector<BYTE> good(1024);
  // Goes in as the buffer's capacity and comes back as the value's real length, which the restore
  // below needs in order to write back exactly the original bytes.
  DWORD size = static_cast<DWORD>(good.size());
  ASSERT_EQ(RegQueryValueExA(key, "Allocation", nullptr, nullptr, good.data(), &size), ERROR_SUCCESS);
  const BYTE bad[] = {0, 4, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 2, 0, 0, 0};  // a descriptor past the end
  ASSERT_EQ(RegSetValueExA(key, "Allocation", 0, REG_BINARY, bad, sizeof bad), ERROR_SUCCESS);
  DeviceResourceBlock block;
  // The fill makes the zero comparison meaningful: after a failed decode the whole block must have
  // been cleared, with no stale or half-decoded entries left.
  std::memset(&block, 0xEE, sizeof block);
  EXPECT_EQ(node->GetResources(&block, sizeof block), 0);
  DeviceResourceBlock zero{};
  EXPECT_EQ(std::memcmp(&block, &zero, sizeof block), 0);
  // Restores the value behind the same node object. The next read succeeding shows that a failure
  // is not remembered and that the node goes back to the registry.
  ASSERT_EQ(RegSetValueExA(key, "Allocation", 0, REG_BINARY, good.data(), size), ERROR_SUCCESS);
  EXPECT_EQ(node->GetResources(&block, sizeof block), 1);
  EXPECT_EQ(+block.resources.io_base[0], 0x2F8);
  RegCloseKey(key);
}

// A device change rebuilds it (the application object's tests); without
// one every reader gets the tree already built.
TEST_F(Tree, ServedFromMemoryWhileNothingChanged) {
  CDynConfig* config = nullptr;
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  CDynConfig* first = config;
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  EXPECT_EQ(config, first);
  // Two requests, one build. This relies on the fixture having freed the tree before the test.
  EXPECT_EQ(config->GetBuildCount(), 1);
  EXPECT_EQ(config->GetCount(), 33);
}

TEST_F(Tree, DevnodeDriverRequestWithoutTheDriver) {
  DevnodeInfoRequest request{};
  std::strcpy(request.device_id, "BIOS\\*PNP0501\\0000");
  DevnodeInfoBlock block;
  std::memset(&block, 0xEE, sizeof block);
  // A nonzero start value, so the 0 expected below can only come from the call writing it on
  // failure.
  DWORD returned = 99;
  EXPECT_FALSE(QueryDevnodeInfo(&request, &block, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(block.key[0], 0);  // zeroed before the call
  EXPECT_FALSE(QueryDevnodeInfo(nullptr, &block, &returned));
}

struct Windows95Tree : Tree {
  Windows95Tree() : Tree("windows95") {}
};

TEST_F(Windows95Tree, EarlyBuildsKeepTheReadingOrder) {
  CDynConfig* config = nullptr;
  ASSERT_EQ(GetDynConfig(&config), HCI_SUCCESS);
  // A precondition of the expectations below, which hold for builds under 1111. Only the low word
  // is compared because Windows 95 keeps the major and minor version in the high word.
  ASSERT_LT(LOWORD(PlatformVersion().dwBuildNumber), 1111);
  EXPECT_FALSE(config->IsTreeOrder());
  ASSERT_EQ(config->GetCount(), 30);
  // Newest first: the docking station, the monitor, then the PC Card and
  // the display behind the AGP bridge were read last (Windows 95 keys no
  // subsystem ids).
  EXPECT_STREQ(config->GetNode(0)->m_strHardwareKey, "BIOS\\*VRN0A20\\0000");
  EXPECT_STREQ(config->GetNode(1)->m_strHardwareKey, "MONITOR\\VRN1100\\0000");
  EXPECT_STREQ(config->GetNode(2)->m_strHardwareKey, "PCMCIA\\VARNEL-56K_FAX_MODEM_PC_CARD\\1");
  EXPECT_STREQ(config->GetNode(3)->m_strHardwareKey, "PCI\\VEN_1002&DEV_4C4D\\BUS_01&DEV_00&FUNC_00");
  // Without tree order there is no hierarchy to report: the depth is 0, where a top node of the
  // ordered tree has 1, and asking for a parent gives null.
  EXPECT_EQ(config->GetNode(0)->m_nDepth, 0);
  EXPECT_EQ(config->GetParent(config->GetNode(7)), nullptr);
}

struct NtResources : Tree {
  NtResources() : Tree("nt4") {}
};

TEST_F(NtResources, NoTreeAndTheResourceListsOfThePorts) {
  // A non-null junk pointer that is never dereferenced; it shows that the failing call itself
  // resets the output to null.
  CDynConfig* config = reinterpret_cast<CDynConfig*>(1);
  EXPECT_EQ(GetDynConfig(&config), HCI_ERROR_PLATFORM);
  EXPECT_EQ(config, nullptr);

  DeviceResourceBlock block;
  ASSERT_EQ(ReadDeviceResources("SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0501\\0001\\Control", "AllocConfig", &block),
            1);
  EXPECT_EQ(+block.resources.io_base[0], 0x2F8);
  EXPECT_EQ(+block.resources.irq[0], 3);
  // Same key as the successful read above, but a value name that does not exist: the result is 0.
  EXPECT_EQ(ReadDeviceResources("SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0501\\0001\\Control", "Missing", &block),
            0);
  char name[8];
  // Looks a port up by service and index, and fills in both its resources and its name. The index
  // counts within one service, so the parallel port below is 0 again.
  ASSERT_EQ(FindPortResources("serenum", 0, &block, name, sizeof name), 1);
  EXPECT_STREQ(name, "COM1");
  EXPECT_EQ(+block.resources.io_base[0], 0x3F8);
  ASSERT_EQ(FindPortResources("Parport", 0, &block, name, sizeof name), 1);
  EXPECT_STREQ(name, "LPT1");
  EXPECT_EQ(+block.resources.irq[0], 7);
}

// Every PCI function is an instance below Enum\PCI, named by its
// description; only a function with a driver has a service and claims its
// resources.
TEST_F(NtResources, EveryPciFunctionHasAnEnumInstance) {
  struct Row {
    const char* instance;
    const char* description;
    bool driven;
  } const rows[] = {
      {"VEN_8086&DEV_7190\\BUS_00&DEV_00&FUNC_00", "PCI standard host CPU bridge", false},
      {"VEN_8086&DEV_7191\\BUS_00&DEV_01&FUNC_00", "PCI standard PCI-to-PCI bridge", false},
      {"VEN_104C&DEV_AC1B\\BUS_00&DEV_04&FUNC_00", "CardBus Controller", false},
      {"VEN_104C&DEV_AC1B\\BUS_00&DEV_04&FUNC_01", "CardBus Controller", false},
      {"VEN_8086&DEV_7110\\BUS_00&DEV_07&FUNC_00", "PCI standard ISA bridge", false},
      {"VEN_8086&DEV_7111\\BUS_00&DEV_07&FUNC_01", "Standard Dual PCI IDE Controller", false},
      {"VEN_8086&DEV_7112\\BUS_00&DEV_07&FUNC_02", "Standard Universal PCI to USB Host Controller", false},
      {"VEN_8086&DEV_7113\\BUS_00&DEV_07&FUNC_03", "PCI System Management Controller", false},
      {"VEN_8086&DEV_1229\\BUS_00&DEV_09&FUNC_00", "PCI Fast Ethernet Adapter", true},
      {"VEN_1002&DEV_4C4D\\BUS_01&DEV_00&FUNC_00", "Video Adapter", false},
  };
  CRegistry root(0);
  ASSERT_EQ(root.OpenKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI", KEY_READ), ERROR_SUCCESS);
  // Collects "device\instance" names so the check does not depend on enumeration order. The equal
  // size together with a lookup of each row proves an exact match: nothing missing and nothing
  // extra.
  std::set<std::string> listed;
  CString device, instance;
  // An empty name marks the end of the enumeration, for the devices here and for the instances of
  // each device in the inner loop.
  for (int d = 0; !root.EnumKey(device, nullptr, d).IsEmpty(); ++d) {
    CRegistry device_key(0);
    ASSERT_EQ(device_key.OpenKey(&root, device, KEY_READ), ERROR_SUCCESS);
    for (int i = 0; !device_key.EnumKey(instance, nullptr, i).IsEmpty(); ++i)
      listed.insert(std::string(device) + "\\" + static_cast<const char*>(instance));
  }
  EXPECT_EQ(listed.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.instance);
    EXPECT_EQ(listed.count(row.instance), 1u);
    const CString path = CString("SYSTEM\\CurrentControlSet\\Enum\\PCI\\") + row.instance;
    CRegistry key(0);
    ASSERT_EQ(key.OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ), ERROR_SUCCESS);
    EXPECT_STREQ(key.QueryString("DeviceDesc"), row.description);
    // Both sides are negated: the service must be empty exactly when the function has no driver.
    EXPECT_EQ(key.QueryString("Service").IsEmpty(), !row.driven);
    DeviceResourceBlock block;
    EXPECT_EQ(ReadDeviceResources(path + "\\Control", "AllocConfig", &block), row.driven ? 1 : 0);
    // The block is looked at only where the read succeeded, since an undriven function has no
    // resources to compare.
    if (row.driven) {
      EXPECT_EQ(+block.resources.irq[0], 10) << "its interrupt line";
    }
  }
}

}  // namespace
