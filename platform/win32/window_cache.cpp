/*
 * Answers questions about a thread's windows from thread-local memory, so no lock is needed and a
 * request goes out only on a miss. Reads and updates alike go through Fresh, which first compares
 * the stored join and epoch stamps with the current ones and drops what is outdated. Entries come
 * into being in KeepInfo, from a server answer, or in Created, from the creation request; the
 * other functions only read or amend an entry that exists. To keep an answer, call Begin before
 * the request and pass its value to the Keep function afterwards, so an answer overtaken by a
 * change is discarded.
 */
#include "window_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <string>
#include <unordered_set>

#include "client.h"

namespace win32::cache {

namespace {

// Negative indices select these named values; an index of zero or more is a byte offset into the
// window's extra bytes.
constexpr int kWndProc = -4, kInstance = -6, kParent = -8, kId = -12, kStyle = -16, kExStyle = -20,
              kUserData = -21;
constexpr std::size_t kMostExtra = 1024;
// Bounds the foreign set: on reaching this size it is emptied before the next insert, which costs
// repeated requests but no wrong answers.
constexpr std::size_t kMostForeign = 4096;

// The 32-bit form of a handle, used as the map key, in requests and for ordering children.
std::uint32_t Value(HWND hwnd) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)); }

// What is known of one window. Each part is learned separately, so a reader must check its has_
// flag, or a lookup's result, before using it; a missing part means ask the server, not zero.
struct Entry {
    bool has_info = false;
    proto::WindowInfo::Reply info{};
    // GWL_ values by index (GWL_HWNDPARENT comes from the info).
    std::vector<std::pair<int, std::uint32_t>> longs;
    // Extra bytes, each known or not: a window this thread made knows them all.
    std::vector<std::uint8_t> extra;
    // Parallel to extra and always resized with it, since growth fills gaps with zeros that were
    // never read from the window.
    std::vector<bool> extra_known;
    bool has_children = false;
    std::vector<HWND> children;  // by handle, as the server lists them
    // The class name, a zero byte and the title, as WindowInfo answers them:
    // only the window's own thread sets its title (DefWindowProc's WM_SETTEXT).
    bool has_names = false;
    std::string names;
    // What the tool shows of a control beyond its text, as the thread last told the server.
    bool has_state = false;
    std::string state;

    const std::uint32_t* FindLong(int index) const {
        for (const auto& [i, v] : longs)
            if (i == index) return &v;
        return nullptr;
    }
    void SetLong(int index, std::uint32_t value) {
        for (auto& [i, v] : longs)
            if (i == index) {
                v = value;
                return;
            }
        longs.emplace_back(index, value);
    }
    // Stores four bytes at an offset and marks just those as known. With nothing stored, a write
    // at 8 grows both vectors to 12 and leaves bytes 0 to 7 unknown. Offsets above kMostExtra are
    // ignored, so reading them stays a miss.
    void SetExtra(std::size_t at, std::uint32_t value) {
        if (at + 4 > kMostExtra + 4) return;
        if (extra.size() < at + 4) {
            extra.resize(at + 4, 0);
            extra_known.resize(at + 4, false);
        }
        std::memcpy(extra.data() + at, &value, 4);
        std::fill(extra_known.begin() + static_cast<std::ptrdiff_t>(at),
                  extra_known.begin() + static_cast<std::ptrdiff_t>(at + 4), true);
    }
    // Succeeds only if all four bytes are known. After that single write at 8, a read at 8
    // succeeds, while one at 6 fails because bytes 6 and 7 were never learned.
    bool GetExtra(std::size_t at, std::uint32_t& value) const {
        if (at + 4 > extra.size()) return false;
        for (std::size_t i = at; i < at + 4; ++i)
            if (!extra_known[i]) return false;
        std::memcpy(&value, extra.data() + at, 4);
        return true;
    }
    // The style changed: the info's flags follow it.
    void SetStyle(std::uint32_t style) {
        // The style lives both in longs and in the record; changing it through here keeps the two
        // and the derived flags in step.
        SetLong(kStyle, style);
        if (has_info) {
            info.style = style;
            info.visible = (style & WS_VISIBLE) != 0 ? 1u : 0u;
            info.enabled = (style & WS_DISABLED) == 0 ? 1u : 0u;
        }
    }
};

