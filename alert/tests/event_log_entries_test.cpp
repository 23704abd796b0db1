// The event-log entries of the alerts on Windows NT, read back from the
// machine's System log, against a scripted hardware library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alert_settings.h"
#include "event_log_entries.h"
#include "scripted_library.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Scripts the records a hardware library would return, raises alerts through WriteAlertEvent on a
// test machine, and compares the resulting System log entries field by field. ScriptDevices sets
// up the shared devices, and the strings expected by the tests repeat its values, so the two must
// change together. Tests that need different memory modules script them over the shared ones
// before the alert is raised. ReadSystemLog turns the raw log back into Entry values, keeping the
// order in which the alerts were written. Other tests cover the registry values of the event
// source, a call without alert info, and Windows 98, where no source may be registered.
struct Entry {
  DWORD id = 0;
  WORD type = 0;
  WORD category = 0;
  std::vector<std::string> strings;
};

// Returns the entries of the alert source, oldest first; a log that cannot be opened gives an
// empty list, so callers check the count before they index.
std::vector<Entry> ReadSystemLog() {
  std::vector<Entry> entries;
  HANDLE log = OpenEventLogA(nullptr, "System");
  if (log == nullptr) return entries;
  std::vector<char> buffer(1 << 17);
  DWORD read = 0, needed = 0;
  // Sequential reads continue where the last one on this handle stopped. The loop ends when a call
  // fails, which is also how the end of the log shows itself.
  while (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(), buffer.size(), &read,
                       &needed)) {
    // One read can return several records back to back, so this walks the bytes actually read, not
    // the buffer's full size.
    for (DWORD at = 0; at < read;) {
      EVENTLOGRECORD head;
      // Copied out because the record sits in a char buffer; the variable-length parts are still
      // read in place through base.
      std::memcpy(&head, buffer.data() + at, sizeof head);
      const char* base = buffer.data() + at;
      // The source name follows the fixed header directly. Comparing it leaves out entries that
      // other sources put in the System log.
      if (std::string(base + sizeof head) == kAlertEventSource) {
        Entry e{head.EventID, head.EventType, head.EventCategory, {}};
        const char* text = base + head.StringOffset;
        // The strings lie end to end, each with its terminator. The step uses the string just
        // appended, so it relies on the body running before the increment: after "C:" the pointer
        // moves 3 bytes.
        for (WORD i = 0; i < head.NumStrings; ++i, text += e.strings.back().size() + 1) e.strings.emplace_back(text);
        entries.push_back(e);
      }
      // Length covers the whole record with its strings and padding, so the step is the same for
      // skipped sources.
      at += head.Length;
    }
  }
  CloseEventLog(log);
  return entries;
}

// The bytes start at zero, so any field a test does not set reads as 0 or as empty text.
std::vector<uint8_t> Record(std::size_t size) { return std::vector<uint8_t>(size); }

// Builds a memory module record. Kind 4 appears as SODIMM in the expected strings, and an empty
// serial drops the S/N part of a configuration line.
std::vector<uint8_t> Module(uint32_t megabytes, uint8_t kind, uint16_t mhz, const char* serial) {
  std::vector<uint8_t> record = Record(266);
  record[1] = kind;
  // The size is stored in units of 1/1024 MB: 32 becomes 32768 here and is expected back as "32".
  scripted::Put<uint32_t>(record, 157, megabytes << 10);
  scripted::Put<uint16_t>(record, 230, mhz);
  scripted::PutText(record, 111, serial);
  return record;
}

