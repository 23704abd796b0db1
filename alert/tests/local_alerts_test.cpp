// The local alert messages against a scripted library on machines of three
// languages: the four texts of every alert type, the enable bits and the
// guards (also with alerts arriving on two threads at once), and through
// the frame, the texts of the dialogs it opens.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert_settings.h"
#include "local_alerts.h"
#include "main_frame.h"
#include "scripted_library.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// The bytes a machine of that code page reads for a UTF-8 text.
std::string InCodePage(const std::string& text, const char* code_page) {
  // The buffer allows two output bytes for each input byte and a few more. iconv moves the
  // pointers and counts down what is left, so the unused rest can be cut off: the six UTF-8 bytes
  // of "日本" get 16 bytes, CP932 uses 4, and 12 are dropped.
  iconv_t converter = iconv_open(code_page, "UTF-8");
  std::string out(text.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  iconv(converter, &in, &in_left, &to, &to_left);
  iconv_close(converter);
  out.resize(out.size() - to_left);
  return out;
}

// The expected texts are written out in full and compared whole, so double spaces, spelling and
// the kind of line end all count. A change to the program's wording needs the same change here.
const char kCpuThermalActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Save open files and exit all applications.\r\n"
    "2) Exit Windows.\r\n"
    "3) Turn off your computer when Windows says that it is safe to do so.\r\n"
    "4) If the computer cover is not firmly attached, reposition it and tighten the thumb screws.\r\n"
    "5) If you notice any air flow obstructions around the computer remove them.\r\n"
    "6) Keep the computer powered off for 5 minutes.  At that time, it should be safe to power on your computer.\r\n"
    "7) Contact your System Administrator if you are still experiencing problems.";
// Both the IDE and the SCSI drive alert show these actions.
const char kDriveActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Make note of the drive and system information provided below.\r\n"
    "2) Save the critical data on the affected hard drive.\r\n"
    "3) Contact your System Administrator.";
const char kEccActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Make note of the memory module information provided below if present.\r\n"
    "2) Save open files and exit all applications.\r\n"
    "3) Exit Windows.\r\n"
    "4) Turn the system off, then turn it back on.\r\n"
    "5) Have your System Administrator run the F10 diagnostics 'RAM Long Test' if you are still experiencing problems.";
const char kMonThermalActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Save open files and exit all applications.\r\n"
    "2) Turn off the monitor for 5 minutes.\r\n"
    "3) Ensure that nothing is obstructing the air flow around the monitor, then turn it back on.\r\n"
    "4) Contact your System Administrator if you are still experiencing problems.";
const char kMonFaultActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Save open files and exit all applications.\r\n"
    "2) Turn off the monitor for 5 minutes and turn it back on.\r\n"
    "3) Contact your System Administrator if you are still experiencing problems.";
const char kMemCfgActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Make note of the memory module information provided below.\r\n"
    "2) Contact your System Administrator.";
const char kCpuErrActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Replace the processor indicated below to prevent data loss.\r\n"
    "2) Contact your System Administrator if you are still experiencing problems.";
const char kUltraActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Move non-Ultra ATA devices to the secondary controller.\r\n"
    "2) If errors persist, replace the standard 40-pin IDE cable with an 80-pin Ultra ATA cable.  Contact your Authorized Reseller.\r\n"
    "3) Contact your System Administrator if you are still experiencing problems.";
// This text ends in a line end, as do those for a safe and a critical PC Card. The other action
// texts stop at their last word.
const char kBatCapActions[] =
    "Recommended actions:\r\n\r\n"
    "1) If using multiple batteries, run Power Conservation Utility to identify the battery location.\r\n"
    "2) Battery calibration might improve battery performance.  To calibrate, fully recharge the battery then fully dischage it.\r\n"
    "3) Since battery performance is expected to decrease further, we recommend ordering a replacement battery by contacting your system Administrator or Authorized Reseller.\r\n";
const char kBatChgActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Make sure all batteries are operating in the recommended temperature range.\r\n"
    "2) Check for foreign objects in the battery slots.\r\n"
    "3) Remove and reinsert all batteries to resume normal battery operation.\r\n"
    "4) Contact your System Administrator or Authorized Reseller if you are still experiencing problems.";
const char kBatFailActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Contact your system Administrator or Authorized reseller to order a replacement battery.\r\n"
    "2) Recycle your old battery.  For proper disposal information, refer to the documentation that came with your computer.";
const char kPcSafeActions[] =
    "Recommended actions:\r\n\r\n"
    "1) To ensure a PC Card is re-configured and ready to use, check to see if the applications normally used with the PC Card will function properly.\r\n"
    "2) If the applications function properly, no further action is required.\r\n"
    "3) If the applications have problems accessing the PC Card or performing their normal tasks, close all associated applications.\r\n"
    "4) Remove and reinsert the PC Card located in the specified slot and retry the steps listed above.\r\n"
    "5) If the problem persists, repeat above steps in a different PC Card slot.\r\n"
    "6) Contact your System Administrator or Authorized Reseller.\r\n";
const char kPcWarnActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Discontinue use of the PC Card unless absolutely necessary.\r\n"
    "2) Save all data and close all applications using the PC Card.\r\n"
    "3) Power off the PC Card to prevent over-heating and potential data loss conditions.";
const char kPcCritActions[] =
    "Recommended actions:\r\n\r\n"
    "1) Immediately save all data and close all applications using the PC Card.\r\n"
    "2) Discontinue use and power off the PC Card to prevent damage and potential data loss conditions.\r\n"
    "3) If this condition occurs frequently, contact your System Administrator or Authorized Reseller.\r\n";

// Tests clear single bits from this value, so that one missing permission is the only difference
// from an alert that would show.
constexpr DWORD kAllBits = 0xFFFF;
// Letters are bits counted from A:, so 0x0C, bits 2 and 3, gives the "C:D:" in the expected
// message.
constexpr DWORD kIdeValue = IdeDriveValue(1, 0x0C);  // drive 1, C: and D:
constexpr DWORD kScsiAddress = PackedScsiAddress(1, 0, 5, 0);

// Builds a zeroed memory module record and fills just the fields the alerts print. The size is in
// kilobytes: 65536 appears as 64 MB and 131072 as 128 MB. The 100 written at the end appears as
// 100 MHz.
std::vector<uint8_t> Module(uint32_t kilobytes, const char* serial) {
  std::vector<uint8_t> record(266);
  record[1] = 3;  // DIMM
  scripted::Put(record, 157, kilobytes);
  scripted::PutText(record, 111, serial);
  scripted::Put<uint16_t>(record, 230, 100);
  return record;
}

// The devices every alert names: drive 1 on the first IDE channel, the SCSI
// disk at 1/0/5/0, two memory modules, display 1, processor 0, battery 0
// and the card in slot 1.
void ScriptDevices() {
  // The numbers given to scripted::Set are the kind of record and its index. The index has to
  // agree with the unit in the alerts below, such as display 1 or slot 1, or the details would
  // come out without the names expected.
  scripted::Bind();
  std::vector<uint8_t> security(44);
  scripted::PutText(security, 27, "SYS0001");
  scripted::Set(14, 0, security);
  std::vector<uint8_t> ide(118);
  scripted::Put<uint32_t>(ide, 17, 8063);
  // The same letter mask as in kIdeValue, so the drive's record and the alert speak of the same C:
  // and D:.
  scripted::Put<uint32_t>(ide, 21, 0x0C);
  // This becomes the last digit in "Error Number: 1736-5". The Ultra ATA alert shows it too,
  // although its own c is zero.
  ide[33] = 5;
  scripted::PutText(ide, 36, "WD-12345");
  scripted::PutText(ide, 57, "1.02");
  scripted::PutText(ide, 66, "Maker Disk 8GB");
  scripted::Set(5, 1, ide);
  std::vector<uint8_t> disk(81), unit(121);
  scripted::Put<uint32_t>(disk, 1, 4096);
  // Bit 4 is E:, the drive letter in the SCSI message. The SCSI alert itself carries no letters,
  // only the packed address.
  scripted::Put<uint32_t>(disk, 77, 1u << 4);
  scripted::Put<uint16_t>(unit, 115, 2);
  scripted::PutText(unit, 58, "SC123");
  scripted::PutText(unit, 44, "0A1");
  scripted::PutText(unit, 3, "Maker SCSI 4GB");
  scripted::Set(31, 1, disk);
  scripted::Set(30, 1, unit);
  // Indexes count from zero but the texts count sockets from one, so MOD1 at index 1 is shown as
  // socket 2.
  scripted::Set(6, 0, Module(65536, "MOD0"));
  scripted::Set(6, 1, Module(131072, "MOD1"));
  std::vector<uint8_t> monitor(480);
  scripted::PutText(monitor, 260, "Maker 17");
  scripted::PutText(monitor, 388, "MON1");
  scripted::PutText(monitor, 459, "VRN");
  scripted::Set(20, 1, monitor);
  std::vector<uint8_t> processor(304);
  scripted::Put<uint32_t>(processor, 0, 450);
  processor[4] = 5;
  scripted::Put<uint32_t>(processor, 6, 1);
  scripted::PutText(processor, 10, "Pentium II");
  scripted::Set(0, 0, processor);
  std::vector<uint8_t> battery(147);
  scripted::PutText(battery, 47, "BAT0");
  // With 50 and 40 a fifth is gone, which the battery capacity alert shows as "Capacity Lost: 20".
  scripted::Put<uint32_t>(battery, 84, 50);
  scripted::Put<uint32_t>(battery, 102, 40);
  scripted::Set(35, 0, battery);
  std::vector<uint8_t> card(376);
  scripted::PutText(card, 0, "Card Maker");
  scripted::PutText(card, 80, "Modem 56K");
  scripted::Set(42, 1, card);
}

// Before the last start socket 2 was empty; now it holds a module.
void KeepMemoryState(bool current_too) {
  // The modules are read back from the scripted library, so ScriptDevices has to run first. Both
  // the previous and the current state are written, since the memory alert prints the two side by
  // side.
  CAlertParameters parameters;
  parameters.Open();
  CMemoryModuleRecord first, second, empty;
  first.Read(0);
  second.Read(1);
  // The empty record has no library entry to read its socket from, so it is set by hand. It counts
  // from zero, and 1 is the socket shown as 2.
  empty.m_socket = 1;
  parameters.WritePreviousMemoryInfo(0, first);
  parameters.WritePreviousMemoryInfo(1, empty);
  parameters.WriteMemoryInfo(0, first);
  // With current_too false the registry knows nothing of the second module, and only the library
  // reports it. That is the state just before a change is noticed.
  parameters.WriteMemoryInfo(1, current_too ? second : empty);
}

// One opening as the program asked for it. The texts are copied, because FakeOpen gets them by
// reference and the tests look at them after the call has returned.
struct Shown {
  DWORD kind;
  DWORD unit;
  AlertDialogTexts texts;
};

// Guards the two lists below, which the fake functions fill from more than one thread. The tests
// read them without the lock, after the threads have been joined.
std::mutex g_lock;
std::vector<Shown> g_shown;
std::vector<std::pair<CWnd*, std::string>> g_updates;
// Only the addresses of these objects matter: they show which opening a stored or updated dialog
// came from. No window is created for them.
CWnd g_dialogs[32];
bool g_fail = false;
// Counts entries into FakeOpen, before any waiting. A test can thus tell that an alert has reached
// its opening although nothing is recorded yet.
std::atomic<int> g_opening{0};
std::atomic<bool> g_hold{false};

// Takes the place of the real dialog opening. The wait comes before the lock, so a second alert
// can still record an opening or an update while the first is held.
CWnd* FakeOpen(CWnd*, const AlertDialogTexts& texts, DWORD kind, DWORD unit) {
  // The first opening waits while the test holds it.
  if (g_opening.fetch_add(1) == 0)
    while (g_hold) Sleep(1);
  std::lock_guard<std::mutex> hold(g_lock);
  // The record is added before the result is chosen, so the first dialog is g_dialogs[1] and the
  // second g_dialogs[2]. An opening that is made to fail is recorded as well, which lets tests
  // count attempts.
  g_shown.push_back({kind, unit, texts});
  return g_fail ? nullptr : &g_dialogs[g_shown.size() % 32];
}

// Keeps each update in order instead of replacing the last, so a test can check both how many
// there were and what the dialog shows in the end.
void FakeUpdate(CWnd* dialog, const CString& details) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_updates.emplace_back(dialog, static_cast<LPCSTR>(details));
}

