// The processors (class 0), their caches (class 1), the coprocessor
// (class 3) and the thermal state (class 19), served in this process on the
// machine files and on fixtures that take SMBIOS and the information table
// away; checked against the description, against dmidecode's reading of the
// same SMBIOS table and against the cpuid tool's reading of the machine's
// CPUID leaves.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "kavrim_app.h"
#include "probe.h"
#include "processor.h"
#include "protocol.h"
#include "request.h"
#include "request_table.h"
#include "shared_state.h"
#include "started.h"

namespace {

using testing_machine::Options;
using testing_machine::TestMachine;

// strnlen stops at the first NUL or at the field's width, so a text that fills its field without a
// terminator is still read within bounds.
std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// The library's pieces on the machine, and the library started in this process.
struct Library {
  // With `halvorex`, the machine-check driver: the maker's NT driver's file,
  // or HALVOREX.VXD on 9x.
  explicit Library(Options options, bool halvorex = false) : machine((options.virtual_clock = true, options)) {
    // The library starts last, because its files and the machine-check driver have to be on the
    // drive by then. The comma expression in the initializer turns the virtual clock on before the
    // machine is built from the options.
    InstallLibrary(machine, QUILBRAX_FILE);
    if (halvorex) {
      // The NT driver is just an empty file, the 9x one a link to HALVOREX_FILE. Both are laid
      // down whatever the personality, so the flag works alike for the nt4 and the default
      // machine.
      std::ofstream{machine.dir() + "/C/WINNT/SYSTEM32/DRIVERS/HALVOREX.SYS"};
      std::filesystem::create_symlink(HALVOREX_FILE, machine.dir() + "/C/WINDOWS/SYSTEM/HALVOREX.VXD");
    }
    library.emplace();
  }

  // Filling the record with 0xCC first makes a field the library leaves untouched show up as a
  // wrong value; with zeros, checks such as the socket number being 0 could pass by accident.
  static HciStatus Processor(int32_t index, HciProcessorInfo& r) {
    std::memset(&r, 0xCC, sizeof r);
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_PROCESSOR, 0, sizeof r, &index, &r);
  }
  static HciStatus Cache(uint32_t processor, uint32_t cache, HciProcessorCacheInfo& r) {
    std::memset(&r, 0xCC, sizeof r);
    HciProcessorCacheKey key{processor, cache};
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_PROCESSOR_CACHE, 0, sizeof r, &key, &r);
  }
  static HciStatus Coprocessor(uint16_t index, HciCoprocessorInfo& r) {
    std::memset(&r, 0xCC, sizeof r);
    uint32_t key = index;
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_COPROCESSOR, 0, sizeof r, &key, &r);
  }
  // Folds status and state into one number for a single comparison: a success gives the state
  // itself, a failure 1000 plus the status. States have to stay below 1000 for the two to be told
  // apart.
  static uint32_t Thermal() {
    uint32_t state = 0xCCCCCCCC;
    HciStatus status = HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_CPU_THERMAL, 0, 4, nullptr, &state);
    return status == HCI_SUCCESS ? state : 1000 + status;
  }
  // Asks for the one byte at offset 139 of the processor record instead of the whole record. A
  // failure comes back as 200 plus the status in a uint8_t, which holds for statuses up to 55 and
  // stays clear of the states 1 to 3 that the tests expect.
  static uint8_t MachineCheck(int32_t index) {
    uint8_t state = 0xCC;
    HciStatus status = HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_PROCESSOR, 139, 1, &index, &state);
    return status == HCI_SUCCESS ? state : static_cast<uint8_t>(200 + status);
  }

  // An empty string from ChangeDevice means success. The ASSERT leaves this method alone, not the
  // calling test, so a refused change is reported and the test runs on.
  void Change(const std::string& device, const std::string& key, const std::string& value) {
    ASSERT_EQ(machine.ChangeDevice(device, key, value), "");
  }

  // `cpuid -f` of `machine dump cpuid N`: "key = value" lines of its first
  // mention of each key.
  std::map<std::string, std::string> DecodeCpuid(unsigned processor) {
    std::map<std::string, std::string> fields;
    proto::DumpHardware request{proto::DumpKind::Cpuid, processor, 0, 0};
    std::string dump;
    // A failed dump is reported here and gives an empty map; the caller looks keys up with
    // operator[], so its comparisons then see empty strings.
    if (machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", dump, &request, sizeof request) != 0) {
      ADD_FAILURE() << "no CPUID dump of processor " << processor;
      return fields;
    }
    const std::string file = machine.dir() + "/cpuid" + std::to_string(processor) + ".txt";
    std::ofstream(file) << dump;
    std::istringstream out(RunCommand("PATH=\"$PATH:/usr/bin\" cpuid -f " + file + " 2>&1"));
    for (std::string line; std::getline(out, line);) {
      const auto equals = line.find(" = ");
      // Lines without the separator, such as a shell error joined in by 2>&1, drop out here, so a
      // tool that cannot run also ends in an empty map.
      if (equals == std::string::npos) continue;
      std::string key = line.substr(0, equals);
      // Keys may be padded on both sides: "  family  = 0x6 (6)" has to give the key "family". For
      // a key of blanks alone find_first_not_of gives npos, erase empties the string, and the
      // empty() test keeps back() off it.
      key.erase(0, key.find_first_not_of(' '));
      while (!key.empty() && key.back() == ' ') key.pop_back();
      fields.emplace(key, line.substr(equals + 3));
    }
    return fields;
  }

  // Declared before `library` and so destroyed after it: the started library is taken down while
  // its machine still exists.
  TestMachine machine;
  std::optional<Started> library;
};

