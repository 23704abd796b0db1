// Window records and registered messages. A window belongs to the thread
// that made it; its window procedure is an address in that thread's process,
// which the server only hands back to it.
#include "window.h"

#include "system_page.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace server {

namespace windows {

// The one station, built at first use and shared by the handlers here: window records, registered
// names, the foreground window and the last handle given out.
Station& TheStation() {
    static Station station;
    return station;
}

// Gives a pointer into the station's own record, so changes through it take effect directly. It
// must not be used after the window is erased. Null means there is no such window, which includes
// handle 0, as MakeWindow never gives that out.
Window* FindWindowRecord(std::uint32_t handle) {
    auto& windows = TheStation().windows;
    auto it = windows.find(handle);
    return it == windows.end() ? nullptr : &it->second;
}

// Owned windows count as top-level too, since only the parent is tested. The handles are copied,
// so a caller may change the station while walking the list.
std::vector<std::uint32_t> TopLevelWindows() {
    std::vector<std::uint32_t> list;
    for (const auto& [handle, window] : TheStation().windows)
        if (window.parent == 0) list.push_back(handle);
    return list;
}

// Moves the shared window epoch on only when the change comes from a thread other than the
// window's own; a thread's changes to its own windows pass silently.
void Touched(std::uint32_t by_thread, const Window& window) {
    if (window.thread_id != by_thread) arena::BumpWindowEpoch(arena::System());
}

// The walk starts at the window itself, so a window is within itself. The limit of 1000 steps ends
// the walk even if the parent links form a loop.
bool IsWithin(std::uint32_t window, std::uint32_t ancestor) {
    for (int depth = 0; window != 0 && depth < 1000; ++depth) {
        if (window == ancestor) return true;
        const Window* record = FindWindowRecord(window);
        window = record != nullptr ? record->parent : 0;
    }
    return false;
}

}  // namespace windows

using namespace windows;

namespace {

std::string Lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can have.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// "class\0title" from request data; both printable-length bounded.
bool ParseClassAndTitle(wire::Bytes data, std::string& class_name, std::string& title) {
    std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    // The first zero splits the data: "Button\0OK" gives class "Button" and title "OK", and
    // "Button\0" an empty title. Data without a zero is refused, and so is a second zero, which
    // would end up inside the title.
    std::size_t zero = text.find('\0');
    if (zero == std::string::npos) return false;
    class_name = text.substr(0, zero);
    title = text.substr(zero + 1);
    return class_name.size() <= 256 && title.size() <= 32767 && title.find('\0') == std::string::npos;
}

// Climbs parent links only, not owners, so an owned window is its own top level. A handle without
// a record comes back unchanged.
std::uint32_t TopLevelOf(std::uint32_t handle) {
    for (int depth = 0; depth < 1000; ++depth) {
        const Window* window = FindWindowRecord(handle);
        if (window == nullptr || window->parent == 0) return handle;
        handle = window->parent;
    }
    return handle;
}

// Thread of the caller, owning the window.
bool OwnsWindow(const Connection& c, const Window& window) {
    return window.thread_id == c.thread->id;
}

// Erases a window after all its descendants and adds their handles to `gone`, children before
// parents. `others` is only ever switched on, so one window of another thread anywhere in the tree
// is enough.
void EraseWindowTree(std::uint32_t handle, std::vector<std::uint32_t>& gone, std::uint32_t by_thread,
                     bool& others) {
    Station& st = TheStation();
    // The children are gathered first because the recursive calls erase from the map this loop
    // walks.
    std::vector<std::uint32_t> children;
    for (const auto& [h, window] : st.windows)
        if (window.parent == handle) children.push_back(h);
    for (std::uint32_t child : children) EraseWindowTree(child, gone, by_thread, others);
    if (const Window* window = FindWindowRecord(handle)) others |= window->thread_id != by_thread;
    st.windows.erase(handle);
    gone.push_back(handle);
}

// `by_thread` takes them away: windows of other threads that go or change
// (a parent's children, an owner) are news to their threads.
void RemoveWindows(const std::vector<std::uint32_t>& roots, std::uint32_t by_thread) {
    std::vector<std::uint32_t> gone;
    bool others = false;
    for (std::uint32_t root : roots) {
        const Window* record = FindWindowRecord(root);
        // A root may already have gone as a descendant of an earlier root, as when a thread ends
        // and both its parent and child windows are listed.
        if (record == nullptr) continue;
        // The parent stays but loses a child, which is a change for the parent's thread even if
        // the removed windows are all the caller's.
        if (const Window* parent = FindWindowRecord(record->parent); parent != nullptr)
            others |= parent->thread_id != by_thread;
        EraseWindowTree(root, gone, by_thread, others);
    }
    Station& st = TheStation();
    // Windows owned by a removed one are not removed with it; they stay, with no owner.
    for (auto& [h, window] : st.windows)
        if (std::find(gone.begin(), gone.end(), window.owner) != gone.end()) {
            window.owner = 0;
            others |= window.thread_id != by_thread;
        }
    // One step of the epoch covers the whole removal, however many windows were affected.
    if (others) arena::BumpWindowEpoch(arena::System());
    if (std::find(gone.begin(), gone.end(), st.foreground) != gone.end()) st.foreground = 0;
    ForgetWindows(gone);
}

}  // namespace