class LocalAlerts : public ::testing::Test {
 protected:
  // The machine is built with its language before the body runs, as the scripted devices and the
  // registry values need it. The recording globals outlive a test, so they are emptied here. The
  // default 0x0409 is US English.
  explicit LocalAlerts(const char* language = "0x0409") : machine(Options{.overrides = std::string("language: ") + language}) {
    ScriptDevices();
    KeepMemoryState(true);
    g_shown.clear();
    g_updates.clear();
    g_fail = false;
    // The target points at the fixture's own arrays. They start out empty for each test, and a
    // test can inspect or clear them between alerts.
    target.guards = guards;
    target.kind6_dialogs = kind6;
    target.open = FakeOpen;
    target.update = FakeUpdate;
  }

  // The letters are the fields of LocalAlertInfo, whose meaning depends on the type. Calling with
  // the defaults allows every alert, so a missing dialog then comes from the guards or the device
  // records.
  void Raise(DWORD type, DWORD a, DWORD c = 0, DWORD d = 0, DWORD bits = kAllBits) {
    ShowLocalAlertMessage(target, type, LocalAlertInfo{a, c, d}, bits);
  }

  TestMachine machine;
  // Each guarded kind has an entry of its own. As the tests below show, entry 0 is for the
  // processor temperature, 3 for memory errors, 4 for monitor temperature and 7 for processor
  // errors.
  DWORD guards[12] = {};
  // The open monitor fault dialog of each display, indexed by display number, so that a further
  // fault can be added to it.
  CWnd* kind6[8] = {};
  LocalAlertTarget target;
};

// The arguments of one alert, with a name that appears in the trace when its row fails.
struct Alert {
  const char* name;
  DWORD type, a, c, d;
};

