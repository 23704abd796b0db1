/*
 * Answers attribute queries, given by group, attribute and key, with values fetched through
 * CallAgent, read from the registry or fixed in the code. An exported call clears the shared
 * answer, finds the group's handler, settles the key and lets the handler fill the answer in; an
 * answer left clear means there is no such value. Handlers hold AolAgentLock while they load and
 * read g_cache, which fills piece by piece on demand and is dropped whole when a lock is taken
 * more than two seconds after the last refresh. Tables are walked by id, the caller passing back
 * the last key.
 */
#include "aol_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_link.h"

namespace pelusar {

namespace {

constexpr std::uint32_t kTypeInteger = 5;
constexpr std::uint32_t kTypeInteger64 = 6;
constexpr std::uint32_t kTypeDisplayString = 8;
// Stands for no row. One-row groups refuse it because they accept key 1 alone, so a walk that
// reaches it ends in a clear answer.
constexpr DWORD kNoKey = 0xFFFFFFFF;

// --- The answer ---------------------------------------------------------

struct TextStore {
    // Counts the bytes of the text without its terminator.
    std::uint32_t length;
    char text[kMaxAnswerText + 1];
};
// There is one answer per process, and its data pointer leads into g_number or g_text. Each
// exported call overwrites what the previous one returned.
AttributeValue g_value;
std::uint32_t g_number[2];  // a 64-bit value keeps 0 in its high word
TextStore g_text;

void SetNumber(AttributeValue* out, DWORD attribute, std::uint32_t n, std::uint32_t type = kTypeInteger) {
    // Both words are written, so a reader of the 64-bit type sees the same number: a flag that is
    // on is stored as {1, 0}, not as 1 beside a stale high word.
    g_number[0] = n;
    g_number[1] = 0;
    *out = {attribute, type, g_number};
}
void SetFlag(AttributeValue* out, DWORD attribute, bool on) { SetNumber(out, attribute, on ? 1 : 0, kTypeInteger64); }
void SetText(AttributeValue* out, DWORD attribute, const std::string& text) {
    // Longer text is cut to kMaxAnswerText bytes, not refused. The buffer has one byte more, so
    // the terminator fits even then.
    std::size_t n = std::min<std::size_t>(text.size(), kMaxAnswerText);
    std::memcpy(g_text.text, text.data(), n);
    g_text.text[n] = '\0';
    g_text.length = static_cast<std::uint32_t>(n);
    *out = {attribute, kTypeDisplayString, &g_text};
}

// --- Agent answers --------------------------------------------------------

std::uint32_t NowSeconds() { return GetTickCount() / 1000; }

// A BSTR in the ANSI code page; empty when null, empty or unconvertible.
std::string Ansi(BSTR text) {
    if (text == nullptr) return "";
    int length = static_cast<int>(SysStringLen(text));
    if (length == 0) return "";
    // The first call measures and the second converts. The length is passed explicitly, so neither
    // counts a terminator, and a byte count that differs from the measured one is treated as a
    // failure.
    int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "";
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), bytes, nullptr, nullptr) != bytes) return "";
    return out;
}

// The error trace: every failing agent call, discarded.
void TraceAolError(HRESULT, DWORD, const char*) {}

// An agent call's outputs, owned by the call (see CallAgent); BSTRs freed
// with it.
template <std::size_t Numbers, std::size_t Texts>
struct Outputs {
    // C++ has no zero-length arrays, hence at least one element. Everything starts at zero or
    // null, so the destructor can run even when the method failed before setting its outputs.
    DWORD n[Numbers == 0 ? 1 : Numbers] = {};
    BSTR t[Texts == 0 ? 1 : Texts] = {};
    DWORD error = 0;
    ~Outputs() {
        for (BSTR s : t) SysFreeString(s);
    }
};

template <std::size_t N, std::size_t T>
using OutputsPtr = std::shared_ptr<Outputs<N, T>>;

// Runs one agent method; true when both its HRESULT and its error code are
// 0. `error_out` gets the error code (for the end of an enumeration).
template <std::size_t N, std::size_t T, class F>
bool Ask(const char* method, const OutputsPtr<N, T>& out, F call, DWORD* error_out = nullptr) {
    HRESULT hr = CallAgent([out, call](IAOLConfig* agent) -> HRESULT {
        // The agent's thread can be started anew after StopAgent, and then it has no agent
        // although the link still counts as connected. The call fails here before the pointer is
        // used.
        if (agent == nullptr) return E_POINTER;
        return call(agent, *out);
    });
    // After a timeout the agent's thread may still be writing to `out`, so it is read only once
    // the call has answered with S_OK. Callers keep the same rule by using `out` only when Ask
    // returned true.
    DWORD error = hr == S_OK ? out->error : 0;
    if (error_out != nullptr) *error_out = error;
    if (hr != S_OK || error != 0) {
        TraceAolError(hr != S_OK ? hr : static_cast<HRESULT>(error), error, method);
        return false;
    }
    return true;
}

