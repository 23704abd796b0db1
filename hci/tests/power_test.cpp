// The AC line (class 39), the power-management interface (class 40) and the
// batteries (class 35) on the machines of machines/ and on fixtures that
// change one thing: the APM BIOS's answers, the smart batteries through the
// maker's library, and changes while the library runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "battery.h"
#include "devnode.h"
#include "docking.h"
#include "fixture.h"
#include "kavrim_app.h"
#include "power.h"
#include "probe.h"
#include "protocol.h"
#include "request.h"
#include "request_table.h"
#include "shared_state.h"
#include "started.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Resolves the link to the running executable, so the smart-battery DLL is found beside the test
// binary whatever the working directory is. canonical throws if the link can't be resolved.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// A machine with the main driver and the smart-battery library in place,
// and the library started in this process.
class Power {
 public:
  // The order matters: the drivers, the DLL and SYSTEM.INI go into the machine's directory first
  // and the library starts last, so it finds them from its first moment. Personalities other than
  // nt4 and windows2000 get the 9x layout, WINDOWS/SYSTEM instead of WINNT/system32.
  explicit Power(const Options& options, bool smart_library = true) : machine(options) {
    const bool nt = options.personality == "nt4" || options.personality == "windows2000";
    const std::string system = machine.dir() + (nt ? "/C/WINNT/system32" : "/C/WINDOWS/SYSTEM");
    machine.InstallDriveStack(nt, QUILBRAX_FILE);
    if (smart_library) std::filesystem::copy_file(BuildBin() + "/VRNI2C.DLL", system + "/VRNI2C.DLL");
    // The device-node driver, which names the docking station on 9x.
    if (!nt) {
      std::filesystem::create_symlink(WEXPOD_FILE, system + "/WEXPOD.VXD");
      // The stream is a temporary, so the file is written out and closed at the end of this
      // statement, before the library starts below. Opening it this way replaces any SYSTEM.INI
      // already there.
      std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=WEXPOD.VXD\r\n";
    }
    library.emplace();
  }

  // Sends one request through the library's entry point. The buffer is filled with 0xCC first, so
  // a test can tell bytes the library wrote from bytes it left alone, even when the request fails.
  // The caller must supply at least length bytes, since the fill covers all of them.
  static HciStatus Get(uint32_t cls, uint32_t offset, uint32_t length, void* key, void* out) {
    std::memset(out, 0xCC, length);
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, cls, offset, length, key, out);
  }
  // Folds the value and the failure into one number, so a test needs only one comparison: a line
  // state comes back as it is and a refusal as 100 plus the status. HCI_ERROR_NOT_PRESENT is 10,
  // hence the 110 that the tests expect where there is no APM.
  static uint32_t AcLine() {
    uint8_t line = 0;
    const HciStatus status = Get(HCI_CLASS_AC_LINE, 0, 1, nullptr, &line);
    return status == HCI_SUCCESS ? line : 100 + status;
  }
  static HciStatus Battery(uint32_t n, HciBatteryInfo& r) { return Get(HCI_CLASS_BATTERY, 0, sizeof r, &n, &r); }
  // Asks for the single condition byte at offset 143 rather than the whole record, and folds a
  // refusal in as AcLine does: 2 is a condition, 110 means that there is no such battery.
  static uint32_t Condition(uint32_t n) {
    uint8_t condition = 0;
    const HciStatus status = Get(HCI_CLASS_BATTERY, 143, 1, &n, &condition);
    return status == HCI_SUCCESS ? condition : 100 + status;
  }

  // ASSERT_EQ leaves only this function when it fails. The calling test is marked as failed but
  // runs on, so later failures in it may merely follow from a change that did not take place. An
  // empty string from ChangeDevice means success.
  void Change(const std::string& device, const std::string& key, const std::string& value) {
    ASSERT_EQ(machine.ChangeDevice(device, key, value), "");
  }

  TestMachine machine;
  // Optional, so that the start can wait until the constructor's body has placed the files; a
  // plain member would be built before that body runs. Declared after machine, so it is destroyed
  // first and the library stops while its machine still exists.
  std::optional<Started> library;
};

// Stops at the terminator or at the field's width, whichever comes first, because a text that
// fills its field has no terminator and a plain string read would run on into the next field.
std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// The days from 1 January 1980, as the smart battery's date word counts them.
unsigned DaysFrom1980(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Subtracting calendar days takes care of the leap years. For 12 April 1999 there are 19 * 365 +
  // 5 = 6940 days up to 1 January 1999 and 101 more after it, which makes 7041, or 0x1B81.
  return static_cast<unsigned>(
      (sys_days{year{y} / month{m} / day{d}} - sys_days{year{1980} / January / 1}).count());
}

// ---- the APM answers --------------------------------------------------------------

TEST(ApmMapping, AcLineAndInterface) {
  // The inputs are the BIOS's line states: 0 off line, 1 on line, 2 on backup power and 0xFF
  // unknown. 0x03 stands for values outside that set, which map to 1 and so stay distinct from the
  // BIOS's own unknown, which maps to 2.
  const struct {
    uint8_t bh, line;
  } lines[] = {{0x00, 3}, {0x01, 4}, {0x02, 5}, {0xFF, 2}, {0x03, 1}};
  for (const auto& c : lines) EXPECT_EQ(APM::MapAcLine(c.bh), c.line) << +c.bh;
  // A known APM version decides before ACPI does: 0x101 gives 3 even with ACPI present. Only when
  // the version is not recognised does the flag count, giving 5 with ACPI and 2 without.
  const struct {
    uint16_t version;
    bool acpi;
    uint8_t kind;
  } kinds[] = {{0x100, false, 3}, {0x101, true, 3}, {0x102, false, 4}, {0x103, false, 2}, {0x000, true, 5}};
  for (const auto& c : kinds) EXPECT_EQ(APM::MapInterface(c.version, c.acpi), c.kind) << c.version;
}

