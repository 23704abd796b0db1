// The alert program's string table: every id in every language, with the
// English placeholders and line ends, in text its language's code page
// holds; and LoadString on machines of other languages.
#include <elf.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program_utilities.h"
#include "resource_format.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// The id is the key into the maps that Tables() builds, the name only labels failures, and the
// code page is handed to iconv_open as it stands, so it must be a name that iconv knows.
struct Language {
  LANGID id;
  const char* name;
  const char* code_page;
};

// The first test compares the number of languages in the resources with the size of this list, so
// a language added to one needs an entry in the other. Spanish stands here twice, as 1034 and
// 3082, because each id has its own texts even where the code page is the same.
constexpr Language kLanguages[] = {
    {1033, "English", "CP1252"},       {1028, "Chinese (Traditional)", "CP950"},
    {1030, "Danish", "CP1252"},        {1031, "German", "CP1252"},
    {1034, "Spanish", "CP1252"},       {1035, "Finnish", "CP1252"},
    {1036, "French", "CP1252"},        {1040, "Italian", "CP1252"},
    {1041, "Japanese", "CP932"},       {1042, "Korean", "CP949"},
    {1043, "Dutch", "CP1252"},         {1044, "Norwegian", "CP1252"},
    {1046, "Portuguese (Brazil)", "CP1252"}, {1049, "Russian", "CP1251"},
    {1053, "Swedish", "CP1252"},       {1054, "Thai", "CP874"},
    {2052, "Chinese (Simplified)", "CP936"}, {3082, "Spanish (modern)", "CP1252"},
};

// This program's ".rsrc" section, which holds the alert program's table.
std::string OwnResources() {
  // On Linux this path leads to the running program's own file, so the bytes come from this very
  // test binary and the working directory does not matter.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  // The extra parentheses around the first argument keep this a variable. Without them the line
  // would declare a function named file.
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 32-bit ELF structures fix the width and place of each field, so the test must be built as
  // a 32-bit program. In a 64-bit file the section offset and the section headers are laid out
  // differently.
  Elf32_Ehdr header;
  // The header is copied out rather than read through a cast pointer, which would depend on the
  // alignment of the character buffer.
  std::memcpy(&header, file.data(), sizeof header);
  std::vector<Elf32_Shdr> sections(header.e_shnum);
  // e_shoff counts bytes from the start of the file, and the e_shnum headers lie there back to
  // back, so one copy fills the vector.
  std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf32_Shdr));
  // A section header holds no name, only an offset into a shared string section, whose own header
  // has the index e_shstrndx. The pointer looks into the file string, which must therefore stay
  // unchanged during the loop.
  const char* names = file.data() + sections[header.e_shstrndx].sh_offset;
  // The first section of that name is taken. substr copies it, so the result outlives the file's
  // contents, which go when the function returns.
  for (const Elf32_Shdr& s : sections)
    if (std::strcmp(names + s.sh_name, rsrc::kSectionName) == 0) return file.substr(s.sh_offset, s.sh_size);
  return "";
}

// language -> id -> UTF-8 text
std::map<LANGID, std::map<UINT, std::string>> Tables() {
  // Being static, the section is read from disk once per process however many tests call this, and
  // its bytes stay in place while the table is walked.
  static const std::string section = OwnResources();
  rsrc::Table table;
  // This is EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failure the loop below still runs over whatever count()
  // gives.
  EXPECT_TRUE(table.Open(reinterpret_cast<const std::uint8_t*>(section.data()), section.size()));
  std::map<LANGID, std::map<UINT, std::string>> tables;
  for (std::uint32_t i = 0; i < table.count(); ++i) {
    rsrc::Entry e = table.at(i);
    // Entries of other types are passed over. The text's length is e.size rather than a
    // terminator, and its bytes are copied, so the maps do not depend on the section. A second
    // entry with the same language and id would replace the first.
    if (e.type == rsrc::kString)
      tables[e.language][e.id] = std::string(reinterpret_cast<const char*>(table.bytes(e)), e.size);
  }
  return tables;
}