// An alert with all that its dialog should receive. The unit is what a guarded kind uses to tell
// its dialogs apart, and its form differs by kind: a bit for a memory bank, a number for a
// display.
struct English {
  Alert alert;
  DWORD kind, unit;
  const char* title;
  const char* message;
  const char* actions;
  const char* details;
};

TEST_F(LocalAlerts, EachTypeShowsItsFourTextsInEnglish) {
  // Memory bank 1 gives unit 0x2, and a bank that is not known gives the top bit and empty
  // details. Monitor alerts carry the display in the upper half of a: 1u << 16 is display 1. For a
  // fault the lower half holds the fault bits, where 8 prints as HDF.
  const English rows[] = {
      {{"IDE drive", 1, kIdeValue, 1, 0}, 0, 0, "Notification Of Imminent SMART Hard Drive Failure",
       "SMART Hard Drive detects an imminent failure. Immediate action is recommended since data stored on C:D: may "
       "be lost.",
       kDriveActions,
       "Error Number: 1736-5\nDisk Controller 0 Hard Drive 1\nModel: Maker Disk 8GB\nCapacity: 8063 MB\nSerial "
       "Number: WD-12345\nFirmware Revision: 1.02\nSystem Serial Number: SYS0001"},
      {{"SCSI drive", 1, 0, 2, kScsiAddress}, 0, 0, "Notification Of Imminent SMART Hard Drive Failure",
       "SMART Hard Drive detects an imminent failure. Immediate action is recommended since data stored on E: may "
       "be lost.",
       kDriveActions,
       "Error Number: 6636-2\nBus 0, Device 5\nModel: Maker SCSI 4GB\nCapacity: 4096 MB\nSerial Number: "
       "SC123\nFirmware Revision: 0A1\nSystem Serial Number: SYS0001"},
      {{"processor temperature", 4, 0, 0, 0}, 1, 0, "Notification of Unsafe Internal Temperature",
       "The computer's internal temperature has risen to an unsafe level.  Failure to take action soon may result "
       "in your computer automatically turning off without further warning.",
       kCpuThermalActions, ""},
      {{"memory errors", 8, 1, 0, 0}, 4, 0x2, "Notification of Correctable Memory Error",
       "An excessive number of correctable memory errors has been detected on the system.", kEccActions,
       "Socket Number: 2\nSerial Number: MOD1\nMemory Type: DIMM\nMemory Size: 128 MB"},
      {{"memory errors, unknown bank", 8, 0xFFFFFFFF, 0, 0}, 4, 0x80000000, "Notification of Correctable Memory Error",
       "An excessive number of correctable memory errors has been detected on the system.", kEccActions,
       "Socket Number: \nSerial Number: \nMemory Type: \nMemory Size: 0 MB"},
      {{"monitor temperature", 10, 1u << 16, 0, 0}, 5, 1, "Notification of Unsafe Monitor Temperature",
       "The internal temperature of the monitor has risen to an unsafe level.  Failure to take action soon may "
       "result in damage to the monitor.",
       kMonThermalActions, "Error Code: TMP\nSerial Number: MON1\nModel: Maker 17\nManufacturer: VRN"},
      {{"monitor fault", 11, 1u << 16 | 8, 0, 0}, 6, 1, "Notification of Monitor Hardware Fault",
       "A monitor hardware fault has been detected on the system.", kMonFaultActions,
       "Error Code: HDF\nSerial Number: MON1\nModel: Maker 17\nManufacturer: VRN"},
      {{"memory configuration", 12, 0x2, 0, 0}, 7, 0, "Notification of Memory Configuration Change",
       "The system memory configuration has changed since the last system restart.", kMemCfgActions,
       "Previous configuration:\r\nSocket #1: 64 MB, DIMM, 100 MHz, S/N MOD0\nSocket #2:\n\nCurrent "
       "configuration:\r\nSocket #1: 64 MB, DIMM, 100 MHz, S/N MOD0\nSocket #2: 128 MB, DIMM, 100 MHz, S/N MOD1"},
      {{"processor errors", 15, 0, 0, 0}, 8, 0x1, "Notification of Pentium II Fault Prediction",
       "An excessive number of correctable errors has been detected in the CPU.", kCpuErrActions,
       "Model: Pentium II\nSpeed: 450 MHz\nStepping ID: 0x05\nSocket Number: 1\nSystem Serial Number: SYS0001"},
      {{"Ultra ATA", 16, kIdeValue, 0, 0}, 9, 0, "Notification of Ultra ATA CRC Data Transmission Errors",
       "The Ultra ATA Integrity Monitor has detected an excessive number of data transmission errors between hard "
       "drive(s) C:D: and the processor.",
       kUltraActions,
       "Error Number: 1736-5\nDisk Controller 0 Hard Drive 1\nModel: Maker Disk 8GB\nCapacity: 8063 MB\nSerial "
       "Number: WD-12345\nFirmware Revision: 1.02\nSystem Serial Number: SYS0001"},
      {{"battery capacity", 18, 0, 0, 0}, 10, 0, "Notification of Battery Degradation",
       "The battery has reached a point at which it can no longer be fully recharged.", kBatCapActions,
       "Battery Number: 1\nCapacity Lost: 20\nSerial Number: BAT0\nSystem Serial Number: SYS0001"},
      {{"battery charge", 19, 0, 0, 0}, 10, 0, "Notification of Battery Charge Fault",
       "One or more batteries are not functioning properly.", kBatChgActions,
       "Battery Number: 1\nSerial Number: BAT0\nSystem Serial Number: SYS0001"},
      {{"battery failed", 20, 0, 0, 0}, 10, 0, "Notification of Battery Failure",
       "The battery has failed and must be replaced.", kBatFailActions,
       "Battery Number: 1\nSerial Number: BAT0\nSystem Serial Number: SYS0001"},
      {{"PC Card safe", 21, 1, 0, 0}, 11, 1, "Notification of PC Card Thermal Safe Alert",
       "The operating temperature for the PC Card slot has cooled down from the previous alert status.  PC Cards "
       "may again be used in the specified slot.",
       kPcSafeActions, "Slot Number: 1"},
      {{"PC Card warning", 22, 1, 0, 0}, 12, 1, "Notification of PC Card Thermal Warning Alert",
       "The PC Card located in the specified slot has reached an operating temperature requiring limited use and "
       "careful monitoring.",
       kPcWarnActions, "Manufacturer Name: Card Maker\nProduct Name: Modem 56K\nSlot Number: 1"},
      {{"PC Card critical", 23, 1, 0, 0}, 13, 1, "Notification of PC Card Thermal Critical Alert",
       "The PC Card located in the specified slot has reached an unsafe operating temperature.  The PC Card will be "
       "automatically powered off to prevent hardware damage.  Data loss may occur.",
       kPcCritActions, "Manufacturer Name: Card Maker\nProduct Name: Modem 56K\nSlot Number: 1"},
  };
  for (const English& row : rows) {
    SCOPED_TRACE(row.alert.name);
    g_shown.clear();
    // Each row starts as if no dialog were open, so the outcome of a row does not depend on its
    // place in the table.
    std::fill(std::begin(guards), std::end(guards), 0);
    std::fill(std::begin(kind6), std::end(kind6), nullptr);
    Raise(row.alert.type, row.alert.a, row.alert.c, row.alert.d);
    // Stops here when nothing was shown, since the next line reads the first record.
    ASSERT_EQ(g_shown.size(), 1u);
    const Shown& shown = g_shown[0];
    EXPECT_EQ(shown.kind, row.kind);
    EXPECT_EQ(shown.unit, row.unit);
    EXPECT_STREQ(shown.texts.title, row.title);
    EXPECT_STREQ(shown.texts.message, row.message);
    EXPECT_STREQ(shown.texts.actions, row.actions);
    EXPECT_STREQ(shown.texts.details, row.details);
  }
}

