// Named pipes: byte-mode duplex instances under "\\.\pipe\NAME". A pipe name
// holds up to its maximum of instances; each is listening (a client may
// open it), connected, closing (the client went, its bytes still readable)
// or disconnected (the server must connect it again). Each end is an object
// of its own, alive while a handle names it; a request that must wait
// blocks its thread until the instance changes.
#include <algorithm>
#include <cctype>
#include <deque>
#include <utility>

#include "server.h"

namespace server {

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorBrokenPipe = 109;
constexpr std::uint32_t kErrorCallNotImplemented = 120;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorPipeBusy = 231;
constexpr std::uint32_t kErrorNoData = 232;
constexpr std::uint32_t kErrorPipeNotConnected = 233;
constexpr std::uint32_t kErrorPipeConnected = 535;
constexpr std::uint32_t kErrorPipeListening = 536;
constexpr std::uint32_t kErrorOperationAborted = 995;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr std::uint32_t kAccessInbound = 1, kAccessOutbound = 2;
constexpr std::uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
// The bytes a writer may have queued before it waits for the reader.
constexpr std::size_t kMinQuota = 4096;
// The most one read answers (a read may always answer less).
constexpr std::uint32_t kMostRead = 64 * 1024;

// What a waiting request watches: never signalled itself, it only wakes
// the blocks whose condition it may have changed.
struct Wake : Object {
    Wake() : Object(proto::ObjectType::Event) {}
    bool Waitable() const override { return true; }
};

struct Family;

// The state both ends share. Each end holds it by shared pointer, so it outlasts whichever end
// closes first, and it keeps its family alive in turn.
struct Instance {
    enum class State { Listening, Connected, Closing, Disconnected };
    std::shared_ptr<Family> family;
    State state = State::Listening;
    bool server_open = true;
    bool connect_asked = false;  // the server's connect waits: a client that came counts
    // Goes up at each open and each disconnect, and a client end remembers the value it was given.
    // The first client gets 1; a disconnect makes it 2, so that end stops being attached, and the
    // next client gets 3.
    std::uint32_t client_generation = 0;  // the client end that is connected now
    std::deque<std::uint8_t> to_server, to_client;
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
};

struct Family {
    std::string name;  // as first created
    std::uint32_t max_instances = 1;
    std::uint32_t open_mode = 0;
    std::uint32_t in_size = 0, out_size = 0;
    Security security;
    std::vector<std::weak_ptr<Instance>> instances;
    // Drops instances whose last reference has gone and counts the rest. An instance still held by
    // one end counts too, even when the server's end is closed.
    std::size_t Live() {
        std::erase_if(instances, [](const std::weak_ptr<Instance>& i) { return i.expired(); });
        return instances.size();
    }
};

std::map<std::string, std::weak_ptr<Family>>& Families() {
    static std::map<std::string, std::weak_ptr<Family>> families;
    return families;
}

// Lower-cases the name for the map, so "Log" and "LOG" reach one family. The cast to unsigned char
// is needed because tolower is undefined for negative values other than EOF.
std::string Key(std::string name) {
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name;
}

// One end of an instance; the handle tables hold it.
struct PipeEnd : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Pipe;
    PipeEnd() : Object(kType) {}
    ~PipeEnd() override;
    std::string Describe() const override {
        return std::string("pipe ") + (server ? "server " : "client ") + instance->family->name;
    }
    std::shared_ptr<Instance> instance;
    bool server = false;
    std::uint32_t generation = 0;  // a client end: which connection of the instance it was
    // Whether this client end is still the instance's connected client.
    bool Attached() const {
        // Both tests are needed: the generation rules out ends of earlier connections, and the
        // state rules out an instance that has been disconnected.
        return !server && generation == instance->client_generation &&
               (instance->state == Instance::State::Connected || instance->state == Instance::State::Closing);
    }
    std::deque<std::uint8_t>& Inbound() { return server ? instance->to_server : instance->to_client; }
    std::deque<std::uint8_t>& Outbound() { return server ? instance->to_client : instance->to_server; }
};

std::size_t Quota(const Instance& instance, bool to_server) {
    // An in_size of 0 still gives 4096 bytes, while 65536 is taken as it is. The in size limits
    // bytes going to the server, the out size those going to the client.
    return std::max<std::size_t>(kMinQuota, to_server ? instance.family->in_size : instance.family->out_size);
}

