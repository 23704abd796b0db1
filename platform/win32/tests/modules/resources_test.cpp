// String tables by language with the platform's fallback, version
// resources through VerQueryValue, and damaged resource data.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstdio>
#include <fstream>

#include "modules_fixture.h"
#include "resource_format.h"
#include "test_module_ids.h"

using modules_testing::ModuleMachine;

namespace {

// Exercises the resource code at three depths: string and version lookups through the Windows
// calls, the readers of raw resource data fed with bytes built by hand, and the resource compiler
// run as a separate process. The lookup tests start a ModuleMachine, install TSTMOD.DLL in it,
// then load the module or pass its path, so the machine has to outlive the module. Load is the
// shared probe for string tables, while the VersionResources fixture copies the version block in
// SetUp and its tests query that copy. The data and compiler tests need no machine.
std::string Load(HMODULE module, UINT id, int size = 256) {
    // Filled with 'x' instead of zeros, so the terminator strlen finds must come from LoadStringA:
    // with size 5, "A longer string" has to arrive as "A lo" and a zero, answering 4.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, 'x');
    int n = LoadStringA(module, id, buffer.data(), size);
    // The count leaves out the terminator. For an id that does not exist both sides are 0, so a
    // miss must still write an empty text.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer.data())));
    return buffer.data();
}

// The low ten bits of a language id are its primary language: 0x0807 and 0x0407 both give 7, which
// is why Swiss German gets the German text. The rows step down from the exact language through the
// primary, the neutral and English to whatever is there.
TEST(StringTables, AnswerInTheSystemsLanguageFallingBackAsThePlatformDoes) {
    struct Case {
        unsigned language;
        UINT id;
        const char* expected;
    } cases[] = {
        {0x0409, IDS_HELLO, "Hello"},
        {0x0407, IDS_HELLO, "Hallo"},
        {0x0807, IDS_HELLO, "Hallo"},          // Swiss German: the primary language's default
        {0x040C, IDS_HELLO, "Neutral hello"},  // the neutral language before English
        {0x0407, IDS_ONLY_ENGLISH, "Only English"},
        {0x0409, IDS_ONLY_FRENCH, "Seulement"},  // any language, last
        {0x0409, 999, ""},
    };
    // Zero matches no row, so the first one starts a machine. Neighbouring rows with the same
    // language share it: the last two rows use one machine, and the seven rows need six.
    unsigned machine_language = 0;
    std::unique_ptr<ModuleMachine> machine;
    HMODULE module = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + " " + std::to_string(c.id));
        if (c.language != machine_language) {
            // The module was loaded in the old machine, so it is released while that machine still
            // exists.
            if (module != nullptr) FreeLibrary(module);
            // Assigning the new machine directly would construct it before the old one is
            // destroyed, and two would exist at once.
            machine.reset();
            machine = std::make_unique<ModuleMachine>(
                testing_machine::Options{.overrides = "language: " + std::to_string(c.language)});
            machine_language = c.language;
            module = LoadLibraryA(machine->Install("TSTMOD.DLL", "TESTS").c_str());
            ASSERT_NE(module, nullptr);
            // A locale id with the default sort order is the language id itself, so both calls can
            // be compared with the same number.
            EXPECT_EQ(GetSystemDefaultLangID(), c.language);
            EXPECT_EQ(GetThreadLocale(), c.language);
        }
        EXPECT_EQ(Load(module, c.id), c.expected);
    }
    FreeLibrary(module);
}

