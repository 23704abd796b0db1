// The settings under the service key on a machine's registry, with a
// scripted library for the records they seed from.
#include <gtest/gtest.h>

#include <string>

#include "alert_settings.h"
#include "scripted_library.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Builds one scripted memory-module record of 266 bytes, all zero except the byte at 1, the size
// at offset 157 and the serial text at 111. The size goes in as kilobytes while the settings
// report megabytes: 131072 here reads back as 128 from GetSizeMB.
std::vector<uint8_t> Module(uint32_t kilobytes, const char* serial) {
  std::vector<uint8_t> record(266);
  record[1] = 3;
  scripted::Put(record, 157, kilobytes);
  scripted::PutText(record, 111, serial);
  return record;
}

// A cover-removal record: 2 May 1999 10:20:30.
std::vector<uint8_t> Removal(uint8_t month = 5) {
  // The year takes two bytes, low byte first: 0xCF, 0x07 is 0x07CF, or 1999. Only the month can be
  // varied, so that a test can script a date that doesn't exist.
  return {0xCF, 0x07, month, 2, 10, 20, 30};
}

// Each test gets its own fixture object, and so its own machine. The constructor only scripts the
// library and opens no settings, which leaves a test free to change the records or the binding
// before its first Open.
class Settings : public ::testing::Test {
 protected:
  Settings() {
    scripted::Bind();
    // Two modules, 64 MB in socket 0 and 128 MB in socket 1. They differ in size and serial
    // number, so a test that reads the wrong socket fails.
    scripted::Set(6, 0, Module(65536, "AAAA"));
    scripted::Set(6, 1, Module(131072, "BBBB"));
    scripted::Set(27, 0, Removal());
  }

  // True when the value is there, whatever its type or size, because only its size is asked for.
  // False covers a missing key as well as a missing value.
  static bool ValueExists(LPCSTR subkey, LPCSTR name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    bool there = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return there;
  }

  // Reads through a handle of its own, so it shows what is stored in the registry and not what a
  // CAlertParameters object returns. A value that can't be read gives 0, and the type is not
  // checked; where a missing value matters, ValueExists has to be asked too.
  static DWORD Dword(LPCSTR name) {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAlertServiceKey, 0, KEY_READ, &key);
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
  }

  TestMachine machine;
};

TEST_F(Settings, TheFirstOpenSeedsTheKeptStateOnce) {
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  std::string memory = std::string(kAlertServiceKey) + "\\MemoryInfo";
  std::string previous = std::string(kAlertServiceKey) + "\\PreviousMemoryInfo";
  for (const char* socket : {"MemorySocket0", "MemorySocket1"}) {
    SCOPED_TRACE(socket);
    EXPECT_TRUE(ValueExists(memory.c_str(), socket));
    EXPECT_TRUE(ValueExists(previous.c_str(), socket));
  }
  // Only sockets 0 and 1 are scripted, so seeding must not leave an entry for a socket without a
  // record.
  EXPECT_FALSE(ValueExists(memory.c_str(), "MemorySocket2"));
  EXPECT_TRUE(ValueExists(kAlertServiceKey, "HoodRemovedTimeStamp"));
  EXPECT_EQ(Dword("CPUThermalPollFreq"), 1u);
  EXPECT_EQ(Dword("DrivePollFreq"), 120u);
  EXPECT_EQ(Dword("MonitorPollFreq"), 30u);
  EXPECT_EQ(Dword("CPUCRCPollFreq"), 30u);
  // These three frequencies are not written by Open. Their getters return status 7 for the missing
  // value but still fill in a default, here 12, 10 and 1 minutes, so a caller can use the minutes
  // despite the nonzero status.
  for (const char* unseeded : {"ECCMemoryPollFreq", "BatteryPollFreq", "PCCardPollFreq"})
    EXPECT_FALSE(ValueExists(kAlertServiceKey, unseeded)) << unseeded;
  DWORD minutes = 0;
  EXPECT_EQ(parameters.GetEccMemoryPollFreq(&minutes), 7u);
  EXPECT_EQ(minutes, 12u);
  EXPECT_EQ(parameters.GetBatteryPollFreq(&minutes), 7u);
  EXPECT_EQ(minutes, 10u);
  EXPECT_EQ(parameters.GetPcCardPollFreq(&minutes), 7u);
  EXPECT_EQ(minutes, 1u);

  CMemoryModuleRecord kept;
  // Reads the seeded copy back from the registry: socket 1 was scripted with 131072 KB, and 131072
  // / 1024 is 128 MB.
  ASSERT_EQ(parameters.ReadMemoryInfo(1, kept), 0u);
  EXPECT_EQ(kept.GetSizeMB(), 128u);
  EXPECT_STREQ(kept.GetSerialNumber(), "BBBB");
}