PipeEnd::~PipeEnd() {
    // Whichever end goes, only the queue it would have read is dropped; what it wrote stays for
    // the other end. A client end that is no longer attached must leave the state alone, since the
    // instance may be serving a newer client.
    Instance& i = *instance;
    if (server) {
        i.server_open = false;  // the client may still read what was written
        i.to_server.clear();
    } else if (Attached()) {
        i.state = Instance::State::Closing;
        i.to_client.clear();
    }
    TheServer().WakeWaiters(*i.wake);
}

// A request waiting on a pipe: what it waits for, and how it answers.
struct PendingKey {
    std::uint32_t process_id;
    std::uint32_t handle;
};
// Each parked request has an entry here, whose flag is shared with its wait block, so a cancel can
// reach the block through process id and handle.
std::vector<std::pair<PendingKey, std::shared_ptr<bool>>>& Cancels() {
    static std::vector<std::pair<PendingKey, std::shared_ptr<bool>>> cancels;
    return cancels;
}

// Parks the calling thread until `ready` holds or the handle's requests are
// cancelled; `answer` then replies (told whether it was cancelled).
void Park(Connection& c, std::uint32_t handle, const std::shared_ptr<Instance>& instance, std::function<bool()> ready,
          std::function<void(Connection&, bool cancelled)> answer, std::function<void(Connection&, std::uint32_t)> fail) {
    auto cancelled = std::make_shared<bool>(false);
    PendingKey key{c.thread->process->id, handle};
    Cancels().push_back({key, cancelled});
    auto block = std::make_unique<WaitBlock>();
    block->kind = WaitBlock::Kind::Message;
    block->objects.push_back(instance->wake);
    block->ready = [ready = std::move(ready), cancelled] { return *cancelled || ready(); };
    block->finish = [answer = std::move(answer), fail = std::move(fail), cancelled](Connection& c, std::uint32_t,
                                                                                      std::uint32_t error) {
        // The flag's address identifies this request's entry, as several requests may share one
        // process and handle. The entry goes on every outcome, before any reply.
        std::erase_if(Cancels(), [&](const auto& entry) { return entry.second == cancelled; });
        if (error != 0) return fail(c, error);
        answer(c, *cancelled);
    };
    TheServer().Block(*c.thread, std::move(block), kInfinite);
}

std::shared_ptr<PipeEnd> EndOf(Connection& c, std::uint32_t handle, std::uint32_t* access = nullptr) {
    return TheServer().LookupAs<PipeEnd>(c, handle, access);
}

// Why an end cannot read now (0: it can, or may once bytes come).
std::uint32_t ReadState(PipeEnd& end) {
    Instance& i = *end.instance;
    if (end.server) {
        switch (i.state) {
        case Instance::State::Listening: return kErrorPipeListening;
        case Instance::State::Disconnected: return kErrorPipeNotConnected;
        // The client has gone, but its queued bytes are still readable; the broken pipe shows once
        // they are used up.
        case Instance::State::Closing: return i.to_server.empty() ? kErrorBrokenPipe : 0;
        case Instance::State::Connected: return 0;
        }
    }
    if (!end.Attached()) return kErrorPipeNotConnected;
    if (!i.server_open || i.state == Instance::State::Disconnected) return i.to_client.empty() ? kErrorBrokenPipe : 0;
    return 0;
}

// Why an end cannot write now (0: it can).
std::uint32_t WriteState(PipeEnd& end) {
    Instance& i = *end.instance;
    if (end.server) {
        switch (i.state) {
        case Instance::State::Listening: return kErrorPipeListening;
        case Instance::State::Disconnected: return kErrorPipeNotConnected;
        case Instance::State::Closing: return kErrorNoData;
        case Instance::State::Connected: return 0;
        }
    }
    if (!end.Attached()) return kErrorPipeNotConnected;
    if (!i.server_open) return kErrorNoData;
    return 0;
}

void AnswerRead(Connection& c, PipeEnd& end, std::uint32_t size) {
    Server& s = TheServer();
    auto& in = end.Inbound();
    // A read takes what is there and does not wait to fill the size: with 100 bytes queued and
    // 4096 asked, it answers 100.
    std::size_t n = std::min<std::size_t>({in.size(), size, kMostRead});
    // Reached with an empty queue when a state change ended the wait; the state then gives the
    // error, with broken pipe as the fallback.
    if (n == 0) return s.Fail<proto::PipeRead>(c, ReadState(end) != 0 ? ReadState(end) : kErrorBrokenPipe);
    std::vector<std::uint8_t> bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    s.WakeWaiters(*end.instance->wake);  // a writer waiting for room, a flush
    s.Reply<proto::PipeRead>(c, 0, {}, bytes);
}

}  // namespace