// One machine's worth of devices: two IDE drives, a SCSI disk, two memory
// modules, a monitor, a processor, a battery and PC Card slots 0 (a card),
// 1 (empty) and 2 (the library cannot answer).
void ScriptDevices() {
  scripted::Bind();
  std::vector<uint8_t> security = Record(249);
  scripted::PutText(security, 27, "8J29CPX40012");
  // This serial closes the strings of the drive, processor and battery entries.
  scripted::Set(14, 0, security);
  for (uint32_t index : {0u, 1u}) {
    std::vector<uint8_t> ide = Record(118);
    scripted::Put<uint32_t>(ide, 17, 9590 + index);
    // Drive letters are a bit mask with bit 0 for A:. Index 0 gives 1 << 2 = 4, which is C:, and
    // index 1 gives 8, which is D:; the table passes the same masks to IdeDriveValue.
    scripted::Put<uint32_t>(ide, 21, 1u << (2 + index));
    // The error code ends the first string of a failure entry: 7 gives "1736-7" and 8 gives
    // "1736-8".
    ide[33] = static_cast<uint8_t>(7 + index);
    // The trailing blanks are deliberate: the entries must show the serial without them.
    scripted::PutText(ide, 36, "52F7H4A1  ");
    scripted::PutText(ide, 57, "00J2A0A1");
    scripted::PutText(ide, 66, index ? "HDD SECOND" : "HDD DK23BA-10");
    scripted::Set(5, index, ide);
  }
  // A disk per controller (the script answers by controller): 0 and 1.
  struct ScsiDisk {
    uint32_t megabytes, letters;
    uint16_t error;
    const char *model, *revision, *serial;
  };
  // The masks 1 << 4 and 1 << 6 stand for E: and G:, and the errors 3 and 5 end up in "6636-3" and
  // "6636-5".
  const ScsiDisk disks[] = {{4096, 1u << 4, 3, "VARNEL DISK", "1.0", "SC123"},
                            {2048, 1u << 6, 5, "OTHER DISK", "2.0", "SC456"}};
  for (uint32_t controller = 0; controller < 2; ++controller) {
    const ScsiDisk& d = disks[controller];
    std::vector<uint8_t> disk = Record(81), lun = Record(121);
    scripted::Put<uint32_t>(disk, 1, d.megabytes);
    scripted::Put<uint32_t>(disk, 77, d.letters);
    scripted::Put<uint16_t>(lun, 115, d.error);
    scripted::PutText(lun, 3, d.model);
    scripted::PutText(lun, 44, d.revision);
    scripted::PutText(lun, 58, d.serial);
    scripted::Set(31, controller, disk);
    scripted::Set(30, controller, lun);
  }
  scripted::Set(6, 0, Module(32, 4, 100, "0A31F2C4"));
  scripted::Set(6, 1, Module(32, 4, 100, ""));
  std::vector<uint8_t> monitor = Record(480);
  scripted::PutText(monitor, 260, "Laptop Panel");
  scripted::PutText(monitor, 388, "00C0FFEE");
  scripted::PutText(monitor, 459, "VRN");
  scripted::Set(20, 0, monitor);
  std::vector<uint8_t> second = Record(480);
  scripted::PutText(second, 260, "Desk Monitor");
  scripted::PutText(second, 388, "MON2");
  scripted::PutText(second, 459, "OTH");
  // Display 2 is scripted and display 1 is not, so a fault on display 2 can only match if the
  // index is taken from the alert info.
  scripted::Set(20, 2, second);
  std::vector<uint8_t> processor = Record(304);
  scripted::Put<uint32_t>(processor, 0, 366);
  processor[5] = 10;
  scripted::Put<uint32_t>(processor, 6, 0);
  scripted::PutText(processor, 10, "Mobile Pentium(R) II");
  scripted::Set(0, 0, processor);
  std::vector<uint8_t> battery = Record(147);
  // With 50 here and 40 below, the degraded battery entry must show 20, the loss of 10 as a
  // percentage of 50.
  scripted::Put<uint32_t>(battery, 84, 50);
  scripted::Put<uint32_t>(battery, 102, 40);
  scripted::PutText(battery, 47, "BT-77");
  scripted::Set(35, 0, battery);
  std::vector<uint8_t> card = Record(376);
  scripted::PutText(card, 0, "Varnel");
  scripted::PutText(card, 80, "56K Fax Modem PC Card");
  scripted::Set(42, 0, card);
  // The extra argument makes this slot answer with code 10 instead of a card. Slot 2 gets no
  // script at all, and both cases must log the slot number alone.
  scripted::Set(42, 1, Record(376), 10);
}

Options Nt() {
  Options options;
  options.personality = "nt4";
  return options;
}

