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

struct Language {
  LANGID id;
  const char* name;
  const char* code_page;
};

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
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf32_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  std::vector<Elf32_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf32_Shdr));
  const char* names = file.data() + sections[header.e_shstrndx].sh_offset;
  for (const Elf32_Shdr& s : sections)
    if (std::strcmp(names + s.sh_name, rsrc::kSectionName) == 0) return file.substr(s.sh_offset, s.sh_size);
  return "";
}

// language -> id -> UTF-8 text
std::map<LANGID, std::map<UINT, std::string>> Tables() {
  static const std::string section = OwnResources();
  rsrc::Table table;
  EXPECT_TRUE(table.Open(reinterpret_cast<const std::uint8_t*>(section.data()), section.size()));
  std::map<LANGID, std::map<UINT, std::string>> tables;
  for (std::uint32_t i = 0; i < table.count(); ++i) {
    rsrc::Entry e = table.at(i);
    if (e.type == rsrc::kString)
      tables[e.language][e.id] = std::string(reinterpret_cast<const char*>(table.bytes(e)), e.size);
  }
  return tables;
}

// The printf conversions of a text, in order ("%d-%u" -> "%d %u").
std::string Placeholders(const std::string& text) {
  std::string found;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') continue;
    std::size_t end = at + 1;
    while (end < text.size() && std::strchr("-+ #0123456789.lh", text[end]) != nullptr) ++end;
    if (end < text.size() && text[end] != '%') found += text.substr(at, end - at + 1) + " ";
    at = end;
  }
  return found;
}

// Where the line ends fall: the count of "\r\n" and whether the text ends in one.
std::string LineEnds(const std::string& text) {
  int count = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++count;
  bool last = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
  return std::to_string(count) + (last ? " at the end" : "");
}

bool FitsCodePage(const std::string& text, const char* code_page) {
  iconv_t converter = iconv_open(code_page, "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(text.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  bool fits = iconv(converter, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1);
  iconv_close(converter);
  return fits;
}

TEST(AlertStrings, EveryIdInEveryLanguageWithTheEnglishPlaceholdersAndLineEnds) {
  auto tables = Tables();
  const std::map<UINT, std::string>& english = tables[1033];
  EXPECT_EQ(english.size(), 184u);
  EXPECT_EQ(tables.size(), std::size(kLanguages));
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.name);
    const std::map<UINT, std::string>& texts = tables[language.id];
    EXPECT_EQ(texts.size(), english.size()) << "no id beyond the English ones";
    for (const auto& [id, text] : english) {
      SCOPED_TRACE(id);
      auto it = texts.find(id);
      ASSERT_NE(it, texts.end());
      EXPECT_FALSE(it->second.empty());
      EXPECT_EQ(Placeholders(it->second), Placeholders(text));
      EXPECT_EQ(LineEnds(it->second), LineEnds(text));
      EXPECT_TRUE(FitsCodePage(it->second, language.code_page)) << it->second;
    }
  }
}

TEST(AlertStrings, EnglishTextsAsTheProgramGivesThem) {
  auto tables = Tables();
  std::map<UINT, std::string>& english = tables[1033];
  EXPECT_EQ(english[5112], "PC Card Thermal Safe  Alert");
  EXPECT_EQ(english[5114], "PC Card Thermal Critical  Alert");
  EXPECT_EQ(english[3002], "Recommended actions:\r\n\r\n");
  EXPECT_EQ(english[3001],
            "The computer's internal temperature has risen to an unsafe level.  Failure to take action soon may "
            "result in your computer automatically turning off without further warning.");
  EXPECT_EQ(english[3507], "Socket #%d: %d MB, %s, %d MHz");
  EXPECT_EQ(english[7001], "ERROR: KAVRIM.DLL could not be loaded.");
}

// LoadString on a machine of each language: its own text in its code page.
TEST(AlertStrings, LoadStringAnswersInTheMachinesLanguage) {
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
  std::string overrides = "snmp_agent: true\nlanguage: " + std::to_string(language);
  TestMachine machine({.personality = personality, .overrides = overrides});
  for (int i = 0; i < 500 && !CProbeScope().IsSnmpAgentRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(CProbeScope().IsSnmpAgentRunning());
  CString name, with, without;
  name.LoadString(5200);
  with.LoadString(5204);
  without.LoadString(5203);
  CString expected;
  expected.Format(without, static_cast<LPCSTR>(name));
  EXPECT_STREQ(CProbeScope().GetSnmpStatusText(), expected);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents",
                          &key), ERROR_SUCCESS);
  const char agent[] = "Software\\Varnel\\LumoraAgent\\CurrentVersion";
  RegSetValueExA(key, "LumoraAgent", 0, REG_SZ, reinterpret_cast<const BYTE*>(agent), sizeof agent);
  RegCloseKey(key);
  expected.Format(with, static_cast<LPCSTR>(name));
  EXPECT_STREQ(CProbeScope().GetSnmpStatusText(), expected);
}

}  // namespace

TEST(SnmpStatus, Windows98InGermanWithAndWithoutTheExtension) { ExpectSnmpStatus("windows98", 0x0407); }
TEST(SnmpStatus, Nt4InEnglishWithAndWithoutTheExtension) { ExpectSnmpStatus("nt4", 0x0409); }

TEST(SnmpStatus, AMachineWithoutTheAgentSaysItIsNotActive) {
  TestMachine machine;
  CString name, text, expected;
  name.LoadString(5200);
  text.LoadString(5202);
  expected.Format(text, static_cast<LPCSTR>(name));
  EXPECT_FALSE(CProbeScope().IsSnmpAgentRunning());
  EXPECT_STREQ(CProbeScope().GetSnmpStatusText(), expected);
  EXPECT_STREQ(expected, "SNMP is not active.");
}
