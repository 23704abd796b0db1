// Mutexes: owned by a thread with a recursion count; abandoned when the
// owner ends, and the next waiter takes it with WAIT_ABANDONED.
#include "mutex.h"

#include <algorithm>

#include "named.h"

namespace server {

bool Mutex::Signaled(const Thread& thread) const { return owner == nullptr || owner == &thread; }

bool Mutex::Acquire(Thread& thread) {
    if (owner == &thread) {
        ++count;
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
    std::string text = "mutex " + name();
    if (owner != nullptr) text += " owned by thread " + std::to_string(owner->id);
    if (abandoned) text += " abandoned";
    return text;
}

void Mutex::Abandon() {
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
    if (mutex.owner != c.thread.get()) return s.Fail<proto::ReleaseMutex>(c, 288);  // ERROR_NOT_OWNER
    if (--mutex.count == 0) {
        mutex.owner = nullptr;
        std::erase(c.thread->owned, found);
        s.WakeWaiters(mutex);
    }
    s.Reply<proto::ReleaseMutex>(c, 0);
}

}  // namespace server