// The texts in another language, as the machine's code page holds them.
struct Translated {
  // Kind and unit are left out because they do not depend on the language and are checked with the
  // English texts.
  Alert alert;
  const char* title;
  const char* message;  // nullptr: not checked here
  const char* details;
};

// Runs a table against the machine of the calling fixture. It sets up its own target but works on
// the caller's twelve guards, which are cleared before each row. With a single alert per row no
// dialog is updated, so only the opening function is replaced.
void ExpectTranslated(const Translated* rows, std::size_t count, const char* code_page, DWORD* guards) {
  for (std::size_t i = 0; i < count; ++i) {
    const Translated& row = rows[i];
    SCOPED_TRACE(row.alert.name);
    g_shown.clear();
    std::fill(guards, guards + 12, 0);
    LocalAlertTarget target;
    CWnd* kind6[8] = {};
    target.guards = guards;
    target.kind6_dialogs = kind6;
    target.open = FakeOpen;
    ShowLocalAlertMessage(target, row.alert.type, LocalAlertInfo{row.alert.a, row.alert.c, row.alert.d}, kAllBits);
    ASSERT_EQ(g_shown.size(), 1u);
    // Compares bytes in the machine's code page, not UTF-8. The "ä" in "Geänderte" is two bytes in
    // this source but one in CP1252.
    EXPECT_EQ(std::string(g_shown[0].texts.title), InCodePage(row.title, code_page));
    if (row.message != nullptr) {
      EXPECT_EQ(std::string(g_shown[0].texts.message), InCodePage(row.message, code_page));
    }
    EXPECT_EQ(std::string(g_shown[0].texts.details), InCodePage(row.details, code_page));
  }
}

// 0x0407 is the Windows language number for German. It reaches the machine through the base
// constructor, before any text is built.
class GermanAlerts : public LocalAlerts {
 protected:
  GermanAlerts() : LocalAlerts("0x0407") {}
};

TEST_F(GermanAlerts, EachTypeShowsItsTextsInGerman) {
  // The fault bit here is 2, which prints as VTG, where the English table uses 8 for HDF. The
  // codes themselves are the same in each language. The processor row uses type 3, which has the
  // same title as type 4.
  const Translated rows[] = {
      {{"IDE drive", 1, kIdeValue, 1, 0}, "Warnung: Bevorstehender Ausfall einer SMART-Festplatte",
       "Die SMART-Festplatte meldet einen bevorstehenden Ausfall. Handeln Sie sofort, da die Daten auf C:D: verloren "
       "gehen können.",
       "Fehlernummer: 1736-5\nFestplattencontroller 0 Festplatte 1\nModell: Maker Disk 8GB\nKapazität: 8063 "
       "MB\nSeriennummer: WD-12345\nFirmware-Version: 1.02\nSeriennummer des Systems: SYS0001"},
      {{"SCSI drive", 1, 0, 2, kScsiAddress}, "Warnung: Bevorstehender Ausfall einer SMART-Festplatte", nullptr,
       "Fehlernummer: 6636-2\nBus 0, Gerät 5\nModell: Maker SCSI 4GB\nKapazität: 4096 MB\nSeriennummer: "
       "SC123\nFirmware-Version: 0A1\nSeriennummer des Systems: SYS0001"},
      {{"processor temperature", 3, 0, 0, 0}, "Warnung: Unsichere Innentemperatur", nullptr, ""},
      {{"memory errors", 8, 1, 0, 0}, "Warnung: Korrigierbarer Speicherfehler", nullptr,
       "Sockelnummer: 2\nSeriennummer: MOD1\nSpeichertyp: DIMM\nSpeichergröße: 128 MB"},
      {{"monitor temperature", 10, 1u << 16, 0, 0}, "Warnung: Unsichere Monitortemperatur", nullptr,
       "Fehlercode: TMP\nSeriennummer: MON1\nModell: Maker 17\nHersteller: VRN"},
      {{"monitor fault", 11, 1u << 16 | 2, 0, 0}, "Warnung: Hardwarefehler am Monitor", nullptr,
       "Fehlercode: VTG\nSeriennummer: MON1\nModell: Maker 17\nHersteller: VRN"},
      {{"memory configuration", 12, 0x2, 0, 0}, "Warnung: Geänderte Speicherkonfiguration", nullptr,
       "Bisherige Konfiguration:\r\nSockel 1: 64 MB, DIMM, 100 MHz, S/N MOD0\nSockel 2:\n\nAktuelle "
       "Konfiguration:\r\nSockel 1: 64 MB, DIMM, 100 MHz, S/N MOD0\nSockel 2: 128 MB, DIMM, 100 MHz, S/N MOD1"},
      {{"processor errors", 15, 0, 0, 0}, "Warnung: Fehlervorhersage für Pentium II", nullptr,
       "Modell: Pentium II\nTaktfrequenz: 450 MHz\nStepping-ID: 0x05\nSockelnummer: 1\nSeriennummer des Systems: "
       "SYS0001"},
      {{"Ultra ATA", 16, kIdeValue, 0, 0}, "Warnung: CRC-Fehler bei der Ultra ATA-Datenübertragung",
       "Die Ultra ATA-Integritätsüberwachung hat eine übermäßige Anzahl von Übertragungsfehlern zwischen der/den "
       "Festplatte(n) C:D: und dem Prozessor festgestellt.",
       "Fehlernummer: 1736-5\nFestplattencontroller 0 Festplatte 1\nModell: Maker Disk 8GB\nKapazität: 8063 "
       "MB\nSeriennummer: WD-12345\nFirmware-Version: 1.02\nSeriennummer des Systems: SYS0001"},
      {{"battery capacity", 18, 0, 0, 0}, "Warnung: Nachlassende Akkuleistung", nullptr,
       "Akkunummer: 1\nKapazitätsverlust: 20\nSeriennummer: BAT0\nSeriennummer des Systems: SYS0001"},
      {{"battery charge", 19, 0, 0, 0}, "Warnung: Fehler beim Laden des Akkus", nullptr,
       "Akkunummer: 1\nSeriennummer: BAT0\nSeriennummer des Systems: SYS0001"},
      {{"battery failed", 20, 0, 0, 0}, "Warnung: Akkuausfall", nullptr,
       "Akkunummer: 1\nSeriennummer: BAT0\nSeriennummer des Systems: SYS0001"},
      {{"PC Card safe", 21, 1, 0, 0}, "Warnung: PC Card-Temperatur wieder sicher", nullptr, "Steckplatznummer: 1"},
      {{"PC Card warning", 22, 1, 0, 0}, "Warnung: Erhöhte PC Card-Temperatur", nullptr,
       "Name des Herstellers: Card Maker\nProduktname: Modem 56K\nSteckplatznummer: 1"},
      {{"PC Card critical", 23, 1, 0, 0}, "Warnung: Kritische PC Card-Temperatur", nullptr,
       "Name des Herstellers: Card Maker\nProduktname: Modem 56K\nSteckplatznummer: 1"},
  };
  ExpectTranslated(rows, std::size(rows), "CP1252", guards);
  // The table left its last row in the list. The guards were cleared before that row, a PC Card
  // alert, so the processor temperature is free for the next alert.
  g_shown.clear();
  Raise(3, 0);
  Raise(4, 0);  // the processor-temperature guard, set by the first
  ASSERT_EQ(g_shown.size(), 1u);
  // Only the beginning of the actions is compared. It is enough to show that they are in German
  // and in the right code page.
  std::string start = InCodePage("Empfohlene Maßnahmen:\r\n\r\n1) Speichern Sie", "CP1252");
  EXPECT_EQ(std::string(g_shown[0].texts.actions).substr(0, start.size()), start);
}

