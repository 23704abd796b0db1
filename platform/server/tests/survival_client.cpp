// A client the survival tests start on a machine and kill: it waits on
// shared objects, loops on a driver, or does a seeded mix of everything a
// program does to the server, reporting its progress in a shared journal.
#include <unistd.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "quilbrax_protocol.h"
#include "survival_journal.h"

namespace {

void Signal(const char* name) {
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    SetEvent(event);
    CloseHandle(event);
}

// KIND NAME MS READY: opens the object, says so, waits on it.
int WaitOn(const std::string& kind, const char* name, DWORD ms, const char* ready) {
    HANDLE object = kind == "mutex" ? OpenMutexA(SYNCHRONIZE, FALSE, name)
                    : kind == "event" ? OpenEventA(SYNCHRONIZE, FALSE, name)
                                      : OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
    if (object == nullptr) return 10;
    Signal(ready);
    return static_cast<int>(WaitForSingleObject(object, ms));
}

bool ReadCmos(HANDLE device) {
    quilbrax::ByteRangeRequest range{0x10, 4};
    std::uint8_t bytes[4];
    DWORD returned = 0;
    return DeviceIoControl(device, quilbrax::IOCTL_QUILBRAX_READ_CMOS, &range, sizeof range, bytes, sizeof bytes,
                           &returned, nullptr) != FALSE;
}

DWORD WINAPI IoctlLoop(LPVOID device) {
    for (;;) ReadCmos(device);
}

// THREADS READY: threads that call the driver for ever.
int IoctlForever(int threads, const char* ready) {
    HANDLE device = CreateFileA(quilbrax::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (device == INVALID_HANDLE_VALUE) return 10;
    if (!ReadCmos(device)) return 11;
    for (int i = 1; i < threads; ++i) CreateThread(nullptr, 0, IoctlLoop, device, 0, nullptr);
    Signal(ready);
    IoctlLoop(device);
    return 0;
}

// ---- the stress mix -----------------------------------------------------------

using survival::Journal;
using survival::Slot;

LRESULT CALLBACK StressProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == survival::kStressMessage) return static_cast<LRESULT>(wparam + 1);
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

class Stress {
public:
    Stress(std::uint32_t seed, std::uint32_t slot) : random_(seed), index_(slot) {}

    int Run() {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, survival::kJournalName);
        journal_ = static_cast<Journal*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (journal_ == nullptr || index_ >= survival::kSlots) return 20;
        slot_ = &journal_->slots[index_];
        for (int i = 0; i < survival::kMutexes; ++i)
            mutexes_[i] = CreateMutexA(nullptr, FALSE, survival::ObjectName("mutex", i).c_str());
        for (int i = 0; i < survival::kEvents; ++i)
            events_[i] = CreateEventA(nullptr, FALSE, FALSE, survival::ObjectName("event", i).c_str());
        semaphore_ = CreateSemaphoreA(nullptr, 2, 2, survival::ObjectName("semaphore", 0).c_str());
        stop_ = OpenEventA(SYNCHRONIZE, FALSE, survival::kStopName);
        // Objects of this process alone: they go when it does.
        own_mutex_ = CreateMutexA(nullptr, TRUE, survival::OwnName(index_, "mutex").c_str());
        own_event_ = CreateEventA(nullptr, TRUE, FALSE, survival::OwnName(index_, "event").c_str());
        device_ = CreateFileA(quilbrax::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (stop_ == nullptr || semaphore_ == nullptr || own_mutex_ == nullptr || device_ == INVALID_HANDLE_VALUE)
            return 21;
        WNDCLASSA wc{};
        wc.lpfnWndProc = StressProc;
        wc.lpszClassName = "SurvivalStress";
        RegisterClassA(&wc);
        std::string title = survival::WindowTitle(index_);
        if (CreateWindowExA(0, "SurvivalStress", title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr) ==
            nullptr)
            return 22;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, survival::KeyPath(index_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key_, nullptr) != ERROR_SUCCESS)
            return 23;
        InterlockedExchange(&slot_->pid, static_cast<LONG>(::getpid()));
        while (WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT) {
            if (int failed = Step()) return failed;
            Pump();
            InterlockedIncrement(&slot_->steps);
        }
        return 0;
    }

private:
    std::uint32_t Pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    void Pump() {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }

