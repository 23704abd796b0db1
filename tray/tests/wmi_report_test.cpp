// The WMI report: its pieces on their own (version numbers, value forms,
// escaping, dates, the files of services and drivers), and whole reports of
// machines with WMI read back by a script engine and held against what the
// machine tool's WMI query answers for the same classes.
#include <gtest/gtest.h>
#include <windows.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin_helper_app.h"
#include "named_pipe.h"
#include "test_machine.h"
#include "wmi_report.h"

using testing_machine::TestMachine;

namespace {

// ---- the pieces -------------------------------------------------------------------

TEST(WmiReportPieces, VersionNumbersFollowTheFileVersion) {
  struct Case {
    bool has;
    DWORD a, b, c, d;
    int number;
  };
  // The rows sit on both sides of each step. Under 1.10, build 697 still gives 109 and 698 gives
  // 110. Under 1.50, build 1085 is decided by its fourth number: 0 gives 150, 1 gives 2000 and 2
  // gives 2001. At build 1084 a fourth number of 9 changes nothing. Without a file version the
  // answer is 0.
  const Case cases[] = {
      {false, 0, 0, 0, 0, 0},          {true, 0, 9, 0, 0, 0},           {true, 1, 0, 0, 0, 100},
      {true, 1, 1, 0, 0, 101},         {true, 1, 5, 0, 0, 109},         {true, 1, 10, 697, 0, 109},
      {true, 1, 10, 698, 0, 110},      {true, 1, 20, 0, 0, 149},        {true, 1, 50, 1084, 9, 150},
      {true, 1, 50, 1085, 0, 150},     {true, 1, 50, 1085, 1, 2000},    {true, 1, 50, 1085, 2, 2001},
      {true, 1, 50, 1086, 0, 2001},    {true, 1, 51, 0, 0, 2001},       {true, 2, 0, 0, 0, 2001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "." + std::to_string(c.b) + "." + std::to_string(c.c) + "." +
                 std::to_string(c.d));
    EXPECT_EQ(WmiVersionNumber(c.has, c.a, c.b, c.c, c.d), c.number);
  }
  // The network adapter list grows with the version: 30 entries, then 31.
  EXPECT_EQ(ReportProperties(L"Win32_NetworkAdapterConfiguration", 150).size(), 30u);
  EXPECT_EQ(ReportProperties(L"Win32_NetworkAdapterConfiguration", 150).back(), L"IPPortSecurityEnabled");
  EXPECT_EQ(ReportProperties(L"Win32_NetworkAdapterConfiguration", 2000).size(), 31u);
  EXPECT_EQ(ReportProperties(L"Win32_NetworkAdapterConfiguration", 2000).back(), L"GatewayCostMetric");
  // A class with no list of its own gives an empty list, not an error.
  EXPECT_TRUE(ReportProperties(L"Win32_Keyboard", 2000).empty());
}

// Writes all 64 bits of the value's union. Narrower members share its low bytes, so -7 stored here
// reads back as -7 through the 16-bit member. The VARIANT owns nothing; a caller that wants a
// string sets bstrVal afterwards.
VARIANT Scalar(VARTYPE vt, LONGLONG bits) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return v;
}

// The number goes in through dblVal, because Scalar would store an integer's bits, which read as a
// different double.
VARIANT Real(double d) {
  VARIANT v = Scalar(VT_R8, 0);
  v.dblVal = d;
  return v;
}

// An owned array of one element type.
struct Array {
  // Freed by the destructor, so it can be read only while its Array lives. An Array must not be
  // copied, since both copies would clear the same SAFEARRAY.
  VARIANT v;
  // The element count comes from the texts for VT_BSTR and from the numbers for other types; the
  // list that does not apply is ignored. Two empty lists give an array of no elements, which the
  // "<empty array>" check uses.
  Array(VARTYPE vt, const std::vector<LONGLONG>& numbers, const std::vector<std::wstring>& texts = {}) {
    VariantInit(&v);
    ULONG n = static_cast<ULONG>(vt == VT_BSTR ? texts.size() : numbers.size());
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = SafeArrayCreateVector(vt, 0, n);
    for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
      if (vt == VT_BSTR) {
        // For strings SafeArrayPutElement takes the BSTR itself, not its address, and stores a
        // copy, so the local string is freed at once.
        BSTR s = SysAllocString(texts[i].c_str());
        SafeArrayPutElement(v.parray, &i, s);
        SysFreeString(s);
      } else {
        // The call copies as many bytes as one element has, starting at the low end of the 64-bit
        // value. For VT_BOOL, -1 therefore becomes 0xFFFF, which is VARIANT_TRUE.
        LONGLONG bits = numbers[i];
        SafeArrayPutElement(v.parray, &i, &bits);
      }
    }
  }
  ~Array() { VariantClear(&v); }
};

