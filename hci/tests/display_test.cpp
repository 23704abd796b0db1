// The displays (class 20) and their panel view (class 41) through the
// loaded library: on the machine files against what edid-decode reads from
// `machine dump edid`, and on fixtures that withhold the sources one after
// the other.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "probe.h"
#include "protocol.h"
#include "video.h"

namespace {

// The status starts at 0xFFFFFFFF, which none of the tests expects, so a record the file did not
// supply cannot pass for a success (0) or for a missing display (1).
struct DisplayRecord {
  DWORD status = 0xFFFFFFFF;
  HciDisplayInfo info{};
};

// Get is written against the member names `status` and `info`, so this type must keep both, with
// `info` being exactly what class 41 returns.
struct PanelRecord {
  DWORD status = 0xFFFFFFFF;
  HciDisplayPanelInfo info{};
};

// Runs the helper inside the machine, which leaves one record for each key in a file, then reads
// that file through the machine's directory on the host. Status and info are read one after the
// other, not as a whole struct, so padding between them in Record does not matter.
template <class Record>
std::vector<Record> Get(testing_machine::TestMachine& machine, int hci_class, int keys) {
  constexpr DWORD size = sizeof(Record::info);
  const std::string command = "get-keyed " + std::to_string(hci_class) + " " + std::to_string(size) +
                              " C:\\TESTS\\DISPLAY.BIN " + std::to_string(keys);
  PROCESS_INFORMATION helper = StartHciHelper(machine, command);
  // The helper has to be finished before the file is opened, or the records could be read half
  // written.
  EXPECT_EQ(testing_machine::TestMachine::Finish(helper), 0u);
  std::vector<Record> records(keys);
  std::ifstream in(machine.dir() + "/C/TESTS/DISPLAY.BIN", std::ios::binary);
  for (Record& r : records) {
    in.read(reinterpret_cast<char*>(&r.status), 4);
    in.read(reinterpret_cast<char*>(&r.info), size);
  }
  // A failed stream stays failed, so one check after the loop covers all the records. It is an
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(in) << "no records written";
  return records;
}

std::vector<DisplayRecord> Displays(testing_machine::TestMachine& machine, int keys = 2) {
  return Get<DisplayRecord>(machine, 20, keys);
}

// The length is bounded by the width of the field, so a text that fills its field without a
// terminating zero is still read correctly.
std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }
std::string Text(const uint8_t* field, std::size_t width) { return Text(reinterpret_cast<const char*>(field), width); }

// What a source answers for display N, as `machine dump edid` prints it.
std::string DumpEdid(testing_machine::TestMachine& machine, const std::string& display, const std::string& source = "") {
  proto::DumpHardware request{proto::DumpKind::Edid, 0, 0, 0};
  // The request's text holds two strings with a zero byte between them, the display and then the
  // source; with no source given it ends in that zero byte.
  std::string data = display + '\0' + source, text;
  // A failed dump gives an empty string. HexRows gives eight full rows for a block, so comparing
  // the two then fails instead of passing unnoticed.
  if (machine.Tool(static_cast<int>(proto::Code::DumpHardware), data, text, &request, sizeof request) != 0) return "";
  return text;
}

// Writes eight rows of sixteen lower-case bytes, each row closed by a newline, the last one too.
// The tests compare this as a string with what DumpEdid returns, so the spacing has to match it
// exactly.
std::string HexRows(const uint8_t* bytes) {
  std::string text;
  // Two digits, the separator and the terminating zero.
  char b[4];
  for (int i = 0; i < 128; ++i) {
    std::snprintf(b, sizeof b, "%02x%c", bytes[i], i % 16 == 15 ? '\n' : ' ');
    text += b;
  }
  return text;
}

// A field whose line does not appear in the output keeps its zero or empty value. The modes stay
// in the order printed, duplicates included.
struct Decoded {
  std::string output;  // everything edid-decode printed
  std::string maker, name, serial_text;
  unsigned model = 0, week = 0, year = 0;
  unsigned vmin = 0, vmax = 0, hmin = 0, hmax = 0, clock = 0;
  std::vector<std::array<unsigned, 3>> modes;  // width, height, rounded Hz
  bool conforms = false;
};

