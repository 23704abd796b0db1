// The pointing devices (class 37) through the loaded library: the machine
// files on Windows 98 (with and without the virtual mouse device's data),
// NT 4 and a Windows 2000 copy with a serial wheel mouse and a USB mouse; a
// machine without a mouse; the DOS name a request defines, gone after it;
// and the tables of the sources.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "mouse.h"
#include "probe.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// One answer as it lies in the helper's output file: a 4-byte status, then the record. The status
// starts at 0xFFFFFFFF, so an answer that was never read cannot pass for success, which is 0.
struct MouseRecord {
  DWORD status = 0xFFFFFFFF;
  HciPointingDeviceInfo info{};
};

// Asks class 37 for keys 0 to keys-1 in one helper process and returns the answers in key order.
// The file is opened after Finish has given the exit code. The 528 in the command has to agree
// with sizeof r.info, or every record after the first would be read from the wrong offset.
std::vector<MouseRecord> GetMice(TestMachine& machine, int keys) {
  PROCESS_INFORMATION helper =
      StartHciHelper(machine, "get-keyed 37 528 C:\\TESTS\\MICE.BIN " + std::to_string(keys));
  EXPECT_EQ(TestMachine::Finish(helper), 0u);
  std::vector<MouseRecord> records(static_cast<size_t>(keys));
  std::ifstream in(machine.dir() + "/C/TESTS/MICE.BIN", std::ios::binary);
  for (MouseRecord& r : records) {
    in.read(reinterpret_cast<char*>(&r.status), 4);
    in.read(reinterpret_cast<char*>(&r.info), sizeof r.info);
  }
  // One check after the loop covers every read, because a stream that has failed stays failed.
  EXPECT_TRUE(in) << "no records written";
  return records;
}

// The device-node driver loaded at boot, so the virtual mouse device's
// data reach the library.
void InstallDeviceNodeDriver(TestMachine& machine) {
  const std::string system = machine.dir() + "/C/WINDOWS/SYSTEM";
  // This overload throws if the link already exists, so call the function once per machine, and
  // before the first request, as the tests here do.
  std::filesystem::create_symlink(WEXPOD_FILE, system + "/WEXPOD.VXD");
  // Opening the stream this way replaces the whole SYSTEM.INI. The temporary is destroyed at the
  // end of the statement, so the text is on disk before a helper starts.
  std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=WEXPOD.VXD\r\n";
}

// What one answer should hold. The last member, serial, is compared with the record's detail
// field.
struct Expected {
  uint8_t type;
  uint32_t interface;
  uint8_t irq, buttons;
  const char *port, *version, *driver, *description, *manufacturer, *serial;
};

void ExpectMouse(const MouseRecord& r, const Expected& e) {
  // A fatal assertion leaves this function only: the fields of a failed answer are not compared,
  // but the calling test goes on to its next mouse.
  ASSERT_EQ(r.status, 0u);
  const HciPointingDeviceInfo& m = r.info;
  // The unary plus passes a temporary value to the macro, which would otherwise bind a reference
  // to the field inside the record.
  EXPECT_EQ(+m.always_1, 1u);
  EXPECT_EQ(m.type, e.type);
  EXPECT_EQ(+m.interface, e.interface);
  EXPECT_EQ(m.irq, e.irq);
  EXPECT_EQ(m.buttons, e.buttons);
  EXPECT_EQ(m.always_2, 2);
  EXPECT_STREQ(m.port_name, e.port);
  EXPECT_STREQ(m.driver_version, e.version);
  EXPECT_STREQ(m.driver_description, e.driver);
  EXPECT_STREQ(m.description, e.description);
  EXPECT_STREQ(m.manufacturer, e.manufacturer);
  EXPECT_STREQ(m.detail, e.serial);
  EXPECT_EQ(+m.usb_problem, 0u);
  EXPECT_EQ(+m.usb_stat1, 0u);
  EXPECT_EQ(+m.usb_stat2, 0u);
}

const Expected kUsbMouse98 = {3, kPointerInterfaceUsb, 0, 2, "", "4.10.2222", "HID mouse driver", "USB Wheel Mouse",
                              "Halbrecht", ""};
const Expected kPadMouse98 = {3, kPointerInterfacePs2, 12, 2, "Mouse", "4.10.1998", "Mouse driver",
                              "Standard PS/2 Port Mouse", "(Standard system devices)", ""};

TEST(PointingDevices, DefaultOn98TheUsbMouseFirstThenThePad) {
  // Both passes expect identical records, so for this machine the two sources of mouse data have
  // to agree in every field.
  for (bool device_node_driver : {false, true}) {
    SCOPED_TRACE(device_node_driver ? "with the virtual mouse device's data" : "from SMBIOS and the node");
    TestMachine machine{MachineAs("default")};
    InstallLibrary(machine, QUILBRAX_FILE);
    if (device_node_driver) InstallDeviceNodeDriver(machine);
    const std::vector<MouseRecord> r = GetMice(machine, 3);
    ExpectMouse(r[0], kUsbMouse98);
    ExpectMouse(r[1], kPadMouse98);
    EXPECT_EQ(r[2].status, 10u);
  }
}

