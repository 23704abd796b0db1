// Events: manual or auto reset. PulseEvent wakes only the threads waiting at
// that moment (all of them for manual reset, one for auto reset).
#include "event.h"
#include "named.h"

namespace server {

void On(Connection& c, const proto::CreateEvent& request, wire::Bytes data, std::vector<int>&) {
    bool existed = false;
    auto object = CreateOrOpen<proto::CreateEvent>(
        c, request.attributes, data, proto::ObjectType::Event,
        [&] {
            // The attributes that differ between events are set here, inside the builder passed to
            // CreateOrOpen; nothing from the request is applied to `object` after it returns.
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
    // Hold comes after the handle and access checks and before `signaled` is touched, so a refused
    // request leaves the event alone.
    event.Hold();
    switch (request.action) {
    case proto::EventAction::Set:
        // An auto-reset event taken by a waiter is cleared again by Acquire; with nobody waiting
        // it stays set for the next wait.
        event.signaled = true;
        s.WakeWaiters(event);
        break;
    case proto::EventAction::Reset: event.signaled = false; break;
    case proto::EventAction::Pulse:
        // The flag has to be true while WakeWaiters runs, because Signaled reports that field.
        // Clearing it afterwards keeps later waits from passing on an old pulse.
        event.signaled = true;
        s.WakeWaiters(event);
        event.signaled = false;
        break;
    default: return s.Fail<proto::EventOp>(c, 87);
    }
    s.Reply<proto::EventOp>(c, 0);
}

}  // namespace server