// 0x0411 is the Windows language number for Japanese, whose code page 932 stores most characters
// in two bytes.
class JapaneseAlerts : public LocalAlerts {
 protected:
  JapaneseAlerts() : LocalAlerts("0x0411") {}
};

TEST_F(JapaneseAlerts, TextsInJapaneseInCodePage932) {
  // A choice of types that covers sentences with a drive letter inside, the list of memory modules
  // and a further fault code, 32 for IOC.
  const Translated rows[] = {
      {{"IDE drive", 1, kIdeValue, 1, 0}, "SMART ハード ドライブの障害発生が近いことの通知",
       "SMART ハード ドライブが障害の発生が近いことを検出しました。C:D: "
       "に保存されているデータが失われるおそれがあるため、すぐに対処してください。",
       "エラー番号: 1736-5\nディスク コントローラ 0 ハード ドライブ 1\nモデル: Maker Disk 8GB\n容量: 8063 "
       "MB\nシリアル番号: WD-12345\nファームウェア リビジョン: 1.02\nシステムのシリアル番号: SYS0001"},
      {{"memory errors", 8, 1, 0, 0}, "訂正可能なメモリ エラーの通知",
       "システムで訂正可能なメモリ エラーが多数検出されました。",
       "ソケット番号: 2\nシリアル番号: MOD1\nメモリの種類: DIMM\nメモリ サイズ: 128 MB"},
      {{"memory configuration", 12, 0x2, 0, 0}, "メモリ構成の変更の通知", nullptr,
       "以前の構成:\r\nソケット 1: 64 MB、DIMM、100 MHz, S/N MOD0\nソケット 2:\n\n現在の構成:\r\nソケット 1: 64 "
       "MB、DIMM、100 MHz, S/N MOD0\nソケット 2: 128 MB、DIMM、100 MHz, S/N MOD1"},
      {{"monitor fault", 11, 1u << 16 | 32, 0, 0}, "モニタのハードウェア障害の通知", nullptr,
       "エラー コード: IOC\nシリアル番号: MON1\nモデル: Maker 17\n製造元: VRN"},
      {{"PC Card safe", 21, 1, 0, 0}, "PC カード温度正常アラートの通知", nullptr, "スロット番号: 1"},
  };
  ExpectTranslated(rows, std::size(rows), "CP932", guards);
}

TEST_F(LocalAlerts, NothingShowsWithoutTheMasterBitOrTheTypesOwnBit) {
  // Most rows allow everything except the one bit that belongs to the alert. The last four allow
  // everything and still show nothing, because those types have no dialog. The drive rows use c to
  // name the bus: 1 for IDE, 2 for SCSI, and 3 for neither.
  struct Row {
    Alert alert;
    DWORD bits;
  } rows[] = {
      {{"master bit clear", 4, 0, 0, 0}, kAllBits & ~LOCAL_ALERT_MASTER},
      {{"IDE drive", 1, kIdeValue, 1, 0}, kAllBits & ~LOCAL_ALERT_IDE_DRIVE},
      {{"SCSI drive", 1, 0, 2, kScsiAddress}, kAllBits & ~LOCAL_ALERT_SCSI_DRIVE},
      {{"drive alert of neither bus", 1, kIdeValue, 3, 0}, kAllBits},
      {{"processor caution", 3, 0, 0, 0}, kAllBits & ~LOCAL_ALERT_CPU_THERMAL},
      {{"memory errors", 8, 1, 0, 0}, kAllBits & ~LOCAL_ALERT_ECC_MEMORY},
      {{"monitor temperature", 10, 1u << 16, 0, 0}, kAllBits & ~LOCAL_ALERT_MONITOR_THERMAL},
      {{"monitor fault", 11, 1u << 16 | 8, 0, 0}, kAllBits & ~LOCAL_ALERT_MONITOR_MISC},
      {{"memory configuration", 12, 2, 0, 0}, kAllBits & ~LOCAL_ALERT_MEMORY_CONFIG},
      {{"processor errors", 15, 0, 0, 0}, kAllBits & ~LOCAL_ALERT_CPU_CRC},
      {{"Ultra ATA with the battery bit", 16, kIdeValue, 0, 0}, LOCAL_ALERT_MASTER | LOCAL_ALERT_BATTERY_CAPACITY},
      {{"battery capacity", 18, 0, 0, 0}, kAllBits & ~LOCAL_ALERT_BATTERY_CAPACITY},
      {{"battery charge", 19, 0, 0, 0}, kAllBits & ~LOCAL_ALERT_BATTERY_CHARGE},
      {{"battery failed", 20, 0, 0, 0}, kAllBits & ~LOCAL_ALERT_BATTERY_FAILED},
      {{"PC Card safe", 21, 1, 0, 0}, kAllBits & ~LOCAL_ALERT_PC_CARD_SAFE},
      {{"PC Card warning", 22, 1, 0, 0}, kAllBits & ~LOCAL_ALERT_PC_CARD_WARNING},
      {{"PC Card critical", 23, 1, 0, 0}, kAllBits & ~LOCAL_ALERT_PC_CARD_CRITICAL},
      {{"types without a local message", 0, 0, 0, 0}, kAllBits},
      {{"cover removed", 5, 0, 0, 0}, kAllBits},
      {{"never raised", 13, 0, 0, 0}, kAllBits},
      {{"beyond the types", 24, 0, 0, 0}, kAllBits},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alert.name);
    // No guards are cleared between rows: an alert that is turned away must not set one. A dialog
    // that did open would also make the rows after it fail, because the list is not emptied.
    Raise(row.alert.type, row.alert.a, row.alert.c, row.alert.d, row.bits);
    EXPECT_TRUE(g_shown.empty());
  }
  // The Ultra ATA dialog needs its own bit; the battery dialog a battery alert.
  Raise(16, kIdeValue, 0, 0, LOCAL_ALERT_MASTER | LOCAL_ALERT_ULTRA_CRC);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].kind, static_cast<DWORD>(kUltraAtaDialog));
}