TEST(WmiReportPieces, ValuesTakeTheFormOfTheirType) {
  // The VARIANTs in the table hold these same pointers, not copies, so the strings must last until
  // the loop is over and are freed once after it.
  BSTR text = SysAllocString(L"C:\\WINNT");
  BSTR big = SysAllocString(L"18446744073709551615");
  BSTR negative = SysAllocString(L"-42");
  VARIANT t = Scalar(VT_BSTR, 0), b = Scalar(VT_BSTR, 0), n = Scalar(VT_BSTR, 0);
  t.bstrVal = text;
  b.bstrVal = big;
  n.bstrVal = negative;
  // The CIM type stands beside the VARIANT because the VARIANT alone does not tell the cases
  // apart: a 64-bit integer arrives as a VT_BSTR, just as a text does.
  struct Case {
    const char* what;
    VARIANT value;
    CIMTYPE type;
    std::wstring text;
  };
  // A real takes ten places with four decimals, so 3.14159 becomes four spaces and 3.1416. An
  // 8-bit value shows its character when printable, then decimal and hex: 65 gives 'A' (65, 0x41),
  // while 7 gives only 7 (0x7). The value 200 counts as printable. A type with no form of its own,
  // such as VT_DATE, gives the conversion error text.
  const Case cases[] = {
      {"empty", Scalar(VT_EMPTY, 0), CIM_EMPTY, L"<empty>"},
      {"null", Scalar(VT_NULL, 0), CIM_STRING, L"<null>"},
      {"16-bit", Scalar(VT_I2, -7), CIM_SINT16, L"-7"},
      {"32-bit", Scalar(VT_I4, -70000), CIM_SINT32, L"-70000"},
      {"real", Real(3.14159), CIM_REAL64, L"    3.1416"},
      {"string", t, CIM_STRING, L"C:\\WINNT"},
      {"unsigned 64-bit string", b, CIM_UINT64, L"18446744073709551615"},
      {"signed 64-bit string", n, CIM_SINT64, L"-42"},
      {"boolean", Scalar(VT_BOOL, VARIANT_TRUE), CIM_BOOLEAN, L"TRUE"},
      {"printable 8-bit", Scalar(VT_I1, 'A'), CIM_SINT8, L"'A' (65, 0x41)"},
      {"8-bit", Scalar(VT_I1, 7), CIM_SINT8, L"7 (0x7)"},
      {"unsigned 8-bit", Scalar(VT_UI1, 200), CIM_UINT8, L"'\u00C8' (200, 0xC8)"},
      {"unsigned 16-bit", Scalar(VT_UI2, 65535), CIM_UINT16, L"65535"},
      {"unsigned 32-bit", Scalar(VT_UI4, 4000000000LL), CIM_UINT32, L"4000000000"},
      {"a date", Scalar(VT_DATE, 0), CIM_DATETIME, L"<conversion error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatWmiValue(c.value, c.type), c.text);
  }
  SysFreeString(text);
  SysFreeString(big);
  SysFreeString(negative);

  Array strings(VT_BSTR, {}, {L"10.0.0.1", L"a b"}), bytes(VT_UI1, {65, 7}), flags(VT_BOOL, {0, -1}),
      none(VT_I4, {}), longs(VT_BSTR, {}, {L"5", L"-6"});
  // Texts are joined with a comma and two spaces, numbers and booleans with a bare comma. The
  // 64-bit integers travel as strings and so take the wide separator. Inside an array an 8-bit
  // value loses its hex part: 65 is 'A' 65.
  EXPECT_EQ(FormatWmiValue(strings.v, CIM_STRING | CIM_FLAG_ARRAY), L"10.0.0.1,  a b");
  EXPECT_EQ(FormatWmiValue(bytes.v, CIM_UINT8 | CIM_FLAG_ARRAY), L"'A' 65,7");
  EXPECT_EQ(FormatWmiValue(flags.v, CIM_BOOLEAN | CIM_FLAG_ARRAY), L"FALSE,TRUE");
  EXPECT_EQ(FormatWmiValue(none.v, CIM_UINT32 | CIM_FLAG_ARRAY), L"<empty array>");
  EXPECT_EQ(FormatWmiValue(longs.v, CIM_SINT64 | CIM_FLAG_ARRAY), L"5,  -6");
}

TEST(WmiReportPieces, EscapingLeavesPlainAsciiInsideTheQuotes) {
  struct Case {
    std::wstring raw;
    std::string escaped;
  };
  // The text with a NUL needs its length of 9 spelled out, or it would end after "nul". U+2028 and
  // U+2029 are escaped because script can take them for line ends. A character beyond U+FFFF
  // becomes two escapes, one for each half of its surrogate pair.
  const Case cases[] = {
      {L"plain text 1.0", "plain text 1.0"},
      {L"C:\\WINNT\\System32", "C:\\\\WINNT\\\\System32"},
      {L"say \"hi\"", "say \\\"hi\\\""},
      {L"one\r\ntwo\tthree", "one\\r\\ntwo\\tthree"},
      {std::wstring(L"nul\0bell\a", 9), "nul\\u0000bell\\u0007"},
      {L"Zo\u00EB \u20AC", "Zo\\u00EB \\u20AC"},
      {L"\u2028\u2029\x7F", "\\u2028\\u2029\\u007F"},
      {L"\U0001F600", "\\uD83D\\uDE00"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeScriptText(c.raw), c.escaped);
}

TEST(WmiReportPieces, DatesGetTheirSeparatorsOnlyWithThePointAt14) {
  // The input is text already escaped for script, so each date separator is written as two
  // backslashes, which the engine reads as one. In the next check the point is at 13, and the text
  // stays as it was.
  EXPECT_EQ(ReportDate("20261219173544.123456+060"), "2026\\\\12\\\\19 17:35:44.123456+060");
  EXPECT_EQ(ReportDate("2026121917354.123456+060"), "2026121917354.123456+060");
  EXPECT_EQ(ReportDate("<null>"), "<null>");
  EXPECT_EQ(ReportDate(""), "");
  // A separator inside an escape would end the string early or break the escape.
  for (const std::wstring raw : {L"2020123\"45678.000000+000", L"abc\u00E9defgh.000000+000"}) {
    // Escaping is what moves the point to 14 here. In the first text it stands at 13, and the
    // backslash put before the quote adds one. In the second it stands at 9, and the accented
    // letter grows from one character to six, which adds five.
    std::string escaped = EscapeScriptText(raw);
    ASSERT_EQ(escaped.find('.'), 14u) << escaped;
    EXPECT_EQ(ReportDate(escaped), escaped);
  }
}

TEST(WmiReportPieces, ServicesAndDriversNameTheirFiles) {
  const std::wstring system = L"C:\\WINNT\\System32";
  struct Case {
    std::wstring path;
    bool driver;
    std::wstring file;
  };
  const Case cases[] = {
      {L"C:\\WINNT\\System32\\services.exe -k netsvcs", false, L"C:\\WINNT\\System32\\services.exe"},
      {L"C:\\Program Files\\Agent\\agent.exe /run", false, L"C:\\Program Files\\Agent\\agent.exe"},
      {L"\"C:\\Program Files\\Agent\\agent.exe\" -k \"x y\"", false, L"C:\\Program Files\\Agent\\agent.exe"},
      {L"\\??\\C:\\Tools\\d.sys", true, L"C:\\Tools\\d.sys"},
      {L"C:\\WINNT\\System32\\DRIVERS\\atapi.sys", true, L"C:\\WINNT\\System32\\Drivers\\atapi.sys"},
      {L"D:\\elsewhere\\x.sys", true, L"C:\\WINNT\\System32\\Drivers\\x.sys"},
      {L"snmp.exe", false, L""},
      {L"   ", false, L""},
      {L"", true, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceFilePath(c.path, c.driver, system), c.file);
  // Inside a WQL string a backslash is doubled and a quote gets a backslash before it, and the
  // result carries its own outer quotes.
  EXPECT_EQ(WqlString(L"C:\\a \"b\".exe"), L"\"C:\\\\a \\\"b\\\".exe\"");
}

// ---- whole reports under a script engine ---------------------------------------------

using Element = std::map<std::wstring, std::wstring>;

// Returns what the command printed. A nonzero exit status puts a FAILED line in front, which
// Evaluate looks for, and the command's own words follow it as the error text.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) out = "FAILED\n" + out;
  }
  return out;
}

// Widens each byte to the character of the same number. The step through unsigned char matters:
// where char is signed, 0xEB would otherwise widen to a negative value and match nothing.
std::wstring Latin1(const std::string& bytes) {
  std::wstring out;
  for (char c : bytes) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

// The array a report defines, as the script engine reads it: each element's
// values by the property its line names. False, with the engine's words,
// when the text is not valid script or defines no such array.
bool Evaluate(const std::string& report, const std::string& array_name, std::vector<Element>& out,
              std::string& error) {
  // Each value as its UTF-16 code units in hex, so nothing depends on how the
  // engine prints text; the property names come from the line comments.
  static const char kScript[] =
      "const fs = require('fs'), vm = require('vm');\n"
      "const text = fs.readFileSync(process.argv[2], 'latin1');\n"
      "const names = [...text.matchAll(/\\/\\/(\\S*)$/gm)].map(m => m[1]);\n"
      "const context = {};\n"
      "vm.runInNewContext(text, context);\n"
      "const a = context[process.argv[3]];\n"
      "if (!Array.isArray(a)) throw new Error('no array ' + process.argv[3]);\n"
      "a.forEach((e, j) => e.forEach((v, k) => console.log(j + '\\t' + names[k] + '\\t' +\n"
      "  [...Array(v.length).keys()].map(i => v.charCodeAt(i).toString(16)).join(' '))));\n"
      "console.log('elements\\t' + a.length);\n";
  // mkstemp writes the final name over the X's, so these have to be writable arrays. The
  // descriptors are closed at once because the files are written again by name.
  char text_path[] = "/tmp/wmi-report-XXXXXX", script_path[] = "/tmp/wmi-script-XXXXXX";
  int text_fd = ::mkstemp(text_path), script_fd = ::mkstemp(script_path);
  if (text_fd < 0 || script_fd < 0) return false;
  ::close(text_fd);
  ::close(script_fd);
  std::ofstream(text_path, std::ios::binary) << report;
  std::ofstream(script_path, std::ios::binary) << kScript;
  std::string output = Run(std::string("'" NODE_PROGRAM "' '") + script_path + "' '" + text_path + "' '" + array_name + "' 2>&1");
  ::unlink(text_path);
  ::unlink(script_path);
  if (output.rfind("FAILED\n", 0) == 0) {
    error = output;
    return false;
  }
  // A line holds the element's index, the property name and the value's code units in hex, parted
  // by tabs. The name is looked up by position in the list of all line comments, so the first
  // element's comments name the values of every element; this relies on all elements listing the
  // same properties in the same order.
  std::istringstream lines(output);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    std::size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
    // The total is printed separately because an element without values prints no line. The final
    // resize uses it to add such elements at the end.
    if (line.rfind("elements\t", 0) == 0) {
      count = std::stoul(line.substr(9));
      continue;
    }
    if (tab == std::string::npos || second == std::string::npos) continue;
    std::size_t j = std::stoul(line.substr(0, tab));
    if (out.size() <= j) out.resize(j + 1);
    // An empty value has no units and stays an empty string, yet its property is still entered in
    // the map. That lets the callers tell an empty value from one that was not reported.
    std::wstring value;
    std::istringstream units(line.substr(second + 1));
    std::string unit;
    while (units >> unit) value += static_cast<wchar_t>(std::stoul(unit, nullptr, 16));
    out[j][Latin1(line.substr(tab + 1, second - tab - 1))] = value;
  }
  out.resize(count);
  return true;
}

// The machine tool's `wmi` answer: each object's properties by name. A value
// that holds a line end goes on over the next lines.
std::vector<Element> ToolAnswer(const TestMachine& machine, const std::string& query) {
  // The query stands inside double quotes for the shell, so it must not contain any itself. The
  // tool's error output is dropped so that it is not read as part of an answer.
  std::string text = Run("MACHINE_DIR='" + machine.dir() + "' '" MACHINE_TOOL "' wmi \"" + query + "\" 2>/dev/null");
  std::vector<Element> out;
  std::istringstream lines(text);
  std::string line;
  // The value read last, to which a continuation line is added. It points into the current
  // object's map, where later insertions do not move it, and it is cleared when a new object
  // begins.
  std::wstring* last = nullptr;
  bool fresh = true;
  while (std::getline(lines, line)) {
    if (line == "no objects") break;
    if (line.empty()) {
      fresh = true;
      continue;
    }
    std::size_t eq = line.find(" = ");
    // A property line has two spaces, a name of letters and underscores, then " = ". In "  Name =
    // x" the first character that cannot be in a name is at 6, just where " = " was found. The
    // exact match keeps a value's continuation line such as "  a b = c" from passing as a
    // property.
    bool property = line.rfind("  ", 0) == 0 && eq != std::string::npos &&
                    line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_", 2) == eq;
    if (fresh) {
      // The first line after a blank one, or at the very start, is the path. It opens a new
      // element and is not itself stored.
      out.emplace_back();  // the object's path
      fresh = false;
      last = nullptr;
    } else if (property) {
      last = &out.back()[Latin1(line.substr(2, eq - 2))];
      *last = Latin1(line.substr(eq + 3));
    } else if (last != nullptr) {
      *last += L"\n" + Latin1(line);
    }
  }
  return out;
}

// Compares character by character, without regard to case. Property names need this because a
// query and its class may spell them differently, and file paths because Windows ignores their
// case.
bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

// Goes by the name alone. AsReported also asks for the class, as an InstallDate outside its two
// dated classes is expected unchanged.
bool IsDate(const std::wstring& property) {
  for (const wchar_t* d : {L"InstallDate", L"LastBootUpTime", L"LocalDateTime", L"DHCPLeaseObtained",
                           L"DHCPLeaseExpires"})
    if (property == d) return true;
  return false;
}

// What the report shows for a value the tool shows: arrays joined as the
// report joins them, dates in their report form.
std::wstring AsReported(const std::wstring& property, const std::wstring& tool, const std::wstring& class_name) {
  if (tool.size() >= 2 && tool.front() == L'{' && tool.back() == L'}') {
    if (tool == L"{}") return L"<empty array>";
    bool numbers = property == L"GatewayCostMetric" || property == L"IPXFrameType";
    std::wstring inner = tool.substr(1, tool.size() - 2), out;
    for (std::size_t at = 0;;) {
      // At the last element the search finds nothing, and the huge count that results makes substr
      // take the rest of the text.
      std::size_t comma = inner.find(L", ", at);
      out += inner.substr(at, comma - at);
      if (comma == std::wstring::npos) break;
      out += numbers ? L"," : L",  ";
      at = comma + 2;
    }
    return out;
  }
  // Only a value with its point at 14 is rewritten, so "<null>" stays as it is.
  // 20261219173544.123456+060 becomes 2026\12\19 17:35:44.123456+060, with single backslashes
  // because the script engine has already undone the escapes in the value it is compared with.
  bool dated = class_name == L"Win32_OperatingSystem" || class_name == L"Win32_NetworkAdapterConfiguration";
  if (dated && IsDate(property) && tool.size() > 14 && tool.find(L'.') == 14)
    return tool.substr(0, 4) + L"\\" + tool.substr(4, 2) + L"\\" + tool.substr(6, 2) + L" " + tool.substr(8, 2) +
           L":" + tool.substr(10, 2) + L":" + tool.substr(12);
  return tool;
}

// Writes anything outside printable ASCII as its number in angle brackets, such as <EB>, so that a
// failed comparison can be read. Both sides of a comparison go through it.
std::string Show(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    char b[12];
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else std::snprintf(b, sizeof b, "<%X>", static_cast<unsigned>(c)), out += b;
  }
  return out;
}

