#include "named_handles.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client.h"
#include "sync_slots.h"

namespace win32::named {

namespace {

struct Entry : Held {
    std::uint32_t handles = 0;  // the process's handles that stand for it
};

struct Table {
    std::mutex lock;
    std::uint32_t join = 0;
    std::uint32_t next = kFirstHandle;
    std::unordered_map<std::uint32_t, std::shared_ptr<Entry>> handles;
    std::map<std::string, std::vector<std::shared_ptr<Entry>>> by_name;

    // What was kept belongs to the process's stay on its machine.
    void Fresh() {
        std::uint32_t now = JoinGeneration();
        if (now == join) return;
        handles.clear();
        by_name.clear();
        join = now;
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
    auto it = t.by_name.find(name);
    if (it == t.by_name.end()) return nullptr;
    for (const auto& entry : it->second)
        if (entry->type == type && entry->access == access) return t.Add(entry);
    return nullptr;
}

HANDLE Adopt(proto::ObjectType type, LPCSTR name, std::uint32_t access, std::uint32_t server, std::uint32_t slot) {
    auto entry = std::make_shared<Entry>();
    entry->server = server;
    entry->type = type;
    entry->access = access;
    entry->name = name;
    entry->slot = type == proto::ObjectType::Mutex ? slot : 0;
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.Fresh();
    t.by_name[entry->name].push_back(entry);
    return t.Add(std::move(entry));
}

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
        auto& list = t.by_name[entry->name];
        std::erase(list, entry);
        if (list.empty()) t.by_name.erase(entry->name);
        server = entry->server;
    }
    return Succeeded(Call(proto::CloseHandle{server})) ? TRUE : FALSE;
}

DWORD TryTake(const Held& held) {
    if (held.slot == 0 || held.slot >= arena::kSyncSlots) return WAIT_TIMEOUT;
    std::uint32_t me = ThreadId();
    if (me == 0) return WAIT_TIMEOUT;
    auto word = arena::SyncSlot(held.slot);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & arena::kServerBit) != 0) return WAIT_TIMEOUT;
        std::uint32_t owner = arena::MutexOwner(seen), count = arena::MutexCount(seen);
        std::uint64_t next;
        if (owner == 0) {
            next = arena::MutexWord(me, 1, false);
        } else if (owner == me && count >= 1 && count < arena::kMaxMutexCount) {
            next = arena::MutexWord(me, count + 1, false);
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
        if ((seen & arena::kServerBit) != 0 || arena::MutexOwner(seen) != me) return false;
        std::uint32_t count = arena::MutexCount(seen);
        if (count == 0) return false;
        std::uint64_t next = count == 1 ? 0 : arena::MutexWord(me, count - 1, false);
        if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

}  // namespace win32::named