// edid-decode's reading of hex rows (with --check: the conformity verdict).
Decoded DecodeEdid(testing_machine::TestMachine& machine, const std::string& rows, bool check = false) {
  const std::string file = machine.dir() + "/edid.hex";
  // The temporary stream is closed at the end of this statement, so the rows are on disk before
  // edid-decode opens the file.
  std::ofstream(file) << rows;
  Decoded d;
  // Error output is merged in, so a message such as a missing program shows up in the trace of a
  // failing test.
  d.output = RunCommand("PATH=\"$PATH:/usr/bin:/bin\" edid-decode " + std::string(check ? "--check " : "") + file + " 2>&1");
  std::istringstream in(d.output);
  char text[64];
  // Each line is tried against every pattern. A pattern that fails on its literal text stores
  // nothing, so lines of other kinds leave the earlier values alone.
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const char* s = line.c_str() + first;
    unsigned w = 0, h = 0;
    double hz = 0;
    if (std::sscanf(s, "Manufacturer: %3s", text) == 1) d.maker = text;
    std::sscanf(s, "Model: %u", &d.model);
    std::sscanf(s, "Made in: week %u of %u", &d.week, &d.year);
    // 23 is the length of the text up to and including the opening quote; taking one off the
    // remaining length drops the closing quote. The serial number below works the same way with
    // 32.
    if (std::strncmp(s, "Display Product Name: '", 23) == 0) d.name = std::string(s + 23, std::strlen(s + 23) - 1);
    if (std::strncmp(s, "Display Product Serial Number: '", 32) == 0)
      d.serial_text = std::string(s + 32, std::strlen(s + 32) - 1);
    std::sscanf(s, "Monitor ranges (GTF): %u-%u Hz V, %u-%u kHz H, max dotclock %u MHz", &d.vmin, &d.vmax, &d.hmin,
                &d.hmax, &d.clock);
    // Three spellings of a mode: a DMT row, a DMT row with an "i" after the height, and a row that
    // starts with the size. The skipped DMT number is not counted by sscanf, so a full match is 3
    // in each of them. Adding 0.5 rounds: 59.94 Hz becomes 60.
    if (std::sscanf(s, "DMT 0x%*x: %ux%u %lf Hz", &w, &h, &hz) == 3 || std::sscanf(s, "DMT 0x%*x: %ux%ui %lf Hz", &w, &h, &hz) == 3 ||
        std::sscanf(s, "%ux%u %lf Hz", &w, &h, &hz) == 3)
      d.modes.push_back({w, h, static_cast<unsigned>(hz + 0.5)});
    if (line.find("EDID conformity: PASS") != std::string::npos) d.conforms = true;
  }
  return d;
}

// The largest mode edid-decode lists (the refresh rounded, so within 1 Hz).
std::array<unsigned, 3> LargestMode(const Decoded& d) {
  std::array<unsigned, 3> best{};
  // Arrays compare element by element, so width decides first, then height, then refresh. With no
  // modes the result stays 0, 0, 0.
  for (const auto& m : d.modes) best = std::max(best, m);
  return best;
}

