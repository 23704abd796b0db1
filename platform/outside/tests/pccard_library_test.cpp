// The PC Card library and the slot library over the machine's PC Card
// sockets: every export against the description, the size word's bound, and
// a slot powered off as a later caller and the machine log see it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol.h"
#include "test_machine.h"
#include "vrnci.h"
#include "vrnpccrd.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Loads the PC Card library and the slot library into the test process and calls their exports
// against a machine, usually one with a card in socket 0 and socket 1 empty. Each test builds a
// TestMachine first and then a Libraries object, which copies the two files from the test binary's
// folder into the machine's system folder and loads them by name. The same order releases the
// libraries while the machine still exists. Tests alter a card through Change or SetPower and read
// the outcome back through the exports, the machine log or a hardware dump.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// With all 80 bytes taken by characters there is no place for a terminating zero. On nt4 the whole
// text comes back; on windows98 the last test expects 79 characters of it.
const std::string kProduct(80, 'P');  // fills its 80-byte buffer

Options Portable(const std::string& personality = "nt4") {
  Options options;
  options.personality = personality;
  // The first socket leaves out slot and width, and the tests rely on what it then reports: slot 1
  // and width 5. The second sets 5 and 4, so an answer taken from the wrong socket shows up. It
  // has no card entry, which makes it the empty one.
  options.overrides = "pccard:\n"
                      "  - location: Left side, upper socket\n"
                      "    card: {manufacturer: Varnel, product: " + kProduct + ", serial: SN-1, asset_tag: AT-1,\n"
                      "           socket_type: 2, device_data: \"Modem, CardBus\", thermal: 3}\n"
                      "  - {location: \"Left side, lower socket\", slot: 5, width: 4}\n";
  return options;
}