// The printf conversions of a text, in order ("%d-%u" -> "%d %u").
std::string Placeholders(const std::string& text) {
  // Each conversion is added with a space after it, so "%d-%u" gives "%d %u " with a space at the
  // end. Both sides of a comparison go through here, so the space makes no difference.
  std::string found;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') continue;
    // The scan runs over flags, width, precision and the length letters l and h, and stops at the
    // conversion letter. In "Capacity: %lg MB" the percent sign is at 10, the l is skipped, and
    // end stops at 12 on the g, so three characters are kept: "%lg".
    std::size_t end = at + 1;
    while (end < text.size() && std::strchr("-+ #0123456789.lh", text[end]) != nullptr) ++end;
    // A doubled percent sign is a literal one and is not recorded. A percent sign with nothing but
    // flags or digits up to the end of the text leaves end at the size and is dropped too.
    if (end < text.size() && text[end] != '%') found += text.substr(at, end - at + 1) + " ";
    // The search goes on after the conversion letter, since the loop adds one more. For "%%" this
    // also steps over the second sign, which would otherwise start a conversion of its own.
    at = end;
  }
  return found;
}

// Where the line ends fall: the count of "\r\n" and whether the text ends in one.
std::string LineEnds(const std::string& text) {
  int count = 0;
  // Each search starts two characters on, past the pair just found. A lone "\r" or "\n" is not
  // counted, so a translation that lost half of a pair shows up as a lower count.
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++count;
  // The size is tested first because size() - 2 is unsigned and would wrap round to a huge
  // position for a text of one character or none, on which compare throws.
  bool last = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
  // "Recommended actions:\r\n\r\n" gives "2 at the end", and a text without line ends gives "0".
  // Where a pair stands inside the text is not part of the result, so a translation may break its
  // lines elsewhere.
  return std::to_string(count) + (last ? " at the end" : "");
}

// The answer comes from a trial conversion whose output is thrown away. Text that is not valid
// UTF-8 fails as well, not only characters the code page lacks.
bool FitsCodePage(const std::string& text, const char* code_page) {
  iconv_t converter = iconv_open(code_page, "UTF-8");
  // iconv_open reports a name it does not know with -1 cast to its handle type. The text then
  // counts as not fitting, so a system without that converter fails the test rather than skipping
  // the check.
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  // The listed code pages use one or two bytes for a character, and UTF-8 uses at least one, so
  // twice the input is enough. A failure below is then about the text and not about a full buffer.
  std::string out(text.size() * 2 + 4, '\0');
  // iconv takes a pointer to a non-const pointer and moves it forward as it reads. The characters
  // themselves are not written to.
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  // iconv returns -1 on failure and otherwise the number of inexact conversions, so any other
  // value counts as fitting.
  bool fits = iconv(converter, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1);
  iconv_close(converter);
  return fits;
}

TEST(AlertStrings, EveryIdInEveryLanguageWithTheEnglishPlaceholdersAndLineEnds) {
  auto tables = Tables();
  // This reference stays good while the loop below looks up other languages, because inserting
  // into a std::map does not move its existing elements.
  const std::map<UINT, std::string>& english = tables[1033];
  // The fixed number catches a string added to or dropped from every language at once, which the
  // comparisons between languages cannot see. It has to change along with the table.
  EXPECT_EQ(english.size(), 184u);
  // This check must come before the loop. tables[language.id] adds an empty map for a language
  // that is missing, so a count taken afterwards would include it.
  EXPECT_EQ(tables.size(), std::size(kLanguages));
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.name);
    const std::map<UINT, std::string>& texts = tables[language.id];
    // Equal sizes, together with the loop finding every English id, mean that both languages have
    // exactly the same ids. The loop alone would not notice an extra one.
    EXPECT_EQ(texts.size(), english.size()) << "no id beyond the English ones";
    for (const auto& [id, text] : english) {
      SCOPED_TRACE(id);
      auto it = texts.find(id);
      // This one is fatal because the lines below dereference the iterator. It ends the whole
      // test, so the ids and languages that follow are not checked in that run.
      ASSERT_NE(it, texts.end());
      EXPECT_FALSE(it->second.empty());
      // The arguments are passed to the format by position, so the same conversions must come in
      // the same order. A translation that swapped "%s" and "%d" would make the formatter read a
      // number as a pointer.
      EXPECT_EQ(Placeholders(it->second), Placeholders(text));
      EXPECT_EQ(LineEnds(it->second), LineEnds(text));
      EXPECT_TRUE(FitsCodePage(it->second, language.code_page)) << it->second;
    }
  }
}