// ---- the machine files, through SMBIOS ---------------------------------------------------

class ProcessorsOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, ProcessorsOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

// Two counters run through the sockets: `socket` counts them all and picks the type 4 structure,
// `index` counts the populated ones and is the library's key. With the second of three sockets
// empty, the third has socket 2, index 1 and socket_number 3. The structures come out of the map
// by rising handle, which has to be the order of the description too.
TEST_P(ProcessorsOfTheMachineFiles, AnswerWhatTheDescriptionAndDmidecodeSay) {
  YAML::Node file;
  Library m(MachineFile(GetParam(), file));
  std::string errors;
  const std::map<std::uint16_t, DecodedStructure> smbios = DecodeSmbios(m.machine, errors);

  int populated = 0;
  const YAML::Node described = file["processors"];
  std::vector<const DecodedStructure*> sockets;
  for (const auto& [handle, s] : smbios)
    if (s.type == 4) sockets.push_back(&s);
  // This has to stop the test, since the loop uses a position in the description as an index into
  // `sockets`.
  ASSERT_EQ(sockets.size(), described.size()) << errors;
  for (std::size_t socket = 0; socket < described.size(); ++socket) {
    const YAML::Node p = described[socket];
    if (p["populated"] && !p["populated"].as<bool>()) continue;
    SCOPED_TRACE("socket " + std::to_string(socket));
    const int index = populated++;
    HciProcessorInfo r;
    ASSERT_EQ(m.Processor(index, r), HCI_SUCCESS);
    const DecodedStructure& d = *sockets[socket];
    // The unary plus, here and below, hands the macro a promoted copy; gtest takes its arguments
    // by reference and would otherwise bind to the record's field itself.
    EXPECT_EQ(+r.current_speed_mhz, p["speed_mhz"].as<uint32_t>());
    EXPECT_EQ(d.fields.at("Current Speed"), std::to_string(+r.current_speed_mhz) + " MHz");
    EXPECT_EQ(d.fields.at("Max Speed"), std::to_string(+r.max_speed_mhz) + " MHz");
    EXPECT_EQ(+r.socket_number, socket + 1) << "sockets count from 1, empty ones too";
    const uint32_t signature = p["signature"].as<uint32_t>();
    // The signature's low byte holds model and stepping, the next one the family: 0x0673 splits
    // into 0x73, model 7 stepping 3, and 0x06.
    EXPECT_EQ(r.model_stepping, signature & 0xFF);
    EXPECT_EQ(r.family, (signature >> 8) & 0xFF);
    EXPECT_EQ(Text(r.manufacturer, 81), p["manufacturer"].as<std::string>());
    EXPECT_EQ(d.fields.at("Manufacturer"), Text(r.manufacturer, 81));
    EXPECT_EQ(+r.family_code, p["smbios_family"].as<uint32_t>());
    EXPECT_EQ(r.status, 1) << "enabled";
    EXPECT_EQ(d.fields.at("Status"), "Populated, Enabled");
    // The maker's BIOS names the processor in its OEM strings 2 and 3; the
    // machine files have one OEM string, so the version and maker name it.
    const std::string version = p["version"].as<std::string>();
    EXPECT_EQ(Text(r.description, 128), p["manufacturer"].as<std::string>() + " " + version);
    EXPECT_EQ(d.fields.at("Version"), version);
    // SMBIOS upgrade 6 (none) and 8 (Slot 1) in the record's own codes.
    const uint32_t upgrade = p["upgrade"].as<uint32_t>();
    EXPECT_EQ(r.upgrade_code, upgrade == 6 ? 3 : upgrade == 8 ? 6 : 255);
    EXPECT_EQ(r.machine_check_state, 1) << "no machine-check driver";
    EXPECT_EQ(Text(r.serial_text, 64), "");

    // The caches by the handles of the processor's structure.
    const char* handle_keys[] = {"L1 Cache Handle", "L2 Cache Handle", "L3 Cache Handle"};
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE("cache " + std::to_string(c));
      HciProcessorCacheInfo cache;
      const std::string handle_text = d.fields.at(handle_keys[c]);
      unsigned handle = 0;
      // Text that is no handle, such as dmidecode's "Not Provided", fails the scan, and the
      // library must then say the processor lacks this cache. Cache numbers follow the handles
      // from 0, so L1 is 0 and L3 is 2.
      if (std::sscanf(handle_text.c_str(), "0x%x", &handle) != 1) {
        EXPECT_EQ(m.Cache(index, c, cache), HCI_ERROR_INSTANCE_NOT_FOUND) << handle_text;
        continue;
      }
      ASSERT_EQ(m.Cache(index, c, cache), HCI_SUCCESS);
      const DecodedStructure& t7 = smbios.at(static_cast<std::uint16_t>(handle));
      EXPECT_EQ(t7.fields.at("Installed Size"), std::to_string(+cache.size_kb) + " kB");
      EXPECT_EQ(+cache.size_kb, p[c == 0 ? "l1_cache_kb" : "l2_cache_kb"].as<uint32_t>());
      const std::map<std::string, int> modes = {{"Write Back", 1}, {"Write Through", 2}};
      // A mode without a row here counts as 0. The tables below go through at(), which throws on a
      // text they lack, so an unforeseen value fails the test. "Unknown" is 255 for error
      // correction but 0 for type and associativity.
      EXPECT_EQ(cache.write_policy, modes.count(t7.fields.at("Operational Mode")) ? modes.at(t7.fields.at("Operational Mode")) : 0);
      const std::map<std::string, int> ecc = {{"Other", 0}, {"Unknown", 255}, {"None", 1}, {"Parity", 2},
                                              {"Single-bit ECC", 3}, {"Multi-bit ECC", 4}};
      EXPECT_EQ(cache.error_correction, ecc.at(t7.fields.at("Error Correction Type")));
      const std::map<std::string, int> types = {{"Other", 1}, {"Unknown", 0}, {"Instruction", 2}, {"Data", 3},
                                                {"Unified", 4}};
      EXPECT_EQ(cache.cache_type, types.at(t7.fields.at("System Type")));
      const std::map<std::string, int> ways = {{"Other", 1}, {"Unknown", 0}, {"Direct Mapped", 2},
                                               {"2-way Set-associative", 3}, {"4-way Set-associative", 4},
                                               {"Fully Associative", 5}};
      EXPECT_EQ(cache.associativity, ways.at(t7.fields.at("Associativity")));
      EXPECT_EQ(+cache.reserved, 0);
    }
    // The coprocessor: CMOS says one is there, and a P6 has the 387-compatible kind.
    HciCoprocessorInfo co;
    ASSERT_EQ(m.Coprocessor(static_cast<uint16_t>(index), co), HCI_SUCCESS);
    EXPECT_EQ(+co.type, 2u);
    EXPECT_EQ(Text(co.name, 48), "80387-Compatible");
  }
  HciProcessorInfo past;
  // The first index past the processors is "not present" just while it is below 4: the request
  // cases below have index 4 refused as invalid. A machine file used here can therefore populate
  // at most three sockets.
  EXPECT_EQ(m.Processor(populated, past), HCI_ERROR_NOT_PRESENT) << "past the processors";
  HciCoprocessorInfo co;
  EXPECT_EQ(m.Coprocessor(static_cast<uint16_t>(populated), co), HCI_ERROR_INVALID_REQUEST);
  EXPECT_EQ(m.Thermal(), 0u);
}

