// The module loader as the platform behaves: one module per file with a
// reference count, attach and detach once per process, shared data seen
// by every process, the search order, ordinals, imports, and the system's
// own modules as each Windows version has them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>

#include "modules_fixture.h"
#include "system_exports.h"

using modules_testing::ModuleMachine;

namespace {

// Loads small test modules on a simulated machine, both in this process and in a host program
// whose exit code and reported text tell what happened there. The modules count their attaches and
// detaches in a shared mapping, which the tests read to see events of both processes, including
// those at process end. Where a copy of a module is placed decides which one a plain name finds,
// so most tests begin by installing files. The last two tests look at the system's own modules,
// once through the calls and once in the export table itself.
template <class F>
F Entry(HMODULE module, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

class Modules : public ::testing::Test {
protected:
    // Keeps the module's full Windows path; TESTS is none of the folders a plain name is searched
    // in, so other tests must install a copy where the search finds it.
    void SetUp() override { tstmod_ = machine_.Install("TSTMOD.DLL", "TESTS"); }
    ModuleMachine machine_;
    std::string tstmod_;
};

TEST_F(Modules, TwoProcessesShareTheSharedDataAndKeepTheirOrdinaryData) {
    HMODULE module = LoadLibraryA(tstmod_.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto bump = Entry<LONG(WINAPI*)()>(module, "TestBump");
    ASSERT_NE(bump, nullptr);
    EXPECT_EQ(bump(), 1);
    // The host finds the module in the system folder this time: same name, same shared data.
    machine_.Install("TSTMOD.DLL", "WINDOWS\\SYSTEM");
    // The exit code is the host's own count after three bumps. It is 3, not 4, because the bump
    // made here is not visible in the host's ordinary data.
    EXPECT_EQ(machine_.RunHost("bump TSTMOD.DLL 3"), 3u) << "the host's own counter starts at 0";
    // The shared counter adds up both processes: 1 here and 3 in the host.
    EXPECT_EQ(machine_.shared().counter, 4);
    // The reverse check: the host's three bumps have not touched this process's count, which goes
    // from 1 to 2.
    EXPECT_EQ(bump(), 2);
    // One attach for each process, although the two loaded different copies of the file.
    EXPECT_EQ(machine_.shared().attaches, 2);
    EXPECT_EQ(machine_.shared().detaches, 1) << "the host's process end detaches";
    EXPECT_EQ(machine_.shared().exit_detaches, 1);
    EXPECT_EQ(machine_.shared().detach_call_error, 0) << "the machine still answers in ExitProcess";
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, ALibraryLoadedTwiceIsOneModuleAttachedOnce) {
    HMODULE first = LoadLibraryA(tstmod_.c_str());
    ASSERT_NE(first, nullptr) << GetLastError();
    // Another spelling of the same file, and the plain name of the loaded module.
    EXPECT_EQ(LoadLibraryA("c:\\tests\\tstmod.dll"), first);
    // A name without an extension gets .DLL added, and case does not matter.
    EXPECT_EQ(LoadLibraryA("TstMod"), first);
    // Asking for the handle takes no reference: the three loads above are the whole count.
    EXPECT_EQ(GetModuleHandleA("tstmod.dll"), first);
    EXPECT_EQ(machine_.shared().attaches, 1);
    EXPECT_EQ(*reinterpret_cast<const char*>(first), 0x7f) << "the handle is the load address";
    // Two of the three references go, so the module stays loaded with no detach; the third free
    // below unloads it.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleA("TSTMOD.DLL"), first);
    EXPECT_EQ(machine_.shared().detaches, 0);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleA("TSTMOD.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(machine_.shared().detaches, 1);
    // The unload came from FreeLibrary, so it does not count as a detach at process end.
    EXPECT_EQ(machine_.shared().exit_detaches, 0);
    EXPECT_EQ(machine_.shared().bad_order, 0) << "constructors before attach, destructors after detach";
    // The handle is stale after the unload, and freeing it again reports failure.
    EXPECT_FALSE(FreeLibrary(first));
    // Loaded again: attached again.
    HMODULE again = LoadLibraryA(tstmod_.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(machine_.shared().attaches, 2);
    FreeLibrary(again);
}

TEST_F(Modules, TrailingBlanksInTheNameAreIgnored) {
    HMODULE module = LoadLibraryA("C:\\TESTS\\TSTMOD.DLL   ");
    ASSERT_NE(module, nullptr) << GetLastError();
    // Counts as a second load of the same module, which is why two frees are needed at the end.
    EXPECT_EQ(LoadLibraryA("tstmod "), module);
    char path[MAX_PATH];
    ASSERT_NE(GetModuleFileNameA(module, path, sizeof path), 0u);
    EXPECT_STREQ(path, "C:\\TESTS\\TSTMOD.DLL");
    EXPECT_EQ(LoadLibraryA("KERNEL32.DLL  "), GetModuleHandleA("KERNEL32.DLL"));
    // Once the blanks are dropped no name is left, and the error is the same as for a missing
    // file.
    EXPECT_EQ(LoadLibraryA("   "), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(machine_.shared().detaches, 1);
}

TEST_F(Modules, ASelfLoadedLibraryStaysUntilTheProcessEnds) {
    // APP is the host's own folder, where its plain-name load looks first.
    machine_.Install("TSTMOD.DLL", "APP");
    // Exit code 0 covers several checks in the host: it pinned the module, freed its own
    // reference, still found the module loaded and could still call it.
    EXPECT_EQ(machine_.RunHost("pin"), 0u);
    EXPECT_EQ(machine_.shared().attaches, 1);
    // The reference taken by the pin is never given back, so the one detach is that of the process
    // end.
    EXPECT_EQ(machine_.shared().detaches, 1);
    EXPECT_EQ(machine_.shared().exit_detaches, 1);
    EXPECT_EQ(machine_.shared().detach_call_error, 0) << "the machine still answers at process end";
    EXPECT_EQ(machine_.shared().bad_order, 0);
}

TEST_F(Modules, AtProcessEndModulesDetachInReverseLoadOrder) {
    machine_.Install("TSTMOD.DLL", "APP");
    machine_.Install("TSTIMP.DLL", "APP");
    EXPECT_EQ(machine_.RunHost("order"), 0u);
    // The host loaded TSTMOD.DLL first and TSTIMP.DLL second; the log shows the importer's letter
    // before the module it uses.
    EXPECT_EQ(std::string(machine_.shared().log, machine_.shared().log_length), "IM");
    EXPECT_EQ(machine_.shared().exit_detaches, 1);
}

TEST_F(Modules, APlainNameGoesThroughTheSearchOrder) {
    struct Case {
        const char* what;
        // Each of the first rows drops the folder that won the row before, so the next place in
        // the order has to win: without APP the copy in WORK is loaded, without WORK the one in
        // the system folder.
        std::vector<const char*> folders;  // where copies lie
        const char* expected;              // the one loaded, or "" for none
        // The last two rows replace the name: a trailing dot stops .DLL from being added, so the
        // copy in APP is not matched, and a full path to APP fails although PATH has a copy in
        // TOOLS.
        const char* name = "tstmod";
    } cases[] = {
        {"program folder first", {"APP", "WORK", "WINDOWS\\SYSTEM", "WINDOWS", "TOOLS"}, "C:\\APP\\TSTMOD.DLL"},
        {"then the current folder", {"WORK", "WINDOWS\\SYSTEM", "WINDOWS", "TOOLS"}, "C:\\WORK\\TSTMOD.DLL"},
        {"then the system folder", {"WINDOWS\\SYSTEM", "WINDOWS", "TOOLS"}, "C:\\WINDOWS\\SYSTEM\\TSTMOD.DLL"},
        {"then the Windows folder", {"WINDOWS", "TOOLS"}, "C:\\WINDOWS\\TSTMOD.DLL"},
        {"then PATH", {"TOOLS"}, "C:\\TOOLS\\TSTMOD.DLL"},
        {"nowhere", {}, ""},
        {"a trailing dot: no extension added", {"APP"}, "", "tstmod."},
        {"a path is not searched", {"TOOLS"}, "", "C:\\APP\\TSTMOD.DLL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All five folders are emptied first, or a copy from the row before could win. They are
        // also created, because WORK has to exist as the host's current folder.
        for (const char* folder : {"APP", "WORK", "WINDOWS\\SYSTEM", "WINDOWS", "TOOLS"}) {
            std::string linux_folder = machine_.dir() + "/C/" + folder;
            std::replace(linux_folder.begin(), linux_folder.end(), '\\', '/');
            std::filesystem::remove(linux_folder + "/TSTMOD.DLL");
            std::filesystem::create_directories(linux_folder);
        }
        for (const char* folder : c.folders) machine_.Install("TSTMOD.DLL", folder);
        // Without this a path reported in an earlier row could pass for this one.
        machine_.ClearResult();
        // WORK is the current folder and TOOLS the only folder on PATH, matching the places named
        // in the table.
        DWORD code = machine_.RunHost(std::string("where ") + c.name, "C:\\WORK", "C:\\TOOLS");
        if (*c.expected == '\0') {
            // The host exits with its last error when the load fails, so the code tells the
            // reason.
            EXPECT_EQ(code, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        } else {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(machine_.Result(), c.expected);
        }
    }
}

TEST_F(Modules, GetProcAddressByNameAndOrdinal) {
    HMODULE module = LoadLibraryA(tstmod_.c_str());
    ASSERT_NE(module, nullptr);
    FARPROC bump = GetProcAddress(module, "TestBump");
    ASSERT_NE(bump, nullptr);
    // An ordinal travels as a small number in place of the name pointer. Number 1 must give the
    // same address as "TestBump", and 7 the same as "TestPin".
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(1)), bump);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(7)), GetProcAddress(module, "TestPin"));
    struct Case {
        const char* what;
        // May hold an ordinal and not a text, so the trace prints the description, never this
        // pointer.
        LPCSTR name;
    } missing[] = {
        {"no such name", "NoSuchEntry"},
        {"not exported", "TestHidden"},
        {"an export of a library it links", "CreateEventA"},
        {"no such ordinal", MAKEINTRESOURCEA(3)},
        {"ordinal 0", MAKEINTRESOURCEA(0)},
    };
    for (const Case& c : missing) {
        SCOPED_TRACE(c.what);
        // Cleared so that the error checked below has to come from this call and not from the row
        // before.
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    FreeLibrary(module);
}

TEST_F(Modules, ImportsLoadWithTheModuleAndFailItsLoadWhenMissing) {
    machine_.Install("TSTIMP.DLL", "TESTS");
    machine_.Install("TSTMISS.DLL", "TESTS");
    machine_.Install("TSTPROC.DLL", "TESTS");
    machine_.Install("TSTMOD.DLL", "WINDOWS\\SYSTEM");  // where an import by plain name finds it
    HMODULE importer = LoadLibraryA("C:\\TESTS\\TSTIMP.DLL");
    ASSERT_NE(importer, nullptr) << GetLastError();
    EXPECT_NE(GetModuleHandleA("TSTMOD.DLL"), nullptr);
    EXPECT_EQ(machine_.shared().attaches, 1);
    // The test never loaded TSTMOD.DLL itself; the importer held its only reference, so this one
    // call unloads both.
    FreeLibrary(importer);
    EXPECT_EQ(std::string(machine_.shared().log, machine_.shared().log_length), "IM")
        << "the importer detaches first, while its import still works";
    EXPECT_EQ(GetModuleHandleA("TSTMOD.DLL"), nullptr);

    // Two ways for an import to fail: the library it names cannot be found, or the library is
    // there but lacks the procedure.
    struct Case {
        const char* file;
        DWORD error;
    } failing[] = {{"C:\\TESTS\\TSTMISS.DLL", ERROR_MOD_NOT_FOUND}, {"C:\\TESTS\\TSTPROC.DLL", ERROR_PROC_NOT_FOUND}};
    for (const Case& c : failing) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(LoadLibraryA(c.file), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        // A failed load must leave nothing behind, neither the module itself nor an import already
        // loaded for it.
        EXPECT_EQ(GetModuleHandleA(c.file), nullptr);
        EXPECT_EQ(GetModuleHandleA("TSTMOD.DLL"), nullptr) << "the imports it did load are freed";
    }
}

TEST_F(Modules, FailedLoads) {
    machine_.Install("TSTFAIL.DLL", "TESTS");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load is tried.
    std::ofstream(machine_.dir() + "/C/TESTS/JUNK.DLL") << "not a module";
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {"C:\\TESTS\\TSTFAIL.DLL", ERROR_DLL_INIT_FAILED},
        {"C:\\TESTS\\JUNK.DLL", ERROR_BAD_EXE_FORMAT},
        {"C:\\TESTS\\NONE.DLL", ERROR_MOD_NOT_FOUND},
        {"NONE", ERROR_MOD_NOT_FOUND},
        {"", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadLibraryA(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(GetModuleHandleA("TSTFAIL.DLL"), nullptr) << "a refused attach unloads";
}

TEST_F(Modules, GetModuleFileNameGivesTheWindowsPathWithTheRealCallsSizeRules) {
    HMODULE module = LoadLibraryA("c:\\tests\\tstmod");
    ASSERT_NE(module, nullptr);
    char path[MAX_PATH];
    // The length leaves out the null: "C:\TESTS\TSTMOD.DLL" has 19 characters. The module was
    // loaded in lower case and without its extension.
    EXPECT_EQ(GetModuleFileNameA(module, path, sizeof path), 19u);
    EXPECT_STREQ(path, "C:\\TESTS\\TSTMOD.DLL") << "the file's own spelling";
    char small[6];
    // Filled so that a write past the size given to the call would show in the last byte.
    std::memset(small, 'x', sizeof small);
    SetLastError(0);
    // A size of 5 leaves room for four characters and the null. The return value equals the size,
    // which is how a caller tells a cut path from a whole one.
    EXPECT_EQ(GetModuleFileNameA(module, small, 5), 5u) << "truncated: the buffer's size";
    EXPECT_STREQ(small, "C:\\T");
    EXPECT_EQ(small[5], 'x');
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetModuleFileNameA(module, small, 0), 0u);
    // With size 0 nothing is written, not even a null, so the text of the call before is still
    // there.
    EXPECT_EQ(small[0], 'C');
    FreeLibrary(module);
    EXPECT_EQ(GetModuleFileNameA(module, path, sizeof path), 0u) << "no longer loaded";

    // Exit code 0 means the host found itself by name as well as by a null name, and could call
    // its own export by looking it up.
    EXPECT_EQ(machine_.RunHost("self"), 0u);
    EXPECT_EQ(machine_.Result(), "C:\\APP\\MODHOST.EXE");
}

// The system's modules on each Windows version.
TEST(SystemModules, ExportsFollowTheWindowsVersion) {
    struct Case {
        const char* personality;
        const char* system_folder;
        bool toolhelp;
    } cases[] = {
        {"windows98", "C:\\WINDOWS\\SYSTEM", true},
        {"nt4", "C:\\WINNT\\SYSTEM32", false},
        {"windows2000", "C:\\WINNT\\SYSTEM32", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.personality);
        // The machine ends with its round, so each version's folders and exports are seen on their
        // own.
        testing_machine::TestMachine machine{{.personality = c.personality}};
        HMODULE kernel = GetModuleHandleA("kernel32");
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(LoadLibraryA("KERNEL32.DLL"), kernel);
        EXPECT_EQ(LoadLibraryA((std::string(c.system_folder) + "\\kernel32.dll").c_str()), kernel);
        EXPECT_NE(GetModuleHandleA("USER32.DLL"), kernel);
        // Freeing a system module reports success but does not unload it, so callers may pair
        // loads and frees as with any other library.
        EXPECT_TRUE(FreeLibrary(kernel));
        EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), kernel) << "never unloaded";
        // A looked-up call has the same address as the one linked into this program, so both ways
        // reach the same code.
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "CreateEventA")), reinterpret_cast<void*>(&CreateEventA));
        // Of the three versions only nt4 lacks the process snapshot calls.
        EXPECT_EQ(GetProcAddress(kernel, "Process32First") != nullptr, c.toolhelp);
        EXPECT_EQ(GetProcAddress(kernel, "CreateToolhelp32Snapshot") != nullptr, c.toolhelp);
        EXPECT_EQ(GetProcAddress(kernel, "NoSuchCall"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        HMODULE version = LoadLibraryA("version.dll");
        ASSERT_NE(version, nullptr);
        EXPECT_NE(GetProcAddress(version, "VerQueryValueA"), nullptr);
        char path[MAX_PATH];
        GetModuleFileNameA(kernel, path, sizeof path);
        EXPECT_EQ(std::string(path), std::string(c.system_folder) + "\\KERNEL32.DLL");
    }
}

TEST(SystemModules, TheTableKeepsWindows9xCallsOutOfWindowsNt) {
    using win32::Personality;
    int kernel = win32::SystemModuleIndex("KERNEL32.DLL");
    int user = win32::SystemModuleIndex("USER32.DLL");
    // An unknown module gives -1, so the lookups below need a valid index first.
    ASSERT_GE(kernel, 0);
    for (const char* name : {"OpenVxDHandle", "RegisterServiceProcess"}) {
        SCOPED_TRACE(name);
        // The personality is given as NT or not, then the major version: the two names exist for
        // {false, 4} and for neither NT version.
        EXPECT_TRUE(win32::SystemExportExists(kernel, name, Personality{false, 4}));
        EXPECT_FALSE(win32::SystemExportExists(kernel, name, Personality{true, 4}));
        EXPECT_FALSE(win32::SystemExportExists(kernel, name, Personality{true, 5}));
        EXPECT_FALSE(win32::SystemExportExists(user, name, Personality{false, 4})) << "kernel32's only";
    }
    // Not every difference is between 9x and NT: this call is missing in NT 4 and present in
    // version 5.
    EXPECT_FALSE(win32::SystemExportExists(kernel, "Process32Next", Personality{true, 4}));
    EXPECT_TRUE(win32::SystemExportExists(kernel, "Process32Next", Personality{true, 5}));
    EXPECT_EQ(win32::SystemModuleIndex("KAVRIM.DLL"), -1);
}

}  // namespace