TEST(AlertStrings, EnglishTextsAsTheProgramGivesThem) {
  auto tables = Tables();
  // The map is taken as non-const because operator[] may insert. A missing id then reads as an
  // empty text and fails its comparison instead of stopping the test.
  std::map<UINT, std::string>& english = tables[1033];
  // These texts are read straight from the resource bytes, without LoadString or a test machine,
  // so a failure here points at the table itself. The two spaces before "Alert" belong to the text
  // and must not be tidied.
  EXPECT_EQ(english[5112], "PC Card Thermal Safe  Alert");
  EXPECT_EQ(english[5114], "PC Card Thermal Critical  Alert");
  EXPECT_EQ(english[3002], "Recommended actions:\r\n\r\n");
  EXPECT_EQ(english[3001],
            "The computer's internal temperature has risen to an unsafe level.  Failure to take action soon may "
            "result in your computer automatically turning off without further warning.");
  EXPECT_EQ(english[3507], "Socket #%d: %d MB, %s, %d MHz");
  EXPECT_EQ(english[7001], "ERROR: KAVRIM.DLL could not be loaded.");
}

// The English texts of the alerts, the alert kinds, the monitor kinds and
// the messages, each as LoadString gives it on an English machine.
const std::pair<UINT, const char*> kEnglish[] = {
    {3000, "Notification of Unsafe Internal Temperature"},
    {3001, "The computer's internal temperature has risen to an unsafe level.  Failure to take action soon may "
            "result in your computer automatically turning off without further warning."},
    {3002, "Recommended actions:\r\n\r\n"},
    {3003, "Save open files and exit all applications.\r\n"},
    {3004, "Exit Windows.\r\n"},
    {3005, "Turn off your computer when Windows says that it is safe to do so.\r\n"},
    {3006, "If the computer cover is not firmly attached, reposition it and tighten the thumb screws.\r\n"},
    {3007, "If you notice any air flow obstructions around the computer remove them.\r\n"},
    {3008, "Keep the computer powered off for 5 minutes.  At that time, it should be safe to power on your "
            "computer.\r\n"},
    {3009, "Contact your System Administrator if you are still experiencing problems."},
    {3100, "Notification Of Imminent SMART Hard Drive Failure"},
    {3101, "SMART Hard Drive detects an imminent failure. Immediate action is recommended since data stored on "
            "%s may be lost."},
    {3102, "Recommended actions:\r\n\r\n"},
    {3103, "Make note of the drive and system information provided below.\r\n"},
    {3104, "Save the critical data on the affected hard drive.\r\n"},
    {3105, "Contact your System Administrator."},
    {3106, "Error Number: %d-%u"},
    {3107, "Disk Controller %u Hard Drive %u"},
    {3108, "Bus %u, Device %u"},
    {3109, "Model: %s"},
    {3110, "Capacity: %lg MB"},
    {3111, "Serial Number: %s"},
    {3112, "Firmware Revision: %s"},
    {3113, "System Serial Number: %s"},
    {3200, "Notification of Correctable Memory Error"},
    {3201, "An excessive number of correctable memory errors has been detected on the system."},
    {3202, "Recommended actions:\r\n\r\n"},
    {3203, "Make note of the memory module information provided below if present.\r\n"},
    {3204, "Save open files and exit all applications.\r\n"},
    {3205, "Exit Windows.\r\n"},
    {3206, "Turn the system off, then turn it back on.\r\n"},
    {3207, "Have your System Administrator run the F10 diagnostics 'RAM Long Test' if you are still "
            "experiencing problems."},
    {3208, "Socket Number: %s"},
    {3209, "Serial Number: %s"},
    {3210, "Memory Type: %s"},
    {3211, "Memory Size: %d MB"},
    {3300, "Notification of Unsafe Monitor Temperature"},
    {3301, "The internal temperature of the monitor has risen to an unsafe level.  Failure to take action soon "
            "may result in damage to the monitor."},
    {3302, "Recommended actions:\r\n\r\n"},
    {3303, "Save open files and exit all applications.\r\n"},
    {3304, "Turn off the monitor for 5 minutes.\r\n"},
    {3305, "Ensure that nothing is obstructing the air flow around the monitor, then turn it back on.\r\n"},
    {3306, "Contact your System Administrator if you are still experiencing problems."},
    {3307, "Error Code: %s"},
    {3308, "Serial Number: %s"},
    {3309, "Model: %s"},
    {3310, "Manufacturer: %s"},
    {3400, "Notification of Monitor Hardware Fault"},
    {3401, "A monitor hardware fault has been detected on the system."},
    {3402, "Recommended actions:\r\n\r\n"},
    {3403, "Save open files and exit all applications.\r\n"},
    {3404, "Turn off the monitor for 5 minutes and turn it back on.\r\n"},
    {3405, "Contact your System Administrator if you are still experiencing problems."},
    {3500, "Notification of Memory Configuration Change"},
    {3501, "The system memory configuration has changed since the last system restart."},
    {3502, "Recommended actions:\r\n\r\n"},
    {3503, "Make note of the memory module information provided below.\r\n"},
    {3504, "Contact your System Administrator."},
    {3505, "Previous configuration:\r\n"},
    {3506, "Current configuration:\r\n"},
    {3507, "Socket #%d: %d MB, %s, %d MHz"},
    {3508, "S/N %s"},
    {3600, "Notification of Pentium II Fault Prediction"},
    {3601, "An excessive number of correctable errors has been detected in the CPU."},
    {3602, "Recommended actions:\r\n\r\n"},
    {3603, "Replace the processor indicated below to prevent data loss.\r\n"},
    {3604, "Contact your System Administrator if you are still experiencing problems."},
    {3605, "Model: %s"},
    {3606, "Speed: %ld MHz"},
    {3607, "Stepping ID: %s"},
    {3608, "Socket Number: %s"},
    {3700, "Notification of Ultra ATA CRC Data Transmission Errors"},
    {3701, "The Ultra ATA Integrity Monitor has detected an excessive number of data transmission errors "
            "between hard drive(s) %s and the processor."},
    {3702, "Recommended actions:\r\n\r\n"},
    {3703, "Move non-Ultra ATA devices to the secondary controller.\r\n"},
    {3704, "If errors persist, replace the standard 40-pin IDE cable with an 80-pin Ultra ATA cable.  Contact "
            "your Authorized Reseller.\r\n"},
    {3705, "Contact your System Administrator if you are still experiencing problems."},
    {3800, "Notification of Battery Degradation"},
    {3801, "The battery has reached a point at which it can no longer be fully recharged."},
    {3802, "Recommended actions:\r\n\r\n"},
    {3803, "If using multiple batteries, run Power Conservation Utility to identify the battery location.\r\n"},
    {3804, "Battery calibration might improve battery performance.  To calibrate, fully recharge the battery "
            "then fully dischage it.\r\n"},
    {3805, "Since battery performance is expected to decrease further, we recommend ordering a replacement "
            "battery by contacting your system Administrator or Authorized Reseller.\r\n"},
    {3806, "Battery Number: %d"},
    {3807, "Capacity Lost: %d"},
    {3808, "Serial Number: %s"},
    {3900, "Notification of Battery Charge Fault"},
    {3901, "One or more batteries are not functioning properly."},
    {3902, "Recommended actions:\r\n\r\n"},
    {3903, "Make sure all batteries are operating in the recommended temperature range.\r\n"},
    {3904, "Check for foreign objects in the battery slots.\r\n"},
    {3905, "Remove and reinsert all batteries to resume normal battery operation.\r\n"},
    {3906, "Contact your System Administrator or Authorized Reseller if you are still experiencing problems."},
    {4000, "Notification of Battery Failure"},
    {4001, "The battery has failed and must be replaced."},
    {4002, "Recommended actions:\r\n\r\n"},
    {4003, "Contact your system Administrator or Authorized reseller to order a replacement battery.\r\n"},
    {4004, "Recycle your old battery.  For proper disposal information, refer to the documentation that came "
            "with your computer."},
    {8000, "Notification of PC Card Thermal Safe Alert"},
    {8001, "The operating temperature for the PC Card slot has cooled down from the previous alert status.  PC "
            "Cards may again be used in the specified slot."},
    {8002, "Recommended actions:\r\n\r\n"},
    {8003, "To ensure a PC Card is re-configured and ready to use, check to see if the applications normally "
            "used with the PC Card will function properly.\r\n"},
    {8004, "If the applications function properly, no further action is required.\r\n"},
    {8005, "If the applications have problems accessing the PC Card or performing their normal tasks, close all "
            "associated applications.\r\n"},
    {8006, "Remove and reinsert the PC Card located in the specified slot and retry the steps listed above.\r\n"},
    {8007, "If the problem persists, repeat above steps in a different PC Card slot.\r\n"},
    {8008, "Contact your System Administrator or Authorized Reseller.\r\n"},
    {8010, "Notification of PC Card Thermal Warning Alert"},
    {8011, "The PC Card located in the specified slot has reached an operating temperature requiring limited "
            "use and careful monitoring."},
    {8012, "Recommended actions:\r\n\r\n"},
    {8013, "Discontinue use of the PC Card unless absolutely necessary.\r\n"},
    {8014, "Save all data and close all applications using the PC Card.\r\n"},
    {8015, "Power off the PC Card to prevent over-heating and potential data loss conditions."},
    {8020, "Notification of PC Card Thermal Critical Alert"},
    {8021, "The PC Card located in the specified slot has reached an unsafe operating temperature.  The PC Card "
            "will be automatically powered off to prevent hardware damage.  Data loss may occur."},
    {8022, "Recommended actions:\r\n\r\n"},
    {8023, "Immediately save all data and close all applications using the PC Card.\r\n"},
    {8024, "Discontinue use and power off the PC Card to prevent damage and potential data loss conditions.\r\n"},
    {8025, "If this condition occurs frequently, contact your System Administrator or Authorized Reseller.\r\n"},
    {8030, "Manufacturer Name: %s"},
    {8031, "Product Name: %s"},
    {8032, "Slot Number: %d"},
    {8033, "PC Card powers off in: %d seconds."},
    {8034, "PC Card is now powered off."},
    {8035, "PC Card failed to power off."},
    {5100, "System Temperature Alert"},
    {5101, "IDE Drive Alert"},
    {5102, "SCSI Drive Alert"},
    {5103, "ECC Memory Alert"},
    {5104, "Monitor Thermal Alert"},
    {5105, "Monitor Hardware Fault Alert"},
    {5106, "Memory Config Change Alert"},
    {5107, "CPU Error Alert"},
    {5108, "Ultra ATA Alert"},
    {5109, "Battery Degradation Alert"},
    {5110, "Battery Charge Fault"},
    {5111, "Battery Failure Alert"},
    {5112, "PC Card Thermal Safe  Alert"},
    {5113, "PC Card Thermal Warning Alert"},
    {5114, "PC Card Thermal Critical  Alert"},
    {6000, "Hardware"},
    {6001, "Temperature"},
    {7000, "Create Event Message Failed"},
    {7001, "ERROR: KAVRIM.DLL could not be loaded."},
    {7002, "ERROR: Unable to load KERNEL32.DLL"},
    {7003, "Torvelin is already running."},
    {7004, "This machine does not support thermal, DFP hard drive devices, ECC memory, or monitor fault devices"},
    {7005, "Orba Lis"},
    {7006, "Orba Lis with SNMP"},
    {7007, "ERROR: Unable to get poll frequencies."},
};