TEST(AlertEventLog, EachAlertTypeWritesItsEntry) {
  TestMachine machine(Nt());
  ScriptDevices();
  const std::string serial = "8J29CPX40012";
  // One alert and the entry it must leave. The rows run in order against one machine, so a new row
  // belongs at the place where its entry should appear in the log.
  struct Row {
    const char* what;
    WORD type;
    // The meaning of the values depends on the type. For monitor faults the first value holds the
    // display in its upper 16 bits and the fault in the lower: 2 << 16 | 4 is fault 4 on display
    // 2, shown as CRN. For the removed cover it is seconds since 1970: 929347200 is 10756 days and
    // 28800 seconds, so 06/14/99 08:00:00.
    LocalAlertInfo info;
    // The full 32 bits are compared, since the severity bits matter: processor critical is
    // 0xC00203FA and PC Card critical 0x800203FA, the same low word.
    DWORD id;  // 0: no entry
    // Kept apart from the id because the two can differ: 0x800203EB carries warning severity in
    // its top bits but is logged as an error.
    WORD event_type;
    std::vector<std::string> strings;
  } rows[] = {
      {"IDE drive good", 0, {IdeDriveValue(0, 4), 1, 0}, 0x800203EA, EVENTLOG_INFORMATION_TYPE,
       {"C:", "HDD DK23BA-10", "52F7H4A1", serial}},
      {"SCSI drive good", 0, {0, 2, PackedScsiAddress(0, 0, 0, 0)}, 0x800203EA, EVENTLOG_INFORMATION_TYPE,
       {"E:", "VARNEL DISK", "SC123", serial}},
      {"IDE failure predicted", 1, {IdeDriveValue(1, 8), 1, 0}, 0x800203EB, EVENTLOG_ERROR_TYPE,
       {"1736-8", "D:", "Disk Controller 0 Hard Drive 1", "HDD SECOND", "9591", "52F7H4A1", "00J2A0A1", serial}},
      {"SCSI failure predicted", 1, {0, 0, PackedScsiAddress(0, 0, 0, 0)}, 0x800203EB, EVENTLOG_ERROR_TYPE,
       {"6636-3", "E:", "Bus 0, Device 0", "VARNEL DISK", "4096", "SC123", "1.0", serial}},
      {"SCSI failure predicted, bus 2 device 5", 1, {0, 2, PackedScsiAddress(1, 2, 5, 0)}, 0x800203EB,
       EVENTLOG_ERROR_TYPE, {"6636-5", "G:", "Bus 2, Device 5", "OTHER DISK", "2048", "SC456", "2.0", serial}},
      {"processor normal", 2, {}, 0x800203E8, EVENTLOG_INFORMATION_TYPE, {}},
      {"processor caution", 3, {}, 0x800203E9, EVENTLOG_WARNING_TYPE, {}},
      {"processor critical", 4, {}, 0xC00203FA, EVENTLOG_ERROR_TYPE, {}},
      {"cover removed", 5, {929347200, 0, 0}, 0x800203F2, EVENTLOG_ERROR_TYPE, {"06/14/99", "08:00:00"}},
      {"SCSI status", 6, {0, 8, PackedScsiAddress(1, 2, 3, 0)}, 0x800203EC, EVENTLOG_ERROR_TYPE, {"8", "1", "2", "3"}},
      {"ECC normal", 7, {1, 0, 0}, 0x800203ED, EVENTLOG_INFORMATION_TYPE, {"1"}},
      {"ECC excessive", 8, {0, 0, 0}, 0x800203EE, EVENTLOG_ERROR_TYPE, {"0", "0A31F2C4", "SODIMM", "32"}},
      {"ECC excessive, module unknown", 8, {0xFFFFFFFF, 0, 0}, 0x800203EE, EVENTLOG_ERROR_TYPE, {"", "", "", "0"}},
      {"monitor good", 9, {0, 0, 0}, 0x800203EF, EVENTLOG_INFORMATION_TYPE, {"Hardware"}},
      {"monitor too hot", 10, {1, 0, 0}, 0x800203F0, EVENTLOG_ERROR_TYPE,
       {"Temperature", "TMP", "00C0FFEE", "Laptop Panel", "VRN"}},
      {"monitor fault", 11, {8, 0, 0}, 0x800203F0, EVENTLOG_ERROR_TYPE,
       {"Hardware", "HDF", "00C0FFEE", "Laptop Panel", "VRN"}},
      {"monitor fault on display 2", 11, {2u << 16 | 4, 0, 0}, 0x800203F0, EVENTLOG_ERROR_TYPE,
       {"Hardware", "CRN", "MON2", "Desk Monitor", "OTH"}},
      {"never raised", 13, {}, 0, 0, {}},
      {"processor errors normal", 14, {}, 0x800203F3, EVENTLOG_INFORMATION_TYPE, {}},
      {"processor errors", 15, {0, 0, 0}, 0x800203F4, EVENTLOG_ERROR_TYPE,
       {"Mobile Pentium(R) II", "366", "10", "0", serial}},
      {"Ultra ATA", 16, {IdeDriveValue(0, 4), 0, 0}, 0x800203F5, EVENTLOG_ERROR_TYPE,
       {"1736-7", "C:", "Disk Controller 0 Hard Drive 0", "HDD DK23BA-10", "9590", "52F7H4A1", "00J2A0A1", serial}},
      {"battery normal", 17, {}, 0, 0, {}},
      {"battery degraded", 18, {0, 0, 0}, 0x800203F6, EVENTLOG_ERROR_TYPE, {"1", "20", "BT-77", serial}},
      {"battery charge fault", 19, {0, 0, 0}, 0x800203F7, EVENTLOG_ERROR_TYPE, {"1", "BT-77", serial}},
      {"battery failed", 20, {0, 0, 0}, 0x800203F7, EVENTLOG_ERROR_TYPE, {"1", "BT-77", serial}},
      {"PC Card safe", 21, {1, 0, 0}, 0x800203F8, EVENTLOG_ERROR_TYPE, {"1"}},
      {"PC Card warning", 22, {0, 0, 0}, 0x800203F9, EVENTLOG_ERROR_TYPE, {"Varnel", "56K Fax Modem PC Card", "0"}},
      {"PC Card critical, empty slot", 23, {1, 0, 0}, 0x800203FA, EVENTLOG_ERROR_TYPE, {"1"}},
      {"PC Card critical, slot not answered", 23, {2, 0, 0}, 0x800203FA, EVENTLOG_ERROR_TYPE, {"2"}},
      {"past the types", 24, {}, 0, 0, {}},
  };
  // Everything is written before the log is read once, so the check below also covers the order of
  // the entries.
  for (const Row& row : rows) WriteAlertEvent(row.type, &row.info);

  std::vector<Entry> entries = ReadSystemLog();
  std::size_t next = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Rows without an entry do not advance next. If such a type did write one, the following rows
    // would be compared with the wrong entry and fail.
    if (row.id == 0) continue;
    // Stops the test before the index passes the end when an entry is missing.
    ASSERT_LT(next, entries.size());
    const Entry& e = entries[next++];
    EXPECT_EQ(e.id, row.id);
    EXPECT_EQ(e.type, row.event_type);
    EXPECT_EQ(e.category, kAlertEventCategory);
    EXPECT_EQ(e.strings, row.strings);
  }
  EXPECT_EQ(next, entries.size()) << "types without an entry write none";
}