TEST_F(Settings, NothingIsSeededBeforeTheLibraryIsBound) {
  // With no request function Open has to fail before it writes anything. Had it stored the
  // defaults here, the key would look seeded although no record could be read.
  g_pfnCHCIRequest = nullptr;
  CAlertParameters early;
  EXPECT_FALSE(early.Open());
  EXPECT_FALSE(ValueExists(kAlertServiceKey, "DrivePollFreq"));
  scripted::Bind();
  scripted::Set(6, 0, Module(65536, "AAAA"));
  // A second object opens normally once the library is bound, so the failed attempt leaves nothing
  // behind that blocks later seeding.
  CAlertParameters later;
  EXPECT_TRUE(later.Open());
  EXPECT_TRUE(ValueExists(kAlertServiceKey, "DrivePollFreq"));
}

TEST_F(Settings, PollValuesAreClampedAndWrittenBack) {
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  // The accepted range is 1 to 800 minutes. 0xFFFFFFFF must come out as 800, which shows that the
  // comparison is unsigned: taken as a signed -1 it would be raised to 1.
  struct Case {
    DWORD stored, read;
  } cases[] = {{5000, 800}, {0, 1}, {0xFFFFFFFFu, 800}, {45, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written straight to the key, past the class, so that an out-of-range value really is stored
    // when the getter runs.
    RegSetValueExA(parameters.m_hKey, "MonitorPollFreq", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.stored), 4);
    DWORD minutes = 0;
    EXPECT_EQ(parameters.GetMonitorPollFreq(&minutes), 0u);
    EXPECT_EQ(minutes, c.read);
    // The corrected number replaces the stored one: after 5000 is read as 800, the registry holds
    // 800 as well.
    EXPECT_EQ(Dword("MonitorPollFreq"), c.read);
  }
}

// An administrator may store a poll value as text: its number is read (and
// clamped as any); a text without a number, or a value of another type, is
// left as it is and the default used.
TEST_F(Settings, APollValueStoredAsTextIsReadAsItsNumber) {
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  struct Case {
    const char* what;
    DWORD type;
    // The exact bytes to store, terminator included or not: std::string("120", 4) is three digits
    // and a null, while plain "45" stores two bytes with no terminator. The length is passed on as
    // the value's size.
    std::string data;
    // Status 0 means a number was read, even if it was then clamped. Status 7 goes with the
    // default of 120 minutes, the same status a missing value gives.
    DWORD status, minutes;
    bool rewritten;  // as a REG_DWORD of the minutes
  } cases[] = {
      {"text with its terminator", REG_SZ, std::string("120", 4), 0, 120, false},
      {"text without one", REG_SZ, "45", 0, 45, false},
      {"text with blanks", REG_SZ, std::string(" 30 ", 5), 0, 30, false},
      {"text above the range", REG_SZ, std::string("5000", 5), 0, 800, true},
      {"text of zero", REG_SZ, std::string("0", 2), 0, 1, true},
      {"text past 32 bits", REG_SZ, "99999999999", 0, 800, true},
      {"an expandable text", REG_EXPAND_SZ, std::string("60", 3), 0, 60, false},
      {"no number", REG_SZ, std::string("often", 6), 7, 120, false},
      {"a number and more", REG_SZ, std::string("12x", 4), 7, 120, false},
      {"an empty text", REG_SZ, std::string(1, '\0'), 7, 120, false},
      {"four bytes of binary", REG_BINARY, std::string("\x05\0\0\0", 4), 7, 120, false},
      {"a DWORD of two bytes", REG_DWORD, std::string("\x05\0", 2), 7, 120, false},
  };
  // Every row overwrites the same value, type included, so no row depends on what the one before
  // it left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RegSetValueExA(parameters.m_hKey, "DrivePollFreq", 0, c.type,
                             reinterpret_cast<const BYTE*>(c.data.data()), static_cast<DWORD>(c.data.size())),
              0);
    DWORD minutes = 0;
    EXPECT_EQ(parameters.GetDrivePollFreq(&minutes), c.status);
    EXPECT_EQ(minutes, c.minutes);
    DWORD type = 0;
    char stored[32] = {};
    DWORD size = sizeof stored;
    ASSERT_EQ(RegQueryValueExA(parameters.m_hKey, "DrivePollFreq", nullptr, &type, reinterpret_cast<BYTE*>(stored),
                               &size),
              0);
    // A write-back happens only when clamping changed the number, and it turns the text into a
    // REG_DWORD: "5000" becomes the DWORD 800, while " 30 " stays as text, blanks and all.
    if (c.rewritten) {
      EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
      EXPECT_EQ(Dword("DrivePollFreq"), c.minutes);
    } else {
      EXPECT_EQ(type, c.type) << "the administrator's value is left as it was";
      // A text may come back with a terminator the registry added.
      const bool text = c.type == REG_SZ || c.type == REG_EXPAND_SZ;
      // The search for the terminator is bounded by the returned size, since a text may be stored
      // without one. Binary data keeps its full size, as its zero bytes are part of the value.
      const std::size_t length = text ? strnlen(stored, size) : size;
      // For text, c_str() drops the row's own terminator too, so both sides are compared without
      // it; other types are compared byte for byte.
      EXPECT_EQ(std::string(stored, length), text ? std::string(c.data.c_str()) : c.data);
    }
  }
}