void On(Connection& c, const proto::CreatePipe& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    if (!s.IsNt()) return s.Fail<proto::CreatePipe>(c, kErrorCallNotImplemented);
    std::string name;
    // The bare name is expected here, so a backslash anywhere in it makes it invalid.
    if (!ParseName(data, name) || name.empty() || name.find('\\') != std::string::npos)
        return s.Fail<proto::CreatePipe>(c, kErrorInvalidName);
    std::uint32_t access = request.open_mode & (kAccessInbound | kAccessOutbound);
    if (access == 0 || request.max_instances == 0 || request.max_instances > 255 ||
        (request.pipe_mode & ~0x0Fu) != 0)
        return s.Fail<proto::CreatePipe>(c, kErrorInvalidParameter);
    auto& families = Families();
    // Indexing creates an empty entry for a new name, and an entry whose family has died also
    // locks to null. Both lead to the branch that makes a family and stores it.
    std::shared_ptr<Family> family = families[Key(name)].lock();
    if (family != nullptr) {
        // MayOpen wants an Object and a family is none, so a temporary one carries its security.
        // It has no name, so its destructor leaves the namespace alone.
        Object probe(proto::ObjectType::Pipe);
        probe.security = family->security;
        if (!s.MayOpen(c, probe)) return s.Fail<proto::CreatePipe>(c, kErrorAccessDenied);
        // Later instances take the first one's open mode and limit.
        if (access != (family->open_mode & (kAccessInbound | kAccessOutbound)))
            return s.Fail<proto::CreatePipe>(c, kErrorAccessDenied);
        if (family->Live() >= family->max_instances) return s.Fail<proto::CreatePipe>(c, kErrorPipeBusy);
    } else {
        family = std::make_shared<Family>();
        family->name = name;
        family->max_instances = request.max_instances;
        family->open_mode = request.open_mode;
        family->in_size = request.in_size;
        family->out_size = request.out_size;
        family->security.creator_account = c.thread->process->account;
        family->security.null_dacl = request.attributes.null_dacl != 0;
        families[Key(name)] = family;
    }
    auto instance = std::make_shared<Instance>();
    instance->family = family;
    // The family refers back weakly; a shared pointer here would form a ring with instance->family
    // and neither would be freed.
    family->instances.push_back(instance);
    auto end = std::make_shared<PipeEnd>();
    end->instance = instance;
    end->server = true;
    std::uint32_t handle = s.AddHandle(*c.thread->process, end, 0x001F01FF, request.attributes.inherit != 0);
    s.Reply<proto::CreatePipe>(c, 0, {handle});
}

void On(Connection& c, const proto::OpenPipe& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    if (!ParseName(data, name) || name.empty()) return s.Fail<proto::OpenPipe>(c, kErrorInvalidName);
    auto found = Families().find(Key(name));
    std::shared_ptr<Family> family = found == Families().end() ? nullptr : found->second.lock();
    if (family == nullptr || family->Live() == 0) return s.Fail<proto::OpenPipe>(c, kErrorFileNotFound);
    Object probe(proto::ObjectType::Pipe);
    probe.security = family->security;
    if (!s.MayOpen(c, probe)) return s.Fail<proto::OpenPipe>(c, kErrorAccessDenied);
    // A client reads what the server writes: its access must fit the pipe's direction.
    bool wants_read = (request.access & (kGenericRead | 0x0001)) != 0;
    bool wants_write = (request.access & (kGenericWrite | 0x0002)) != 0;
    // A pipe opened with mode 1 carries bytes to the server alone, so a client asking to read is
    // refused while one asking to write passes.
    if ((wants_read && !(family->open_mode & kAccessOutbound)) || (wants_write && !(family->open_mode & kAccessInbound)))
        return s.Fail<proto::OpenPipe>(c, kErrorAccessDenied);
    for (auto& weak : family->instances) {
        auto instance = weak.lock();
        // Taking the first listening instance also takes it out of the running, since its state
        // changes at once. When none listens, the client gets pipe busy rather than a wait.
        if (instance == nullptr || !instance->server_open || instance->state != Instance::State::Listening) continue;
        instance->state = Instance::State::Connected;
        instance->to_server.clear();
        instance->to_client.clear();
        auto end = std::make_shared<PipeEnd>();
        end->instance = instance;
        end->generation = ++instance->client_generation;
        std::uint32_t handle = s.AddHandle(*c.thread->process, end, 0x001F01FF, request.inherit != 0);
        // A server parked in its connect sees the state leave Listening and completes.
        s.WakeWaiters(*instance->wake);
        return s.Reply<proto::OpenPipe>(c, 0, {handle});
    }
    s.Fail<proto::OpenPipe>(c, kErrorPipeBusy);
}