// ---- keys, offsets and lengths ------------------------------------------------------------

TEST(ProcessorRequests, KeysOffsetsAndLengthsOutOfRangeAreRefused) {
  Library m(Options{});
  // The statuses tell the refusals apart. Processor -1 and 4 are invalid, while 1 is in range but
  // not there. For a cache, processor 4 is invalid, but processor -1 or a cache number out of
  // range is "instance not found". Offsets and lengths that cut into a field are invalid requests.
  struct Case {
    const char* what;
    int klass;
    uint32_t offset, length;
    // The key's bytes in little-endian order, so four times 0xFF is -1. A cache key is eight
    // bytes, the processor's four and then the cache's.
    std::vector<uint8_t> key;  // empty: NULL
    HciStatus status;
  } cases[] = {
      {"processor NULL is 0", 0, 0, 304, {}, HCI_SUCCESS},
      {"processor -1", 0, 0, 304, {0xFF, 0xFF, 0xFF, 0xFF}, HCI_ERROR_INVALID_REQUEST},
      {"processor 4", 0, 0, 304, {4, 0, 0, 0}, HCI_ERROR_INVALID_REQUEST},
      {"processor 1 of one", 0, 0, 304, {1, 0, 0, 0}, HCI_ERROR_NOT_PRESENT},
      {"inside the description", 0, 11, 4, {0, 0, 0, 0}, HCI_ERROR_INVALID_REQUEST},
      {"the machine-check byte", 0, 139, 1, {0, 0, 0, 0}, HCI_SUCCESS},
      {"a cut description", 0, 10, 100, {0, 0, 0, 0}, HCI_ERROR_INVALID_REQUEST},
      {"the maximum speed", 0, 300, 4, {0, 0, 0, 0}, HCI_SUCCESS},
      {"cache NULL", 1, 0, 14, {}, HCI_ERROR_INVALID_REQUEST},
      {"cache of processor -1", 1, 0, 14, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, HCI_ERROR_INSTANCE_NOT_FOUND},
      {"cache of processor 4", 1, 0, 14, {4, 0, 0, 0, 0, 0, 0, 0}, HCI_ERROR_INVALID_REQUEST},
      {"cache 3", 1, 0, 14, {0, 0, 0, 0, 3, 0, 0, 0}, HCI_ERROR_INSTANCE_NOT_FOUND},
      {"cache -1", 1, 0, 14, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, HCI_ERROR_INSTANCE_NOT_FOUND},
      {"no L3", 1, 0, 14, {0, 0, 0, 0, 2, 0, 0, 0}, HCI_ERROR_INSTANCE_NOT_FOUND},
      {"L1's associativity", 1, 11, 1, {0, 0, 0, 0, 0, 0, 0, 0}, HCI_SUCCESS},
      {"cache inside the size", 1, 1, 2, {0, 0, 0, 0, 0, 0, 0, 0}, HCI_ERROR_INVALID_REQUEST},
      {"coprocessor NULL is 0", 3, 0, 52, {}, HCI_SUCCESS},
      {"coprocessor 1 of one", 3, 0, 52, {1, 0, 0, 0}, HCI_ERROR_INVALID_REQUEST},
      {"coprocessor 65535", 3, 0, 52, {0xFF, 0xFF, 0, 0}, HCI_ERROR_INVALID_REQUEST},
      {"coprocessor type", 3, 48, 4, {0, 0, 0, 0}, HCI_SUCCESS},
      {"thermal", 19, 0, 4, {}, HCI_SUCCESS},
      {"thermal nothing asked", 19, 0, 0, {}, HCI_SUCCESS},
      {"thermal short", 19, 0, 3, {}, HCI_ERROR_INVALID_REQUEST},
      {"thermal offset 2", 19, 2, 2, {}, HCI_ERROR_INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer(512, 0xCC);
    std::vector<uint8_t> key = c.key;
    const HciStatus status = HciRequestEntry(RequestClassTable, HCI_OP_GET, c.klass, c.offset, c.length,
                                             key.empty() ? nullptr : key.data(), buffer.data());
    EXPECT_EQ(status, c.status);
    // The buffer is larger than the longest request, 304 bytes, so an overrun lands in the 0xCC
    // filling. Refused requests are checked too, and with length 0 the whole buffer has to stay
    // untouched. What a refusal leaves below the length is not checked.
    for (std::size_t i = c.length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "written past the length at " << i;
  }
}

// ---- the information table and CPUID ----------------------------------------------------

// Without SMBIOS the information table's processor entries give the speeds
// and caches, the system id the family and model bytes, and CPUID the name.
TEST(ProcessorsFromTheInformationTable, EntriesSystemIdAndTheNameFromCpuid) {
  Library m(Options{.overrides = "smbios: {present: false}\n"});
  HciProcessorInfo r;
  ASSERT_EQ(m.Processor(0, r), HCI_SUCCESS);
  EXPECT_EQ(+r.current_speed_mhz, 366u);
  EXPECT_EQ(+r.max_speed_mhz, 366u);
  EXPECT_EQ(+r.socket_number, 0u);
  EXPECT_EQ(r.status, 0);
  // The default machine's system id bytes.
  YAML::Node file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/default.yaml");
  EXPECT_EQ(r.family, file["bios"]["id_byte1"].as<int>());
  EXPECT_EQ(r.model_stepping, file["bios"]["id_byte2"].as<int>());
  // Family 6 model 6 with MMX has no row of its own in the name table.
  EXPECT_EQ(Text(r.description, 128), "Intel P6 processor w/ MMX Technology");
  EXPECT_EQ(Text(r.manufacturer, 81), "Intel Corporation");
  EXPECT_EQ(+r.family_code, 15) << "model 6 with an L2: a Celeron, from CPUID";
  // A portable without the upgrade byte in item 7: soldered in.
  EXPECT_EQ(r.upgrade_code, 0);
  HciProcessorCacheInfo cache;
  // The cache numbers depend on the source: with SMBIOS the first cache is 0, here the 32 KB one
  // is 1 and 0 finds nothing.
  EXPECT_EQ(m.Cache(0, 0, cache), HCI_ERROR_INSTANCE_NOT_FOUND) << "the table's caches are 1 and 2";
  ASSERT_EQ(m.Cache(0, 1, cache), HCI_SUCCESS);
  EXPECT_EQ(+cache.size_kb, 32u);
  ASSERT_EQ(m.Cache(0, 2, cache), HCI_SUCCESS);
  EXPECT_EQ(+cache.size_kb, 256u);
}

// Two processors of an NT machine without SMBIOS and the information table:
// each is probed on its own processor, and the cpuid tool reads the same
// leaves from the machine.
constexpr char kTwoProcessorsNt[] = R"(
smbios: {present: false}
sit: {present: false}
processors:
  - {socket: Slot 1, manufacturer: GenuineIntel, signature: 0x0673, features: 0x0387FBFF, speed_mhz: 500,
     l1_cache_kb: 32, l2_cache_kb: 512}
  - socket: Socket 7
    manufacturer: AuthenticAMD
    signature: 0x058C
    features: 0x008021BF
    speed_mhz: 400
    mca_banks: 0
    cpuid:
      0: [1, 0x68747541, 0x444D4163, 0x69746E65]
      0x80000000: [0x80000005, 0, 0, 0]
      0x80000002: [0x2D444D41, 0x7428364B, 0x3320296D, 0x72702044]
      0x80000003: [0x7365636F, 0x00726F73, 0, 0]
      0x80000004: [0, 0, 0, 0]
      0x80000005: [0, 0, 0x20020220, 0x20020220]
)";

TEST(ProcessorsFromCpuid, EachProcessorIsProbedOnItselfAndAgreesWithTheCpuidTool) {
  Library m(Options{.personality = "nt4", .overrides = kTwoProcessorsNt}, true);
  // An `l2_kb` of 0 means the cache request must fail. The AMD processor's 64 KB come from leaf
  // 0x80000005, whose ECX and EDX carry the data and instruction cache sizes in their top bytes:
  // 0x20 + 0x20, or 32 + 32. Its highest extended leaf is that one, so no leaf describes an L2.
  // The last four strings are written as the cpuid tool prints them, quotes included.
  struct Expected {
    const char* description;
    const char* manufacturer;
    uint16_t family_code;
    uint32_t l1_kb, l2_kb;
    const char* vendor;
    const char* family;
    const char* model;
    const char* stepping;
    uint8_t machine_check;
  } expected[] = {
      {"Intel Pentium III w/ Streaming SIMD extensions w/ MMX Technology", "Intel", 17, 32, 512, "\"GenuineIntel\"",
       "0x6 (6)", "0x7 (7)", "0x3 (3)", 2},
      {"AMD-K6(tm) 3D processor", "AMD", 27, 64, 0, "\"AuthenticAMD\"", "0x5 (5)", "0x8 (8)", "0xc (12)", 1},
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("processor " + std::to_string(i));
    const Expected& e = expected[i];
    HciProcessorInfo r;
    ASSERT_EQ(m.Processor(i, r), HCI_SUCCESS);
    EXPECT_EQ(Text(r.description, 128), e.description);
    EXPECT_EQ(Text(r.manufacturer, 81), e.manufacturer);
    EXPECT_EQ(+r.family_code, e.family_code);
    EXPECT_EQ(+r.socket_number, static_cast<uint32_t>(i)) << "the processor's number";
    // The fixture's 500 and 400 MHz do not show up: with SMBIOS and the information table gone,
    // the speed stays 0.
    EXPECT_EQ(+r.current_speed_mhz, 0u);
    EXPECT_EQ(r.upgrade_code, 255);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.machine_check_state, e.machine_check) << "the maker's NT driver watches the Intel processor";
    HciProcessorCacheInfo cache;
    ASSERT_EQ(m.Cache(i, 0, cache), HCI_SUCCESS);
    EXPECT_EQ(+cache.size_kb, e.l1_kb);
    EXPECT_EQ(cache.error_correction, 255) << "no information table";
    EXPECT_EQ(m.Cache(i, 1, cache), e.l2_kb ? HCI_SUCCESS : HCI_ERROR_INSTANCE_NOT_FOUND);
    if (e.l2_kb) {
      EXPECT_EQ(+cache.size_kb, e.l2_kb);
    }

    std::map<std::string, std::string> tool = m.DecodeCpuid(i);
    EXPECT_EQ(tool["vendor_id"], e.vendor);
    EXPECT_EQ(tool["family"], e.family);
    EXPECT_EQ(tool["model"], e.model);
    EXPECT_EQ(tool["stepping id"], e.stepping);
    EXPECT_EQ(tool["MMX Technology"], "true");
    EXPECT_EQ(tool["SSE extensions"], i == 0 ? "true" : "false");
    // stoi stops at the blank, so "0x8 (8)" gives 8 and "0xc (12)" gives 12. The shift binds
    // tighter than the OR: 8 << 4 | 12 is 0x8C, the low byte of the signature 0x058C.
    EXPECT_EQ(r.model_stepping, std::stoi(e.model, nullptr, 16) << 4 | std::stoi(e.stepping, nullptr, 16));
    if (i == 1) {
      EXPECT_EQ(tool["brand"], "\"AMD-K6(tm) 3D processor\"");
    }
  }
  // The Pentium III's serial number: the text from CPUID, most significant
  // word first; the words as the machine-check driver last gave them, in its
  // order (signature, then EDX and ECX of leaf 3, high words first).
  HciProcessorInfo r;
  ASSERT_EQ(m.Processor(0, r), HCI_SUCCESS);
  uint16_t words[6];
  std::memcpy(words, r.serial_words, sizeof words);
  // The first two words are the signature 0x00000673 cut in half, high word first. In this order
  // the words match the groups of the serial text one for one.
  const uint16_t driver_order[6] = {0x0000, 0x0673, 0x000C, 0x0DE1, 0x4E6A, 0x2F11};
  for (int w = 0; w < 6; ++w) EXPECT_EQ(words[w], driver_order[w]) << w;
  EXPECT_EQ(Text(r.serial_text, 64), "0000-0673-000C-0DE1-4E6A-2F11");
}

