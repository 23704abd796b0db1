// AOLAGENT.DLL, the stand-in Alert on LAN agent: an in-process COM server
// of the class CLSID_AOLAgent whose one object answers the three interfaces
// of aolagent.h. Every call reads the agent's state from the machine
// ("\\.\AOLAGENT", aol_service.h), so a change shows at the next call.
//
// Choices of the stand-in where the real agent's behaviour is its own:
// - An object belongs to the apartment that made it, as a proxy would: a
//   call from a thread without COM answers CO_E_NOTINITIALIZED, one from
//   another apartment RPC_E_WRONG_THREAD.
// - Until Initialize succeeded, the configuration methods answer error 1;
//   a client other than the fifth client text answers error 2; an unknown
//   event id answers error 3. An empty text is answered as a null BSTR.
// - Enumerations keep their place in the object; a Next without its First
//   or past the end answers error 37. The LCID is not used.
// - A `fault` of the state makes its method wait its delay, then answer its
//   HRESULT, or else its error code.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <comdiag.h>

#include "aol_service.h"
#include "aolagent.h"
#include "cached_device.h"

namespace {

// These numbers go into a method's error argument while the HRESULT stays S_OK, so a caller has to
// check both.
constexpr DWORD kNotInitialized = 1;
constexpr DWORD kUnknownClient = 2;
constexpr DWORD kUnknownEvent = 3;

// Together these decide whether the module may be unloaded. They are atomic because objects can be
// made and released on different threads.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};
// One device handle serves every object in the process and is kept between calls;
// INVALID_HANDLE_VALUE means that none is open.
std::atomic<HANDLE> g_device{INVALID_HANDLE_VALUE};

// The method is the name given to Begin, which for the events interface's Initialize is
// "EventsInitialize". A zero field means that this part of the fault is not used.
struct Fault {
    std::string method;
    DWORD hresult = 0, error = 0, delay_ms = 0;
};
struct Event {
    DWORD id = 0, enabled = 0, status = 0;
    std::wstring name;
};
struct Sub {
    DWORD id = 0;
    std::wstring name, description;
};
struct Capability {
    DWORD id = 0, status = 0;
    std::wstring name, description;
    std::vector<Sub> subs;
};
// A fresh one is filled for each call and dropped at its end, so nothing in it may be kept by
// reference. Values whose line is absent stay zero or empty. The fifth client text is the one that
// capability calls have to name.
struct State {
    DWORD init = 0;
    std::wstring client[5];
    DWORD enable = 0;
    DWORD heartbeat[4] = {}, watchdog[5] = {}, retransmit[6] = {}, monitoring[4] = {};
    std::wstring destination;
    DWORD port = 0;
    std::vector<Event> events;
    std::vector<Capability> caps;
    std::vector<Fault> faults;
};

// UTF-8 bytes given as hex ("-" empty) to wide text.
std::wstring Text(const std::string& hex) {
    std::string bytes;
    // Digits are taken in pairs, so an odd one at the end is dropped.
    if (hex != "-")
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    std::wstring out;
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte tells how many bytes follow. -1 marks a continuation byte without a lead.
        int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        // A stray continuation byte or a sequence cut off by the end becomes one question mark.
        // Only one byte is skipped, so the bytes after it are examined afresh.
        if (extra < 0 || (extra > 0 && i + extra >= bytes.size())) {
            out += L'?';
            ++i;
            continue;
        }
        // The mask removes the length marks from the lead byte: 1F, 0F or 07 for one, two or three
        // following bytes.
        unsigned long cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        out += static_cast<wchar_t>(cp);
        i += extra + 1;
    }
    return out;
}

// An answer of no bytes counts as a failure, because ReadState takes one off the length and would
// wrap below zero.
bool AskOnce(std::vector<char>& buffer, DWORD& returned) {
    HANDLE device = outside_library::CachedDevice(g_device, aol_service::kDevicePath);
    return device != INVALID_HANDLE_VALUE &&
           DeviceIoControl(device, aol_service::kQueryState, nullptr, 0, buffer.data(), buffer.size(), &returned,
                           nullptr) &&
           returned != 0 && returned <= buffer.size();
}

