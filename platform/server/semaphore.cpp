// Semaphores: a count between zero and a maximum.
#include <algorithm>

#include "named.h"
#include "sync_slots.h"

namespace server {

namespace {

// The count has two homes: `count` while the server holds the semaphore, and a packed word in its
// arena slot otherwise. Load and Word convert between them, so code that reads or changes `count`
// calls Hold first.
struct Semaphore : Slotted {
    static constexpr proto::ObjectType kType = proto::ObjectType::Semaphore;
    Semaphore() : Slotted(kType) {}
    bool Waitable() const override { return true; }
    bool Signaled(const Thread&) const override {
        const_cast<Semaphore*>(this)->Hold();
        return count > 0;
    }
    bool Acquire(Thread&) override {
        // There is no check for zero here: the caller must have seen Signaled return true, or the
        // count would go negative.
        Hold();
        --count;
        return false;
    }
    std::string Describe() const override {
        // Reads the slot's word without calling Hold, so describing a semaphore does not take it
        // out of its slot.
        std::int32_t now = slot != 0 && !held
                               ? std::min<std::int32_t>(arena::SemaphoreCount(arena::SyncSlot(slot).load()), maximum)
                               : count;
        return "semaphore " + name() + " " + std::to_string(now) + "/" + std::to_string(maximum);
    }
    std::int32_t count = 0;
    std::int32_t maximum = 0;

protected:
    // The maximum is the server's own; a count above it is taken as it.
    bool Load(std::uint64_t word) override {
        // With a maximum of 5, a word that says 9 loads as 5, which keeps `maximum - count` from
        // going negative in ReleaseSemaphore.
        count = std::min<std::int32_t>(static_cast<std::int32_t>(arena::SemaphoreCount(word)), maximum);
        return true;
    }
    std::uint64_t Word() const override {
        return arena::SemaphoreWord(static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(maximum));
    }
};

}  // namespace

void On(Connection& c, const proto::CreateSemaphore& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    // A start at 0 of 1 is accepted; 3 of 2, or any maximum of 0, gets 87
    // (ERROR_INVALID_PARAMETER).
    if (request.maximum_count <= 0 || request.initial_count < 0 ||
        request.initial_count > request.maximum_count)
        return s.Fail<proto::CreateSemaphore>(c, 87);
    bool existed = false;
    auto object = CreateOrOpen<proto::CreateSemaphore>(
        c, request.attributes, data, proto::ObjectType::Semaphore,
        [&] {
            auto semaphore = std::make_shared<Semaphore>();
            semaphore->count = request.initial_count;
            semaphore->maximum = request.maximum_count;
            return semaphore;
        },
        existed);
    if (object) ReplyCreated<proto::CreateSemaphore>(c, request.attributes, std::move(object), existed);
}

void On(Connection& c, const proto::ReleaseSemaphore& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::uint32_t access = 0;
    auto found = s.LookupAs<Semaphore>(c, request.handle, &access);
    if (found == nullptr) return s.Fail<proto::ReleaseSemaphore>(c, 6);
    auto& semaphore = *found;
    if (!s.Grants(access, kModifyState)) return s.Fail<proto::ReleaseSemaphore>(c, 5);
    if (request.count <= 0) return s.Fail<proto::ReleaseSemaphore>(c, 87);
    semaphore.Hold();
    // Subtracting avoids the overflow that `count + request.count` could have near the top of the
    // range. At 3 of 5, a release of 2 passes and one of 3 fails with the count untouched.
    if (request.count > semaphore.maximum - semaphore.count)
        return s.Fail<proto::ReleaseSemaphore>(c, 298);  // ERROR_TOO_MANY_POSTS
    // Taken before the waiters wake, since they lower the count again: releasing 2 from 0 replies
    // 0 whoever takes them.
    std::int32_t previous = semaphore.count;
    semaphore.count += request.count;
    s.WakeWaiters(semaphore);
    s.Reply<proto::ReleaseSemaphore>(c, 0, {previous});
}

}  // namespace server