struct MachineCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits
  // only, as googletest requires.
  const char* name;
  const char* description;
  const char* personality;
  uint32_t ac_line;         // 100 + status when refused
  uint32_t first_battery;   // class 35 at 143 for battery 0
};

class PowerOf : public ::testing::TestWithParam<MachineCase> {};

INSTANTIATE_TEST_SUITE_P(Machines, PowerOf,
                         ::testing::Values(MachineCase{"portable98", "default.yaml", "windows98", 4, 2},
                                           MachineCase{"portableNt", "nt.yaml", "nt4", 4, 2},
                                           MachineCase{"desktop", "desktop.yaml", "windows98", 110, 110}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each machine file as described: the portables on the line with APM 1.2
// and one battery; the desktop with neither.
TEST_P(PowerOf, TheClassesReadTheDescription) {
  Power m(Machine(GetParam().description, GetParam().personality));
  EXPECT_EQ(m.AcLine(), GetParam().ac_line);
  HciPowerManagementInfo p;
  const HciStatus status = m.Get(HCI_CLASS_POWER_MANAGEMENT, 0, sizeof p, nullptr, &p);
  // An expected value of 100 or more stands for a refused AC line. Both classes rest on the same
  // APM answers, so class 40 must then be refused too.
  if (GetParam().ac_line >= 100) {
    EXPECT_EQ(status, HCI_ERROR_NOT_PRESENT);
  } else {
    ASSERT_EQ(status, HCI_SUCCESS);
    // The first seven bytes of the record in order, beginning with the interface kind, where 4 is
    // APM 1.2. Comparing them as one block also checks that there is no padding between them.
    const uint8_t expected[7] = {4, 3, 4, 3, 4, 3, 3};
    EXPECT_EQ(std::memcmp(&p, expected, 7), 0);
    // The reserved words follow the seven bytes directly and so lie unaligned. The braces copy the
    // value into a temporary, which the macro can take by reference where it could not safely bind
    // to the field itself.
    EXPECT_EQ(uint32_t{p.reserved1}, 0xFFFFFFFFu);
    EXPECT_EQ(uint32_t{p.reserved3}, 0xFFFFFFFFu);
  }
  EXPECT_EQ(m.Condition(0), GetParam().first_battery);
  EXPECT_EQ(m.Condition(1), 110u) << "one battery at most";
}

// ---- the smart batteries ----------------------------------------------------------

TEST(SmartBattery, TheDefaultPortablesBatteryWholeRecord) {
  Power m(Machine("default.yaml", "windows98"));
  HciBatteryInfo r;
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  EXPECT_EQ(Text(r.location, 20), "Primary Bay");
  EXPECT_EQ(Text(r.name, 20), "Varnel");
  EXPECT_EQ(int{r.manufactured.year}, 1999);
  EXPECT_EQ(+r.manufactured.month, 4);
  EXPECT_EQ(+r.manufactured.day, 12);
  EXPECT_EQ(+r.manufactured.hour, 0);
  const unsigned days = DaysFrom1980(1999, 4, 12);
  char serial[32];
  // The serial text joins the battery's serial number, the date word with its low byte first, and
  // four zeros. The 7041 days of 12 April 1999 are 0x1B81, so the text expected is E127811B0000.
  std::snprintf(serial, sizeof serial, "E127%02X%02X0000", days & 0xFF, days >> 8);
  EXPECT_EQ(Text(r.serial, 16), serial);
  EXPECT_EQ(Text(r.manufacturer, 20), "High Capacity Smart") << "cut to the field";
  EXPECT_EQ(+r.chemistry, 6);
  EXPECT_EQ(uint32_t{r.design_capacity}, 47u);
  // All ones, not a measured value: read by way of the maker's library, the record carries no
  // voltage. The system's battery interfaces do give one, as the Windows 2000 test below shows.
  EXPECT_EQ(uint32_t{r.voltage}, 0xFFFFFFFFu);
  EXPECT_EQ(Text(r.text, 10), "00");
  // The battery counts in 64ths of a watt-hour and the record holds whole watt-hours, cut and not
  // rounded: 2886 / 64 = 45.09 gives 45, and 2572 / 64 = 40.19 gives 40.
  EXPECT_EQ(uint32_t{r.full_capacity}, 45u);
  EXPECT_EQ(uint32_t{r.remaining_capacity}, 40u);
  EXPECT_EQ(uint32_t{r.zero1}, 0u);
  EXPECT_EQ(+r.charge_state, kChargeCharging);
  EXPECT_EQ(uint32_t{r.run_time}, 0u) << "on the line the BIOS knows no run time";
  // (2886 - 2572) / 64 Wh * 60 / (868 mA * 14400 mV)
  EXPECT_EQ(uint32_t{r.time_to_full}, 23u);
  EXPECT_EQ(Text(r.asset_tag, 16), "LUM-004711-B");
  EXPECT_EQ(+r.condition, kBatteryGood);
  EXPECT_EQ(+r.condition2, kBatteryGood);
  EXPECT_EQ(+r.zero3, 0);
  EXPECT_EQ(+r.zero4, 0);
}

// The battery's state as `machine change` sets it shows at the next read.
TEST(SmartBattery, ChangesShowAtTheNextRead) {
  Power m(Machine("default.yaml", "windows98"));
  ASSERT_EQ(m.Condition(0), 2u);
  // The rows run in order on one machine, so each fault is cleared by its "false" row before the
  // next is set. The two condition fields use different scales: a failed battery is 5 in the first
  // and 4 in the second, a charge fault 4 and 3, while a good one is 2 in both.
  const struct {
    const char* key;
    const char* value;
    uint32_t condition;
    uint8_t condition2;
  } cases[] = {{"failed", "true", 5, 4}, {"failed", "false", 2, 2}, {"charge_fault", "true", 4, 3},
               {"charge_fault", "false", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    m.Change("battery0", c.key, c.value);
    HciBatteryInfo r;
    ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
    EXPECT_EQ(r.condition, c.condition);
    EXPECT_EQ(r.condition2, c.condition2);
  }
  m.Change("battery0", "present", "false");
  EXPECT_EQ(m.Condition(0), 110u) << "taken out";
  m.Change("battery0", "present", "true");
  EXPECT_EQ(m.Condition(0), 2u) << "put back";
}

// Within a minute only the poll reaches the battery; a different battery
// (another serial block) is read whole at once.
TEST(SmartBattery, CachedAMinuteUnlessReplaced) {
  Power m(Machine("default.yaml", "windows98"));
  HciBatteryInfo r;
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  // The full capacity tells a cached record from a refreshed one: 45 while the old figures are
  // served, 30 once they have been read again.
  m.Change("battery0", "full", "30000");
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  EXPECT_EQ(uint32_t{r.full_capacity}, 45u) << "within the minute";
  // One second more than the cache's minute, so the next read has to go back to the battery.
  Sleep(61000);
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  EXPECT_EQ(uint32_t{r.full_capacity}, 30u) << "quick refresh after it";
  m.Change("battery0", "design", "20000");
  // 0x1111 reads the same in either byte order, so the serial text expected below does not depend
  // on how the two bytes are arranged. The refresh just before began a new minute, so neither of
  // these changes may show yet.
  m.Change("battery0", "smart_serial", "0x1111");
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  EXPECT_EQ(uint32_t{r.design_capacity}, 47u) << "within the minute the serial is not asked";
  Sleep(61000);
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  EXPECT_EQ(Text(r.serial, 4), "1111") << "a new battery is read whole";
  EXPECT_EQ(uint32_t{r.design_capacity}, 20u);
  EXPECT_EQ(Text(r.manufacturer, 20), "Smart Battery");
}

TEST(SmartBattery, RequestRulesAndBadNumbers) {
  Power m(Machine("default.yaml", "windows98"));
  uint8_t buffer[147];
  uint32_t n = 0;
  // A request must begin where a field begins. Offset 41 is one byte into the date that follows
  // the two 20-byte texts, so it is refused before anything is copied.
  EXPECT_EQ(m.Get(HCI_CLASS_BATTERY, 41, 1, &n, buffer), HCI_ERROR_INVALID_REQUEST);
  EXPECT_EQ(buffer[0], 0xCC) << "nothing written";
  // Offset 84 is the four-byte design capacity, and six bytes end in the middle of the field after
  // it. The copy goes field by field: the first is delivered whole, the cut one is not started,
  // and the request still reports an error. A caller may therefore find valid data behind a
  // failure.
  EXPECT_EQ(m.Get(HCI_CLASS_BATTERY, 84, 6, &n, buffer), HCI_ERROR_INVALID_REQUEST);
  uint32_t design = 0;
  std::memcpy(&design, buffer, 4);
  EXPECT_EQ(design, 47u) << "the whole field before the cut";
  EXPECT_EQ(buffer[4], 0xCC);
  EXPECT_EQ(m.Get(HCI_CLASS_BATTERY, 0, 1, nullptr, buffer), HCI_ERROR_INVALID_REQUEST) << "no key";
  for (uint32_t number : {1u, 3u, 4u, 5u, 255u, 0x100u}) {
    SCOPED_TRACE(number);
    // The key's first byte is the number: 0x100 is battery 0.
    EXPECT_EQ(m.Get(HCI_CLASS_BATTERY, 143, 1, &number, buffer), number == 0x100 ? HCI_SUCCESS : HCI_ERROR_NOT_PRESENT);
  }
}

// Texts that fill the library's blocks come without a terminator.
TEST(SmartBattery, FullBlocksWithoutTerminators) {
  Power m(Machine("default.yaml", "windows98", R"(
batteries:
  - {design: 30000, full: 29000, remaining: 1000, rate: -9000, voltage: 11100, chemistry: NiCd,
     smart: {serial: 7, cell_maker: ABCDEFG, asset_tag: "0123456789ABCDEF"}}
)"));
  // Goes with the negative rate in the description: off the line and discharging at 9 W, the
  // battery has a run time and no time to full. With 1000 of 29000 mWh left, about 3 percent, its
  // charge state is low.
  m.Change("ac", "online", "false");
  HciBatteryInfo r;
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  EXPECT_EQ(Text(r.name, 20), "Varnel");
  // Takes all 16 bytes without looking for a terminator. The tag fills its field exactly, so a
  // terminator written after it would damage the field that follows, which the next check covers.
  EXPECT_EQ(std::string(r.asset_tag, 16), "0123456789ABCDEF");
  EXPECT_EQ(+r.condition, kBatteryGood) << "the field after the tag is its own";
  EXPECT_EQ(+r.chemistry, 4);
  EXPECT_EQ(+r.charge_state, kChargeLow);
  EXPECT_EQ(uint32_t{r.time_to_full}, 0u);
  // 10 000 mWh at 9 W: 6.67 minutes, in whole minutes by the BIOS.
  EXPECT_EQ(uint32_t{r.run_time}, 6u);
}

// In a process of its own, where the library was never loaded.
TEST(SmartBattery, WithoutTheLibraryNoBattery) {
  // Builds the machine directly and not through Power, so the smart-battery DLL is never copied
  // into it.
  TestMachine machine{Machine("default.yaml", "windows98")};
  InstallLibrary(machine, QUILBRAX_FILE);
  // Each request reads class:offset:length:key. The first asks for battery 0's condition byte with
  // a four-byte key of zeros, the second for the AC line, where the dash stands for no key.
  PROCESS_INFORMATION helper =
      StartHciHelper(machine, "requests C:\\TESTS\\POWER.BIN 35:143:1:00000000 39:0:1:-");
  ASSERT_EQ(TestMachine::Finish(helper), 0u);
  std::ifstream in(machine.dir() + "/C/TESTS/POWER.BIN", std::ios::binary);
  uint32_t status[2] = {};
  uint8_t line = 0;
  // The answers lie one after the other, each a four-byte status followed by the bytes asked for.
  // ignore(1) steps over the first request's single data byte, which is there even though that
  // request failed. A file that is too short sets the stream's fail state, which the ASSERT_TRUE
  // below catches.
  in.read(reinterpret_cast<char*>(&status[0]), 4).ignore(1).read(reinterpret_cast<char*>(&status[1]), 4);
  in.read(reinterpret_cast<char*>(&line), 1);
  ASSERT_TRUE(in);
  EXPECT_EQ(status[0], 10u) << "no battery without the library";
  EXPECT_EQ(status[1], 0u);
  EXPECT_EQ(line, kAcLineOnLine) << "the AC line is the BIOS's";
}

// ---- the APM object ---------------------------------------------------------------

// The line is read again after a minute, or at once when another battery
// unit was asked in between.
TEST(Apm, AMinutePerUnit) {
  Power m(Machine("default.yaml", "windows98"));
  ASSERT_EQ(m.AcLine(), 4u);
  m.Change("ac", "online", "false");
  EXPECT_EQ(m.AcLine(), 4u) << "within the minute";
  HciBatteryInfo r;
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);  // asks unit 1 for the run time
  EXPECT_EQ(m.AcLine(), 3u) << "unit 0 again after unit 1";
  // The read just above started a new minute for unit 0 and no other unit is asked from here on,
  // so this change can show only through the minute running out.
  m.Change("ac", "online", "true");
  Sleep(61000);
  EXPECT_EQ(m.AcLine(), 4u) << "after the minute";
}

TEST(Apm, FieldRulesAndAbsence) {
  {
    // The inner block ends this machine and its library before the loop below starts others in the
    // same process.
    Power m(Machine("default.yaml", "windows98"));
    uint8_t buffer[19];
    // The twelve bytes after the first seven are three four-byte words, at 7, 11 and 15. Offset 8
    // is inside the first of them and is refused, while 12 bytes from offset 7 cover all three
    // exactly.
    EXPECT_EQ(m.Get(HCI_CLASS_POWER_MANAGEMENT, 8, 4, nullptr, buffer), HCI_ERROR_INVALID_REQUEST);
    ASSERT_EQ(m.Get(HCI_CLASS_POWER_MANAGEMENT, 7, 12, nullptr, buffer), HCI_SUCCESS);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(buffer[i], 0xFF) << i;
    EXPECT_EQ(m.Get(HCI_CLASS_AC_LINE, 0, 2, nullptr, buffer), HCI_ERROR_INVALID_REQUEST);
    EXPECT_EQ(m.Get(HCI_CLASS_AC_LINE, 1, 1, nullptr, buffer), HCI_ERROR_INVALID_REQUEST);
  }
  const struct {
    const char* name;
    std::string overrides;
    const char* personality;
    uint8_t interface_kind;  // 0: class 40 answers 10
  } cases[] = {
      {"no APM", "power: {apm: false}", "windows98", 0},
      {"APM 1.1", "power: {apm_version: 0x0101, apm_flags: 0x000B, apm_capabilities: 0}", "windows98", 3},
      {"unknown version", "power: {apm_version: 0x0200}", "windows98", 2},
      {"ACPI and no known version", "power: {apm_version: 0x0200, acpi: true}", "windows98", 5},
      {"NT without the table's mark", Fixture({{"sit", "omit", "[7]"}}), "nt4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Power m(Machine("default.yaml", c.personality, c.overrides));
    HciPowerManagementInfo p;
    const HciStatus status = m.Get(HCI_CLASS_POWER_MANAGEMENT, 0, sizeof p, nullptr, &p);
    // A kind of 0 is this table's mark for a refusal. The AC line is checked as well, since
    // without a usable APM both classes must answer 10.
    if (c.interface_kind == 0) {
      EXPECT_EQ(status, HCI_ERROR_NOT_PRESENT);
      EXPECT_EQ(m.AcLine(), 110u);
      continue;
    }
    ASSERT_EQ(status, HCI_SUCCESS);
    EXPECT_EQ(p.interface_kind, c.interface_kind);
    if (c.interface_kind == 3) {
      // Only the APM 1.1 row gets here. Its flags 0x000B have bits 0, 1 and 3 set; bit 2, by which
      // APM says that an idle call slows the clock, is clear. The resume timer is "no" because the
      // capabilities word is 0.
      EXPECT_EQ(p.idle_slows_clock, kSupportNo);
      EXPECT_EQ(p.resume_timer, kSupportNo);
      EXPECT_EQ(p.bios_power_management, kSupportNo) << "flags bit 3: disabled";
    }
  }
}

// ---- the system's battery interfaces (Windows 2000) ------------------------------

constexpr char kTwoBatteries[] = R"(
batteries:
  - {name: Main Battery, maker: Varnel, serial: "LB9904-10233", chemistry: LION, design: 47520, full: 45100,
     remaining: 40200, rate: 12500, voltage: 14400, year: 1999, month: 4, day: 12}
  - {name: Module Battery, maker: Halbrecht, serial: "MB-77", chemistry: NiMH, design: 30000, full: 22000,
     remaining: 21000, rate: 0, voltage: 9600, year: 1998, month: 11, day: 30, smart: {present: false}}
)";

TEST(SystemBatteries, TwoBatteriesThroughTheSetupLibrary) {
  Power m(Machine("default.yaml", "windows2000", kTwoBatteries));
  HciBatteryInfo r;
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
  EXPECT_EQ(Text(r.location, 20), "Primary Bay");
  EXPECT_EQ(Text(r.name, 20), "Main Battery");
  EXPECT_EQ(int{r.manufactured.year}, 1999);
  EXPECT_EQ(+r.manufactured.month, 4);
  EXPECT_EQ(+r.manufactured.day, 12);
  EXPECT_EQ(+r.manufactured.second, 0);
  EXPECT_EQ(Text(r.serial, 16), "LB9904-10233");
  EXPECT_EQ(Text(r.manufacturer, 20), "Varnel");
  EXPECT_EQ(+r.chemistry, 6);
  EXPECT_EQ(uint32_t{r.design_capacity}, 47u);
  // Whole volts, cut from 14400 mV. In this record the capacities are cut the same way, 47520 mWh
  // to 47 Wh.
  EXPECT_EQ(uint32_t{r.voltage}, 14u);
  EXPECT_EQ(Text(r.text, 10), "");
  EXPECT_EQ(uint32_t{r.full_capacity}, 45u);
  EXPECT_EQ(uint32_t{r.remaining_capacity}, 40u);
  EXPECT_EQ(+r.charge_state, kChargeChargingHigh);
  EXPECT_EQ(uint32_t{r.run_time}, 0u) << "on the line";
  EXPECT_EQ(uint32_t{r.time_to_full}, 23u) << "(45100 - 40200) mWh * 60 / 12500 mW";
  EXPECT_EQ(Text(r.asset_tag, 16), "");
  EXPECT_EQ(+r.condition, kBatteryGood);
  EXPECT_EQ(+r.condition2, kBatteryGood);

  // The record is used again, but Get fills it with 0xCC first, so nothing of battery 0 can pass
  // for an answer about battery 1.
  ASSERT_EQ(m.Battery(1, r), HCI_SUCCESS);
  EXPECT_EQ(Text(r.location, 20), "Module Bay");
  EXPECT_EQ(Text(r.name, 20), "Module Battery");
  EXPECT_EQ(int{r.manufactured.year}, 1998) << "the second battery's own date";
  EXPECT_EQ(+r.chemistry, 5);
  EXPECT_EQ(+r.condition, kBatteryDegraded) << "22000 of 30000 mWh";
  EXPECT_EQ(m.Condition(2), 110u);

  m.Change("battery1", "present", "false");
  EXPECT_EQ(m.Condition(1), 110u) << "taken out";
  m.Change("battery1", "present", "true");
  EXPECT_EQ(m.Condition(1), 3u) << "put back";
}

TEST(SystemBatteries, ConditionsAndTimeToFull) {
  Power m(Machine("default.yaml", "windows2000", kTwoBatteries));
  // The rows build on each other: each sets only what it names and keeps the rest. "79%" is 39500
  // / 50000, just under the limit for a good battery, with (39500 - 30000) * 60 / 12500 = 45.6
  // minutes, cut to 45. "80%" changes only the full capacity: 40000 / 50000 is good again and
  // 10000 * 60 / 12500 gives 48. A design of 0 allows no ratio and counts as good, and a rate of 0
  // gives a time of 0 instead of a division by zero.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    uint32_t condition;
    uint32_t time_to_full;
  } cases[] = {
      {"design 0", {{"design", "0"}}, 2, 23},
      {"79%", {{"design", "50000"}, {"full", "39500"}, {"remaining", "30000"}}, 3, 45},
      {"80%", {{"full", "40000"}}, 2, 48},
      {"not rechargeable", {{"rechargeable", "false"}}, 4, 48},
      {"charging at rate 0", {{"rechargeable", "true"}, {"rate", "0"}}, 2, 0},
      {"discharging", {{"rate", "-5000"}}, 2, 0},
      {"off the line", {{"rate", "12500"}}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.set) m.Change("battery0", key, value);
    // The line belongs to the device "ac", while the rows' settings all go to battery0, so this
    // row needs a step of its own. Its rate is positive again, which shows that a charging rate
    // alone gives no time to full when the line is off.
    if (std::string(c.name) == "off the line") m.Change("ac", "online", "false");
    HciBatteryInfo r;
    ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS);
    EXPECT_EQ(r.condition, c.condition);
    EXPECT_EQ(r.condition2, c.condition);
    EXPECT_EQ(uint32_t{r.time_to_full}, c.time_to_full);
  }
}

// The battery class refuses a tag of a battery since taken out, and the
// setup library lists only the batteries present when its set was made.
TEST(SystemBatteries, StaleTagsAndTheInterfaceList) {
  Power m(Machine("default.yaml", "windows2000", kTwoBatteries));
  HANDLE battery = CreateFileA("\\\\.\\BATTERY1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(battery, INVALID_HANDLE_VALUE);
  // A wait of 0 makes the tag query answer at once instead of waiting for a battery to be
  // inserted.
  DWORD wait = 0, tag = 0, returned = 0;
  ASSERT_TRUE(DeviceIoControl(battery, IOCTL_BATTERY_QUERY_TAG, &wait, 4, &tag, 4, &returned, nullptr));
  // Taking the battery out and putting it back gives it a new tag, although the battery and the
  // open handle are the same. Queries with the old tag must fail until the tag is asked for again.
  m.Change("battery1", "present", "false");
  m.Change("battery1", "present", "true");
  BATTERY_QUERY_INFORMATION query{tag, BatteryInformation, 0};
  BATTERY_INFORMATION info{};
  EXPECT_FALSE(DeviceIoControl(battery, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, &info, sizeof info,
                               &returned, nullptr))
      << "a stale tag";
  DWORD fresh = 0;
  ASSERT_TRUE(DeviceIoControl(battery, IOCTL_BATTERY_QUERY_TAG, &wait, 4, &fresh, 4, &returned, nullptr));
  EXPECT_NE(fresh, tag);
  query.BatteryTag = fresh;
  EXPECT_TRUE(DeviceIoControl(battery, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, &info, sizeof info,
                              &returned, nullptr));
  EXPECT_EQ(uint32_t{info.FullChargedCapacity}, 22000u);
  CloseHandle(battery);

  // Battery numbers are positions in the list of present interfaces, not fixed bays. With battery0
  // gone, the module battery moves up to number 0 and number 1 is past the end.
  m.Change("battery0", "present", "false");
  HciBatteryInfo r;
  ASSERT_EQ(m.Battery(0, r), HCI_SUCCESS) << "the interfaces close up";
  EXPECT_EQ(Text(r.name, 20), "Module Battery");
  EXPECT_EQ(m.Condition(1), 110u);
}

// Windows 9x and NT 4 have no setup library, Windows 2000 has it.
TEST(SystemBatteries, TheSetupLibraryOnlyOnWindows2000) {
  for (const char* personality : {"windows98", "nt4", "windows2000"}) {
    SCOPED_TRACE(personality);
    // Nothing calls m here, but it has to live through the loop's body: LoadLibraryA is meant to
    // look in this personality's machine.
    Power m(Machine("default.yaml", personality));
    HMODULE setup = LoadLibraryA("SetupApi.DLL");
    EXPECT_EQ(setup != nullptr, std::string(personality) == "windows2000");
    if (setup != nullptr) {
      EXPECT_NE(GetProcAddress(setup, "SetupDiEnumDeviceInterfaces"), nullptr);
      FreeLibrary(setup);
    }
  }
}

TEST(SystemPowerStatus, FromTheLineAndTheBatteries) {
  const struct {
    const char* name;
    std::string overrides;
    std::vector<std::pair<std::string, std::string>> changes;  // "device.key", value
    // In the structure's order: line, battery flag, percent, a reserved byte, seconds left,
    // seconds for a full charge. Flag 0x09 is high (1) plus charging (8), 2 is low, 4 critical and
    // 0x80 no battery, where the percentage is 255 for unknown. Seconds left are the remaining
    // charge over the rate: 9000 mWh at 9000 mW lasts 3600 s, and 900 mWh lasts 360 s.
    SYSTEM_POWER_STATUS expected;
  } cases[] = {
      {"charging", "", {}, {1, 0x09, 89, 0, 0xFFFFFFFF, 0xFFFFFFFF}},
      {"on battery", "", {{"ac.online", "false"}, {"battery0.rate", "-9000"}}, {0, 0x01, 89, 0, 16080, 0xFFFFFFFF}},
      {"low", "", {{"ac.online", "false"}, {"battery0.rate", "-9000"}, {"battery0.remaining", "9000"}},
       {0, 0x02, 19, 0, 3600, 0xFFFFFFFF}},
      {"critical", "", {{"ac.online", "false"}, {"battery0.rate", "-9000"}, {"battery0.remaining", "900"}},
       {0, 0x04, 1, 0, 360, 0xFFFFFFFF}},
      {"no battery", "batteries: []", {}, {1, 0x80, 255, 0, 0xFFFFFFFF, 0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Power m(Machine("default.yaml", "windows98", c.overrides));
    for (const auto& [what, value] : c.changes) {
      const std::size_t dot = what.find('.');
      m.Change(what.substr(0, dot), what.substr(dot + 1), value);
    }
    SYSTEM_POWER_STATUS s{};
    ASSERT_TRUE(GetSystemPowerStatus(&s));
    EXPECT_EQ(+s.ACLineStatus, +c.expected.ACLineStatus);
    EXPECT_EQ(+s.BatteryFlag, +c.expected.BatteryFlag);
    EXPECT_EQ(+s.BatteryLifePercent, +c.expected.BatteryLifePercent);
    EXPECT_EQ(uint32_t{s.BatteryLifeTime}, uint32_t{c.expected.BatteryLifeTime});
    EXPECT_EQ(uint32_t{s.BatteryFullLifeTime}, uint32_t{c.expected.BatteryFullLifeTime});
  }
  EXPECT_FALSE(GetSystemPowerStatus(nullptr));
}

// The counter's address arrives as the creation parameter and is kept at WM_CREATE. Messages sent
// before that find a null pointer and are not counted. The pointer is static, so the procedure
// serves one counting window at a time, and the counter must outlive that window.
LRESULT CALLBACK CountPowerBroadcasts(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  static LONG* count = nullptr;
  if (message == WM_CREATE) count = static_cast<LONG*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
  if (message == WM_POWERBROADCAST && wparam == PBT_APMPOWERSTATUSCHANGE && count != nullptr) ++*count;
  return DefWindowProcA(window, message, wparam, lparam);
}

// Every change of the line or a battery is told to the top-level windows.
TEST(SystemPowerStatus, AChangeIsBroadcast) {
  Power m(Machine("default.yaml", "windows98"));
  WNDCLASSA cls{};
  cls.lpfnWndProc = CountPowerBroadcasts;
  cls.lpszClassName = "power test";
  RegisterClassA(&cls);
  LONG count = 0;
  HWND window = CreateWindowExA(0, "power test", "power test", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                &count);
  ASSERT_NE(window, nullptr);
  // Keeps dispatching for at least half a second, 50 rounds of 10 ms, so a broadcast that arrives
  // a little after the change is still counted.
  auto pump = [&] {
    MSG msg;
    for (int i = 0; i < 50; ++i) {
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      Sleep(10);
    }
  };
  // Clears the messages left from creating the window. The zero that follows shows that starting
  // the machine counts as no change, so the 2 further down comes from the two changes alone.
  pump();
  EXPECT_EQ(count, 0);
  m.Change("ac", "online", "false");
  m.Change("battery0", "remaining", "1000");
  pump();
  EXPECT_EQ(count, 2);
  DestroyWindow(window);
}

// ---- the docking station ----------------------------------------------------------

std::string Record(const HciDockingStationInfo& r, std::size_t offset, std::size_t width) {
  // Reads a text by its offset in the record, up to its terminator or the given width. The two
  // 16-byte texts after the state byte start at offsets 1 and 17.
  const char* base = reinterpret_cast<const char*>(&r) + offset;
  return std::string(base, strnlen(base, width));
}

TEST(Docking, TheDefaultPortableInItsStation) {
  // Three sources for the product name: the station's device node on 9x, the maker's table on NT,
  // and the bare id when the table does not have it. Only in that last case is the model flag 0.
  const struct {
    const char* personality;
    std::string overrides;
    const char* product;
    uint8_t model_flag;
  } cases[] = {
      {"windows98", "", "Varnel Expansion Base", 1},  // the station's node's description
      {"nt4", "", "Varnel Docking Station", 1},       // the maker's table
      {"nt4", "dock: {docked: true, id: VRN0B07, serial: 0x80000001, date: \"12/31/1999\"}", "VRN0B07", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.personality) + " " + c.overrides);
    Power m(Machine("default.yaml", c.personality, c.overrides));
    HciDockingStationInfo r;
    ASSERT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 0, sizeof r, nullptr, &r), HCI_SUCCESS);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(Record(r, offsetof(HciDockingStationInfo, product), 128), c.product);
    EXPECT_EQ(r.model_flag, c.model_flag);
    for (uint8_t b : r.fixed) EXPECT_EQ(b, 2);
    if (c.overrides.empty()) {
      EXPECT_EQ(Record(r, 1, 16), "A1B2C3");
      EXPECT_EQ(Record(r, 17, 16), "PR") << "cut at the first character that is no letter";
      EXPECT_EQ(int{r.year}, 1999);
      EXPECT_EQ(r.month, 3);
      EXPECT_EQ(r.day, 15);
      EXPECT_EQ(int{r.number}, 0x0102);
    } else {
      EXPECT_EQ(Record(r, 1, 16), "2147483649") << "the serial number, unsigned";
      EXPECT_EQ(int{r.year}, 1999) << "four digits stay";
      EXPECT_EQ(int{r.number}, 0);
    }
    // Read once per process: undocking is not seen.
    m.Change("dock", "docked", "false");
    uint8_t state = 0;
    EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 0, 1, nullptr, &state), HCI_SUCCESS);
    EXPECT_EQ(state, 2);
  }
}