bool ReadState(State& s) {
    std::vector<char> buffer(aol_service::kMaxState);
    DWORD returned = 0;
    if (!AskOnce(buffer, returned)) {
        // A handle that no longer answers (its machine went) is dropped and
        // the device opened again, once.
        HANDLE stale = g_device.exchange(INVALID_HANDLE_VALUE);
        if (stale != INVALID_HANDLE_VALUE) CloseHandle(stale);
        if (!AskOnce(buffer, returned)) return false;
    }
    // The last byte returned is left out of the text to be parsed.
    std::istringstream in(std::string(buffer.data(), returned - 1));
    // Each line is a kind followed by values separated by blanks. Unknown kinds are passed over,
    // and the order matters only for "sub", which needs its "cap" before it.
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string kind, a, b, c;
        l >> kind;
        if (kind == "init") {
            l >> s.init;
        } else if (kind == "client") {
            // Texts travel as hex so that blanks inside them cannot split a field, and an empty
            // one is written "-" so that the fields after it keep their places.
            for (std::wstring& t : s.client) l >> a, t = Text(a);
        } else if (kind == "enable") {
            l >> s.enable;
        } else if (kind == "heartbeat") {
            for (DWORD& v : s.heartbeat) l >> v;
        } else if (kind == "watchdog") {
            for (DWORD& v : s.watchdog) l >> v;
        } else if (kind == "retransmit") {
            for (DWORD& v : s.retransmit) l >> v;
        } else if (kind == "monitoring") {
            for (DWORD& v : s.monitoring) l >> v;
        } else if (kind == "destination") {
            l >> a >> s.port;
            s.destination = Text(a);
        } else if (kind == "event") {
            Event e;
            l >> e.id >> e.enabled >> e.status >> a;
            e.name = Text(a);
            s.events.push_back(e);
        } else if (kind == "cap") {
            Capability cap;
            l >> cap.id >> cap.status >> a >> b;
            cap.name = Text(a);
            cap.description = Text(b);
            s.caps.push_back(cap);
        } else if (kind == "sub" && !s.caps.empty()) {
            // A sub-capability names no parent and belongs to the latest "cap" line. One that
            // comes before any "cap" is ignored.
            Sub sub;
            l >> sub.id >> a >> b;
            sub.name = Text(a);
            sub.description = Text(b);
            s.caps.back().subs.push_back(sub);
        } else if (kind == "fault") {
            Fault f;
            l >> f.method >> f.hresult >> f.error >> f.delay_ms;
            s.faults.push_back(f);
        }
    }
    return true;
}

// COM treats a null BSTR as the empty text. A text that is not empty is allocated here and belongs
// to the caller, who frees it with SysFreeString.
BSTR Bstr(const std::wstring& text) { return text.empty() ? nullptr : SysAllocStringLen(text.data(), text.size()); }

// A null pointer means that the caller does not want the value. The methods put an empty text
// first, which allocates nothing, so writing the real one over it loses no memory.
void Put(BSTR* out, const std::wstring& text) {
    if (out != nullptr) *out = Bstr(text);
}
void Put(DWORD* out, DWORD value) {
    if (out != nullptr) *out = value;
}