void On(Connection& c, const proto::ConnectPipe& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto end = EndOf(c, request.handle);
    if (end == nullptr || !end->server) return s.Fail<proto::ConnectPipe>(c, kErrorInvalidHandle);
    auto instance = end->instance;
    // Reading the mark also clears it, so one earlier non-waiting connect earns one success. The
    // next call on the same connection reports 535, or 232 if the client has gone.
    bool asked = std::exchange(instance->connect_asked, false);
    switch (instance->state) {
    case Instance::State::Connected:
        if (asked) return s.Reply<proto::ConnectPipe>(c, 0);
        return s.Fail<proto::ConnectPipe>(c, kErrorPipeConnected);
    case Instance::State::Closing:
        if (asked) return s.Reply<proto::ConnectPipe>(c, 0);
        return s.Fail<proto::ConnectPipe>(c, kErrorNoData);
    // A disconnected instance becomes open to clients again only here; OpenPipe skips it until
    // then.
    case Instance::State::Disconnected: instance->state = Instance::State::Listening; break;
    case Instance::State::Listening: break;
    }
    if (!request.wait) {
        // An overlapped connect: it is pending from now, its helper asks again.
        instance->connect_asked = true;
        return s.Fail<proto::ConnectPipe>(c, proto::kPipeWouldBlock);
    }
    Park(
        c, request.handle, instance, [instance] { return instance->state != Instance::State::Listening; },
        [instance](Connection& c, bool cancelled) {
            Server& s = TheServer();
            if (cancelled) return s.Fail<proto::ConnectPipe>(c, kErrorOperationAborted);
            // A client that came and went already still counts as connected.
            if (instance->state == Instance::State::Connected || instance->state == Instance::State::Closing)
                return s.Reply<proto::ConnectPipe>(c, 0);
            s.Fail<proto::ConnectPipe>(c, kErrorPipeNotConnected);
        },
        [](Connection& c, std::uint32_t error) { TheServer().Fail<proto::ConnectPipe>(c, error); });
}

void On(Connection& c, const proto::DisconnectPipe& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto end = EndOf(c, request.handle);
    if (end == nullptr || !end->server) return s.Fail<proto::DisconnectPipe>(c, kErrorInvalidHandle);
    Instance& i = *end->instance;
    if (i.state == Instance::State::Listening) return s.Fail<proto::DisconnectPipe>(c, kErrorPipeListening);
    i.state = Instance::State::Disconnected;
    ++i.client_generation;  // the client's end is cut off
    // Unread bytes in both directions are lost, so a server that wants its last reply delivered
    // has to flush before this.
    i.to_server.clear();
    i.to_client.clear();
    // Parked reads and writes on either end wake up and find error 233.
    s.WakeWaiters(*i.wake);
    s.Reply<proto::DisconnectPipe>(c, 0);
}

void On(Connection& c, const proto::PipeRead& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto end = EndOf(c, request.handle);
    if (end == nullptr) return s.Fail<proto::PipeRead>(c, kErrorInvalidHandle);
    // A read of no bytes never waits; it only reports the state as its status.
    if (request.size == 0) return s.Reply<proto::PipeRead>(c, ReadState(*end));
    if (!end->Inbound().empty()) return AnswerRead(c, *end, request.size);
    if (std::uint32_t error = ReadState(*end)) return s.Fail<proto::PipeRead>(c, error);
    if (!request.wait) return s.Fail<proto::PipeRead>(c, proto::kPipeWouldBlock);
    std::uint32_t size = request.size;
    // The lambdas own the end, so it stays alive until the request is answered. A change of state
    // ends the wait too, or a reader would hang after the other end went.
    Park(
        c, request.handle, end->instance, [end] { return !end->Inbound().empty() || ReadState(*end) != 0; },
        [end, size](Connection& c, bool cancelled) {
            if (cancelled) return TheServer().Fail<proto::PipeRead>(c, kErrorOperationAborted);
            AnswerRead(c, *end, size);
        },
        [](Connection& c, std::uint32_t error) { TheServer().Fail<proto::PipeRead>(c, error); });
}

