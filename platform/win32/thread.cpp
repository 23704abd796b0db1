// Threads: the server makes the thread's record first, then a pthread runs
// the start routine on a connection of its own.
#include <pthread.h>

#include <new>

#include "client.h"
#include "win32_cpuid.h"

namespace win32 {
// Creates, ends and queries threads by sending requests to a server through Call and turning a
// failed one into the Win32 failure value. CreateThread gets a handle, an id and a token from the
// server, packs routine, parameter and token into a heap Start and hands that to Trampoline on a
// detached pthread. Trampoline sets the token before its first contact with the server and leaves
// through ExitThread, which tells the server before it ends the thread locally.
void SetStartToken(std::uint32_t token);
}

using win32::Call;
using win32::HandleValue;
using win32::MakeHandle;
using win32::Succeeded;

namespace {

struct Start {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::uint32_t token;
};

void* Trampoline(void* arg) {
    // Copied and freed up front: ownership ends here, so the routine may itself leave through
    // ExitThread without leaking the block.
    Start start = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    win32::SetStartToken(start.token);
    // Connecting blocks while the thread is suspended.
    win32::ThreadId();
    ExitThread(start.routine(start.parameter));
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    proto::NewThread::Reply reply{};
    if (!Succeeded(Call(proto::NewThread{(dwCreationFlags & CREATE_SUSPENDED) ? 1u : 0u}, {}, &reply)))
        return nullptr;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A small stack asked for is a hint: the thread gets at least the default.
    constexpr SIZE_T kMinimumStack = 256 * 1024;
    if (dwStackSize > kMinimumStack) pthread_attr_setstacksize(&attr, dwStackSize);
    auto* start = new (std::nothrow) Start{lpStartAddress, lpParameter, reply.token};
    pthread_t thread;
    // A failed allocation joins the path of a failed pthread_create. Once the thread exists
    // Trampoline owns start, so only the failure path may delete it.
    int failed = start == nullptr ? ENOMEM : pthread_create(&thread, &attr, Trampoline, start);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        delete start;
        // The server already has a record for a thread that will not run, so it is ended there and
        // its handle closed.
        Call(proto::TerminateThread{reply.handle, 0});
        Call(proto::CloseHandle{reply.handle});
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId != nullptr) *lpThreadId = reply.thread_id;
    return MakeHandle(reply.handle);
}

void WINAPI ExitThread(DWORD dwExitCode) {
    Call(proto::ExitThread{dwExitCode});
    win32::EndThisThread(dwExitCode);
}

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    if (!Succeeded(Call(proto::TerminateThread{HandleValue(hThread), dwExitCode}))) return FALSE;
    if (hThread == GetCurrentThread()) win32::EndThisThread(dwExitCode);
    return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    proto::GetExitCode::Reply reply{};
    if (!Succeeded(Call(proto::GetExitCode{HandleValue(hThread)}, {}, &reply))) return FALSE;
    if (lpExitCode != nullptr) *lpExitCode = reply.exit_code;
    return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    proto::ResumeThread::Reply reply{};
    // Failure cannot be 0, because 0 is a valid previous suspend count.
    if (!Succeeded(Call(proto::ResumeThread{HandleValue(hThread)}, {}, &reply))) return 0xFFFFFFFF;
    return reply.previous_count;
}

HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(-2); }

DWORD WINAPI GetCurrentThreadId(void) { return win32::ThreadId(); }

BOOL WINAPI CpuidOfThisProcessor(DWORD dwLeaf, DWORD regs[4]) {
    proto::Cpuid::Reply reply{};
    // A reply without id_toggles counts as failure too, and regs is then left untouched.
    if (regs == nullptr || !Succeeded(Call(proto::Cpuid{dwLeaf}, {}, &reply)) || reply.id_toggles == 0) return FALSE;
    regs[0] = reply.eax, regs[1] = reply.ebx, regs[2] = reply.ecx, regs[3] = reply.edx;
    return TRUE;
}

DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask) {
    proto::SetAffinity::Reply reply{};
    if (!Succeeded(Call(proto::SetAffinity{HandleValue(hThread), dwThreadAffinityMask}, {}, &reply))) return 0;
    return reply.previous_mask;
}

}  // extern "C"