    // The library's request cycle: made new (and owned) or waited for,
    // released, closed. Its last close parks the mutex.
    static int Cycle(const std::string& name) {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
        if (mutex == nullptr) return 40;
        bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        DWORD taken = existed ? WaitForSingleObject(mutex, 30) : WAIT_OBJECT_0;
        if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
            if (!ReleaseMutex(mutex)) return 41;
        } else if (taken != WAIT_TIMEOUT) {
            return 42;
        }
        return CloseHandle(mutex) ? 0 : 43;
    }

    // One operation; non-zero when the server answered what it must not.
    int Step() {
        switch (Pick(9)) {
        case 0: {  // a shared mutex, held a moment
            HANDLE m = mutexes_[Pick(survival::kMutexes)];
            DWORD got = WaitForSingleObject(m, Pick(30));
            if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) {
                // Sometimes taken again through a new handle of its name, as
                // the library's requests nest.
                if (Pick(2) == 0) {
                    std::string name = survival::ObjectName("mutex", Pick(survival::kMutexes));
                    HANDLE again = CreateMutexA(nullptr, TRUE, name.c_str());
                    DWORD taken = WaitForSingleObject(again, Pick(30));
                    if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
                        if (Pick(2) == 0) Sleep(Pick(3));
                        if (!ReleaseMutex(again)) return 37;
                    } else if (taken != WAIT_TIMEOUT) {
                        return 38;
                    }
                    if (!CloseHandle(again)) return 39;
                }
                if (Pick(2) == 0) Sleep(Pick(3));
                if (!ReleaseMutex(m)) return 30;
            } else if (got != WAIT_TIMEOUT) {
                return 31;
            }
            return 0;
        }
        case 1: {  // events: set one, wait on another
            SetEvent(events_[Pick(survival::kEvents)]);
            DWORD got = WaitForSingleObject(events_[Pick(survival::kEvents)], Pick(20));
            return got == WAIT_OBJECT_0 || got == WAIT_TIMEOUT ? 0 : 32;
        }
        case 2: {  // all of a mutex and the semaphore at once
            HANDLE both[2] = {mutexes_[Pick(survival::kMutexes)], semaphore_};
            DWORD got = WaitForMultipleObjects(2, both, TRUE, Pick(20));
            if (got == WAIT_TIMEOUT) return 0;
            if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED_0) return 33;
            if (!ReleaseMutex(both[0]) || !ReleaseSemaphore(semaphore_, 1, nullptr)) return 34;
            return 0;
        }
        case 3: {  // a message to another client's window, sent or posted
            HWND other = FindWindowA("SurvivalStress", survival::WindowTitle(Pick(survival::kSlots)).c_str());
            if (other == nullptr) return 0;
            if (Pick(2) == 0) {
                PostMessageA(other, survival::kStressMessage, 1, 0);
            } else {
                DWORD_PTR answer = 0;
                SendMessageTimeoutA(other, survival::kStressMessage, 1, 0, SMTO_NORMAL, 20, &answer);
            }
            return 0;
        }
        case 4:  // the installed driver
            return ReadCmos(device_) ? 0 : 35;
        case 5: {  // a registry write, journalled once it answered success
            LONG n = slot_->written;
            std::string name = "v" + std::to_string(n);
            DWORD value = static_cast<DWORD>(n);
            if (RegSetValueExA(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof value) != ERROR_SUCCESS)
                return 36;
            InterlockedExchange(&slot_->written, n + 1);
            return 0;
        }
        case 6:  // the cycle on a name every client uses, or on one of its own
            return Cycle(Pick(2) == 0 ? survival::ObjectName("cycle", 0) : survival::OwnName(index_, "cycle"));
        case 7: {  // the semaphore alone, taken and given back
            DWORD got = WaitForSingleObject(semaphore_, Pick(20));
            if (got == WAIT_TIMEOUT) return 0;
            if (got != WAIT_OBJECT_0) return 44;
            if (Pick(2) == 0) Sleep(Pick(3));
            return ReleaseSemaphore(semaphore_, 1, nullptr) ? 0 : 45;
        }
        default:  // a short sleep in the server
            Sleep(Pick(5));
            return 0;
        }
    }

    std::mt19937 random_;
    std::uint32_t index_;
    Journal* journal_ = nullptr;
    Slot* slot_ = nullptr;
    HANDLE mutexes_[survival::kMutexes] = {};
    HANDLE events_[survival::kEvents] = {};
    HANDLE semaphore_ = nullptr, stop_ = nullptr, own_mutex_ = nullptr, own_event_ = nullptr;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    HKEY key_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string command = argv[1];
    auto arg = [&](int i) { return i < argc ? argv[i] : ""; };
    if (command == "wait") return WaitOn(arg(2), arg(3), std::strtoul(arg(4), nullptr, 0), arg(5));
    if (command == "ioctl-forever") return IoctlForever(std::atoi(arg(2)), arg(3));
    if (command == "stress")
        return Stress(static_cast<std::uint32_t>(std::strtoul(arg(2), nullptr, 0)),
                      static_cast<std::uint32_t>(std::strtoul(arg(3), nullptr, 0)))
            .Run();
    return 101;
}