// Gives a name its number, the same for every caller and whatever the case: "Foo" and "FOO" share
// one entry. An empty name, one over 255 bytes or one with a zero in it is refused.
void On(Connection& c, const proto::RegisterMessageName&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name(reinterpret_cast<const char*>(data.data()), data.size());
    if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos)
        return s.Fail<proto::RegisterMessageName>(c, 87);
    Station& st = TheStation();
    std::string key = Lower(name);
    auto it = st.atoms.find(key);
    if (it == st.atoms.end()) {
        // Numbers end at 0xFFFF. The test applies to new names only, so names already registered
        // are still answered once the range is used up.
        if (st.next_atom > 0xFFFF) return s.Fail<proto::RegisterMessageName>(c, 8);
        it = st.atoms.emplace(key, st.next_atom++).first;
    }
    s.Reply<proto::RegisterMessageName>(c, 0, {it->second});
}

namespace {

// Makes one window for the calling thread: 0 and its handle, or the error.
std::uint32_t MakeWindow(Connection& c, const proto::NewWindow& request, wire::Bytes data, std::uint32_t& handle) {
    // The record is filled in locally and stored near the end, after the last check, so a refused
    // request leaves no window behind.
    Window window;
    if (!ParseClassAndTitle(data, window.class_name, window.title) || window.class_name.empty() ||
        request.extra_bytes > 1024)
        return 87;
    const Window* parent = request.parent != 0 ? FindWindowRecord(request.parent) : nullptr;
    if (request.parent != 0 && parent == nullptr) return kErrorInvalidWindow;
    // A child under another thread's window changes that window's children.
    if (parent != nullptr && (request.style & kWsChild) != 0) Touched(c.thread->id, *parent);
    // The child style decides what request.parent means. With it, that window becomes the parent;
    // without it, the new window is top-level and owned by the top-level window above the one
    // named. Naming a button in a dialog thus makes the dialog the owner.
    if ((request.style & kWsChild) != 0) {
        if (request.parent == 0) return 1406;  // ERROR_TLW_WITH_WSCHILD
        window.parent = request.parent;
    } else if (request.parent != 0) {
        window.owner = TopLevelOf(request.parent);
    }
    Station& st = TheStation();
    // Handles go up in steps of 2, and their low word is kept at 0x1C or above: 0x1FFFE steps to
    // 0x20000, whose low word is 0, and becomes 0x2001C. Handles still in use are passed over,
    // which matters once the counter has wrapped round.
    do {
        st.next_handle += 2;
        if ((st.next_handle & 0xFFFF) < 0x1C) st.next_handle += 0x1C;
    } while (st.windows.count(st.next_handle) != 0);
    window.handle = st.next_handle;
    window.style = request.style;
    window.ex_style = request.ex_style;
    window.id = request.id;
    window.instance = request.instance;
    window.window_proc = request.window_proc;
    window.extra.assign(request.extra_bytes, 0);
    window.thread_id = c.thread->id;
    window.process_id = c.thread->process->id;
    // Far corners past the coordinate range stop at its end.
    auto corner = [](std::int32_t at, std::int32_t size) {
        // The sum is made in 64 bits so that it cannot overflow before it is capped: left
        // INT32_MAX - 10 with width 100 gives INT32_MAX. A negative size counts as 0, so right is
        // never less than left.
        return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{at} + std::max(size, 0), INT32_MAX));
    };
    window.left = request.x;
    window.top = request.y;
    window.right = corner(request.x, request.width);
    window.bottom = corner(request.y, request.height);
    st.windows[window.handle] = window;
    QueueOf(c.thread->id);  // a thread with a window has a queue
    handle = window.handle;
    return 0;
}

}  // namespace

