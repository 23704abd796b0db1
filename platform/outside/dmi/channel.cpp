#include "channel.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "dmi_service.h"

namespace dmi_channel {

namespace {

// A provider that takes longer than this for one request counts as gone.
constexpr DWORD kReplyTimeoutMs = 30000;

// Every account uses the channel: the provider runs as a service on NT.
struct OpenToAll {
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    OpenToAll() {
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
        sa = {sizeof sa, &sd, FALSE};
    }
};

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

// The provider's objects as a client holds them for a call: opening and
// closing them for every call cost nine requests, so a process keeps one
// set from one call to the next while the provider that made it runs.
struct Ends {
    HANDLE running = nullptr;
    HANDLE mapping = nullptr;
    HANDLE request_event = nullptr;
    HANDLE reply_event = nullptr;
    Shared* shared = nullptr;
};

void Close(Ends& ends) {
    if (ends.shared != nullptr) UnmapViewOfFile(ends.shared);
    for (HANDLE h : {ends.running, ends.mapping, ends.request_event, ends.reply_event})
        if (h != nullptr) CloseHandle(h);
    ends = Ends{};
}

// The set kept between calls; a call takes it out, so threads that call at
// once open their own. Nothing closes it at the process's end: its handles
// end with the process.
std::mutex kept_lock;
Ends kept;

bool Open(Ends& ends) {
    ends.running = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kRunningMutexName);
    ends.mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kMappingName);
    ends.request_event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kRequestEventName);
    ends.reply_event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kReplyEventName);
    if (ends.mapping != nullptr)
        ends.shared = static_cast<Shared*>(MapViewOfFile(ends.mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
    if (ends.running != nullptr && ends.request_event != nullptr && ends.reply_event != nullptr &&
        ends.shared != nullptr)
        return true;
    Close(ends);
    return false;
}

// The kept set, else a set opened now; `kept_one` says which.
bool Take(Ends& ends, bool& kept_one) {
    {
        std::lock_guard<std::mutex> hold(kept_lock);
        ends = std::exchange(kept, Ends{});
    }
    kept_one = ends.running != nullptr;
    return kept_one || Open(ends);
}

void GiveBack(Ends& ends) {
    {
        std::lock_guard<std::mutex> hold(kept_lock);
        if (kept.running == nullptr) {
            kept = std::exchange(ends, Ends{});
            return;
        }
    }
    Close(ends);
}

// Waits for `object` or the provider's end; true when `object` came first.
bool WaitUnlessGone(HANDLE object, HANDLE running, DWORD timeout) {
    HANDLE both[2] = {object, running};
    DWORD result = WaitForMultipleObjects(2, both, FALSE, timeout);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) return true;
    // The running mutex is only free once its provider ended: give it back.
    if (result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1) ReleaseMutex(running);
    return false;
}

// Set when the provider that made a set had ended before the request went.
constexpr std::uint32_t kGoneBeforeSending = 0xFFFFFFFFu;

// One request and its reply over a set taken for the call.
std::uint32_t Exchange(const Ends& ends, HANDLE turn, const dmi_wire::Writer& request,
                       std::vector<std::uint8_t>& reply) {
    Shared* shared = ends.shared;
    // The running mutex first: a provider that ended is seen before the turn.
    HANDLE first[2] = {ends.running, turn};
    DWORD taken = WaitForMultipleObjects(2, first, FALSE, kReplyTimeoutMs);
    if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED_0) {
        ReleaseMutex(ends.running);
        return kGoneBeforeSending;
    }
    if (taken != WAIT_OBJECT_0 + 1 && taken != WAIT_ABANDONED_0 + 1) return kDmiProviderGone;
    std::uint32_t sequence = shared->request.sequence + 1;
    if (!request.bytes().empty()) std::memcpy(shared->request.data, request.bytes().data(), request.bytes().size());
    shared->request.size = static_cast<std::uint32_t>(request.bytes().size());
    shared->request.sequence = sequence;
    SetEvent(ends.request_event);
    std::uint32_t status = kDmiProviderGone;
    // A reply left from a caller that gave up is skipped by its sequence.
    while (WaitUnlessGone(ends.reply_event, ends.running, kReplyTimeoutMs)) {
        if (shared->reply.sequence != sequence) continue;
        std::uint32_t size = shared->reply.size;
        if (size > dmi_wire::kMaxMessage) break;
        reply.assign(shared->reply.data, shared->reply.data + size);
        status = kDmiOk;
        break;
    }
    ReleaseMutex(turn);
    return status;
}

}  // namespace