// The other two interfaces, obtained for one call.
template <class I, class F>
HRESULT WithInterface(IAOLConfig* agent, REFIID iid, F f) {
    I* other = nullptr;
    // Meant to run inside an agent call, since the interface belongs to that thread. `f` has
    // finished before this returns, so it may capture the call's locals by reference, but it must
    // not keep the pointer, which is released right after.
    HRESULT hr = agent->QueryInterface(iid, reinterpret_cast<void**>(&other));
    if (FAILED(hr) || other == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = f(other);
    other->Release();
    return hr;
}

// --- Caches -------------------------------------------------------------

enum class Load { empty, loaded, failed };

template <std::size_t N>
struct Numbers {
    // A failure is remembered just like a success: the method is asked once in the life of the
    // cache, not again for every attribute that depends on it.
    Load state = Load::empty;
    DWORD v[N] = {};
};

struct EventInfo {
    DWORD id = 0;
    std::string name;
    bool enabled = false;
    bool status = false;
    std::uint32_t refreshed = 0;  // seconds
    void RefreshStatus();
};

struct SubCapability {
    DWORD id = 0;
    std::string name;
    std::string description;
};

struct ClientCapability {
    DWORD id = 0;
    std::string name;
    std::string description;
    std::vector<SubCapability> subs;
};

struct Caches {
    Load client = Load::empty;
    std::string client_text[5];
    BSTR client_id = nullptr;
    Numbers<4> heartbeat;
    Numbers<5> watchdog;
    Numbers<6> retransmit;
    Numbers<4> monitoring;
    Load destination = Load::empty;
    std::string address;
    std::uint16_t port = 0;
    bool lcid_loaded = false;
    DWORD lcid = 0;
    bool events_loaded = false;
    std::vector<EventInfo> events;
    bool capabilities_loaded = false;
    std::vector<ClientCapability> capabilities;

    void Drop() {
        // client_id is a raw BSTR owned by the cache, and the struct has no destructor. Assigning
        // over it without this call would leak the string; a null one is accepted.
        SysFreeString(client_id);
        *this = Caches{};
    }
};

// AolAgentLock's state: one process-wide lock with a nesting count.
std::recursive_mutex g_agent_lock;
int g_depth = 0;
bool g_tried = false;
bool g_connected = false;
std::uint32_t g_last_refresh = 0;
Caches g_cache;

bool RefreshAolAgent() {
    std::uint32_t now = NowSeconds();
    // With the last refresh at second 100 the cache still serves at 102 and is dropped at 103.
    // Nothing is fetched here; each part is loaded again when it is next needed.
    if (g_connected && now > g_last_refresh + 2) {
        g_cache.Drop();
        g_last_refresh = now;
    }
    if (!g_tried) {
        // Set before the attempt, so a failed connection is not retried. From then on each group
        // except ComponentIdGroup answers nothing.
        g_tried = true;
        g_connected = ConnectAgent();
        if (g_connected) g_last_refresh = now;
    }
    return g_connected;
}

class AolAgentLock {
public:
    AolAgentLock() {
        g_agent_lock.lock();
        // Only the outermost lock refreshes, so a nested one cannot drop rows that its outer
        // holder still points into. The mutex stays held during agent calls, so another caller may
        // wait here as long as such a call takes.
        if (g_depth == 0) RefreshAolAgent();
        ++g_depth;
    }
    ~AolAgentLock() {
        --g_depth;
        g_agent_lock.unlock();
    }
    bool Connected() const { return g_connected; }
};

void EventInfo::RefreshStatus() {
    std::uint32_t now = NowSeconds();
    // Asks again only when the last answer is at least two seconds old by the clock: one stamped
    // 50 is kept at 51 and renewed at 52.
    if (now <= refreshed + 1) return;
    // Stamped before asking, so a failing call is not repeated at once; the flags then keep their
    // earlier values.
    refreshed = now;
    auto out = std::make_shared<Outputs<2, 0>>();
    // Copied out of the row because a late call may still run after the cache, and this row with
    // it, was dropped.
    DWORD event = id;
    if (Ask("GetEventStatus", out, [event](IAOLConfig* a, Outputs<2, 0>& o) {
            return a->GetEventStatus(event, &o.n[0], &o.n[1], &o.error);
        })) {
        enabled = out->n[0] == 1;
        status = out->n[1] == 1;
    }
}

bool LoadClientInfo() {
    Caches& c = g_cache;
    if (c.client == Load::empty) {
        auto out = std::make_shared<Outputs<0, 5>>();
        bool ok = Ask("GetClientInfo", out, [](IAOLConfig* a, Outputs<0, 5>& o) {
            return a->GetClientInfo(&o.t[0], &o.t[1], &o.t[2], &o.t[3], &o.t[4], &o.error);
        });
        c.client = ok ? Load::loaded : Load::failed;
        if (ok) {
            for (int i = 0; i < 5; ++i) c.client_text[i] = Ansi(out->t[i]);
            // The cache takes over this string while client_text[4] holds its ANSI form. The
            // source must be nulled, or the destructor of Outputs would free what the cache still
            // uses.
            c.client_id = out->t[4];
            out->t[4] = nullptr;  // kept as the client identifier
        }
    }
    return c.client == Load::loaded;
}

template <std::size_t N, class F>
bool LoadNumbers(Numbers<N>& cache, const char* method, F call) {
    // N is deduced from the cache, so the callable must take Outputs<N, 0> with the same N. A
    // method with another number of outputs needs its Numbers member resized too.
    if (cache.state == Load::empty) {
        auto out = std::make_shared<Outputs<N, 0>>();
        bool ok = Ask(method, out, call);
        cache.state = ok ? Load::loaded : Load::failed;
        if (ok) std::copy(out->n, out->n + N, cache.v);
    }
    return cache.state == Load::loaded;
}

// The order in which the outputs are passed in this and the next three loaders fixes the indices
// that AgentConfigGroup reads, so the two must change together.
bool LoadHeartbeat() {
    return LoadNumbers(g_cache.heartbeat, "GetHeartbeatInfo", [](IAOLConfig* a, Outputs<4, 0>& o) {
        return a->GetHeartbeatInfo(&o.n[0], &o.n[1], &o.n[2], &o.n[3], &o.error);
    });
}
bool LoadWatchdog() {
    return LoadNumbers(g_cache.watchdog, "GetWatchdogInfo", [](IAOLConfig* a, Outputs<5, 0>& o) {
        return a->GetWatchdogInfo(&o.n[0], &o.n[1], &o.n[2], &o.n[3], &o.n[4], &o.error);
    });
}
bool LoadRetransmit() {
    return LoadNumbers(g_cache.retransmit, "GetRetransmitInfo", [](IAOLConfig* a, Outputs<6, 0>& o) {
        return a->GetRetransmitInfo(&o.n[0], &o.n[1], &o.n[2], &o.n[3], &o.n[4], &o.n[5], &o.error);
    });
}
bool LoadMonitoring() {
    return LoadNumbers(g_cache.monitoring, "GetMonitoringInfo", [](IAOLConfig* a, Outputs<4, 0>& o) {
        return a->GetMonitoringInfo(&o.n[0], &o.n[1], &o.n[2], &o.n[3], &o.error);
    });
}

bool LoadEventDestination() {
    Caches& c = g_cache;
    if (c.destination == Load::empty) {
        auto out = std::make_shared<Outputs<1, 1>>();
        bool ok = Ask("GetEventDestinationInfo", out, [](IAOLConfig* a, Outputs<1, 1>& o) {
            return a->GetEventDestinationInfo(&o.t[0], &o.n[0], &o.error);
        });
        c.destination = ok ? Load::loaded : Load::failed;
        if (ok) {
            c.address = Ansi(out->t[0]);
            // Only the low 16 bits of the agent's number are kept.
            c.port = static_cast<std::uint16_t>(out->n[0]);
        }
    }
    return c.destination == Load::loaded;
}

DWORD ReadRegistryDword(const char* key_name, const char* value, bool& found) {
    found = false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD data = 0, type = 0, size = sizeof data;
    LONG read = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    // A missing key, a missing value, another type or a size other than four bytes all give 0 with
    // `found` false, so a caller can tell a stored 0 from no value.
    found = read == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data;
    return found ? data : 0;
}

DWORD ReadHardwareVersion() {
    bool found = false;
    // `found` is not passed on: a missing value reads as 0 here.
    return ReadRegistryDword(kHardwareVersionKey, kHardwareVersionValue, found);
}

DWORD GetProxyLcid() {
    Caches& c = g_cache;
    if (!c.lcid_loaded) {
        bool found = false;
        c.lcid = ReadRegistryDword(kProxyLcidKey, kProxyLcidValue, found);
        // A stored 0 is kept; the system default replaces only a value that could not be read.
        // Either result then stays until the cache is dropped.
        if (!found) c.lcid = GetSystemDefaultLCID();
        c.lcid_loaded = true;
    }
    return c.lcid;
}

void LoadEventList() {
    Caches& c = g_cache;
    if (c.events_loaded) return;
    // Set before the enumeration, so one that breaks off part way is not restarted on the next
    // query; the rows that came serve until the cache is dropped.
    c.events_loaded = true;
    std::uint32_t started = NowSeconds();
    for (bool first = true;; first = false) {
        auto out = std::make_shared<Outputs<3, 1>>();
        DWORD error = 0;
        bool ok = Ask(first ? "GetFirstEventInfo" : "GetNextEventInfo", out,
                      [first](IAOLConfig* a, Outputs<3, 1>& o) {
                          return first ? a->GetFirstEventInfo(&o.n[0], &o.t[0], &o.n[1], &o.n[2], &o.error)
                                       : a->GetNextEventInfo(&o.n[0], &o.t[0], &o.n[1], &o.n[2], &o.error);
                      },
                      &error);
        if (!ok) return;  // error 37 ends the list; any other failure keeps what came
        // The agent's flag counts as on only when it is exactly 1. The row is stamped with the
        // time taken before the first call, so RefreshStatus leaves the flags from the list alone
        // until they are old enough.
        c.events.push_back({out->n[0], Ansi(out->t[0]), out->n[1] == 1, false, started});
    }
}

// One capability or sub-capability answer: id, has-sub, name, description.
using EnumOutputs = Outputs<3, 2>;

// The client's BSTR as a call takes it: a copy of its own, since a late
// call may still read it after the cache was dropped.
using SharedBstr = std::shared_ptr<OLECHAR>;
SharedBstr ClientCopy() {
    BSTR id = g_cache.client_id;
    // The length is given, so the copy is exact even with null characters inside. The deleter also
    // runs for a null pointer, which SysFreeString accepts.
    return SharedBstr(id != nullptr ? SysAllocStringLen(id, SysStringLen(id)) : nullptr, SysFreeString);
}

std::vector<SubCapability> LoadSubCapabilities(DWORD capability, DWORD lcid) {
    std::vector<SubCapability> subs;
    SharedBstr client = ClientCopy();
    for (bool first = true;; first = false) {
        auto out = std::make_shared<EnumOutputs>();
        bool ok = Ask(first ? "GetFirstClientSubCapability" : "GetNextClientSubCapability", out,
                      [first, client, capability, lcid](IAOLConfig* a, EnumOutputs& o) {
                          return WithInterface<IAOLClientControl>(a, IID_IAOLClientControl, [&](IAOLClientControl* cc) {
                              return first ? cc->GetFirstClientSubCapability(client.get(), capability, &o.n[2],
                                                                             &o.n[0], &o.t[0], &o.t[1], lcid, &o.error)
                                           : cc->GetNextClientSubCapability(client.get(), capability, &o.n[2], &o.n[0],
                                                                            &o.t[0], &o.t[1], lcid, &o.error);
                          });
                      });
        // Any failure ends the list, even on the first call, so a capability whose
        // sub-capabilities cannot be read looks like one that has none.
        if (!ok) break;
        subs.push_back({out->n[0], Ansi(out->t[0]), Ansi(out->t[1])});
    }
    return subs;
}

void LoadCapabilities() {
    Caches& c = g_cache;
    if (c.capabilities_loaded) return;
    c.capabilities_loaded = true;
    // The client identifier must be there before the enumeration, since each of its calls takes
    // it. If this step or the events interface's Initialize fails, the list stays empty until the
    // cache is dropped.
    if (!LoadClientInfo()) return;
    auto init = std::make_shared<Outputs<0, 0>>();
    if (!Ask("IAOLEvents::Initialize", init, [](IAOLConfig* a, Outputs<0, 0>& o) {
            return WithInterface<IAOLEvents>(a, IID_IAOLEvents,
                                             [&](IAOLEvents* e) { return e->Initialize(0xFFFF, 0xFFFF, &o.error); });
        }))
        return;
    DWORD lcid = GetProxyLcid();
    SharedBstr client = ClientCopy();
    for (bool first = true;; first = false) {
        auto out = std::make_shared<EnumOutputs>();
        bool ok = Ask(first ? "GetFirstClientCapability" : "GetNextClientCapability", out,
                      [first, client, lcid](IAOLConfig* a, EnumOutputs& o) {
                          return WithInterface<IAOLClientControl>(a, IID_IAOLClientControl, [&](IAOLClientControl* cc) {
                              DWORD position = 0;
                              return first ? cc->GetFirstClientCapability(client.get(), &position, &o.n[0], &o.t[0],
                                                                          &o.t[1], lcid, &o.n[1], &o.error)
                                           : cc->GetNextClientCapability(client.get(), &position, &o.n[0], &o.t[0],
                                                                         &o.t[1], lcid, &o.n[1], &o.error);
                          });
                      });
        if (!ok) return;
        ClientCapability cap{out->n[0], Ansi(out->t[0]), Ansi(out->t[1]), {}};
        // The sub-capabilities are enumerated in full before the next capability is asked for. The
        // row is stored after that, complete, so a failure on the next capability still leaves
        // this one usable.
        if (out->n[1] != 0) cap.subs = LoadSubCapabilities(cap.id, lcid);
        c.capabilities.push_back(std::move(cap));
    }
}

// The keyed rows' next id: the one after the first row with `key`,
// skipping rows whose id an earlier row already has (those rows cannot be
// looked up, and walking onto them again would never end).
template <class Ids>
DWORD NextDistinct(const Ids& ids, DWORD key) {
    // With ids 4, 7, 4, 9 the walk is 4, 7, 9: after 7 the second 4 is passed over, because a
    // search of the rows before it finds the first. Returning it would lead back to 7 for ever. A
    // key that is no longer in the list ends the walk.
    auto first = std::find(ids.begin(), ids.end(), key);
    if (first == ids.end()) return kNoKey;
    for (auto it = first + 1; it != ids.end(); ++it)
        if (std::find(ids.begin(), it, *it) == it) return *it;
    return kNoKey;
}

// --- Groups ---------------------------------------------------------------

class GroupHandler {
public:
    virtual ~GroupHandler() = default;
    virtual int GetAttribute(DWORD attribute, AttributeValue* out, DWORD key) = 0;
    // The default suits groups of one row: the walk starts at key 1, the next key is 2, and
    // GetAttribute refuses that, which ends it.
    virtual DWORD FirstKey() { return 1; }
    // kNoKey stays as it is, since adding 1 would wrap it to 0.
    virtual DWORD NextKey(DWORD key) { return key == kNoKey ? kNoKey : key + 1; }
};

class ComponentIdGroup final : public GroupHandler {
public:
    int GetAttribute(DWORD attribute, AttributeValue* out, DWORD key) override {
        AolAgentLock lock;
        // Connected() is not required here, unlike in the other groups: the texts are fixed, and
        // only attribute 6 depends on the connection. Taking the lock is still what sets off the
        // first connection attempt.
        if (key != 1) return 0;
        switch (attribute) {
            case 1: SetText(out, attribute, "Intel Corporation"); return 1;
            case 2: SetText(out, attribute, "Alert on LAN"); return 1;
            case 3: SetText(out, attribute, "Version 1.0"); return 1;
            case 4: SetText(out, attribute, ""); return 1;
            case 6: SetNumber(out, attribute, lock.Connected() ? 7 : 1); return 1;
            default: return 0;
        }
    }
};

class AgentConfigGroup final : public GroupHandler {
public:
    int GetAttribute(DWORD attribute, AttributeValue* out, DWORD key) override {
        AolAgentLock lock;
        if (!lock.Connected() || key != 1) return 0;
        // A reference, because the loaders below fill g_cache after this line; a copy would still
        // hold the empty values.
        const Caches& c = g_cache;
        // The comma sets the answer first and then yields 1. The registry is read on each query,
        // outside the cache.
        if (attribute == 1) return SetNumber(out, attribute, ReadHardwareVersion()), 1;
        // Attributes 2 to 6 map to client_text[0] to [4], so attribute 4 reads index 2.
        if (attribute >= 2 && attribute <= 6)
            return LoadClientInfo() ? (SetText(out, attribute, c.client_text[attribute - 2]), 1) : 0;
        // Not cached: each query asks the agent, and a failed call leaves the answer clear.
        if (attribute == 7) {
            auto o = std::make_shared<Outputs<1, 0>>();
            if (!Ask("GetGlobalEnableStatus", o,
                     [](IAOLConfig* a, Outputs<1, 0>& x) { return a->GetGlobalEnableStatus(&x.n[0], &x.error); }))
                return 0;
            return SetFlag(out, attribute, o->n[0] == 1), 1;
        }
        // The ranges below subtract the number of the attribute that reads index 0. Attribute 10
        // is retransmit.v[2], and attribute 16 is heartbeat.v[2], since 14 takes heartbeat.v[0] as
        // a flag.
        if (attribute >= 8 && attribute <= 13)
            return LoadRetransmit() ? (SetNumber(out, attribute, c.retransmit.v[attribute - 8]), 1) : 0;
        if (attribute == 14) return LoadHeartbeat() ? (SetFlag(out, attribute, c.heartbeat.v[0] == 1), 1) : 0;
        if (attribute >= 15 && attribute <= 17)
            return LoadHeartbeat() ? (SetNumber(out, attribute, c.heartbeat.v[attribute - 14]), 1) : 0;
        if (attribute == 18) return LoadWatchdog() ? (SetFlag(out, attribute, c.watchdog.v[0] == 1), 1) : 0;
        if (attribute >= 19 && attribute <= 21)
            return LoadWatchdog() ? (SetNumber(out, attribute, c.watchdog.v[attribute - 18]), 1) : 0;
        if (attribute == 22) return LoadWatchdog() ? (SetFlag(out, attribute, c.watchdog.v[4] == 1), 1) : 0;
        if (attribute >= 23 && attribute <= 25)
            return LoadMonitoring() ? (SetNumber(out, attribute, c.monitoring.v[attribute - 23]), 1) : 0;
        if (attribute == 26) return LoadMonitoring() ? (SetFlag(out, attribute, c.monitoring.v[3] == 1), 1) : 0;
        if (attribute == 27) return SetNumber(out, attribute, GetProxyLcid()), 1;
        return 0;
    }
};

// A table keyed by the ids of its rows, in the order the agent gave them.
class KeyedGroup : public GroupHandler {
public:
    DWORD FirstKey() override {
        AolAgentLock lock;
        if (!lock.Connected()) return kNoKey;
        // Loads the whole table if the cache has none, so the first step of a walk can cost many
        // agent calls and the later ones few or none.
        std::vector<DWORD> ids = Ids();
        return ids.empty() ? kNoKey : ids.front();
    }
    DWORD NextKey(DWORD key) override {
        AolAgentLock lock;
        if (!lock.Connected()) return kNoKey;
        return NextDistinct(Ids(), key);
    }

protected:
    // The rows' ids, loaded when needed; called with the lock held.
    virtual std::vector<DWORD> Ids() = 0;
};

class EventTableGroup final : public KeyedGroup {
public:
    int GetAttribute(DWORD attribute, AttributeValue* out, DWORD key) override {
        AolAgentLock lock;
        if (!lock.Connected()) return 0;
        LoadEventList();
        auto it = std::find_if(g_cache.events.begin(), g_cache.events.end(),
                               [key](const EventInfo& e) { return e.id == key; });
        if (it == g_cache.events.end()) return 0;
        // Not const, because RefreshStatus updates the row in place. Attributes 3 and 4 read one
        // after the other thus share a single agent call.
        EventInfo& e = *it;
        switch (attribute) {
            case 1: SetNumber(out, attribute, e.id); return 1;
            case 2: SetText(out, attribute, e.name); return 1;
            case 3: e.RefreshStatus(); SetFlag(out, attribute, e.enabled); return 1;
            case 4: e.RefreshStatus(); SetNumber(out, attribute, e.status ? 1 : 0); return 1;
            case 5: SetNumber(out, attribute, 0); return 1;
            default: return 0;
        }
    }

protected:
    std::vector<DWORD> Ids() override {
        LoadEventList();
        std::vector<DWORD> ids;
        for (const EventInfo& e : g_cache.events) ids.push_back(e.id);
        return ids;
    }
};

class EventDestinationGroup final : public GroupHandler {
public:
    int GetAttribute(DWORD attribute, AttributeValue* out, DWORD key) override {
        AolAgentLock lock;
        // The cheap checks come first, so an unknown attribute or key does not cause an agent
        // call.
        if (!lock.Connected() || key != 1 || (attribute != 1 && attribute != 2) || !LoadEventDestination()) return 0;
        if (attribute == 1)
            SetText(out, attribute, g_cache.address);
        else
            SetNumber(out, attribute, g_cache.port);
        return 1;
    }
};

class ClientCapabilityGroup final : public KeyedGroup {
public:
    int GetAttribute(DWORD attribute, AttributeValue* out, DWORD key) override {
        AolAgentLock lock;
        if (!lock.Connected()) return 0;
        LoadCapabilities();
        const auto& caps = g_cache.capabilities;
        auto it = std::find_if(caps.begin(), caps.end(), [key](const ClientCapability& c) { return c.id == key; });
        if (it == caps.end()) return 0;
        switch (attribute) {
            case 1: SetNumber(out, attribute, it->id); return 1;
            case 2: SetText(out, attribute, it->name); return 1;
            case 3: SetText(out, attribute, it->description); return 1;
            case 4: {
                auto o = std::make_shared<Outputs<1, 0>>();
                // Copied for the same reason as in RefreshStatus: the call must not reach into a
                // cache row that may be gone by the time it runs.
                DWORD id = it->id;
                if (!Ask("GetControlFunctionStatus", o, [id](IAOLConfig* a, Outputs<1, 0>& x) {
                        return a->GetControlFunctionStatus(id, &x.n[0], &x.error);
                    }))
                    return 0;
                SetFlag(out, attribute, o->n[0] == 1);
                return 1;
            }
            // Taken from the rows that were read, not from the agent's has-sub answer: a
            // capability that claims some but whose list failed gives 0.
            case 5: SetFlag(out, attribute, !it->subs.empty()); return 1;
            default: return 0;
        }
    }

protected:
    std::vector<DWORD> Ids() override {
        LoadCapabilities();
        std::vector<DWORD> ids;
        for (const ClientCapability& c : g_cache.capabilities) ids.push_back(c.id);
        return ids;
    }
};

// Every sub-capability, capability by capability: (capability, sub).
std::vector<std::pair<const ClientCapability*, const SubCapability*>> SubWalk() {
    // The pointers lead into g_cache.capabilities, so the result may be used only while the agent
    // lock is held and must not be kept past it.
    std::vector<std::pair<const ClientCapability*, const SubCapability*>> walk;
    for (const ClientCapability& c : g_cache.capabilities)
        for (const SubCapability& s : c.subs) walk.emplace_back(&c, &s);
    return walk;
}

class SubCapabilityGroup final : public KeyedGroup {
public:
    int GetAttribute(DWORD attribute, AttributeValue* out, DWORD key) override {
        AolAgentLock lock;
        if (!lock.Connected()) return 0;
        LoadCapabilities();
        for (const auto& [cap, sub] : SubWalk()) {
            // The id alone is the key. If capabilities 1 and 2 both have a sub-capability 10, the
            // row of capability 1 answers, as it comes first in the walk; Ids() lists both, and
            // NextDistinct skips the second.
            if (sub->id != key) continue;
            switch (attribute) {
                case 1: SetNumber(out, attribute, sub->id); return 1;
                case 2: SetNumber(out, attribute, cap->id); return 1;
                case 3: SetText(out, attribute, sub->name); return 1;
                case 4: SetText(out, attribute, sub->description); return 1;
                default: return 0;
            }
        }
        return 0;
    }

protected:
    std::vector<DWORD> Ids() override {
        LoadCapabilities();
        std::vector<DWORD> ids;
        for (const auto& entry : SubWalk()) ids.push_back(entry.second->id);
        return ids;
    }
};

// The group table, slot 0 empty, filled at the first lookup.
std::mutex g_table_lock;
std::unique_ptr<GroupHandler> g_groups[7];
bool g_table_made = false;

GroupHandler* FindGroup(DWORD group) {
    std::lock_guard guard(g_table_lock);
    if (!g_table_made) {
        g_groups[1] = std::make_unique<ComponentIdGroup>();
        g_groups[2] = std::make_unique<AgentConfigGroup>();
        g_groups[3] = std::make_unique<EventTableGroup>();
        g_groups[4] = std::make_unique<EventDestinationGroup>();
        g_groups[5] = std::make_unique<ClientCapabilityGroup>();
        g_groups[6] = std::make_unique<SubCapabilityGroup>();
        g_table_made = true;
    }
    // The table keeps ownership, and the pointer stays valid until ResetAolSourceForTests. The
    // handlers have no fields of their own, so threads can share them; what they read is guarded
    // by the agent lock.
    return group >= 1 && group <= 6 ? g_groups[group].get() : nullptr;
}

// The first key's number; false when its data cannot be read as one (a
// null pointer, or a type other than the 32- and 64-bit numbers).
bool KeyOf(const AttributeValue* keys, DWORD& key) {
    // Only the first element of the list is looked at; further keys are ignored.
    if (keys->data == nullptr) return false;
    switch (keys->type) {
        case 1: case 2: case 3: case 5: case 6:
            std::memcpy(&key, keys->data, sizeof key);  // a 64-bit key's low word
            return true;
        default:
            return false;
    }
}

AttributeValue* Clear() {
    // Type 0 with null data is the answer for no value. Handlers that return 0 have not touched
    // it, so the exported functions need not look at their result.
    g_value = {0, 0, nullptr};
    return &g_value;
}

}  // namespace

