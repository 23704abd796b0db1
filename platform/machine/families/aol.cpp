// The Alert on LAN agent: the `aol` section. A machine with the section has
// the agent installed (platform/outside/aol serves it); its state can change
// while the machine runs. Change keys:
//   client1..client5=TEXT  global_enable=BOOL  destination=TEXT  port=N
//   heartbeat|watchdog|retransmit|monitoring=N,N,...  initialize_error=N
//   event.ID.enabled|status=BOOL  event.ID.name=TEXT  capability.ID.status=BOOL
//   fault.METHOD=HRESULT[:ERROR[:DELAY_MS]]  (fault.METHOD=none clears it)
#include <algorithm>

#include "aol.h"
#include "change_values.h"
#include "description.h"
#include "machine.h"

namespace simpc {
namespace {

// The method names a fault can be set for, used both by the section's `faults` map and by the
// `fault.METHOD` change key. The match is exact, including case.
constexpr std::string_view kMethods[] = {
    "Initialize", "GetClientInfo", "GetFirstEventInfo", "GetNextEventInfo", "GetEventStatus",
    "GetControlFunctionStatus", "GetHeartbeatInfo", "GetWatchdogInfo", "GetRetransmitInfo", "GetMonitoringInfo",
    "GetEventDestinationInfo", "GetGlobalEnableStatus", "EventsInitialize", "GetFirstClientCapability",
    "GetNextClientCapability", "GetFirstClientSubCapability", "GetNextClientSubCapability"};

// In bytes. The error texts in AolAgentDevice::Change spell this number out, so they have to
// change with it.
constexpr std::size_t kMaxText = 4096;

// What Parse hands to Build. `present` stays false when the machine has no `aol` section, and
// Build then adds no device.
struct AolSection : FamilyConfig {
    bool present = false;
    AolAgentConfig agent;
};

// "N,N,..." with exactly the array's count of 32-bit numbers.
template <std::size_t N>
bool NumberList(std::string_view text, std::array<std::uint32_t, N>& out) {
    // Numbers are gathered here first, so a text that fails part way leaves `out` as it was.
    std::array<std::uint32_t, N> values{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t comma = text.find(',', at);
        // A comma must be missing at the last number and nowhere else. With N = 4, "1,2,3" fails
        // at the third number, which has no comma after it, and "1,2,3,4,5" fails at the fourth,
        // which has one.
        if ((comma == std::string_view::npos) != (i + 1 == N)) return false;
        std::int64_t v = 0;
        // For the last number `comma` is npos; substr cuts the huge count to the end of the text.
        if (!ChangeNumber(text.substr(at, comma - at), 0, 0xFFFFFFFF, v)) return false;
        values[i] = static_cast<std::uint32_t>(v);
        at = comma + 1;
    }
    out = values;
    return true;
}

template <std::size_t N>
void ReadNumbers(Reader& section, std::string_view key, std::array<std::uint32_t, N>& out) {
    YAML::Node node = section.Child(key).Node();
    // A key that is left out or null keeps the values already in `out`, which are the agent's
    // defaults.
    if (!node.IsDefined() || node.IsNull()) return;
    if (!node.IsSequence() || node.size() != N) {
        section.Error(key, "expected a list of " + std::to_string(N) + " numbers");
        return;
    }
    for (std::size_t i = 0; i < N; ++i) {
        std::int64_t v = 0;
        if (!node[i].IsScalar() || !ParseNumber(node[i].Scalar(), v) || v < 0 || v > 0xFFFFFFFF) {
            section.Error(key, "expected a list of " + std::to_string(N) + " numbers");
            return;
        }
        out[i] = static_cast<std::uint32_t>(v);
    }
}

// "HRESULT[:ERROR[:DELAY_MS]]".
bool ParseFault(std::string_view text, AolFault& fault) {
    // Starts from the defaults, so parts left off the end keep them: "5" sets only hresult, while
    // "5:10:200" sets hresult 5, error 10 and a delay of 200 ms. `fault` is written only on
    // success.
    AolFault f;
    std::uint32_t* fields[] = {&f.hresult, &f.error, &f.delay_ms};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3 && at <= text.size(); ++i) {
        std::size_t colon = text.find(':', at);
        std::int64_t v = 0;
        if (!ChangeNumber(text.substr(at, colon - at), 0, 0xFFFFFFFF, v)) return false;
        *fields[i] = static_cast<std::uint32_t>(v);
        if (colon == std::string_view::npos) {
            fault = f;
            return true;
        }
        at = colon + 1;
    }
    // Reached when a colon follows the third number, so a text with four parts is refused.
    return false;
}

// Turns the section into an AolSection, starting from the defaults of AolAgentConfig. Problems are
// reported through the Reader and parsing goes on, so one pass can report several of them.
std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<AolSection>();
    if (!section.Present()) return config;
    config->present = true;
    AolAgentConfig& a = config->agent;
    section.Number("initialize_error", a.initialize_error);
    YAML::Node client = section.Child("client").Node();
    if (client.IsDefined() && !client.IsNull()) {
        // A list shorter than five fills client1 onwards and leaves the rest at their defaults. An
        // item that is itself a list or map becomes an empty text, because as() is given a
        // fallback and does not throw.
        if (!client.IsSequence() || client.size() > 5)
            section.Error("client", "expected a list of at most 5 texts");
        else
            for (std::size_t i = 0; i < client.size(); ++i) a.client[i] = client[i].as<std::string>("");
    }
    section.Bool("global_enable", a.global_enable);
    ReadNumbers(section, "heartbeat", a.heartbeat);
    ReadNumbers(section, "watchdog", a.watchdog);
    ReadNumbers(section, "retransmit", a.retransmit);
    ReadNumbers(section, "monitoring", a.monitoring);
    section.String("destination", a.destination, kMaxText);
    section.Number("port", a.port);
    section.Number("hardware_version", a.hardware_version);
    section.Number("proxy_lcid", a.proxy_lcid, -1, 0xFFFFFFFF);
    section.List("events", [&](Reader& item, std::size_t) {
        AolEvent e;
        // The id is required because Change finds an event or capability by it.
        item.Require("id");
        item.Number("id", e.id);
        item.String("name", e.name, kMaxText);
        item.Bool("enabled", e.enabled);
        item.Bool("status", e.status);
        a.events.push_back(e);
    });
    section.List("capabilities", [&](Reader& item, std::size_t) {
        AolCapability c;
        item.Require("id");
        item.Number("id", c.id);
        item.String("name", c.name, kMaxText);
        item.String("description", c.description, kMaxText);
        item.Bool("status", c.status);
        // The sub-capabilities have to be read into `c` before it is pushed, since push_back
        // stores a copy.
        item.List("sub_capabilities", [&](Reader& sub, std::size_t) {
            AolSubCapability s;
            sub.Require("id");
            sub.Number("id", s.id);
            sub.String("name", s.name, kMaxText);
            sub.String("description", s.description, kMaxText);
            c.sub_capabilities.push_back(s);
        });
        a.capabilities.push_back(c);
    });
    Reader faults = section.Child("faults");
    if (faults.Present()) {
        if (!faults.IsMap()) {
            section.Error("faults", "expected a map of method names");
        } else {
            // Walks the known names and not the map's own keys, so nothing but a listed method can
            // get into a.faults.
            for (std::string_view method : kMethods) {
                Reader f = faults.Child(method);
                if (!f.Present()) continue;
                AolFault fault;
                f.Number("hresult", fault.hresult);
                f.Number("error", fault.error);
                std::uint64_t delay = 0;
                // A delay too long for 32 bits is held at the maximum; a plain cast would turn
                // 100000000h ms into no delay.
                if (f.Duration("delay", delay)) fault.delay_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, 0xFFFFFFFF));
                a.faults[std::string(method)] = fault;
                f.Finish();
            }
            faults.Finish();
        }
    }
    return config;
}