// Compares a display record with edid-decode's reading of the same block; the full output is
// attached to any failure.
void ExpectAgrees(const HciDisplayInfo& r, const Decoded& d) {
  SCOPED_TRACE(d.output);
  EXPECT_EQ(Text(r.maker, 4), d.maker);
  // The model number is stored low byte first: bytes 00 11 are model 0x1100.
  EXPECT_EQ(r.edid[10] | r.edid[11] << 8, static_cast<int>(d.model));
  EXPECT_EQ(+r.year, d.year);
  // The name: the maker's monitors carry its name in front.
  std::string name = d.name;
  // The rfind with position 0 tests only the start of the name, so one that already carries the
  // prefix does not get it twice.
  if (d.maker == "VRN" && name.rfind("Varnel ", 0) != 0) name = "Varnel " + name;
  EXPECT_EQ(Text(r.monitor_name, 128), name);
  // Without a serial descriptor the record may still hold a serial composed from other bytes of
  // the block, and edid-decode prints no product serial line to compare that with.
  if (!d.serial_text.empty()) {
    EXPECT_EQ(Text(r.serial, 16), d.serial_text);
  }
  // The four limits share one value, from the lowest byte up: vertical minimum and maximum in Hz,
  // horizontal minimum and maximum in kHz. 0x461E7832 is 50 to 120 Hz and 30 to 70 kHz.
  EXPECT_EQ(r.limits & 0xFF, d.vmin);
  EXPECT_EQ(r.limits >> 8 & 0xFF, d.vmax);
  EXPECT_EQ(r.limits >> 16 & 0xFF, d.hmin);
  EXPECT_EQ(r.limits >> 24, d.hmax);
  EXPECT_EQ(+r.max_pixel_clock, d.clock);
  const auto best = LargestMode(d);
  EXPECT_EQ(+r.best_width, best[0]);
  EXPECT_EQ(+r.best_height, best[1]);
  EXPECT_NEAR(+r.best_refresh, best[2], 1);
}

// A machine file with some of its sections' keys changed (YAML values).
testing_machine::Options Changed(const char* name, YAML::Node& file,
                                 const std::vector<std::pair<std::string, std::string>>& keys) {
  // MachineFile also fills `file`, which the caller can use to look up expected values. The
  // changes below go into a tree parsed afresh from the overrides text, so they do not show in
  // `file`.
  testing_machine::Options options = MachineFile(name, file);
  YAML::Node sections = YAML::Load(options.overrides);
  for (const auto& [path, value] : keys) {
    // A path is split at its first dot: "a.b" sets key b of section a and keeps the section's
    // other keys, while a path without a dot replaces the whole section.
    const std::size_t dot = path.find('.');
    if (dot == std::string::npos) sections[path] = YAML::Load(value);
    else sections[path.substr(0, dot)][path.substr(dot + 1)] = YAML::Load(value);
  }
  options.overrides = YAML::Dump(sections);
  return options;
}

// The parameter is the name of the machine file to start from.
class DisplaysOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, DisplaysOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

// The monitor's block from the display driver, decoded as edid-decode
// reads it; the adapter's mode and depth from GDI; one display only.
TEST_P(DisplaysOfTheMachineFiles, TheMonitorAsEdidDecodeReadsIt) {
  YAML::Node file;
  testing_machine::TestMachine machine{MachineFile(GetParam(), file)};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<DisplayRecord> r = Displays(machine);
  ASSERT_EQ(r[0].status, 0u);
  const HciDisplayInfo& d = r[0].info;
  EXPECT_EQ(+d.valid, 1u);
  EXPECT_EQ(d.source, kMonitorSourceDriver);
  const std::string rows = DumpEdid(machine, "display0");
  // Fatal on a mismatch, because the comparison below decodes `rows` and would say nothing about a
  // record that holds other bytes.
  ASSERT_EQ(HexRows(d.edid), rows);
  ExpectAgrees(d, DecodeEdid(machine, rows));
  const YAML::Node video = file["video"][0];
  EXPECT_EQ(d.bits_per_pixel, video["bits_per_pixel"].as<unsigned>());
  // Eight characters is the length of a size such as 1024x768; whatever follows it in the file's
  // mode is cut off. A size of another length, such as 1280x1024, would need another cut.
  EXPECT_EQ(std::to_string(d.width) + "x" + std::to_string(d.height), video["mode"].as<std::string>().substr(0, 8));
  EXPECT_EQ(d.width_cm, file["displays"][0]["width_cm"].as<unsigned>());
  EXPECT_EQ(+d.edid_version, 0x0101);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.status[i], 1) << i;
  // Two keys were asked for, so the second record shows the status for a display that is not
  // there.
  EXPECT_EQ(r[1].status, 1u) << "a second display on a machine with one";

  // Every block the firmware answers passes edid-decode's checks.
  const Decoded firmware = DecodeEdid(machine, DumpEdid(machine, "display0", "firmware"), true);
  EXPECT_TRUE(firmware.conforms) << firmware.output;
}