TEST_F(LocalAlerts, APcCardAlertNeedsTheCardsRecord) {
  // The status is what the library answers when the card's record is read. The warning and
  // critical alerts print the maker and product and show only with status 0. The safe alert prints
  // just the slot, and of the failures tried here only 1 keeps it away.
  struct Row {
    DWORD type;
    DWORD status;
    bool shown;
  } rows[] = {
      {21, 0, true}, {21, 1, false}, {21, 10, true}, {21, 3, true},
      {22, 0, true}, {22, 1, false}, {22, 10, false},
      {23, 0, true}, {23, 1, false}, {23, 10, false}, {23, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " with " + std::to_string(row.status));
    std::vector<uint8_t> card(376);
    // Slot 2 is used because ScriptDevices fills slot 1. The record is all zeros, so the status
    // alone decides.
    scripted::Set(42, 2, card, row.status);
    g_shown.clear();
    Raise(row.type, 2);
    // The guards are not cleared between rows, yet type 21 is expected three times for the same
    // slot: PC Card alerts are not limited to one open dialog.
    EXPECT_EQ(g_shown.size(), row.shown ? 1u : 0u);
  }
}

TEST_F(LocalAlerts, ACustomTextReplacesTheRecommendedActionsWhenItIsNotEmpty) {
  CAlertParameters parameters;
  parameters.Open();
  // The value exists but is empty, which must count the same as no custom text. Otherwise the
  // dialog would come up without any actions.
  parameters.SetString("IDEDriveAlertMsg", "");
  Raise(1, kIdeValue, 1);
  parameters.SetString("IDEDriveAlertMsg", "Call the help desk at 555.");
  // The second drive alert opens a dialog of its own, since drive alerts have no guard. That is
  // why three dialogs are expected in all.
  Raise(1, kIdeValue, 1);
  parameters.SetString("CPUThermalAlertMsg", "Shut down now.\r\n");
  Raise(4, 0);
  ASSERT_EQ(g_shown.size(), 3u);
  EXPECT_STREQ(g_shown[0].texts.actions, kDriveActions);
  EXPECT_STREQ(g_shown[1].texts.actions, "Call the help desk at 555.");
  EXPECT_STREQ(g_shown[2].texts.actions, "Shut down now.\r\n");
  EXPECT_STREQ(g_shown[2].texts.title, "Notification of Unsafe Internal Temperature") << "never from the registry";
}

// The repeated alerts must be swallowed. Types 3 and 4 share one guard, so the second of them
// opens nothing. Memory and processor alerts are told apart by unit: banks 2 and 3 each get a
// dialog, and a repeat of bank 2 does not.
TEST_F(LocalAlerts, GuardedKindsShowOneDialogPerUnitUntilItCloses) {
  Raise(4, 0);
  Raise(3, 0);
  Raise(8, 2);
  Raise(8, 2);
  Raise(8, 3);
  Raise(8, 0xFFFF);
  Raise(8, 0xFFFF);
  Raise(15, 1);
  Raise(15, 1);
  Raise(10, 1u << 16);
  Raise(10, 5u << 16);  // display 5 shares display 1's byte
  Raise(10, 2u << 16);
  std::vector<std::pair<DWORD, DWORD>> shown;
  for (const Shown& s : g_shown) shown.emplace_back(s.kind, s.unit);
  // Bank 2 becomes 1 << 2, which is 0x4, and bank 3 becomes 0x8. 0xFFFF is no real bank and takes
  // the top bit. Of the three monitor alerts only displays 1 and 2 open a dialog.
  EXPECT_EQ(shown, (std::vector<std::pair<DWORD, DWORD>>{
                       {1, 0}, {4, 0x4}, {4, 0x8}, {4, 0x80000000}, {8, 0x2}, {5, 1}, {5, 2}}));
  EXPECT_EQ(guards[0], 1u);
  // The bits of the three memory dialogs together: 0x4, 0x8 and 0x80000000.
  EXPECT_EQ(guards[3], 0x8000000Cu);
  EXPECT_EQ(guards[7], 0x2u);
  // Monitor guards take one byte per display, with room for four in a DWORD. Display 1 sets 0x100
  // and display 2 sets 0x10000, while display 5 falls on byte 5 mod 4, which is 1.
  EXPECT_EQ(guards[4], 0x00010100u);
}

// A second fault on a display with an open dialog changes that dialog instead of opening another.
// Only a fault bit that is not yet in the guard has any effect.
TEST_F(LocalAlerts, AMonitorFaultForAnOpenDisplayAddsToItsDetails) {
  Raise(11, 1u << 16 | 8);
  Raise(11, 1u << 16 | 2);
  Raise(11, 1u << 16 | 2);  // the same fault again
  Raise(11, 5u << 16 | 2);  // display 5: guarded by display 1's byte
  ASSERT_EQ(g_shown.size(), 1u);
  // The first opening returns g_dialogs[1], and it must be stored under display 1 for later faults
  // to find it.
  EXPECT_EQ(kind6[1], &g_dialogs[1]);
  ASSERT_EQ(g_updates.size(), 1u);
  EXPECT_EQ(g_updates[0].first, kind6[1]);
  // The codes follow the order of the bits and not of arrival: VTG is 2 and came second, HDF is 8
  // and came first.
  EXPECT_EQ(g_updates[0].second, "Error Code: VTG, HDF\nSerial Number: MON1\nModel: Maker 17\nManufacturer: VRN");
  // Fault 16 is new to the byte that displays 1 and 5 share, so the alert gets past the guard. The
  // dialogs are kept for each display separately, and display 5 has none yet, so one is opened and
  // not updated.
  Raise(11, 5u << 16 | 16);  // another fault of display 5: a dialog of its own
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[1].unit, 5u);
  EXPECT_EQ(kind6[5], &g_dialogs[2]);
}