// The cast relies on `base` being the object Parse returned; the family entry at the end pairs the
// two functions.
void Build(const FamilyConfig& base, Machine& machine) {
    const auto& section = static_cast<const AolSection&>(base);
    if (section.present) machine.AddDevice(std::make_unique<AolAgentDevice>(section.agent));
}

// Finds an item by number, not by text. Null means either that `id` is no 32-bit number or that no
// item has it, and callers report both alike. With duplicate ids the first one wins. The pointer
// goes into the vector, so it must not be kept across an insertion or removal.
template <class Item>
Item* ById(std::vector<Item>& items, std::string_view id) {
    std::int64_t n = 0;
    if (!ChangeNumber(id, 0, 0xFFFFFFFF, n)) return nullptr;
    for (Item& item : items)
        if (item.id == n) return &item;
    return nullptr;
}

}  // namespace

bool IsAolMethod(std::string_view name) {
    for (std::string_view m : kMethods)
        if (m == name) return true;
    return false;
}

// Applies one change to the running agent's state and returns "" on success or the error text.
// Undotted keys are tried first, then the dotted forms; a key that matches neither goes to
// Device::Change.
std::string AolAgentDevice::Change(std::string_view key, std::string_view value) {
    AolAgentConfig& a = state_;
    std::int64_t n = 0;
    // The digit gives the index, so client3 sets client[2]. client0 and client6 do not match here
    // and end up at Device::Change.
    if (key.size() == 7 && key.substr(0, 6) == "client" && key[6] >= '1' && key[6] <= '5') {
        if (value.size() > kMaxText) return BadValue(key, value, "a text of at most 4096 bytes");
        a.client[key[6] - '1'] = std::string(value);
        return "";
    }
    if (key == "destination") {
        if (value.size() > kMaxText) return BadValue(key, value, "a text of at most 4096 bytes");
        a.destination = std::string(value);
        return "";
    }
    if (key == "global_enable") return ChangeBool(value, a.global_enable) ? "" : BadValue(key, value, "true or false");
    if (key == "port") {
        if (!ChangeNumber(value, 0, 0xFFFFFFFF, n)) return BadValue(key, value, "a number");
        a.port = static_cast<std::uint32_t>(n);
        return "";
    }
    if (key == "initialize_error") {
        if (!ChangeNumber(value, 0, 0xFFFFFFFF, n)) return BadValue(key, value, "a number");
        a.initialize_error = static_cast<std::uint32_t>(n);
        return "";
    }
    if (key == "heartbeat") return NumberList(value, a.heartbeat) ? "" : BadValue(key, value, "4 numbers");
    if (key == "watchdog") return NumberList(value, a.watchdog) ? "" : BadValue(key, value, "5 numbers");
    if (key == "retransmit") return NumberList(value, a.retransmit) ? "" : BadValue(key, value, "6 numbers");
    if (key == "monitoring") return NumberList(value, a.monitoring) ? "" : BadValue(key, value, "4 numbers");
    // event.ID.FIELD, capability.ID.status, fault.METHOD
    std::size_t dot = key.find('.');
    // "event.7.status" splits into kind "event", id "7" and field "status"; "fault.GetClientInfo"
    // has the method name as its id and an empty field. Without a dot the kind is the whole key.
    std::string_view kind = key.substr(0, dot);
    std::string_view rest = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    std::size_t dot2 = rest.find('.');
    std::string_view id = rest.substr(0, dot2);
    std::string_view field = dot2 == std::string_view::npos ? std::string_view{} : rest.substr(dot2 + 1);
    if (kind == "event") {
        AolEvent* e = ById(a.events, id);
        // The id is checked before the field, so an unknown event is reported even when the field
        // is wrong too. A known event with an unknown field falls through to Device::Change.
        if (e == nullptr) return "no event '" + std::string(id) + "' on aol";
        if (field == "enabled") return ChangeBool(value, e->enabled) ? "" : BadValue(key, value, "true or false");
        if (field == "status") return ChangeBool(value, e->status) ? "" : BadValue(key, value, "true or false");
        if (field == "name") return e->name = std::string(value), "";
    } else if (kind == "capability") {
        AolCapability* c = ById(a.capabilities, id);
        if (c == nullptr) return "no capability '" + std::string(id) + "' on aol";
        if (field == "status") return ChangeBool(value, c->status) ? "" : BadValue(key, value, "true or false");
    } else if (kind == "fault" && field.empty()) {
        if (!IsAolMethod(id)) return "no method '" + std::string(id) + "' on aol";
        // Clearing a fault that was not set also succeeds, as erase then removes nothing.
        if (value == "none") return a.faults.erase(std::string(id)), "";
        AolFault fault;
        if (!ParseFault(value, fault)) return BadValue(key, value, "HRESULT[:ERROR[:DELAY_MS]]");
        // Replaces the earlier fault whole: parts missing from the new value return to their
        // defaults and do not keep the old numbers.
        a.faults[std::string(id)] = fault;
        return "";
    }
    return Device::Change(key, value);
}

// Null when the machine has no `aol` device, which is the case without the section, so callers
// must test for it. Otherwise the pointer refers to state the device owns and is valid only while
// the device exists.
const AolAgentConfig* FindAolAgent(Machine& machine) {
    auto* device = dynamic_cast<AolAgentDevice*>(machine.FindDevice("aol"));
    return device ? &device->State() : nullptr;
}

}  // namespace simpc

// Stands outside the namespace because families.cpp declares the simpc_family_ functions at global
// scope, hence the qualified names. The first argument has to match this file's stem in the
// build's family list.
SIMPC_FAMILY(aol, "aol", &simpc::Parse, &simpc::Build)