// Keeps the low byte of each character, which is enough for the ASCII class and property names it
// is given.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

// Belongs after the TestMachine is made and before the first report, because the version record is
// shared by the whole process and would still describe an earlier test's machine.
void ReadVersion() {
  g_TrayOsVersion.dwOSVersionInfoSize = sizeof g_TrayOsVersion;
  GetVersionExA(&g_TrayOsVersion);
}

// Opens the key or creates it, and stores the text with its closing NUL counted. A failed ASSERT
// leaves this helper but not the test that called it.
void SetText(HKEY root, const char* key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS) << key;
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

void SetDword(const char* key, const char* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

// Texts a user or a program can leave where WMI reads them.
const std::string kHostile = "Zo\xEB \"Q\" \\ C:\\new\r\nline \\\" end\\";

// Plants hostile texts in the registry: the owner, the desktop and, on
// Windows NT, a service whose quoted program is a file with a version.
void PlantHostileValues(bool nt) {
  // The two Windows families keep the registered owner under different keys, so the texts must go
  // where the machine under test reads them.
  const char* version = nt ? "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion" : "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  SetText(HKEY_LOCAL_MACHINE, version, "RegisteredOwner", kHostile);
  SetText(HKEY_LOCAL_MACHINE, version, "RegisteredOrganization", "a\tb</script><!-- \x01");
  SetText(HKEY_CURRENT_USER, "Control Panel\\Desktop", "Wallpaper", "C:\\WINDOWS\\Zo\xEB's \"pic\".bmp");
  SetText(HKEY_CURRENT_USER, "Control Panel\\Desktop", "ScreenSaveActive", "1");
  if (!nt) return;
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, sizeof system);
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Hostile";
  SetDword(key, "Type", 0x10);
  SetDword(key, "Start", 3);
  SetText(HKEY_LOCAL_MACHINE, key, "DisplayName", kHostile);
  // The program is quoted and so is its argument, so the path has to end at the second quote and
  // not at the last. The file it names has a version, which the test looks for at its end.
  SetText(HKEY_LOCAL_MACHINE, key, "ImagePath", std::string("\"") + system + "\\Wbem\\winmgmt.exe\" -k \"a b\"");
}