// Alerts of one kind and unit on two threads at once: one dialog, which
// shows what both alerts said.
TEST_F(LocalAlerts, TwoAlertsAtOnceOpenOneDialog) {
  // In the first two rows the second alert adds nothing, so one dialog is enough. In the monitor
  // row it brings another fault, which must not get lost although the dialog it belongs to does
  // not exist yet.
  struct Row {
    const char* name;
    Alert first, second;
    const char* update;  // what the one dialog shows at the end, if updated
  } rows[] = {
      {"processor temperature", {"", 4, 0, 0, 0}, {"", 3, 0, 0, 0}, nullptr},
      {"memory bank", {"", 8, 1, 0, 0}, {"", 8, 1, 0, 0}, nullptr},
      {"monitor faults of one display",
       {"", 11, 1u << 16 | 8, 0, 0},
       {"", 11, 1u << 16 | 1, 0, 0},
       "Error Code: TMP, HDF\nSerial Number: MON1\nModel: Maker 17\nManufacturer: VRN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_shown.clear();
    g_updates.clear();
    std::fill(std::begin(guards), std::end(guards), 0);
    std::fill(std::begin(kind6), std::end(kind6), nullptr);
    // The count has to be back at zero, or FakeOpen would not take this row's first opening for
    // the one to hold.
    g_opening = 0;
    g_hold = true;
    std::thread first([&] { Raise(row.first.type, row.first.a); });
    while (g_opening == 0) Sleep(1);  // the first is inside the dialog's opening
    std::thread second([&] { Raise(row.second.type, row.second.a); });
    // The second alert must finish while the first is still held inside its opening. If it waited
    // for that dialog, this join would never return. It therefore has to find the guard already
    // set before the dialog exists.
    second.join();
    g_hold = false;
    first.join();
    EXPECT_EQ(g_shown.size(), 1u);
    if (row.update != nullptr) {
      ASSERT_FALSE(g_updates.empty());
      // Only the last update is compared. What counts is that the dialog ends up with both faults,
      // 1 as TMP and 8 as HDF, whichever thread brought them there.
      EXPECT_EQ(g_updates.back().second, row.update);
    }
  }
}

TEST_F(LocalAlerts, ADialogThatCouldNotOpenLeavesNoGuardBehind) {
  g_fail = true;
  // One value serves all five types. For the monitor alerts it is display 1, and for type 11 also
  // fault bit 1.
  for (DWORD type : {4u, 8u, 10u, 11u, 15u}) Raise(type, 1u << 16 | 1);
  // Five attempts were recorded although each returned no dialog.
  EXPECT_EQ(g_shown.size(), 5u);
  // A guard is released when its dialog closes, and a dialog that never opened cannot close. A
  // guard left set here would silence its kind from then on.
  for (DWORD guard : guards) EXPECT_EQ(guard, 0u);
  for (CWnd* dialog : kind6) EXPECT_EQ(dialog, nullptr);
  g_fail = false;
  g_shown.clear();
  for (DWORD type : {4u, 8u, 10u, 11u, 15u}) Raise(type, 1u << 16 | 1);
  EXPECT_EQ(g_shown.size(), 5u) << "the next alert of each kind opens its dialog";
}

TEST_F(LocalAlerts, DetailsThatDoNotFitAreCutAtAWholeLine) {
  // Forty memory sockets: two headings and eighty module lines.
  for (uint32_t socket = 0; socket < 40; ++socket) scripted::Set(6, socket, Module(65536, ""));
  Raise(12, 0);
  ASSERT_EQ(g_shown.size(), 1u);
  std::string details = static_cast<LPCSTR>(g_shown[0].texts.details);
  // The same text before cutting, built from the same scripted modules, serves as the measure for
  // what was shown.
  std::string whole = static_cast<LPCSTR>(BuildMemoryConfigDetails());
  // Makes sure that something was cut at all. Otherwise the checks below would say nothing, and
  // the next one but one would look past the last line.
  ASSERT_LT(details.size(), whole.size());
  EXPECT_EQ(whole.substr(0, details.size()), details);
  EXPECT_EQ(whole[details.size()], '\n') << "cut at a line's end";
  EXPECT_LE(details.size(), static_cast<std::size_t>(kMaxDetailsLength));
  // The last line has no line end of its own, so there is one line more than there are line ends.
  EXPECT_LE(std::count(details.begin(), details.end(), '\n') + 1, kMaxDetailsLines);
  // The search starts behind the line end at the cut and finds where the following line stops,
  // which is the length the text would have had with it. If that was the last line, find returns
  // npos, which is above the limit too.
  std::size_t next = whole.find('\n', details.size() + 1);
  EXPECT_TRUE(next > static_cast<std::size_t>(kMaxDetailsLength) ||
              std::count(details.begin(), details.end(), '\n') + 1 == kMaxDetailsLines)
      << "the next line would not have fit";

  // A single line of 1500 has no line end to cut at, so it is cut at the limit itself. Two lines
  // of 600 make 1201 with the line end between them, more than the limit of 1024, so only the
  // first is kept.
  struct Case {
    const char* name;
    std::string details;
    std::string expected;
  } cases[] = {
      {"fits", "a\nb", "a\nb"},
      {"one line too long", std::string(1500, 'x'), std::string(kMaxDetailsLength, 'x')},
      {"lines too long together", std::string(600, 'x') + "\n" + std::string(600, 'y'), std::string(600, 'x')},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(CutDetails(c.details.c_str())), c.expected);
  }
}

TEST_F(JapaneseAlerts, ALongLineIsCutBetweenCharacters) {
  // 1023 single bytes, then a two-byte character that would end past the limit.
  std::string line = std::string(kMaxDetailsLength - 1, 'x') + InCodePage("日本", "CP932");
  EXPECT_EQ(std::string(CutDetails(line.c_str())), std::string(kMaxDetailsLength - 1, 'x'));
}

TEST_F(LocalAlerts, TheMemoryChangeTextComparesTheKeptModulesWithTheLibrarys) {
  // Overwrites what the fixture stored, so that the registry still holds the second socket as
  // empty while the library reports MOD1 there.
  KeepMemoryState(false);
  std::vector<CMemoryModuleRecord> stored, current;
  CAlertParameters parameters;
  parameters.Open();
  // The two lists are filled in step, so equal positions mean the same socket. The loop stops at
  // the first socket that either side cannot read, here after two.
  for (BYTE socket = 0;; ++socket) {
    CMemoryModuleRecord now, kept;
    if (now.Read(socket) != 0 || parameters.ReadMemoryInfo(socket, kept) != 0) break;
    current.push_back(now);
    stored.push_back(kept);
  }
  // This text is laid out differently from the dialog's details: it leaves out the memory type and
  // writes "Empty" for a socket without a module.
  EXPECT_STREQ(BuildMemoryChangeText(stored, current),
               "Memory configuration change.  The following have changed:\nPrev:\n1: 64 MB, 100 MHz, MOD0\n2: "
               "Empty\n\nCurr:\n1: 64 MB, 100 MHz, MOD0\n2: 128 MB, 100 MHz, MOD1\n");
}

// Through the frame: the "TORVELIN ALERT" message, the flag read from the
// registry, the guards released by the dialogs' closing, and the texts of
// the dialogs that are open.
class AlertFrame : public ::testing::Test {
 protected:
  // The devices and the flag are in place before the frame is created, so it finds them from the
  // start.
  AlertFrame() : machine(Options{.virtual_clock = true}) {
    ScriptDevices();
    SetFlag(kAllBits);
    frame = new CMainFrame;
  }
  // The body of the destructor runs before the members go, so the window is destroyed while its
  // machine still exists.
  ~AlertFrame() override { frame->DestroyWindow(); }

  // Writes the flag as another part of the program would, through the registry. Calling it in the
  // middle of a test shows whether the frame reads it anew.
  static void SetFlag(DWORD bits) {
    CAlertParameters parameters;
    parameters.Open();
    parameters.SetEnableLocalAlertMsgFlag(bits);
  }

  // info lives only during this call. That is enough, because SendMessage does not return until
  // the frame has handled the alert.
  void Send(DWORD type, DWORD a, DWORD c = 0, DWORD d = 0) {
    LocalAlertInfo info{a, c, d};
    frame->SendMessage(g_uLocalAlertMessage, type, reinterpret_cast<LPARAM>(&info));
  }