void On(Connection& c, const proto::NewWindow& request, wire::Bytes data, std::vector<int>&) {
    std::uint32_t handle = 0;
    if (std::uint32_t error = MakeWindow(c, request, data, handle)) return TheServer().Fail<proto::NewWindow>(c, error);
    TheServer().Reply<proto::NewWindow>(c, 0, {handle});
}

// Makes several windows from one request. The data is a row of entries, each a NewWindow
// structure, a 32-bit text length and that many bytes of class and title. The first error stops
// the row, but windows made before it stay, and their handles go back along with the error.
void On(Connection& c, const proto::NewWindows& request, wire::Bytes data, std::vector<int>&) {
    std::string made;
    std::uint32_t error = request.count > proto::kMostNewWindows ? 87 : 0;
    std::size_t at = 0;
    for (std::uint32_t n = 0; n < request.count && error == 0; ++n) {
        proto::NewWindow one{};
        std::uint32_t size = 0;
        // `at` never passes the end of the data, so this subtraction cannot wrap. Comparing what
        // is left, instead of adding to `at`, also keeps a huge text length from overflowing.
        if (data.size() - at < sizeof one + sizeof size) {
            error = 87;
            break;
        }
        // Copied out because an entry can start at any byte: a 3-byte text leaves the next one
        // unaligned.
        std::memcpy(&one, data.data() + at, sizeof one);
        std::memcpy(&size, data.data() + at + sizeof one, sizeof size);
        at += sizeof one + sizeof size;
        if (data.size() - at < size) {
            error = 87;
            break;
        }
        std::uint32_t handle = 0;
        error = MakeWindow(c, one, data.subspan(at, size), handle);
        at += size;
        if (error == 0) made.append(reinterpret_cast<const char*>(&handle), sizeof handle);
    }
    // Each handle takes 4 bytes, so 12 bytes of handles report 3 windows made.
    proto::NewWindows::Reply reply{static_cast<std::uint32_t>(made.size() / 4)};
    TheServer().Reply<proto::NewWindows>(c, error, reply, wire::AsBytes(made));
}

void On(Connection& c, const proto::EndWindow& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Window* window = FindWindowRecord(request.window);
    if (window == nullptr) return s.Fail<proto::EndWindow>(c, kErrorInvalidWindow);
    // Only the thread that made the window may end it, though child windows of other threads go
    // with it.
    if (!OwnsWindow(c, *window)) return s.Fail<proto::EndWindow>(c, 5);
    RemoveWindows({request.window}, c.thread->id);
    s.Reply<proto::EndWindow>(c, 0);
}

void On(Connection& c, const proto::WindowInfo& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    const Window* w = FindWindowRecord(request.window);
    if (w == nullptr) return s.Fail<proto::WindowInfo>(c, kErrorInvalidWindow);
    // Visible and enabled are read from this window's own style bits; a hidden or disabled parent
    // does not change them.
    proto::WindowInfo::Reply reply{w->style,       w->ex_style,   w->parent,
                                   w->owner,       w->thread_id,  w->process_id,
                                   w->window_proc, (w->style & kWsVisible) != 0 ? 1u : 0u,
                                   (w->style & kWsDisabled) == 0 ? 1u : 0u,
                                   w->id,          w->left,       w->top,
                                   w->right,       w->bottom};
    // Class and title are joined by a zero, the same form ParseClassAndTitle reads.
    std::string text = w->class_name + '\0' + w->title;
    s.Reply<proto::WindowInfo>(c, 0, reply, wire::AsBytes(text));
}

