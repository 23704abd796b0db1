// Waits on objects and sleeps. A wait that cannot be satisfied at once
// parks the thread in a WaitBlock; every change of an object's state wakes
// the blocks waiting on it, oldest first.
#include <algorithm>
#include <cstring>

#include "server.h"

namespace server {

namespace {
constexpr std::uint32_t kWaitObject0 = 0x000;
constexpr std::uint32_t kWaitAbandoned0 = 0x080;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
}  // namespace

// Tests a wait and, if it is met, takes what it waited for. kWaitTimeout here means "not yet" and
// leaves every object untaken, so the call can be repeated at each wake. block.thread must be set
// beforehand, as both Signaled and Acquire depend on the thread.
std::uint32_t Server::TrySatisfy(WaitBlock& block) {
    Thread& thread = *block.thread;
    auto& objects = block.objects;
    if (block.wait_all) {
        for (const auto& object : objects)
            if (!object->Signaled(thread)) return kWaitTimeout;
        if (block.ready && !block.ready()) return kWaitTimeout;
        // All or nothing: only now is each one taken.
        std::uint32_t result = kWaitObject0;
        // Acquire stands left of the && so that it runs for every object, even after an abandoned
        // one was found. The first abandoned index decides the result: with objects 1 and 2 of
        // three abandoned, it is 0x81.
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->Acquire(thread) && result == kWaitObject0)
                result = kWaitAbandoned0 + static_cast<std::uint32_t>(i);
        return result;
    }
    // In a wait for any, the lowest signaled index wins and only that object is taken: index 2
    // gives 2, or 0x82 if it was abandoned.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->Signaled(thread)) {
            bool abandoned = objects[i]->Acquire(thread);
            return (abandoned ? kWaitAbandoned0 : kWaitObject0) + static_cast<std::uint32_t>(i);
        }
    }
    // The extra condition comes after the objects and reports one past the last index, so 3 with
    // three objects.
    if (block.ready && block.ready()) return kWaitObject0 + static_cast<std::uint32_t>(objects.size());
    return kWaitTimeout;
}

// Parks the thread. The thread owns the block, while the objects and the timer only refer to it,
// so a block has to leave through CancelWait, which undoes both links before it is destroyed.
void Server::Block(Thread& thread, std::unique_ptr<WaitBlock> block, std::uint32_t timeout_ms) {
    WaitBlock* raw = block.get();
    raw->thread = &thread;
    for (const auto& object : raw->objects) object->waiters.push_back(raw);
    if (timeout_ms != kInfinite) {
        raw->timer = clock_.Add(clock_.Now() + timeout_ms, [this, &thread] {
            if (thread.wait) {
                // This timer has already fired; clearing its id keeps CancelWait from cancelling
                // it.
                thread.wait->timer = 0;
                CompleteWait(thread, kWaitTimeout);
            }
        });
    }
    thread.wait = std::move(block);
}

// Unhooks the thread's wait without answering it and hands the block to the caller, or null if the
// thread was not waiting.
std::unique_ptr<WaitBlock> Server::CancelWait(Thread& thread) {
    std::unique_ptr<WaitBlock> block = std::move(thread.wait);
    if (block == nullptr) return nullptr;
    for (const auto& object : block->objects) {
        auto& list = object->waiters;
        // An object named twice in a wait for any has the block in its list twice, so every entry
        // is removed.
        list.erase(std::remove(list.begin(), list.end(), block.get()), list.end());
    }
    if (block->timer != 0) clock_.Cancel(block->timer);
    block->timer = 0;
    return block;
}

// Ends a wait and sends the reply its kind calls for. The block is unhooked first, so the thread
// no longer counts as waiting when the reply is made. Without a connection the wait just ends
// unanswered.
void Server::CompleteWait(Thread& thread, std::uint32_t result, std::uint32_t error) {
    std::unique_ptr<WaitBlock> block = CancelWait(thread);
    if (block == nullptr || thread.connection == nullptr) return;
    switch (block->kind) {
    case WaitBlock::Kind::Wait: {
        proto::Wait::Reply reply{result};
        Reply<proto::Wait>(*thread.connection, error, reply);
        break;
    }
    case WaitBlock::Kind::Sleep: Reply<proto::Sleep>(*thread.connection, error); break;
    case WaitBlock::Kind::Message: block->finish(*thread.connection, result, error); break;
    case WaitBlock::Kind::Start: {
        proto::HelloThread::Reply reply{thread.id};
        Reply<proto::HelloThread>(*thread.connection, error, reply);
        break;
    }
    }
}

void Server::WakeWaiters(Object& object) {
    // Completing a wait edits the lists, so walk a copy and skip the blocks
    // that another completion already ended.
    std::vector<WaitBlock*> blocks(object.waiters.begin(), object.waiters.end());
    for (WaitBlock* block : blocks) {
        // An ended block may already be destroyed, so its pointer is only compared, not followed,
        // until it is found in the list.
        if (std::find(object.waiters.begin(), object.waiters.end(), block) == object.waiters.end())
            continue;
        // An earlier waiter may have used up the signal, so each block is tested afresh and stays
        // parked if nothing is left for it.
        std::uint32_t result = TrySatisfy(*block);
        if (result != kWaitTimeout) CompleteWait(*block->thread, result);
    }
    RunWakeHooks(object);
}

// Turns the request's packed 32-bit handles into objects: 8 bytes are two handles, 6 bytes are
// refused with 87. On an error the block may already hold some objects, so the caller must drop
// it.
std::uint32_t Server::CollectWaitObjects(Connection& c, wire::Bytes data, std::size_t most, WaitBlock& block) {
    std::size_t count = data.size() / sizeof(std::uint32_t);
    if (count > most || data.size() % sizeof(std::uint32_t) != 0) return 87;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t handle;
        std::memcpy(&handle, data.data() + i * sizeof handle, sizeof handle);
        std::uint32_t access = 0;
        auto object = Lookup(c, handle, &access);
        if (object == nullptr || !object->Waitable()) return 6;
        if (!Grants(access, kSynchronize)) return 5;
        // The same object twice in a wait for all is refused.
        if (block.wait_all && std::find(block.objects.begin(), block.objects.end(), object) != block.objects.end())
            return 87;
        block.objects.push_back(std::move(object));
    }
    return 0;
}

void On(Connection& c, const proto::Wait& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    if (data.empty()) return s.Fail<proto::Wait>(c, 87);
    auto block = std::make_unique<WaitBlock>();
    block->kind = WaitBlock::Kind::Wait;
    block->thread = c.thread.get();
    block->wait_all = request.wait_all != 0;
    if (std::uint32_t error = s.CollectWaitObjects(c, data, proto::kMaxWaitObjects, *block))
        return s.Fail<proto::Wait>(c, error);
    // A wait that can be met now never parks. With a timeout of 0 the request is a poll and
    // answers kWaitTimeout at once.
    std::uint32_t result = s.TrySatisfy(*block);
    if (result != kWaitTimeout || request.timeout_ms == 0)
        return s.Reply<proto::Wait>(c, 0, {result});
    s.Block(*c.thread, std::move(block), request.timeout_ms);
}

void On(Connection& c, const proto::Sleep& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    if (request.ms == 0) return s.Reply<proto::Sleep>(c, 0);
    // This block has no objects, so the timer is what normally ends it; with kInfinite no timer is
    // set.
    auto block = std::make_unique<WaitBlock>();
    block->kind = WaitBlock::Kind::Sleep;
    s.Block(*c.thread, std::move(block), request.ms);
}

}  // namespace server
