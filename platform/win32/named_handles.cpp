#include "named_handles.h"

#include <map>
#include <mutex>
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
    entry->slot = type == proto::ObjectType::Mutex && slot < arena::kSyncSlots ? slot : 0;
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

// The mutex entry of one of this table's handles, for the calling thread
// `me`, looked up under `guard`; null when the server must answer, for
// `server`.
Entry* Slotted(HANDLE handle, std::uint32_t& server, std::unique_lock<std::mutex>& guard, std::uint32_t& me) {
    server = HandleValue(handle);
    if (!IsNamedHandle(handle)) return nullptr;
    me = MyId();
    Table& t = TheTable();
    guard = std::unique_lock(t.lock);
    t.Fresh();
    Entry* entry = t.At(handle);
    server = entry != nullptr ? entry->server : 0;
    return entry != nullptr && entry->slot != 0 && me != 0 ? entry : nullptr;
}

}  // namespace

DWORD TryTake(HANDLE handle, std::uint32_t& server) {
    std::unique_lock<std::mutex> guard;
    std::uint32_t me = 0;
    Entry* entry = Slotted(handle, server, guard, me);
    if (entry == nullptr) return WAIT_TIMEOUT;
    if (win32::IsNt() && (entry->access & SYNCHRONIZE) == 0) return WAIT_TIMEOUT;
    auto word = arena::SyncSlot(entry->slot);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & (arena::kServerBit | arena::kParkedBit)) != 0) return WAIT_TIMEOUT;
        std::uint32_t owner = arena::MutexOwner(seen), count = arena::MutexCount(seen);
        std::uint64_t sole = seen & arena::kSoleBit, next;
        if (owner == 0) {
            next = sole | arena::MutexWord(me, 1, false);
        } else if (owner == me && count >= 1 && count < arena::kMaxMutexCount) {
            next = sole | arena::MutexWord(me, count + 1, false);
        } else {
            return WAIT_TIMEOUT;
        }
        if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return owner == 0 && arena::MutexAbandoned(seen) ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
}

bool TryRelease(HANDLE handle, std::uint32_t& server) {
    std::unique_lock<std::mutex> guard;
    std::uint32_t me = 0;
    Entry* entry = Slotted(handle, server, guard, me);
    if (entry == nullptr) return false;
    auto word = arena::SyncSlot(entry->slot);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & (arena::kServerBit | arena::kParkedBit)) != 0 || arena::MutexOwner(seen) != me) return false;
        std::uint32_t count = arena::MutexCount(seen);
        if (count == 0) return false;
        std::uint64_t next = (seen & arena::kSoleBit) | (count == 1 ? 0 : arena::MutexWord(me, count - 1, false));
        if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

}  // namespace win32::named
