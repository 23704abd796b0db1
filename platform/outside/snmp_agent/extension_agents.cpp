/*
 * Loads the extension agent libraries named in the registry and passes the traps they raise to a
 * TrapSender. The Agent constructor does the registry reading and loading once, so later registry
 * changes need a new Agent. Run then waits on the libraries' events and calls Drain for the one
 * that fired, which turns each trap into a Trap with its own copies of names and values. From
 * there the sender works without the libraries' memory. The agent list and the trap destinations
 * are both read through Texts.
 */
#include "extension_agents.h"

#include <snmp.h>

namespace snmp_agent {

namespace {

constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
// The events of the extension agents beside the stop event.
constexpr std::size_t kMaxExtensions = MAXIMUM_WAIT_OBJECTS - 1;
// A trap has at most this many bindings; an agent that says more is cut.
constexpr UINT kMaxBindings = 64;
constexpr UINT kMaxOidLength = 128;
// The longest trap destination or extension agent key the agent reads.
constexpr DWORD kMaxText = 511;

// Returns an empty string when the value is missing, is not a string or does not fit; the caller
// treats these alike.
std::string Text(HKEY key, const char* name) {
    // One byte more than the size offered to the registry, since a stored string may lack its
    // terminator and gets one below.
    char data[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return "";
    data[size < MAX_PATH ? size : MAX_PATH] = '\0';
    if (type == REG_SZ) return data;
    char expanded[MAX_PATH + 1] = {};
    DWORD n = ExpandEnvironmentStringsA(data, expanded, sizeof expanded);
    // On too small a buffer the call returns the size it needs, so an n above the buffer size
    // means the text was not expanded in full.
    return n > 0 && n <= sizeof expanded ? expanded : "";
}

std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites the size with the length of the name, so it must be set again for
        // each key.
        DWORD size = sizeof name;
        LONG error = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_MORE_DATA) continue;  // no key name is this long
        if (error != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

// The string values of a key, in order; a value too long for the agent is
// left out, and the log says so.
std::vector<std::pair<std::string, std::string>> Texts(HKEY key, const std::string& key_path) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (DWORD i = 0;; ++i) {
        char name[256], data[kMaxText + 1];
        // The sizes are both input and output and start afresh in each round. The data size leaves
        // out the last byte, which is kept for the terminator.
        DWORD name_size = sizeof name, data_size = kMaxText, type = 0;
        LONG error =
            RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size);
        if (error == ERROR_NO_MORE_ITEMS) break;
        if (error == ERROR_MORE_DATA) {
            // Asked again without the data, for its name and size.
            name_size = sizeof name;
            DWORD size = 0;
            // If this second call fails as well, the name is unknown and the log gives the value's
            // number instead.
            bool named = RegEnumValueA(key, i, name, &name_size, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
            Log("value " + (named ? "\"" + std::string(name, name_size) + "\"" : std::string("number ") + std::to_string(i)) +
                " of " + key_path + " ignored: " + (named ? std::to_string(size) + " bytes, " : std::string()) +
                "longer than " + std::to_string(kMaxText) + " bytes");
            continue;
        }
        // Only plain strings are taken here; a REG_EXPAND_SZ, which Text would expand, is passed
        // over.
        if (error != ERROR_SUCCESS || type != REG_SZ) continue;
        data[data_size < kMaxText ? data_size : kMaxText] = '\0';
        texts.emplace_back(name, data);
    }
    return texts;
}

// Copies the identifier out of the extension agent's memory. A null list gives an empty one, and
// parts beyond kMaxOidLength are dropped.
std::vector<unsigned long> Oid(const AsnObjectIdentifier& oid) {
    std::vector<unsigned long> ids;
    if (oid.ids == nullptr) return ids;
    for (UINT i = 0; i < oid.idLength && i < kMaxOidLength; ++i) ids.push_back(oid.ids[i]);
    return ids;
}

// Returns false for a type not listed here; Drain then leaves out that binding and still sends the
// trap with the others.
bool Convert(const SnmpVarBind& from, Binding& to) {
    to.name = Oid(from.name);
    using Kind = Binding::Kind;
    switch (from.value.asnType) {
    case ASN_INTEGER: to.kind = Kind::Integer, to.number = from.value.asnValue.number; return true;
    // The unsigned kinds travel as long, and MakePdu casts them back to unsigned. Where long has
    // 32 bits, 3000000000 is negative in between and comes out as 3000000000 again.
    case ASN_GAUGE32: to.kind = Kind::Gauge, to.number = static_cast<long>(from.value.asnValue.gauge); return true;
    case ASN_COUNTER32: to.kind = Kind::Counter, to.number = static_cast<long>(from.value.asnValue.counter); return true;
    case ASN_TIMETICKS: to.kind = Kind::Ticks, to.number = static_cast<long>(from.value.asnValue.ticks); return true;
    case ASN_OCTETSTRING: {
        const AsnOctetString& s = from.value.asnValue.string;
        to.kind = Kind::Text;
        // Copied by length, so zero bytes inside the string survive. A null stream leaves the text
        // empty.
        if (s.stream != nullptr) to.text.assign(reinterpret_cast<const char*>(s.stream), s.length < 65536 ? s.length : 65536);
        return true;
    }
    }
    return false;
}

}  // namespace

void Log(const std::string& text) { OutputDebugStringA(("SNMP: " + text).c_str()); }

// Each subkey name is a community and the data of each string value under it a host; the value
// names are not used. A missing key gives an empty list, and a community that cannot be opened is
// skipped.
std::vector<Destination> ReadTrapDestinations() {
    std::vector<Destination> destinations;
    HKEY traps = nullptr;
    std::string path = std::string(kParameters) + "\\TrapConfiguration";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &traps) != ERROR_SUCCESS) return destinations;
    for (const std::string& community : SubkeyNames(traps)) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(traps, community.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        for (const auto& [name, host] : Texts(key, path + "\\" + community)) destinations.push_back({community, host});
        RegCloseKey(key);
    }
    RegCloseKey(traps);
    return destinations;
}

