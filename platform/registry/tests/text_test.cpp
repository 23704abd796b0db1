/*
 * Checks the text forms of a store: REGEDIT4 export and import, and the readable dump of one key.
 * The round trip writes samples to one store, exports it, imports the text into a second and
 * compares both the values and a second export. Other tests compare complete output or error
 * messages, so a change in spacing, order or wording shows up here. The round trip and the dump
 * share one sample list, and a new sample also needs its line in the dump's expected text.
 */
#include "registry_fixture.h"
#include "registry_text.h"

namespace registry::testing {
namespace {

struct Sample {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

// Some samples have a natural text form; others do not fit their type, such as a string without a
// terminator or a three-byte dword, and need a form that keeps the raw bytes. Their order counts,
// because values are listed in creation order.
std::vector<Sample> Samples() {
    return {
        {"", REG_SZ, Bytes(std::string_view("default\0", 8))},
        {"Quoted \"name\" \\ here", REG_SZ, Bytes(std::string_view("C:\\Path \"x\"\0", 12))},
        {"No terminator", REG_SZ, Bytes("abc")},
        {"Inner nul", REG_SZ, Bytes(std::string_view("a\0b\0", 4))},
        {"Tab\tname", REG_SZ, Bytes(std::string_view("line\nbreak\0", 11))},
        {"Expand", REG_EXPAND_SZ, Bytes(std::string_view("%SystemRoot%\0", 13))},
        {"Multi", REG_MULTI_SZ, Bytes(std::string_view("one\0two\0\0", 9))},
        {"Binary", REG_BINARY, {0, 1, 2, 0xfe, 0xff}},
        {"Empty binary", REG_BINARY, {}},
        {"Dword", REG_DWORD, Dword(0x2a)},
        {"Odd dword", REG_DWORD, {1, 2, 3}},
        {"Big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
        {"Resources", REG_RESOURCE_LIST, std::vector<std::uint8_t>(100, 0x11)},
        {"None", REG_NONE, {}},
        {"Link", REG_LINK, Bytes(std::string_view("\\\0R\0", 4))},
        {"Type 1234", 0x1234, {5}},
    };
}

TEST(RegistryText, ExportThenImportKeepsEveryValueByteForByte) {
    // Both stores are 9x, since NT has no HKEY_DYN_DATA to export or to import into.
    StoreFixture from(Personality::win9x);
    KeyId key = from.Create("SOFTWARE\\Varnel\\Orba Lis");
    // A key without values or subkeys has nothing but its section line to carry it through the
    // text.
    from.Create("SOFTWARE\\Varnel\\Orba Lis\\Empty child");
    for (const auto& s : Samples()) ASSERT_EQ(from.store->SetValue(key, s.name, s.type, s.data), ERROR_SUCCESS);
    KeyId dyn = from.Create("Config Manager\\Enum\\C1", Hive::dyn_data);
    ASSERT_EQ(from.store->SetValue(dyn, "Allocation", REG_BINARY, std::vector<std::uint8_t>(64, 7)), ERROR_SUCCESS);
    from.Create(".Default\\Control Panel", Hive::users);
    auto text = ExportRegistry(*from.store);
    ASSERT_TRUE(text);

    StoreFixture to(Personality::win9x);
    std::string error;
    ASSERT_EQ(ImportRegistry(*to.store, *text, "", &error), ERROR_SUCCESS) << error;
    auto copy = to.store->OpenKey(to.Root(), "software\\varnel\\orba lis");
    ASSERT_TRUE(copy);
    for (const auto& s : Samples()) {
        SCOPED_TRACE(s.name);
        auto v = to.store->QueryValue(*copy, s.name);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->name, s.name);
        EXPECT_EQ(v->type, s.type);
        EXPECT_EQ(v->data, s.data);
    }
    EXPECT_TRUE(to.store->OpenKey(*copy, "Empty child"));
    EXPECT_TRUE(to.store->OpenKey(to.Root(Hive::users), ".Default\\Control Panel"));
    // On 9x subkeys enumerate in creation order, so equal text also means the import created keys
    // and values in the order of the file.
    EXPECT_EQ(ExportRegistry(*to.store).value(), *text) << "the same text again, in the same order";
}

TEST(RegistryText, ExportOfOneKeyReadsAsTheEditorWritesIt) {
    StoreFixture f;
    KeyId key = f.Create("SOFTWARE\\Varnel");
    // A sibling of the exported key, which must not appear in the output.
    f.Create("SOFTWARE\\Other");
    ASSERT_EQ(f.store->SetValue(key, "", REG_SZ, Bytes(std::string_view("x\0", 2))), ERROR_SUCCESS);
    ASSERT_EQ(f.store->SetValue(key, "Count", REG_DWORD, Dword(0x1234)), ERROR_SUCCESS);
    ASSERT_EQ(f.store->SetValue(key, "Path", REG_EXPAND_SZ, Bytes(std::string_view("%a%\0", 4))), ERROR_SUCCESS);
    ASSERT_EQ(f.store->SetValue(key, "Long", REG_BINARY, std::vector<std::uint8_t>(30, 0xab)), ERROR_SUCCESS);
    f.Create("SOFTWARE\\Varnel\\Zed");
    f.Create("SOFTWARE\\Varnel\\alpha");
    // A REG_SZ loses its terminator in quotes, while the expand string keeps its own as the final
    // 00. The dword is printed as a number, not in stored byte order. The 30 bytes of "Long" are
    // split 22 and 8 by a backslash, and alpha comes before Zed although it was created later.
    EXPECT_EQ(ExportKey(*f.store, key).value(),
              "REGEDIT4\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel]\n"
              "@=\"x\"\n"
              "\"Count\"=dword:00001234\n"
              "\"Path\"=hex(2):25,61,25,00\n"
              "\"Long\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\n"
              "  ab,ab,ab,ab,ab,ab,ab,ab\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\alpha]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Zed]\n"
              "\n");
}

TEST(RegistryText, AFaultyImportChangesNothing) {
    struct Row {
        const char* what;
        std::string text;
        std::string error;
    } rows[] = {
        {"no header", "[HKEY_LOCAL_MACHINE\\A]\n", "line 1: not REGEDIT4 text"},
        {"value outside a key", "REGEDIT4\n\"a\"=dword:1\n", "line 2: value outside a key"},
        {"bad dword", "REGEDIT4\n[HKLM\\A]\n\"a\"=dword:123456789\n", "line 3: bad dword"},
        {"bad hex", "REGEDIT4\n[HKLM\\A]\n\"a\"=hex:01,,02\n", "line 3: bad hex bytes"},
        {"bad hex type", "REGEDIT4\n[HKLM\\A]\n\"a\"=hex(z):01\n", "line 3: bad hex type"},
        {"unterminated string", "REGEDIT4\n[HKLM\\A]\n\"a\"=\"abc\n", "line 3: bad string"},
        {"unknown form", "REGEDIT4\n[HKLM\\A]\n\"a\"=qword:1\n", "line 3: unknown data form"},
        {"missing equals", "REGEDIT4\n[HKLM\\A]\n\"a\" dword:1\n", "line 3: '=' expected"},
        {"unknown root", "REGEDIT4\n[HKEY_NOWHERE\\A]\n", "line 2: cannot create key (error 2)"},
        {"no dyn data on NT", "REGEDIT4\n[HKEY_DYN_DATA\\A]\n", "line 2: cannot create key (error 6)"},
        {"open section", "REGEDIT4\n[HKLM\\A\n", "line 2: ']' expected"},
        {"fault after good lines", "REGEDIT4\n[HKLM\\A]\n\"a\"=dword:1\n[HKLM\\B]\n\"b\"=hex:\\\n  01,zz\n",
         "line 5: bad hex bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StoreFixture f;
        // The full export taken before is the measure of "nothing changed". It matters most in the
        // last row, where key A and its value are valid and must still be undone.
        std::string before = ExportRegistry(*f.store).value();
        std::string error;
        // Every fault gives this one status, even when creating a key failed with a code of its
        // own; that code appears only in the message.
        EXPECT_EQ(ImportRegistry(*f.store, row.text, "", &error), ERROR_INVALID_DATA);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(ExportRegistry(*f.store).value(), before);
    }
}

TEST(RegistryText, ImportAcceptsTheEditorsForms) {
    StoreFixture f;
    // Mixes CRLF and LF line ends, a comment, blank lines, a default value that is not first, an
    // indented continuation line and a short root name.
    const char* text =
        "REGEDIT4\r\n"
        "; a comment\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Control Panel\\Infrared]\r\n"
        "\"IrEnabled\"=dword:00000001\r\n"
        "@=\"on\"\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "    03\r\n"
        "[HKCR\\.htm]\n"
        "@=\"htmlfile\"\n";
    std::string error;
    ASSERT_EQ(ImportRegistry(*f.store, text, "S-1-5-21-9", &error), ERROR_SUCCESS) << error;
    // Looks under HKEY_USERS by the full path, so the test sees where HKEY_CURRENT_USER was really
    // written instead of going through the same mapping again.
    auto key = FindKeyByPath(*f.store, "HKEY_USERS\\S-1-5-21-9\\Control Panel\\Infrared", "", false);
    ASSERT_TRUE(key);
    EXPECT_EQ(f.store->QueryValue(*key, "irenabled")->data, Dword(1));
    // Quoted text has no terminator, so the import adds one: "on" is stored as three bytes.
    EXPECT_EQ(f.store->QueryValue(*key, "")->data, Bytes(std::string_view("on\0", 3)));
    EXPECT_EQ(f.store->QueryValue(*key, "Blob")->data, (std::vector<std::uint8_t>{1, 2, 3}));
    auto htm = FindKeyByPath(*f.store, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.htm", "", false);
    ASSERT_TRUE(htm);
    EXPECT_EQ(f.store->QueryValue(*htm, "")->data, Bytes(std::string_view("htmlfile\0", 9)));
}

TEST(RegistryText, ShowKey) {
    StoreFixture f;
    // Set before the first write and not moved again, so it is the last write time in the dump,
    // printed as 16 hex digits.
    f.now = 0x01c0123456789abcull;
    KeyId key = f.store->CreateKey(f.Root(), "SOFTWARE\\Varnel", "Vendor")->key;
    f.Create("SOFTWARE\\Varnel\\Beta");
    f.Create("SOFTWARE\\Varnel\\alpha");
    for (const auto& s : Samples()) ASSERT_EQ(f.store->SetValue(key, s.name, s.type, s.data), ERROR_SUCCESS);
    // A string is quoted only if it ends in a terminator and has no inner NUL or control
    // character; otherwise its bytes are listed, as for "line\nbreak". Names are always quoted, so
    // the tab becomes \x09. A dword of the wrong size is shown as bytes too, and a type without a
    // name is printed in decimal: 0x1234 is 4660.
    EXPECT_EQ(ShowKey(*f.store, key).value(),
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\n"
              "  class: \"Vendor\"\n"
              "  last write: 01c0123456789abc\n"
              "  subkeys: 2\n"
              "    alpha\n"
              "    Beta\n"
              "  values: 16\n"
              "    @  REG_SZ  \"default\"\n"
              "    \"Quoted \\\"name\\\" \\\\ here\"  REG_SZ  \"C:\\\\Path \\\"x\\\"\"\n"
              "    \"No terminator\"  REG_SZ  61 62 63\n"
              "    \"Inner nul\"  REG_SZ  61 00 62 00\n"
              "    \"Tab\\x09name\"  REG_SZ  6c 69 6e 65 0a 62 72 65 61 6b 00\n"
              "    \"Expand\"  REG_EXPAND_SZ  \"%SystemRoot%\"\n"
              "    \"Multi\"  REG_MULTI_SZ  \"one\" \"two\" \n"
              "    \"Binary\"  REG_BINARY  00 01 02 fe ff\n"
              "    \"Empty binary\"  REG_BINARY  (empty)\n"
              "    \"Dword\"  REG_DWORD  0x0000002a (42)\n"
              "    \"Odd dword\"  REG_DWORD  01 02 03\n"
              "    \"Big endian\"  REG_DWORD_BIG_ENDIAN  0x00000001 (1)\n"
              "    \"Resources\"  REG_RESOURCE_LIST  " +
                  [] {
                      std::string s;
                      // Builds the hundred 0x11 bytes of "Resources", with a space before each one
                      // but the first.
                      for (int i = 0; i < 100; ++i) s += i ? " 11" : "11";
                      return s;
                  }() +
                  "\n"
                  "    \"None\"  REG_NONE  (empty)\n"
                  "    \"Link\"  REG_LINK  5c 00 52 00\n"
                  "    \"Type 1234\"  type 4660  05\n");
    // An id that no key has gets the same answer as a deleted key.
    EXPECT_EQ(ShowKey(*f.store, KeyId{Hive::local_machine, 9999}).error(), ERROR_KEY_DELETED);
}

}  // namespace
}  // namespace registry::testing
