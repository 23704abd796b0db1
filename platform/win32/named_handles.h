// The process's handles of named events, mutexes and semaphores. Opening a
// name the process already holds, with the same access, answers a new handle
// that stands for the server handle already held, and closing a handle that
// others stand beside drops it here: neither costs a round trip. Each handle
// is distinct, and a closed one is invalid, as on Windows.
//
// A named mutex with a slot in the arena (sync_slots.h) is taken and
// released there while nobody waits for it. A mutex the process created,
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
    std::uint32_t slot = 0;    // a mutex's slot in the arena, 0: none
    bool created = false;      // made new for this process (Adopt)
    bool null_dacl = false;
};

// What `handle` stands for; null when it is no live handle of this table.
std::shared_ptr<const Held> Find(HANDLE handle);

// The value the server knows `handle` by: itself unless it is one of this
// table's (0, which the server refuses, when that was closed).
std::uint32_t ServerValue(HANDLE handle);

// A new handle of a name this process holds with `access`; null when none.
HANDLE Reuse(proto::ObjectType type, LPCSTR name, std::uint32_t access);

// Keeps a server handle the server just answered for a name, and returns
// the process's handle for it. `created`: the server made the object for
// this process, with `null_dacl` (only such a mutex is parked).
HANDLE Adopt(proto::ObjectType type, LPCSTR name, std::uint32_t access, std::uint32_t server, std::uint32_t slot,
             bool created = false, bool null_dacl = false);

// A mutex of the name this process parked, taken back as a new one (owned
// by the calling thread when `owner`); null when there is none. A parked
// mutex that cannot be taken back (the server took it, or the creation asks
// for other access) is forgotten, and its server handle, which must still
// be closed, is put in `stale`.
HANDLE Revive(LPCSTR name, std::uint32_t access, bool null_dacl, bool owner, std::uint32_t& stale);

// Whether the name is of a mutex this process parked, so that nothing of
// the name exists; as Revive, a parked mutex the server took puts its
// handle in `stale`.
bool Parked(LPCSTR name, std::uint32_t& stale);

// Closes one of this table's handles; the server's handle goes with the
// last of them. FALSE with ERROR_INVALID_HANDLE when it is not live.
BOOL Close(HANDLE handle);

// Takes the mutex of `held` in its slot: WAIT_OBJECT_0, WAIT_ABANDONED, or
// WAIT_TIMEOUT when the server must answer (it is taken by another thread,
// or the server holds it).
DWORD TryTake(const Held& held);
// Releases it in its slot: false when the server must answer.
bool TryRelease(const Held& held);

}  // namespace win32::named
