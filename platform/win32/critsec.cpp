// Critical sections: uncontended entries stay in the process; a contended
// one waits on an auto-reset event of the machine, made on first contention,
// so that the machine (and its virtual clock) sees the thread as waiting.
#include <sys/syscall.h>
#include <unistd.h>

#include <windows.h>

#include <cstdint>

namespace {

HANDLE CurrentOwner() { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(::syscall(SYS_gettid))); }

HANDLE LockEvent(LPCRITICAL_SECTION cs) {
    HANDLE event = __atomic_load_n(&cs->LockSemaphore, __ATOMIC_ACQUIRE);
    if (event != nullptr) return event;
    HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE expected = nullptr;
    if (!__atomic_compare_exchange_n(&cs->LockSemaphore, &expected, made, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        CloseHandle(made);
        return expected;
    }
    return made;
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    *lpCriticalSection = CRITICAL_SECTION{};
    lpCriticalSection->LockCount = -1;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection->LockSemaphore != nullptr) CloseHandle(lpCriticalSection->LockSemaphore);
    *lpCriticalSection = CRITICAL_SECTION{};
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    HANDLE self = CurrentOwner();
    if (InterlockedIncrement(&cs->LockCount) != 0) {
        if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == self) {
            ++cs->RecursionCount;
            return;
        }
        WaitForSingleObject(LockEvent(cs), INFINITE);
    }
    __atomic_store_n(&cs->OwningThread, self, __ATOMIC_RELAXED);
    cs->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    HANDLE self = CurrentOwner();
    if (InterlockedCompareExchange(&cs->LockCount, 0, -1) == -1) {
        __atomic_store_n(&cs->OwningThread, self, __ATOMIC_RELAXED);
        cs->RecursionCount = 1;
        return TRUE;
    }
    if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == self) {
        InterlockedIncrement(&cs->LockCount);
        ++cs->RecursionCount;
        return TRUE;
    }
    return FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (--cs->RecursionCount != 0) {
        InterlockedDecrement(&cs->LockCount);
        return;
    }
    __atomic_store_n(&cs->OwningThread, static_cast<HANDLE>(nullptr), __ATOMIC_RELAXED);
    // Someone waits (or is about to): hand the section over.
    if (InterlockedDecrement(&cs->LockCount) >= 0) SetEvent(LockEvent(cs));
}

}  // extern "C"
