/*
 * Answers DMI row reads by turning them into command blocks for a component-instrumentation
 * library. Load fills components_ and g_types from the registry; a read then goes from ReadRow
 * through Bind, which finds the library's entry points, to Run, which hands over one block and
 * waits for OnResponse to signal the answer. Command owns the memory of that exchange and checks
 * the offsets the library writes back. Commands share g_current, g_status and g_done, so one at a
 * time may be outstanding, and Load must have recorded a group before ReadRow can find it.
 */
#include "instrumentation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ci_framework.h"
#include "dmi_service.h"

namespace dmisp {

namespace {

using dmi_wire::Value;

// The component's instrumentation did not answer in time.
constexpr std::uint32_t kDmiInstrumentationTimeout = 537;

constexpr std::uint32_t kBlockBytes = 1024;
constexpr std::uint32_t kRequestAt = 80;
constexpr std::uint32_t kBlockKeysAt = 100;
constexpr std::uint32_t kConfirmBytes = 4096;
// The confirm buffer has three stretches: the value list from 16 with room for six entries, the
// data of the known keys from kKeyDataAt up to 1024, and from 1024 to 4096 the free area offered
// to the library for its values.
constexpr std::uint32_t kValueListAt = 16;
constexpr std::uint32_t kKeyDataAt = kValueListAt + 6 * sizeof(CiValueEntry);
constexpr std::uint32_t kFreeAt = 1024;
// Both key lists reserve this many entries ahead of their data. ReadRow refuses a group with more
// keys before it builds a command, since a seventh entry would run into the key data.
constexpr std::uint32_t kMaxKeys = 6;

// The block whose answer Run is waiting for. It goes back to null when the wait ends, so that an
// answer to an abandoned block no longer matches.
std::atomic<CiCommandBlock*> g_current{nullptr};
std::atomic<std::uint32_t> g_status{0};
HANDLE g_done = nullptr;  // made at the first command

void WINAPI OnResponse(CiResponseHeader* header) {
    // A late answer to a command given up on is not this command's.
    if (header == nullptr || header->block != g_current.load()) return;
    // Stored before the event is set, because Run reads the status as soon as its wait returns.
    g_status = header->status;
    SetEvent(g_done);
}

// One command's block and confirm buffer; kept (never freed) when its
// answer did not come, since the library may still write them.
class Command {
public:
    // calloc zeroes both buffers, so a slot the library leaves alone keeps offset 0, which ValueAt
    // rejects. A failed allocation shows in ok(), which has to be checked before the buffers are
    // used.
    Command()
        : block_(static_cast<std::uint8_t*>(std::calloc(1, kBlockBytes))),
          confirm_(static_cast<std::uint8_t*>(std::calloc(1, kConfirmBytes))) {}
    ~Command() {
        if (kept_) {
            // For the life of the provider: the library may still write them.
            static auto* late = new std::vector<std::uint8_t*>;  // never destroyed
            // A block that stays allocated also keeps its address out of later commands, so the
            // pointer comparison in OnResponse cannot take its late answer for a new one.
            late->push_back(block_);
            late->push_back(confirm_);
            return;
        }
        std::free(block_);
        std::free(confirm_);
    }
    // The buffers are owned through raw pointers; a copy would free them a second time.
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    bool ok() const { return block_ != nullptr && confirm_ != nullptr; }
    void Keep() { kept_ = true; }
    CiCommandBlock& block() { return *reinterpret_cast<CiCommandBlock*>(block_); }
    std::uint8_t* confirm() { return confirm_; }

