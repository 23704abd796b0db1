// The machine's device configuration as the library reads it: the IRQ and
// DMA classes on the machines of machines/, the same node through every
// view (HKEY_DYN_DATA, the device-node driver over the configuration
// manager; on NT the Enum key and the resource map), a node stopped while
// the machine runs, and the NT device maps' driver lists.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devnode.h"
#include "driver_info.h"
#include "irq_dma.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "probe.h"
#include "protocol.h"
#include "registry.h"
#include "request.h"
#include "request_table.h"
#include "shared_state.h"
#include "sit_table.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

bool IsNt(const std::string& personality) { return personality == "nt4" || personality == "windows2000"; }

// A machine with the library's drivers in place (the device-node driver
// static on 9x) and the library's application object started.
class Configured {
 public:
  explicit Configured(Options options) : personality(options.personality), machine(WithVirtualClock(options)) {
    const bool nt = IsNt(personality);
    machine.InstallDriveStack(nt, QUILBRAX_FILE);
    if (!nt) {
      std::string system = machine.dir() + "/C/WINDOWS/SYSTEM";
      std::filesystem::create_symlink(WEXPOD_FILE, system + "/WEXPOD.VXD");
      std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=WEXPOD.VXD\r\n";
    }
    app.emplace(&shared);
    app->InitInstance();
  }
  ~Configured() {
    app->ExitInstance();
    app.reset();
  }

  static Options WithVirtualClock(Options o) {
    o.virtual_clock = true;
    return o;
  }

  static HciStatus Irq(uint8_t irq, HciIrqInfo& r) {
    std::memset(&r, 0xCC, sizeof r);
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IRQ, 0, sizeof r, &irq, &r);
  }
  static HciStatus Dma(uint8_t channel, HciDmaChannelInfo& r) {
    std::memset(&r, 0xCC, sizeof r);
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_DMA_CHANNEL, 0, sizeof r, &channel, &r);
  }
  void Change(const std::string& device, const std::string& key, const std::string& value) {
    ASSERT_EQ(machine.ChangeDevice(device, key, value), "");
  }

  std::string personality;
  TestMachine machine;
  SharedEccState shared{};
  std::optional<CKavrimApp> app;
};

struct IrqRow {
  uint8_t irq;
  uint32_t trigger;
  const char* users;
};

// What the default portable's devices make of the lines on each platform:
// 9x every user's description, NT the first owner's driver key that is
// not the HAL (NT 4: the resource map; 2000: the Enum keys' services).
// The PCI functions' lines are level-triggered. The desktop's Plug and
// Play ISA sound board has IRQ 5 and DMA 1.
const IrqRow k9xIrqs[] = {
    {1, 4, "Standard 101/102-Key Keyboard"}, {3, 4, "Communications Port (COM2)"},
    {4, 4, "Communications Port (COM1)"},   {5, 4, "Plug and Play ISA Sound Board"},
    {6, 4, "Standard Floppy Disk Controller"},
    {7, 4, "Printer Port (LPT1)"},          {8, 4, "System CMOS/real time clock"},
    {9, 3, "Standard Universal PCI to USB Host Controller"}, {10, 3, "PCI Fast Ethernet Adapter"},
    {11, 3, "Video Adapter, PCI SCSI Host Adapter"},
    {12, 4, "Standard PS/2 Port Mouse"},    {14, 4, "Primary IDE controller (single fifo)"},
    {15, 4, "Secondary IDE controller (single fifo)"}};
// The portable's modem claims nothing; its infrared port IRQ 5 and DMA 1.
const IrqRow kPortable9xIrqs[] = {
    {1, 4, "Standard 101/102-Key Keyboard"}, {3, 4, "Communications Port (COM2)"},
    {4, 4, "Communications Port (COM1)"},   {5, 4, "Built-in Infrared (SIR/FIR) Port"},
    {6, 4, "Standard Floppy Disk Controller"}, {7, 4, "Printer Port (LPT1)"},
    {8, 4, "System CMOS/real time clock"},  {10, 3, "PCI Fast Ethernet Adapter"},
    // Four PCI functions share line 11; the list is cut to its field.
    {11, 3, "Video Adapter, CardBus Controller, CardBus Controller, Standard"},
    {12, 4, "Standard PS/2 Port Mouse"},
    {14, 4, "Primary IDE controller (single fifo)"}, {15, 4, "Secondary IDE controller (single fifo)"}};