// The two libraries installed on the machine and loaded in this process.
class Libraries {
 public:
  // `nt` has to match the machine's personality, since it picks the system folder. The copies must
  // be in place before LoadLibraryA, which gets bare file names and depends on the search order to
  // find them.
  explicit Libraries(const TestMachine& machine, bool nt = false) {
    std::string folder = machine.dir() + (nt ? "/C/WINNT/system32" : "/C/WINDOWS/SYSTEM");
    std::filesystem::create_directories(folder);
    for (const char* name : {kPcCardLibraryName, kSlotLibraryName})
      std::filesystem::copy_file(BuildBin() + "/" + name, folder + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    pccard_ = LoadLibraryA(kPcCardLibraryName);
    slots_ = LoadLibraryA(kSlotLibraryName);
  }
  ~Libraries() {
    if (pccard_) FreeLibrary(pccard_);
    if (slots_) FreeLibrary(slots_);
  }
  // A failed load leaves a null handle and reports nothing, so a test asserts this first: the
  // methods below call what GetProcAddress returns without looking at it.
  bool Loaded() const { return pccard_ != nullptr && slots_ != nullptr; }

  // The exports fetched here share one signature (socket, buffer, pointer to the size word), which
  // is what lets the tables below drive them by name.
  PFNPCCARDINFO Info(const char* name) const {
    return reinterpret_cast<PFNPCCARDINFO>(reinterpret_cast<void*>(GetProcAddress(pccard_, name)));
  }
  DWORD SetPower(BYTE socket, DWORD state) const {
    auto set = reinterpret_cast<PFNPCCARDSETPOWERSTATE>(
        reinterpret_cast<void*>(GetProcAddress(pccard_, kPcCardSetPowerState)));
    return set(socket, state);
  }
  // The socket is a DWORD here but a BYTE in the PC Card exports, so a number such as 0x100
  // reaches the slot library uncut.
  DWORD SlotIndex(DWORD socket) const {
    auto get = reinterpret_cast<PFNCIGETSYSTEMSLOTINDEX>(
        reinterpret_cast<void*>(GetProcAddress(slots_, kCiGetSystemSlotIndex)));
    return get(socket);
  }
  // The block starts zeroed, so a nonzero `served` shows that the library wrote it. Look at `code`
  // as well as the block: an empty socket fills the block and still answers kPcCardEmpty.
  PcCardSlotInfo Slot(BYTE socket, DWORD* code) const {
    PcCardSlotInfo block{};
    DWORD size = sizeof block;
    *code = Info(kPcCardGetSlotInfo)(socket, &block, &size);
    return block;
  }

 private:
  HMODULE pccard_ = nullptr;
  HMODULE slots_ = nullptr;
};

// ASSERT_EQ returns from the function it stands in, which must be void. A refused change therefore
// marks the test as failed, but the calling test runs on.
void Change(TestMachine& machine, const std::string& device, const std::string& key, const std::string& value) {
  ASSERT_EQ(machine.ChangeDevice(device, key, value), "");
}

// Reads the file afresh at each call, so call it after the action whose line is sought. A log that
// cannot be opened gives an empty string.
std::string MachineLog(const TestMachine& machine) {
  std::ifstream in(machine.dir() + "/machine.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PcCardLibrary, EachExportAnswersTheSocketsAsDescribed) {
  TestMachine machine(Portable());
  Libraries libraries(machine, true);
  ASSERT_TRUE(libraries.Loaded());
  // Socket 0 holds a card, socket 1 is empty, and 2 and 255 do not exist. The card's texts go with
  // the card, but the location belongs to the socket and is still answered with kPcCardOk when it
  // is empty. Device data starts with one byte, the configured socket type 2, and the text follows
  // it.
  struct Row {
    const char* name;
    BYTE socket;
    DWORD code;
    std::string text;
  } rows[] = {
      {kPcCardGetDeviceInfo, 0, kPcCardOk, "Varnel"},
      {kPcCardGetProductInfo, 0, kPcCardOk, kProduct},
      {kPcCardGetSerialNumInfo, 0, kPcCardOk, "SN-1"},
      {kPcCardGetAssetTagInfo, 0, kPcCardOk, "AT-1"},
      {kPcCardGetPhysLocation, 0, kPcCardOk, "Left side, upper socket"},
      {kPcCardGetDeviceData, 0, kPcCardOk, "\x02Modem, CardBus"},
      {kPcCardGetDeviceInfo, 1, kPcCardEmpty, ""},
      {kPcCardGetProductInfo, 1, kPcCardEmpty, ""},
      {kPcCardGetDeviceData, 1, kPcCardEmpty, ""},
      {kPcCardGetPhysLocation, 1, kPcCardOk, "Left side, lower socket"},
      {kPcCardGetDeviceInfo, 2, kPcCardNotServed, ""},
      {kPcCardGetPhysLocation, 255, kPcCardNotServed, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " socket " + std::to_string(row.socket));
    // The size of 257 stays below the 300 zeroed bytes, so the answer ends in a zero even where
    // the library writes none.
    char buffer[300] = {};
    DWORD size = 257;
    EXPECT_EQ(libraries.Info(row.name)(row.socket, buffer, &size), row.code);
    EXPECT_EQ(std::string(buffer), row.text);
    EXPECT_EQ(size, 257u) << "the size word is not written";
  }

  DWORD code = 0;
  PcCardSlotInfo card = libraries.Slot(0, &code);
  EXPECT_EQ(code, kPcCardOk);
  EXPECT_EQ(card.socket, 0);
  EXPECT_EQ(card.card_present, 1);
  EXPECT_EQ(card.power, kPcCardPowerOn);
  EXPECT_EQ(card.system_slot, 1);
  EXPECT_EQ(card.slot_word, 5);
  EXPECT_NE(card.served, 0);
  EXPECT_EQ(card.thermal, kPcCardThermalWarning);
  PcCardSlotInfo empty = libraries.Slot(1, &code);
  EXPECT_EQ(code, kPcCardEmpty) << "an empty socket";
  EXPECT_EQ(empty.system_slot, 5);
  EXPECT_EQ(empty.slot_word, 4);
  EXPECT_NE(empty.served, 0) << "the block is still written";
  EXPECT_EQ(empty.card_present, 0);
  libraries.Slot(4, &code);
  EXPECT_EQ(code, kPcCardNotServed) << "past the sockets";

  EXPECT_EQ(libraries.SlotIndex(0), 1u);
  EXPECT_EQ(libraries.SlotIndex(1), 5u);
  EXPECT_EQ(libraries.SlotIndex(2), 0u) << "no such socket";
  // Cut to a byte, 0x100 would be socket 0 and answer 1; the 0 expected here shows that the whole
  // number counts.
  EXPECT_EQ(libraries.SlotIndex(0x100), 0u);
}

TEST(PcCardLibrary, TheSizeWordBoundsEveryWrite) {
  TestMachine machine(Portable());
  Libraries libraries(machine, true);
  ASSERT_TRUE(libraries.Loaded());
  // The serial number row passes its length of 5 because a string made from the literal alone
  // would stop before the zero that the call writes as its fifth byte.
  struct Row {
    const char* what;
    const char* name;
    DWORD size;
    DWORD code;
    std::string written;  // the bytes the call may write; the rest stays 0xCC
  } rows[] = {
      {"a text that fills the buffer", kPcCardGetProductInfo, 80, kPcCardOk, kProduct},
      {"a short buffer cuts the text", kPcCardGetDeviceInfo, 3, kPcCardOk, "Var"},
      {"room for the zero", kPcCardGetSerialNumInfo, 5, kPcCardOk, std::string("SN-1\0", 5)},
      {"the type byte alone", kPcCardGetDeviceData, 1, kPcCardOk, "\x02"},
      {"type and part of the text", kPcCardGetDeviceData, 4, kPcCardOk, "\x02Mod"},
      {"a slot block too small", kPcCardGetSlotInfo, 13, kPcCardBadRequest, ""},
      {"no room at all", kPcCardGetPhysLocation, 0, kPcCardBadRequest, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unsigned char buffer[300];
    // A fill of 0xCC makes a stray zero as visible as stray text. With size 3, "Varnel" gives
    // "Var" and buffer[3] must still be 0xCC, so a cut text gets no terminating zero. In the
    // refused rows `written` is empty, and the check falls on buffer[0].
    std::memset(buffer, 0xCC, sizeof buffer);
    DWORD size = row.size;
    EXPECT_EQ(libraries.Info(row.name)(0, buffer, &size), row.code);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), row.written.size()), row.written);
    EXPECT_EQ(buffer[row.written.size()], 0xCC) << "nothing past the size";
  }
  char buffer[16];
  DWORD size = sizeof buffer;
  // Both pointers are required; a missing one gets the same code as a size that is too small.
  EXPECT_EQ(libraries.Info(kPcCardGetDeviceInfo)(0, buffer, nullptr), kPcCardBadRequest);
  EXPECT_EQ(libraries.Info(kPcCardGetDeviceInfo)(0, nullptr, &size), kPcCardBadRequest);
}

