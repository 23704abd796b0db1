// The USB tree as the library walks it: on the machine files, on a copy of
// the NT machine as Windows 2000, on a fixture with an empty port, a hub,
// a failed device and descriptors that lie; the tree's life over a device
// change; and the tables of string descriptors, languages and problems.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "keyboard.h"
#include "platform_version.h"
#include "probe.h"
#include "protocol.h"
#include "usb_topology.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Class names the Windows 2000 case expects in front of the instance number in a driver key, where
// the Windows 98 style cases expect plain HID and USB.
constexpr char kHid[] = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
constexpr char kUsb[] = "{36FC9E60-C465-11CF-8056-444553540000}";

// Appends one line for the node, indented two spaces per level, then recurses into a hub's
// children. The host controller's root hub is written by the caller, so its children come in at
// depth 1 and a device behind a further hub gets four spaces.
void DescribeNode(CUsbNode* node, int depth, std::string& out) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + "port " + std::to_string(node->m_port) +
         (node->IsHub() ? " hub " : " device ") + std::string(node->m_driverKey) + " problem " +
         std::to_string(node->m_problem) + " \"" + std::string(node->m_product) + "\" \"" +
         std::string(node->m_manufacturer) + "\" \"" + std::string(node->m_serial) + "\"\n";
  // IsHub() is what makes the downcast valid: only a hub has m_children. Lines follow the order of
  // that list, so the expected texts fix the order of the ports too.
  if (node->IsHub())
    for (CUsbNode* child : static_cast<CUsbHub*>(node)->m_children) DescribeNode(child, depth + 1, out);
}

// The tree this process builds, one line per node; "none" when the lock
// cannot be had. The tree is let go afterwards, as a device change would.
std::string WalkTree() {
  // Read again for every walk, because one process runs these cases under several personalities
  // and the version read for the last machine would not fit the next.
  ReadPlatformVersion();
  std::string out;
  {
    // The inner block ends the lock's life before the tree is invalidated below. A tree still held
    // outlives that call, as the device change test shows.
    UsbTopologyLock lock;
    if (!lock.Held()) {
      out = "none\n";
    } else {
      for (CUsbHostController* c : UsbHostControllers()) {
        out += std::string(c->m_name) + " root " + (c->m_root ? std::string(c->m_root->m_driverKey) : "-") + "\n";
        // A controller without a root hub still gets its line, with "-" for the key, and has no
        // children to visit.
        if (c->m_root != nullptr)
          for (CUsbNode* child : c->m_root->m_children) DescribeNode(child, 1, out);
      }
    }
  }
  // Without this the next case, on another machine, could be answered from the tree built here.
  InvalidateUsbTopology();
  return out;
}

struct TreeCase {
  const char* name;
  Options options;
  std::string tree;
};

TEST(UsbTree, OfTheMachineFiles) {
  // Gives the NT machine a USB mouse for its Windows 2000 case. Port, product, maker and serial
  // all come back in that case's expected line.
  const std::string mouse_on_2000 = R"(
usb:
  devices:
    - {name: usbmouse, port: 2, kind: mouse, vendor_id: 0x0B5A, product_id: 0x2301, manufacturer: Halbrecht,
       product: USB Wheel Mouse, serial: M-17}
)";
  const TreeCase cases[] = {
      {"default", MachineAs("default"),
       "\\\\.\\HCD0 root USB\\0100\n  port 1 device HID\\0000 problem 0 \"USB Wheel Mouse\" \"Halbrecht\" \"\"\n"},
      // The keyboard offers German too; the user's language is English.
      {"desktop", MachineAs("desktop"),
       "\\\\.\\HCD0 root USB\\0100\n  port 1 hub USB\\0001 problem 0 \"USB Hub\" \"Halbrecht\" \"\"\n"
       "    port 2 device HID\\0000 problem 0 \"USB Keyboard\" \"Halbrecht\" \"KB-0042-7731\"\n"},
      {"Windows 95 has no USB stack", MachineAs("desktop", "windows95"), "none\n"},
      {"nor has NT 4", MachineAs("nt"), "none\n"},
      {"Windows 2000", MachineAs("nt", "windows2000", mouse_on_2000),
       "\\\\.\\HCD0 root " + std::string(kUsb) + "\\0000\n  port 2 device " + kHid +
           "\\0000 problem 0 \"USB Wheel Mouse\" \"Halbrecht\" \"M-17\"\n"},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine lives for one pass of the loop, so each case walks its own registry and devices.
    TestMachine machine{c.options};
    EXPECT_EQ(WalkTree(), c.tree);
  }
}