// Only the PCI functions with a driver claim their lines on NT.
const IrqRow kNt4Irqs[] = {{1, 4, "i8042prt"}, {3, 4, "Serial"},   {4, 4, "Serial"},
                           {6, 4, "Floppy"},   {7, 4, "Parport"},  {10, 3, "Netpci"},
                           {12, 4, "i8042prt"}, {14, 4, "atapi"},  {15, 4, "atapi"}};
// The portable's sound chip (IRQ 9, DMA 0 and 3) is a Plug and Play ISA
// instance of Windows 2000; NT 4's driver of it reports nothing.
const IrqRow kNt5Irqs[] = {{1, 4, "i8042prt"}, {3, 4, "Serenum"}, {4, 4, "Serenum"},
                           {6, 4, "Fdc"},      {7, 4, "Parport"}, {9, 4, "es1869"},
                           {10, 3, "Netpci"},  {11, 3, "usbuhci"}, {12, 4, "i8042prt"},
                           {14, 4, "atapi"},   {15, 4, "atapi"}};

struct MachineCase {
  const char* name;
  const char* description;
  const char* personality;
  const IrqRow* rows;
  size_t row_count;
  const char* dma2;
  const char* dma1 = "";
  const char* dma0 = "";
  const char* dma3 = "";
};
void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

const MachineCase kMachines[] = {
    {"Default98", "default.yaml", "windows98", kPortable9xIrqs, std::size(kPortable9xIrqs),
     "Standard Floppy Disk Controller", "Built-in Infrared (SIR/FIR) Port"},
    {"Desktop98", "desktop.yaml", "windows98", k9xIrqs, std::size(k9xIrqs), "Standard Floppy Disk Controller",
     "Plug and Play ISA Sound Board"},
    {"Nt4", "nt.yaml", "nt4", kNt4Irqs, std::size(kNt4Irqs), "Floppy"},
    {"Windows2000", "nt.yaml", "windows2000", kNt5Irqs, std::size(kNt5Irqs), "Fdc", "", "es1869", "es1869"},
};

class IrqDmaOfTheMachines : public ::testing::TestWithParam<MachineCase> {};
INSTANTIATE_TEST_SUITE_P(Machines, IrqDmaOfTheMachines, ::testing::ValuesIn(kMachines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IrqDmaOfTheMachines, EveryLineAndChannelAnswersItsDevices) {
  const MachineCase& c = GetParam();
  Configured config({.personality = c.personality, .description = c.description});
  for (uint8_t irq = 0; irq < 16; ++irq) {
    SCOPED_TRACE(+irq);
    const IrqRow* row = nullptr;
    for (size_t i = 0; i < c.row_count; ++i)
      if (c.rows[i].irq == irq) row = &c.rows[i];
    HciIrqInfo r;
    ASSERT_EQ(Configured::Irq(irq, r), HCI_SUCCESS);
    EXPECT_EQ(+r.trigger, row != nullptr ? row->trigger : kIrqTriggerUnknown);
    EXPECT_STREQ(r.users, row != nullptr ? row->users : "");
  }
  const uint8_t sit = static_cast<uint8_t>(GetSitFlagState());
  for (uint8_t channel = 0; channel < 8; ++channel) {
    SCOPED_TRACE(channel);
    HciDmaChannelInfo r;
    ASSERT_EQ(Configured::Dma(channel, r), HCI_SUCCESS);
    const char* const users[] = {c.dma0, c.dma1, c.dma2, c.dma3, "", "", "", ""};
    EXPECT_STREQ(r.users, users[channel]);  // the HAL's channel 4 is nobody's
    EXPECT_EQ(r.sit_flag, sit);
  }
  HciIrqInfo irq;
  HciDmaChannelInfo dma;
  uint8_t key = 16;
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IRQ, 0, sizeof irq, &key, &irq),
            HCI_ERROR_INVALID_REQUEST);
  key = 8;
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_DMA_CHANNEL, 0, sizeof dma, &key, &dma),
            HCI_ERROR_INVALID_REQUEST);
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IRQ, 0, sizeof irq, nullptr, &irq),
            HCI_ERROR_INVALID_REQUEST);
  // The flag byte alone.
  key = 5;
  std::memset(&dma, 0xCC, sizeof dma);
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_DMA_CHANNEL, 64, 1, &key, &dma.sit_flag),
            HCI_SUCCESS);
  EXPECT_EQ(dma.sit_flag, sit);
  EXPECT_EQ(static_cast<uint8_t>(dma.users[63]), 0xCC);
}

