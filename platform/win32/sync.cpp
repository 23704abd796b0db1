// Handles, events, mutexes, semaphores, waits and security descriptors.
#include "client.h"
#include "files.h"
#include "named_handles.h"
#include "pipes.h"

using win32::Attributes;
using win32::Call;
using win32::HandleValue;
using win32::MakeHandle;
using win32::NameBytes;
using win32::Succeeded;

namespace {

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(-1);
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(-2);

// Handles of a name the process holds are answered without the server; an
// inheritable one is the server's own, since a child knows it by that value.
bool Shareable(LPCSTR name, bool inherit) { return name != nullptr && *name != '\0' && !inherit; }

// The server handle of a parked mutex the server took back: it is closed,
// as the parking would have closed it.
void CloseStale(std::uint32_t stale) {
    if (stale != 0) Call(proto::CloseHandle{stale});
}

// A creation answers a handle and whether the name existed (183).
template <class R>
HANDLE Created(const R& request, LPCSTR name, proto::ObjectType type, bool shareable = true, bool owner = false) {
    shareable = shareable && Shareable(name, request.attributes.inherit != 0);
    const auto& attributes = request.attributes;
    if (shareable) {
        if (HANDLE held = win32::named::Reuse(type, name, attributes.access)) {
            ::SetLastError(ERROR_ALREADY_EXISTS);
            return held;
        }
        if (type == proto::ObjectType::Mutex) {
            std::uint32_t stale = 0;
            HANDLE revived = win32::named::Revive(name, attributes.access, attributes.null_dacl != 0, owner, stale);
            CloseStale(stale);
            if (revived != nullptr) {
                ::SetLastError(ERROR_SUCCESS);
                return revived;
            }
        }
    }
    proto::CreatedReply reply{};
    if (!Succeeded(Call(request, NameBytes(name), &reply))) return nullptr;
    ::SetLastError(reply.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    if (shareable)
        return win32::named::Adopt(type, name, attributes.access, reply.handle, reply.slot, reply.existed == 0,
                                   attributes.null_dacl != 0);
    return MakeHandle(reply.handle);
}

HANDLE Open(proto::ObjectType type, DWORD access, BOOL inherit, LPCSTR name) {
    bool shareable = Shareable(name, inherit != FALSE);
    if (shareable) {
        if (HANDLE held = win32::named::Reuse(type, name, access)) return held;
    }
    // A name whose one mutex this process parked is gone, whatever the type.
    if (name != nullptr && *name != '\0') {
        std::uint32_t stale = 0;
        bool gone = win32::named::Parked(name, stale);
        CloseStale(stale);
        if (gone) {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
    }
    proto::OpenObject::Reply reply{};
    if (!Succeeded(Call(proto::OpenObject{type, access, inherit ? 1u : 0u}, NameBytes(name), &reply)))
        return nullptr;
    if (shareable) return win32::named::Adopt(type, name, access, reply.handle, reply.slot);
    return MakeHandle(reply.handle);
}

std::uint32_t ServerValue(HANDLE handle) { return win32::named::ServerValue(handle); }

BOOL Event(HANDLE handle, proto::EventAction action) {
    return Succeeded(Call(proto::EventOp{ServerValue(handle), action}));
}

// A named mutex with a slot is taken there when it is free or ours. The
// handle must allow waiting, as the server would check.
DWORD TakeInSlot(HANDLE handle) {
    auto held = win32::named::Find(handle);
    if (held == nullptr || held->type != proto::ObjectType::Mutex) return WAIT_TIMEOUT;
    if (win32::IsNt() && (held->access & SYNCHRONIZE) == 0) return WAIT_TIMEOUT;
    return win32::named::TryTake(*held);
}

DWORD Wait(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (count == 1) {
        if (DWORD taken = TakeInSlot(handles[0]); taken != WAIT_TIMEOUT) return taken;
    }
    std::uint32_t values[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) values[i] = ServerValue(handles[i]);
    proto::Wait::Reply reply{};
    wire::Bytes data(reinterpret_cast<const std::uint8_t*>(values), count * sizeof values[0]);
    if (!Succeeded(Call(proto::Wait{wait_all ? 1u : 0u, ms}, data, &reply))) return WAIT_FAILED;
    return reply.result;
}

}  // namespace

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (hObject == kCurrentProcess || hObject == kCurrentThread) return TRUE;
    if (files::IsClientHandle(hObject)) return files::CloseClientHandle(hObject);
    if (win32::named::IsNamedHandle(hObject)) return win32::named::Close(hObject);
    pipes::BeforeClose(hObject);
    return Succeeded(Call(proto::CloseHandle{HandleValue(hObject)}));
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                            DWORD dwOptions) {
    constexpr DWORD kCloseSource = DUPLICATE_CLOSE_SOURCE;
    // A handle of a held name is ours to close: the server's handle may
    // stand for others of ours too.
    bool named = hSourceProcessHandle == kCurrentProcess && win32::named::IsNamedHandle(hSourceHandle);
    proto::DuplicateHandle request{HandleValue(hSourceProcessHandle),
                                   named ? ServerValue(hSourceHandle) : HandleValue(hSourceHandle),
                                   HandleValue(hTargetProcessHandle), dwDesiredAccess,
                                   bInheritHandle ? 1u : 0u, named ? dwOptions & ~kCloseSource : dwOptions};
    proto::DuplicateHandle::Reply reply{};
    if (!Succeeded(Call(request, {}, &reply))) return FALSE;
    if (named && (dwOptions & kCloseSource) != 0) win32::named::Close(hSourceHandle);
    if (lpTargetHandle != nullptr) *lpTargetHandle = MakeHandle(reply.handle);
    return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    proto::CreateEvent request{Attributes(lpEventAttributes, EVENT_ALL_ACCESS), bManualReset ? 1u : 0u,
                               bInitialState ? 1u : 0u};
    return Created(request, lpName, proto::ObjectType::Event);
}

HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    return Open(proto::ObjectType::Event, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return Event(hEvent, proto::EventAction::Set); }
BOOL WINAPI ResetEvent(HANDLE hEvent) { return Event(hEvent, proto::EventAction::Reset); }
BOOL WINAPI PulseEvent(HANDLE hEvent) { return Event(hEvent, proto::EventAction::Pulse); }

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    proto::CreateMutex request{Attributes(lpMutexAttributes, MUTEX_ALL_ACCESS), bInitialOwner ? 1u : 0u};
    return Created(request, lpName, proto::ObjectType::Mutex, true, bInitialOwner != FALSE);
}

HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    return Open(proto::ObjectType::Mutex, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    if (auto held = win32::named::Find(hMutex); held != nullptr && held->type == proto::ObjectType::Mutex) {
        if (win32::named::TryRelease(*held)) return TRUE;
        return Succeeded(Call(proto::ReleaseMutex{held->server}));
    }
    return Succeeded(Call(proto::ReleaseMutex{ServerValue(hMutex)}));
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                               LONG lMaximumCount, LPCSTR lpName) {
    proto::CreateSemaphore request{Attributes(lpSemaphoreAttributes, SEMAPHORE_ALL_ACCESS), lInitialCount,
                                   lMaximumCount};
    // Counts the server would refuse are refused by it even for a held name.
    bool valid = lMaximumCount > 0 && lInitialCount >= 0 && lInitialCount <= lMaximumCount;
    return Created(request, lpName, proto::ObjectType::Semaphore, valid);
}

HANDLE WINAPI OpenSemaphoreA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    return Open(proto::ObjectType::Semaphore, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    proto::ReleaseSemaphore::Reply reply{};
    if (!Succeeded(Call(proto::ReleaseSemaphore{ServerValue(hSemaphore), lReleaseCount}, {}, &reply)))
        return FALSE;
    if (lpPreviousCount != nullptr) *lpPreviousCount = reply.previous_count;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return Wait(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    return Wait(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    Call(proto::Sleep{dwMilliseconds});
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    if (pSecurityDescriptor == nullptr || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        ::SetLastError(dwRevision != SECURITY_DESCRIPTOR_REVISION ? 1305 /* ERROR_UNKNOWN_REVISION */
                                                                  : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pSecurityDescriptor = SECURITY_DESCRIPTOR{};
    pSecurityDescriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
    if (pSecurityDescriptor == nullptr || pSecurityDescriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
        ::SetLastError(1305);
        return FALSE;
    }
    auto& control = pSecurityDescriptor->Control;
    control = static_cast<WORD>(control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (bDaclPresent) {
        control |= SE_DACL_PRESENT;
        if (bDaclDefaulted) control |= SE_DACL_DEFAULTED;
        pSecurityDescriptor->Dacl = pDacl;
    } else {
        pSecurityDescriptor->Dacl = nullptr;
    }
    return TRUE;
}

}  // extern "C"