struct ThreadCache {
    std::uint32_t join = 0;
    std::uint32_t epoch = 0;
    std::unordered_map<std::uint32_t, Entry> windows;
    std::unordered_set<std::uint32_t> foreign;
};

// Set once this thread's cache is destroyed at its exit: it is not used again.
thread_local bool t_gone = false;

struct Holder {
    ThreadCache cache;
    // The flag is a plain bool with no destructor of its own, so it can still be read by calls
    // made from other thread-local destructors after the cache is gone.
    ~Holder() { t_gone = true; }
};
thread_local Holder t_holder;

// The cache, emptied when the machine or the epoch moved; null when unusable.
ThreadCache* Fresh() {
    // Must come before any touch of t_holder, which may already be destroyed.
    if (t_gone) return nullptr;
    ThreadCache& t = t_holder.cache;
    std::uint32_t join = JoinGeneration();
    if (join == 0) {
        if (t.join != 0) t = ThreadCache{};
        return nullptr;
    }
    std::uint32_t epoch = arena::LoadWindowEpoch(arena::System());
    if (join != t.join) {
        // A different join invalidates the handles themselves, so both collections go. A moved
        // epoch, below, clears only the windows, as a handle's owning thread does not change.
        t.foreign.clear();
        t.windows.clear();
    } else if (epoch != t.epoch) {
        t.windows.clear();
    }
    t.join = join;
    t.epoch = epoch;
    return &t;
}

// Looks up without creating. The pointer lasts only until the next call that reaches Fresh, since
// that may clear the map.
Entry* Find(HWND hwnd) {
    ThreadCache* t = Fresh();
    if (t == nullptr) return nullptr;
    auto it = t->windows.find(Value(hwnd));
    return it == t->windows.end() ? nullptr : &it->second;
}

// The entry to keep an answer in: null when the answer is too old.
Entry* Keeping(std::uint32_t begun, HWND hwnd) {
    ThreadCache* t = Fresh();
    // If Begin returned 7 and the epoch is 8 by now, the answer may predate the change and is
    // dropped.
    if (t == nullptr || t->epoch != begun) return nullptr;
    auto it = t->windows.find(Value(hwnd));
    return it == t->windows.end() ? nullptr : &it->second;
}

}  // namespace

std::uint32_t Begin() {
    ThreadCache* t = Fresh();
    return t != nullptr ? t->epoch : 0;
}

void KeepInfo(std::uint32_t begun, HWND hwnd, const proto::WindowInfo::Reply& info, const std::string* names) {
    ThreadCache* t = Fresh();
    if (t == nullptr || t->epoch != begun) return;
    // Another thread's window leaves only its handle behind; its data could change without this
    // thread's doing.
    if (info.thread_id != ThreadId()) {
        if (t->foreign.size() >= kMostForeign) t->foreign.clear();
        t->foreign.insert(Value(hwnd));
        return;
    }
    Entry& entry = t->windows[Value(hwnd)];
    entry.has_info = true;
    entry.info = info;
    // Without names, those already in the entry stay, as do its children and state.
    if (names != nullptr) {
        entry.has_names = true;
        entry.names = *names;
    }
    // Copied into longs too, so that Long can answer these indices without looking at the record.
    entry.SetLong(kStyle, info.style);
    entry.SetLong(kExStyle, info.ex_style);
    entry.SetLong(kId, info.id);
    entry.SetLong(kWndProc, info.window_proc);
}

void KeepLong(std::uint32_t begun, HWND hwnd, int index, std::uint32_t value) {
    Entry* entry = Keeping(begun, hwnd);
    // The parent index is not stored, because Long derives it from the record.
    if (entry == nullptr || index == kParent) return;
    if (index >= 0) entry->SetExtra(static_cast<std::size_t>(index), value);
    else if (index == kStyle) entry->SetStyle(value);
    else entry->SetLong(index, value);
}

void KeepChildren(std::uint32_t begun, HWND hwnd, const std::vector<HWND>& children) {
    Entry* entry = Keeping(begun, hwnd);
    if (entry == nullptr) return;
    entry->has_children = true;
    entry->children = children;
}

bool Info(HWND hwnd, proto::WindowInfo::Reply& info) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr || !entry->has_info) return false;
    info = entry->info;
    return true;
}

bool Names(HWND hwnd, proto::WindowInfo::Reply& info, std::string& names) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr || !entry->has_info || !entry->has_names) return false;
    info = entry->info;
    names = entry->names;
    return true;
}

