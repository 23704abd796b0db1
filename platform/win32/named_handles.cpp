#include "named_handles.h"

#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client.h"
#include "sync_slots.h"

namespace win32::named {

namespace {

struct Entry : Held {
    std::uint32_t handles = 0;  // the process's handles that stand for it
    bool parked = false;        // none: its mutex is parked
};

// Parked mutexes keep their slots from other mutexes: a process keeps a few.
constexpr std::size_t kMostParked = 16;

// A handle's value is its place in the table and that place's generation,
// so a closed handle stays invalid until its place was used 2,048 times.
constexpr std::uint32_t kPlaceBits = 16;
constexpr std::uint32_t kPlaces = 1u << kPlaceBits;
constexpr std::uint32_t kGenerations = ((kLastHandle - kFirstHandle) / 4 + 1) >> kPlaceBits;

struct Place {
    Entry* entry = nullptr;  // by_name has it
    std::uint32_t generation = 0;
};

struct Table {
    std::mutex lock;
    std::uint32_t join = 0;
    std::vector<Place> places;
    std::vector<std::uint32_t> free_places;
    std::map<std::string, std::vector<std::unique_ptr<Entry>>, std::less<>> by_name;
    std::vector<Entry*> parked;  // oldest first

    // What was kept belongs to the process's stay on its machine.
    void Fresh() {
        std::uint32_t now = JoinGeneration();
        if (now == join) return;
        places.clear();
        free_places.clear();
        by_name.clear();
        parked.clear();
        join = now;
    }

    Place* PlaceOf(HANDLE handle) {
        std::uint32_t value = HandleValue(handle);
        if (value < kFirstHandle || value > kLastHandle || value % 4 != 0) return nullptr;
        std::uint32_t n = (value - kFirstHandle) / 4, index = n % kPlaces;
        if (index >= places.size() || places[index].entry == nullptr || places[index].generation != n / kPlaces)
            return nullptr;
        return &places[index];
    }

    Entry* At(HANDLE handle) {
        Place* place = PlaceOf(handle);
        return place != nullptr ? place->entry : nullptr;
    }

    // Null when every place is taken.
    HANDLE Add(Entry* entry) {
        std::uint32_t index;
        if (!free_places.empty()) {
            index = free_places.back();
            free_places.pop_back();
        } else if (places.size() < kPlaces) {
            index = static_cast<std::uint32_t>(places.size());
            places.emplace_back();
        } else {
            return nullptr;
        }
        Place& place = places[index];
        place.entry = entry;
        ++entry->handles;
        return MakeHandle(kFirstHandle + (place.generation * kPlaces + index) * 4);
    }

    // The entry of `place` loses a handle.
    Entry* Remove(Place& place) {
        Entry* entry = std::exchange(place.entry, nullptr);
        place.generation = (place.generation + 1) % kGenerations;
        free_places.push_back(static_cast<std::uint32_t>(&place - places.data()));
        --entry->handles;
        return entry;
    }

