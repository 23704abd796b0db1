// Mutexes: owned by a thread with a recursion count; abandoned when the
// owner ends, and the next waiter takes it with WAIT_ABANDONED.
#include "mutex.h"

#include <algorithm>

#include "named.h"
#include "sync_slots.h"

namespace server {

bool Mutex::Load(std::uint64_t word) {
    owner = nullptr;
    count = 0;
    // Parked by the process of its one handle, and free: that handle was
    // closed, so the mutex is gone. Parked otherwise is garbage, ignored.
    if ((word & arena::kParkedBit) != 0 && handle_count == 1 && arena::MutexOwner(word) == 0 &&
        arena::MutexCount(word) == 0) {
        reclaimed = true;
        abandoned = false;
        Names().Remove(*this);
        return false;
    }
    abandoned = arena::MutexAbandoned(word);
    if (std::uint32_t id = arena::MutexOwner(word)) {
        owner = TheServer().FindLiveThread(id);
        abandoned = owner == nullptr;
        if (owner != nullptr) {
            count = std::max<std::uint32_t>(arena::MutexCount(word), 1);
            owner->owned.push_back(std::static_pointer_cast<Mutex>(shared_from_this()));
        }
    }
    return true;
}

std::uint64_t Mutex::Word() const {
    return arena::MutexWord(owner != nullptr ? owner->id : 0, count, abandoned) |
           (handle_count == 1 ? arena::kSoleBit : 0);
}

void Mutex::LetGo() {
    // The slot is the state again: ownership is in it, not in the owner's list.
    if (owner != nullptr) std::erase_if(owner->owned, [&](const auto& m) { return m.get() == this; });
    owner = nullptr;  // the slot has it now; Hold reads it again
}

bool Mutex::Signaled(const Thread& thread) const {
    const_cast<Mutex*>(this)->Hold();
    return owner == nullptr || owner == &thread;
}

bool Mutex::Acquire(Thread& thread) {
    Hold();
    if (owner == &thread) {
        if (count < arena::kMaxMutexCount) ++count;
        return false;
    }
    owner = &thread;
    count = 1;
    thread.owned.push_back(std::static_pointer_cast<Mutex>(shared_from_this()));
    bool was_abandoned = abandoned;
    abandoned = false;
    return was_abandoned;
}

std::string Mutex::Describe() const {
    // Let go, the state is the slot's (shown as it is, checked or not).
    std::uint64_t word = slot != 0 && !held ? arena::SyncSlot(slot).load(std::memory_order_acquire)
                                            : arena::MutexWord(owner != nullptr ? owner->id : 0, count, abandoned);
    std::uint32_t owner_id = arena::MutexOwner(word);
    bool is_abandoned = arena::MutexAbandoned(word);
    std::string text = "mutex " + name();
    if (owner_id != 0) text += " owned by thread " + std::to_string(owner_id);
    if (is_abandoned) text += " abandoned";
    return text;
}

void Mutex::Abandon() {
    Hold();
    owner = nullptr;
    count = 0;
    abandoned = true;
}

void On(Connection& c, const proto::CreateMutex& request, wire::Bytes data, std::vector<int>&) {
    bool existed = false;
    auto object = CreateOrOpen<proto::CreateMutex>(
        c, request.attributes, data, proto::ObjectType::Mutex, [] { return std::make_shared<Mutex>(); },
        existed);
    if (object == nullptr) return;
    // Initial ownership is granted only to the creator of a new mutex.
    if (request.initial_owner != 0 && !existed) static_cast<Mutex&>(*object).Acquire(*c.thread);
    ReplyCreated<proto::CreateMutex>(c, request.attributes, std::move(object), existed);
}

void On(Connection& c, const proto::ReleaseMutex& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto found = s.LookupAs<Mutex>(c, request.handle);
    if (found == nullptr) return s.Fail<proto::ReleaseMutex>(c, 6);
    auto& mutex = *found;
    mutex.Hold();
    if (mutex.owner != c.thread.get()) return s.Fail<proto::ReleaseMutex>(c, 288);  // ERROR_NOT_OWNER
    if (--mutex.count == 0) {
        mutex.owner = nullptr;
        std::erase(c.thread->owned, found);
        s.WakeWaiters(mutex);
    }
    s.Reply<proto::ReleaseMutex>(c, 0);
}

}  // namespace server