TEST(ProcessorsFromCpuid, AProcessorWithoutCpuidKeepsItsUnknownFields) {
  Library m(Options{.overrides = "smbios: {present: false}\nsit: {present: false}\n"
                                 "processors: [{signature: 0x0435, features: 0x0001, speed_mhz: 33, "
                                 "cpuid_supported: false, mca_banks: 0}]\n"});
  HciProcessorInfo r;
  ASSERT_EQ(m.Processor(0, r), HCI_SUCCESS);
  // The family code is filled in although the family byte stays 0; the signature 0x0435 would give
  // family 4 if it were split as above.
  EXPECT_EQ(+r.family_code, 2);
  EXPECT_EQ(Text(r.description, 128), "");
  EXPECT_EQ(Text(r.manufacturer, 81), "");
  EXPECT_EQ(r.family, 0);
  HciProcessorCacheInfo cache;
  EXPECT_EQ(m.Cache(0, 0, cache), HCI_ERROR_INSTANCE_NOT_FOUND);
}

// On 9x the library's start-up registers its poll event with the driver,
// whose thread then watches the banks; the state is read again at most once
// a minute, at a request that reaches it.
TEST(ProcessorMachineCheck, TheDriversStateIsReadAtMostOncePerInterval) {
  // The sleeps add up to 400 seconds and count on the virtual clock that Library turns on. The
  // state is read at 2 s and at 330 s, after five of the minute polls. The sixth poll, at 360 s,
  // reaches the threshold, but the request at 370 s comes 40 s after the last read and still gets
  // 2. At 400 s, 70 s after that read, the state is fetched again and is 3.
  Library m(Options{}, true);
  Sleep(2000);  // the driver's thread polled once, at the registration
  EXPECT_EQ(m.MachineCheck(0), 2) << "monitored, below the threshold";
  m.Change("cpu0", "machine_check_repeat", "59");
  m.Change("cpu0", "machine_check", "0");
  // The driver's polls a minute apart take ten reports each: the sixth
  // interval with errors, at six minutes, reaches the threshold.
  Sleep(328 * 1000);
  EXPECT_EQ(m.MachineCheck(0), 2) << "five intervals with errors";
  Sleep(40 * 1000);
  EXPECT_EQ(m.MachineCheck(0), 2) << "read 40 seconds ago: the state kept";
  Sleep(30 * 1000);
  HciProcessorInfo r;
  ASSERT_EQ(m.Processor(0, r), HCI_SUCCESS);
  EXPECT_EQ(r.machine_check_state, 3);
  EXPECT_EQ(m.MachineCheck(1), 200 + HCI_ERROR_NOT_PRESENT) << "one processor";
}