void ShutDownAolSource(bool process_ending) {
    // Stopping comes before the lock. An agent call that is still out does not read the cache, as
    // it owns its outputs and its copy of the client identifier, so Drop may follow even when the
    // thread did not end in time.
    StopAgent(process_ending);
    if (process_ending) return;
    std::lock_guard guard(g_agent_lock);
    g_cache.Drop();
}

void ResetAolSourceForTests() {
    std::lock_guard guard(g_agent_lock);
    ResetAgentForTests();
    g_cache.Drop();
    g_tried = false;
    g_connected = false;
    g_last_refresh = 0;
    // Taken inside the agent lock. FindGroup lets go of the table lock before any handler takes
    // the agent lock, so the opposite order does not occur; keep it that way to avoid a deadlock.
    std::lock_guard table(g_table_lock);
    for (auto& g : g_groups) g.reset();
    g_table_made = false;
}

}  // namespace pelusar

using namespace pelusar;

extern "C" {

AttributeValue* WINAPI CiGetAttribute1x(DWORD, DWORD group, DWORD attribute, DWORD keyCount, AttributeValue* keys) {
    AttributeValue* value = Clear();
    GroupHandler* handler = FindGroup(group);
    if (handler == nullptr) return value;
    DWORD key = 0;
    // The framework passes a count with no list when the keys did not fit.
    if (keyCount > 0 && keys != nullptr) {
        // A key that cannot be read gives a clear answer; it does not fall back to the first row.
        if (!KeyOf(keys, key)) return value;
    } else {
        key = handler->FirstKey();
    }
    handler->GetAttribute(attribute, value, key);
    return value;
}

AttributeValue* WINAPI CiGetNextAttribute1x(DWORD, DWORD group, DWORD attribute, DWORD keyCount,
                                            AttributeValue* keys) {
    AttributeValue* value = Clear();
    GroupHandler* handler = FindGroup(group);
    // An unknown group gives null here, whereas CiGetAttribute1x returns a clear answer for it.
    if (handler == nullptr) return nullptr;
    DWORD key = 0;
    if (keyCount > 0 && keys != nullptr) {
        if (!KeyOf(keys, key)) return value;
        // For group 2, key 1 becomes 2, which the handler refuses, so the clear answer tells the
        // caller that the walk is over.
        key = handler->NextKey(key);
    } else {
        key = handler->FirstKey();
    }
    // NextKey or FirstKey has released the agent lock by now, so the cache may be reloaded in
    // between. The handler looks the key up afresh, and a row that has vanished leaves the answer
    // clear.
    handler->GetAttribute(attribute, value, key);
    return value;
}

// Has to agree with the handlers: an attribute is a number here exactly when its group fills it
// with SetNumber or SetFlag. Unknown groups and attributes count as text, and neither the agent
// nor the cache is touched.
DWORD AttributeCounterType(DWORD group, DWORD attribute) {
    bool number = false;
    switch (group) {
        case 1: number = attribute == 6; break;
        case 2: number = attribute == 1 || (attribute >= 7 && attribute <= 27); break;
        case 3: number = attribute == 1 || (attribute >= 3 && attribute <= 5); break;
        case 4: number = attribute == 2; break;
        case 5: number = attribute == 1 || attribute == 4 || attribute == 5; break;
        case 6: number = attribute == 1 || attribute == 2; break;
    }
    return number ? kCounterNumber : kCounterText;
}

}  // extern "C"