// The alert dialog powers off the slot of a critical card: a later caller
// and the machine log see which socket it was. (Windows NT: the library's
// own device; Windows 9x: below.)
TEST(PcCardLibrary, APowerOffShowsInTheSlotBlockAndTheMachineLog) {
  TestMachine machine(Portable());
  Libraries libraries(machine, true);
  ASSERT_TRUE(libraries.Loaded());
  EXPECT_EQ(libraries.SetPower(0, kPcCardPowerOff), kPcCardOk);
  DWORD code = 0;
  PcCardSlotInfo block = libraries.Slot(0, &code);
  EXPECT_EQ(code, kPcCardOk) << "the card is still in its socket";
  EXPECT_EQ(block.power, kPcCardPowerOff);
  EXPECT_NE(MachineLog(machine).find("PC Card socket 0 powered off by the PC Card library"), std::string::npos)
      << MachineLog(machine);
  proto::DumpHardware dump{proto::DumpKind::PcCard, 0, 0, 0};
  std::string text;
  ASSERT_EQ(machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", text, &dump, sizeof dump), 0u);
  EXPECT_NE(text.find("pccard0: slot 1, width 5, location \"Left side, upper socket\", card \"Varnel\""),
            std::string::npos)
      << text;
  // The text searched for spans the line break, so it also checks that socket 1 follows socket 0
  // directly in the dump.
  EXPECT_NE(text.find("powered off, thermal 3\npccard1: slot 5, width 4, location \"Left side, lower socket\", empty\n"),
            std::string::npos)
      << text;

  // Power comes back through the machine's configuration and not through the library, so the next
  // block must show the socket's present state, not the one SetPower last asked for.
  Change(machine, "pccard0", "powered", "true");
  EXPECT_EQ(libraries.Slot(0, &code).power, kPcCardPowerOn);
  EXPECT_EQ(libraries.SetPower(1, kPcCardPowerOff), kPcCardEmpty) << "no card in socket 1";
  EXPECT_EQ(libraries.SetPower(2, kPcCardPowerOff), kPcCardNotServed);
  EXPECT_EQ(libraries.SetPower(0, 7), kPcCardBadRequest);
  // A refused request leaves no power line in the log; socket 1 was refused as empty just above.
  EXPECT_EQ(MachineLog(machine).find("socket 1 powered"), std::string::npos);
}

TEST(PcCardLibrary, AChangeOfTheCardShowsAtTheNextCall) {
  TestMachine machine(Portable("nt4"));
  Libraries libraries(machine, true);
  ASSERT_TRUE(libraries.Loaded());
  DWORD code = 0;
  // The libraries stay loaded throughout, so each change has to show without a reload. Thermal
  // goes from the configured 3, a warning, to 4, critical.
  Change(machine, "pccard0", "thermal", "4");
  EXPECT_EQ(libraries.Slot(0, &code).thermal, kPcCardThermalCritical);
  Change(machine, "pccard0", "present", "false");
  libraries.Slot(0, &code);
  EXPECT_EQ(code, kPcCardEmpty);
  Change(machine, "pccard1", "present", "true");
  Change(machine, "pccard1", "manufacturer", "Lumora");
  char text[256] = {};
  // One byte less than the zeroed buffer keeps a final zero for EXPECT_STREQ.
  DWORD size = 255;
  EXPECT_EQ(libraries.Info(kPcCardGetDeviceInfo)(1, text, &size), kPcCardOk);
  EXPECT_STREQ(text, "Lumora");
}

TEST(PcCardLibrary, AMachineWithoutSocketsServesNone) {
  Options options;
  options.description = "desktop.yaml";
  TestMachine machine(options);
  Libraries libraries(machine);
  ASSERT_TRUE(libraries.Loaded());
  DWORD code = 0;
  // Without sockets even number 0 is past the end. The PC Card exports say so with
  // kPcCardNotServed; the slot index has no separate code and answers 0.
  libraries.Slot(0, &code);
  EXPECT_EQ(code, kPcCardNotServed);
  EXPECT_EQ(libraries.SetPower(0, kPcCardPowerOff), kPcCardNotServed);
  EXPECT_EQ(libraries.SlotIndex(0), 0u);
}

// On Windows 9x the card's texts are the PC Card driver's and slot power
// goes through it, in the driver's numbers (3 off, 2 on); the slot block
// still comes from the socket.
TEST(PcCardLibrary, OnWindows9xTheDriverGivesTheTextsAndTheSlotPower) {
  // Checked at compile time: a state that is neither on nor off maps to 0.
  static_assert(DriverPowerState(kPcCardPowerOff) == 3 && DriverPowerState(kPcCardPowerOn) == 2);
  static_assert(DriverPowerState(7) == 0);
  TestMachine machine(Portable("windows98"));
  const std::string windows = machine.dir() + "/C/WINDOWS";
  // The driver file and its device line in SYSTEM.INI are put in place before the libraries are
  // loaded, so the driver is configured by the time they are asked for a text.
  std::filesystem::create_directories(windows + "/SYSTEM");
  std::filesystem::create_symlink(GRAVELUN_FILE, windows + "/SYSTEM/GRAVELUN.VXD");
  std::ofstream(windows + "/SYSTEM.INI") << "[386Enh]\r\ndevice=GRAVELUN.VXD\r\n";
  Libraries libraries(machine);
  ASSERT_TRUE(libraries.Loaded());
  auto text = [&](const char* name, BYTE socket, DWORD* code) {
    char buffer[300] = {};
    // A size of 80 would admit the whole product text, so the 79 characters expected below are the
    // driver's limit and not the caller's.
    DWORD size = 80;
    *code = libraries.Info(name)(socket, buffer, &size);
    return std::string(buffer);
  };
  DWORD code = 0;
  EXPECT_EQ(text(kPcCardGetDeviceInfo, 0, &code), "Varnel Device") << "a CardBus card named from its node";
  EXPECT_EQ(code, kPcCardOk);
  EXPECT_EQ(text(kPcCardGetProductInfo, 0, &code), kProduct.substr(0, 79)) << "the driver keeps 79 characters";
  EXPECT_EQ(text(kPcCardGetSerialNumInfo, 0, &code), "") << "the driver reads no serial number";
  EXPECT_EQ(code, kPcCardOk);
  EXPECT_EQ(text(kPcCardGetPhysLocation, 0, &code), "Left side, upper socket");
  text(kPcCardGetDeviceInfo, 1, &code);
  EXPECT_EQ(code, kPcCardEmpty);

  EXPECT_EQ(libraries.SetPower(0, kPcCardPowerOff), kPcCardOk);
  EXPECT_NE(MachineLog(machine).find("PC Card socket 0 powered off by the configuration manager"), std::string::npos)
      << MachineLog(machine);
  EXPECT_EQ(libraries.Slot(0, &code).power, kPcCardPowerOff);
  EXPECT_EQ(code, kPcCardOk) << "the card is still in its socket";
  text(kPcCardGetDeviceInfo, 0, &code);
  EXPECT_EQ(code, kPcCardEmpty) << "the driver dropped it";
  // The driver no longer has the card, so a second power-off finds none. Powering on is still
  // accepted for the same socket and brings the card's text back.
  EXPECT_EQ(libraries.SetPower(0, kPcCardPowerOff), kPcCardEmpty) << "off already";
  EXPECT_EQ(libraries.SetPower(0, kPcCardPowerOn), kPcCardOk);
  EXPECT_EQ(libraries.Slot(0, &code).power, kPcCardPowerOn);
  EXPECT_EQ(text(kPcCardGetDeviceInfo, 0, &code), "Varnel Device");
  EXPECT_EQ(libraries.SetPower(1, kPcCardPowerOff), kPcCardEmpty);
  EXPECT_EQ(libraries.SetPower(2, kPcCardPowerOff), kPcCardNotServed);
  EXPECT_EQ(libraries.SetPower(0, 7), kPcCardBadRequest);
}

}  // namespace