    // Drops an entry no handle stands for, answering its server handle.
    std::uint32_t Forget(Entry* entry) {
        std::uint32_t server = entry->server;
        if (entry->parked) std::erase(parked, entry);
        auto it = by_name.find(entry->name);
        if (it != by_name.end()) {
            std::erase_if(it->second, [&](const auto& e) { return e.get() == entry; });
            if (it->second.empty()) by_name.erase(it);
        }
        return server;
    }
};

Table& TheTable() {
    static Table table;
    return table;
}

// The calling thread's id, kept for the fast paths (a thread's id changes
// only with a new stay on the machine).
struct Me {
    std::uint32_t join = 0;
    std::uint32_t id = 0;
};
thread_local Me t_me __attribute__((tls_model("initial-exec")));

std::uint32_t MyId() {
    std::uint32_t join = JoinGeneration();
    if (t_me.id == 0 || t_me.join != join) t_me = {join, ThreadId()};
    return t_me.id;
}

// A parked mutex's word, as the process may take it back: parked, sole,
// free, and not in the server's hands.
bool Revivable(std::uint64_t word) {
    return (word & (arena::kServerBit | arena::kParkedBit | arena::kSoleBit)) == (arena::kParkedBit | arena::kSoleBit);
}

// Parks the mutex of an entry whose last handle goes: the process made it,
// it is free, and it has no other handle in the machine (the sole bit).
bool Park(const Entry& entry) {
    if (entry.type != proto::ObjectType::Mutex || !entry.created || entry.slot == 0) return false;
    auto word = arena::SyncSlot(entry.slot);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & (arena::kServerBit | arena::kParkedBit | arena::kSoleBit)) != arena::kSoleBit ||
            arena::MutexOwner(seen) != 0 || arena::MutexCount(seen) != 0)
            return false;
        if (word.compare_exchange_weak(seen, seen | arena::kParkedBit, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
            return true;
    }
}

// Takes a parked mutex back as a new one.
bool Revive(const Entry& entry, bool owner) {
    std::uint32_t me = owner ? MyId() : 0;
    if (owner && me == 0) return false;
    auto word = arena::SyncSlot(entry.slot);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    // New again: not abandoned, owned as asked.
    std::uint64_t next = arena::kSoleBit | (owner ? arena::MutexWord(me, 1, false) : 0);
    while (Revivable(seen)) {
        if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
    return false;
}

}  // namespace

bool IsNamedHandle(HANDLE handle) {
    std::uint32_t value = HandleValue(handle);
    return value >= kFirstHandle && value <= kLastHandle;
}

std::uint32_t ServerValue(HANDLE handle) {
    if (!IsNamedHandle(handle)) return HandleValue(handle);
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    Entry* entry = t.At(handle);
    return entry != nullptr ? entry->server : 0;
}

Found Lookup(proto::ObjectType type, LPCSTR name, std::uint32_t access, bool create, bool null_dacl, bool owner) {
    Found found;
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    auto it = t.by_name.find(std::string_view(name));
    if (it == t.by_name.end()) return found;
    Entry* parked = nullptr;
    for (const auto& entry : it->second) {
        if (entry->parked) {
            parked = entry.get();
        } else if (entry->type == type && entry->access == access) {
            found.handle = t.Add(entry.get());
            found.existed = found.handle != nullptr;
            return found;
        }
    }
    if (parked == nullptr) return found;
    if (create && parked->type == type && parked->access == access && parked->null_dacl == null_dacl &&
        Revive(*parked, owner)) {
        std::erase(t.parked, parked);
        parked->parked = false;
        found.handle = t.Add(parked);
        if (found.handle != nullptr) return found;
    } else if (!create && Revivable(arena::SyncSlot(parked->slot).load(std::memory_order_acquire))) {
        // Whatever the type asked for: nothing has the name.
        found.gone = true;
        return found;
    }
    found.stale = t.Forget(parked);
    return found;
}

HANDLE Adopt(proto::ObjectType type, LPCSTR name, std::uint32_t access, std::uint32_t server, std::uint32_t slot,
             bool created, bool null_dacl) {
    auto entry = std::make_unique<Entry>();
    entry->server = server;
    entry->type = type;
    entry->access = access;
    entry->name = name;
    entry->slot = slot < arena::kSyncSlots ? slot : 0;
    entry->created = created;
    entry->null_dacl = null_dacl;
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    HANDLE handle = t.Add(entry.get());
    // A full table: the server's handle serves alone.
    if (handle == nullptr) return MakeHandle(server);
    t.by_name[entry->name].push_back(std::move(entry));
    return handle;
}

BOOL Close(HANDLE handle) {
    std::uint32_t server = 0;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        t.Fresh();
        Place* place = t.PlaceOf(handle);
        if (place == nullptr) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        Entry* entry = t.Remove(*place);
        if (entry->handles != 0) return TRUE;
        if (Park(*entry)) {
            entry->parked = true;
            t.parked.push_back(entry);
            if (t.parked.size() <= kMostParked) return TRUE;
            // The oldest goes for good: closed, the server takes it back.
            entry = t.parked.front();
        }
        server = t.Forget(entry);
    }
    return Succeeded(Call(proto::CloseHandle{server})) ? TRUE : FALSE;
}