bool StateIs(HWND hwnd, const std::string& state) {
    Entry* entry = Find(hwnd);
    return entry != nullptr && entry->has_state && entry->state == state;
}

void StateSet(HWND hwnd, const std::string& state) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr) return;
    entry->has_state = true;
    entry->state = state;
}

void TitleSet(HWND hwnd, const char* title) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr || !entry->has_names) return;
    // Keeps the class name and its zero byte and replaces the rest: for "Button", a zero and
    // "Old", the zero is at 6, so 7 bytes remain before the new title is appended.
    entry->names.resize(entry->names.find('\0') + 1);
    entry->names += title;
}

DWORD Record(HWND hwnd, proto::WindowInfo::Reply& info) {
    if (Info(hwnd, info)) return 0;
    // Taken before the request; reading the epoch afterwards would hide a change that happened
    // while the server was answering.
    std::uint32_t begun = Begin();
    DWORD error = Call(proto::WindowInfo{Value(hwnd)}, {}, &info);
    if (error == 0) KeepInfo(begun, hwnd, info, nullptr);
    return error;
}

bool Long(HWND hwnd, int index, std::uint32_t& value) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr) return false;
    if (index >= 0) return entry->GetExtra(static_cast<std::size_t>(index), value);
    if (index == kParent) {
        if (!entry->has_info) return false;
        // One index serves both relations: a child window yields its parent, a top-level window
        // its owner, or 0 if it has none.
        value = entry->info.parent != 0 ? entry->info.parent : entry->info.owner;
        return true;
    }
    const std::uint32_t* kept = entry->FindLong(index);
    if (kept == nullptr) return false;
    value = *kept;
    return true;
}

bool Children(HWND hwnd, std::vector<HWND>& children) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr || !entry->has_children) return false;
    children = entry->children;
    return true;
}

bool Own(HWND hwnd) { return Find(hwnd) != nullptr; }

bool Foreign(HWND hwnd) {
    ThreadCache* t = Fresh();
    return t != nullptr && t->foreign.count(Value(hwnd)) != 0;
}

bool OwnProcedure(HWND hwnd, WNDPROC& proc) {
    // Testing the foreign set first spares a request for each repeated question about another
    // thread's window.
    if (hwnd == nullptr || Foreign(hwnd)) return false;
    Entry* entry = Find(hwnd);
    if (entry == nullptr) {
        proto::WindowInfo::Reply info{};
        // Record also succeeds for windows of other threads, so the thread must be compared before
        // the procedure is handed out.
        if (Record(hwnd, info) != 0 || info.thread_id != ThreadId()) return false;
        proc = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(info.window_proc));
        return true;
    }
    std::uint32_t value = 0;
    if (const std::uint32_t* kept = entry->FindLong(kWndProc)) value = *kept;
    else if (entry->has_info) value = entry->info.window_proc;
    else return false;
    proc = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(value));
    return true;
}

namespace {

// The top-level window above `handle`, as the server finds a new window's
// owner; 0 when this thread does not know the whole way.
std::uint32_t KnownTopLevelOf(ThreadCache& t, std::uint32_t handle) {
    for (int depth = 0; depth < 1000; ++depth) {
        auto it = t.windows.find(handle);
        if (it == t.windows.end() || !it->second.has_info) return 0;
        if (it->second.info.parent == 0) return handle;
        handle = it->second.info.parent;
    }
    return 0;
}

}  // namespace