TEST_P(DisplaysOfTheMachineFiles, ThePanelView) {
  YAML::Node file;
  testing_machine::TestMachine machine{
      Changed(GetParam(), file, {{"cmos", "{standard: {0x26: 0x08}, extended: {23: 0x1A, 24: 0xE4}}"}})};
  InstallLibrary(machine, QUILBRAX_FILE);
  const std::vector<PanelRecord> r = Get<PanelRecord>(machine, 41, 2);
  ASSERT_EQ(r[0].status, 0u);
  const HciDisplayPanelInfo& p = r[0].info;
  // Of the three machine files only "desktop" is expected to have no built-in panel.
  const bool portable = std::string(GetParam()) != "desktop";
  EXPECT_EQ(p.built_in, portable ? 3 : 4);
  EXPECT_EQ(p.cmos_flag, 3);
  EXPECT_EQ(+p.level1, portable ? 10u * 100 / 26 : 0x80000000u);
  EXPECT_EQ(+p.level2, portable ? 0x64u * 100 / 50 : 0x80000000u);
  EXPECT_EQ(Text(p.index_text, 80), "0");
  EXPECT_EQ(r[1].status, 1u);
}

// Each source withheld in turn, as a table: which source the refresh takes
// and what it reports then.
struct SourceCase {
  const char* what;
  const char* file;
  const char* personality;  // "" the file's
  // A list replaces the sources of display 0, so "[none]" offers no usable source, while "" leaves
  // the file's own list in force.
  const char* sources;      // YAML list, "" all
  bool test_value;          // a RawEDIDTest0 value in the registry
  DWORD status;
  uint8_t source;
  const char* adapter;      // "" not looked at
  // Besides a source name for DumpEdid there are two special texts: "" expects a block of zeros,
  // and "test" expects the bytes the test itself put in the registry.
  const char* dump_source;  // whose block the record holds; nullptr: synthesised
};

constexpr char kTestKey[] = "SOFTWARE\\Varnel\\OrbaLis\\HCI";

// Stores exactly `size` bytes, which may be fewer than the block has. A failing ASSERT returns
// from this function only; the calling test goes on.
void SetTestEdid(const std::string& name, const uint8_t* bytes, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_BINARY, bytes, size), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Looks only at the file, personality and sources of the case. Callers can therefore give just the
// first four members and leave the rest zero.
testing_machine::Options WithSources(const SourceCase& c, YAML::Node& file) {
  testing_machine::Options options = MachineFile(c.file, file);
  if (*c.sources != '\0') {
    YAML::Node sections = YAML::Load(options.overrides);
    sections["displays"][0]["sources"] = YAML::Load(c.sources);
    options.overrides = YAML::Dump(sections);
  }
  if (*c.personality != '\0') options.personality = c.personality;
  return options;
}

