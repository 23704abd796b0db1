// Threads and processes: exit codes, suspension, termination, affinity, the
// process snapshot and the version of the machine.
#include <gtest/gtest.h>
#include <tlhelp32.h>
#include <windows.h>

#include <string>

#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// The value a thread routine returns becomes the thread's exit code.
DWORD WINAPI ReturnSeven(LPVOID) { return 7; }

// This one sits in a wait that never ends, so termination is the only way out of it.
DWORD WINAPI SleepForever(LPVOID) {
    Sleep(INFINITE);
    return 0;
}

// The volatile store is a side effect the compiler must keep, so the loop really runs. It makes no
// calls, which makes it the case of a thread that has to be stopped in the midst of its own code.
// The flag must outlive the thread.
DWORD WINAPI SpinForever(LPVOID flag) {
    while (true) *static_cast<volatile int*>(flag) = 1;
}

TEST(Threads, ExitCodesSuspensionAndTermination) {
    TestMachine machine;
    // A suspended thread does not run until resumed; 259 while it has not ended.
    HANDLE thread = CreateThread(nullptr, 1024, ReturnSeven, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    // Running, the routine would return at once, so a timeout after 200 ms shows that it has not
    // started.
    EXPECT_EQ(WaitForSingleObject(thread, 200), WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // ResumeThread answers the suspend count from before the call: it was 1, is now 0, and the
    // thread runs.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);

    // TerminateThread ends a waiting thread and a running one with the code given.
    static int spinning = 0;
    struct Case {
        const char* what;
        LPTHREAD_START_ROUTINE routine;
        DWORD exit_code;
    } cases[] = {{"waiting", SleepForever, 2}, {"running", SpinForever, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is static, so its address stays valid whatever the thread does; SleepForever
        // ignores it.
        HANDLE t = CreateThread(nullptr, 0, c.routine, &spinning, 0, nullptr);
        // The pause gives the thread time to reach its wait or its loop, so that termination meets
        // it in the state the case names.
        Sleep(100);
        EXPECT_TRUE(TerminateThread(t, c.exit_code));
        // TerminateThread may return before the thread is gone, so the wait comes before the exit
        // code is read.
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, c.exit_code);
        CloseHandle(t);
    }
}

TEST(Threads, AffinityStaysWithinTheMachinesProcessors) {
    Options options;
    options.processors = 2;
    TestMachine machine(options);
    DWORD_PTR process_mask = 0, system_mask = 0;
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    // Two processors are bits 0 and 1 of the mask, 1 + 2 = 3.
    EXPECT_EQ(process_mask, 3u);
    EXPECT_EQ(system_mask, 3u);
    // Success returns the mask from before the call, so these calls form a chain: 3 gives way to
    // 2, then 2 to 1. Their order matters.
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 2), 3u);
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 1), 2u);
    // Mask 4 names a third processor, which this machine lacks. Here 0 means failure, as no thread
    // has an empty mask.
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 4), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Processes, ExitCodesOfTheWaysAProcessEnds) {
    TestMachine machine;
    // A process can end by an explicit exit, by returning from its main routine or by finishing
    // its sleep; each way must deliver its code.
    struct Case {
        const char* arguments;
        DWORD exit_code;
    } cases[] = {{"exit 5", 5}, {"return 9", 9}, {"sleep 100", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        PROCESS_INFORMATION info = machine.StartHelper(c.arguments);
        ASSERT_NE(info.hProcess, nullptr);
        EXPECT_NE(info.dwProcessId, GetCurrentProcessId());
        EXPECT_EQ(TestMachine::Finish(info), c.exit_code);
    }
    // The long sleep keeps the helper alive until it is terminated, so both STILL_ACTIVE and the
    // code 42 can be seen.
    PROCESS_INFORMATION info = machine.StartHelper("sleep 100000");
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_TRUE(TerminateProcess(info.hProcess, 42));
    EXPECT_EQ(TestMachine::Finish(info), 42u);

    PROCESS_INFORMATION none{};
    STARTUPINFOA startup{sizeof startup};
    // CreateProcessA takes the command line as a writable char pointer, so it is an array and not
    // a literal. With no application name given, the program is the first word of this line.
    char missing[] = "NOSUCH.EXE";
    EXPECT_FALSE(CreateProcessA(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Gives the program name listed for a process id, or an empty string if it is not in the snapshot.
// The loop goes on after a match, so that the walk ends with ERROR_NO_MORE_FILES and that can be
// checked.
std::string SnapshotName(DWORD process_id) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    // Process32First refuses an entry whose size has not been set.
    entry.dwSize = sizeof entry;
    std::string found;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ProcessID == process_id) found = entry.szExeFile;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    // Closing comes after the last error is read, since a further call could change it.
    CloseHandle(snapshot);
    return found;
}

TEST(Processes, TheSnapshotNamesProgramsAsThePlatformDoes) {
    // The same helper is listed with its full path on 9x and by its file name alone on NT.
    struct Case {
        const char* personality;
        const char* name;
    } cases[] = {{"windows98", "C:\\TESTS\\HELPER.EXE"}, {"nt4", "HELPER.EXE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        Options options;
        options.personality = c.personality;
        TestMachine machine(options);
        PROCESS_INFORMATION info = machine.StartHelper("sleep 100000");
        EXPECT_EQ(SnapshotName(info.dwProcessId), c.name);
        // The helper is ended before the machine leaves scope at the end of this round.
        TerminateProcess(info.hProcess, 0);
        TestMachine::Finish(info);
    }
}

TEST(Version, EachPersonalityReportsItsVersion) {
    // On 9x the high word of the build number repeats the version: 0x040A0000 | 1998 is major 4,
    // minor 0x0A = 10, build 1998. On NT the field is the plain build number.
    struct Case {
        const char* personality;
        DWORD platform, major, minor, build;
    } cases[] = {
        {"windows95", VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x04000000 | 950},
        {"windows98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x040A0000 | 1998},
        {"nt4", VER_PLATFORM_WIN32_NT, 4, 0, 1381},
        {"windows2000", VER_PLATFORM_WIN32_NT, 5, 0, 2195},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        Options options;
        options.personality = c.personality;
        TestMachine machine(options);
        OSVERSIONINFOA info{};
        info.dwOSVersionInfoSize = sizeof info;
        ASSERT_TRUE(GetVersionExA(&info));
        EXPECT_EQ(info.dwPlatformId, c.platform);
        EXPECT_EQ(info.dwMajorVersion, c.major);
        EXPECT_EQ(info.dwMinorVersion, c.minor);
        EXPECT_EQ(info.dwBuildNumber, c.build);
        // The size tells the call which structure it has been given; 100 fits neither the plain
        // nor the extended form, so the call fails.
        info.dwOSVersionInfoSize = 100;
        EXPECT_FALSE(GetVersionExA(&info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

}  // namespace