    // Fills the header fields; key lists and their counts are added afterwards. The library is
    // told of 4096 - 1024 = 3072 free bytes, the same stretch in which ValueAt accepts offsets.
    void Start(std::uint32_t code, std::uint32_t component, std::uint32_t group) {
        CiCommandBlock& b = block();
        b.magic = kCiMagic;
        b.command = code;
        b.length = kBlockBytes;
        b.command_handle = ++handles_;
        b.confirm = confirm_;
        b.free_base = confirm_ + kFreeAt;
        b.free_bytes = kConfirmBytes - kFreeAt;
        b.response = OnResponse;
        b.component = component;
        b.group = group;
    }
    // Writes `keys` as entries at `entries` with their data at `data`, in
    // `base` (offsets from `base`); false when they do not fit.
    static bool PutKeys(std::uint8_t* base, std::uint32_t entries, std::uint32_t data, std::uint32_t end,
                        const std::vector<Value>& keys) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const Value& k = keys[i];
            CiValueEntry e{k.attribute, k.type, data};
            // Text takes a 4-byte length and then its bytes without a terminator, so "COM1" needs
            // 8 bytes. A wide number takes 8, and other numbers take the low 4 bytes.
            std::uint32_t size = dmi_wire::IsTextType(k.type) ? 4 + static_cast<std::uint32_t>(k.text.size())
                                 : dmi_wire::IsWideType(k.type) ? 8 : 4;
            // Entries written before the one that does not fit stay in the buffer, so after false
            // the command must not be sent.
            if (data + size > end) return false;
            if (dmi_wire::IsTextType(k.type)) {
                std::uint32_t n = static_cast<std::uint32_t>(k.text.size());
                std::memcpy(base + data, &n, 4);
                std::memcpy(base + data + 4, k.text.data(), n);
            } else {
                std::memcpy(base + data, &k.number, size);
            }
            std::memcpy(base + entries + i * sizeof e, &e, sizeof e);
            data += size;
        }
        return true;
    }
    bool BlockKeys(const std::vector<Value>& keys) {
        // Offsets count from the start of the block here, and the data starts after room for six
        // entries however many keys there are.
        block().key_count = static_cast<std::uint32_t>(keys.size());
        block().key_list = kBlockKeysAt;
        return PutKeys(block_, kBlockKeysAt, kBlockKeysAt + kMaxKeys * sizeof(CiValueEntry), kBlockBytes, keys);
    }
    // The confirm buffer's value list: `keys` filled, `slots` more attribute
    // ids after them to be filled by the library.
    bool ConfirmList(const std::vector<Value>& keys, const std::vector<std::uint32_t>& slots) {
        std::uint32_t count = static_cast<std::uint32_t>(keys.size());
        std::uint32_t list = kValueListAt;
        std::memcpy(confirm_ + 4, &count, 4);
        std::memcpy(confirm_ + 8, &list, 4);
        // Slots follow directly on the known keys, with type and offset 0 until the library fills
        // them. With one key known out of three, entry 0 holds it and entries 1 and 2 are slots;
        // the count stored at offset 4 is then 1. Keys and slots together must not exceed
        // kMaxKeys.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            CiValueEntry e{slots[i], 0, 0};
            std::memcpy(confirm_ + kValueListAt + (count + i) * sizeof e, &e, sizeof e);
        }
        return PutKeys(confirm_, kValueListAt, kKeyDataAt, kFreeAt, keys);
    }
    std::uint32_t Word(std::uint32_t at) const {
        std::uint32_t v = 0;
        if (at <= kConfirmBytes - 4) std::memcpy(&v, confirm_ + at, 4);
        return v;
    }
    // The value the library placed at `at` in the confirm buffer, read as
    // `type` says and within the buffer; false when it lies outside.
    bool ValueAt(std::uint32_t at, std::uint32_t attribute, std::uint32_t type, Value& out) const {
        out = {attribute, type, 0, {}};
        // Offsets below the free area count as no value, which covers a slot still at 0. The
        // highest one accepted, 4092, leaves room for a single 4-byte word.
        if (at < kFreeAt || at > kConfirmBytes - 4) return false;
        if (dmi_wire::IsTextType(type)) {
            std::uint32_t n = Word(at);
            // The length was written by the library, so it is held against the bytes left after
            // the length word: at offset 1024 that is 3068. Subtracting from the constant, rather
            // than adding to n, keeps a huge n from wrapping round.
            if (n > kConfirmBytes - at - 4) return false;
            out.text.assign(reinterpret_cast<const char*>(confirm_ + at + 4), n);
        } else if (dmi_wire::IsWideType(type)) {
            if (at > kConfirmBytes - 8) return false;
            std::memcpy(&out.number, confirm_ + at, 8);
        } else {
            out.number = Word(at);
        }
        return true;
    }