// The station's device node is there while the portable is docked, gone
// once it is undocked and back when it is docked again, whether it started
// docked or not; a station read afresh (as by a new process) names itself
// by the node while there is one.
TEST(Docking, TheStationsNodeFollowsTheDock) {
  auto node_there = [] {
    DevnodeInfoRequest request{};
    std::strcpy(request.device_id, "BIOS\\*VRN0A20\\0000");
    DevnodeInfoBlock block;
    DWORD returned = 0;
    return QueryDevnodeInfo(&request, &block, &returned) != FALSE;
  };
  auto product = [] {
    DockingStation station;
    char name[80] = {};
    // The window covers 80 bytes of the record from the product name on, so FillRecord writes just
    // that part into name. A new DockingStation on every call gets round the reading that the
    // running library keeps.
    HciRecordWindow window{reinterpret_cast<uint8_t*>(name), offsetof(HciDockingStationInfo, product), sizeof name};
    const HciStatus status = station.FillRecord(window);
    // Turns a failure into text, so one comparison covers both outcomes: a docked station gives
    // its name and an undocked one "status 10".
    return status == HCI_SUCCESS ? std::string(name, strnlen(name, sizeof name)) : "status " + std::to_string(status);
  };
  for (const char* start : {"true", "false"}) {
    SCOPED_TRACE(std::string("docked at start: ") + start);
    Power m(Machine("default.yaml", "windows98",
                    std::string("dock: {docked: ") + start + ", product: Varnel Expansion Base}"));
    const bool docked = std::string(start) == "true";
    EXPECT_EQ(node_there(), docked);
    m.Change("dock", "docked", "false");
    EXPECT_FALSE(node_there());
    EXPECT_EQ(product(), "status 10");
    m.Change("dock", "docked", "true");
    EXPECT_TRUE(node_there());
    EXPECT_EQ(product(), "Varnel Expansion Base");
  }
}

