// The monitor's groups with the hardware library's display record and the
// display settings given by the test, and the event record in the machine's
// registry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dmi_event_record.h"
#include "monitor_source.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Tests the monitor source in-process by replacing both things it asks of the system. One fake
// copies out a display record and returns a chosen status, the other enumerates a list of display
// modes, and both take their answers from globals that a test fills beforehand. Requests then go
// through the attribute entry points, and small helpers turn the returned values into numbers and
// text. The mode table is built once and kept, so it must be reset before a changed EDID or mode
// list can show.
HciDisplayInfo g_display;
DWORD g_status = 0;
int g_requests = 0;

// Checks each request's arguments as it answers. On a nonzero status the buffer is left untouched,
// so the source has nothing but the status to go by.
DWORD WINAPI FakeRequest(LONG op, LONG class_number, DWORD offset, DWORD length, void* key, void* buffer) {
  ++g_requests;
  EXPECT_EQ(op, 0);
  EXPECT_EQ(class_number, kClassDisplay);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, sizeof g_display);
  EXPECT_EQ(*static_cast<std::uint8_t*>(key), 0);
  if (g_status == 0) std::memcpy(buffer, &g_display, sizeof g_display);
  return g_status;
}

struct Mode {
  DWORD width, height, refresh;
};
std::vector<Mode> g_modes;
DWORD g_highest_asked = 0;

// Answers FALSE from the first index past the list, which is how the system's enumeration ends.
// The highest index asked for is noted even then, so a test can see where the source stopped.
BOOL WINAPI FakeSettings(LPCSTR device, DWORD mode, DEVMODEA* dm) {
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(dm->dmSize, sizeof(DEVMODEA));
  g_highest_asked = std::max(g_highest_asked, mode);
  if (mode >= g_modes.size()) return FALSE;
  dm->dmPelsWidth = g_modes[mode].width;
  dm->dmPelsHeight = g_modes[mode].height;
  dm->dmDisplayFrequency = g_modes[mode].refresh;
  return TRUE;
}

// An EDID with the given established and standard timings, its checksum right.
void SetEdid(std::uint8_t b35, std::uint8_t b36, std::uint8_t b37, std::vector<std::uint8_t> standard = {}) {
  // Starts from zeros, so a test states only the timing bytes it needs. It also marks the record's
  // monitor data as valid.
  std::uint8_t* e = g_display.edid;
  std::memset(e, 0, 128);
  const std::uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::memcpy(e, header, 8);
  e[18] = 1;
  e[19] = 3;
  e[35] = b35;
  e[36] = b36;
  e[37] = b37;
  // The pair 01 01 marks an unused standard timing, so slots the caller leaves out add no mode.
  // There is room for eight pairs, hence at most 16 bytes in the argument.
  for (int i = 38; i < 54; ++i) e[i] = 1;
  std::copy(standard.begin(), standard.end(), e + 38);
  std::uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum = static_cast<std::uint8_t>(sum + e[i]);
  // All 128 bytes must add up to 0 modulo 256. For 0x21, 0x09, 0 the first 127 bytes sum to 0x38,
  // so the checksum is 0xC8; a sum of 0 gives 0x100, which the cast cuts to 0.
  e[127] = static_cast<std::uint8_t>(0x100 - sum);
  g_display.monitor_valid = 1;
}

// A missing row, a value without data and a real zero all read as 0, so tests that must tell them
// apart look at the pointers.
std::uint32_t NumberOf(AttributeValue* v) {
  std::uint32_t n = 0;
  if (v != nullptr && v->data != nullptr) std::memcpy(&n, v->data, 4);
  return n;
}

// Text is a four-byte length followed by that many characters, with no terminator relied on.
// "(none)" keeps a missing value distinct from an empty text.
std::string TextOf(AttributeValue* v) {
  if (v == nullptr || v->data == nullptr) return "(none)";
  std::uint32_t n;
  std::memcpy(&n, v->data, 4);
  return std::string(static_cast<const char*>(v->data) + 4, n);
}

// A negative key sends no key list at all, while 0 is sent as a real key; the source answers the
// two differently. The list points at a local, which lives for the length of the call.
AttributeValue* Get(DWORD group, DWORD attribute, int key = -1) {
  std::uint32_t k = static_cast<std::uint32_t>(key);
  AttributeValue keys[1] = {{1, 5, &k}};
  return CiGetAttribute1x(1, group, attribute, key < 0 ? 0 : 1, key < 0 ? nullptr : keys);
}