// Reads or sets one 32-bit value of a window and answers with the value from before. Negative
// indexes choose fields of the record, the others are byte offsets into its extra bytes.
void On(Connection& c, const proto::WindowLong& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Window* w = FindWindowRecord(request.window);
    if (w == nullptr) return s.Fail<proto::WindowLong>(c, kErrorInvalidWindow);
    std::uint32_t* field = nullptr;
    std::uint32_t value = 0;
    bool settable = true;
    switch (request.index) {
    case -4:  // GWL_WNDPROC: only the owning process can run it
        if (request.set != 0 && w->process_id != c.thread->process->id)
            return s.Fail<proto::WindowLong>(c, 5);
        field = &w->window_proc;
        break;
    case -6: field = &w->instance; break;
    case -8:  // GWL_HWNDPARENT
        // A child reports its parent, a top-level window its owner or 0. `field` stays null here,
        // so an attempt to set it ends in error 87 below.
        value = w->parent != 0 ? w->parent : w->owner;
        settable = false;
        break;
    case -12: field = &w->id; break;
    case -16: field = &w->style; break;
    case -20: field = &w->ex_style; break;
    case -21: field = &w->user_data; break;
    default:
        // All four bytes must lie inside the extra bytes: with 8 of them, offset 4 is the last
        // allowed, since 5 + 4 is 9. Offsets need not be multiples of 4, hence the memcpy.
        if (request.index < 0 || static_cast<std::size_t>(request.index) + 4 > w->extra.size())
            return s.Fail<proto::WindowLong>(c, 1413);  // ERROR_INVALID_INDEX
        std::memcpy(&value, w->extra.data() + request.index, 4);
        if (request.set != 0) {
            std::memcpy(w->extra.data() + request.index, &request.value, 4);
            Touched(c.thread->id, *w);
        }
        return s.Reply<proto::WindowLong>(c, 0, {value});
    }
    // The old value is read before the store below, as it is what the reply carries.
    if (field != nullptr) value = *field;
    if (request.set != 0) {
        if (field == nullptr || !settable) return s.Fail<proto::WindowLong>(c, 87);
        *field = request.value;
        Touched(c.thread->id, *w);
    }
    s.Reply<proto::WindowLong>(c, 0, {value});
}

// Changes one aspect of a window. What `previous` tells depends on it: the old flag for Visible
// and Enabled, the old foreground window for Foreground, a plain 1 for Text and 0 for State.
void On(Connection& c, const proto::ChangeWindow& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    Window* w = FindWindowRecord(request.window);
    if (w == nullptr) return s.Fail<proto::ChangeWindow>(c, kErrorInvalidWindow);
    std::uint32_t previous = 0;
    switch (request.what) {
    case proto::WindowField::Visible:
        Touched(c.thread->id, *w);
        previous = (w->style & kWsVisible) != 0;
        w->style = request.value != 0 ? (w->style | kWsVisible) : (w->style & ~kWsVisible);
        break;
    case proto::WindowField::Enabled:
        Touched(c.thread->id, *w);
        // The style bit says disabled while the request and the reply say enabled, so both are
        // turned round.
        previous = (w->style & kWsDisabled) == 0;
        w->style = request.value != 0 ? (w->style & ~kWsDisabled) : (w->style | kWsDisabled);
        break;
    case proto::WindowField::Text:
        if (data.size() > 32767) return s.Fail<proto::ChangeWindow>(c, 87);
        Touched(c.thread->id, *w);
        w->title.assign(reinterpret_cast<const char*>(data.data()), data.size());
        // Text is cut at its first zero, so "ab\0cd" becomes "ab"; a title given at creation is
        // refused in that case.
        if (auto zero = w->title.find('\0'); zero != std::string::npos) w->title.resize(zero);
        previous = 1;
        break;
    case proto::WindowField::Foreground:
        previous = TheStation().foreground;
        // Naming a child brings its top-level window to the foreground, so the station doesn't
        // record a child there.
        TheStation().foreground = TopLevelOf(request.window);
        break;
    case proto::WindowField::State:
        if (data.size() > 32767) return s.Fail<proto::ChangeWindow>(c, 87);
        // Only the owning thread gets past this test, so there is no need to call Touched.
        if (!OwnsWindow(c, *w)) return s.Fail<proto::ChangeWindow>(c, 5);
        w->state.assign(reinterpret_cast<const char*>(data.data()), data.size());
        if (auto zero = w->state.find('\0'); zero != std::string::npos) w->state.resize(zero);
        break;
    default: return s.Fail<proto::ChangeWindow>(c, 87);
    }
    s.Reply<proto::ChangeWindow>(c, 0, {previous});
}