// A class added here needs a list in ReportProperties, because the tool's query takes its columns
// from that list and would otherwise have none.
const wchar_t* const kClasses[] = {
    L"Win32_TimeZone",    L"Win32_OperatingSystem",   L"Win32_SystemDriver", L"Win32_Service",
    L"Win32_Product",     L"Win32_Desktop",           L"Win32_ProgramGroup", L"Win32_NetworkConnection",
    L"Win32_Printer",     L"Win32_Share",             L"Win32_ComputerSystem",
    L"Win32_NetworkAdapterConfiguration",
};

// The version is both the expected GetWmiVersion answer and the key to the property lists. The
// overrides are placed in front of more settings, so one that is not empty must end with a line
// end.
struct ReportMachine {
  const char* name;
  const char* personality;
  const char* overrides;
  int version;
};

class WmiReportOnMachine : public ::testing::TestWithParam<ReportMachine> {};

// Every class of the report: valid script, one element per instance the
// tool lists, each value what the tool shows, the hostile ones too.
TEST_P(WmiReportOnMachine, TheArrayHoldsWhatTheMachinesWmiAnswers) {
  const ReportMachine& m = GetParam();
  TestMachine machine{{.personality = m.personality,
                       .virtual_clock = true,
                       .overrides = std::string(m.overrides) +
                                    "user: {name: 'Zo\xC3\xAB \"Q\" \\ x'}\n"
                                    "network:\n  - {address: 00-A0-C9-E3-1D-4B, ip_addresses: [192.168.0.5, "
                                    "10.1.2.3], ip_subnets: [255.255.255.0, 255.0.0.0], gateways: [192.168.0.1]}\n"}};
  ReadVersion();
  const bool nt = g_TrayOsVersion.dwPlatformId == VER_PLATFORM_WIN32_NT;
  // Planted before either side is asked, so that the report and the tool see the same registry.
  PlantHostileValues(nt);
  EXPECT_EQ(BuildWmiReport("IsWmiAvailable", "", ""), "true");
  EXPECT_EQ(BuildWmiReport("GetWmiVersion", "", ""), std::to_string(m.version));
  // A second report of the process finds WMI there still.
  EXPECT_EQ(BuildWmiReport("IsWmiAvailable", "", ""), "true");

  // Fetched once for all classes. It supplies the version and manufacturer of service and driver
  // files, which are not columns of the service classes.
  std::vector<Element> files = ToolAnswer(machine, "select Name, Version, Manufacturer from CIM_DataFile");
  for (const wchar_t* cls : kClasses) {
    const std::wstring class_name = cls;
    SCOPED_TRACE(Narrow(class_name));
    std::string text = BuildWmiReport(Narrow(class_name).c_str(), "LC20", "items");
    std::vector<Element> got;
    std::string error;
    ASSERT_TRUE(Evaluate(text, "items", got, error)) << error << text;
    std::vector<std::wstring> properties = ReportProperties(class_name, m.version);
    // For these two classes the list ends in Version and Manufacturer, which the report takes from
    // the file. They are left out of the columns asked of the tool, since WMI has no such
    // properties there.
    bool service = class_name == L"Win32_Service" || class_name == L"Win32_SystemDriver";
    std::wstring columns;
    for (std::size_t k = 0; k < properties.size() - (service ? 2 : 0); ++k)
      columns += (k == 0 ? L"" : L",") + properties[k];
    std::vector<Element> want = ToolAnswer(machine, "select " + Narrow(columns) + " from " + Narrow(class_name));
    if (want.empty()) {
      // No instance: element 0 with empty values.
      ASSERT_EQ(got.size(), 1u);
      for (const std::wstring& p : properties) EXPECT_EQ(got[0][p], L"") << Narrow(p);
      continue;
    }
    // Elements are compared by position, so besides the equal count the report must keep the order
    // in which the tool lists the instances.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t j = 0; j < want.size(); ++j) {
      for (const std::wstring& p : properties) {
        SCOPED_TRACE(Narrow(p));
        ASSERT_EQ(got[j].count(p), 1u) << text;
        if (p == L"LocalDateTime") {
          // A backslash at 4, right after the year, shows that the date took its report form.
          EXPECT_EQ(got[j][p].find(L'\\'), 4u);  // the clock moves between the two queries
          continue;
        }
        std::wstring expected;
        if (service && (p == L"Version" || p == L"Manufacturer")) {
          // From the file the path names, as the tool lists the files.
          expected = p == L"Version" ? L"0.0.0.0" : L"";
          std::wstring path = want[j][L"PathName"];
          if (!path.empty() && path.front() == L'"') path = path.substr(1, path.find(L'"', 1) - 1);
          for (Element& f : files)
            if (SameNoCase(f[L"Name"], path)) expected = f[p] == L"<null>" && p == L"Version" ? L"0.0.0.0" : f[p];
        } else {
          // The tool names a property as its class spells it.
          for (const auto& [name, value] : want[j])
            if (SameNoCase(name, p)) expected = AsReported(p, value, class_name);
        }
        EXPECT_EQ(Show(got[j][p]), Show(expected));
      }
    }
  }
  // The hostile texts arrived whole.
  std::vector<Element> os;
  std::string error;
  // Held against the planted text itself and not the tool's answer, so a fault common to both
  // sides would show here.
  ASSERT_TRUE(Evaluate(BuildWmiReport("Win32_OperatingSystem", "RegisteredUser", "os"), "os", os, error)) << error;
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(Show(os[0][L"RegisteredUser"]), Show(Latin1(kHostile)));
  if (nt) {
    std::vector<Element> services;
    ASSERT_TRUE(Evaluate(BuildWmiReport("Win32_Service", "LC20", "s"), "s", services, error)) << error;
    bool found = false;
    for (Element& e : services) {
      // The service is found by its display name, so that text has to survive escaping before the
      // version is even looked at.
      if (e[L"DisplayName"] != Latin1(kHostile)) continue;
      found = true;
      EXPECT_EQ(e[L"Version"], L"1.50.1085.1");
      EXPECT_EQ(e[L"Manufacturer"], L"Microsoft Corporation");
    }
    EXPECT_TRUE(found) << "the service with the hostile name";
  }
}

