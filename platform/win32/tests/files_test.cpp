// Files on the machine's C: drive, searches, the machine's drives and
// folders, and the environment, as the real platform answers them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

class Files : public ::testing::Test {
protected:
    // Writes straight to the host's disk, so a test can set the stage without the calls it is
    // about to check. Missing parent folders are made first, because an ofstream does not create
    // them.
    void Put(const std::string& relative, const std::string& text) {
        std::filesystem::path path = machine.dir() + "/C/" + relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // text is on the disk before the next call looks at it.
        std::ofstream(path) << text;
    }
    // Asks the host's file system, where case counts on Linux, so this can tell Data.txt from
    // data.TXT although the platform's own lookups cannot.
    bool Exists(const std::string& relative) { return std::filesystem::exists(machine.dir() + "/C/" + relative); }

    TestMachine machine;
};

// Runs each disposition against a missing and an existing file. The file is put as Data.txt but
// opened as data.TXT, so every row also checks that names match without case.
TEST_F(Files, CreateDispositionsAnswerAsThePlatform) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opened;
        DWORD error;      // the last error after the call
        bool truncated;   // an existing file left empty
    } cases[] = {
        {CREATE_NEW, false, true, 0, false},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, false},
        {CREATE_ALWAYS, false, true, 0, false},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
        {OPEN_EXISTING, true, true, 0, false},
        {OPEN_ALWAYS, false, true, 0, false},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, false},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
        {TRUNCATE_EXISTING, true, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " missing"));
        // Both spellings go, as an earlier row may have left either: a row that creates the file
        // makes data.TXT, one that starts with it puts Data.txt.
        for (const char* name : {"Data.txt", "data.TXT"}) std::filesystem::remove(machine.dir() + "/C/" + name);
        if (c.exists) Put("Data.txt", "12345");
        // A marker that no row expects. Rows with error 0 thus prove that a successful open clears
        // the last error instead of leaving it alone.
        SetLastError(12345);
        HANDLE file = CreateFileA("c:\\data.TXT", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opened);
        if (file == INVALID_HANDLE_VALUE) continue;
        // Starts at a wrong value so that the zero checked below must have been written by
        // GetFileSize.
        DWORD high = 7;
        // Five bytes remain where "12345" was opened and kept, as with OPEN_ALWAYS on an existing
        // file. A new or truncated file has none.
        EXPECT_EQ(GetFileSize(file, &high), c.exists && !c.truncated ? 5u : 0u);
        EXPECT_EQ(high, 0u);
        EXPECT_TRUE(CloseHandle(file));
        // Names match without case; a file keeps the case it was made with.
        EXPECT_TRUE(Exists(c.exists ? "Data.txt" : "data.TXT"));
    }
    // Bad arguments, a missing folder, a folder, another drive, a device.
    struct Bad {
        const char* name;
        DWORD disposition;
        DWORD error;
    } bad[] = {
        {"C:\\Data.txt", 0, ERROR_INVALID_PARAMETER},
        {"C:\\NoFolder\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"C:\\", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"D:\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"\\\\.\\QUILBRAX", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    // Data.txt is still there from the last row above, so the first row fails for its disposition
    // 0 and not for a missing file.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(CreateFileA(b.name, GENERIC_READ, 0, nullptr, b.disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), b.error);
    }
}