  // Callback for EnumWindows, which passes the list through lParam. Returning TRUE keeps the
  // enumeration going.
  static BOOL CALLBACK Collect(HWND hwnd, LPARAM found) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(hwnd);
    return TRUE;
  }
  // One text ("title", "message", "actions", "details") of every open
  // alert dialog, oldest first, as "kind/0xunit TEXT" with line ends as \n
  // and \r.
  std::vector<std::string> Logged(const std::string& what) {
    std::vector<HWND> windows;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&windows));
    // EnumWindows lists windows by their place on the screen. Sorting by handle gives the order in
    // which they were made on this machine, which the expected lists below depend on.
    std::sort(windows.begin(), windows.end());
    // 0 means the window's own title, and the other numbers are the dialog's text controls. A name
    // that is not known is treated as "title".
    int id = what == "message" ? 1100 : what == "actions" ? 1101 : what == "details" ? 1102 : 0;
    std::vector<std::string> found;
    for (HWND hwnd : windows) {
      // Picks the alert dialogs out of all the top-level windows. A window without a CWnd object
      // gives a null pointer, and the cast turns that and any other class into null.
      auto* dialog = dynamic_cast<CAlertDialog*>(CWnd::FromHandlePermanent(hwnd));
      if (dialog == nullptr) continue;
      char text[4096] = {};
      if (id == 0) GetWindowTextA(hwnd, text, sizeof text);
      else GetDlgItemTextA(hwnd, id, text, sizeof text);
      char head[32];
      std::snprintf(head, sizeof head, "%lu/0x%lX ", static_cast<unsigned long>(dialog->GetKind()),
                    static_cast<unsigned long>(dialog->GetUnit()));
      std::string entry = head;
      // Line ends are written out as visible characters, so that an entry stays on one line when a
      // comparison fails.
      for (const char* at = text; *at != '\0'; ++at) entry += *at == '\n' ? "\\n" : *at == '\r' ? "\\r" : std::string(1, *at);
      found.push_back(entry);
    }
    return found;
  }

  TestMachine machine;
  CMainFrame* frame = nullptr;
};

TEST_F(AlertFrame, TheFrameShowsEachAlertOnceUntilItsDialogCloses) {
  Send(4, 0);
  Send(4, 0);
  Send(8, 2);
  Send(8, 2);
  // The closing is only announced, with the kind in wParam and the unit in lParam, and the dialogs
  // themselves stay open. The guards are free again, so the next two alerts open second dialogs
  // beside the first ones, and the list below has both pairs.
  frame->SendMessage(WM_ALERT_WINDOW_CLOSED, 1, 0);
  frame->SendMessage(WM_ALERT_WINDOW_CLOSED, 4, 0x4);
  Send(3, 0);
  Send(8, 2);
  Send(11, 1u << 16 | 8);
  // The display's fault dialog is open, so this adds to it, and the list below has one entry of
  // kind 6.
  Send(11, 1u << 16 | 2);
  SetFlag(kAllBits & ~LOCAL_ALERT_BATTERY_FAILED);  // read again for the next alert
  // Turned away by the flag just written. The next alert, with its own bit still set, shows that
  // only this type was switched off.
  Send(20, 0);
  Send(19, 0);
  EXPECT_EQ(Logged("title"), (std::vector<std::string>{
                                 "1/0x0 Notification of Unsafe Internal Temperature",
                                 "4/0x4 Notification of Correctable Memory Error",
                                 "1/0x0 Notification of Unsafe Internal Temperature",
                                 "4/0x4 Notification of Correctable Memory Error",
                                 "6/0x1 Notification of Monitor Hardware Fault",
                                 "10/0x0 Notification of Battery Charge Fault",
                             }));
  std::vector<std::string> shown = Logged("details");
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      "6/0x1 Error Code: VTG, HDF\\nSerial Number: MON1\\nModel: Maker 17\\nManufacturer: VRN"),
            shown.end());
  // The newest dialog comes last in the list, and that is the battery charge alert.
  EXPECT_EQ(Logged("actions").back(),
            "10/0x0 Recommended actions:\\r\\n\\r\\n1) Make sure all batteries are operating in the recommended "
            "temperature range.\\r\\n2) Check for foreign objects in the battery slots.\\r\\n3) Remove and reinsert "
            "all batteries to resume normal battery operation.\\r\\n4) Contact your System Administrator or "
            "Authorized Reseller if you are still experiencing problems.");
  // The last dialog's texts stay in the registry.
  CAlertParameters parameters;
  parameters.Open();
  // The dialogs before this one stored their texts under the same names, so only the last alert
  // can be found here.
  CString title, details;
  parameters.QueryString("AlertTitle", title);
  parameters.QueryString("AlertAssetInfo", details);
  EXPECT_STREQ(title, "Notification of Battery Charge Fault");
  EXPECT_STREQ(details, "Battery Number: 1\nSerial Number: BAT0\nSystem Serial Number: SYS0001");
}

// Runs on a thread of its own. SendMessage to a window of another thread waits until that thread
// has handled the message, so info may live on this stack.
DWORD WINAPI SendProcessorAlert(LPVOID frame_window) {
  LocalAlertInfo info{0, 0, 0};
  SendMessageA(static_cast<HWND>(frame_window), g_uLocalAlertMessage, 4, reinterpret_cast<LPARAM>(&info));
  return 0;
}

// The message's lParam is an address in the sender: another program's,
// even one that names a valid address here, opens nothing; the same post
// from this process does.
TEST_F(AlertFrame, OnlyThisProcessesAlertMessagesAreShown) {
  // A posted message is read later, when the queue is emptied, so the alert must not be a local
  // that could be gone by then.
  static LocalAlertInfo info{0, 0, 0};
  const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&info));
  // Handles whatever waits in this thread's queue and returns when it is empty. Without it a
  // posted alert would not have been handled yet, and an empty list would prove nothing.
  auto pump = [] {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  };
  // The other program registers the same name and so gets the same message number. It passes an
  // address that is valid here, which means the frame can turn it away only by its sender and not
  // by a bad pointer.
  EXPECT_EQ(machine.RunExternal({"post-broadcast", "TORVELIN ALERT", "4", address}), 0);
  pump();
  EXPECT_TRUE(Logged("title").empty());
  // The same message, number and address from this process. It shows that the one before was
  // refused for where it came from.
  PostMessageA(frame->m_hWnd, g_uLocalAlertMessage, 4, reinterpret_cast<LPARAM>(&info));
  pump();
  EXPECT_EQ(Logged("title"), (std::vector<std::string>{"1/0x0 Notification of Unsafe Internal Temperature"}));
}

TEST_F(AlertFrame, AlertsSentFromTwoThreadsAtOnceOpenOneDialog) {
  HANDLE threads[2];
  // Both threads send to a window that belongs to this thread, so their alerts are handled only
  // while this thread looks for messages.
  for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, SendProcessorAlert, frame->m_hWnd, 0, nullptr);
  DWORD left = 2;
  while (left > 0) {
    // Waits for a thread to end or for a sent message to arrive. Waiting for the threads alone
    // would never end, as each of them waits for this thread to answer.
    DWORD result = MsgWaitForMultipleObjects(left, threads, FALSE, INFINITE, QS_SENDMESSAGE);
    // With two threads left, results 0 and 1 name the one that ended and 2 means that a message is
    // waiting.
    if (result < WAIT_OBJECT_0 + left) {
      CloseHandle(threads[result - WAIT_OBJECT_0]);
      // The last handle moves into the gap, so the first left entries remain the ones still to
      // wait for. A closed handle must not be waited on again.
      threads[result - WAIT_OBJECT_0] = threads[--left];
    } else {
      MSG msg;
      // PeekMessage delivers sent messages to their window before it looks at the queue.
      // PM_NOREMOVE leaves posted messages where they are.
      PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
  }
  EXPECT_EQ(Logged("title").size(), 1u);
}

}  // namespace