// Windows 2000 needs no setting for its WMI, while the other two are given it by an override. The
// last argument names each instance by its machine.
INSTANTIATE_TEST_SUITE_P(
    Machines, WmiReportOnMachine,
    ::testing::Values(ReportMachine{"Windows2000", "windows2000", "", 2000},
                      ReportMachine{"Default98", "windows98", "wmi: true\n", 110},
                      ReportMachine{"Nt4", "nt4", "wmi: true\n", 2000}),
    [](const ::testing::TestParamInfo<ReportMachine>& info) { return std::string(info.param.name); });

// Without WMI the version number is 1, not the 0 that WmiVersionNumber gives for a missing file
// version, and a class report is a single space instead of an empty array.
TEST(WmiReport, WithoutWmiTheAnswersAreThoseOfNoConnection) {
  TestMachine machine{{.personality = "nt4", .virtual_clock = true}};
  ReadVersion();
  EXPECT_EQ(BuildWmiReport("IsWmiAvailable", "", ""), "false");
  EXPECT_EQ(BuildWmiReport("GetWmiVersion", "", ""), "1");
  EXPECT_EQ(BuildWmiReport("GetWmiVersionString", "", ""), "\"0.0.0.0\"");
  EXPECT_EQ(BuildWmiReport("Win32_Service", "LC20", "items"), " ");
}

