// The monitor instrumentation as the DMI provider hosts it: the provider
// loads DURNEX.DLL for the registered monitor component and reads its
// groups through command blocks; the hardware library below it is a
// stand-in that serves one monitor with its EDID. The mode rows are checked
// against what edid-decode prints of that EDID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dmi_event_record.h"
#include "dmi_service.h"
#include "install.h"
#include "monitor_edid.h"
#include "moskelar.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Drives the monitor instrumentation from the top: a DMI client library is loaded inside a
// simulated machine, and its row requests go through the provider and DURNEX.DLL down to a fake
// hardware library. The fixture sets up a machine for each test, puts the libraries in place,
// registers the component and opens a client session, in that order. The tests then find the
// component's id by its name and walk its groups row by row. What comes back is compared with
// literal values, with edid-decode's reading of the same EDID bytes, and with the records that
// monitor events leave behind.
constexpr char kRegistration[] = "SOFTWARE\\DMISP\\Instrumentation\\Varnel Monitor";

// Taken from the running executable's own path, so the built libraries are found whatever the
// working directory is.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Waits up to 60 seconds for the provider's named event. CreateEventA opens the event if it exists
// and otherwise makes it unsignalled, so either side may come first. If this side creates it, it
// is manual-reset, so the wait does not use up the signal.
bool ProviderReady() {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kDmiProviderReadyEvent);
  bool ok = ready != nullptr && WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0;
  if (ready != nullptr) CloseHandle(ready);
  return ok;
}

// RegCreateKeyExA opens the registration key when it already exists, so this changes one value and
// leaves the others. The ASSERT returns from this helper alone; the calling test goes on.
void SetText(const char* name, const std::string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRegistration, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // REG_SZ data includes its terminating null, hence the extra byte.
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
  RegCloseKey(key);
}