// A bus mouse: the virtual mouse device says so; SMBIOS's mouse port is PS/2.
TEST(PointingDevices, TheVirtualMouseDeviceNamesTheInterface) {
  // The interrupt 5 and the 3 buttons differ from the 12 and 2 expected of the default machine's
  // pad, so a stale or default value would show. The USB mouse still takes key 0, which puts the
  // bus mouse at key 1.
  TestMachine machine{MachineAs("default", "", "mouse: {type: bus, irq: 5, buttons: 3}\n")};
  InstallLibrary(machine, QUILBRAX_FILE);
  InstallDeviceNodeDriver(machine);
  const std::vector<MouseRecord> r = GetMice(machine, 2);
  ASSERT_EQ(r[1].status, 0u);
  EXPECT_EQ(+r[1].info.interface, kPointerInterfaceBusMouse);
  EXPECT_EQ(r[1].info.irq, 5);
  EXPECT_EQ(r[1].info.buttons, 3);
  EXPECT_STREQ(r[1].info.description, "Standard Bus Mouse");
}

TEST(PointingDevices, Nt4ThePs2MouseFromTheDeviceMapAndTheDriver) {
  TestMachine machine{MachineAs("nt")};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<MouseRecord> r = GetMice(machine, 2);
  ExpectMouse(r[0], {3, kPointerInterfacePs2, 12, 2, "PointerPort", "5.00.2195.1", "Mouse class driver",
                     "Standard PS/2 Port Mouse", "(Standard system devices)", ""});
  EXPECT_EQ(r[1].status, 10u);
}

// A serial wheel mouse reads type 3 on a serial interface; the USB mouse
// stands first with its texts from the USB tree.
TEST(PointingDevices, Windows2000SerialWheelMouseAndUsbMouse) {
  const std::string more = R"(mouse: {type: serial, port: 1, wheel: true, buttons: 3}
usb:
  devices:
    - {name: usbmouse, port: 1, kind: mouse, vendor_id: 0x0B5A, product_id: 0x2301, manufacturer: Halbrecht,
       product: USB Wheel Mouse, serial: M-17, wheel: true, buttons: 5}
)";
  TestMachine machine{MachineAs("nt", "windows2000", more)};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<MouseRecord> r = GetMice(machine, 3);
  // The 5 buttons and the serial text M-17 are this USB device's own. The serial mouse after it
  // has 3 buttons and an empty detail, so values mixed up between the two would be noticed.
  ExpectMouse(r[0], {3, kPointerInterfaceUsb, 0, 5, "PointerPort", "5.00.2195.1", "Mouse class driver",
                     "USB Wheel Mouse", "Halbrecht", "M-17"});
  ExpectMouse(r[1], {3, kPointerInterfaceSerial, 0, 3, "PointerPort", "5.00.2195.1", "Mouse class driver",
                     "Standard Serial Mouse", "(Standard system devices)", ""});
  EXPECT_EQ(r[2].status, 10u);
}

// With no mouse at all even key 0 answers 1. That differs from the 10 given for an index past the
// end of a list that has entries.
TEST(PointingDevices, WithoutAMouseEveryRequestAnswers1) {
  TestMachine machine{MachineAs("default", "", "mouse: {present: false}\nusb: {}\n")};
  InstallLibrary(machine, QUILBRAX_FILE);
  for (const MouseRecord& r : GetMice(machine, 3)) EXPECT_EQ(r.status, 1u);
}

// Index -1, the count, and a NULL key.
TEST(PointingDevices, IndexesOutsideTheListAndNoKey) {
  TestMachine machine{MachineAs("nt")};
  InstallLibrary(machine, QUILBRAX_FILE);
  PROCESS_INFORMATION helper =
      StartHciHelper(machine, "requests C:\\TESTS\\REQ.BIN 37:0:528:ffffffff 37:0:528:01000000 37:0:528:- "
                              "37:0:4:00000000 37:2:4:00000000");
  ASSERT_EQ(TestMachine::Finish(helper), 0u);
  std::ifstream in(machine.dir() + "/C/TESTS/REQ.BIN", std::ios::binary);
  // The data length of each request, in order. A refused request takes up its full length in the
  // file too, so the loop reads that many bytes whatever the status.
  const DWORD lengths[] = {528, 528, 528, 4, 4};
  const DWORD expected[] = {10, 10, 1, 0, 1};
  for (int i = 0; i < 5; ++i) {
    DWORD status = 0;
    std::vector<char> data(lengths[i]);
    in.read(reinterpret_cast<char*>(&status), 4);
    in.read(data.data(), lengths[i]);
    EXPECT_EQ(status, expected[i]) << "request " << i;
    if (i == 3) {
      // The four bytes are a little-endian 1, so a request shorter than the record still succeeds
      // and gets the record's beginning.
      EXPECT_EQ(std::memcmp(data.data(), "\x01\0\0\0", 4), 0) << "the first field alone";
    }
  }
}