namespace {

// The entry of one of this table's handles with a slot, for the calling
// thread `me`, looked up under `guard`; null when the server must answer,
// for `server`. On NT the handle must grant `rights`, as the server checks;
// only rights asked for by name count.
Entry* Slotted(HANDLE handle, std::uint32_t rights, std::uint32_t& server, std::unique_lock<std::mutex>& guard,
               std::uint32_t& me) {
    server = HandleValue(handle);
    if (!IsNamedHandle(handle)) return nullptr;
    me = MyId();
    Table& t = TheTable();
    guard = std::unique_lock(t.lock);
    t.Fresh();
    Entry* entry = t.At(handle);
    server = entry != nullptr ? entry->server : 0;
    if (entry == nullptr || entry->slot == 0 || me == 0) return nullptr;
    return !win32::IsNt() || (entry->access & rights) == rights ? entry : nullptr;
}

// Changes the word of `slot` to what `next` makes of it, unless the server
// holds it or `next` answers nothing (the server must answer).
template <class Next>
bool Change(std::uint32_t slot, Next next) {
    auto word = arena::SyncSlot(slot);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & arena::kServerBit) != 0) return false;
        std::optional<std::uint64_t> changed = next(seen);
        if (!changed) return false;
        if (word.compare_exchange_weak(seen, *changed, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

constexpr std::uint32_t kModifyState = 0x0002;  // EVENT_MODIFY_STATE, SEMAPHORE_MODIFY_STATE

}  // namespace

bool TryWait(HANDLE handle, DWORD ms, DWORD& result, std::uint32_t& server) {
    std::unique_lock<std::mutex> guard;
    std::uint32_t me = 0;
    Entry* entry = Slotted(handle, SYNCHRONIZE, server, guard, me);
    if (entry == nullptr) return false;
    switch (entry->type) {
    case proto::ObjectType::Mutex:
        // Free or this thread's; anything else is the server's to answer
        // (an owner that ended left it abandoned).
        return Change(entry->slot, [&](std::uint64_t seen) -> std::optional<std::uint64_t> {
            std::uint32_t owner = arena::MutexOwner(seen), count = arena::MutexCount(seen);
            std::uint64_t sole = seen & arena::kSoleBit;
            if ((seen & arena::kParkedBit) != 0) return std::nullopt;
            result = owner == 0 && arena::MutexAbandoned(seen) ? WAIT_ABANDONED : WAIT_OBJECT_0;
            if (owner == 0) return sole | arena::MutexWord(me, 1, false);
            if (owner == me && count >= 1 && count < arena::kMaxMutexCount)
                return sole | arena::MutexWord(me, count + 1, false);
            return std::nullopt;
        });
    case proto::ObjectType::Event:
        // A set event is taken (an auto-reset one resets); an unset one
        // answers a wait that does not wait.
        return Change(entry->slot, [&](std::uint64_t seen) -> std::optional<std::uint64_t> {
            bool set = (seen & arena::kEventSet) != 0;
            if (!set && ms != 0) return std::nullopt;
            result = set ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            return set && (seen & arena::kEventManual) == 0 ? seen & ~arena::kEventSet : seen;
        });
    case proto::ObjectType::Semaphore:
        return Change(entry->slot, [&](std::uint64_t seen) -> std::optional<std::uint64_t> {
            std::uint32_t count = arena::SemaphoreCount(seen);
            if (count == 0 && ms != 0) return std::nullopt;
            result = count != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            return count != 0 ? arena::SemaphoreWord(count - 1, arena::SemaphoreMaximum(seen)) : seen;
        });
    default: return false;
    }
}

bool TryRelease(HANDLE handle, std::uint32_t& server) {
    std::unique_lock<std::mutex> guard;
    std::uint32_t me = 0;
    Entry* entry = Slotted(handle, 0, server, guard, me);
    if (entry == nullptr || entry->type != proto::ObjectType::Mutex) return false;
    return Change(entry->slot, [&](std::uint64_t seen) -> std::optional<std::uint64_t> {
        std::uint32_t count = arena::MutexCount(seen);
        if ((seen & arena::kParkedBit) != 0 || arena::MutexOwner(seen) != me || count == 0) return std::nullopt;
        return (seen & arena::kSoleBit) | (count == 1 ? 0 : arena::MutexWord(me, count - 1, false));
    });
}

bool TryEvent(HANDLE handle, proto::EventAction action, std::uint32_t& server) {
    std::unique_lock<std::mutex> guard;
    std::uint32_t me = 0;
    Entry* entry = Slotted(handle, kModifyState, server, guard, me);
    if (entry == nullptr || entry->type != proto::ObjectType::Event) return false;
    // Nobody waits while the server bit is clear: a pulse leaves it unset.
    bool set = action == proto::EventAction::Set;
    if (!set && action != proto::EventAction::Reset && action != proto::EventAction::Pulse) return false;
    return Change(entry->slot, [&](std::uint64_t seen) -> std::optional<std::uint64_t> {
        return set ? seen | arena::kEventSet : seen & ~arena::kEventSet;
    });
}

bool TryReleaseSemaphore(HANDLE handle, LONG count, LONG& previous, std::uint32_t& server) {
    std::unique_lock<std::mutex> guard;
    std::uint32_t me = 0;
    Entry* entry = Slotted(handle, kModifyState, server, guard, me);
    if (entry == nullptr || entry->type != proto::ObjectType::Semaphore || count <= 0) return false;
    // Too many posts are the server's to refuse.
    return Change(entry->slot, [&](std::uint64_t seen) -> std::optional<std::uint64_t> {
        std::uint32_t now = arena::SemaphoreCount(seen), maximum = arena::SemaphoreMaximum(seen);
        if (now > maximum || static_cast<std::uint32_t>(count) > maximum - now) return std::nullopt;
        previous = static_cast<LONG>(now);
        return arena::SemaphoreWord(now + static_cast<std::uint32_t>(count), maximum);
    });
}

}  // namespace win32::named