TEST(AlertStrings, EveryEnglishTextLoadsAsWritten) {
  // 0x0409 is 1033, the English of the table. The machine has to exist before the first
  // LoadStringA, which answers in its language.
  TestMachine machine({.overrides = "language: 0x0409"});
  for (const auto& [id, expected] : kEnglish) {
    SCOPED_TRACE(id);
    // LoadStringA cuts a text to the buffer, terminator included, so a text added to the list must
    // stay under 1024 bytes to compare equal.
    char text[1024];
    int length = LoadStringA(nullptr, id, text, sizeof text);
    // The string is built from the returned length, so that length is tested along with the
    // characters. Zero or less is turned into an empty string, since a negative value cast to
    // size_t would be enormous.
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length > 0 ? length : 0)), expected);
  }
}

// LoadString on a machine of each language: its own text in its code page.
TEST(AlertStrings, LoadStringAnswersInTheMachinesLanguage) {
  // The expected text is given as raw bytes of the language's code page, not as UTF-8. The German
  // sharp s is the single byte DF in CP1252, and the three characters of the Japanese word for
  // "Model" take six bytes in CP932. 0x0415 is 1045, which is not among the table's languages.
  struct Case {
    const char* language;
    UINT id;
    std::string expected;
  } cases[] = {
      {"0x0407", 3002, "Empfohlene Ma\xdfnahmen:\r\n\r\n"},
      {"0x0407", 3110, "Kapazit\xe4t: %lg MB"},
      {"0x0411", 3109, "\x83\x82\x83\x66\x83\x8b: %s"},                       // "モデル: %s"
      {"0x0411", 6001, "\x89\xb7\x93\x78"},                                   // "温度"
      {"0x0415", 3109, "Model: %s"},                                          // Polish: none, English
      {"0x0409", 5112, "PC Card Thermal Safe  Alert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.id));
    // Each case gets a machine of its own, which is destroyed at the end of the pass, before the
    // next one is set up with another language.
    TestMachine machine({.overrides = std::string("language: ") + c.language});
    char text[512];
    int length = LoadStringA(nullptr, c.id, text, sizeof text);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length > 0 ? length : 0)), c.expected);
  }
}

}  // namespace