// One handle on a ten-byte file runs through most of this test, and each step starts from the
// pointer the step before left. Adding or moving a read, write or seek changes the results
// expected after it.
TEST_F(Files, ReadWriteAndTheFilePointer) {
    HANDLE file = CreateFileA("C:\\log.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &done, nullptr));
    EXPECT_EQ(done, 10u);
    char buffer[16] = {};
    // At the end of the file a read succeeds with nothing.
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 0u);

    struct Seek {
        LONG distance;
        DWORD method;
        DWORD result;
        DWORD error;
    } seeks[] = {
        {2, FILE_BEGIN, 2, 0},       {3, FILE_CURRENT, 5, 0}, {-1, FILE_END, 9, 0},
        {-20, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
        {0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
    };
    // From position 10 after the write the rows lead to 2, then 2 + 3 = 5, then 10 - 1 = 9. From
    // there -20 would give -11, which is refused, and 7 is none of the three methods.
    for (const auto& s : seeks) {
        SCOPED_TRACE("seek " + std::to_string(s.distance) + " from " + std::to_string(s.method));
        // Successful rows expect 0, so the call has to clear this 1. Callers depend on that, since
        // INVALID_SET_FILE_POINTER may also be the low half of a valid position.
        SetLastError(1);
        EXPECT_EQ(SetFilePointer(file, s.distance, nullptr, s.method), s.result);
        EXPECT_EQ(GetLastError(), s.error);
    }
    // A failed seek leaves the pointer where it was.
    EXPECT_TRUE(ReadFile(file, buffer, 4, &done, nullptr));
    // The pointer is still at 9 of 10 bytes, so of the four bytes asked for only one arrives. The
    // string is built with `done` because the buffer is not ended by a zero.
    EXPECT_EQ(std::string(buffer, done), "9");

    // The high part: past 4 GB and back, without writing anything there.
    LONG high = 1;
    // The high part counts units of 4 GB, so this is 4 GB + 16. The call returns the low half, 16,
    // and writes the high half back through the pointer.
    EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    high = -2;  // back by 4 GB and 13: 0xFFFFFFFE'FFFFFFF3
    // The two halves form one signed 64-bit distance: 4 GB + 16 less 4 GB + 13 is 3. Treating the
    // low -13 by itself would end at 4 GB + 3.
    EXPECT_EQ(SetFilePointer(file, -13, &high, FILE_CURRENT), 3u);
    EXPECT_EQ(high, 0);
    EXPECT_TRUE(ReadFile(file, buffer, 3, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "345");

    FILETIME created{}, accessed{}, written{}, now{};
    ASSERT_TRUE(GetFileTime(file, &created, &accessed, &written));
    // Each of the three times is optional, so asking for none still succeeds.
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, nullptr));
    GetSystemTimeAsFileTime(&now);
    // Joins the two 32-bit halves into one count of 100-nanosecond steps, so that times can be
    // compared and added to. One second is 10000000 steps.
    auto as64 = [](FILETIME t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // The write time may lie up to one second after the clock's reading and, in the next check, up
    // to 600 seconds before it. This leaves room for differing clock steps and a slow run.
    EXPECT_LE(as64(written), as64(now) + 10000000ull);
    EXPECT_GE(as64(written) + 600 * 10000000ull, as64(now));
    CloseHandle(file);

    // A closed handle is gone; the rights asked for hold.
    EXPECT_FALSE(ReadFile(file, buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(file));
    // Opened for reading alone: the write below must fail by the rights of this handle, whatever
    // the file itself allows.
    HANDLE reader = CreateFileA("C:\\log.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Without an OVERLAPPED the byte count is required, so a null there fails as a bad parameter.
    EXPECT_FALSE(ReadFile(reader, buffer, 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(reader);

    // Both handles are closed by now; on Windows an open one that does not share deletion would
    // make this fail. The same name is then deleted again to tell a missing file from a missing
    // folder.
    EXPECT_TRUE(DeleteFileA("c:\\LOG.BIN"));
    EXPECT_FALSE(DeleteFileA("C:\\log.bin"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA("C:\\Nowhere\\log.bin"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, FindMatchesWildcardsWithoutCase) {
    // inner.txt brings the SYSTEM folder into being and must itself stay out of the results, since
    // a search covers one folder and does not descend.
    for (const char* name : {"WINDOWS/Alpha.txt", "WINDOWS/beta.TXT", "WINDOWS/gamma.log", "WINDOWS/a1.txt",
                             "WINDOWS/noext", "WINDOWS/SYSTEM/inner.txt"})
        Put(name, "abc");
    // The names are compared in order, by byte value: capitals come before small letters, so
    // SYSTEM stands before a1.txt. The pattern *.* also finds names without a dot, such as noext,
    // and the root lists no "." or "..".
    struct Case {
        const char* pattern;
        std::vector<std::string> names;  // empty: none found
        DWORD error;
    } cases[] = {
        {"C:\\WINDOWS\\*.txt", {"Alpha.txt", "a1.txt", "beta.TXT"}, 0},
        {"c:\\windows\\?1.*", {"a1.txt"}, 0},
        {"C:\\WINDOWS\\ALPHA.TXT", {"Alpha.txt"}, 0},
        {"C:\\WINDOWS\\*.*", {".", "..", "Alpha.txt", "SYSTEM", "a1.txt", "beta.TXT", "gamma.log", "noext"}, 0},
        {"C:\\*", {"WINDOWS"}, 0},
        {"C:\\WINDOWS\\*.none", {}, ERROR_FILE_NOT_FOUND},
        {"C:\\Missing\\*", {}, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(c.pattern, &data);
        // An empty list stands for a failed search. The error tells a folder without a match from
        // a folder that does not exist.
        if (c.names.empty()) {
            EXPECT_EQ(find, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        std::vector<std::string> names;
        // FindFirstFileA has already filled `data` with the first match, so it is taken before
        // FindNextFileA is asked for another.
        do {
            names.push_back(data.cFileName);
            if (names.back() == "SYSTEM" || names.back() == "WINDOWS") {
                EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
            }
            if (names.back() == "Alpha.txt") {
                EXPECT_EQ(data.nFileSizeLow, 3u);
            }
        } while (FindNextFileA(find, &data));
        // Read straight after the loop, before another call can change it: this error marks the
        // normal end of a search rather than a failure on the way.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(FindClose(find));
        // The first close ended the search, so the same handle is refused the second time.
        EXPECT_FALSE(FindClose(find));
    }
}

TEST_F(Files, TheMachinesDrivesAndDiskSpace) {
    // Bit 0 stands for A:, bit 1 for B: and so on, which makes 1 + 4 + 8 = 13 for A:, C: and D:.
    EXPECT_EQ(GetLogicalDrives(), 1u << 0 | 1u << 2 | 1u << 3) << "the diskette drive, the disk and the CD-ROM";
    DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &sectors, &bytes, &free_clusters, &clusters));
    EXPECT_EQ(bytes, 512u);
    EXPECT_EQ(sectors, 8u);
    // Widened to 64 bits before multiplying, as 9590 MB is 10055843840 bytes and overflows 32
    // bits. With clusters of 8 * 512 = 4096 bytes that makes 2455040 clusters.
    EXPECT_EQ(std::uint64_t{clusters} * sectors * bytes, 9590ull << 20) << "C:'s described size, not the host's disk";
    EXPECT_LE(free_clusters, clusters);
    // Cleared so that the next check cannot pass on the count left by the call before.
    clusters = 0;
    EXPECT_TRUE(GetDiskFreeSpaceA(nullptr, &sectors, &bytes, &free_clusters, &clusters));
    EXPECT_EQ(std::uint64_t{clusters} * sectors * bytes, 9590ull << 20) << "the current drive is C:";
    EXPECT_LE(free_clusters, clusters);
    EXPECT_FALSE(GetDiskFreeSpaceA("Q:\\", &sectors, &bytes, &free_clusters, &clusters));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // SetErrorMode returns the mode it replaces, here 0. The flag has to be set before D: is
    // asked, or the call would put up a box and wait for an answer that nobody gives in this test.
    EXPECT_EQ(SetErrorMode(SEM_FAILCRITICALERRORS), 0u);
    EXPECT_FALSE(GetDiskFreeSpaceA("D:\\", &sectors, &bytes, &free_clusters, &clusters)) << "no disc in the CD-ROM";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(SetErrorMode(0), static_cast<UINT>(SEM_FAILCRITICALERRORS));
}

// Thread procedure that stores 0 or the error of the D: query in the DWORD behind `result`, which
// must outlive the thread. The last error belongs to each thread, so it is read here and not by
// the waiting test.
DWORD WINAPI AskCdRomSpace(LPVOID result) {
    DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    BOOL ok = GetDiskFreeSpaceA("D:\\", &sectors, &bytes, &free_clusters, &clusters);
    *static_cast<DWORD*>(result) = ok ? 0 : GetLastError();
    return 0;
}

// The box the calling thread waits on, once it shows.
HWND NoDiskBox() {
    // Looks up to 1000 times with 10 ms between, about ten seconds, because the box is put up by
    // another thread. Null means that it never showed.
    for (int i = 0; i < 1000; ++i) {
        if (HWND box = FindWindowA(nullptr, "Windows - No Disk")) return box;
        Sleep(10);
    }
    return nullptr;
}

// Without SEM_FAILCRITICALERRORS in the process's error mode, a drive
// without a medium asks the user first: Retry asks the drive again (and,
// still empty, the box comes back), Cancel fails the call as not ready.
// Short names: an 8.3 name stays as it is on the disk, a long one becomes
// STEM~N.EXT, numbered among the long names that share its stem.
TEST_F(Files, ShortPathNamesOfLongAndShortNames) {
    // Program Files is made first yet expected as PROGRA~2, with Program Data as PROGRA~1, so the
    // numbers do not follow the order of creation. Both names share the stem PROGRA once the space
    // is dropped.
    Put("Program Files/HwAgent/kavrim.dll", "x");
    Put("Program Data/x.txt", "x");
    Put("Program Files/HwAgent/Release Notes.text", "x");
    Put("My.Archive.tar.gz", "x");
    struct Case {
        // Parts are converted one by one. "Release Notes.text" loses its space, keeps six letters
        // and three of its extension: RELEAS~1.TEX. HwAgent fits 8.3 and comes back in the disk's
        // case even when asked for as hwagent. The drive letter, a trailing backslash and ".."
        // stay as given.
        const char* long_name;
        const char* short_name;  // null: fails with `error`
        DWORD error;
    } cases[] = {
        {"C:\\Program Files\\HwAgent\\kavrim.dll", "C:\\PROGRA~2\\HwAgent\\kavrim.dll", 0},
        {"c:\\program data", "c:\\PROGRA~1", 0},
        {"C:\\PROGRAM FILES\\hwagent\\", "C:\\PROGRA~2\\HwAgent\\", 0},
        {"\\Program Files\\HwAgent\\Release Notes.text", "\\PROGRA~2\\HwAgent\\RELEAS~1.TEX", 0},
        {"C:\\My.Archive.tar.gz", "C:\\MYARCH~1.GZ", 0},
        {"C:\\Program Files\\..\\Program Data", "C:\\PROGRA~2\\..\\PROGRA~1", 0},
        {"C:\\Program Files\\none.dll", nullptr, ERROR_FILE_NOT_FOUND},
        {"C:\\Nowhere\\none.dll", nullptr, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.long_name);
        char buffer[MAX_PATH] = {};
        SetLastError(0);
        DWORD n = GetShortPathNameA(c.long_name, buffer, sizeof buffer);
        if (c.short_name == nullptr) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        EXPECT_STREQ(buffer, c.short_name);
        EXPECT_EQ(n, std::strlen(c.short_name));
        // On success the length comes back without the closing zero, on too small a buffer the
        // size with it. For C:\PROGRA~1 that is 11 against 12, so a result not below the buffer's
        // size means failure.
        EXPECT_EQ(GetShortPathNameA(c.long_name, buffer, 4), std::strlen(c.short_name) + 1) << "the size needed";
    }
    // A short name names the file as its long one does.
    HANDLE file = CreateFileA("C:\\progra~2\\HWAGENT\\RELEAS~1.TEX", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    // Into the long name's own buffer.
    char path[MAX_PATH] = "C:\\Program Data";
    // Source and destination are the same array, so the call must be done with the long name
    // before it overwrites it. The result is 11 characters, shorter than the 15 it replaces.
    EXPECT_EQ(GetShortPathNameA(path, path, sizeof path), 11u);
    EXPECT_STREQ(path, "C:\\PROGRA~1");
    SetLastError(0);
    EXPECT_EQ(GetShortPathNameA(nullptr, path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The query blocks until its box is answered, so it runs on a second thread while this one plays
// the user: Retry first, then Cancel. The second half repeats the query with the flag set and
// expects no box.
TEST(CriticalErrors, ADriveWithoutAMediumAsksUnlessTheErrorModeSaysNot) {
    TestMachine machine{{.virtual_clock = true}};
    ASSERT_EQ(SetErrorMode(0), 0u);
    // Neither success, which is 0, nor the expected error, so a thread that never stored its
    // result is noticed.
    DWORD result = 1;
    HANDLE caller = CreateThread(nullptr, 0, AskCdRomSpace, &result, 0, nullptr);
    ASSERT_NE(caller, nullptr);
    HWND box = NoDiskBox();
    ASSERT_NE(box, nullptr);
    char text[256] = {};
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    EXPECT_STREQ(text, "There is no disk in the drive. Please insert a disk into drive D:.");
    EXPECT_NE(GetDlgItem(box, IDRETRY), nullptr);
    // Sends the box the message that a click on its Retry button would cause.
    SendMessageA(box, WM_COMMAND, MAKEWPARAM(IDRETRY, BN_CLICKED), 0);
    // The old box must be gone before the next search. Otherwise NoDiskBox could find it again and
    // the Cancel would go to the box already answered.
    for (int i = 0; i < 1000 && IsWindow(box); ++i) Sleep(10);
    HWND again = NoDiskBox();
    ASSERT_NE(again, nullptr) << "asked again";
    SendMessageA(again, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    // The thread writes `result`, so it is read only after the thread has ended.
    EXPECT_EQ(WaitForSingleObject(caller, 60000), WAIT_OBJECT_0);
    CloseHandle(caller);
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_NOT_READY));

    SetErrorMode(SEM_FAILCRITICALERRORS);
    result = 1;
    // Called on this thread, which works because with the flag set the query returns at once
    // instead of waiting for an answer.
    AskCdRomSpace(&result);
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(FindWindowA(nullptr, "Windows - No Disk"), nullptr) << "no box";
    // The mode belongs to the whole process, so it is put back for tests that run later.
    SetErrorMode(0);
}

TEST(FilesByPlatform, FoldersDosDevicesAndTheStandardEnvironment) {
    // A null c_drive marks the two personalities without QueryDosDeviceA. The same field decides
    // whether SystemRoot is expected, and rows with null leave the loop before physical_drive is
    // read.
    struct Case {
        const char* personality;
        const char* windows;
        const char* system;
        const char* c_drive;  // QueryDosDeviceA("C:"); null: the call does not exist
        const char* path;
        const char* physical_drive;  // QueryDosDeviceA("PhysicalDrive0")
    } cases[] = {
        {"windows95", "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM", nullptr, "C:\\WINDOWS;C:\\WINDOWS\\COMMAND", nullptr},
        {"windows98", "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM", nullptr, "C:\\WINDOWS;C:\\WINDOWS\\COMMAND", nullptr},
        {"nt4", "C:\\WINNT", "C:\\WINNT\\SYSTEM32", "\\Device\\Harddisk0\\Partition1", "C:\\WINNT\\SYSTEM32;C:\\WINNT",
         "\\Device\\Harddisk0\\Partition0"},
        {"windows2000", "C:\\WINNT", "C:\\WINNT\\SYSTEM32", "\\Device\\HarddiskVolume1", "C:\\WINNT\\SYSTEM32;C:\\WINNT",
         "\\Device\\Harddisk0\\DR0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        // A process joins with the machine's variables unless it has them.
        unsetenv("windir");
        // These changes come before the machine is made and are repeated for every row, because a
        // windir or SystemRoot already present would win over the one the personality brings.
        unsetenv("SystemRoot");
        setenv("PATH", "/usr/bin:/bin", 1);  // a Linux PATH is no PATH of the machine
        // A variable the process already has is kept: the seven characters of C:\MINE are read
        // back below, while the Linux PATH is replaced.
        setenv("TEMP", "C:\\MINE", 1);
        TestMachine machine{{.personality = c.personality}};
        char buffer[64];
        EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), std::strlen(c.windows));
        EXPECT_STREQ(buffer, c.windows);
        EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), std::strlen(c.system));
        EXPECT_STREQ(buffer, c.system);
        EXPECT_EQ(GetSystemDirectoryA(buffer, 3), std::strlen(c.system) + 1) << "too small: the size needed";

        EXPECT_EQ(GetEnvironmentVariableA("WINDIR", buffer, sizeof buffer), std::strlen(c.windows));
        EXPECT_STREQ(buffer, c.windows);
        // Compares two truths: the variable is there exactly in the rows that have a device name
        // for C:.
        EXPECT_EQ(GetEnvironmentVariableA("SystemRoot", buffer, sizeof buffer) != 0, c.c_drive != nullptr);
        EXPECT_EQ(GetEnvironmentVariableA("path", buffer, sizeof buffer), std::strlen(c.path));
        EXPECT_STREQ(buffer, c.path);
        EXPECT_EQ(GetEnvironmentVariableA("TEMP", buffer, sizeof buffer), 7u);
        EXPECT_STREQ(buffer, "C:\\MINE");

        DWORD n = QueryDosDeviceA("C:", buffer, sizeof buffer);
        if (c.c_drive == nullptr) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
            continue;
        }
        // The answer is a list even for one name, so it ends in two zeros. \Device\HarddiskVolume1
        // has 23 characters and gives 25.
        EXPECT_EQ(n, std::strlen(c.c_drive) + 2) << "the target, its zero and the list's";
        EXPECT_STREQ(buffer, c.c_drive);
        // The diskette drive, the disk's partition, the CD-ROM and the raw
        // disk (the CD-ROM is no PhysicalDriveN), then the ports by the
        // device maps.
        const std::string names("A:\0C:\0D:\0PhysicalDrive0\0COM1\0COM2\0LPT1\0\0", 40);
        // The list holds zeros, so its length is given by hand: 3 * 3 for the drives, 15 for
        // PhysicalDrive0, 3 * 5 for the ports and 1 to end the list make 40. A new device changes
        // that number, and `buffer` holds no more than 64.
        EXPECT_EQ(QueryDosDeviceA(nullptr, buffer, sizeof buffer), names.size());
        EXPECT_EQ(std::string(buffer, names.size()), names);
        for (auto [name, target] : {std::pair{"A:", "\\Device\\Floppy0"}, {"D:", "\\Device\\CdRom0"},
                                    {"PhysicalDrive0", c.physical_drive}, {"COM2", "\\Device\\Serial1"},
                                    {"lpt1", "\\Device\\Parallel0"}}) {
            EXPECT_NE(QueryDosDeviceA(name, buffer, sizeof buffer), 0u) << name;
            EXPECT_STREQ(buffer, target);
        }
        EXPECT_EQ(QueryDosDeviceA("PhysicalDrive1", buffer, sizeof buffer), 0u);
        // Too small a buffer gives 0 and an error here, unlike GetSystemDirectoryA above, which
        // returns the size needed.
        EXPECT_EQ(QueryDosDeviceA("C:", buffer, 5), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(QueryDosDeviceA("PhysicalDrive9", buffer, sizeof buffer), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(Files, EnvironmentVariablesAndTheirExpansion) {
    char buffer[64];
    EXPECT_EQ(GetEnvironmentVariableA("VARNEL_HOME", buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    // Set in one case and read in another: names of variables match without case, here and in the
    // expansions below.
    ASSERT_TRUE(SetEnvironmentVariableA("Varnel_Home", "C:\\VARNEL"));
    EXPECT_EQ(GetEnvironmentVariableA("VARNEL_HOME", buffer, sizeof buffer), 9u);
    EXPECT_STREQ(buffer, "C:\\VARNEL");
    EXPECT_EQ(GetEnvironmentVariableA("VARNEL_HOME", buffer, 9), 10u) << "too small: the size with the zero";
    // No buffer at all is the way to ask for the size: nine characters and the zero.
    EXPECT_EQ(GetEnvironmentVariableA("VARNEL_HOME", nullptr, 0), 10u);

    // A name that is not set stays in the text with its percent signs, and a percent sign without
    // a partner is plain text.
    struct Case {
        const char* source;
        const char* expanded;
    } cases[] = {
        {"%VARNEL_HOME%\\bin", "C:\\VARNEL\\bin"},
        {"%varnel_home%%VARNEL_HOME%", "C:\\VARNELC:\\VARNEL"},
        {"%NO_SUCH_NAME%\\x", "%NO_SUCH_NAME%\\x"},
        {"100% sure", "100% sure"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::memset(buffer, 'z', sizeof buffer);
        // Counts the closing zero, so even the empty string needs 1.
        DWORD needed = std::strlen(c.expanded) + 1;
        EXPECT_EQ(ExpandEnvironmentStringsA(c.source, buffer, sizeof buffer), needed);
        EXPECT_STREQ(buffer, c.expanded);
        // Too small a buffer: the size needed, and nothing written past it.
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(ExpandEnvironmentStringsA(c.source, buffer, needed - 1), needed);
        // This is the first byte beyond the size passed in. For "plain" 6 are needed and 5
        // offered, so buffer[5] must still hold its 'z'.
        EXPECT_EQ(buffer[needed - 1], 'z');
    }
    // A null value removes the variable, which the next read confirms under the other spelling.
    ASSERT_TRUE(SetEnvironmentVariableA("VARNEL_HOME", nullptr));
    EXPECT_EQ(GetEnvironmentVariableA("Varnel_Home", buffer, sizeof buffer), 0u);
    // An equals sign divides name from value in the environment, so a name that contains one is
    // refused.
    EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
}

}  // namespace