// One loaded library. Only entries whose init succeeded are kept in extensions_, so module is
// never null there, while trap and event may be.
struct Agent::Extension {
    std::string path;
    HMODULE module = nullptr;
    PFNSNMPEXTENSIONTRAP trap = nullptr;
    HANDLE event = nullptr;
};

// Takes each listed agent through registry key, library, exports and init. A failure at one of
// these steps is logged and skips that agent alone. All agents get the same start tick as their
// time reference.
Agent::Agent() {
    DWORD started = GetTickCount();
    HKEY agents = nullptr;
    std::string path = std::string(kParameters) + "\\ExtensionAgents";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &agents) == ERROR_SUCCESS) {
        for (const auto& [name, key_path] : Texts(agents, path)) {
            // Windows waits on at most 64 handles at once and the stop event takes one, which
            // leaves 63 agents.
            if (extensions_.size() == kMaxExtensions) break;
            HKEY key = nullptr;
            std::string library;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
                library = Text(key, "Pathname");
                RegCloseKey(key);
            }
            // Held by pointer, so the address stays the same when the vector grows; Run keeps raw
            // pointers to these objects.
            auto extension = std::make_unique<Extension>();
            extension->path = library;
            extension->module = library.empty() ? nullptr : LoadLibraryA(library.c_str());
            auto init = extension->module == nullptr
                            ? nullptr
                            : reinterpret_cast<PFNSNMPEXTENSIONINIT>(
                                  reinterpret_cast<void*>(GetProcAddress(extension->module, "SnmpExtensionInit")));
            extension->trap = extension->module == nullptr
                                  ? nullptr
                                  : reinterpret_cast<PFNSNMPEXTENSIONTRAP>(
                                        reinterpret_cast<void*>(GetProcAddress(extension->module, "SnmpExtensionTrap")));
            // Init has to be given a place for the agent's view; nothing here reads it afterwards.
            AsnObjectIdentifier view{};
            // A null init covers three cases: no path found, a library that did not load and a
            // missing export.
            if (init == nullptr || !init(started, &extension->event, &view)) {
                Log("extension agent " + name + " (" + (library.empty() ? key_path : library) + ") not loaded");
                if (extension->module != nullptr) FreeLibrary(extension->module);
                continue;
            }
            Log("extension agent " + name + " loaded from " + library +
                (extension->event == nullptr ? " (it generates no traps)" : ""));
            extensions_.push_back(std::move(extension));
        }
        RegCloseKey(agents);
    }
    std::vector<Destination> destinations = ReadTrapDestinations();
    Log(std::to_string(extensions_.size()) + " extension agent(s), " + std::to_string(destinations.size()) +
        " trap destination(s)");
    // The list is moved into the sender, so its size had to be logged before this line.
    sender_ = std::make_unique<TrapSender>(std::move(destinations), Log);
}

Agent::~Agent() {
    sender_.reset();  // sends what is queued
    for (auto& extension : extensions_) FreeLibrary(extension->module);
}

// One event can stand for several traps, so the library is asked again until it reports that none
// is left.
void Agent::Drain(Extension& extension) {
    if (extension.trap == nullptr) return;
    for (;;) {
        AsnObjectIdentifier enterprise{};
        AsnInteger32 generic = 0, specific = 0;
        AsnTimeticks stamp = 0;
        SnmpVarBindList bindings{};
        if (!extension.trap(&enterprise, &generic, &specific, &stamp, &bindings)) return;
        Trap trap;
        trap.enterprise = Oid(enterprise);
        trap.generic = generic;
        trap.specific = specific;
        trap.timestamp = stamp;
        // Guards against a null list and stops at the agent's own count or at kMaxBindings,
        // whichever is lower.
        for (UINT i = 0; bindings.list != nullptr && i < bindings.len && i < kMaxBindings; ++i) {
            Binding binding;
            if (Convert(bindings.list[i], binding)) trap.bindings.push_back(std::move(binding));
        }
        sender_->Send(std::move(trap));
    }
}

void Agent::Run(HANDLE stop) {
    // An extension agent that generates no traps gives no event: it is
    // left out of the wait, which would fail on it.
    std::vector<HANDLE> events{stop};
    // Runs parallel to events: slot 0 is the stop event and has no extension, so the index from
    // the wait fits both vectors.
    std::vector<Extension*> waiting{nullptr};
    for (auto& extension : extensions_) {
        if (extension->event == nullptr) continue;
        events.push_back(extension->event);
        waiting.push_back(extension.get());
    }
    for (;;) {
        // With several events set the wait returns the lowest index. As the stop event is in slot
        // 0, it wins over traps that are still pending.
        DWORD which = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
        if (which == WAIT_OBJECT_0) return;
        // WAIT_FAILED is the largest DWORD and lands here too, before it could be used as an
        // index.
        if (which >= WAIT_OBJECT_0 + events.size()) {
            Log("the wait for trap events failed (error " + std::to_string(GetLastError()) + "); the agent stops");
            return;
        }
        Drain(*waiting[which - WAIT_OBJECT_0]);
    }
}

}  // namespace snmp_agent