namespace {

// The SNMP status line of the settings, from the agent's state and the
// maker's extension, in the machine's language.
void ExpectSnmpStatus(const char* personality, LANGID language) {
  // std::to_string writes the language in decimal, so 0x0407 goes in as "language: 1031". The line
  // break separates the two settings.
  std::string overrides = "snmp_agent: true\nlanguage: " + std::to_string(language);
  TestMachine machine({.personality = personality, .overrides = overrides});
  // The agent need not be up as soon as the machine exists, so this asks up to 500 times, 10 ms
  // apart, for about five seconds in all, and stops at the first yes.
  for (int i = 0; i < 500 && !CProbeScope().IsSnmpAgentRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without a running agent, both comparisons below would be testing the wrong state. A fatal
  // failure here leaves only this function, which is enough because the tests that call it do
  // nothing more.
  ASSERT_TRUE(CProbeScope().IsSnmpAgentRunning());
  CString name, with, without;
  // Text 5200 is the name that gets put into the other two, 5204 for an agent with the extension
  // and 5203 for one without. They are loaded after the machine is set up, so they come in its
  // language.
  name.LoadString(5200);
  with.LoadString(5204);
  without.LoadString(5203);
  CString expected;
  // Format takes variable arguments, so the cast passes a plain character pointer for the "%s" in
  // place of a CString object.
  expected.Format(without, static_cast<LPCSTR>(name));
  // The state without the extension has to be checked first, because the registry value written
  // below changes the answer.
  EXPECT_STREQ(CProbeScope().GetSnmpStatusText(), expected);
  HKEY key = nullptr;
  // RegCreateKeyA opens the key if it is already there and creates it otherwise, so this works
  // whether or not the machine starts out with it.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents",
                          &key), ERROR_SUCCESS);
  const char agent[] = "Software\\Varnel\\LumoraAgent\\CurrentVersion";
  // The data is itself a registry path, and the test writes only this entry, not the key it names.
  // sizeof counts the closing zero, which belongs to the data of a REG_SZ value.
  RegSetValueExA(key, "LumoraAgent", 0, REG_SZ, reinterpret_cast<const BYTE*>(agent), sizeof agent);
  RegCloseKey(key);
  expected.Format(with, static_cast<LPCSTR>(name));
  // The agent is not restarted after the value is written, so the status has to follow the
  // registry as it stands at this call.
  EXPECT_STREQ(CProbeScope().GetSnmpStatusText(), expected);
}

}  // namespace

TEST(SnmpStatus, Windows98InGermanWithAndWithoutTheExtension) { ExpectSnmpStatus("windows98", 0x0407); }
TEST(SnmpStatus, Nt4InEnglishWithAndWithoutTheExtension) { ExpectSnmpStatus("nt4", 0x0409); }

TEST(SnmpStatus, AMachineWithoutTheAgentSaysItIsNotActive) {
  // No language or agent is set here, so the test relies on the defaults: a machine without the
  // agent that answers in English.
  TestMachine machine;
  CString name, text, expected;
  name.LoadString(5200);
  text.LoadString(5202);
  expected.Format(text, static_cast<LPCSTR>(name));
  EXPECT_FALSE(CProbeScope().IsSnmpAgentRunning());
  EXPECT_STREQ(CProbeScope().GetSnmpStatusText(), expected);
  // This pins the expected text itself. If the strings failed to load, two empty texts could
  // compare equal above and the test would prove nothing.
  EXPECT_STREQ(expected, "SNMP is not active.");
}