TEST(WmiReport, OneSelectedPropertyAndAClassWithoutInstancesKeepTheirForms) {
  TestMachine machine{{.personality = "windows2000", .virtual_clock = true}};
  ReadVersion();
  // The quotes are part of the answer, which is a script string literal, unlike the bare number of
  // GetWmiVersion.
  EXPECT_EQ(BuildWmiReport("GetWmiVersionString", "", ""), "\"1.50.1085.1\"");
  std::string caption = BuildWmiReport("Win32_OperatingSystem", "Caption", "os");
  // The whole layout is fixed here. A comma would stand before the line comment, and the last
  // value has none; Evaluate depends on those comments for the property names.
  EXPECT_EQ(caption,
            "var os = new Array();\n"
            "    os[0] =\n"
            "        [\n"
            "        \"Microsoft Windows 2000 Professional\" //Caption\n"
            "        ];\n");
  // This machine has no shares, so element 0 carries an empty string for each property. That
  // differs from a property that is null in an existing instance, which the printer report shows
  // as "<null>".
  EXPECT_EQ(BuildWmiReport("Win32_Share", "LC20", "shares"),
            "var shares = new Array();\n"
            "    shares[0] =\n"
            "        [\n"
            "        \"\", //Name\n"
            "        \"\", //Path\n"
            "        \"\" //Description\n"
            "        ];\n");
  std::string printers = BuildWmiReport("Win32_Printer", "LC20", "p");
  EXPECT_NE(printers.find("\"<null>\", //ServerName\n"), std::string::npos) << printers;
  EXPECT_NE(printers.find("\"Letter Printer\" //DriverName\n"), std::string::npos) << printers;
  // A class outside the table selects everything and shows no values.
  EXPECT_EQ(BuildWmiReport("Win32_DiskDrive", "LC20", "d").rfind("var d = new Array();\n    d[0] =\n        [\n        ];\n", 0),
            0u);
  // A query that fails gives one element of empty values.
  EXPECT_EQ(BuildWmiReport("Win32_Printer", "NoSuchProperty", "x"),
            "var x = new Array();\n    x[0] =\n        [\n        \"\" //NoSuchProperty\n        ];\n");
}

}  // namespace