TEST(Docking, UndockedAndRequestRules) {
  {
    Power m(Machine("default.yaml", "windows98", "dock: {docked: false}"));
    uint8_t buffer[175];
    // The state byte at offset 0 is written even when the answer is "not present", but only if the
    // request covers it. This one starts at 1 and leaves the buffer untouched, while the whole
    // record asked for next gets its first byte and nothing more.
    EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 1, 16, nullptr, buffer), HCI_ERROR_NOT_PRESENT);
    EXPECT_EQ(buffer[0], 0xCC) << "nothing written";
    EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 0, 175, nullptr, buffer), HCI_ERROR_NOT_PRESENT);
    EXPECT_EQ(buffer[0], 3) << "an undocked portable";
    EXPECT_EQ(buffer[1], 0xCC);
  }
  {
    Power m(Machine("desktop.yaml", "windows98"));
    uint8_t state = 0;
    EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 0, 1, nullptr, &state), HCI_ERROR_NOT_PRESENT);
    EXPECT_EQ(state, 1) << "no portable";
  }
  Power m(Machine("default.yaml", "windows98"));
  char name[100];
  // The product field starts at 33, after the state byte and two 16-byte texts. Any part of it may
  // be asked for from its start, as 80 and 20 bytes are here, but 100 bytes are refused although
  // the tests above read the field as 128 wide. A start inside the field, at 34, is refused as
  // well.
  EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 33, 80, nullptr, name), HCI_SUCCESS);
  EXPECT_EQ(std::string(name), "Varnel Expansion Base");
  EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 33, 20, nullptr, name), HCI_SUCCESS);
  EXPECT_EQ(std::string(name, 20), "Varnel Expansion Bas") << "the first 20 bytes, unterminated";
  EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 33, 100, nullptr, name), HCI_ERROR_INVALID_REQUEST);
  EXPECT_EQ(m.Get(HCI_CLASS_DOCKING_STATION, 34, 1, nullptr, name), HCI_ERROR_INVALID_REQUEST);
}