AttributeValue* Next(DWORD group, DWORD attribute, std::uint32_t key) {
  AttributeValue keys[1] = {{1, 5, &key}};
  return CiGetNextAttribute1x(1, group, attribute, 1, keys);
}

// The supported rows of group 3 as width x height @ refresh [min-max].
std::vector<std::string> Rows() {
  // Counts keys up from 1 until the source answers null, which it does for the first key past the
  // last row. Each number is copied out before the next request is made.
  std::vector<std::string> rows;
  for (int key = 1;; ++key) {
    AttributeValue* v = Get(kGroupDisplayModes, 2, key);
    if (v == nullptr) break;
    std::string row = std::to_string(NumberOf(v));
    row += "x" + std::to_string(NumberOf(Get(kGroupDisplayModes, 3, key)));
    row += "@" + std::to_string(NumberOf(Get(kGroupDisplayModes, 4, key)));
    row += " " + std::to_string(NumberOf(Get(kGroupDisplayModes, 6, key))) + "-" +
           std::to_string(NumberOf(Get(kGroupDisplayModes, 7, key)));
    rows.push_back(row);
  }
  return rows;
}

class MonitorSource : public testing::Test {
 protected:
  // The fakes' globals, the platform and the mode table all outlive a test, so each is put back
  // here. Without the table's reset a test would see the modes of whichever test built it first.
  void SetUp() override {
    std::memset(&g_display, 0, sizeof g_display);
    g_status = 0;
    g_requests = 0;
    g_modes.clear();
    g_highest_asked = 0;
    SetMonitorPlatform({FakeRequest, FakeSettings});
    ResetDisplayModeTable();
  }
  TestMachine machine_{Options{.virtual_clock = true}};
};

struct ModeCase {
  const char* name;
  std::uint8_t b35, b36, b37;
  std::vector<std::uint8_t> standard;
  std::vector<std::string> rows;
};

TEST_F(MonitorSource, ModesFromTheEdid) {
  // In the first case 0x21 sets the bits for 640x480 and 800x600 at 60 Hz, and 0x09 those for
  // 1024x768 at 60 and 1280x1024 at 75. A standard timing's first byte gives the width: 0x81 is
  // (129 + 31) * 8 = 1280. The top two bits of the second give the shape, so 0x80 is 5:4 and the
  // height 1024; its low six bits are the rate above 60. Where a resolution has two rates, both
  // rows carry the range 60-75.
  const ModeCase cases[] = {
      {"established", 0x21, 0x09, 0, {}, {"640x480@60 60-60", "800x600@60 60-60", "1024x768@60 60-60",
                                         "1280x1024@75 75-75"}},
      {"with 1152x870", 0x21, 0x09, 0x80, {},
       {"640x480@60 60-60", "800x600@60 60-60", "1024x768@60 60-60", "1152x870@75 75-75", "1280x1024@75 75-75"}},
      {"standard 5:4, and 01 01 decodes nothing", 0, 0, 0, {0x81, 0x80, 0x01, 0x01}, {"1280x1024@60 60-60"}},
      {"standard 4:3 and 16:9", 0, 0, 0, {0x61, 0x40, 0xD1, 0xC0}, {"1024x768@60 60-60", "1920x1080@60 60-60"}},
      {"one resolution at two rates", 0x00, 0x0A, 0, {}, {"1024x768@60 60-75", "1024x768@75 60-75"}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table still holds the previous case's modes.
    ResetDisplayModeTable();
    SetEdid(c.b35, c.b36, c.b37, c.standard);
    EXPECT_EQ(Rows(), c.rows);
  }
}

TEST_F(MonitorSource, WithoutAnEdidTheDisplaySettingsGiveTheModes) {
  // 300 modes: 640x480@60 (a fixed row) and then new ones; only 0-249 are
  // looked at, and seven new rows at most are added.
  g_modes.push_back({640, 480, 60});
  // Widths run from 1000 to 1298, each a resolution of its own. The seven that fit are 1000 to
  // 1006, which with 640x480 makes eight rows ending in 1006x700.
  for (DWORD i = 0; i < 299; ++i) g_modes.push_back({1000 + i, 700, 60});
  std::vector<std::string> rows = Rows();
  // Index 249 is reached although the table was full long before, and index 250 is not asked for
  // although the fake would have answered it.
  EXPECT_EQ(g_highest_asked, 249u);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.front(), "640x480@60 60-60");
  EXPECT_EQ(rows.back(), "1006x700@60 60-60");
  // The attribute does not pass on the row's scan number as it stands: a progressive row reads 4
  // and a row from the display settings 2.
  EXPECT_EQ(NumberOf(Get(kGroupDisplayModes, 5, 1)), 4u) << "progressive";
  EXPECT_EQ(NumberOf(Get(kGroupDisplayModes, 5, 2)), 2u) << "a row from the settings";
}

