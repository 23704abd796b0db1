// Time from the machine clock: GetTickCount, the system time and the C
// library's time(). The machine has no time zone: local time is UTC.
#include <time.h>

#include "client.h"

namespace {

// Turns the machine clock into tick counts, FILETIMEs and Unix seconds, and converts between
// FILETIME and SYSTEMTIME. MachineTime100ns reads the system page and picks either its virtual
// clock or CLOCK_MONOTONIC less a base. GetTickCount scales that to milliseconds and adds an
// offset, while NowFiletime adds the boot time and feeds the system time calls. The calendar
// conversions touch no clock and count days from 1601. time() uses NowFiletime too, but falls back
// to the real clock while the process is not connected.
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 in FILETIME

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Machine time since the server started, in 100 ns units.
std::uint64_t MachineTime100ns(arena::SystemPage* page) {
    // The virtual clock counts milliseconds, so 5 ms become 50000 units; the monotonic branch
    // divides nanoseconds by 100 instead.
    if (page->virtual_clock) return arena::LoadVirtualMs(page) * 10000;
    return static_cast<std::uint64_t>(MonotonicNs() - page->monotonic_base_ns) / 100;
}

}  // namespace

std::uint64_t win32::MachineMs(arena::SystemPage* page) { return MachineTime100ns(page) / 10000; }

namespace {

std::uint64_t NowFiletime() {
    arena::SystemPage* page = win32::Page();
    return page->boot_filetime + MachineTime100ns(page);
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days from 1601-01-01 to the date.
std::int64_t DaysFrom1601(int year, int month, int day) {
    // The leap day formula works from a plain year difference because 1601 begins a 400-year
    // cycle. For 1605, y = 4 gives 1460 + 1 = 1461 days, the extra one being 29 February 1604.
    std::int64_t y = year - 1601;
    std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
    return days + day - 1;
}

}  // namespace

extern "C" {

DWORD WINAPI GetTickCount(void) {
    arena::SystemPage* page = win32::Page();
    // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
    return static_cast<DWORD>(MachineTime100ns(page) / 10000 + page->tick_offset_ms);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    std::uint64_t now = NowFiletime();
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(now);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) { GetSystemTime(lpSystemTime); }

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME lpFileTime) {
    // The order of the tests matters: the month is known to be 1 to 12 before DaysInMonth uses it
    // as an index. wDayOfWeek is ignored.
    if (st == nullptr || lpFileTime == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint64_t seconds = static_cast<std::uint64_t>(DaysFrom1601(st->wYear, st->wMonth, st->wDay)) * 86400 +
                            st->wHour * 3600u + st->wMinute * 60u + st->wSecond;
    std::uint64_t value = seconds * 10000000 + st->wMilliseconds * 10000ull;
    lpFileTime->dwLowDateTime = static_cast<DWORD>(value);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
    return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME st) {
    if (lpFileTime == nullptr || st == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint64_t value = (static_cast<std::uint64_t>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    // Refusing values with the top bit set also bounds the year loop below and keeps the year
    // within a WORD.
    if (value >= 0x8000000000000000ull) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint64_t ms_total = value / 10000;
    std::int64_t days = static_cast<std::int64_t>(ms_total / 86400000);
    std::uint64_t ms = ms_total % 86400000;
    // Sunday is 0, so day 0 gives (0 + 1) % 7 = 1, Monday.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    int year = 1601;
    // Whole years and then whole months are taken off until days is the zero-based day of the
    // month. Day 31 stays in 1601, loses January's 31 and becomes 0 in month 2, which is 1
    // February.
    for (;;) {
        int length = IsLeap(year) ? 366 : 365;
        if (days < length) break;
        days -= length;
        ++year;
    }
    int month = 1;
    while (days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month++);
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    st->wDay = static_cast<WORD>(days + 1);
    st->wHour = static_cast<WORD>(ms / 3600000);
    st->wMinute = static_cast<WORD>(ms / 60000 % 60);
    st->wSecond = static_cast<WORD>(ms / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(ms % 1000);
    return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
    if (lpLocalFileTime == nullptr || lpFileTime == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = *lpLocalFileTime;
    return TRUE;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    return LocalFileTimeToFileTime(lpFileTime, lpLocalFileTime);
}

// The C library's time() of every module in a process that uses the
// platform reads the machine clock once the process is on its machine.
WIN32_EXPORT time_t time(time_t* result) noexcept {
    time_t now;
    if (win32::ProcessConnected()) {
        now = static_cast<time_t>((NowFiletime() - kFiletimeUnixEpoch) / 10000000);
    } else {
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    if (result != nullptr) *result = now;
    return now;
}

}  // extern "C"