// Port 1 empty, a bus-powered hub on port 2 with a keyboard and a mouse,
// a device on port 3 whose enumeration failed; the mouse's descriptors lie
// about their length in ways a table of cases gives.
std::string Fixture3(const std::string& mouse_extra) {
  // The extra text lands inside the braces of the mouse's entry, so it has to be empty or begin
  // with a comma, as in ", string_length: 7".
  return R"(
usb:
  root_ports: 3
  devices:
    - {name: hub, port: 2, kind: hub, ports: 4, bus_powered: true, product: Hub}
    - {name: kbd, parent: hub, port: 1, kind: keyboard, product: Keys, manufacturer: Halbrecht, serial: S1,
       languages: "0407 0409", texts: [{language: 0x0407, product: Tasten}]}
    - {name: mouse, parent: hub, port: 3, kind: mouse, product: Pointer, manufacturer: Halbrecht)" +
         mouse_extra + R"(}
    - {name: broken, port: 3, status: enumeration_failed, product: Broken}
)";
}

TEST(UsbTree, PortsHubsProblemsAndLyingDescriptors) {
  // The length byte counts the two-byte header. With 7, five bytes of text remain, which is two
  // whole UTF-16 characters: "Pointer" becomes "Po" and "Halbrecht" becomes "Ha". With 255 the
  // bytes really transferred set the limit and the texts stay whole.
  const struct {
    const char* name;
    std::string extra;
    const char* mouse_texts;  // product, manufacturer as read
  } cases[] = {
      {"true lengths", "", "\"Pointer\" \"Halbrecht\""},
      {"length 0", ", string_length: 0", "\"\" \"\""},
      {"length 1, shorter than the header", ", string_length: 1", "\"\" \"\""},
      {"length 2, no text", ", string_length: 2", "\"\" \"\""},
      {"odd length, the half character dropped", ", string_length: 7", "\"Po\" \"Ha\""},
      {"longer than the transfer", ", string_length: 255", "\"Pointer\" \"Halbrecht\""},
      {"only German offered", ", languages: \"0407\"", "\"Pointer\" \"Halbrecht\""},
      {"no languages: no texts", ", languages: \"\"", "\"\" \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine{{.overrides = Fixture3(c.extra)}};
    // The empty port 1 has no line, while the device that failed enumeration keeps its own with
    // problem 1. Only the mouse's texts vary between cases, so a bad length must not disturb its
    // neighbours.
    EXPECT_EQ(WalkTree(), "\\\\.\\HCD0 root USB\\0100\n"
                          "  port 2 hub USB\\0001 problem 0 \"Hub\" \"\" \"\"\n"
                          "    port 1 device HID\\0000 problem 0 \"Keys\" \"Halbrecht\" \"S1\"\n"
                          "    port 3 device HID\\0001 problem 0 " +
                              std::string(c.mouse_texts) +
                              " \"\"\n"
                              "  port 3 device USB\\0002 problem 1 \"Broken\" \"\" \"\"\n");
  }
}

TEST(UsbTree, ChangesShowAtTheNextAcquireAndNotBefore) {
  TestMachine machine{{.overrides = Fixture3("")}};
  ReadPlatformVersion();
  auto change = [&](const std::string& value) {
    ASSERT_EQ(machine.ChangeDevice("usb", "hub", value), "");
  };
  {
    UsbTopologyLock lock;
    ASSERT_TRUE(lock.Held());
    // The lookup takes the full class key path, though the node's own key is just HID\0000.
    CUsbNode* keyboard = FindUsbNodeByDriverKey("SYSTEM\\CurrentControlSet\\Services\\Class\\hid\\0000");
    ASSERT_NE(keyboard, nullptr) << "the class key matches without regard to case";
    // Unplugging the hub takes the keyboard and mouse behind it along, so the node found above no
    // longer has a device when the tree is invalidated.
    change("unplugged");
    InvalidateUsbTopology();
    // Held: the node lives on until the lock goes.
    EXPECT_EQ(std::string(keyboard->m_product), "Keys");
    // A nested acquire must share the held tree and not rebuild it. The same pointer coming back
    // proves that, since a fresh walk would find no keyboard at all.
    UsbTopologyLock second;
    EXPECT_EQ(FindUsbNodeByDriverKey("System\\CurrentControlSet\\Services\\Class\\HID\\0000"), keyboard);
  }
  EXPECT_EQ(WalkTree(), "\\\\.\\HCD0 root USB\\0100\n  port 3 device USB\\0002 problem 1 \"Broken\" \"\" \"\"\n");
  change("plugged");
  // The expected position is the length of the controller's line plus the two-space indent, so the
  // hub must be back as the first child. A missing hub gives npos and fails as well.
  EXPECT_EQ(WalkTree().find("port 2 hub"), std::string("\\\\.\\HCD0 root USB\\0100\n  ").size());
}

TEST(UsbTree, WithoutControllersAnAcquireFailsAndChangesFreeNothing) {
  // Replaces the machine's PCI functions with a single one that is no USB controller.
  TestMachine machine{{.overrides = Fixture({{"pci", "functions", "[{device: 0, vendor_id: 0x8086, device_id: 0x7190, class_code: 0x060000}]"}})}};
  EXPECT_EQ(WalkTree(), "none\n");
  InvalidateUsbTopology();
  // Nothing is acquired from here on, yet the explicit release, the bare release and the lock's
  // destructor all run. They must return without touching a count or a tree that does not exist.
  UsbTopologyLock lock;
  EXPECT_FALSE(lock.Held());
  lock.Release();
  ReleaseUsbTopology();
}

// The keyboard class takes the USB keyboard's texts from the tree (on
// Windows 2000 through the device map's HID instance and its USB parent),
// and a keyboard unplugged is gone at the next read.
TEST(UsbKeyboard, TextsFromTheTreeAndGoneWhenUnplugged) {
  // The desktop's USB section is grafted onto the NT description, so both cases have the same
  // keyboard and share the expected texts.
  YAML::Node desktop = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/desktop.yaml");
  YAML::Node usb;
  usb["usb"] = desktop["usb"];
  const struct {
    const char* name;
    Options options;
    // The keyboard reported second while the USB one is plugged in, and first once that is gone.
    const char* board_keyboard;
  } cases[] = {
      {"desktop", MachineAs("desktop"), "Standard 101/102-Key Keyboard"},
      {"Windows 2000", MachineAs("nt", "windows2000", YAML::Dump(usb) + "\n"), "101-Key Enhanced Keyboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine{c.options};
    InstallLibrary(machine, QUILBRAX_FILE);
    // Each read starts a new helper process and waits for its end before opening the file. The
    // file holds two entries back to back, each a four-byte status followed by the record.
    auto read = [&] {
      PROCESS_INFORMATION helper = StartHciHelper(machine, "get-keyed 4 397 C:\\TESTS\\KBD.BIN 2");
      EXPECT_EQ(TestMachine::Finish(helper), 0u);
      std::vector<std::pair<DWORD, HciKeyboardInfo>> records(2);
      std::ifstream in(machine.dir() + "/C/TESTS/KBD.BIN", std::ios::binary);
      for (auto& [status, info] : records) {
        in.read(reinterpret_cast<char*>(&status), 4);
        in.read(reinterpret_cast<char*>(&info), sizeof info);
      }
      return records;
    };
    auto records = read();
    ASSERT_EQ(records[0].first, 0u);
    EXPECT_STREQ(records[0].second.description, "USB Keyboard");
    EXPECT_STREQ(records[0].second.manufacturer, "Halbrecht");
    EXPECT_STREQ(records[0].second.detail, "KB-0042-7731");
    EXPECT_EQ(records[0].second.connector, kKeyboardConnectorUsb);
    ASSERT_EQ(records[1].first, 0u);
    EXPECT_STREQ(records[1].second.description, c.board_keyboard);

    ASSERT_EQ(machine.ChangeDevice("usb", "usbkeyboard", "unplugged"), "");
    records = read();
    ASSERT_EQ(records[0].first, 0u);
    EXPECT_STREQ(records[0].second.description, c.board_keyboard);
    // With one keyboard left the records move up, so the second entry carries a failure status.
    EXPECT_EQ(records[1].first, 10u);
  }
}

// A string descriptor is a length byte, a type byte, then UTF-16 text. The smaller of the stated
// length and the bytes returned counts: length 10 with 6 returned leaves 4 bytes of text, "AB".
// Length 8 with 10 returned stops at "ABC" although a D follows.
TEST(UsbDescriptors, StringTextsWithLyingLengths) {
  const BYTE text[] = {8, 3, 'A', 0, 'B', 0, 'C', 0, 'D', 0};
  const struct {
    const char* name;
    BYTE length;
    size_t returned;
    std::wstring text;
  } cases[] = {
      {"whole", 8, 10, L"ABC"},          {"length 0", 0, 10, L""},
      {"length 1", 1, 10, L""},          {"header only", 2, 10, L""},
      {"odd length", 5, 10, L"A"},       {"past the transfer", 10, 6, L"AB"},
      {"transfer of 1 byte", 8, 1, L""}, {"odd transfer", 10, 7, L"AB"},
  };
  for (const auto& c : cases) {
    BYTE d[sizeof text];
    std::memcpy(d, text, sizeof d);
    d[0] = c.length;
    EXPECT_EQ(UsbDescriptorText(d, c.returned), c.text) << c.name;
  }
  EXPECT_EQ(UsbDescriptorText(nullptr, 10), L"");
}

// The first preference that the device offers wins, whatever the order of the offer. If none
// matches, the device's first language is taken, and 0 means it offers none.
TEST(UsbDescriptors, LanguageChoice) {
  const std::vector<WORD> english = UsbLanguagePreferences(0x0409, 0x0409);
  const std::vector<WORD> german = UsbLanguagePreferences(0x0407, 0x0407);
  const struct {
    const char* name;
    const std::vector<WORD>& preferences;
    std::vector<WORD> offered;
    WORD chosen;
  } cases[] = {
      {"German and English to an English user", english, {0x0407, 0x0409}, 0x0409},
      {"only German", english, {0x0407}, 0x0407},
      {"none offered", english, {}, 0},
      {"English and German to a German user", german, {0x0409, 0x0407}, 0x0407},
      {"Swiss German to a German user: its primary language", german, {0x0807, 0x0007}, 0x0007},
      {"nothing matches: the first", german, {0x040C, 0x0410}, 0x040C},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseUsbLanguage(c.preferences, c.offered), c.chosen) << c.name;

  // Ids already listed are not listed again.
  EXPECT_EQ(english, (std::vector<WORD>{0x0409, 0x0009, 0, 0x400}));
  EXPECT_EQ(german, (std::vector<WORD>{0x0407, 0x0007, 0, 0x400, 9, 1033}));
  // Each id is followed by its primary language, the low ten bits: 0x0C0C gives 0x000C. Then comes
  // that language with the default sublanguage, 0x040C, and last the fixed tail. For 0x0407 this
  // third form is the id itself and is dropped.
  EXPECT_EQ(UsbLanguagePreferences(0x0407, 0x0C0C),
            (std::vector<WORD>{0x0407, 0x0007, 0x0C0C, 0x000C, 0x040C, 0, 0x400, 9, 1033}));
}

TEST(UsbDescriptors, ConnectionProblems) {
  // Indexed by connection status: 2 to 5 become problems 1 to 4, and the rest, a connected device
  // among them, count as no problem.
  const DWORD expected[] = {0, 0, 1, 2, 3, 4, 0, 0};
  for (DWORD status = 0; status < 8; ++status) EXPECT_EQ(UsbConnectionProblem(status), expected[status]) << status;
}

}  // namespace
