// Events: manual or auto reset. PulseEvent wakes only the threads waiting at
// that moment (all of them for manual reset, one for auto reset).
#include "named.h"

namespace server {

namespace {

struct Event : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Event;
    Event() : Object(kType) {}
    bool Waitable() const override { return true; }
    bool Signaled(const Thread&) const override { return signaled; }
    bool Acquire(Thread&) override {
        if (!manual_reset) signaled = false;
        return false;
    }
    std::string Describe() const override {
        return "event " + name() + (manual_reset ? " manual" : " auto") + (signaled ? " set" : "");
    }
    bool manual_reset = false;
    bool signaled = false;
};

}  // namespace

void On(Connection& c, const proto::CreateEvent& request, wire::Bytes data, std::vector<int>&) {
    bool existed = false;
    auto object = CreateOrOpen<proto::CreateEvent>(
        c, request.attributes, data, proto::ObjectType::Event,
        [&] {
            auto event = std::make_shared<Event>();
            event->manual_reset = request.manual_reset != 0;
            event->signaled = request.initial_state != 0;
            return event;
        },
        existed);
    if (object) ReplyCreated<proto::CreateEvent>(c, request.attributes, std::move(object), existed);
}

void On(Connection& c, const proto::EventOp& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::uint32_t access = 0;
    auto found = s.LookupAs<Event>(c, request.handle, &access);
    if (found == nullptr) return s.Fail<proto::EventOp>(c, 6);
    auto& event = *found;
    if (!s.Grants(access, kModifyState)) return s.Fail<proto::EventOp>(c, 5);
    switch (request.action) {
    case proto::EventAction::Set:
        event.signaled = true;
        s.WakeWaiters(event);
        break;
    case proto::EventAction::Reset: event.signaled = false; break;
    case proto::EventAction::Pulse:
        event.signaled = true;
        s.WakeWaiters(event);
        event.signaled = false;
        break;
    default: return s.Fail<proto::EventOp>(c, 87);
    }
    s.Reply<proto::EventOp>(c, 0);
}

}  // namespace server