std::uint32_t Call(const dmi_wire::Writer& request, std::vector<std::uint8_t>& reply) {
    reply.clear();
    if (request.bytes().size() > dmi_wire::kMaxMessage) return kDmiTooLarge;
    for (;;) {
        Ends ends;
        bool kept_one = false;
        if (!Take(ends, kept_one)) return kDmiNoProvider;
        OpenToAll security;
        Handle turn(CreateMutexA(&security.sa, FALSE, kTurnMutexName));
        if (!turn) {
            GiveBack(ends);
            return kDmiNoProvider;
        }
        std::uint32_t status = Exchange(ends, turn.get(), request, reply);
        if (status == kDmiOk) {
            GiveBack(ends);
            return status;
        }
        // A provider that ended takes its set along; a kept set's provider
        // may have been followed by another, found by the names.
        Close(ends);
        if (status != kGoneBeforeSending) return status;
        if (!kept_one) return kDmiProviderGone;
    }
}

void Forget() {
    Ends ends;
    {
        std::lock_guard<std::mutex> hold(kept_lock);
        ends = std::exchange(kept, Ends{});
    }
    Close(ends);
}

Server::Server() {
    OpenToAll security;
    running_ = CreateMutexA(&security.sa, TRUE, kRunningMutexName);
    if (running_ == nullptr) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Clients may still hold the mutex of a provider that ended; it is
        // ours once free, and another provider's while it runs.
        DWORD result = WaitForSingleObject(running_, 0);
        if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
            CloseHandle(running_);
            running_ = nullptr;
            return;
        }
    }
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, &security.sa, PAGE_READWRITE, 0, sizeof(Shared),
                                  kMappingName);
    request_ = CreateEventA(&security.sa, FALSE, FALSE, kRequestEventName);
    reply_ = CreateEventA(&security.sa, FALSE, FALSE, kReplyEventName);
    if (mapping_ == nullptr || request_ == nullptr || reply_ == nullptr) return;
    shared_ = static_cast<Shared*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
    ready_ = CreateEventA(&security.sa, TRUE, FALSE, kDmiProviderReadyEvent);
    if (shared_ != nullptr && ready_ != nullptr) SetEvent(ready_);
}

Server::~Server() {
    if (ready_ != nullptr) ResetEvent(ready_);
    if (shared_ != nullptr) UnmapViewOfFile(shared_);
    for (HANDLE h : {mapping_, request_, reply_, ready_})
        if (h != nullptr) CloseHandle(h);
    if (running_ != nullptr) {
        ReleaseMutex(running_);
        CloseHandle(running_);
    }
}

void Server::Serve(HANDLE stop, const Handler& handler) {
    std::vector<std::uint8_t> request(dmi_wire::kMaxMessage);
    HANDLE both[2] = {stop, request_};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        std::uint32_t sequence = shared_->request.sequence;
        std::uint32_t size = shared_->request.size;
        dmi_wire::Writer reply;
        if (size > dmi_wire::kMaxMessage) {
            reply.U32(kDmiBadArgument);
        } else {
            std::memcpy(request.data(), shared_->request.data, size);
            dmi_wire::Reader reader(request.data(), size);
            handler(reader, reply);
        }
        if (reply.bytes().size() > dmi_wire::kMaxMessage) {
            reply = dmi_wire::Writer();
            reply.U32(kDmiTooLarge);
        }
        std::memcpy(shared_->reply.data, reply.bytes().data(), reply.bytes().size());
        shared_->reply.size = static_cast<std::uint32_t>(reply.bytes().size());
        shared_->reply.sequence = sequence;
        SetEvent(reply_);
    }
}

}  // namespace dmi_channel