// ---- the serial text ---------------------------------------------------------------------

TEST(ProcessorSerialText, SixGroupsWithOrWithoutDashes) {
  struct Case {
    const char* text;
    bool parsed;
  } cases[] = {{"0000-0001-0002-0003-0004-0005", true}, {"000000010002000300040005", true},
               {"0000-0001-0002", false},              {"", false},
               {"zz", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 9s are a value that no parsed case yields, so a word left unwritten is noticed. For a
    // refused text the loop's condition skips the words, and their contents are left open.
    WORD words[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ParseSerialGroups(c.text, words), c.parsed);
    for (int i = 0; c.parsed && i < 6; ++i) EXPECT_EQ(words[i], i);
  }
}

// ---- the thermal state ------------------------------------------------------------------

TEST(ProcessorThermal, EachChangeIsBroadcastOnceAndAFailingFirmwareAnswers10) {
  Library m(Options{});
  // Both events are created before the helper starts, since it is given nothing but their names.
  // They are manual-reset, so a signal stays set even if the other side waits for it later.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "thermal test ready");
  HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, "thermal test quit");
  PROCESS_INFORMATION counter = StartHciHelper(m.machine, "count-device-info 2 \"thermal test ready\" \"thermal test quit\"");
  // The first change must wait for this signal, or a broadcast could go out before the helper is
  // counting.
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(m.Thermal(), 0u) << "the state the library starts from: nothing to tell";
  m.Change("thermal", "state", "1");
  EXPECT_EQ(m.Thermal(), 1u);
  // The second read finds the state already told and must not broadcast again; otherwise the count
  // at the end would be 3.
  EXPECT_EQ(m.Thermal(), 1u);
  m.Change("thermal", "state", "2");
  EXPECT_EQ(m.Thermal(), 2u);
  m.Change("thermal", "supported", "false");
  EXPECT_EQ(m.Thermal(), 1000u + HCI_ERROR_NOT_PRESENT);
  m.Change("thermal", "supported", "true");
  // The failed read in between must leave the remembered state at 2. Were it forgotten, this read
  // would count as a change and add a broadcast.
  EXPECT_EQ(m.Thermal(), 2u) << "no change since the last state read";
  SetEvent(quit);
  // The helper's exit code is its count of broadcasts, so it has to be told to quit before Finish
  // collects it.
  EXPECT_EQ(TestMachine::Finish(counter), 2u) << "to 1, then to 2";
  CloseHandle(ready);
  CloseHandle(quit);
}

}  // namespace
