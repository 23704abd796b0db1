// The process's handles of named events, mutexes and semaphores. Opening a
// name the process already holds, with the same access, answers a new handle
// that stands for the server handle already held, and closing a handle that
// others stand beside drops it here: neither costs a round trip. Each handle
// is distinct, and a closed one is invalid, as on Windows.
//
// A named mutex with a slot in the arena (sync_slots.h) is taken and
// released there while nobody waits for it.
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
};

// What `handle` stands for; null when it is no live handle of this table.
std::shared_ptr<const Held> Find(HANDLE handle);

// The value the server knows `handle` by: itself unless it is one of this
// table's (0, which the server refuses, when that was closed).
std::uint32_t ServerValue(HANDLE handle);

// A new handle of a name this process holds with `access`; null when none.
HANDLE Reuse(proto::ObjectType type, LPCSTR name, std::uint32_t access);

// Keeps a server handle the server just answered for a name, and returns
// the process's handle for it.
HANDLE Adopt(proto::ObjectType type, LPCSTR name, std::uint32_t access, std::uint32_t server, std::uint32_t slot);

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