struct MonitorOnly : CPresenceProbes {
  BOOL IsMonitorSupported() override { return TRUE; }
};

TEST_F(Settings, TheLocalMessagesDefaultFollowsTheProbes) {
  MonitorOnly probes;
  // The probes are used through this pointer on later calls, so the object has to outlive them.
  // The test takes the pointer back at its end, before the local object goes away.
  SetPresenceProbes(&probes);
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  DWORD bits = 0;
  EXPECT_EQ(parameters.GetEnableLocalAlertMsgFlag(&bits), 0u);
  // 0xE1 is 0x81, the bits that are on without any probe, plus 0x60 for the monitor.
  EXPECT_EQ(bits, 0xE1u);
  EXPECT_EQ(Dword("EnableLocalAlertMsgFlag"), 0xE1u);
  SetPresenceProbes(nullptr);
}

// One probe answering present at a time: the bits each one adds to the
// stored default.
struct OneProbe : CPresenceProbes {
  // The number of the one probe that answers present; -1 means none. It is also the index into the
  // test's table, so the rows there must keep the order of these overrides.
  int which = -1;
  BOOL IsCpuThermalSupported() override { return which == 0; }
  BOOL IsIdeDfpSupported() override { return which == 1; }
  BOOL IsScsiDfpSupported() override { return which == 2; }
  BOOL IsEccSupported() override { return which == 3; }
  BOOL IsMonitorSupported() override { return which == 4; }
  BOOL IsCpuCrcSupported() override { return which == 5; }
  BOOL IsUltraAtaSupported() override { return which == 6; }
  BOOL IsBatteryCapacitySupported() override { return which == 7; }
  BOOL IsBatterySupported() override { return which == 8; }
  BOOL IsPcCardSupported() override { return which == 9; }
};

TEST_F(Settings, EachProbeAddsItsOwnBitsToTheLocalMessagesDefault) {
  const struct {
    const char* probe;
    DWORD bits;  // besides the master and memory-configuration bits
  } cases[] = {
      {"processor temperature", 0x2}, {"IDE drives", 0x4},      {"SCSI drives", 0x8},
      {"ECC memory", 0x10},           {"monitors", 0x60},       {"processor errors", 0x100},
      {"Ultra ATA", 0x200},           {"battery capacity", 0x400}, {"batteries", 0x1800},
      {"PC Card", 0xE000},
  };
  OneProbe probes;
  SetPresenceProbes(&probes);
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].probe);
    probes.which = i;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAlertServiceKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // The default is worked out when the value is missing, so what the previous row stored has to
    // go first. Otherwise the new probe would not show in the result.
    RegDeleteValueA(key, "EnableLocalAlertMsgFlag");
    RegCloseKey(key);
    DWORD bits = 0;
    EXPECT_EQ(parameters.GetEnableLocalAlertMsgFlag(&bits), 0u);
    // The bits must match exactly, so a probe that also switched on another family's messages
    // would fail: for batteries, 0x81 | 0x1800 is 0x1881.
    EXPECT_EQ(bits, 0x81u | cases[i].bits);
    EXPECT_EQ(Dword("EnableLocalAlertMsgFlag"), 0x81u | cases[i].bits);
  }
  SetPresenceProbes(nullptr);
}

// A monitor probe whose first walk the library could not serve (busy).
struct MonitorBusyOnce : CPresenceProbes {
  // Overrides Answer, since a plain BOOL can't tell "not present" from "could not say". The second
  // field of ProbeAnswer carries that: the first monitor request gives FALSE with no valid answer,
  // later ones a valid TRUE. Other probes go to the base class and are not counted.
  ProbeAnswer Answer(PresenceProbe probe) override {
    if (probe != PresenceProbe::kMonitor) return CPresenceProbes::Answer(probe);
    return asked++ == 0 ? ProbeAnswer{FALSE, false} : ProbeAnswer{TRUE, true};
  }
  int asked = 0;
};