TEST(Docking, TextsAndDates) {
  // Sub-function 3 keeps letters only, so "PR-01X" is cut to "PR"; 4 keeps digits too, so "PR01-X"
  // gives "PR01". The length byte limits the text, 3 giving "ABC", and a count of 20 still yields
  // no more than 16 characters. The literals are split after the length byte because a hex escape
  // would otherwise take in the letters A to F that follow.
  const struct {
    const char* counted;  // the length byte first
    int sub_function;
    const char* text;
  } texts[] = {{"\x06" "PR-01X", 3, "PR"}, {"\x06" "PR01-X", 4, "PR01"}, {"\x03" "ABCDEF", 3, "ABC"},
               {"\x14" "ABCDEFGHIJKLMNOPQ", 3, "ABCDEFGHIJKLMNOP"}, {"", 3, ""}};
  for (const auto& t : texts) {
    BYTE block[18] = {};
    std::memcpy(block, t.counted, std::min<std::size_t>(std::strlen(t.counted), sizeof block));
    EXPECT_EQ(DockingStation::CutDockText(block, sizeof block, t.sub_function), t.text) << t.counted + 1;
  }
  // Two-digit years fall in either century, 99 giving 1999 and 02 giving 2002, while four digits
  // stay as they are. A date without a year, "7/4", gets 2000.
  const struct {
    const char* text;
    uint16_t year;
    uint8_t month, day;
  } dates[] = {{"03/15/99", 1999, 3, 15}, {"1/2/02", 2002, 1, 2}, {"12/31/1999", 1999, 12, 31}, {"7/4", 2000, 7, 4}};
  for (const auto& d : dates) {
    uint16_t year = 0;
    uint8_t month = 0, day = 0;
    DockingStation::ParseDockDate(d.text, std::strlen(d.text), year, month, day);
    EXPECT_EQ(year, d.year) << d.text;
    EXPECT_EQ(month, d.month) << d.text;
    EXPECT_EQ(day, d.day) << d.text;
  }
  // A date that fills its block is read to the block's end and no further.
  const char full[20] = {'1', '2', '/', '2', '4', '/', '9', '8', '8', '8', '8', '8', '8', '8', '8', '8', '8', '8', '8', '8'};
  uint16_t year = 0;
  uint8_t month = 0, day = 0;
  // The length passed is the only bound, since the array has no terminator. Its year runs to 14
  // digits, far beyond 16 bits, so only the month and day are checked.
  DockingStation::ParseDockDate(full, sizeof full, year, month, day);
  EXPECT_EQ(month, 12);
  EXPECT_EQ(day, 24);
}

}  // namespace
