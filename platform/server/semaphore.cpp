// Semaphores: a count between zero and a maximum.
#include "named.h"

namespace server {

namespace {

struct Semaphore : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Semaphore;
    Semaphore() : Object(kType) {}
    bool Waitable() const override { return true; }
    bool Signaled(const Thread&) const override { return count > 0; }
    bool Acquire(Thread&) override {
        --count;
        return false;
    }
    std::string Describe() const override {
        return "semaphore " + name() + " " + std::to_string(count) + "/" + std::to_string(maximum);
    }
    std::int32_t count = 0;
    std::int32_t maximum = 0;
};

}  // namespace

void On(Connection& c, const proto::CreateSemaphore& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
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
    if (request.count > semaphore.maximum - semaphore.count)
        return s.Fail<proto::ReleaseSemaphore>(c, 298);  // ERROR_TOO_MANY_POSTS
    std::int32_t previous = semaphore.count;
    semaphore.count += request.count;
    s.WakeWaiters(semaphore);
    s.Reply<proto::ReleaseSemaphore>(c, 0, {previous});
}

}  // namespace server