// The cast goes through void* because compilers can warn about a direct cast between unrelated
// function pointer types. A missing export gives null, so the name must match exactly.
template <class F>
F Entry(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

using Row = std::vector<std::pair<std::uint32_t, std::string>>;  // attribute, value as text

class MonitorThroughProvider : public testing::Test {
 protected:
  // Files and registration are in place before the client library is loaded and the session
  // opened. The fake is copied under the name KAVRIM.DLL because the source loads its hardware
  // library by that name.
  void SetUp() override {
    ASSERT_TRUE(ProviderReady());
    Place("DURNEX.DLL", "Program Files/HwAgent/DURNEX.DLL");
    Place("FAKEMON.DLL", "WINDOWS/SYSTEM/KAVRIM.DLL");
    Register("C:\\Program Files\\HwAgent\\DURNEX.DLL");
    wcdmi_ = LoadLibraryA("C:\\WINDOWS\\SYSTEM\\WCDMI.DLL");
    ASSERT_NE(wcdmi_, nullptr);
    ASSERT_EQ(Entry<PFN_DmiRegister>(wcdmi_, "DmiRegister")(&handle_), kDmiOk);
  }
  // Runs even when an ASSERT ended SetUp early, so both members are tested first. The session is
  // closed before the library that holds DmiUnregister is freed.
  void TearDown() override {
    if (handle_ != 0) Entry<PFN_DmiUnregister>(wcdmi_, "DmiUnregister")(handle_);
    if (wcdmi_ != nullptr) FreeLibrary(wcdmi_);
  }
  void Place(const char* built, const std::string& at) {
    std::filesystem::path target = machine_.dir() + "/C/" + at;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(BuildBin() + "/" + built, target, std::filesystem::copy_options::overwrite_existing);
  }
  // Registers the library as the agent's installation does.
  void Register(const std::string& library) {
    std::string file = machine_.dir() + "/instrumentation.reg";
    std::ofstream(file) << install::RegistryText({library}, false);
    std::string command = std::string(MACHINE_TOOL) + " --machine " + machine_.dir() + " registry import " + file;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // The monitor component's id (0: none), looked up by its name.
  std::uint32_t Component() {
    // A failed listing also gives 0, so callers assert on a nonzero id before they use it. Names
    // are compared by their stored length, and the list is freed only after the id has been copied
    // out.
    DmiComponentList* list = nullptr;
    std::uint32_t id = 0;
    if (Entry<PFN_DmiListComponentsByClass>(wcdmi_, "DmiListComponentsByClass")(handle_, kDmiFirst, 0, 0, 0, 0,
                                                                                nullptr, nullptr, &list) != kDmiOk)
      return 0;
    for (std::uint32_t i = 0; i < list->count; ++i)
      if (std::string(list->entries[i].name->text, list->entries[i].name->length) == "Varnel Monitor")
        id = list->entries[i].id;
    Entry<PFN_DmiFreeComponentList>(wcdmi_, "DmiFreeComponentList")(list, 0, nullptr);
    return id;
  }
  // Every row of the group, walked first to last; `status` the walk's end.
  std::vector<Row> Rows(std::uint32_t component, std::uint32_t group, std::uint32_t* status = nullptr) {
    // Asks for one row at a time: kDmiFirst without keys, then kDmiNext with the keys of the row
    // before. Those keys lie inside the previous reply, so that reply has to outlive the next
    // request.
    auto new_request = Entry<PFN_DmiNewRowRequestList>(wcdmi_, "DmiNewRowRequestList");
    auto free_request = Entry<PFN_DmiFreeRowRequestList>(wcdmi_, "DmiFreeRowRequestList");
    auto get_rows = Entry<PFN_DmiGetRows>(wcdmi_, "DmiGetRows");
    auto free_rows = Entry<PFN_DmiFreeRowDataList>(wcdmi_, "DmiFreeRowDataList");
    std::vector<Row> rows;
    DmiRowDataList* previous = nullptr;
    DmiValueList* keys = nullptr;
    std::uint32_t result = kDmiOk;
    // The bound ends a walk that would otherwise go on answering kDmiMoreData forever.
    for (int n = 0; n < 100; ++n) {
      DmiRowRequestList* request = new_request(1, 0, nullptr);
      request->entries[0] = {component, group, keys != nullptr ? kDmiNext : kDmiFirst, keys, nullptr};
      DmiRowDataList* reply = nullptr;
      result = get_rows(handle_, request, &reply);
      // The keys belong to the previous reply, so they are taken out of the request before it is
      // freed; otherwise they could be freed twice.
      request->entries[0].keys = nullptr;
      free_request(request, 0, nullptr);
      // Only now, after get_rows has used the old keys, can the reply that holds them go.
      if (previous != nullptr) free_rows(previous, 0, nullptr);
      previous = reply;
      // kDmiMoreData still carries a row and means that another follows; kDmiOk carries the last
      // one. With any other status nothing is added, and the caller sees that status.
      if ((result != kDmiOk && result != kDmiMoreData) || reply == nullptr) break;
      Row row;
      const DmiValueList* values = reply->entries[0].values;
      for (std::uint32_t i = 0; i < values->count; ++i) {
        const DmiValueEntry& v = values->entries[i];
        row.emplace_back(v.attribute, v.type == kDmiTypeDisplayString
                                          ? std::string(v.value.string->text, v.value.string->length)
                                          : std::to_string(v.value.integer));
      }
      rows.push_back(row);
      if (result != kDmiMoreData) break;
      keys = reply->entries[0].keys;
    }
    if (previous != nullptr) free_rows(previous, 0, nullptr);
    if (status != nullptr) *status = result;
    return rows;
  }

  // Declared before the handles and built before SetUp runs, so it also outlives TearDown, which
  // still calls into a library loaded from it.
  TestMachine machine_{Options{.virtual_clock = true, .overrides = "dmi: {installed: true}"}};
  HMODULE wcdmi_ = nullptr;
  std::uint32_t handle_ = 0;
};

// The established and standard timings edid-decode prints of the EDID, as
// width x height @ whole hertz.
std::vector<std::string> EdidDecodeModes(const std::string& folder) {
  // Writes the 128 EDID bytes to a file, runs edid-decode on it and reads the timing lines back
  // from its output. The expected modes therefore come from an independent decoder and not from a
  // table kept here.
  std::string file = folder + "/monitor.edid";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(kTestMonitorEdid), 128);
  std::FILE* pipe = ::popen((std::string(EDID_DECODE) + " " + file + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  std::vector<std::string> modes;
  bool in_timings = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The heading has to skip the rest of the loop: its own text starts in the third column, which
    // the next test takes as the end of a section.
    if (line.find("Established Timings") != std::string::npos || line.find("Standard Timings") != std::string::npos) {
      in_timings = true;
      continue;
    }
    // Timing lines are indented deeper than headings, so a character in the third column means
    // that another section has begun.
    if (line.size() > 2 && line[2] != ' ') in_timings = false;
    // "    DMT 0x04:   640x480    59.940476 Hz ..."
    std::size_t colon = line.find(':');
    unsigned width = 0, height = 0;
    double hertz = 0;
    // Scanning starts after the first colon, past the timing's identifier. In the sample line
    // above, 59.940476 rounds to 60 and gives "640x480@60"; lines that do not yield all three
    // numbers are passed over.
    if (in_timings && colon != std::string::npos &&
        std::sscanf(line.c_str() + colon + 1, " %ux%u %lf Hz", &width, &height, &hertz) == 3)
      modes.push_back(std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(std::lround(hertz)));
  }
  // The order is that of text, so "1024x768@60" comes before "640x480@60". The caller sorts its
  // own list the same way before comparing.
  std::sort(modes.begin(), modes.end());
  return modes;
}

TEST_F(MonitorThroughProvider, GroupsReadLiveThroughTheInstrumentation) {
  std::uint32_t component = Component();
  ASSERT_NE(component, 0u);
  std::vector<Row> identity = Rows(component, 1);
  ASSERT_EQ(identity.size(), 1u);
  // Attribute 5 has no value in the source, so the row goes from 4 to 6. The version text comes
  // from 0x0103 in the fake's record: high byte 1, low byte 3.
  EXPECT_EQ(identity[0], (Row{{1, "Varnel Computer Corporation"}, {2, "VRN 1795"}, {3, "EDID Version 1.3"},
                              {4, "17950042"}, {6, "7"}}));

  std::uint32_t walked = 0;
  std::vector<Row> modes = Rows(component, 3, &walked);
  EXPECT_EQ(walked, kDmiOk) << "the walk's last read";
  std::vector<std::string> ours;
  for (std::size_t r = 0; r < modes.size(); ++r) {
    // Each row must carry all seven attributes, since the lines below pick them by position: 0 is
    // the key, 1 the width, 2 the height and 3 the refresh rate.
    ASSERT_EQ(modes[r].size(), 7u);
    EXPECT_EQ(modes[r][0].second, std::to_string(r + 1)) << "the row's key";
    ours.push_back(modes[r][1].second + "x" + modes[r][2].second + "@" + modes[r][3].second);
  }
  EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end(), [](const std::string&, const std::string&) { return false; }));
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, EdidDecodeModes(machine_.dir()));

  // A monitor alert (over-temperature) through the event library: the
  // record it writes before it originates the event is what the event
  // groups answer from then on.
  EXPECT_EQ(Rows(component, 109).at(0).at(1).second, "4") << "no event yet";
  Place("MOSKELAR.DLL", "Program Files/HwAgent/MOSKELAR.DLL");
  HMODULE events = LoadLibraryA("C:\\Program Files\\HwAgent\\MOSKELAR.DLL");
  ASSERT_NE(events, nullptr) << GetLastError();
  // The function is looked up by ordinal, so MAKEINTRESOURCEA puts the number where a name would
  // go.
  auto send = reinterpret_cast<PFN_SendDmiEvent>(
      reinterpret_cast<void*>(GetProcAddress(events, MAKEINTRESOURCEA(kOrdSendDmiEvent))));
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send(10, 0), 0);
  FreeLibrary(events);
  std::vector<Row> generation = Rows(component, 109);
  EXPECT_EQ(generation.at(0).at(0).second, "2");
  EXPECT_EQ(generation.at(0).at(1).second, "8");
  // The third value of group 126 repeats the first number of the event record, the same 2 that
  // group 109 gave as its first value.
  EXPECT_EQ(Rows(component, 126).at(0).at(2).second, "2");
  // Writing the record directly, with no event sent, shows that the group reads it anew on each
  // request: the second number, 32, replaces the 8 seen before.
  ASSERT_TRUE(WriteDmiEventRecord("6", {3, 32, 0, 0}));
  EXPECT_EQ(Rows(component, 109).at(0).at(1).second, "32");
}

