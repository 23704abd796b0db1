#include "named_handles.h"

#include <deque>
#include <map>
#include <string_view>
#include <mutex>
#include <unordered_map>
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

struct Table {
    std::mutex lock;
    std::uint32_t join = 0;
    std::uint32_t next = kFirstHandle;
    std::unordered_map<std::uint32_t, std::shared_ptr<Entry>> handles;
    std::map<std::string, std::vector<std::shared_ptr<Entry>>, std::less<>> by_name;
    std::deque<std::shared_ptr<Entry>> parked;  // oldest first

    // What was kept belongs to the process's stay on its machine.
    void Fresh() {
        std::uint32_t now = JoinGeneration();
        if (now == join) return;
        handles.clear();
        by_name.clear();
        parked.clear();
        join = now;
    }

    std::shared_ptr<Entry> FindParked(std::string_view name) {
        auto it = by_name.find(name);
        if (it == by_name.end()) return nullptr;
        for (const auto& entry : it->second)
            if (entry->parked) return entry;
        return nullptr;
    }

    // Drops an entry no handle stands for.
    void Forget(const std::shared_ptr<Entry>& entry) {
        auto it = by_name.find(entry->name);
        if (it != by_name.end()) {
            std::erase(it->second, entry);
            if (it->second.empty()) by_name.erase(it);
        }
        if (entry->parked) std::erase(parked, entry);
    }

    HANDLE Add(std::shared_ptr<Entry> entry) {
        while (handles.contains(next)) next = next == kLastHandle ? kFirstHandle : next + 4;
        std::uint32_t value = next;
        next = next == kLastHandle ? kFirstHandle : next + 4;
        ++entry->handles;
        handles.emplace(value, std::move(entry));
        return MakeHandle(value);
    }
};

Table& TheTable() {
    static Table table;
    return table;
}

}  // namespace

bool IsNamedHandle(HANDLE handle) {
    std::uint32_t value = HandleValue(handle);
    return value >= kFirstHandle && value <= kLastHandle;
}

std::shared_ptr<const Held> Find(HANDLE handle) {
    if (!IsNamedHandle(handle)) return nullptr;
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    auto it = t.handles.find(HandleValue(handle));
    return it == t.handles.end() ? nullptr : it->second;
}

std::uint32_t ServerValue(HANDLE handle) {
    if (!IsNamedHandle(handle)) return HandleValue(handle);
    auto held = Find(handle);
    return held == nullptr ? 0 : held->server;
}

HANDLE Reuse(proto::ObjectType type, LPCSTR name, std::uint32_t access) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    auto it = t.by_name.find(std::string_view(name));
    if (it == t.by_name.end()) return nullptr;
    for (const auto& entry : it->second)
        if (!entry->parked && entry->type == type && entry->access == access) return t.Add(entry);
    return nullptr;
}

HANDLE Adopt(proto::ObjectType type, LPCSTR name, std::uint32_t access, std::uint32_t server, std::uint32_t slot,
             bool created, bool null_dacl) {
    auto entry = std::make_shared<Entry>();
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
    t.by_name[entry->name].push_back(entry);
    return t.Add(std::move(entry));
}

namespace {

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

}  // namespace

BOOL Close(HANDLE handle) {
    std::uint32_t server = 0;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        t.Fresh();
        auto it = t.handles.find(HandleValue(handle));
        if (it == t.handles.end()) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        std::shared_ptr<Entry> entry = std::move(it->second);
        t.handles.erase(it);
        if (--entry->handles != 0) return TRUE;
        if (Park(*entry)) {
            entry->parked = true;
            t.parked.push_back(entry);
            if (t.parked.size() <= kMostParked) return TRUE;
            // The oldest goes for good: closed, the server takes it back.
            entry = t.parked.front();
        }
        t.Forget(entry);
        server = entry->server;
    }
    return Succeeded(Call(proto::CloseHandle{server})) ? TRUE : FALSE;
}

HANDLE Revive(LPCSTR name, std::uint32_t access, bool null_dacl, bool owner, std::uint32_t& stale) {
    stale = 0;
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    std::shared_ptr<Entry> entry = t.FindParked(name);
    if (entry == nullptr || entry->type != proto::ObjectType::Mutex) return nullptr;
    std::uint32_t me = ThreadId();
    if (entry->access == access && entry->null_dacl == null_dacl && (me != 0 || !owner)) {
        auto word = arena::SyncSlot(entry->slot);
        std::uint64_t seen = word.load(std::memory_order_acquire);
        // New again: not abandoned, owned as asked.
        std::uint64_t next = arena::kSoleBit | (owner ? arena::MutexWord(me, 1, false) : 0);
        while (Revivable(seen)) {
            if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
                std::erase(t.parked, entry);
                entry->parked = false;
                return t.Add(entry);
            }
        }
    }
    t.Forget(entry);
    stale = entry->server;
    return nullptr;
}

bool Parked(LPCSTR name, std::uint32_t& stale) {
    stale = 0;
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    std::shared_ptr<Entry> entry = t.FindParked(name);
    if (entry == nullptr) return false;
    if (Revivable(arena::SyncSlot(entry->slot).load(std::memory_order_acquire))) return true;
    t.Forget(entry);
    stale = entry->server;
    return false;
}

DWORD TryTake(const Held& held) {
    if (held.slot == 0 || held.slot >= arena::kSyncSlots) return WAIT_TIMEOUT;
    std::uint32_t me = ThreadId();
    if (me == 0) return WAIT_TIMEOUT;
    auto word = arena::SyncSlot(held.slot);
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

bool TryRelease(const Held& held) {
    if (held.slot == 0 || held.slot >= arena::kSyncSlots) return false;
    std::uint32_t me = ThreadId();
    if (me == 0) return false;
    auto word = arena::SyncSlot(held.slot);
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