private:
    std::uint8_t* block_;
    std::uint8_t* confirm_;
    bool kept_ = false;
    static inline std::uint32_t handles_ = 0;
};

// Sends one command and returns the library's status, or a timeout. It works through the shared
// event and g_current, so it must not be entered again before it returns.
std::uint32_t Run(CiComponent& c, Command& command) {
    CiCommandBlock* block = &command.block();
    // Manual-reset: the event stays signalled after an answer until the next command resets it.
    if (g_done == nullptr && (g_done = CreateEventA(nullptr, TRUE, FALSE, nullptr)) == nullptr) return kDmiOutOfMemory;
    // Both steps precede invoke because the answer may arrive before invoke returns. Without
    // g_current it would be dropped, and a later reset would wipe out its signal.
    g_current = block;
    ResetEvent(g_done);
    std::uint32_t queued = c.invoke(block);
    if (queued != 0) {
        g_current = nullptr;
        return queued;  // run at once, or refused
    }
    if (WaitForSingleObject(g_done, Instrumentation::kCommandWait) != WAIT_OBJECT_0) {
        // Bind accepts a library without a cancel entry. Either way the block may still be in use,
        // so it is marked kept before the caller's Command is destroyed.
        if (c.cancel != nullptr) c.cancel();
        g_current = nullptr;
        command.Keep();
        return kDmiInstrumentationTimeout;
    }
    g_current = nullptr;
    return g_status;
}

// Reads "1:5,2" as the ids 1 and 2, with types 5 and kDmiTypeInteger when `types` is given. Empty
// items are skipped in both lists, so the two stay in step by index.
std::vector<std::uint32_t> Numbers(const std::string& list, std::vector<std::uint32_t>* types = nullptr) {
    std::vector<std::uint32_t> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        if (item.empty()) continue;
        out.push_back(static_cast<std::uint32_t>(std::strtoul(item.c_str(), nullptr, 10)));
        if (types != nullptr) {
            std::size_t colon = item.find(':');
            types->push_back(colon == std::string::npos ? kDmiTypeInteger
                                                        : static_cast<std::uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 10)));
        }
    }
    return out;
}

// Gives "" for a value that is missing, not REG_SZ or longer than 1023 bytes. The last byte of the
// buffer is held back so the text is always terminated.
std::string ReadText(HKEY key, const char* name) {
    char text[1024] = {};
    DWORD size = sizeof text - 1, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return "";
    return std::string(text, strnlen(text, size));
}

// The result points into `values` and holds only while that vector is unchanged; null when the id
// is absent.
const Value* Attribute(const std::vector<Value>& values, std::uint32_t id) {
    for (const Value& v : values)
        if (v.attribute == id) return &v;
    return nullptr;
}

// The attribute types of a group, by id, kept beside the group.
std::map<std::pair<std::uint32_t, std::uint32_t>, std::map<std::uint32_t, std::uint32_t>> g_types;

// An attribute registered without a type, or not registered, is read as an integer.
std::uint32_t TypeOf(std::uint32_t component, std::uint32_t group, std::uint32_t attribute) {
    auto& types = g_types[{component, group}];
    auto it = types.find(attribute);
    return it != types.end() ? it->second : kDmiTypeInteger;
}

}  // namespace