namespace {

// The instances of a class, counted here (a wait for the tool's process
// would hold the machine's clock still).
std::size_t CountInstances(const wchar_t* class_name) {
  std::size_t count = 0;
  // Returns before anything is allocated, and without CoUninitialize, which may only follow a
  // successful CoInitialize.
  if (FAILED(CoInitialize(nullptr))) return 0;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* results = nullptr;
  BSTR name_space = SysAllocString(L"root\\cimv2"), cls = SysAllocString(class_name);
  // Each step needs the pointer from the one before, and the chain stops at the first failure.
  // Pointers not reached stay null, which the releases below check, and the count stays 0.
  if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                 reinterpret_cast<void**>(&locator))) &&
      SUCCEEDED(locator->ConnectServer(name_space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services)) &&
      SUCCEEDED(services->CreateInstanceEnum(cls, WBEM_FLAG_FORWARD_ONLY, nullptr, &results))) {
    IWbemClassObject* object = nullptr;
    ULONG n = 0;
    // Asks for one object at a time and waits without limit, so a slow WMI cannot shorten the
    // count. The end of the list gives a different success code, which ends the loop.
    while (results->Next(static_cast<long>(WBEM_INFINITE), 1, &object, &n) == WBEM_S_NO_ERROR && n == 1) {
      object->Release();
      ++count;
    }
  }
  // The interfaces are let go before CoUninitialize, after which they could no longer be used.
  if (results != nullptr) results->Release();
  if (services != nullptr) services->Release();
  if (locator != nullptr) locator->Release();
  SysFreeString(name_space);
  SysFreeString(cls);
  CoUninitialize();
  return count;
}