// The default is kept only from probes that answered; meanwhile a family
// whose probe could not answer has its messages on.
TEST_F(Settings, TheLocalMessagesDefaultIsKeptOnlyFromProbesThatAnswered) {
  MonitorBusyOnce probes;
  SetPresenceProbes(&probes);
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  DWORD bits = 0;
  EXPECT_EQ(parameters.GetEnableLocalAlertMsgFlag(&bits), 0u);
  EXPECT_EQ(bits, 0xE1u) << "the monitor's messages on while its probe is busy";
  EXPECT_FALSE(ValueExists(kAlertServiceKey, "EnableLocalAlertMsgFlag")) << "nothing kept";
  // Cleared so that the second call has to supply the bits itself and can't pass on what the first
  // one left.
  bits = 0;
  EXPECT_EQ(parameters.GetEnableLocalAlertMsgFlag(&bits), 0u);
  EXPECT_EQ(bits, 0xE1u);
  EXPECT_EQ(Dword("EnableLocalAlertMsgFlag"), 0xE1u) << "kept once the probe answered";
  // One request for each getter call. The unanswered result was not remembered, and Open did not
  // ask the monitor probe.
  EXPECT_EQ(probes.asked, 2);
  SetPresenceProbes(nullptr);
}

TEST_F(Settings, AStoredModuleReadsBackWhateverItsFirstBytes) {
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  CMemoryModuleRecord view;
  ASSERT_EQ(view.Read(1), 0u);
  PersistedMemoryModule stored = view.ToPersisted();
  // Fills the reserved field with a pattern, to show that reading back ignores it: the socket
  // number and the comparison with the original must come out the same.
  stored.reserved = 0xDEADBEEF;
  HKEY key = nullptr;
  // Open has already seeded this key and this socket, so the write below replaces the seeded
  // entry.
  ASSERT_TRUE(RegCreateInheritableKey(parameters.m_hKey, "MemoryInfo", &key));
  RegSetValueExA(key, "MemorySocket1", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&stored), sizeof stored);
  RegCloseKey(key);
  CMemoryModuleRecord back;
  ASSERT_EQ(parameters.ReadMemoryInfo(1, back), 0u);
  EXPECT_EQ(back.m_socket, 1);
  EXPECT_EQ(back.IsDifferent(view), 0);
}

TEST_F(Settings, ACoverStampIsTakenFromTheFirmwareOnlyWhenValid) {
  scripted::Set(27, 0, Removal(13));
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  EXPECT_FALSE(ValueExists(kAlertServiceKey, "HoodRemovedTimeStamp")) << "month 13 is no time";
  DWORD seconds = 0;
  EXPECT_EQ(parameters.GetHoodRemovedTimeStamp(&seconds), 7u);
  // The same object is used without another Open: while no stamp is stored, the getter goes back
  // to the firmware record and picks up the date that is now valid.
  scripted::Set(27, 0, Removal());
  EXPECT_EQ(parameters.GetHoodRemovedTimeStamp(&seconds), 0u);
  EXPECT_EQ(seconds, 925640430u) << "1999-05-02 10:20:30 on a machine whose local time is UTC";
}

TEST_F(Settings, StringsAndKeyTrees) {
  CAlertParameters parameters;
  ASSERT_TRUE(parameters.Open());
  EXPECT_EQ(parameters.SetString("IDEDriveAlertMsg", "Back up the drive."), 0u);
  CString text = "unchanged";
  EXPECT_EQ(parameters.QueryString("IDEDriveAlertMsg", text), 0u);
  EXPECT_STREQ(text, "Back up the drive.");
  // Set again so that the failed query can be told apart from the successful one: status 7 must
  // leave the caller's text untouched.
  text = "unchanged";
  EXPECT_EQ(parameters.QueryString("NoSuchValue", text), 7u);
  EXPECT_STREQ(text, "unchanged");

  // Create makes all the missing levels of the path at once. With the second branch added below,
  // One has two subkeys, so the delete must work through nested keys and siblings as well as a key
  // that holds a value.
  CAlertRegKey deep;
  ASSERT_EQ(deep.Create(HKEY_LOCAL_MACHINE, "Software\\Tree\\One\\Two\\Three"), 0);
  ASSERT_EQ(deep.SetString("leaf", "x"), 0);
  deep.Close();
  CAlertRegKey side;
  ASSERT_EQ(side.Create(HKEY_LOCAL_MACHINE, "Software\\Tree\\One\\Beside"), 0);
  side.Close();
  EXPECT_EQ(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\Tree"), 0);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Tree"));

  HKEY key = nullptr;
  ASSERT_TRUE(RegCreateInheritableKey(HKEY_LOCAL_MACHINE, "Software\\Defaults", &key));
  EXPECT_TRUE(RegSetDwordDefault(key, "n", 5));
  // The second call finds 5 already stored and still reports success, so TRUE does not mean that
  // the value was written.
  EXPECT_TRUE(RegSetDwordDefault(key, "n", 9));
  DWORD n = 0, size = 4;
  RegQueryValueExA(key, "n", nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size);
  EXPECT_EQ(n, 5u) << "only a missing value is written";
  RegCloseKey(key);
}

}  // namespace
