// The process's handles of named events, mutexes and semaphores. Opening a
// name the process already holds, with the same access, answers a new handle
// that stands for the server handle already held, and closing a handle that
// others stand beside drops it here: neither costs a round trip. Each handle
// is distinct, and a closed one is invalid, as on Windows.
//
// A named mutex, event or semaphore with a slot in the arena (sync_slots.h)
// is taken, released, set and reset there while nobody waits for it. A mutex the process created,
// whose last handle in all the machine it closes while the mutex is free,
// is parked rather than closed: it is gone for everyone, and creating the
// name again takes it back as a new mutex without a request, unless the
// server took it first because someone else looked for the name.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "protocol.h"

namespace win32::named {

// Values of these handles: far from the server's (multiples of four from
// four) and from the file handles the library makes itself.
inline constexpr std::uint32_t kFirstHandle = 0x20000000;
inline constexpr std::uint32_t kLastHandle = 0x3FFFFFFC;

bool IsNamedHandle(HANDLE handle);

// One server handle that one or more of the process's handles stand for.
struct Held {
    std::uint32_t server = 0;
    proto::ObjectType type{};
    std::uint32_t access = 0;  // as asked for: equal asks get equal grants
    std::string name;
    std::uint32_t slot = 0;    // its slot in the arena, 0: none
    bool created = false;      // made new for this process (Adopt)
    bool null_dacl = false;
};

// The value the server knows `handle` by: itself unless it is one of this
// table's (0, which the server refuses, when that was closed).
std::uint32_t ServerValue(HANDLE handle);

// What a creation or an opening of a name finds in the table.
struct Found {
    HANDLE handle = nullptr;  // a new handle of what the process holds
    bool existed = false;     // it stands for an object that existed
    bool gone = false;        // an opening: the name's one mutex is parked, nothing has the name
    // A parked mutex the server took back, or that this creation cannot
    // take back: forgotten here, its server handle must still be closed.
    std::uint32_t stale = 0;
};

// Looks for the name among the process's handles. A creation (`create`) of
// a mutex the process parked takes it back as a new mutex, owned by the
// calling thread when `owner`, when it asks for the access it had.
Found Lookup(proto::ObjectType type, LPCSTR name, std::uint32_t access, bool create, bool null_dacl = false,
             bool owner = false);

// Keeps a server handle the server just answered for a name, and returns
// the process's handle for it. `created`: the server made the object for
// this process, with `null_dacl` (only such a mutex is parked).
HANDLE Adopt(proto::ObjectType type, LPCSTR name, std::uint32_t access, std::uint32_t server, std::uint32_t slot,
             bool created = false, bool null_dacl = false);

// Closes one of this table's handles; the server's handle goes with the
// last of them, unless its mutex is parked. FALSE with ERROR_INVALID_HANDLE
// when it is not live.
BOOL Close(HANDLE handle);

// The fast paths, in the slot of one of this table's handles while the
// server does not hold it; each answers false when the server must answer,
// for `server` (ServerValue). On NT a handle without the rights the call
// needs goes to the server, which refuses it.
//
// A wait on one handle: a mutex free or the thread's own, a set event, a
// semaphore with a count (`result` WAIT_OBJECT_0 or WAIT_ABANDONED), or a
// wait of `ms` 0 on an unset event or an empty semaphore (WAIT_TIMEOUT).
bool TryWait(HANDLE handle, DWORD ms, DWORD& result, std::uint32_t& server);
// ReleaseMutex of the thread's own mutex.
bool TryRelease(HANDLE handle, std::uint32_t& server);
// SetEvent, ResetEvent, PulseEvent (nobody waits, so it leaves it unset).
bool TryEvent(HANDLE handle, proto::EventAction action, std::uint32_t& server);
// ReleaseSemaphore within the maximum.
bool TryReleaseSemaphore(HANDLE handle, LONG count, LONG& previous, std::uint32_t& server);

}  // namespace win32::named