// ---- one node, every view ------------------------------------------------------------

class ViewsOf9xMachines : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Machines, ViewsOf9xMachines, ::testing::Values("default.yaml", "desktop.yaml"));

TEST_P(ViewsOf9xMachines, EveryNodeGivesTheSameResourcesThroughTheTreeAndTheDriver) {
  Configured config({.personality = "windows98", .description = GetParam()});
  CDynConfig* tree = nullptr;
  ASSERT_EQ(GetDynConfig(&tree), HCI_SUCCESS);
  ASSERT_GT(tree->GetCount(), 10);
  for (int i = 0; i < tree->GetCount(); ++i) {
    CDynConfigEnum* node = tree->GetNode(i);
    SCOPED_TRACE(static_cast<LPCSTR>(node->m_strHardwareKey));
    DeviceResourceBlock block;
    ASSERT_EQ(node->GetResources(&block, sizeof block), 1);
    DevnodeInfoRequest request{};
    std::strncpy(request.device_id, node->m_strHardwareKey, sizeof request.device_id - 1);
    DevnodeInfoBlock info;
    DWORD returned = 0;
    ASSERT_TRUE(QueryDevnodeInfo(&request, &info, &returned)) << GetLastError();
    EXPECT_EQ(returned, sizeof info);
    EXPECT_EQ(std::memcmp(info.resources, &block.resources, sizeof block.resources), 0);
    EXPECT_STREQ(info.key, node->GetEnumKey());
    EXPECT_EQ(+info.status, node->m_dwStatus);
    EXPECT_EQ(+info.devnode, node->m_dwId);
    EXPECT_EQ(node->m_dwStatus & 8, 8u);  // started
  }
}

