// Events: manual or auto reset, shared with the drivers' ring-0 handles.
#pragma once

#include "server.h"

namespace server {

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

}  // namespace server
