#pragma once

#include "server.h"

namespace server {

struct Mutex : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Mutex;
    Mutex() : Object(kType) {}
    bool Waitable() const override { return true; }
    bool Signaled(const Thread& thread) const override;
    bool Acquire(Thread& thread) override;
    std::string Describe() const override;
    // The owner ended while holding it.
    void Abandon();

    Thread* owner = nullptr;
    std::uint32_t count = 0;
    bool abandoned = false;
};

}  // namespace server