TEST_F(MonitorSource, ABadEdidIsNone) {
  SetEdid(0x21, 0x09, 0);
  // One flipped bit makes the checksum wrong while the record still says its monitor data is
  // valid. The four modes of the EDID must vanish and the single display setting take their place.
  g_display.edid[127] ^= 1;
  g_modes = {{800, 600, 75}};
  EXPECT_EQ(Rows(), std::vector<std::string>{"800x600@75 75-75"});
}

TEST_F(MonitorSource, ComponentIdentification) {
  struct Case {
    const char* name;
    DWORD status;
    std::uint32_t valid;
    const char* maker;
    std::uint16_t version;
    const char *a1, *a2, *a3, *a4;
    std::uint32_t verify;
  };
  const Case cases[] = {
      {"the maker's monitor", 0, 1, "VRN", 0x0103, "Varnel Computer Corporation", "VRN 1795", "EDID Version 1.3",
       "SN1234", 7},
      {"another maker", 0, 1, "ABC", 0x0102, "ABC", "VRN 1795", "EDID Version 1.2", "SN1234", 7},
      {"no EDID version", 0, 1, "ABC", 0, "ABC", "VRN 1795", "", "SN1234", 7},
      {"no monitor data", 0, 0, "ABC", 0x0103, "Unknown", "Unknown", "", "", 2},
      {"a request that fails", 10, 1, "ABC", 0x0103, "Unknown", "Unknown", "", "", 2},
  };
  // No reset is needed between cases, since identification is read from the record on each
  // request. A failed request and a record without valid monitor data must give the same answers,
  // even though the record's texts are filled in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(&g_display, 0, sizeof g_display);
    g_status = c.status;
    g_display.monitor_valid = c.valid;
    std::strcpy(g_display.maker_id, c.maker);
    std::strcpy(g_display.monitor_name, "VRN 1795");
    std::strcpy(g_display.serial, "SN1234");
    g_display.edid_version = c.version;
    EXPECT_EQ(TextOf(Get(kGroupComponentId, 1)), c.a1);
    EXPECT_EQ(TextOf(Get(kGroupComponentId, 2)), c.a2);
    EXPECT_EQ(TextOf(Get(kGroupComponentId, 3)), c.a3);
    EXPECT_EQ(TextOf(Get(kGroupComponentId, 4)), c.a4);
    EXPECT_EQ(NumberOf(Get(kGroupComponentId, 6)), c.verify);
    // An attribute without a value is a non-null result whose data is null; a null result means
    // that there is no such row.
    EXPECT_EQ(Get(kGroupComponentId, 5)->data, nullptr);
  }
  // A name that fills its field is cut at the field's end.
  g_status = 0;
  g_display.monitor_valid = 1;
  // The field is left without a terminator, and the serial from the last case follows it directly.
  // Reading on to the next null would give 134 characters instead of 128.
  std::memset(g_display.monitor_name, 'N', sizeof g_display.monitor_name);
  EXPECT_EQ(TextOf(Get(kGroupComponentId, 2)).size(), sizeof g_display.monitor_name);
}

