// The machine clock: virtual time jumps to the next deadline when every
// thread waits; conversions between system time and file time.
#include <gtest/gtest.h>
#include <time.h>
#include <windows.h>

#include <chrono>

#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Checks that the virtual clock jumps forward while threads wait, and that calendar time and
// FILETIME convert both ways. In the first test a second thread sleeps two virtual minutes and
// then sets an event the test thread waits on, and the tick count, the C time and the real steady
// clock are compared. The other tests convert fixed pairs of values and read the date a fresh
// virtual machine starts on.
struct Shared {
    HANDLE event;
    DWORD seen_after_ms = 0;
};

// Ends 60 seconds before the waiter's limit of 180000 ms, so the waiter has to wake on the event
// at 120000 ms.
DWORD WINAPI SetAfter120s(LPVOID arg) {
    Sleep(120000);
    SetEvent(static_cast<Shared*>(arg)->event);
    return 0;
}

TEST(VirtualTime, AWaiterSeesTheEventWhenItIsSetNotAtItsTimeOut) {
    Options options;
    options.virtual_clock = true;
    TestMachine machine(options);
    auto real_start = std::chrono::steady_clock::now();
    Shared shared{CreateEventA(nullptr, TRUE, FALSE, "IDENT_TIMER_CPU_THERMAL")};
    DWORD start = GetTickCount();
    time_t start_seconds = time(nullptr);
    HANDLE setter = CreateThread(nullptr, 0, SetAfter120s, &shared, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(shared.event, 180000), WAIT_OBJECT_0);
    EXPECT_EQ(GetTickCount() - start, 120000u);
    EXPECT_EQ(time(nullptr) - start_seconds, 120);
    // Nothing else is due: a timed wait runs out at once, to the millisecond.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(never, 60000), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount() - start, 180000u);
    // The setter works on `shared`, which lives on this stack, so it has to end before the test
    // returns.
    WaitForSingleObject(setter, INFINITE);
    // Three virtual minutes within five real seconds are possible only when the clock jumps.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
    CloseHandle(setter);
    CloseHandle(never);
    CloseHandle(shared.event);
}

TEST(Time, SystemTimeAndFileTimeConvertBothWays) {
    // SYSTEMTIME's third field is the day of the week: {1999, 6, 1, 14, 8} is Monday, 14 June
    // 1999, 08:00. A FILETIME counts steps of 100 ns from the start of 1601, hence 0 for the first
    // row.
    struct Case {
        SYSTEMTIME st;
        ULONGLONG filetime;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 2, 2, 29, 23, 59, 59, 999}, 125963423999990000ull},
        {{1999, 6, 1, 14, 8, 0, 0, 0}, 125738208000000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filetime);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.filetime);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    }
    SYSTEMTIME bad{1999, 2, 0, 29, 0, 0, 0, 0};  // 1999 is no leap year
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Time, AVirtualMachineStartsOnItsOwnDate) {
    Options options;
    options.virtual_clock = true;
    TestMachine machine(options);
    SYSTEMTIME now;
    GetSystemTime(&now);
    EXPECT_EQ(now.wYear, 1999);
    EXPECT_EQ(now.wMonth, 6);
    EXPECT_EQ(now.wDay, 14);
    EXPECT_EQ(now.wHour, 8);
}

}  // namespace