// Each NT device's Enum key and the value its driver reports in the
// resource map.
TEST(ViewsOfTheNtMachine, EveryNodeGivesTheSameResourcesThroughItsEnumKeyAndTheResourceMap) {
  Configured config({.personality = "nt4", .description = "nt.yaml"});
  struct Pair {
    const char* instance;
    const char* map_key;
    const char* value;
  } const pairs[] = {
      {"Root\\*PNP0501\\0000", "LOADED SERIAL DRIVER RESOURCES\\Serial", "\\Device\\Serial0.Raw"},
      {"Root\\*PNP0501\\0001", "LOADED SERIAL DRIVER RESOURCES\\Serial", "\\Device\\Serial1.Raw"},
      {"Root\\*PNP0400\\0000", "LOADED PARALLEL DRIVER RESOURCES\\Parport", "\\Device\\ParallelPort0.Raw"},
      {"Root\\*PNP0700\\0000", "OtherDrivers\\Floppy", ".Raw"},
      {"Root\\*PNP0600\\0000", "ScsiAdapter\\atapi", "\\Device\\ScsiPort0.Raw"},
      {"Root\\*PNP0600\\0001", "ScsiAdapter\\atapi", "\\Device\\ScsiPort1.Raw"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.instance);
    DeviceResourceBlock enum_block, map_block;
    ASSERT_EQ(ReadDeviceResources(CString("SYSTEM\\CurrentControlSet\\Enum\\") + p.instance + "\\Control",
                                  "AllocConfig", &enum_block),
              1);
    ASSERT_EQ(ReadDeviceResources(CString("HARDWARE\\RESOURCEMAP\\") + p.map_key, p.value, &map_block), 1);
    EXPECT_EQ(std::memcmp(&enum_block, &map_block, sizeof enum_block), 0);
  }
  // The keyboard port driver reports the keyboard's resources and then the
  // PS/2 mouse's in one list.
  DeviceResourceBlock keyboard, mouse, both;
  ASSERT_EQ(ReadDeviceResources("SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0303\\0000\\Control", "AllocConfig",
                                &keyboard),
            1);
  ASSERT_EQ(ReadDeviceResources("SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0F13\\0000\\Control", "AllocConfig",
                                &mouse),
            1);
  ASSERT_EQ(ReadDeviceResources("HARDWARE\\RESOURCEMAP\\KeyboardPort/PointerPort\\i8042prt",
                                "\\Device\\KeyboardPort0.Raw", &both),
            1);
  EXPECT_EQ(std::memcmp(&both.resources.io_base, &keyboard.resources.io_base, sizeof both.resources.io_base), 0);
  ASSERT_EQ(both.resources.irq_count, 2);
  EXPECT_EQ(both.resources.irq[0], keyboard.resources.irq[0]);
  EXPECT_EQ(both.resources.irq[1], mouse.resources.irq[0]);
  // Every running device was walked.
  CRegistry root(0);
  ASSERT_EQ(root.OpenKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\Root", KEY_READ), ERROR_SUCCESS);
  CString device, instance;
  int running = 0;
  for (int d = 0; !root.EnumKey(device, nullptr, d).IsEmpty(); ++d) {
    CRegistry d_key(0);
    ASSERT_EQ(d_key.OpenKey(&root, device, KEY_READ), ERROR_SUCCESS);
    for (int i = 0; !d_key.EnumKey(instance, nullptr, i).IsEmpty(); ++i) {
      CRegistry control(0);
      CRegistry i_key(0);
      ASSERT_EQ(i_key.OpenKey(&d_key, instance, KEY_READ), ERROR_SUCCESS);
      if (control.OpenKey(&i_key, "Control", KEY_READ) == ERROR_SUCCESS) ++running;
    }
  }
  // And the modem, which claims nothing, and the sound chip, whose driver
  // reports nowhere; the keyboard and the PS/2 mouse were checked above
  // through their one list.
  EXPECT_EQ(running, static_cast<int>(std::size(pairs)) + 4);
}

// ---- a node stopped while the machine runs ---------------------------------------

// A window that hears the system's broadcasts.
struct Listener {
  HWND hwnd = nullptr;
  Listener() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "config views listener";
    RegisterClassA(&wc);
    hwnd = CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  }
  ~Listener() { DestroyWindow(hwnd); }
  bool HeardDeviceChange() {
    MSG msg;
    bool heard = false;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
      if (msg.message == WM_DEVICECHANGE && msg.wParam == DBT_DEVNODES_CHANGED) heard = true;
    return heard;
  }
};