// The stored configuration is the one before the change, which the detector
// keeps as PreviousMemoryInfo.
TEST(AlertEventLog, AMemoryChangeShowsThePreviousAndTheCurrentModules) {
  TestMachine machine(Nt());
  ScriptDevices();
  // A third socket that answers but is empty: it must still get a line, with 0 MB and no serial.
  scripted::Set(6, 2, Module(0, 0, 0, ""));
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());  // keeps the modules as they are now
  // The module changes only after Open has stored the old one; scripting it earlier would leave no
  // 32 MB module to show as previous.
  scripted::Set(6, 0, Module(64, 4, 133, "0B00"));
  CMemoryModuleRecord now;
  ASSERT_EQ(now.Read(0), 0u);
  ASSERT_EQ(parameters.WriteMemoryInfo(0, now), 0u);
  parameters.Close();

  // Bit n marks socket n as changed: 0x5 has bits 0 and 2 set, so the first string is "0, 2".
  LocalAlertInfo info{0x5, 0, 0};
  WriteAlertEvent(ALERT_MEMORY_CONFIG_CHANGE, &info);
  std::vector<Entry> entries = ReadSystemLog();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, 0x800203F1u);
  EXPECT_EQ(entries[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(entries[0].strings,
            (std::vector<std::string>{"0, 2",
                                      "Socket #0: 32 MB, SODIMM, 100 MHz, S/N 0A31F2C4\n"
                                      "Socket #1: 32 MB, SODIMM, 100 MHz\n"
                                      "Socket #2: 0 MB,  , 0 MHz\n",
                                      "Socket #0: 64 MB, SODIMM, 133 MHz, S/N 0B00\n"
                                      "Socket #1: 32 MB, SODIMM, 100 MHz\n"
                                      "Socket #2: 0 MB,  , 0 MHz\n"}));
}

// A library that answers every socket: the walk ends with the socket byte,
// and each configuration string keeps whole lines within its bound.
TEST(AlertEventLog, MemoryStringsAreBounded) {
  TestMachine machine(Nt());
  ScriptDevices();
  // One module for each value of a socket byte, with a long serial, so that the full list is far
  // longer than one string may be.
  for (uint32_t socket = 0; socket < 256; ++socket)
    scripted::Set(6, socket, Module(128, 4, 100, "0123456789ABCDEF0123456789ABCDEF"));
  LocalAlertInfo info{0xFFFFFFFF, 0, 0};
  WriteAlertEvent(ALERT_MEMORY_CONFIG_CHANGE, &info);
  std::vector<Entry> entries = ReadSystemLog();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].strings.size(), 3u);
  // "30, 31" is 6 characters long, so finding it at size - 6 means that the list ends there; the
  // 32-bit mask has no bit for socket 32 or above.
  EXPECT_EQ(entries[0].strings[0].rfind("30, 31"), entries[0].strings[0].size() - 6) << "a bit per socket 0-31";
  for (int i : {1, 2}) {
    const std::string& text = entries[0].strings[i];
    EXPECT_LE(text.size(), static_cast<std::size_t>(kMaxAlertEventString));
    // A line here has at most 75 characters, as for socket 255, so stopping before the first line
    // that does not fit leaves a gap of less than 100.
    EXPECT_GT(text.size(), static_cast<std::size_t>(kMaxAlertEventString) - 100);
    EXPECT_EQ(text.back(), '\n') << "whole lines only";
  }
}