// The request defines its DOS name over one that was there and leaves the
// one that was there.
TEST(PointingDevices, NtRequestsLeaveTheDosNamesAsTheyWere) {
  TestMachine machine{MachineAs("nt")};
  InstallLibrary(machine, QUILBRAX_FILE);
  // Definitions of one DOS name stack, and the newest is the one in effect. This one goes in
  // first, so the request has to put its own on top to reach the driver.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "PointerClass0", "\\Device\\Elsewhere"));
  const std::vector<MouseRecord> r = GetMice(machine, 1);
  ASSERT_EQ(r[0].status, 0u);
  EXPECT_EQ(+r[0].info.interface, kPointerInterfacePs2) << "the driver's attributes were read";
  char target[64] = {};
  ASSERT_NE(QueryDosDeviceA("PointerClass0", target, sizeof target), 0u);
  // The older target is in effect again, so the request took its own definition off the top and
  // did not remove this one.
  EXPECT_STREQ(target, "\\Device\\Elsewhere");
  // The exact-match flag limits the removal to this target. If the request had left another
  // definition behind, the query below would still find the name.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                               "PointerClass0", "\\Device\\Elsewhere"));
  EXPECT_EQ(QueryDosDeviceA("PointerClass0", target, sizeof target), 0u);
  // Without a definition the device cannot be opened.
  EXPECT_EQ(CreateFileA("\\\\.\\PointerClass0", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
}

TEST(PointingDeviceTables, VirtualMouseTypes) {
  const uint8_t expected[] = {2, 7, 3, 1, 4, 6, 1, 1, 2};
  for (uint8_t t = 0; t < 9; ++t) EXPECT_EQ(MapVmdMouseType(t), expected[t]) << +t;
  // 130 is 128 + 2 and gives 3, the same as type 2. 255 is 128 + 127 and gives 2, the same as
  // types 0 and 8.
  EXPECT_EQ(MapVmdMouseType(130), 3);
  EXPECT_EQ(MapVmdMouseType(255), 2);
}

// Several connectors share one interface, for example 0Dh, 0Eh, 14h and 15h all give A1h.
// Connector 0 gives 2, while the values 01h and FFh give 1, so the two results must be kept apart.
TEST(PointingDeviceTables, SmbiosInterfaces) {
  const struct {
    uint8_t connector;
    uint32_t interface;
  } cases[] = {{0x00, 2},    {0x08, 0xA0}, {0x09, 0xA0}, {0x0D, 0xA1}, {0x0E, 0xA1}, {0x14, 0xA1}, {0x15, 0xA1},
               {0x0F, 4},    {0x10, 5},    {0x11, 6},    {0x12, 0xA2}, {0x01, 1},    {0xFF, 1}};
  for (const auto& c : cases) EXPECT_EQ(MapSmbiosMouseInterface(c.connector), c.interface) << +c.connector;
}

TEST(PointingDeviceTables, DriverIdentifiers) {
  const struct {
    uint16_t identifier;
    uint8_t type;
    uint32_t interface;
  } cases[] = {{1, 2, 1}, {2, 2, 4}, {4, 2, 3}, {8, 4, 4}, {16, 4, 4}, {32, 3, 4},
               {64, 3, 3}, {128, 2, 0xA2}, {256, 3, 0xA2}, {512, 2, 2}, {0, 2, 2}};
  for (const auto& c : cases) {
    // Both values are passed in and may be changed. They start at 2, and identifiers 0 and 512 are
    // expected to come out with 2 and 2, so these starting values also stand for an identifier
    // that says nothing.
    uint8_t type = 2;
    uint32_t interface = 2;
    MapMouseIdentifier(c.identifier, type, interface);
    EXPECT_EQ(type, c.type) << c.identifier;
    EXPECT_EQ(interface, c.interface) << c.identifier;
  }
}

TEST(PointingDeviceTables, TypeFromThePnpIdAndTheWords) {
  // The id in the key is matched without regard to case and can outrank the words: PNP0F14 with
  // "Optical" gives 1, though "Optical Mouse" alone gives 9. PNP0F13 leaves the choice to the
  // description, where "Trackpoint" gives 5. Where neither says anything, including two null
  // pointers, the answer is 3.
  const struct {
    const char* enum_key;
    const char* description;
    uint8_t type;
  } cases[] = {
      {"SYSTEM\\CurrentControlSet\\Enum\\ACPI\\PNP0F05\\0", "", 3},
      {"system\\currentcontrolset\\enum\\acpi\\pnp0f1e\\0", "", 4},
      {"SYSTEM\\CurrentControlSet\\Enum\\ACPI\\PNP0F14\\0", "Optical", 1},
      {"SYSTEM\\CurrentControlSet\\Enum\\ACPI\\PNP0F", "Touchpad", 7},  // no two characters after the id
      {"SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0F13\\0000", "Trackpoint pointer", 5},
      {"", "Track ball", 4},
      {"", "Trackball", 4},  // "ball" comes first
      {"", "Glidepoint pad", 6},
      {"", "TouchScreen", 8},
      {"", "Optical Mouse", 9},
      {"", "Standard PS/2 Port Mouse", 3},
      {nullptr, nullptr, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MouseTypeFromNames(c.enum_key, c.description), c.type) << (c.description ? c.description : "null");
}

}  // namespace
