// The PC Card driver on a Windows 98 machine: its versions and refusals, the
// information block built from each card's tuples or its device node, a
// card taken out and put back with `machine change` as its Card Services
// callbacks hear it, and slot power through the configuration manager.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "gravelun_protocol.h"
#include "protocol.h"
#include "test_machine.h"

namespace {

using namespace gravelun;
using testing_machine::TestMachine;

// A modem with the maker's code and two functions, a CardBus network card.
constexpr char kCards[] = R"(pccard:
  - location: Left side, upper socket
    card: {manufacturer: VARNEL, product: "56K Fax Modem", info: "V.90", manfid: 0x0138, funcid: [2, 6],
           class: Modem, socket_type: 1}
  - location: Left side, lower socket
    card: {manufacturer: Halbrecht, product: "Fast Ethernet CardBus", class: Net, socket_type: 2}
)";

// One machine with the given cards and an open handle to the driver. Tests send requests through
// Call and its wrappers, alter the hardware with Change, and read the driver's debug lines back
// from the machine's log.
class Gravelun {
 public:
  explicit Gravelun(const std::string& cards) {
    testing_machine::Options options;
    options.personality = "windows98";
    options.virtual_clock = true;
    options.overrides = cards;
    machine = std::make_unique<TestMachine>(options);
    const std::string windows = machine->dir() + "/C/WINDOWS";
    // The driver file and the SYSTEM.INI line that loads it have to be in place before CreateFileA
    // opens the device.
    std::filesystem::create_directories(windows + "/SYSTEM");
    std::filesystem::create_symlink(GRAVELUN_FILE, windows + "/SYSTEM/GRAVELUN.VXD");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(windows + "/SYSTEM.INI") << "[386Enh]\r\ndevice=GRAVELUN.VXD\r\n";
    // A failed open isn't reported here; the handle stays INVALID_HANDLE_VALUE, and
    // VersionsAndRefusals asserts on it.
    driver = CreateFileA(kDevicePath, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // The handle is closed in the body, while the machine still exists; members are destroyed after
  // it.
  ~Gravelun() {
    if (driver != INVALID_HANDLE_VALUE) CloseHandle(driver);
  }

  // The driver's result (0 when DeviceIoControl succeeded).
  DWORD Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    // DeviceIoControl needs somewhere to put the count when no OVERLAPPED is given, even though
    // the tests don't look at it.
    DWORD bytes = 0;
    if (DeviceIoControl(driver, code, const_cast<void*>(in), in_size, out, out_size, &bytes, nullptr)) return 0;
    return GetLastError();
  }
  PcCardInfoBlock Info() {
    PcCardInfoBlock block;
    // The fill makes bytes that the driver failed to write stand out: an unwritten field would
    // read as 0xEE and not as a plausible zero.
    std::memset(&block, 0xEE, sizeof block);
    EXPECT_EQ(Call(GRAVELUNVXD_GET_PCCARD_INFO, nullptr, 0, &block, sizeof block), 0u);
    return block;
  }
  DWORD Power(std::uint8_t socket, std::uint8_t state) {
    SlotPowerRequest request{socket, state};
    return Call(GRAVELUNVXD_SET_SLOT_POWER, &request, sizeof request, nullptr, 0);
  }
  void Change(const std::string& device, const std::string& key, const std::string& value) {
    std::string text;
    // The message is three texts, each ended by a zero. Adding the character '\0' keeps the zeros
    // inside the string, where a literal "\0" would add nothing. A failed assertion leaves this
    // function, not the test that called it.
    ASSERT_EQ(machine->Tool(static_cast<int>(proto::Code::ChangeDevice), device + '\0' + key + '\0' + value + '\0', text),
              0u)
        << text;
  }
  std::string Log() const {
    std::ifstream in(machine->dir() + "/machine.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The log once it holds `line`: Card Services' events reach the driver
  // on a thread of their own, after the change or registration that made
  // them.
  std::string WaitForLog(const std::string& line, std::size_t from = 0) const {
    // Looks up to 100 times with 100 ms between tries. The log is returned even if the line never
    // came, so the caller has to search it again. from skips lines that were there earlier.
    std::string log = Log();
    for (int i = 0; i < 100 && log.find(line, from) == std::string::npos; ++i) {
      Sleep(100);
      log = Log();
    }
    return log;
  }

  std::unique_ptr<TestMachine> machine;
  HANDLE driver = INVALID_HANDLE_VALUE;
};

// Reads no further than the field's width, so a field without its final zero can't run into the
// next one.
std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

TEST(GravelunRequests, VersionsAndRefusals) {
  Gravelun g{kCards};
  ASSERT_NE(g.driver, INVALID_HANDLE_VALUE);
  std::uint16_t version = 0;
  EXPECT_EQ(g.Call(GRAVELUNVXD_GET_VERSION, nullptr, 0, &version, sizeof version), 0u);
  EXPECT_EQ(version, 0x0095);
  std::uint32_t cs = 0;
  EXPECT_EQ(g.Call(GRAVELUNVXD_GET_CS_VERSION, nullptr, 0, &cs, sizeof cs), 0u);
  // Revision 0x0100 in the high half, level 0x0210 in the low half.
  EXPECT_EQ(cs, 0x01000210u) << "revision 1.00, level 2.10";

  // The buffer sizes sit just below what each request needs: 1 of 2 bytes, 3 of 4, the block less
  // one, and 1 of the 2 bytes of a power request. Socket 2 is inside the four records but beyond
  // the two sockets counted, and socket 4 is beyond both.
  struct Case {
    const char* what;
    DWORD code;
    DWORD in_size, out_size;
    std::uint8_t socket, state;
    DWORD result;
  } const cases[] = {
      {"version output short", GRAVELUNVXD_GET_VERSION, 0, 1, 0, 0, kResultBadBuffer},
      {"Card Services version output short", GRAVELUNVXD_GET_CS_VERSION, 0, 3, 0, 0, kResultBadBuffer},
      {"block output short", GRAVELUNVXD_GET_PCCARD_INFO, 0, sizeof(PcCardInfoBlock) - 1, 0, 0, kResultBadBuffer},
      {"power input short", GRAVELUNVXD_SET_SLOT_POWER, 1, 0, 0, kPowerOff, kResultBadBuffer},
      {"power state 5", GRAVELUNVXD_SET_SLOT_POWER, 2, 0, 0, 5, kResultBadState},
      {"socket 2 of two", GRAVELUNVXD_SET_SLOT_POWER, 2, 0, 2, kPowerOff, kResultBadSocket},
      {"socket 4 of two", GRAVELUNVXD_SET_SLOT_POWER, 2, 0, 4, kPowerOn, kResultBadSocket},
      {"a card already on", GRAVELUNVXD_SET_SLOT_POWER, 2, 0, 0, kPowerOn, kResultDone},
      {"unknown code", 9, 0, 0, 0, 0, kResultDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two bytes are laid out as a SlotPowerRequest, socket first. A size of 0 passes a null
    // pointer instead of the array.
    std::uint8_t in[2] = {c.socket, c.state};
    std::uint8_t out[sizeof(PcCardInfoBlock)];
    EXPECT_EQ(g.Call(c.code, c.in_size ? in : nullptr, c.in_size, c.out_size ? out : nullptr, c.out_size), c.result);
  }
}

// Both cards as their tuples and their nodes give them; the other two
// records empty.
TEST(GravelunBlock, TheCardsOfTheTwoSockets) {
  Gravelun g{kCards};
  const PcCardInfoBlock b = g.Info();
  EXPECT_EQ(b.sockets, 2);
  const std::uint32_t present[4] = {1, 1, 0, 0};
  // 2 is a socket with a card and 3 one without.
  const std::uint8_t state[4] = {2, 2, 3, 3};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(b.present[s], present[s]) << s;
    EXPECT_EQ(b.state[s], state[s]) << s;
  }
  const PcCardSocketInfo& modem = b.socket[0];
  // "VARNEL" and the table's name for 0x0138 begin with the same letter, so the table's fuller
  // name is used; funcid 2 and 6 give the two functions.
  EXPECT_EQ(Text(modem.card_name, 80), "Varnel Computer Corp. - Serial Port/Modem and Network Adapter Device");
  EXPECT_EQ(Text(modem.product, 80), "56K Fax Modem, V.90");
  EXPECT_EQ(modem.function, 0x02);
  EXPECT_EQ(Text(modem.path, 256), "HKEY_LOCAL_MACHINE\\ENUM\\PCMCIA\\VARNEL-56K_FAX_MODEM\\1");
  const PcCardSocketInfo& net = b.socket[1];
  // The CardBus name ends in the registry class "Net", not in the "Network Adapter" of the
  // function table.
  EXPECT_EQ(Text(net.card_name, 80), "Halbrecht - Net Device");
  EXPECT_EQ(Text(net.product, 80), "Fast Ethernet CardBus");
  EXPECT_EQ(net.function, 0x06);
  EXPECT_EQ(Text(net.path, 256), "HKEY_LOCAL_MACHINE\\ENUM\\PCI\\VEN_0000&DEV_0001\\BUS_03&DEV_00&FUNC_00");
  for (int s = 2; s < 4; ++s) {
    EXPECT_EQ(b.socket[s].function, kNoFunction);
    EXPECT_EQ(Text(b.socket[s].card_name, 80), "");
    EXPECT_EQ(Text(b.socket[s].path, 256), "");
  }
  // Logged when Card Services asks for the client information, and waited for because that happens
  // on another thread.
  const std::string info =
      "Card Services: client 0100: length 0 of 20, attributes 001Ch, revision 0095h, level 0210h, date 24D2h";
  EXPECT_NE(g.WaitForLog(info).find(info), std::string::npos) << g.Log();
}

// The texts of one 16-bit card in socket 0, from the rules for its tuples.
TEST(GravelunTexts, NamesFromTheTuples) {
  // With ", Extra" added the text has 85 characters. The field keeps 79 of them: the 78 letters
  // and the comma.
  const std::string long_product(78, 'P');
  // The rows with cis give the raw tuple bytes. In one, a VERS_1 tuple claims 0x40 bytes with four
  // following, and the card is present but has no texts. In the other, FUNCID 6 and a VERS_1 with
  // "A" and "B" are read although no end tuple closes the list.
  struct Case {
    const char* what;
    std::string card;
    const char* name;
    std::string product;
    std::uint8_t function;
  } const cases[] = {
      {"the maker's code and VERS_1 agree", "{manufacturer: VARNEL, product: Modem, manfid: 0x0138, funcid: [2]}",
       "Varnel Computer Corp. - Serial Port/Modem Device", "Modem", 2},
      {"IBM whatever VERS_1 says", "{manufacturer: Halbrecht, product: Disk, manfid: 0x00A4, funcid: [4]}",
       "IBM - Fixed Disk Device", "Disk", 4},
      {"first letters differ: VERS_1", "{manufacturer: Halbrecht, product: LAN, manfid: 0x0101, funcid: [6]}",
       "Halbrecht - Network Adapter Device", "LAN", 6},
      {"only the table name", "{manufacturer: '', product: LAN, manfid: 0x0101, funcid: [6]}",
       "Network Adapter Device", "LAN", 6},
      {"blanks trimmed, unknown code", "{manufacturer: '  Halbrecht ', product: ' X ', info: '  ', funcid: [0x0C]}",
       "Halbrecht - Unknown Device", "X", 0x0C},
      {"no FUNCID: the node's class", "{manufacturer: Halbrecht, product: Fax, class: Modem}",
       "Halbrecht - Serial Port/Modem Device", "Fax", 2},
      {"an Intel hdc is memory", "{manufacturer: Halbrecht, product: Intel Flash, class: hdc}",
       "Halbrecht - Memory Device", "Intel Flash", 1},
      {"no FUNCID and another class", "{manufacturer: Halbrecht, product: Pad, class: Ports}", "Halbrecht Device",
       "Pad", kNoFunction},
      {"product cut to 79", "{manufacturer: H, product: " + long_product + ", info: Extra}", "H Device",
       (long_product + ", Extra").substr(0, 79), kNoFunction},
      {"a VERS_1 that runs past the CIS", "{manufacturer: H, product: P, cis: [0x15, 0x40, 4, 1, 0x41, 0]}", "",
       "", kNoFunction},
      {"no end tuple", "{manufacturer: H, product: P, cis: [0x21, 2, 6, 0, 0x15, 6, 4, 1, 0x41, 0, 0x42, 0]}",
       "A - Network Adapter Device", "B", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each row, so no record or log is carried over from the card before.
    Gravelun g{"pccard:\n  - location: Left side, upper socket\n    card: " + c.card + "\n"};
    const PcCardInfoBlock b = g.Info();
    EXPECT_EQ(b.present[0], 1u);
    EXPECT_EQ(Text(b.socket[0].card_name, 80), c.name);
    EXPECT_EQ(Text(b.socket[0].product, 80), c.product);
    EXPECT_EQ(b.socket[0].function, c.function);
  }
}

// Taken out and put back: the driver's callbacks hear both, and the block
// follows.
TEST(GravelunEvents, ACardTakenOutAndPutBack) {
  Gravelun g{kCards};
  ASSERT_EQ(g.Info().present[0], 1u);
  g.Change("pccard0", "present", "false");
  const std::string removed = "GRAVELUN.VXD: card removed from socket 0";
  // Waiting for the line shows that the callback itself ran; Info alone wouldn't, because it walks
  // the device tree and could find the change without an event.
  EXPECT_NE(g.WaitForLog(removed).find(removed), std::string::npos) << g.Log();
  PcCardInfoBlock b = g.Info();
  EXPECT_EQ(b.present[0], 0u);
  EXPECT_EQ(b.state[0], kStateNoCard);
  EXPECT_EQ(b.socket[0].function, kNoFunction);
  EXPECT_EQ(Text(b.socket[0].card_name, 80), "");
  EXPECT_EQ(Text(b.socket[0].product, 80), "");
  g.Change("pccard0", "present", "true");
  const std::string inserted = "GRAVELUN.VXD: card inserted in socket 0";
  // The search starts at the removal line, so an insertion logged while the machine started isn't
  // taken for this one.
  const std::string after = g.WaitForLog(inserted, g.Log().find(removed));
  EXPECT_NE(after.find(inserted, after.find(removed)), std::string::npos) << after;
  b = g.Info();
  EXPECT_EQ(b.present[0], 1u);
  EXPECT_EQ(Text(b.socket[0].product, 80), "56K Fax Modem, V.90");
  g.Change("pccard", "socket_services", "updated");
  const std::string log = g.WaitForLog("GRAVELUN.VXD: socket services updated, 2 sockets");
  // After the update the CardBus card must still have its texts from its node, with its class in
  // the name.
  EXPECT_EQ(Text(g.Info().socket[1].card_name, 80), "Halbrecht - Net Device");
  EXPECT_NE(log.find("GRAVELUN.VXD: socket services updated, 2 sockets"), std::string::npos) << log;
}

// Off removes the card's node and powers the slot off; on re-enumerates the
// bridge; an empty socket and a lost bridge are refused.
TEST(GravelunPower, OffAndOnThroughTheConfigurationManager) {
  Gravelun g{kCards};
  EXPECT_EQ(g.Power(0, kPowerOff), kResultDone);
  EXPECT_EQ(g.Info().present[0], 0u);
  EXPECT_NE(g.Log().find("PC Card socket 0 powered off by the configuration manager"), std::string::npos) << g.Log();
  EXPECT_EQ(g.Info().present[1], 1u) << "the other slot stays on";
  // The first power-off cleared the record, so the second finds no card.
  EXPECT_EQ(g.Power(0, kPowerOff), kResultNoCard) << "off again";
  // The first bridge is re-enumerated, the card's node returns, and its texts are built again from
  // the tuples.
  EXPECT_EQ(g.Power(0, kPowerOn), kResultDone);
  PcCardInfoBlock b = g.Info();
  EXPECT_EQ(b.present[0], 1u);
  EXPECT_EQ(Text(b.socket[0].product, 80), "56K Fax Modem, V.90");

  EXPECT_EQ(g.Power(1, kPowerOff), kResultDone) << "the CardBus card";
  EXPECT_EQ(g.Info().present[1], 0u);
  g.Change("devnodes", "pci.0.4.1", "removed");  // the second socket's CardBus bridge
  // With that bridge gone the walk finds a single one, so position 1 is past the end of the list
  // and the request fails before any re-enumeration.
  EXPECT_EQ(g.Power(1, kPowerOn), kResultConfigFailed) << "no bridge";
  g.Change("pccard0", "present", "false");
  // No wait for the log is needed: the request brings the records in line with the device tree
  // before it looks for a card.
  EXPECT_EQ(g.Power(0, kPowerOff), kResultNoCard) << "an empty socket";
  // The first bridge is still there and re-enumerates without error, so the answer is that no card
  // was found and not that the configuration failed.
  EXPECT_EQ(g.Power(0, kPowerOn), kResultNoCard) << "no card after power-on";
}

}  // namespace