TEST(AStoppedNode, LeavesThe9xTablesAtTheFirstRequestAfterTheTreeIsRebuilt) {
  Configured config({.personality = "windows98"});
  Listener listener;
  ASSERT_NE(listener.hwnd, nullptr);
  HciIrqInfo r;
  ASSERT_EQ(Configured::Irq(3, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "Communications Port (COM2)");
  const int builds = IrqDmaTableBuilds9x();

  config.Change("devnodes", "com2", "stopped");
  EXPECT_TRUE(listener.HeardDeviceChange());
  // Until the tree is rebuilt the tables stand.
  ASSERT_EQ(Configured::Irq(3, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "Communications Port (COM2)");
  EXPECT_EQ(IrqDmaTableBuilds9x(), builds);

  InvalidateDynConfig();  // what the device-change thread does
  ASSERT_EQ(Configured::Irq(3, r), HCI_SUCCESS);
  EXPECT_EQ(+r.trigger, kIrqTriggerUnknown);
  EXPECT_STREQ(r.users, "");
  EXPECT_EQ(IrqDmaTableBuilds9x(), builds + 1);
  // The tree and the driver say not started; its Enum key stays.
  CDynConfig* tree = nullptr;
  ASSERT_EQ(GetDynConfig(&tree), HCI_SUCCESS);
  CDynConfigEnum* com2 = nullptr;
  for (int i = 0; i < tree->GetCount(); ++i)
    if (tree->GetNode(i)->m_strHardwareKey == "BIOS\\*PNP0501\\0001") com2 = tree->GetNode(i);
  ASSERT_NE(com2, nullptr);
  EXPECT_EQ(com2->m_dwStatus & 8, 0u);
  EXPECT_EQ(com2->m_dwProblem, 22u);
  DeviceResourceBlock block;
  EXPECT_EQ(com2->GetResources(&block, sizeof block), 0);
  EXPECT_STREQ(com2->GetClass(), "Ports");
  DevnodeInfoRequest request{};
  std::strcpy(request.device_id, "BIOS\\*PNP0501\\0001");
  DevnodeInfoBlock info;
  DWORD returned = 0;
  EXPECT_FALSE(QueryDevnodeInfo(&request, &info, &returned));
  EXPECT_EQ(GetLastError(), 19u);

  // Started again, and then removed: gone from the tree.
  config.Change("devnodes", "com2", "started");
  InvalidateDynConfig();
  ASSERT_EQ(Configured::Irq(3, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "Communications Port (COM2)");
  config.Change("devnodes", "com2", "removed");
  InvalidateDynConfig();
  ASSERT_EQ(GetDynConfig(&tree), HCI_SUCCESS);
  for (int i = 0; i < tree->GetCount(); ++i) EXPECT_STRNE(tree->GetNode(i)->m_strHardwareKey, "BIOS\\*PNP0501\\0001");
}

struct HelperRecord {
  uint32_t status = 0xFFFFFFFF;
  HciIrqInfo irq{};
};

HelperRecord IrqInANewProcess(TestMachine& machine, int irq) {
  const std::string system32 = machine.dir() + "/C/WINNT/SYSTEM32";
  std::filesystem::create_directories(system32);
  if (!std::filesystem::exists(system32 + "/KAVRIM.DLL"))
    std::filesystem::copy_file(BuildBin() + "/KAVRIM.DLL", system32 + "/KAVRIM.DLL");
  // Records of keys 0..irq; the last is the one asked for.
  PROCESS_INFORMATION helper =
      StartHciHelper(machine, "get-keyed 32 68 C:\\TESTS\\IRQ.BIN " + std::to_string(irq + 1));
  EXPECT_EQ(TestMachine::Finish(helper), 0u);
  HelperRecord record;
  std::ifstream in(machine.dir() + "/C/TESTS/IRQ.BIN", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(irq) * (4 + sizeof record.irq));
  in.read(reinterpret_cast<char*>(&record.status), 4);
  in.read(reinterpret_cast<char*>(&record.irq), sizeof record.irq);
  return record;
}

TEST(AStoppedNode, StaysInTheNtTablesOfAProcessThatReadThemAndLeavesANewOnes) {
  Configured config({.personality = "nt4", .description = "nt.yaml"});
  HciIrqInfo r;
  ASSERT_EQ(Configured::Irq(3, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "Serial");
  config.Change("devnodes", "com2", "stopped");
  ASSERT_EQ(Configured::Irq(3, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "Serial");  // read once per process
  HelperRecord fresh = IrqInANewProcess(config.machine, 3);
  EXPECT_EQ(fresh.status, 0u);
  EXPECT_EQ(+fresh.irq.trigger, kIrqTriggerUnknown);
  EXPECT_STREQ(fresh.irq.users, "");
  // Its instance has no running configuration; the port map lost it.
  CRegistry control(0);
  EXPECT_NE(control.OpenKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0501\\0001\\Control",
                            KEY_READ),
            ERROR_SUCCESS);
  DeviceResourceBlock block;
  EXPECT_EQ(ReadDeviceResources("HARDWARE\\RESOURCEMAP\\LOADED SERIAL DRIVER RESOURCES\\Serial",
                                "\\Device\\Serial1.Raw", &block),
            0);
}

// ---- the tables' own rules ----------------------------------------------------------

TEST(UsersText, EachUserUntilTheTextReaches61Characters) {
  struct Case {
    size_t existing;
    const char* add;
    size_t length;  // after
  } const cases[] = {
      {0, "Mouse", 5}, {59, "Mouse", 63}, {60, "Mouse", 63}, {61, "Mouse", 61}, {62, "Mouse", 62}, {10, "", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    char users[64] = {};
    std::memset(users, 'x', c.existing);
    AppendUser(users, c.add);
    EXPECT_EQ(std::strlen(users), c.length);
    if (c.existing > 0 && c.length > c.existing) {
      EXPECT_EQ(std::string(users + c.existing, 2), ", ");
    }
  }
  char users[64] = {};
  AppendUser(users, "first");
  AppendUser(users, "second");
  EXPECT_STREQ(users, "first, second");
}

// Lines shared by devices that disagree on the trigger, and many users.
const char kSharedLines[] = R"(
devnodes:
  - {name: level, device_id: 'ISAPNP\LVL0001\0', class: MEDIA, description: Level Card, parent: isa,
     irq: [{number: 9, level: true, shared: true}], dma: [5]}
  - {name: edge, device_id: 'ISAPNP\EDG0001\0', class: MEDIA, description: Edge Card, parent: isa,
     irq: [{number: 9, shared: true}], dma: [5]}
  - {name: many1, device_id: 'ISAPNP\MNY0001\0', class: MEDIA, description: 'Twenty-character One', parent: isa,
     irq: [{number: 13, level: true}]}
  - {name: many2, device_id: 'ISAPNP\MNY0002\0', class: MEDIA, description: 'Twenty-character Two', parent: isa,
     irq: [{number: 13, level: true}]}
  - {name: many3, device_id: 'ISAPNP\MNY0003\0', class: MEDIA, description: 'Twenty-character Six', parent: isa,
     irq: [{number: 13, level: true}]}
  - {name: many4, device_id: 'ISAPNP\MNY0004\0', class: MEDIA, description: 'Dropped', parent: isa,
     irq: [{number: 13, level: true}]}
)";

TEST(IrqTable9x, DisagreeingTriggersAndALongListOfUsers) {
  Configured config({.personality = "windows98", .overrides = kSharedLines});
  HciIrqInfo r;
  ASSERT_EQ(Configured::Irq(9, r), HCI_SUCCESS);
  EXPECT_EQ(+r.trigger, kIrqTriggerUnknown);
  EXPECT_STREQ(r.users, "Level Card, Edge Card");
  ASSERT_EQ(Configured::Irq(13, r), HCI_SUCCESS);
  EXPECT_EQ(+r.trigger, kIrqTriggerLevel);
  // 20 + 2 + 20 + 2 + 19 (what was left of 63): 63 characters, the fourth dropped.
  EXPECT_STREQ(r.users, "Twenty-character One, Twenty-character Two, Twenty-character Si");
  HciDmaChannelInfo d;
  ASSERT_EQ(Configured::Dma(5, d), HCI_SUCCESS);
  EXPECT_STREQ(d.users, "Level Card, Edge Card");
}

// Resource-map values that do not hold what their size or type says.
TEST(IrqTableNt, DamagedResourceMapValuesAreReadOnlyAsFarAsTheyAreWhole) {
  Configured config({.personality = "nt4", .description = "nt.yaml"});
  ForgetResourceList();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\RESOURCEMAP\\Damaged\\Broken", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto partial = [](std::vector<uint8_t>& out, uint8_t type, uint32_t number) {
    NtPartialResource p{type, 1, 1, number, number, 0xFFFFFFFFu};
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    out.insert(out.end(), b, b + sizeof p);
  };
  auto header = [](std::vector<uint8_t>& out, uint32_t partials) {
    NtFullResourceHeader h{1, 0, 1, 1, partials};
    const auto* b = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), b, b + sizeof h);
  };
  // Two full descriptors announced, the second's header cut short.
  std::vector<uint8_t> cut = {2, 0, 0, 0};
  header(cut, 1);
  partial(cut, NT_RES_INTERRUPT, 9);
  cut.insert(cut.end(), {1, 0, 0, 0, 0, 0});
  // A count of partials larger than the data.
  std::vector<uint8_t> counted = {1, 0, 0, 0};
  header(counted, 40);
  partial(counted, NT_RES_DMA, 6);
  // The right bytes under the wrong type, and a value too short for its count.
  std::vector<uint8_t> binary = {1, 0, 0, 0};
  header(binary, 1);
  partial(binary, NT_RES_INTERRUPT, 5);
  const uint8_t tiny[] = {1, 0};
  ASSERT_EQ(RegSetValueExA(key, "\\Device\\Cut.Raw", 0, REG_RESOURCE_LIST, cut.data(), static_cast<DWORD>(cut.size())),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "\\Device\\Counted.Raw", 0, REG_RESOURCE_LIST, counted.data(),
                           static_cast<DWORD>(counted.size())),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "\\Device\\Binary.Raw", 0, REG_BINARY, binary.data(), static_cast<DWORD>(binary.size())),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "\\Device\\Tiny.Raw", 0, REG_RESOURCE_LIST, tiny, sizeof tiny), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "\\Device\\Cut.Translated", 0, REG_RESOURCE_LIST, binary.data(),
                           static_cast<DWORD>(binary.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);

  HciIrqInfo r;
  ASSERT_EQ(Configured::Irq(9, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "Broken");
  EXPECT_EQ(+r.trigger, kIrqTriggerEdge);
  ASSERT_EQ(Configured::Irq(5, r), HCI_SUCCESS);  // neither the binary value nor the translated list
  EXPECT_STREQ(r.users, "");
  HciDmaChannelInfo d;
  ASSERT_EQ(Configured::Dma(6, d), HCI_SUCCESS);
  EXPECT_STREQ(d.users, "Broken");
  ASSERT_EQ(Configured::Irq(4, r), HCI_SUCCESS);  // the machine's own entries still count
  EXPECT_STREQ(r.users, "Serial");
  ForgetResourceList();
}