TEST(AlertEventLog, TheSourceIsRegisteredAndKeepsWhatIsThere) {
  TestMachine machine(Nt());
  ScriptDevices();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAlertEventSourceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // The value is set before the first alert, as if another program had registered it; sizeof
  // counts the terminator, which a registry string includes.
  const char other[] = "C:\\Other\\Messages.dll";
  ASSERT_EQ(RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(other),
                           sizeof other),
            ERROR_SUCCESS);
  LocalAlertInfo info{};
  WriteAlertEvent(ALERT_CPU_THERMAL_CAUTION, &info);
  char text[MAX_PATH] = {};
  DWORD size = sizeof text, type = 0, number = 0;
  EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, other) << "a value that exists stays";
  // RegQueryValueExA overwrites size with the length it returned, so it must be reset before the
  // next query.
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(key, "CategoryMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_STREQ(text, kAlertEventMessageFile);
  for (const char* name : {"CategoryCount", "TypesSupported"}) {
    size = sizeof number;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
  }
  // Holds the last value read, TypesSupported: 7 is error 1, warning 2 and information 4 combined.
  EXPECT_EQ(number, 7u);
  RegCloseKey(key);
  EXPECT_EQ(ReadSystemLog().size(), 1u);
}

// A null info must give the failure value and leave the string list null, even for a processor
// alert whose entry has no strings.
TEST(AlertEventLog, NoInfoBuildsNoStrings) {
  LPSTR* strings = nullptr;
  DWORD id = 0;
  WORD type = 0xFFFF;
  EXPECT_EQ(BuildAlertEventStrings(&strings, &id, ALERT_CPU_THERMAL_CAUTION, nullptr, &type),
            kAlertEventStringsFailed);
  EXPECT_EQ(strings, nullptr);
}

// The absence of the source key is the evidence here: on NT, writing an alert registers the
// source, as the test above shows.
TEST(AlertEventLog, Windows98WritesNothing) {
  TestMachine machine;
  ScriptDevices();
  LocalAlertInfo info{};
  WriteAlertEvent(ALERT_CPU_THERMAL_CRITICAL, &info);
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAlertEventSourceKey, 0, KEY_READ, &key), ERROR_SUCCESS)
      << "no source registered";
}

}  // namespace