// Registry keys become components named after the key, and their "Group<id>" values become groups.
// Registrations without a library or a usable group are passed over.
void Instrumentation::Load(Database& db) {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstrumentationKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return;
    char name[256];
    for (DWORD i = 0; RegEnumKeyA(root, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        CiComponent c;
        c.library = ReadText(key, "Library");
        std::vector<Group> groups;
        std::vector<std::map<std::uint32_t, std::uint32_t>> types;
        char value[64];
        for (DWORD v = 0;; ++v) {
            DWORD length = sizeof value;
            if (RegEnumValueA(key, v, value, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            if (std::strncmp(value, "Group", 5) != 0) continue;
            // name;class;keys;attributes
            std::stringstream in(ReadText(key, value));
            std::string parts[4];
            for (std::string& part : parts) std::getline(in, part, ';');
            CiGroup g;
            // "Group12" gives id 12. A name without a number gives 0 and is skipped, as is a group
            // without a class.
            g.id = static_cast<std::uint32_t>(std::strtoul(value + 5, nullptr, 10));
            if (g.id == 0 || parts[1].empty()) continue;
            g.keys = Numbers(parts[2]);
            std::vector<std::uint32_t> attribute_types;
            g.attributes = Numbers(parts[3], &attribute_types);
            std::map<std::uint32_t, std::uint32_t> by_id;
            for (std::size_t a = 0; a < g.attributes.size(); ++a) by_id[g.attributes[a]] = attribute_types[a];
            // `types`, `groups` and c.groups grow together, so one index means the same group in
            // all three.
            types.push_back(by_id);
            groups.push_back({0, g.id, parts[0], parts[1], "", "", g.keys, false});
            c.groups.push_back(g);
        }
        RegCloseKey(key);
        if (c.library.empty() || c.groups.empty()) continue;
        std::uint32_t id = db.EnsureComponent({0, name, "", "", 0}, groups);
        // A component already held keeps its loaded module and entry points; replacing it would
        // lose them. A changed registration therefore takes effect when the provider next starts.
        if (id == 0 || components_.count(id) != 0) continue;
        for (std::size_t g = 0; g < c.groups.size(); ++g) g_types[{id, c.groups[g].id}] = types[g];
        components_[id] = std::move(c);
    }
    RegCloseKey(root);
}

const CiGroup* Instrumentation::Find(std::uint32_t component, std::uint32_t group) const {
    auto it = components_.find(component);
    if (it == components_.end()) return nullptr;
    for (const CiGroup& g : it->second.groups)
        if (g.id == group) return &g;
    return nullptr;
}

// Remembers both outcomes: once bound it returns at once, and after a failure the library is not
// tried again while the provider runs. The entry points are looked up by ordinal.
bool Instrumentation::Bind(CiComponent& c) {
    if (c.invoke != nullptr) return true;
    if (c.load_failed) return false;
    // Loaded once and kept: its command thread lives as long as the provider.
    c.module = LoadLibraryA(c.library.c_str());
    if (c.module != nullptr) {
        c.invoke = reinterpret_cast<std::uint32_t(WINAPI*)(void*)>(
            reinterpret_cast<void*>(GetProcAddress(c.module, MAKEINTRESOURCEA(kOrdDmiCiInvoke))));
        c.cancel = reinterpret_cast<std::uint32_t (*)()>(
            reinterpret_cast<void*>(GetProcAddress(c.module, MAKEINTRESOURCEA(kOrdDmiCiCancel))));
    }
    c.load_failed = c.invoke == nullptr;
    return !c.load_failed;
}

// Finds the row's keys first, then its values, then whether another row follows, with one command
// per item. For kDmiFirst on a group with two keys and three other attributes that makes 2 + 3 + 1
// = 6 commands, each with its own wait; the first timeout ends the read.
std::uint32_t Instrumentation::ReadRow(std::uint32_t component, std::uint32_t group, std::uint32_t mode,
                                       const std::vector<Value>& keys, const std::vector<std::uint32_t>* ids,
                                       CiRow& row, bool& more) {
    const CiGroup* g = Find(component, group);
    CiComponent& c = components_[component];
    more = false;
    if (g == nullptr) return kDmiGroupNotFound;
    if (!Bind(c)) return kDmiStoreFailed;
    if (g->keys.size() > kMaxKeys) return kDmiIllegalKeys;
    row = {};
    // The row's keys: given, or the first or next row's from the library.
    if (!g->keys.empty()) {
        if (mode != kDmiFirst)
            for (std::uint32_t key : g->keys)
                if (Attribute(keys, key) == nullptr) return kDmiIllegalKeys;
        if (mode == kDmiUnique) {
            for (std::uint32_t key : g->keys) row.keys.push_back(*Attribute(keys, key));
        } else {
            std::vector<Value> from;
            for (std::uint32_t key : g->keys)
                if (const Value* v = Attribute(keys, key)) from.push_back(*v);
            // Keys are fetched one per command. Pass i hands back the i keys found so far, asks
            // for the rest and takes entry i alone, so the second key is asked for with the first
            // one fixed.
            for (std::size_t i = 0; i < g->keys.size(); ++i) {
                Command command;
                if (!command.ok()) return kDmiOutOfMemory;
                command.Start(mode == kDmiFirst ? kCiGetFirstRow : kCiGetNextRow, component, group);
                std::vector<std::uint32_t> slots(g->keys.begin() + i, g->keys.end());
                if ((mode == kDmiNext && !command.BlockKeys(from)) || !command.ConfirmList(row.keys, slots))
                    return kDmiIllegalKeys;
                // kDmiFirst sends no key list in the block, yet the library still needs the
                // group's full key count.
                command.block().key_count = static_cast<std::uint32_t>(g->keys.size());
                std::uint32_t status = Run(c, command);
                if (status == kDmiInstrumentationTimeout) return status;
                if (status != kCiDone) return kDmiRowNotFound;
                // The third word of the entry, at +8, is the offset at which the library put the
                // value.
                std::uint32_t entry = kValueListAt + static_cast<std::uint32_t>(i) * sizeof(CiValueEntry);
                Value v;
                if (!command.ValueAt(command.Word(entry + 8), g->keys[i], TypeOf(component, group, g->keys[i]), v))
                    return kDmiRowNotFound;
                row.keys.push_back(v);
            }
        }
    }
    // Its values: the keys from the keys, the rest from the library.
    std::vector<std::uint32_t> wanted = ids != nullptr ? *ids : g->attributes;
    for (std::uint32_t attribute : wanted) {
        if (const Value* key = Attribute(row.keys, attribute)) {
            row.values.push_back(*key);
            continue;
        }
        Command command;
        if (!command.ok()) return kDmiOutOfMemory;
        command.Start(kCiGetRow, component, group);
        command.block().key_count = static_cast<std::uint32_t>(row.keys.size());
        if (!command.ConfirmList(row.keys, {})) return kDmiIllegalKeys;
        // The request entry goes at the start of the free area; its fourth word, at +12, comes
        // back as the offset of the value.
        CiConfirmEntry entry{group, attribute, 0, 0};
        std::memcpy(command.confirm() + kFreeAt, &entry, sizeof entry);
        std::uint32_t status = Run(c, command);
        if (status == kDmiInstrumentationTimeout) return status;
        Value v;
        if (status != kCiDone ||
            !command.ValueAt(command.Word(kFreeAt + 12), attribute, TypeOf(component, group, attribute), v)) {
            // An attribute asked for by id must be there, so the read fails. When all attributes
            // are wanted, one the library cannot give is left out of the row.
            if (ids != nullptr) return g->keys.empty() || !row.keys.empty() ? kDmiAttributeNotFound : kDmiRowNotFound;
            continue;
        }
        row.values.push_back(v);
    }
    if (row.values.empty()) return kDmiRowNotFound;
    // Another row follows when the library gives the next row's first key.
    if (!g->keys.empty() && mode != kDmiUnique) {
        Command command;
        if (!command.ok()) return kDmiOutOfMemory;
        command.Start(kCiGetNextRow, component, group);
        // If the keys do not fit, `more` stays false and the row already read is still returned.
        if (command.BlockKeys(row.keys) && command.ConfirmList({}, g->keys)) {
            command.block().key_count = static_cast<std::uint32_t>(g->keys.size());
            std::uint32_t status = Run(c, command);
            if (status == kDmiInstrumentationTimeout) return status;
            more = status == kCiDone;
        }
    }
    return kDmiOk;
}

}  // namespace dmisp
