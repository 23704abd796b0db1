// Named pipes and overlapped completion. The pipes live in the machine
// server; a pipe handle is a server handle. An overlapped request that
// cannot finish at once runs on a helper thread of the process, which
// fills the caller's buffer and OVERLAPPED and then sets its event, so the
// bytes are there when the event is. OVERLAPPED.Internal holds 0x103 while
// pending, else the Win32 error of the request; InternalHigh the count.
#include "pipes.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "files.h"

using win32::Call;
using win32::HandleValue;
using win32::MakeHandle;
using win32::Succeeded;

namespace pipes {

namespace {

// The value programs poll for: HasOverlappedIoCompleted compares Internal with it.
constexpr ULONG_PTR kPending = 0x103;
constexpr DWORD kMostWrite = 64 * 1024;  // one request's bytes

BOOL Fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

// Helpers still running per handle: a close waits for them to end.
struct Helpers {
    std::mutex lock;
    std::condition_variable done;
    // An entry is removed when its count reaches zero, so a key's presence alone means that a
    // helper is running.
    std::map<std::uint32_t, int> running;
};

// Not destroyed at exit, since a helper thread may still be using it then.
Helpers& TheHelpers() {
    static Helpers* helpers = new Helpers;
    return *helpers;
}

enum class Op { Read, Write, Connect };

// Made on the heap and owned by Overlapped, which deletes it when the request finishes at once or
// no thread starts, and otherwise hands it to RunJob to delete.
struct Job {
    Op op;
    HANDLE handle;
    // The caller's own memory, filled by a read; it must stay valid until the request completes.
    void* buffer;
    DWORD size;
    std::vector<std::uint8_t> bytes;  // a write's copy
    LPOVERLAPPED overlapped;
};

// With `wait` 0 a request that cannot finish now comes back as kPipeWouldBlock, which Overlapped
// turns into a pending one. On an error the count is 0 and the buffer is untouched.
DWORD BlockingRead(HANDLE handle, void* buffer, DWORD size, DWORD wait, DWORD& count) {
    std::string out;
    DWORD error = Call(proto::PipeRead{HandleValue(handle), size, wait}, {}, nullptr, &out);
    count = 0;
    if (error == 0) {
        // The count is held to the buffer's size, whatever length the reply has.
        count = static_cast<DWORD>(std::min<std::size_t>(out.size(), size));
        std::memcpy(buffer, out.data(), count);
    }
    return error;
}

DWORD BlockingWrite(HANDLE handle, const std::uint8_t* bytes, DWORD size, DWORD wait, DWORD& count) {
    count = 0;
    // A long write goes in pieces; a piece that cannot go now makes the whole wait.
    do {
        // If the server takes each piece whole, 150 KB goes as 65536, 65536 and 22528 bytes. The
        // loop tests at its end, so a write of zero bytes still makes one request.
        DWORD piece = std::min(size - count, kMostWrite);
        proto::PipeWrite::Reply reply{};
        DWORD error = Call(proto::PipeWrite{HandleValue(handle), wait}, wire::Bytes(bytes + count, piece), &reply);
        if (error != 0) return error;
        // Advances by what was accepted, not by what was offered, so the next piece starts at the
        // first byte not yet taken. After an error the count still tells what went before it.
        count += reply.written;
        wait = 1;
    } while (count < size);
    return 0;
}

DWORD WINAPI RunJob(LPVOID parameter) {
    Job* job = static_cast<Job*>(parameter);
    DWORD count = 0, error = 0;
    switch (job->op) {
    case Op::Read: error = BlockingRead(job->handle, job->buffer, job->size, 1, count); break;
    case Op::Write: error = BlockingWrite(job->handle, job->bytes.data(), job->size, 1, count); break;
    case Op::Connect:
        error = Call(proto::ConnectPipe{HandleValue(job->handle), 1});
        if (error == ERROR_PIPE_CONNECTED) error = 0;  // the client came while the helper started
        break;
    }
    // The order matters: data and count first, then Internal with release, then the event. A
    // reader that sees Internal leave its pending value through an acquire load also sees the
    // count and the bytes.
    job->overlapped->InternalHigh = count;
    __atomic_store_n(&job->overlapped->Internal, error, __ATOMIC_RELEASE);
    if (job->overlapped->hEvent != nullptr) ::SetEvent(job->overlapped->hEvent);
    // The key is read before the job that holds the handle is deleted.
    std::uint32_t key = HandleValue(job->handle);
    delete job;
    Helpers& h = TheHelpers();
    std::lock_guard guard(h.lock);
    // Counted down after the last use of the caller's memory; BeforeClose takes a missing key to
    // mean that the memory is free again.
    if (--h.running[key] == 0) h.running.erase(key);
    h.done.notify_all();
    return 0;
}

// Finishes an overlapped request: at once (TRUE, event set) or on a helper (pending).
BOOL Overlapped(Job* job, DWORD error, DWORD count) {
    LPOVERLAPPED ov = job->overlapped;
    // An answer that is already final needs no helper. On an error the event is left as it was and
    // the caller hears of it through the return value alone.
    if (error != proto::kPipeWouldBlock) {
        delete job;
        ov->InternalHigh = count;
        ov->Internal = error;
        if (error != 0) return Fail(error);
        if (ov->hEvent != nullptr) ::SetEvent(ov->hEvent);
        return TRUE;
    }
    // The event and both fields are set before the thread starts. Done later, they could wipe out
    // the result of a helper that finished quickly.
    if (ov->hEvent != nullptr) ::ResetEvent(ov->hEvent);
    ov->Internal = kPending;
    ov->InternalHigh = 0;
    Helpers& h = TheHelpers();
    std::uint32_t key = HandleValue(job->handle);
    {
        std::lock_guard guard(h.lock);
        // Counted before the thread exists, so that a close at this moment waits for it and the
        // helper's own countdown finds its entry.
        ++h.running[key];
    }
    HANDLE thread = ::CreateThread(nullptr, 0, RunJob, job, 0, nullptr);
    // No helper will run, so the count is taken back here; a close would otherwise wait without
    // end.
    if (thread == nullptr) {
        delete job;
        std::lock_guard guard(h.lock);
        if (--h.running[key] == 0) h.running.erase(key);
        ov->Internal = ERROR_NOT_ENOUGH_MEMORY;
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    ::CloseHandle(thread);
    // FALSE with this error means the request is under way, not that it failed.
    return Fail(ERROR_IO_PENDING);
}

}  // namespace

// The prefix is 4 + 5 = 9 characters, with "pipe" in either case. Open and CreateNamedPipeA skip
// that many, so a name must pass this test before it reaches them.
bool IsPipeName(LPCSTR name) {
    return name != nullptr && std::strncmp(name, "\\\\.\\", 4) == 0 && strncasecmp(name + 4, "pipe\\", 5) == 0;
}

HANDLE Open(LPCSTR name, DWORD access, LPSECURITY_ATTRIBUTES attributes) {
    proto::OpenPipe request{access, attributes != nullptr && attributes->bInheritHandle ? 1u : 0u};
    proto::OpenPipe::Reply reply{};
    if (!Succeeded(Call(request, win32::NameBytes(name + 9), &reply))) return INVALID_HANDLE_VALUE;
    ::SetLastError(ERROR_SUCCESS);
    return MakeHandle(reply.handle);
}

BOOL Read(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    // A plain read must have somewhere to put its count; an overlapped one may omit it, as
    // InternalHigh carries it.
    if ((buffer == nullptr && size != 0) || (read == nullptr && overlapped == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD count = 0;
    if (overlapped == nullptr) {
        DWORD error = BlockingRead(handle, buffer, size, 1, count);
        *read = count;
        return error == 0 ? TRUE : Fail(error);
    }
    // Tried without waiting first, so data already in the pipe completes the read on the caller's
    // thread. If it cannot, `read` gets 0 and the helper fills the buffer later.
    DWORD error = BlockingRead(handle, buffer, size, 0, count);
    if (read != nullptr) *read = count;
    return Overlapped(new Job{Op::Read, handle, buffer, size, {}, overlapped}, error, count);
}

BOOL Write(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if ((buffer == nullptr && size != 0) || (written == nullptr && overlapped == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    auto* bytes = static_cast<const std::uint8_t*>(buffer);
    DWORD count = 0;
    if (overlapped == nullptr) {
        DWORD error = BlockingWrite(handle, bytes, size, 1, count);
        *written = count;
        return error == 0 ? TRUE : Fail(error);
    }
    // Only a write that goes whole at once completes at once.
    DWORD error = size <= kMostWrite ? BlockingWrite(handle, bytes, size, 0, count) : proto::kPipeWouldBlock;
    if (written != nullptr) *written = count;
    // The bytes are copied, so a helper does not depend on the caller's buffer after the return.
    return Overlapped(new Job{Op::Write, handle, nullptr, size, std::vector<std::uint8_t>(bytes, bytes + size), overlapped},
                      error, count);
}

// Must run while the handle is still open, because the cancel names it to the server.
void BeforeClose(HANDLE handle) {
    std::uint32_t key = HandleValue(handle);
    Helpers& h = TheHelpers();
    {
        std::lock_guard guard(h.lock);
        // With no helper on the handle there is nothing to cancel, and the server is not asked.
        if (h.running.count(key) == 0) return;
    }
    // Its waiting requests end, and touch the caller's memory no more once
    // the close returns. A helper may not have asked yet: ask again until none runs.
    std::unique_lock guard(h.lock);
    while (h.running.count(key) != 0) {
        // The lock is released for the call, as helpers need it to count themselves down.
        guard.unlock();
        Call(proto::PipeCancel{key});
        guard.lock();
        // Wakes when the last helper of this handle ends, or after 20 ms to cancel again for one
        // that reached the server after the previous cancel.
        h.done.wait_for(guard, std::chrono::milliseconds(20), [&] { return h.running.count(key) == 0; });
    }
}

}  // namespace pipes

extern "C" {

// The default time-out argument is ignored. The name is checked before its nine-character prefix
// is skipped.
WIN32_EXPORT HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                            DWORD nOutBufferSize, DWORD nInBufferSize, DWORD,
                                            LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    if (!pipes::IsPipeName(lpName)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    proto::CreatePipe request{win32::Attributes(lpSecurityAttributes, 0), dwOpenMode, dwPipeMode, nMaxInstances,
                              nOutBufferSize, nInBufferSize};
    proto::CreatePipe::Reply reply{};
    if (!Succeeded(Call(request, win32::NameBytes(lpName + 9), &reply))) return INVALID_HANDLE_VALUE;
    ::SetLastError(ERROR_SUCCESS);
    return MakeHandle(reply.handle);
}

WIN32_EXPORT BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped == nullptr) return Succeeded(Call(proto::ConnectPipe{HandleValue(hNamedPipe), 1}));
    DWORD error = Call(proto::ConnectPipe{HandleValue(hNamedPipe), 0});
    // A client that came first: the caller hears ERROR_PIPE_CONNECTED, and the event is set.
    if (error == ERROR_PIPE_CONNECTED) {
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = 0;
        if (lpOverlapped->hEvent != nullptr) ::SetEvent(lpOverlapped->hEvent);
        return pipes::Fail(ERROR_PIPE_CONNECTED);
    }
    return pipes::Overlapped(new pipes::Job{pipes::Op::Connect, hNamedPipe, nullptr, 0, {}, lpOverlapped}, error, 0);
}

WIN32_EXPORT BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe) {
    return Succeeded(Call(proto::DisconnectPipe{HandleValue(hNamedPipe)}));
}

WIN32_EXPORT BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                                       LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
    std::string out;
    proto::PipePeek::Reply reply{};
    // Without a buffer no bytes are asked for, yet the number available is still reported.
    DWORD size = lpBuffer != nullptr ? nBufferSize : 0;
    if (!Succeeded(Call(proto::PipePeek{HandleValue(hNamedPipe), size}, {}, &reply, &out))) return FALSE;
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(out.size(), size));
    if (n != 0) std::memcpy(lpBuffer, out.data(), n);
    if (lpBytesRead != nullptr) *lpBytesRead = n;
    if (lpTotalBytesAvail != nullptr) *lpTotalBytesAvail = reply.available;
    if (lpBytesLeftThisMessage != nullptr) *lpBytesLeftThisMessage = 0;  // byte mode
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    // Handles kept in this process are flushed here; the others belong to the server.
    if (files::IsClientHandle(hFile)) return files::Flush(hFile);
    return Succeeded(Call(proto::PipeFlush{HandleValue(hFile)}));
}

WIN32_EXPORT BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                             BOOL bWait) {
    if (lpOverlapped == nullptr) return pipes::Fail(ERROR_INVALID_PARAMETER);
    // Pairs with the release store in RunJob, so that the count read below belongs to the finished
    // request.
    if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == pipes::kPending) {
        if (!bWait) return pipes::Fail(ERROR_IO_INCOMPLETE);
        // The event is what is waited on, so a pending request without one cannot be waited for.
        // The handle argument is not used.
        if (lpOverlapped->hEvent == nullptr) return pipes::Fail(ERROR_INVALID_PARAMETER);
        ::WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
    }
    if (lpNumberOfBytesTransferred != nullptr) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    // Read again because the wait may have changed it. A failed request gives FALSE with its own
    // error, after the count has been stored.
    DWORD error = static_cast<DWORD>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
    return error == 0 ? TRUE : pipes::Fail(error);
}

WIN32_EXPORT BOOL WINAPI CancelIo(HANDLE hFile) {
    if (files::IsClientHandle(hFile)) return TRUE;  // file requests never wait
    // Covers the requests of all threads on this handle, and returns once their helpers have
    // stored their results.
    pipes::BeforeClose(hFile);
    return TRUE;
}

}  // extern "C"