void On(Connection& c, const proto::PlaceWindow& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Window* w = FindWindowRecord(request.window);
    if (w == nullptr) return s.Fail<proto::PlaceWindow>(c, kErrorInvalidWindow);
    if (!OwnsWindow(c, *w)) return s.Fail<proto::PlaceWindow>(c, 5);
    w->left = request.left;
    w->top = request.top;
    // A rectangle given the wrong way round becomes empty: left 100 with right 50 is stored with
    // right 100.
    w->right = std::max(request.right, request.left);
    w->bottom = std::max(request.bottom, request.top);
    s.Reply<proto::PlaceWindow>(c, 0);
}

void On(Connection& c, const proto::ListWindows& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::vector<std::uint32_t> list;
    if (request.which == proto::WindowList::TopLevel) {
        list = TopLevelWindows();
    } else {
        if (FindWindowRecord(request.window) == nullptr) return s.Fail<proto::ListWindows>(c, kErrorInvalidWindow);
        // Only direct children or directly owned windows are listed, not their descendants. For
        // the top-level list above, request.window is not looked at.
        for (const auto& [h, w] : TheStation().windows)
            if ((request.which == proto::WindowList::Children && w.parent == request.window) ||
                (request.which == proto::WindowList::Owned && w.owner == request.window))
                list.push_back(h);
    }
    // The reply data is a view of the list's own memory, so `list` has to live until Reply
    // returns.
    s.Reply<proto::ListWindows>(
        c, 0, {}, {reinterpret_cast<const std::uint8_t*>(list.data()), list.size() * sizeof(std::uint32_t)});
}

// Answers with the first top-level window that matches, ignoring case. A class or title whose flag
// is 0 is not compared, so with both flags 0 any top-level window matches. Finding none is not an
// error: the reply is handle 0.
void On(Connection& c, const proto::FindWindowByName& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string class_name, title;
    if (!ParseClassAndTitle(data, class_name, title)) return s.Fail<proto::FindWindowByName>(c, 87);
    class_name = Lower(class_name);
    title = Lower(title);
    for (std::uint32_t h : TopLevelWindows()) {
        // The handles were listed just now and nothing is removed during the loop, so each still
        // has its record.
        const Window& w = *FindWindowRecord(h);
        if ((request.with_class == 0 || Lower(w.class_name) == class_name) &&
            (request.with_title == 0 || Lower(w.title) == title))
            return s.Reply<proto::FindWindowByName>(c, 0, {h});
    }
    s.Reply<proto::FindWindowByName>(c, 0, {0});
}

namespace {

// A thread's windows go with it, without messages: nobody is left to run them.
[[maybe_unused]] const bool kRegistered = [] {
    // Registered during static initialization and run by EndThread through RunThreadEndHooks.
    Server::AddThreadEndHook([](Thread& thread) {
        // The handles are gathered before anything is removed, because RemoveWindows erases from
        // the map walked here.
        std::vector<std::uint32_t> mine;
        for (const auto& [h, w] : TheStation().windows)
            if (w.thread_id == thread.id) mine.push_back(h);
        RemoveWindows(mine, thread.id);
        DropThreadQueue(thread);
    });
    return true;
}();

}  // namespace

}  // namespace server