void Created(std::uint32_t begun, HWND hwnd, const proto::NewWindow& request, const std::string& names) {
    ThreadCache* t = Fresh();
    if (t == nullptr || t->epoch != begun) return;
    // Only a top-level window with a parent in its request gets an owner. A result of 0 in that
    // case leaves the record unset below, so the first question about it goes to the server.
    std::uint32_t owner = (request.style & WS_CHILD) == 0 && request.parent != 0 ? KnownTopLevelOf(*t, request.parent) : 0;
    Entry& entry = t->windows[Value(hwnd)];
    // Starts from an empty entry, so nothing kept earlier under this handle survives.
    entry = Entry{};
    entry.has_names = true;
    entry.names = names;
    entry.has_state = true;  // none yet
    entry.longs = {{kWndProc, request.window_proc}, {kInstance, request.instance}, {kId, request.id},
                   {kStyle, request.style},         {kExStyle, request.ex_style},  {kUserData, 0}};
    // A new window's extra bytes are zero, so all of them count as known, up to the limit; offsets
    // past it are asked for.
    entry.extra.assign(std::min<std::size_t>(request.extra_bytes, kMostExtra), 0);
    entry.extra_known.assign(entry.extra.size(), true);
    entry.has_children = true;
    // The record as the server makes it, when the owner is known.
    if ((request.style & WS_CHILD) != 0 || request.parent == 0 || owner != 0) {
        // Adds in 64 bits and caps the result: 2147483600 plus 100 gives 2147483647 instead of
        // overflowing. A negative size counts as 0, so the far corner never precedes the near one.
        auto corner = [](std::int32_t at, std::int32_t size) {
            return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{at} + std::max(size, 0), INT32_MAX));
        };
        proto::WindowInfo::Reply& info = entry.info;
        info.style = request.style;
        info.ex_style = request.ex_style;
        info.parent = (request.style & WS_CHILD) != 0 ? request.parent : 0;
        info.owner = owner;
        info.thread_id = ThreadId();
        info.process_id = ProcessId();
        info.window_proc = request.window_proc;
        info.visible = (request.style & WS_VISIBLE) != 0 ? 1u : 0u;
        info.enabled = (request.style & WS_DISABLED) == 0 ? 1u : 0u;
        info.id = request.id;
        info.left = request.x;
        info.top = request.y;
        info.right = corner(request.x, request.width);
        info.bottom = corner(request.y, request.height);
        entry.has_info = true;
    }
    if ((request.style & WS_CHILD) == 0) return;
    auto parent = t->windows.find(request.parent);
    // With no known child list there is nothing to extend; starting one here would pass off a
    // single child as the complete list.
    if (parent == t->windows.end() || !parent->second.has_children) return;
    auto& list = parent->second.children;
    // Inserting at the upper bound by numeric handle keeps the list in the server's order without
    // sorting it again.
    list.insert(std::upper_bound(list.begin(), list.end(), hwnd,
                                 [](HWND a, HWND b) { return Value(a) < Value(b); }),
                hwnd);
}

void Ended() {
    // Drops every window of the thread, not just one, so each is asked for again on next use.
    // Foreign handles are kept.
    if (ThreadCache* t = Fresh()) t->windows.clear();
}

void LongSet(HWND hwnd, int index, std::uint32_t value) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr || index == kParent) return;
    if (index >= 0) {
        entry->SetExtra(static_cast<std::size_t>(index), value);
        return;
    }
    if (index == kStyle) {
        entry->SetStyle(value);
        return;
    }
    // Beyond the stored long, the extended style, id and procedure also sit in the record and are
    // updated there, or Info would return the old ones.
    entry->SetLong(index, value);
    if (!entry->has_info) return;
    if (index == kExStyle) entry->info.ex_style = value;
    else if (index == kId) entry->info.id = value;
    else if (index == kWndProc) entry->info.window_proc = value;
}

namespace {

// A style bit this thread turned on or off.
void StyleBit(HWND hwnd, std::uint32_t bit, bool on) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr) return;
    const std::uint32_t* style = entry->FindLong(kStyle);
    if (style == nullptr) {
        entry->has_info = false;
        return;
    }
    // Hiding a window with style 0x50000000 clears 0x10000000 and stores 0x40000000; SetStyle then
    // sets visible to 0.
    entry->SetStyle(on ? (*style | bit) : (*style & ~bit));
}

}  // namespace

void Shown(HWND hwnd, bool visible) { StyleBit(hwnd, WS_VISIBLE, visible); }

// Inverted, because the style bit means disabled.
void Enabled(HWND hwnd, bool enabled) { StyleBit(hwnd, WS_DISABLED, !enabled); }

void Placed(HWND hwnd, const proto::PlaceWindow& place) {
    Entry* entry = Find(hwnd);
    if (entry == nullptr || !entry->has_info) return;
    // As the server keeps it: an empty rectangle at its corner.
    entry->info.left = place.left;
    entry->info.top = place.top;
    // A right edge of 30 with a left edge of 50 is stored as 50, giving zero width rather than a
    // negative one.
    entry->info.right = std::max(place.right, place.left);
    entry->info.bottom = std::max(place.bottom, place.top);
}

void Reset() {
    // Unlike Ended, this also forgets the foreign handles and both stamps.
    if (!t_gone) t_holder.cache = ThreadCache{};
}

}  // namespace win32::cache