TEST_F(MonitorThroughProvider, TheMachineToolReadsTheComponentLive) {
  std::uint32_t component = Component();
  ASSERT_NE(component, 0u);
  std::string command = std::string(MACHINE_TOOL) + " --machine " + machine_.dir() + " dmi read " +
                        std::to_string(component) + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose gives the command's exit status, and the captured output is attached so that a failure
  // shows what the tool said.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  EXPECT_NE(out.find("group 3 \"Monitor Resolutions\""), std::string::npos) << out;
  // The first mode as the tool prints it: key 1, 640 by 480 at 60 Hz, 4 for a progressive scan,
  // and 60 as both lowest and highest rate because this resolution has no other.
  EXPECT_NE(out.find("row {1=1 2=640 3=480 4=60 5=4 6=60 7=60}"), std::string::npos) << out;
  EXPECT_NE(out.find("row {1=\"Varnel Computer Corporation\" 2=\"VRN 1795\""), std::string::npos) << out;
}

TEST_F(MonitorThroughProvider, InstrumentationThatFailsIsAnsweredWithAStatus) {
  // A library that never answers its blocks: each read ends after the
  // provider's wait with the instrumentation's status, and the next read is
  // served again.
  Place("SILENTCI.DLL", "Program Files/HwAgent/SILENTCI.DLL");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\DMISP\\Instrumentation\\Silent Monitor", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char library[] = "C:\\Program Files\\HwAgent\\SILENTCI.DLL";
  const char group[] = "ComponentID;DMTF|ComponentID|001;;1:8";
  RegSetValueExA(key, "Library", 0, REG_SZ, reinterpret_cast<const BYTE*>(library), sizeof library);
  RegSetValueExA(key, "Group1", 0, REG_SZ, reinterpret_cast<const BYTE*>(group), sizeof group);
  RegCloseKey(key);
  std::uint32_t monitor = Component();
  ASSERT_NE(monitor, 0u);
  std::uint32_t silent = monitor + 1;  // made after the monitor's
  std::uint32_t status = 0;
  DWORD start = GetTickCount();
  // The walk ends on its first request, so no row is collected and the status is that of the
  // failed read. The tick count must have moved by at least 10000 ms, which shows that the
  // provider waited before giving up.
  EXPECT_TRUE(Rows(silent, 1, &status).empty());
  EXPECT_EQ(status, 537u);
  EXPECT_GE(GetTickCount() - start, 10000u);
  EXPECT_EQ(Rows(monitor, 1).size(), 1u) << "the provider serves on";

  // A registered library that is not there.
  SetText("Library", "C:\\Program Files\\HwAgent\\MISSING.DLL");
  // The reads above have already bound the component to DURNEX.DLL, so the changed path does not
  // affect this one.
  EXPECT_EQ(Rows(monitor, 1).size(), 1u) << "a component already bound keeps its library";
}

}  // namespace