// Texts are kept as UTF-8 and answered in the system's ANSI code page:
// whole characters only, '?' for one the page lacks.
TEST(StringTables, AnswerInTheMachinesCodePage) {
    // In code page 932 the greeting is four characters of two bytes. A size of 4 leaves three
    // bytes beside the terminator: the first character fits, and the third byte stays unused
    // because half a character must not be written.
    struct Case {
        unsigned language;
        UINT code_page;
        UINT id;
        int size;
        // Raw bytes in the row's code page. The literals break off before "e" because it is a hex
        // digit and would otherwise be read as part of the \xdf escape.
        const char* expected;
    } cases[] = {
        {0x0407, 1252, IDS_GREETING, 256, "Gr\xfc\xdf" "e"},
        {0x0411, 932, IDS_GREETING, 256, "\x82\xe6\x82\xa4\x82\xb1\x82\xbb"},
        {0x0411, 932, IDS_GREETING, 4, "\x82\xe6"},  // the second character does not fit whole
        {0x0419, 1251, IDS_GREETING, 256, "Welcome"},  // no Russian text: English
        {0x0409, 1252, IDS_ONLY_JAPANESE, 256, "??"},
        {0x0804, 936, IDS_HELLO, 256, "Neutral hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + " " + std::to_string(c.id));
        // A machine for each row: the language is an option given at its start. It ends with the
        // loop body, after FreeLibrary.
        ModuleMachine machine{{.overrides = "language: " + std::to_string(c.language)}};
        HMODULE module = LoadLibraryA(machine.Install("TSTMOD.DLL", "TESTS").c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(GetACP(), c.code_page);
        EXPECT_EQ(Load(module, c.id, c.size), c.expected);
        FreeLibrary(module);
    }
}

// The same call and the same string id under two personalities: on nt4 the German locale is taken
// and selects "Hallo", on windows98 it is refused and the lookup stays with "Hello".
TEST(StringTables, TheThreadsLocaleChoosesOnWindowsNtOnly) {
    for (const char* personality : {"windows98", "nt4"}) {
        SCOPED_TRACE(personality);
        ModuleMachine machine{{.personality = personality}};
        HMODULE module = LoadLibraryA(machine.Install("TSTMOD.DLL", "TESTS").c_str());
        ASSERT_NE(module, nullptr);
        bool nt = std::string(personality) == "nt4";
        EXPECT_EQ(SetThreadLocale(MAKELCID(0x0407, SORT_DEFAULT)), nt ? TRUE : FALSE);
        if (!nt) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
        }
        EXPECT_EQ(Load(module, IDS_HELLO), nt ? "Hallo" : "Hello");
        // The locale belongs to the test's own thread, so it is set back to English before the
        // module goes. On windows98 this call is refused like the first, and its result is
        // ignored.
        SetThreadLocale(MAKELCID(0x0409, SORT_DEFAULT));
        FreeLibrary(module);
    }
}

// The size given to LoadStringA includes the terminator, so 5 yields four characters and 1 yields
// an empty text.
TEST(StringTables, LoadStringCopiesWhatFitsAndTheProgramHasItsOwn) {
    ModuleMachine machine;
    HMODULE module = LoadLibraryA(machine.Install("TSTMOD.DLL", "TESTS").c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Load(module, IDS_LONG), "A longer string");
    EXPECT_EQ(Load(module, IDS_LONG, 5), "A lo");
    EXPECT_EQ(Load(module, IDS_LONG, 1), "");
    EXPECT_EQ(Load(module, IDS_QUOTED), "say \"hi\"\tnow!");
    char buffer[8] = "x";
    // With no room at all not even a terminator is written, so the 'x' must survive. The missing
    // id below differs: it has room, and clears the first byte.
    EXPECT_EQ(LoadStringA(module, IDS_HELLO, buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(LoadStringA(module, 999, buffer, sizeof buffer), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(buffer[0], '\0');
    FreeLibrary(module);
    // The handle still has its old value, but it no longer names a loaded module, so the lookup
    // has to fail although the id was found before.
    EXPECT_EQ(LoadStringA(module, IDS_HELLO, buffer, sizeof buffer), 0) << "an unloaded module";
    // A null module stands for the program, so this lookup and the next one, with the program's
    // real handle, must reach the same table.
    EXPECT_EQ(Load(nullptr, 1), "From the program");
    EXPECT_EQ(Load(GetModuleHandleA(nullptr), 1), "From the program");
}

// Holds the version block of TSTMOD.DLL for the tests below. VerQueryValueA answers with pointers
// into block_, so a value is good only as long as block_ is neither resized nor destroyed. A
// failed ASSERT in SetUp keeps the test body from running on an empty block.
class VersionResources : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = machine_.Install("TSTMOD.DLL", "TESTS");
        // Starts at 1 so that the zero expected below proves the call wrote it.
        DWORD handle = 1;
        DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &handle);
        ASSERT_GT(size, 0u) << GetLastError();
        EXPECT_EQ(handle, 0u);
        block_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, block_.data()));
    }
    std::string Text(const char* sub_block) {
        LPVOID value = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(block_.data(), sub_block, &value, &length)) return "(none)";
        EXPECT_EQ(length, std::strlen(static_cast<const char*>(value)) + 1) << "characters with the terminator";
        return static_cast<const char*>(value);
    }
    ModuleMachine machine_;
    std::string path_;
    std::vector<char> block_;
};