TEST_F(MonitorSource, KeysAndNextRows) {
  // These timing bytes give four rows, so key 4 is the last that exists and 5 the first that does
  // not.
  SetEdid(0x21, 0x09, 0);
  EXPECT_EQ(Get(kGroupDisplayModes, 2, 0)->data, nullptr) << "key 0: no value";
  EXPECT_NE(Get(kGroupDisplayModes, 2, 4), nullptr);
  EXPECT_EQ(Get(kGroupDisplayModes, 2, 5), nullptr) << "past the last row";
  EXPECT_EQ(NumberOf(Get(kGroupDisplayModes, 2)), 640u) << "without keys: the first row";
  EXPECT_EQ(NumberOf(Next(kGroupDisplayModes, 1, 2)), 3u);
  EXPECT_EQ(Next(kGroupDisplayModes, 1, 4), nullptr);
  EXPECT_EQ(Next(kGroupDisplayModes, 2, 1), nullptr) << "only the key attribute";
  // Adding one to this key would wrap to 0, so it has to be answered as past the end.
  EXPECT_EQ(Next(kGroupDisplayModes, 1, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(Next(kGroupEventGeneration, 1, 0)->data, nullptr);
  EXPECT_NE(Get(kGroupEventState, 1, 200), nullptr) << "any key reads the single row";
  EXPECT_EQ(Get(kGroupComponentId, 1, 2), nullptr);
  EXPECT_EQ(Get(7, 1)->data, nullptr) << "no such group";
  // More keys than a list holds arrive as none.
  EXPECT_EQ(NumberOf(CiGetAttribute1x(1, kGroupDisplayModes, 2, 7, nullptr)), 640u);
}

TEST_F(MonitorSource, TheLastMonitorEvent) {
  // No record: the defaults.
  EXPECT_EQ(NumberOf(Get(kGroupEventGeneration, 1)), 0u);
  EXPECT_EQ(NumberOf(Get(kGroupEventGeneration, 2)), 4u);
  EXPECT_EQ(NumberOf(Get(kGroupEventState, 3)), 2u);
  EXPECT_EQ(NumberOf(Get(kGroupEventState, 4)), 4u);
  // The first number appears as attribute 1 of group 109 and attribute 3 of group 126, the second
  // as attributes 2 and 4. Without a record the first one differs by group, 0 in one and 2 in the
  // other.
  ASSERT_TRUE(WriteDmiEventRecord("6", {3, 32, 0, 0}));
  EXPECT_EQ(NumberOf(Get(kGroupEventGeneration, 1)), 3u);
  EXPECT_EQ(NumberOf(Get(kGroupEventGeneration, 2)), 32u);
  EXPECT_EQ(NumberOf(Get(kGroupEventState, 3)), 3u);
  EXPECT_EQ(NumberOf(Get(kGroupEventState, 4)), 32u);
  EXPECT_EQ(TextOf(Get(kGroupEventGeneration, 5)), "DMTF|ComponentID|001");
  EXPECT_EQ(TextOf(Get(kGroupEventState, 2)), "DMTF|ComponentID|001");
  EXPECT_EQ(TextOf(Get(kGroupEventState, 5)), "0");
  for (DWORD a : {3u, 4u, 6u, 7u}) EXPECT_EQ(NumberOf(Get(kGroupEventGeneration, a)), 1u);
  EXPECT_EQ(NumberOf(Get(kGroupEventState, 1)), 1u);
}

TEST_F(MonitorSource, CounterTypes) {
  const std::tuple<DWORD, DWORD, DWORD> cases[] = {
      {1, 1, kCounterText},  {1, 6, kCounterNumber},  {3, 1, kCounterNumber},   {3, 7, kCounterNumber},
      {109, 2, kCounterNumber}, {109, 5, kCounterText}, {126, 3, kCounterNumber}, {126, 2, kCounterText},
  };
  // The types must agree with how the values are laid out: the text attributes here are
  // length-prefixed, the others are plain four-byte numbers.
  for (auto [group, attribute, type] : cases) EXPECT_EQ(AttributeCounterType(group, attribute), type) << group << "/" << attribute;
}

TEST(MonitorLibrary, AMissingHardwareLibraryAnswers6AndIsTriedAgain) {
  TestMachine machine{Options{.virtual_clock = true}};
  // An empty platform removes the fakes that an earlier test in the same process may have left.
  SetMonitorPlatform({});
  std::uint8_t record[480];
  std::uint8_t key = 0;
  EXPECT_EQ(CallHardwareRequest(0, kClassDisplay, 0, sizeof record, &key, record), 6u);
  // The stand-in library answers 10 to every request.
  std::filesystem::create_directories(machine.dir() + "/C/WINDOWS/SYSTEM");
  std::filesystem::copy_file(std::filesystem::canonical("/proc/self/exe").parent_path() / "FAKEHCI.DLL",
                             machine.dir() + "/C/WINDOWS/SYSTEM/KAVRIM.DLL");
  // Getting 10 shows that the failed load was not remembered: the library is looked for again once
  // it is in place.
  EXPECT_EQ(CallHardwareRequest(0, kClassDisplay, 0, sizeof record, &key, record), 10u);
  // The library was loaded from this machine's directory, so it is released before the machine
  // goes out of scope.
  FreeHardwareLibrary();
}

}  // namespace
