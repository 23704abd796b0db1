#include "channel.h"

#include <cstring>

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

class View {
public:
    explicit View(HANDLE mapping)
        : shared_(static_cast<Shared*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)))) {}
    ~View() {
        if (shared_ != nullptr) UnmapViewOfFile(shared_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    Shared* get() const { return shared_; }

private:
    Shared* shared_;
};

// Waits for `object` or the provider's end; true when `object` came first.
bool WaitUnlessGone(HANDLE object, HANDLE running, DWORD timeout) {
    HANDLE both[2] = {object, running};
    DWORD result = WaitForMultipleObjects(2, both, FALSE, timeout);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) return true;
    // The running mutex is only free once its provider ended: give it back.
    if (result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1) ReleaseMutex(running);
    return false;
}

}  // namespace

std::uint32_t Call(const dmi_wire::Writer& request, std::vector<std::uint8_t>& reply) {
    reply.clear();
    if (request.bytes().size() > dmi_wire::kMaxMessage) return kDmiTooLarge;
    Handle running(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kRunningMutexName));
    Handle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kMappingName));
    Handle request_event(OpenEventA(EVENT_MODIFY_STATE, FALSE, kRequestEventName));
    Handle reply_event(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kReplyEventName));
    if (!running || !mapping || !request_event || !reply_event) return kDmiNoProvider;
    OpenToAll security;
    Handle turn(CreateMutexA(&security.sa, FALSE, kTurnMutexName));
    View view(mapping.get());
    Shared* shared = view.get();
    if (!turn || shared == nullptr) return kDmiNoProvider;

    if (!WaitUnlessGone(turn.get(), running.get(), kReplyTimeoutMs)) return kDmiProviderGone;
    std::uint32_t sequence = shared->request.sequence + 1;
    if (!request.bytes().empty()) std::memcpy(shared->request.data, request.bytes().data(), request.bytes().size());
    shared->request.size = static_cast<std::uint32_t>(request.bytes().size());
    shared->request.sequence = sequence;
    SetEvent(request_event.get());
    std::uint32_t status = kDmiProviderGone;
    // A reply left from a caller that gave up is skipped by its sequence.
    while (WaitUnlessGone(reply_event.get(), running.get(), kReplyTimeoutMs)) {
        if (shared->reply.sequence != sequence) continue;
        std::uint32_t size = shared->reply.size;
        if (size > dmi_wire::kMaxMessage) break;
        reply.assign(shared->reply.data, shared->reply.data + size);
        status = kDmiOk;
        break;
    }
    ReleaseMutex(turn.get());
    return status;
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