// WMI that takes 50 ms over each object: the report's first, unwaited ask
// for each instance times out, and its unlimited retry still brings every
// instance there is.
TEST(WmiReport, TimedOutInstancesAreWaitedFor) {
  TestMachine machine{{.personality = "windows2000", .virtual_clock = true, .overrides = "wmi_delay: 50ms\n"}};
  ReadVersion();
  std::size_t drivers = CountInstances(L"Win32_SystemDriver");
  // With several instances, a report that gave up at the first timeout would come out visibly
  // short.
  ASSERT_GT(drivers, 2u);
  // Taken after the count, whose own waiting would otherwise be included in the time measured.
  const DWORD start = GetTickCount();
  std::vector<Element> got;
  std::string error;
  ASSERT_TRUE(Evaluate(BuildWmiReport("Win32_SystemDriver", "Name", "d"), "d", got, error)) << error;
  EXPECT_EQ(got.size(), drivers);
  // The last element must be a real instance, not the one of empty values that a report without
  // instances gives.
  EXPECT_NE(got.back()[L"Name"], L"");
  // At 50 ms an object, 10 drivers would take at least 500 ms. A shorter time would mean the delay
  // had not been in force.
  EXPECT_GE(GetTickCount() - start, 50u * drivers);
}

}  // namespace

namespace {

// A report longer than the channel's buffer reaches its client whole, on
// the Windows 9x channel too (it carries no message of more than 1020
// bytes): the client reads the length, then the text until it has it all.
class LongReport : public ::testing::TestWithParam<const char*> {};

TEST_P(LongReport, ArrivesWholeInPieces) {
  TestMachine machine{{.personality = GetParam(), .virtual_clock = true, .overrides = "wmi: true\n"}};
  ReadVersion();
  // Built directly in this process first, as the text that the channel's answer must equal.
  const std::string expected = BuildWmiReport("Win32_NetworkAdapterConfiguration", "LC20", "nics");
  // A shorter report would fit the buffer and would not show that the pieces are put together
  // rightly.
  ASSERT_GT(expected.size(), kTrayPipeBufferSize);
  CNamedPipe server(kTrayPipeName, kTrayPipeBufferSize);
  server.SetCallback(OnPipeRequest);
  ASSERT_TRUE(server.Start(TRUE));
  CNamedPipe client(kTrayPipeName, kTrayPipeBufferSize);
  for (int tries = 0; !client.Start(FALSE) && tries < 50; ++tries) Sleep(20);
  // The class name goes to 8, the choice of properties to 108 and the array name to 208. The
  // copied lengths leave out the NULs, which the zero fill supplies.
  std::vector<std::uint8_t> request(300, 0);
  request[0] = kPipeWmiReportRequest;
  std::memcpy(request.data() + 8, "Win32_NetworkAdapterConfiguration", 33);
  std::memcpy(request.data() + 108, "LC20", 4);
  std::memcpy(request.data() + 208, "nics", 4);
  DWORD n = 0;
  ASSERT_TRUE(client.Write(request.data(), static_cast<DWORD>(request.size()), &n));
  WmiReportReplyLength length = 0;
  ASSERT_TRUE(client.Read(&length, sizeof length, &n));
  ASSERT_EQ(n, sizeof length);
  // The length sent counts the closing NUL, so it is one more than the text.
  ASSERT_EQ(length, expected.size() + 1);
  std::string text;
  while (text.size() < length) {
    char buffer[1024];
    // Asks for no more than is still missing: with 1500 bytes due, the first read asks for 1024
    // and, if that is filled, the next for 476.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, length - text.size()));
    ASSERT_TRUE(client.Read(buffer, want, &n)) << "after " << text.size() << " bytes";
    // A read that succeeds with no bytes would otherwise keep the loop going for ever.
    ASSERT_GT(n, 0u);
    text.append(buffer, std::min<DWORD>(n, want));
  }
  EXPECT_EQ(text, expected + std::string(1, '\0'));
  client.Close();
  server.Close();
}

INSTANTIATE_TEST_SUITE_P(Platforms, LongReport, ::testing::Values("windows98", "nt4"));

}  // namespace