// One object with one reference count behind three interfaces. The methods that return values
// clear their outputs, let Begin check the call and read the state, stop if either the HRESULT or
// the error is set, and only then fill the outputs. Between calls the object keeps just the
// initialized flag and the places of its enumerations.
class Agent final : public IAOLConfig, public IAOLEvents, public IAOLClientControl {
public:
    Agent() : apartment_(CoStandInApartment()) { ++g_objects; }
    ~Agent() { --g_objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is reached through three bases, so a direct cast would be ambiguous. Answering
        // it through IAOLConfig every time also keeps the one pointer by which COM tells whether
        // two interfaces belong to the same object.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAOLConfig))
            *ppv = static_cast<IAOLConfig*>(this);
        else if (IsEqualIID(riid, IID_IAOLEvents))
            *ppv = static_cast<IAOLEvents*>(this);
        else if (IsEqualIID(riid, IID_IAOLClientControl))
            *ppv = static_cast<IAOLClientControl*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied first, since the member is gone after the delete.
        LONG left = --refs_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // These entries answer at once, without Begin's checks and without touching the object's
    // state.
    HRESULT STDMETHODCALLTYPE Slot3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot17() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot19() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot21() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot23() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot25() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Slot27() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Initialize(DWORD* error) override {
        State s;
        // The HRESULT is tested first because Begin answers E_POINTER for a null error pointer,
        // which must not be read. No initialization is demanded, as this is the call that provides
        // it.
        if (HRESULT hr = Begin("Initialize", s, error, false); hr != S_OK || *error != 0) return hr;
        *error = s.init;
        // The last attempt that gets this far counts: a state with a nonzero init withdraws an
        // earlier success. A call stopped in Begin leaves the flag as it was.
        initialized_ = s.init == 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetClientInfo(BSTR* t1, BSTR* t2, BSTR* t3, BSTR* t4, BSTR* t5, DWORD* error) override {
        BSTR* outs[] = {t1, t2, t3, t4, t5};
        // Cleared before Begin, so that a failing call leaves null texts and not whatever the
        // caller had there.
        for (BSTR* o : outs) Put(o, L"");
        State s;
        if (HRESULT hr = Begin("GetClientInfo", s, error); hr != S_OK || *error != 0) return hr;
        for (int i = 0; i < 5; ++i) Put(outs[i], s.client[i]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFirstEventInfo(DWORD* id, BSTR* name, DWORD* enabled, DWORD* other,
                                                DWORD* error) override {
        // The place is set before the checks, so even a First that fails begins the enumeration,
        // and a Next after it asks for the second event.
        event_at_ = 0;
        return EventInfo("GetFirstEventInfo", id, name, enabled, other, error);
    }
    HRESULT STDMETHODCALLTYPE GetNextEventInfo(DWORD* id, BSTR* name, DWORD* enabled, DWORD* other,
                                               DWORD* error) override {
        // -1 means that no enumeration is running and must stay -1; adding to it would turn a Next
        // without a First into the first event.
        if (event_at_ >= 0) ++event_at_;
        return EventInfo("GetNextEventInfo", id, name, enabled, other, error);
    }
    HRESULT STDMETHODCALLTYPE GetEventStatus(DWORD id, DWORD* enabled, DWORD* status, DWORD* error) override {
        Put(enabled, 0);
        Put(status, 0);
        State s;
        if (HRESULT hr = Begin("GetEventStatus", s, error); hr != S_OK || *error != 0) return hr;
        // If an id occurs twice, the first event in the list answers. This is the method that
        // gives out an event's status.
        for (const Event& e : s.events)
            if (e.id == id) {
                Put(enabled, e.enabled);
                Put(status, e.status);
                return S_OK;
            }
        *error = kUnknownEvent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetControlFunctionStatus(DWORD capability, DWORD* status, DWORD* error) override {
        Put(status, 0);
        State s;
        if (HRESULT hr = Begin("GetControlFunctionStatus", s, error); hr != S_OK || *error != 0) return hr;
        // A capability that is not found gets the same error number as an unknown event.
        for (const Capability& c : s.caps)
            if (c.id == capability) return Put(status, c.status), S_OK;
        *error = kUnknownEvent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeartbeatInfo(DWORD* h1, DWORD* h2, DWORD* h3, DWORD* h4, DWORD* error) override {
        // The order of the pointers has to match the order of the numbers on the state's line,
        // because Numbers pairs them by index.
        DWORD* outs[] = {h1, h2, h3, h4};
        return Numbers("GetHeartbeatInfo", outs, &State::heartbeat, error);
    }
    HRESULT STDMETHODCALLTYPE GetWatchdogInfo(DWORD* w1, DWORD* w2, DWORD* w3, DWORD* w4, DWORD* w5,
                                              DWORD* error) override {
        DWORD* outs[] = {w1, w2, w3, w4, w5};
        return Numbers("GetWatchdogInfo", outs, &State::watchdog, error);
    }
    HRESULT STDMETHODCALLTYPE GetRetransmitInfo(DWORD* r1, DWORD* r2, DWORD* r3, DWORD* r4, DWORD* r5, DWORD* r6,
                                                DWORD* error) override {
        DWORD* outs[] = {r1, r2, r3, r4, r5, r6};
        return Numbers("GetRetransmitInfo", outs, &State::retransmit, error);
    }
    HRESULT STDMETHODCALLTYPE GetMonitoringInfo(DWORD* m1, DWORD* m2, DWORD* m3, DWORD* m4, DWORD* error) override {
        DWORD* outs[] = {m1, m2, m3, m4};
        return Numbers("GetMonitoringInfo", outs, &State::monitoring, error);
    }
    HRESULT STDMETHODCALLTYPE GetEventDestinationInfo(BSTR* address, DWORD* port, DWORD* error) override {
        Put(address, L"");
        Put(port, 0);
        State s;
        if (HRESULT hr = Begin("GetEventDestinationInfo", s, error); hr != S_OK || *error != 0) return hr;
        Put(address, s.destination);
        Put(port, s.port);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetGlobalEnableStatus(DWORD* status, DWORD* error) override {
        Put(status, 0);
        State s;
        if (HRESULT hr = Begin("GetGlobalEnableStatus", s, error); hr != S_OK || *error != 0) return hr;
        Put(status, s.enable);
        return S_OK;
    }

    // Shares its name with the configuration's Initialize and differs only by its arguments. It
    // does not set the initialized flag, so the configuration methods still need their own call,
    // and it looks up its faults under a separate name.
    HRESULT STDMETHODCALLTYPE Initialize(DWORD, DWORD, DWORD* error) override {
        State s;
        HRESULT hr = Begin("EventsInitialize", s, error, false);
        return hr;
    }

    // The position is only an output. The place is kept in the object, so a caller cannot resume
    // elsewhere by passing another number.
    HRESULT STDMETHODCALLTYPE GetFirstClientCapability(BSTR client, DWORD* position, DWORD* id, BSTR* name,
                                                       BSTR* description, DWORD, DWORD* has_sub,
                                                       DWORD* error) override {
        cap_at_ = 0;
        return CapabilityInfo("GetFirstClientCapability", client, position, id, name, description, has_sub, error);
    }
    HRESULT STDMETHODCALLTYPE GetNextClientCapability(BSTR client, DWORD* position, DWORD* id, BSTR* name,
                                                      BSTR* description, DWORD, DWORD* has_sub,
                                                      DWORD* error) override {
        if (cap_at_ >= 0) ++cap_at_;
        return CapabilityInfo("GetNextClientCapability", client, position, id, name, description, has_sub, error);
    }
    HRESULT STDMETHODCALLTYPE GetFirstClientSubCapability(BSTR client, DWORD capability, DWORD* position, DWORD* id,
                                                          BSTR* name, BSTR* description, DWORD,
                                                          DWORD* error) override {
        sub_at_ = 0;
        // The capability is remembered so that a Next for a different one can be told apart.
        sub_of_ = capability;
        return SubInfo("GetFirstClientSubCapability", client, capability, position, id, name, description, error);
    }
    HRESULT STDMETHODCALLTYPE GetNextClientSubCapability(BSTR client, DWORD capability, DWORD* position, DWORD* id,
                                                         BSTR* name, BSTR* description, DWORD,
                                                         DWORD* error) override {
        // A Next for another capability ends the enumeration: after a First for 5, a Next for 6
        // answers the end of the list, and so does a later Next for 5.
        if (sub_at_ >= 0 && sub_of_ == capability)
            ++sub_at_;
        else
            sub_at_ = -1;
        return SubInfo("GetNextClientSubCapability", client, capability, position, id, name, description, error);
    }

private:
    // The checks every call starts with, the state, and the method's fault.
    // S_OK with *error 0: go on.
    HRESULT Begin(const char* method, State& s, DWORD* error, bool needs_initialize = true) {
        // This comes first because every later outcome is reported through the pointer.
        if (error == nullptr) return E_POINTER;
        *error = 0;
        // 0 stands for a thread that has not entered COM. This is tested before the comparison, so
        // that such a thread gets its own answer and not the one for a wrong thread.
        DWORD apartment = CoStandInApartment();
        if (apartment == 0) return CO_E_NOTINITIALIZED;
        if (apartment != apartment_) return RPC_E_WRONG_THREAD;
        if (!ReadState(s)) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        // All faults of the method are gone through in order. One with only a delay waits and lets
        // the call go on, so several delays add up. An HRESULT wins over an error code, and both
        // win over the missing initialization below.
        for (const Fault& f : s.faults) {
            if (f.method != method) continue;
            if (f.delay_ms != 0) Sleep(f.delay_ms);
            if (f.hresult != 0) return static_cast<HRESULT>(f.hresult);
            *error = f.error;
            if (f.error != 0) return S_OK;
        }
        if (needs_initialize && !initialized_) *error = kNotInitialized;
        return S_OK;
    }
    // Both array sizes are deduced, so a method that passes the wrong number of pointers for its
    // field does not compile.
    template <std::size_t N, std::size_t M>
    HRESULT Numbers(const char* method, DWORD* (&outs)[N], DWORD (State::*field)[M], DWORD* error) {
        static_assert(N == M);
        for (DWORD* o : outs) Put(o, 0);
        State s;
        if (HRESULT hr = Begin(method, s, error); hr != S_OK || *error != 0) return hr;
        for (std::size_t i = 0; i < N; ++i) Put(outs[i], (s.*field)[i]);
        return S_OK;
    }
    HRESULT EventInfo(const char* method, DWORD* id, BSTR* name, DWORD* enabled, DWORD* other, DWORD* error) {
        Put(id, 0);
        Put(name, L"");
        Put(enabled, 0);
        Put(other, 0);
        State s;
        if (HRESULT hr = Begin(method, s, error); hr != S_OK || *error != 0) return hr;
        // The list is read anew for each call and may have become shorter, so the place is checked
        // against its present size. Past the end it is set to -1, and every further Next answers
        // the end until a new First.
        if (event_at_ < 0 || static_cast<std::size_t>(event_at_) >= s.events.size()) {
            event_at_ = -1;
            *error = kAolEndOfList;
            return S_OK;
        }
        const Event& e = s.events[event_at_];
        Put(id, e.id);
        Put(name, e.name);
        // The argument called other keeps the zero written at the start, as the status is not
        // given out here.
        Put(enabled, e.enabled);
        return S_OK;
    }
    bool KnownClient(const State& s, BSTR client) const {
        // The length is taken from the BSTR itself, so characters after an embedded null count
        // too. A null BSTR is the empty text.
        std::wstring given = client != nullptr ? std::wstring(client, SysStringLen(client)) : std::wstring();
        return given == s.client[4];
    }
    HRESULT CapabilityInfo(const char* method, BSTR client, DWORD* position, DWORD* id, BSTR* name,
                           BSTR* description, DWORD* has_sub, DWORD* error) {
        Put(position, 0);
        Put(id, 0);
        Put(name, L"");
        Put(description, L"");
        Put(has_sub, 0);
        State s;
        if (HRESULT hr = Begin(method, s, error); hr != S_OK || *error != 0) return hr;
        // The caller has already moved the place, so a Next with the wrong client still uses up
        // one entry.
        if (!KnownClient(s, client)) return *error = kUnknownClient, S_OK;
        if (cap_at_ < 0 || static_cast<std::size_t>(cap_at_) >= s.caps.size()) {
            cap_at_ = -1;
            *error = kAolEndOfList;
            return S_OK;
        }
        const Capability& c = s.caps[cap_at_];
        // The position given out is the index counted from 0.
        Put(position, static_cast<DWORD>(cap_at_));
        Put(id, c.id);
        Put(name, c.name);
        Put(description, c.description);
        Put(has_sub, c.subs.empty() ? 0 : 1);
        return S_OK;
    }
    HRESULT SubInfo(const char* method, BSTR client, DWORD capability, DWORD* position, DWORD* id, BSTR* name,
                    BSTR* description, DWORD* error) {
        Put(position, 0);
        Put(id, 0);
        Put(name, L"");
        Put(description, L"");
        State s;
        if (HRESULT hr = Begin(method, s, error); hr != S_OK || *error != 0) return hr;
        if (!KnownClient(s, client)) return *error = kUnknownClient, S_OK;
        const Capability* cap = nullptr;
        // With repeated ids the first capability is used, as in GetControlFunctionStatus.
        for (const Capability& c : s.caps)
            if (c.id == capability && cap == nullptr) cap = &c;
        // An unknown capability is answered like one without sub-capabilities, by the end of the
        // list and not by an error of its own.
        if (cap == nullptr || sub_at_ < 0 || static_cast<std::size_t>(sub_at_) >= cap->subs.size()) {
            sub_at_ = -1;
            *error = kAolEndOfList;
            return S_OK;
        }
        const Sub& sub = cap->subs[sub_at_];
        Put(position, static_cast<DWORD>(sub_at_));
        Put(id, sub.id);
        Put(name, sub.name);
        Put(description, sub.description);
        return S_OK;
    }

    // Starts at 1 for whoever makes the object; CreateInstance gives that reference back.
    std::atomic<LONG> refs_{1};
    const DWORD apartment_;
    bool initialized_ = false;
    // Indexes into the lists of the current state, with -1 for no enumeration. The three run
    // independently, but two loops over the same list in one object would disturb each other.
    long event_at_ = -1, cap_at_ = -1, sub_at_ = -1;
    DWORD sub_of_ = 0;
};

// A single static object, so its reference counts are constants that never reach zero, and
// QueryInterface can hand out the pointer without calling AddRef.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The one factory lives as long as the module.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // The agent does not pass its IUnknown calls on to an outer object, so it cannot be part
        // of an aggregate.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // An agent made here would belong to apartment 0, and Begin would refuse every call to it.
        if (CoStandInApartment() == 0) return CO_E_NOTINITIALIZED;
        Agent* agent = new Agent;
        HRESULT hr = agent->QueryInterface(riid, ppv);
        // Drops the reference from construction. After a successful query the count goes from 2 to
        // 1 and the caller owns the object; after a failed one it goes from 1 to 0 and the agent
        // deletes itself.
        agent->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

// COM calls this entry point to get the factory. The output is cleared before the class is
// checked, so a refused class leaves a null pointer.
extern "C" WIN32_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_AOLAgent)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// S_FALSE keeps the module loaded while an agent or a server lock remains, since unloading it then
// would remove code that is still in use.
extern "C" WIN32_EXPORT HRESULT WINAPI DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