TEST_F(VersionResources, TheFixedRecordReadsBack) {
    LPVOID value = nullptr;
    UINT length = 0;
    // A lone backslash names the root of the block, whose value is the fixed record.
    ASSERT_TRUE(VerQueryValueA(block_.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO info;
    // Copied out because the value lies inside a buffer of char, which need not be aligned for the
    // structure.
    std::memcpy(&info, value, sizeof info);
    EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info.dwStrucVersion, 0x00010000u);
    EXPECT_EQ(info.dwFileVersionMS, 0x00050000u);
    EXPECT_EQ(info.dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(info.dwProductVersionMS, 0x00050000u);
    EXPECT_EQ(info.dwProductVersionLS, 0x00020003u);
    EXPECT_EQ(info.dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(info.dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    EXPECT_EQ(info.dwFileType, static_cast<DWORD>(VFT_DLL));
    // Comparing remainders asks that the record start a multiple of four bytes into the block,
    // wherever the block itself was allocated.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(value) % 4, reinterpret_cast<std::uintptr_t>(block_.data()) % 4);
}

TEST_F(VersionResources, TranslationAndStringsReadBack) {
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block_.data(), "\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    WORD pair[2];
    std::memcpy(pair, value, sizeof pair);
    EXPECT_EQ(pair[0], 0x0409);
    // 1200 is 0x04B0. With the language 0x0409 in front it spells the table key 040904B0 used in
    // the string paths below.
    EXPECT_EQ(pair[1], 1200);
    EXPECT_EQ(Text("\\StringFileInfo\\040904B0\\FileVersion"), "5.0.0.1");
    EXPECT_EQ(Text("\\StringFileInfo\\040904b0\\companyname"), "Test Makers") << "keys match without case";
    EXPECT_EQ(Text("\\StringFileInfo\\040904B0\\LegalCopyright"), "(none)");
    EXPECT_EQ(Text("\\StringFileInfo\\04070000\\FileVersion"), "(none)");
}

TEST_F(VersionResources, AShortBufferAndFilesWithoutAVersion) {
    // A block cut short stays walkable: what lies beyond the cut is not found.
    std::vector<char> cut(block_.begin(), block_.begin() + 120);
    // The call succeeds with 120 bytes and fills what fits. That covers the fixed record, which is
    // 52 bytes long, but not the translation further on.
    ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, static_cast<DWORD>(cut.size()), cut.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    EXPECT_TRUE(VerQueryValueA(cut.data(), "\\", &value, &length));
    EXPECT_FALSE(VerQueryValueA(cut.data(), "\\VarFileInfo\\Translation", &value, &length));
    // Four bytes are refused outright instead of being filled with a cut block.
    EXPECT_FALSE(GetFileVersionInfoA(path_.c_str(), 0, 4, cut.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    machine_.Install("TSTFAIL.DLL", "WINDOWS\\SYSTEM");
    // Written straight into the directory behind drive C, so the file exists but has no module
    // format. Its error must differ from that of NONE.DLL, which does not exist.
    std::ofstream(machine_.dir() + "/C/TESTS/JUNK.DLL") << "not a module";
    struct Case {
        const char* file;
        DWORD error;
    } cases[] = {
        {"TSTFAIL.DLL", ERROR_RESOURCE_TYPE_NOT_FOUND},  // by plain name, through the search order
        {"C:\\TESTS\\NONE.DLL", ERROR_FILE_NOT_FOUND},
        {"C:\\TESTS\\JUNK.DLL", ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DWORD handle = 1;
        EXPECT_EQ(GetFileVersionInfoSizeA(c.file, &handle), 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(ResourceData, DamagedTablesAndBlocksAreRefused) {
    // A table whose entry points past its end.
    std::uint8_t table[8 + 16] = {};
    rsrc::Header header{rsrc::kMagic, 1};
    // The last two numbers add up to 28, while the whole table is 8 + 16 = 24 bytes.
    rsrc::Entry entry{rsrc::kString, 0x0409, 1, 20, 8};
    std::memcpy(table, &header, sizeof header);
    std::memcpy(table + 8, &entry, sizeof entry);
    rsrc::Table view;
    EXPECT_FALSE(view.Open(table, sizeof table));
    // The table has room for one entry, so a count of 1000 must be refused before any entry beyond
    // the first is read.
    header.count = 1000;
    std::memcpy(table, &header, sizeof header);
    EXPECT_FALSE(view.Open(table, sizeof table));

    // Version nodes: a child longer than its parent, a key without its end.
    struct Case {
        const char* what;
        // Bytes 0 and 1 are a node's length and bytes 2 and 3 its value's, low byte first. The
        // first block says 16, but its child at offset 8 claims 40; the third says 12 and claims a
        // value of 200.
        std::vector<std::uint8_t> block;
    } cases[] = {
        {"child past its parent", {16, 0, 0, 0, 0, 0, 'A', 0, 40, 0, 0, 0, 0, 0, 'B', 0}},
        {"key without a terminator", {12, 0, 0, 0, 0, 0, 'A', 0, 6, 0, 0, 0}},
        {"value past the node", {12, 0, 200, 0, 0, 0, 'A', 0, 0, 0, 0, 0}},
        {"length below a header", {2, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LPVOID value = nullptr;
        // A nonzero start shows that a failed query sets the length to 0.
        UINT length = 7;
        std::string sub = std::string("\\B");
        // The call is given no block size, so the lengths inside the block are its only bounds and
        // have to be checked against each other.
        EXPECT_FALSE(VerQueryValueA(c.block.data(), sub.c_str(), &value, &length));
        EXPECT_EQ(length, 0u);
    }
}

// A dialog template cut short anywhere is refused; whole, it reads back.
TEST(ResourceData, ADialogTemplateCutShortIsRefused) {
    std::string bytes;
    rsrc::DialogHeader header{0x80C00000u, 0, 1, 2, 100, 50, 8, 0, 0, 0, 1};
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    // The length is passed because a string built from the literal alone would end at the first
    // zero. The 23 bytes are 8 for the caption, 14 for the font name and one more zero.
    bytes += std::string("Caption\0MS Sans Serif\0\0", 23);
    while (bytes.size() % 4 != 0) bytes += '\0';
    // The zeros added above put this header at an offset that is a multiple of four.
    rsrc::ControlHeader control{0x50010000u, 0, 7, 7, 50, 14, 1, 0};
    bytes.append(reinterpret_cast<const char*>(&control), sizeof control);
    bytes += std::string("Button\0OK\0", 10);
    // Taken after the last append, since growing the string may move its bytes. The later memcpy
    // writes in place, so the pointer stays good.
    auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    rsrc::Dialog dialog;
    ASSERT_TRUE(rsrc::ReadDialog(data, bytes.size(), dialog));
    EXPECT_EQ(dialog.caption, "Caption");
    EXPECT_EQ(dialog.font, "MS Sans Serif");
    ASSERT_EQ(dialog.controls.size(), 1u);
    EXPECT_EQ(dialog.controls[0].class_name, "Button");
    EXPECT_EQ(dialog.controls[0].text, "OK");
    EXPECT_EQ(dialog.controls[0].header.cx, 50);
    // Tries each shorter length from 0 up, so even a template lacking just its final zero is
    // refused.
    for (std::size_t size = 0; size < bytes.size(); ++size) EXPECT_FALSE(rsrc::ReadDialog(data, size, dialog)) << size;
    // More controls than the template holds.
    header.control_count = 2;
    // Only the count changes; the bytes still hold one control, and the reader must notice that it
    // runs out at the second.
    std::memcpy(bytes.data(), &header, sizeof header);
    EXPECT_FALSE(rsrc::ReadDialog(data, bytes.size(), dialog));
}

// The resource compiler refuses what it cannot compile, with the place.
TEST(ResourceCompiler, RefusesBadScriptsWithTheirLine) {
    struct Case {
        const char* what;
        const char* script;
        const char* message;
    } cases[] = {
        {"reserved type", "1 MENUEX\nBEGIN\nEND\n", ":1: MENUEX resources are not compiled yet"},
        {"a menu without items", "1 MENU\nBEGIN\nEND\n", ":3: a menu needs an item"},
        {"a menu item without its id", "1 MENU\nBEGIN\nPOPUP \"p\"\nBEGIN\nMENUITEM \"x\"\nEND\nEND\n", ":6: ',' expected"},
        {"unknown control", "1 DIALOG 0, 0, 10, 10\nBEGIN\n COMBOBOX 1, 0, 0, 5, 5\nEND\n", ":3: unknown control COMBOBOX"},
        {"control without its place", "1 DIALOG 0, 0, 10, 10\nBEGIN\n PUSHBUTTON \"OK\", 1, 0, 0\nEND\n",
         ":4: ',' expected"},
        {"unit out of range", "1 DIALOG 0, 0, 40000, 10\nBEGIN\nEND\n", ":1: dialog unit out of range"},
        {"no picture file", "1 BITMAP \"missing.bmp\"\n", "missing.bmp: cannot read"},
        {"open string", "STRINGTABLE\nBEGIN\n 1, \"open\nEND\n", ":3: string not closed"},
        {"unknown name", "STRINGTABLE\nBEGIN\n IDS_NONE, \"x\"\nEND\n", ":3: unknown name IDS_NONE"},
        {"twice", "STRINGTABLE\nBEGIN\n 1, \"a\"\n 1, \"b\"\nEND\n", ":4: resource 1 given twice in one language"},
        {"not UTF-8", "STRINGTABLE\nBEGIN\n 7, \"Gr\xfc\xdf" "e\"\nEND\n", ":3: string 7 is not UTF-8"},
        {"a cut sequence", "STRINGTABLE\nBEGIN\n 8, \"\xe3\x81\"\nEND\n", ":3: string 8 is not UTF-8"},
    };
    std::string dir = testing::TempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string script = dir + "/bad.rc";
        // The unnamed stream closes at the end of this statement, so the script is on disk before
        // the compiler starts.
        std::ofstream(script) << c.script;
        // popen passes on standard output alone, so error output is joined to it.
        std::string command =
            modules_testing::BuildBin() + "/resource_compiler " + script + " " + dir + "/bad.cpp 2>&1";
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char text[512] = {};
        std::size_t n = std::fread(text, 1, sizeof text - 1, out);
        text[n] = '\0';
        int status = ::pclose(out);
        // Checking for exactly 1 separates a refusal from a compiler that could not be started,
        // for which the shell answers 127.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(std::string(text).find(c.message), std::string::npos) << text;
    }
}

}  // namespace