TEST(DisplaySources, EachFallbackWhenTheOnesBeforeItAreWithheld) {
  // The rows go down the order in which sources are tried: test value, display driver, firmware,
  // registry. When a portable machine has neither a driver nor a firmware block, its panel block
  // is synthesised and still reported as coming from the firmware, even if the registry offers
  // one.
  const SourceCase cases[] = {
      {"test value", "default", "", "", true, 0, kMonitorSourceTest, "", "test"},
      {"display driver", "default", "", "", false, 0, kMonitorSourceDriver, "Video Adapter", "escape"},
      {"firmware", "default", "", "[firmware, registry]", false, 0, kMonitorSourceFirmware, "Video Adapter",
       "firmware"},
      {"firmware on NT", "nt", "", "[firmware]", false, 0, kMonitorSourceFirmware, "Video Adapter", "firmware"},
      {"9x registry", "desktop", "", "[registry]", false, 0, kMonitorSourceRegistry, "Video Adapter", "registry"},
      {"monitor devices on Windows 2000", "desktop", "windows2000", "[registry]", false, 0, kMonitorSourceRegistry,
       "Video Adapter", "registry"},
      {"a portable's registry block is not taken", "default", "", "[registry]", false, 0, kMonitorSourceFirmware,
       "Video Adapter", nullptr},
      {"the panel from GDI's modes", "default", "", "[none]", false, 0, kMonitorSourceFirmware, "Video Adapter",
       nullptr},
      {"the panel on NT", "nt", "", "[none]", false, 0, kMonitorSourceFirmware, "Video Adapter", nullptr},
      // The monitor is there without a block: the adapter's mode and the
      // monitor node's name, and no EDID.
      {"no block on a desktop", "desktop", "", "[none]", false, 0, kMonitorSourceNone, "Video Adapter", ""},
  };
  // Every case starts a machine of its own, so a registry value set for one cannot reach the next.
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node file;
    testing_machine::TestMachine machine{WithSources(c, file)};
    InstallLibrary(machine, QUILBRAX_FILE);
    uint8_t test_block[128] = {};
    if (c.test_value) {
      std::memcpy(test_block, kEdidHeader, 8);
      // The maker is three letters of five bits, high byte first: 0x1043 splits into 4, 2 and 3,
      // which are D, B and C.
      test_block[8] = 0x10, test_block[9] = 0x43;  // DBC
      test_block[18] = 1, test_block[19] = 3;
      // Only 100 of the 128 bytes are stored. The rest of test_block is zero, so the comparison of
      // all 128 further down also checks the padding.
      SetTestEdid("RawEDIDTest0", test_block, 100);
    }
    const std::vector<DisplayRecord> r = Displays(machine, 1);
    ASSERT_EQ(r[0].status, c.status);
    if (c.status != 0) continue;
    const HciDisplayInfo& d = r[0].info;
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(+d.valid, 1u);
    if (*c.adapter != '\0') {
      EXPECT_EQ(Text(d.adapter, 128), c.adapter);
    }
    // The null pointer has to be ruled out first, since the next branch dereferences dump_source.
    if (c.dump_source == nullptr) {
      // The panel's block: the maker's id, the name, the modes GDI lists.
      EXPECT_EQ(Text(d.monitor_name, 128), "Varnel Laptop Panel");
      EXPECT_EQ(Text(d.maker, 4), "VRN");
      // No source can dump a synthesised block, so the record's own bytes are decoded instead.
      const Decoded decoded = DecodeEdid(machine, HexRows(d.edid));
      std::vector<std::array<unsigned, 3>> listed;
      for (const YAML::Node& m : file["video"][0]["modes"]) {
        unsigned w = 0, h = 0, hz = 0;
        std::sscanf(m.as<std::string>().c_str(), "%ux%u@%u", &w, &h, &hz);
        listed.push_back({w, h, hz});
      }
      std::vector<std::array<unsigned, 3>> seen = decoded.modes;
      // A mode can be printed twice, once as an established and once as a standard timing, so
      // duplicates are dropped; unique only finds neighbours, hence the sort. `listed` is used as
      // it stands, so the machine file must list its modes in ascending order and without repeats.
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      EXPECT_EQ(seen, listed) << decoded.output;
      EXPECT_EQ(+d.best_width, 1024);
      EXPECT_EQ(+d.best_height, 768);
    } else if (*c.dump_source == '\0') {
      // All 128 bytes being zero means that no block was taken.
      EXPECT_EQ(std::count(d.edid, d.edid + 128, 0), 128);
      EXPECT_EQ(Text(d.monitor_name, 128), "Plug and Play Monitor");
      EXPECT_EQ(+d.width, 1024);
      EXPECT_EQ(+d.edid_version, 0);
    } else if (std::string(c.dump_source) == "test") {
      EXPECT_EQ(std::memcmp(d.edid, test_block, 128), 0) << "100 bytes and zeros";
      EXPECT_EQ(Text(d.maker, 4), "DBC");
    } else {
      // First the bytes are shown to come from the expected source, then the fields to agree with
      // those bytes.
      EXPECT_EQ(HexRows(d.edid), DumpEdid(machine, "display0", c.dump_source));
      ExpectAgrees(d, DecodeEdid(machine, HexRows(d.edid)));
    }
  }
}