void On(Connection& c, const proto::PipeWrite& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    auto end = EndOf(c, request.handle);
    if (end == nullptr) return s.Fail<proto::PipeWrite>(c, kErrorInvalidHandle);
    if (std::uint32_t error = WriteState(*end)) return s.Fail<proto::PipeWrite>(c, error);
    // A write needs some room, not enough for everything: with a limit of 4096 and 4095 bytes
    // queued, 10000 more are accepted whole and leave 14095. Later writes then wait until the
    // queue is below 4096.
    auto room = [end] { return end->Outbound().size() < Quota(*end->instance, !end->server); };
    // The write may run after this call has returned, so it keeps its own copy of the request's
    // bytes.
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    auto write = [end, bytes](Connection& c) {
        Server& s = TheServer();
        // The state is tested again because a parked write may have been woken by the other end
        // going away.
        if (std::uint32_t error = WriteState(*end)) return s.Fail<proto::PipeWrite>(c, error);
        end->Outbound().insert(end->Outbound().end(), bytes.begin(), bytes.end());
        s.WakeWaiters(*end->instance->wake);
        s.Reply<proto::PipeWrite>(c, 0, {static_cast<std::uint32_t>(bytes.size())});
    };
    // An empty write adds nothing to the queue, so it succeeds even when there is no room.
    if (room() || bytes.empty()) return write(c);
    if (!request.wait) return s.Fail<proto::PipeWrite>(c, proto::kPipeWouldBlock);
    Park(
        c, request.handle, end->instance, [end, room] { return room() || WriteState(*end) != 0; },
        [write](Connection& c, bool cancelled) {
            if (cancelled) return TheServer().Fail<proto::PipeWrite>(c, kErrorOperationAborted);
            write(c);
        },
        [](Connection& c, std::uint32_t error) { TheServer().Fail<proto::PipeWrite>(c, error); });
}

void On(Connection& c, const proto::PipePeek& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto end = EndOf(c, request.handle);
    if (end == nullptr) return s.Fail<proto::PipePeek>(c, kErrorInvalidHandle);
    auto& in = end->Inbound();
    // An empty queue on a working connection is no error: the reply gives zero and no bytes.
    if (in.empty())
        if (std::uint32_t error = ReadState(*end)) return s.Fail<proto::PipePeek>(c, error);
    // Nothing is removed and no writer is woken. The reply gives the whole queue length beside the
    // copied bytes: 100 queued and 10 asked returns 10 bytes and the number 100.
    std::size_t n = std::min<std::size_t>({in.size(), request.size, kMostRead});
    std::vector<std::uint8_t> bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    s.Reply<proto::PipePeek>(c, 0, {static_cast<std::uint32_t>(in.size())}, bytes);
}

void On(Connection& c, const proto::PipeFlush& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto end = EndOf(c, request.handle);
    if (end == nullptr) return s.Fail<proto::PipeFlush>(c, kErrorInvalidHandle);
    // The flush is over when the other end has read everything, or when this end can no longer
    // write, which would otherwise leave it waiting forever.
    auto drained = [end] { return end->Outbound().empty() || WriteState(*end) != 0; };
    // Only a departed peer is reported here, even if the queue is empty; an end that is listening
    // or disconnected flushes with success.
    if (drained()) return s.Reply<proto::PipeFlush>(c, WriteState(*end) == kErrorNoData ? kErrorBrokenPipe : 0);
    Park(
        c, request.handle, end->instance, drained,
        [end](Connection& c, bool cancelled) {
            std::uint32_t error = cancelled ? kErrorOperationAborted : WriteState(*end) != 0 ? kErrorBrokenPipe : 0;
            TheServer().Reply<proto::PipeFlush>(c, error);
        },
        [](Connection& c, std::uint32_t error) { TheServer().Fail<proto::PipeFlush>(c, error); });
}

void On(Connection& c, const proto::PipeCancel& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto end = EndOf(c, request.handle);
    if (end == nullptr) return s.Fail<proto::PipeCancel>(c, kErrorInvalidHandle);
    std::uint32_t process_id = c.thread->process->id;
    // Requests match by process and handle number, so every thread of the process waiting on this
    // handle is included, but not one using a duplicate handle.
    for (auto& [key, cancelled] : Cancels())
        if (key.process_id == process_id && key.handle == request.handle) *cancelled = true;
    // Waking comes after the loop because a finishing block erases its entry from the vector being
    // walked.
    s.WakeWaiters(*end->instance->wake);
    s.Reply<proto::PipeCancel>(c, 0);
}

}  // namespace server
