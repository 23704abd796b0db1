/*
 * Parses machine descriptions and checks either the resulting fields or the error message. Input
 * is mostly built by appending sections to test::MinimalYaml(), whose 14 lines put the first
 * appended line at 15; the expected line numbers depend on that. A refusal shows as a false ok()
 * together with a text in error. One test goes through Load instead of Parse, to see how an
 * unreadable path is reported.
 */
#include <gtest/gtest.h>

#include "description.h"
#include "test_machine.h"

namespace simpc {
namespace {

TEST(Description, ReadsTheSectionsItKnows) {
    // The appended keys start at column 0, which closes the list of memory modules at the end of
    // the minimal text.
    auto result = MachineDescription::Parse(test::MinimalYaml() + "user:\n  name: Ann\n  administrator: false\n"
                                            "clock: virtual\neisa: yes\n", "m.yaml");
    ASSERT_TRUE(result.ok()) << result.error;
    const MachineDescription& d = *result.description;
    EXPECT_EQ(d.personality, Personality::kWindows98);
    EXPECT_EQ(d.user.name, "Ann");
    EXPECT_FALSE(d.user.administrator);
    EXPECT_EQ(d.clock, ClockMode::kVirtual);
    EXPECT_TRUE(d.eisa);
    EXPECT_EQ(d.memory_size, 64ull << 20);
    EXPECT_EQ(d.bios.system_id, 0x850);
    // The size is asserted fatally because the next line indexes the list.
    ASSERT_EQ(d.Facts().processors.size(), 1u);
    EXPECT_EQ(d.Facts().processors[0].current_speed_mhz, 366);
}

TEST(Description, RefusesBadInputNamingFileLineAndKey) {
    // The expected text is searched for within the message, so a row may leave out the file and
    // line. An empty one marks the row whose outcome depends on the families in the build.
    struct Row {
        const char* name;
        std::string yaml;
        std::string expected;
    };
    const std::string base = test::MinimalYaml();
    std::string nine_adapters;
    // The addresses end in 00 to 08, so they are distinct and the count alone causes the refusal:
    // it names the ninth entry, index 8.
    for (int i = 0; i < 9; ++i) nine_adapters += "  - {address: 02-00-00-00-00-0" + std::to_string(i) + "}\n";
    // Line numbers follow from the text: board is at 15, maker at 16 and makr at 17. Rows that
    // begin with personality replace the minimal text or its first line, so they count from 1. A
    // missing key is reported at the line of the mapping that lacks it, such as 16 for the first
    // scenario item.
    const Row rows[] = {
        {"unknown top-level key", base + "colour: blue\n", "m.yaml:15: key 'colour': unknown key"},
        {"unknown nested key", base + "board:\n  maker: X\n  makr: Y\n", "m.yaml:17: key 'board.makr': unknown key"},
        {"bad choice", "personality: os2\n" + base.substr(base.find('\n') + 1),
         "m.yaml:1: key 'personality': 'os2' is not one of windows95, windows98, nt4, windows2000"},
        {"out of range", "personality: nt4\nsystem: {}\nbios: {system_id: 70000}\nprocessors: [{speed_mhz: 300}]\n",
         "m.yaml:3: key 'bios.system_id': 70000 is outside 0..65535"},
        {"bad date", "personality: nt4\nsystem: {model: X}\nbios: {date: 13/15/99}\n"
                     "processors: [{speed_mhz: 300}]\n",
         "m.yaml:3: key 'bios.date': expected a ROM date MM/DD/YY"},
        {"bad number", base + "chassis:\n  lock: maybe\n", "m.yaml:16: key 'chassis.lock': expected true or false"},
        {"missing section", "personality: nt4\nbios: {}\nprocessors: [{speed_mhz: 300}]\n",
         "m.yaml:1: key 'system': missing"},
        {"scenario without device", base + "scenario:\n  - at: 5s\n    set: {open: true}\n",
         "m.yaml:16: key 'scenario[0].device': missing"},
        {"bad processor speed", "personality: nt4\nsystem: {}\nbios: {}\nprocessors: [{speed_mhz: fast}]\n",
         "m.yaml:4: key 'processors[0].speed_mhz': expected a number, not 'fast'"},
        {"reserved section without family", base + "ide: []\n" , ""},
        {"key given twice", base + "eisa: true\neisa: false\n", "m.yaml:16: key 'eisa': given twice"},
        {"two PCI functions at one address",
         base + "pci:\n  functions:\n    - {device: 3, vendor_id: 1}\n    - {device: 3, vendor_id: 2}\n",
         "m.yaml:18: key 'pci.functions[1].function': a second function at this bus, device and function"},
        {"BAR size not a power of two", base + "pci:\n  functions:\n    - {device: 3, vendor_id: 1, bars: [{size: 3000}]}\n",
         "key 'pci.functions[0].bars[0].size': a BAR size is a power of two"},
        {"overlapping option ROMs",
         base + "option_roms:\n  - {address: 0xC0000, size: 40K}\n  - {address: 0xC8000, size: 16K}\n",
         "m.yaml:15: key 'option_roms': two option ROMs overlap"},
        {"setup value not a choice", base + "setup:\n  - {name: Cover Lock, value: Shut, choices: [Lock, Unlock]}\n",
         "m.yaml:16: key 'setup[0].value': 'Shut' is not one of its choices"},
        {"bad adapter address", base + "network:\n  - {address: 00-A0-C9-12-34}\n",
         "m.yaml:16: key 'network[0].address': expected six hex pairs such as 00-A0-C9-12-34-56"},
        {"adapter without address", base + "network:\n  - {netbios: false}\n",
         "m.yaml:16: key 'network[0].address': missing"},
        {"too many adapters", base + "network:\n" + nine_adapters,
         "key 'network[8]': at most 8 network adapters"},
        {"video adapter without memory", base + "video:\n  - {name: V}\n", "m.yaml:16: key 'video[0].memory': missing"},
        {"video mode", base + "video:\n  - {name: V, memory: 4MB, mode: big}\n",
         "m.yaml:16: key 'video[0].mode': expected a mode such as 1024x768@60"},
        {"video colour depth", base + "video:\n  - {name: V, memory: 4MB, bits_per_pixel: 5}\n",
         "m.yaml:16: key 'video[0].bits_per_pixel': expected 4, 8, 15, 16, 24 or 32"},
        {"bad IP address", base + "network:\n  - {address: 00-A0-C9-12-34-56, ip_addresses: [192.168.0.256], "
                               "ip_subnets: [255.255.255.0]}\n",
         "key 'network[0].ip_addresses[0]': expected an address such as 192.168.0.5"},
        {"IP address without a mask", base + "network:\n  - {address: 00-A0-C9-12-34-56, ip_addresses: [10.0.0.1]}\n",
         "key 'network[0].ip_subnets': expected one subnet mask for each of ip_addresses"},
        {"wmi not a flag", base + "wmi: sometimes\n", "m.yaml:15: key 'wmi': expected true or false"},
        {"yaml syntax", "personality: [\n", "m.yaml:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The text comes from the first argument and the name serves the messages, so no m.yaml
        // has to exist.
        auto result = MachineDescription::Parse(row.yaml, "m.yaml");
        if (row.expected.empty()) {
            // Only refused while no family of the build reads the section.
            bool owned = false;
            // The parser must accept the ide section exactly when some family claims that key.
            for (const Family* f : Families()) owned = owned || f->key == "ide";
            EXPECT_EQ(result.ok(), owned) << result.error;
            continue;
        }
        EXPECT_FALSE(result.ok());
        EXPECT_NE(result.error.find(row.expected), std::string::npos) << result.error;
    }
}

TEST(Description, ModulesMustAddUpToTheMemorySize) {
    // The appended item joins the module list that ends the minimal text: 64 MB there plus 32 MB
    // gives 96 MB, while memory_size still says 64.
    auto result = MachineDescription::Parse(test::MinimalYaml() + "  - size: 32MB\n", "m.yaml");
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find("the modules hold 96 MB but memory_size is 64 MB"), std::string::npos) << result.error;
}

TEST(Description, ScenarioIsKeptInMachineTimeOrder) {
    // The later event is written first, so the order in the result has to come from sorting by
    // time: 1500 ms comes before 2 x 60 x 1000 = 120000 ms.
    auto result = MachineDescription::Parse(test::MinimalYaml() +
                                                "scenario:\n"
                                                "  - {at: 2m, device: cover, set: {open: true}}\n"
                                                "  - {at: 1500ms, device: cpu0, set: {temperature: 90}}\n",
                                            "m.yaml");
    ASSERT_TRUE(result.ok()) << result.error;
    const auto& events = result.description->scenario;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at_ms, 1500u);
    EXPECT_EQ(events[0].target, "cpu0");
    EXPECT_EQ(events[1].at_ms, 120000u);
    // Values stay text at this stage: the flag is kept as the string "true".
    EXPECT_EQ(events[1].changes[0], std::make_pair(std::string("open"), std::string("true")));
}

TEST(Description, LoadReportsAMissingFile) {
    auto result = MachineDescription::Load("/nonexistent/machine.yaml");
    EXPECT_FALSE(result.ok());
    // The whole message is compared here; with no text to parse there is no line or key to name.
    EXPECT_EQ(result.error, "/nonexistent/machine.yaml: cannot be read");
}

}  // namespace
}  // namespace simpc