TEST(DisplayRules, EscapeSizesPanelTypesAndImageSizes) {
  // An answer below 128 cannot hold a block and gives 0, while 128 and 0x8000 pass unchanged.
  // 0x18000 gives 128, but -1 and 0x10001 give 256.
  const struct {
    int answer;
    DWORD size;
  } sizes[] = {{0x18000, 128}, {-1, 256}, {0x8000, 0x8000}, {128, 128}, {127, 0}, {0, 0}, {0x10001, 256}};
  for (const auto& c : sizes) EXPECT_EQ(CorrectEscapeSize(c.answer), c.size) << c.answer;
  const struct {
    BYTE firmware, type;
  } types[] = {{1, 5}, {128, 5}, {133, 5}, {2, 7}, {12, 7}, {136, 7}, {135, 6}, {8, 0}, {0, 0}, {255, 0}};
  for (const auto& c : types) EXPECT_EQ(PanelTypeOfFirmwareByte(c.firmware), c.type) << +c.firmware;
  // The position in the array is the argument, 0 to 8: 1 to 4 give 3, and 7 gives 4. An element is
  // one byte, so sizeof is also the count.
  const BYTE technology[] = {2, 3, 3, 3, 3, 5, 6, 4, 2};
  for (BYTE t = 0; t < sizeof technology; ++t) EXPECT_EQ(PanelTechnology(t), technology[t]) << +t;
  // 1024 pixels at 96 dpi are 10.67 inches, or 27.09 cm, cut to 27. A resolution of zero must give
  // 0 instead of dividing by it.
  EXPECT_EQ(ImageSizeFromDpi(96, 1024), 27);
  EXPECT_EQ(ImageSizeFromDpi(0, 1024), 0);
}