// Windows 2000 reads the Enum keys: an AllocConfig of the wrong type is
// skipped, one cut short read as far as it is whole.
TEST(IrqTableNt, Windows2000SkipsAllocConfigsOfTheWrongTypeOrSize) {
  // Without the portable's sound chip, so that IRQ 9 is nobody's.
  Configured config({.personality = "windows2000", .overrides = "devnodes: []\n", .description = "nt.yaml"});
  ForgetResourceList();
  auto instance = [](const char* path, const char* service, DWORD type, const std::vector<uint8_t>& data) {
    HKEY key = nullptr, control = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Service", 0, REG_SZ, reinterpret_cast<const BYTE*>(service),
                             static_cast<DWORD>(std::strlen(service) + 1)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(key, "Control", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &control, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(control, "AllocConfig", 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(control);
    RegCloseKey(key);
  };
  // {count, header with one partial, an interrupt partial} for an IRQ.
  auto list = [](uint32_t count, uint32_t irq) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &count, 4);
    NtFullResourceHeader h{1, 0, 1, 1, 1};
    NtPartialResource p{NT_RES_INTERRUPT, 1, 0, irq, irq, 1};
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&p), reinterpret_cast<const uint8_t*>(&p) + sizeof p);
    return out;
  };
  instance("SYSTEM\\CurrentControlSet\\Enum\\Root\\WRONGTYPE\\0000", "BinarySvc", REG_BINARY, list(1, 9));
  instance("SYSTEM\\CurrentControlSet\\Enum\\Root\\CUTSHORT\\0000", "CutSvc", REG_RESOURCE_LIST, list(3, 5));
  instance("SYSTEM\\CurrentControlSet\\Enum\\Root\\TINY\\0000", "TinySvc", REG_RESOURCE_LIST, {7});
  HciIrqInfo r;
  ASSERT_EQ(Configured::Irq(9, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "");
  ASSERT_EQ(Configured::Irq(5, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "CutSvc");
  EXPECT_EQ(+r.trigger, kIrqTriggerLevel);
  ASSERT_EQ(Configured::Irq(1, r), HCI_SUCCESS);
  EXPECT_STREQ(r.users, "i8042prt");
  ForgetResourceList();
}

// ---- the NT device maps -----------------------------------------------------------

TEST(DriverInfoList, KeyboardAndPointerClassesFollowTheirServiceAndEnumKeys) {
  Configured config({.personality = "nt4", .description = "nt.yaml"});
  DriverInfoList keyboards("KeyboardClass");
  ASSERT_EQ(keyboards.GetCount(), 1);
  DriverInfo* keyboard = keyboards.GetAt(0);
  EXPECT_STREQ(keyboard->GetValueName(), "\\Device\\KeyboardClass0");
  EXPECT_STREQ(keyboard->GetServiceKey(), "System\\CurrentControlSet\\Services\\Kbdclass");
  EXPECT_STREQ(keyboard->GetEnumKey(), "System\\CurrentControlSet\\Enum\\Root\\*PNP0303\\0000");
  EXPECT_STREQ(keyboard->GetDeviceDesc(), "Standard 101/102-Key Keyboard");
  EXPECT_STREQ(keyboard->GetDriverDesc(), "Standard 101/102-Key Keyboard");
  EXPECT_FALSE(keyboard->GetDriverVersion().IsEmpty());
  EXPECT_NE(keyboard->GetImagePath().Find("\\System32\\DRIVERS\\kbdclass.sys"), -1);
  EXPECT_FALSE(keyboard->IsUsbDevice());
  EXPECT_EQ(keyboards.GetAt(1), nullptr);

  DriverInfoList pointers("PointerClass");
  ASSERT_EQ(pointers.GetCount(), 1);
  EXPECT_STREQ(pointers.GetAt(0)->GetDeviceDesc(), "Standard PS/2 Port Mouse");
  EXPECT_STREQ(pointers.GetAt(0)->GetChildClassKey(), "");
  EXPECT_EQ(DriverInfoList("NoSuchClass").GetCount(), 0);
}

// A device map of our own: letter case of the prefix, a gap in the
// numbering, a HID device on USB whose parent is found once.
TEST(DriverInfoList, PrefixCaseGapsAndTheUsbParent) {
  Configured config({.personality = "nt4", .description = "nt.yaml"});
  auto text = [](HKEY key, const char* name, const std::string& value) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  };
  auto create = [](const std::string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  };
  HKEY map = create("Hardware\\DeviceMap\\TestClass");
  text(map, "\\Device\\TestClass0", "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\hidusb");
  text(map, "\\Device\\TestClass1", "\\Registry\\Other\\Place");  // no entry, the list goes on
  text(map, "\\Device\\TestClass3", "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\hidusb");
  RegCloseKey(map);
  HKEY service = create("System\\CurrentControlSet\\Services\\hidusb\\Enum");
  text(service, "0", "HID\\Vid_046d&Pid_c001\\7&2b4f&0&0000");
  RegCloseKey(service);
  // An image path in the system's own form names the Windows folder itself.
  HKEY image = create("System\\CurrentControlSet\\Services\\hidusb");
  text(image, "ImagePath", "\\SystemRoot\\System32\\DRIVERS\\hidusb.sys");
  RegCloseKey(image);
  HKEY usb = create("System\\CurrentControlSet\\Enum\\USB\\Vid_046d&Pid_c001\\6&1a2b");
  text(usb, "ParentIdPrefix", "7&2B4F&0");  // the registry's letter case
  text(usb, "Driver", "{36FC9E60-C465-11CF-8056-444553540000}\\0003");
  RegCloseKey(usb);

  DriverInfoList list("TestClass");
  ASSERT_EQ(list.GetCount(), 1);  // value 1 gives none, value 2 is missing
  DriverInfo* hid = list.GetAt(0);
  EXPECT_STREQ(hid->GetServiceKey(), "System\\CurrentControlSet\\Services\\hidusb");
  EXPECT_TRUE(hid->IsUsbDevice());
  EXPECT_STREQ(hid->GetUsbParentKey(), "System\\CurrentControlSet\\Enum\\USB\\Vid_046d&Pid_c001");
  EXPECT_STREQ(hid->GetUsbInstanceId(), "7&2b4f&0&0000");
  EXPECT_STREQ(hid->GetEnumKey(), "");  // no such device key: an entry without its texts
  char windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
  EXPECT_STREQ(hid->GetImagePath(), (std::string(windows) + "\\System32\\DRIVERS\\hidusb.sys").c_str());
  EXPECT_STREQ(hid->GetChildClassKey(),
               "System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0003");
  EXPECT_STREQ(hid->GetUsbParentKey(), "");  // searched once
  EXPECT_STREQ(hid->GetChildClassKey(),
               "System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0003");
}

}  // namespace
