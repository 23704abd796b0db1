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

// These two constants stand for the calling process and thread. They are not table entries, so
// CloseHandle accepts them and does nothing.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(-1);
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(-2);

// Handles of a name the process holds are answered without the server; an
// inheritable one is the server's own, since a child knows it by that value.
bool Shareable(LPCSTR name, bool inherit) { return name != nullptr && *name != '\0' && !inherit; }

// The server handle of a parked mutex the server took back: it is closed,
// as the parking would have closed it.
void CloseStale(std::uint32_t stale) {
    // Zero means that there is nothing to close.
    if (stale != 0) Call(proto::CloseHandle{stale});
}

// A creation answers a handle and whether the name existed (183).
template <class R>
HANDLE Created(const R& request, LPCSTR name, proto::ObjectType type, bool shareable = true, bool owner = false) {
    // An unnamed or inheritable object goes straight to the server, as does one whose caller
    // switched sharing off. The same answer decides further down whether the new handle is
    // adopted.
    shareable = shareable && Shareable(name, request.attributes.inherit != 0);
    const auto& attributes = request.attributes;
    if (shareable) {
        auto found = win32::named::Lookup(type, name, attributes.access, true, attributes.null_dacl != 0, owner);
        // The stale handle is closed whether or not the lookup found a usable one, since no later
        // step would do it.
        CloseStale(found.stale);
        // The last error is set on success too, because callers tell a new object from an existing
        // one by it: 0 or 183.
        if (found.handle != nullptr) {
            ::SetLastError(found.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return found.handle;
        }
    }
    proto::CreatedReply reply{};
    if (!Succeeded(Call(request, NameBytes(name), &reply))) return nullptr;
    ::SetLastError(reply.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    // Adopting the handle lets a later Created or Open of that name be answered by Lookup. The
    // sixth argument is true only if this call made the object.
    if (shareable)
        return win32::named::Adopt(type, name, attributes.access, reply.handle, reply.slot, reply.existed == 0,
                                   attributes.null_dacl != 0);
    return MakeHandle(reply.handle);
}

// This follows the same path as Created, lookup first and server second, but it never makes an
// object and leaves the last error alone when it succeeds.
HANDLE Open(proto::ObjectType type, DWORD access, BOOL inherit, LPCSTR name) {
    bool shareable = Shareable(name, inherit != FALSE);
    if (shareable) {
        auto found = win32::named::Lookup(type, name, access, false);
        CloseStale(found.stale);
        if (found.handle != nullptr) return found.handle;
        // The lookup can also settle that the name no longer exists, and then the server is not
        // asked.
        if (found.gone) {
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
    std::uint32_t server = 0;
    // TryEvent either does the whole operation or puts the handle's server value in the second
    // variable for the request below. The value is therefore of use only after it has answered
    // false.
    if (win32::named::TryEvent(handle, action, server)) return TRUE;
    return Succeeded(Call(proto::EventOp{server, action}));
}

DWORD Wait(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
    // The upper limit is also the size of the array below, so this check must come before it is
    // filled.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::uint32_t values[MAXIMUM_WAIT_OBJECTS];
    // A named object with a slot is taken there when it can be at once.
    if (count == 1) {
        // A false answer leaves the server value in values[0], so the array is filled on both
        // branches before the request is built.
        if (DWORD result = 0; win32::named::TryWait(handles[0], ms, result, values[0])) return result;
    } else {
        // Several handles are never tried locally: they are turned into server values and waited
        // for together by the server.
        for (DWORD i = 0; i < count; ++i) values[i] = ServerValue(handles[i]);
    }
    proto::Wait::Reply reply{};
    // Only the values in use are sent: three handles make 12 bytes, not the whole array.
    wire::Bytes data(reinterpret_cast<const std::uint8_t*>(values), count * sizeof values[0]);
    if (!Succeeded(Call(proto::Wait{wait_all ? 1u : 0u, ms}, data, &reply))) return WAIT_FAILED;
    return reply.result;
}

}  // namespace

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // The order of these tests matters. Each special kind of handle is dealt with by its own code,
    // and only what is left goes to the server as a plain handle.
    if (hObject == kCurrentProcess || hObject == kCurrentThread) return TRUE;
    if (files::IsClientHandle(hObject)) return files::CloseClientHandle(hObject);
    if (win32::named::IsNamedHandle(hObject)) return win32::named::Close(hObject);
    // The pipe code is told first, while the handle still stands for an open object.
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
    // For a held name the close flag is taken out of the request: options 3 (close source and same
    // access) go out as 2, and the source is closed separately below.
    proto::DuplicateHandle request{HandleValue(hSourceProcessHandle),
                                   named ? ServerValue(hSourceHandle) : HandleValue(hSourceHandle),
                                   HandleValue(hTargetProcessHandle), dwDesiredAccess,
                                   bInheritHandle ? 1u : 0u, named ? dwOptions & ~kCloseSource : dwOptions};
    proto::DuplicateHandle::Reply reply{};
    if (!Succeeded(Call(request, {}, &reply))) return FALSE;
    // The source is closed here only after the duplication has succeeded, so a failure leaves the
    // caller's named handle usable.
    if (named && (dwOptions & kCloseSource) != 0) win32::named::Close(hSourceHandle);
    // The target pointer may be null. The new handle is a plain server handle even when the source
    // belonged to a held name.
    if (lpTargetHandle != nullptr) *lpTargetHandle = MakeHandle(reply.handle);
    return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    // Any nonzero BOOL becomes 1, so the server sees only 0 or 1 in these fields.
    proto::CreateEvent request{Attributes(lpEventAttributes, EVENT_ALL_ACCESS), bManualReset ? 1u : 0u,
                               bInitialState ? 1u : 0u};
    return Created(request, lpName, proto::ObjectType::Event);
}

HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    return Open(proto::ObjectType::Event, dwDesiredAccess, bInheritHandle, lpName);
}

// The three event calls differ only in the action they pass on; Event decides whether it is done
// locally or by the server.
BOOL WINAPI SetEvent(HANDLE hEvent) { return Event(hEvent, proto::EventAction::Set); }
BOOL WINAPI ResetEvent(HANDLE hEvent) { return Event(hEvent, proto::EventAction::Reset); }
BOOL WINAPI PulseEvent(HANDLE hEvent) { return Event(hEvent, proto::EventAction::Pulse); }

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    proto::CreateMutex request{Attributes(lpMutexAttributes, MUTEX_ALL_ACCESS), bInitialOwner ? 1u : 0u};
    // Ownership is passed twice, in the request and as an argument, because a creation answered by
    // the lookup never sends the request.
    return Created(request, lpName, proto::ObjectType::Mutex, true, bInitialOwner != FALSE);
}

HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    return Open(proto::ObjectType::Mutex, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    std::uint32_t server = 0;
    // As in Event, the server value is filled in when the mutex could not be released locally.
    if (win32::named::TryRelease(hMutex, server)) return TRUE;
    return Succeeded(Call(proto::ReleaseMutex{server}));
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                               LONG lMaximumCount, LPCSTR lpName) {
    proto::CreateSemaphore request{Attributes(lpSemaphoreAttributes, SEMAPHORE_ALL_ACCESS), lInitialCount,
                                   lMaximumCount};
    // Counts the server would refuse are refused by it even for a held name.
    bool valid = lMaximumCount > 0 && lInitialCount >= 0 && lInitialCount <= lMaximumCount;
    // With an initial count of 5 and a maximum of 3, valid is false. That skips the lookup, which
    // could otherwise return a held handle despite the bad counts.
    return Created(request, lpName, proto::ObjectType::Semaphore, valid);
}

HANDLE WINAPI OpenSemaphoreA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    return Open(proto::ObjectType::Semaphore, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    proto::ReleaseSemaphore::Reply reply{};
    std::uint32_t server = 0;
    LONG previous = 0;
    // The previous count goes through a local variable, so the caller's is written only on success
    // and may be null.
    if (win32::named::TryReleaseSemaphore(hSemaphore, lReleaseCount, previous, server)) {
        if (lpPreviousCount != nullptr) *lpPreviousCount = previous;
        return TRUE;
    }
    if (!Succeeded(Call(proto::ReleaseSemaphore{server, lReleaseCount}, {}, &reply))) return FALSE;
    if (lpPreviousCount != nullptr) *lpPreviousCount = reply.previous_count;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // A single handle is passed as an array of one, which gives it the local attempt in Wait.
    return Wait(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    // Even here a count of 1 takes the local path, where the wait-all flag makes no difference.
    return Wait(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    // Zero gives up the processor to other ready threads without a trip to the server.
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    Call(proto::Sleep{dwMilliseconds});
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    // If both arguments are bad, the revision decides the error: 1305 is reported even for a null
    // pointer.
    if (pSecurityDescriptor == nullptr || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        ::SetLastError(dwRevision != SECURITY_DESCRIPTOR_REVISION ? 1305 /* ERROR_UNKNOWN_REVISION */
                                                                  : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pSecurityDescriptor = SECURITY_DESCRIPTOR{};
    // The rest has just been zeroed, so the descriptor starts without a DACL.
    // SetSecurityDescriptorDacl refuses one whose revision is not set, so this function must run
    // first.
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
    // Both DACL bits are cleared first, so that each call replaces what an earlier one set. The
    // other control bits are kept.
    control = static_cast<WORD>(control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (bDaclPresent) {
        control |= SE_DACL_PRESENT;
        if (bDaclDefaulted) control |= SE_DACL_DEFAULTED;
        // Only the pointer is stored, so the list must live as long as the descriptor. It may be
        // null: the present bit then tells a null DACL from having none.
        pSecurityDescriptor->Dacl = pDacl;
    } else {
        // Without a DACL the defaulted argument has no effect, and an earlier pointer is
        // forgotten.
        pSecurityDescriptor->Dacl = nullptr;
    }
    return TRUE;
}

}  // extern "C"