// Creating a key that exists opens it, so this can be called again to replace a value, as
// BadBlocks does with its second block.
void SetBinary(const char* path, const char* name, const std::vector<uint8_t>& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetDword(const char* path, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Blocks that are not what a monitor answers: never read past their 128
// bytes, a short one padded with zeros, one with a bad header not taken from
// the driver, an oversized test value not taken.
TEST(DisplaySources, BadBlocks) {
  const char kMonitorKey[] = "Enum\\MONITOR\\VRN1100\\0000";
  std::vector<uint8_t> good(128);
  {
    YAML::Node file;
    // With the registry as the only source, the block written below is the one that has to turn up
    // in the record.
    testing_machine::TestMachine machine{WithSources({"", "desktop", "", "[registry]"}, file)};
    InstallLibrary(machine, QUILBRAX_FILE);
    std::vector<uint8_t> block(kEdidHeader, kEdidHeader + 8);
    // The filler is not zero, so the zeros expected from byte 100 on can only be padding.
    block.resize(100, 0x5A);
    block[18] = 1, block[19] = 3;
    SetBinary(kMonitorKey, "EDID", block);
    std::vector<DisplayRecord> r = Displays(machine, 1);
    ASSERT_EQ(r[0].status, 0u);
    EXPECT_EQ(r[0].info.source, kMonitorSourceRegistry);
    EXPECT_EQ(std::memcmp(r[0].info.edid, block.data(), 100), 0);
    EXPECT_EQ(std::count(r[0].info.edid + 100, r[0].info.edid + 128, 0), 28) << "a short block padded with zeros";

    // Growing the block keeps its first 100 bytes and fills the rest with 0xA5, so bytes 100 to
    // 127 now differ from the padding seen before.
    block.resize(300, 0xA5);
    SetBinary(kMonitorKey, "EDID", block);
    r = Displays(machine, 1);
    ASSERT_EQ(r[0].status, 0u);
    EXPECT_EQ(std::memcmp(r[0].info.edid, block.data(), 128), 0) << "the first 128 bytes of a long one";
  }
  {
    // The driver's block must start with the header; the firmware's is taken
    // as it comes.
    YAML::Node file;
    // This machine only supplies an intact block. Its bytes, with one changed, become the block of
    // the second machine, `broken`.
    testing_machine::TestMachine machine{MachineFile("desktop", file)};
    InstallLibrary(machine, QUILBRAX_FILE);
    const std::string rows = DumpEdid(machine, "display0");
    YAML::Node sections = YAML::Load(MachineFile("desktop", file).overrides);
    YAML::Node whole;
    std::istringstream in(rows);
    std::vector<int> bytes;
    for (unsigned b; in >> std::hex >> b;) bytes.push_back(static_cast<int>(b));
    ASSERT_EQ(bytes.size(), 128u);
    // Byte 7 is the last of the eight header bytes, so the header no longer matches while the rest
    // of the block stays as it was.
    bytes[7] = 0x01;
    for (int b : bytes) whole.push_back(b);
    sections["displays"][0]["edid"] = whole;
    testing_machine::Options options = MachineFile("desktop", file);
    options.overrides = YAML::Dump(sections);
    testing_machine::TestMachine broken{options};
    InstallLibrary(broken, QUILBRAX_FILE);
    std::vector<DisplayRecord> r = Displays(broken, 1);
    ASSERT_EQ(r[0].status, 0u);
    EXPECT_EQ(r[0].info.source, kMonitorSourceFirmware) << "the driver's block was refused";
    // The changed byte proves that this is the block from the file and not a synthesised one.
    EXPECT_EQ(r[0].info.edid[7], 0x01);
  }
  {
    YAML::Node file;
    testing_machine::TestMachine machine{MachineFile("default", file)};
    InstallLibrary(machine, QUILBRAX_FILE);
    // The header is valid, so the length of 200 bytes is the only thing that can get the value
    // refused.
    std::vector<uint8_t> oversized(kEdidHeader, kEdidHeader + 8);
    oversized.resize(200, 0);
    SetBinary(kTestKey, "RawEDIDTest0", oversized);
    std::vector<DisplayRecord> r = Displays(machine, 1);
    ASSERT_EQ(r[0].status, 0u);
    EXPECT_EQ(r[0].info.source, kMonitorSourceDriver) << "a test value past 128 bytes is not taken";
  }
}

// Phantom displays: copies of display 0 below the count, never a copy of
// a copy; a count past 255 counts as 255.
TEST(DisplaySources, PhantomDisplays) {
  const struct {
    const char* what;
    const char* file;
    const char* sources;
    // The count includes display 0: with 3, displays 0 to 2 answer and display 3 gives status 1.
    DWORD count;
    std::vector<DWORD> status;  // displays 0..
  } cases[] = {
      {"three", "default", "", 3, {0, 0, 0, 1}},
      {"past 255", "default", "", 300, {0, 0, 0, 0}},
      {"display 0 from GDI alone", "desktop", "[none]", 2, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node file;
    testing_machine::TestMachine machine{WithSources({"", c.file, "", c.sources}, file)};
    InstallLibrary(machine, QUILBRAX_FILE);
    SetDword(kTestKey, "MultiMonTest", c.count);
    // The number of expected statuses decides how many displays are asked for, so the 300 case
    // looks at displays 0 to 3 only.
    const std::vector<DisplayRecord> r = Displays(machine, static_cast<int>(c.status.size()));
    for (std::size_t n = 0; n < c.status.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(r[n].status, c.status[n]);
      // Display 0 is the original and has no phantom name, and a display that failed has no info
      // to compare.
      if (n == 0 || r[n].status != 0) continue;
      EXPECT_EQ(Text(r[n].info.adapter, 128), "Phantom test video " + std::to_string(n));
      EXPECT_EQ(std::memcmp(r[n].info.edid, r[0].info.edid, 128), 0);
    }
  }
}

}  // namespace
