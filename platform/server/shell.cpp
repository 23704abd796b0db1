// The shell's notification area and the pop-up menu on the screen: what
// the task bar shows and a person can click. The icons and the menu go
// with the process that made them.
#include <sstream>

#include "server.h"

namespace server {

namespace {

// Window and id together identify an icon. The process is kept so that its end can remove the
// icon, and flags gathers the flags passed by the add and by later modifies.
struct TrayIcon {
    std::uint32_t window = 0, id = 0, callback = 0, icon = 0, process = 0, flags = 0;
    std::string tip;
};

struct OpenMenu {
    std::uint32_t window = 0, token = 0, thread = 0, process = 0;
    std::string text;
};

std::vector<TrayIcon>& Icons() {
    static std::vector<TrayIcon> icons;
    return icons;
}

std::vector<OpenMenu>& Menus() {
    static std::vector<OpenMenu> menus;
    return menus;
}

constexpr std::uint32_t kNifMessage = 1, kNifIcon = 2, kNifTip = 4;

// The comma expression yields true after registering, so the hook is in place from static
// initialisation. Without it both lists would keep the entries of ended processes.
const bool kHooked = (Server::AddProcessEndHook([](Process& p) {
                          std::erase_if(Icons(), [&](const TrayIcon& i) { return i.process == p.id; });
                          std::erase_if(Menus(), [&](const OpenMenu& m) { return m.process == p.id; });
                      }),
                      true);

}  // namespace

void On(Connection& c, const proto::NotifyIcon& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    auto& icons = Icons();
    auto found = std::find_if(icons.begin(), icons.end(), [&](const TrayIcon& i) {
        return i.window == request.window && i.id == request.id;
    });
    // At most 127 bytes of the tip are kept, and line breaks become spaces because ListTray writes
    // one line per icon.
    std::string tip(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 127));
    for (char& ch : tip)
        if (ch == '\n' || ch == '\r') ch = ' ';
    switch (request.action) {
    case proto::NotifyAction::Add:
        if (found != icons.end() || request.window == 0) return s.Fail<proto::NotifyIcon>(c, 87);
        // The remaining fields start at zero or empty; the flag tests below fill in those the
        // request carries.
        icons.push_back({request.window, request.id, 0, 0, c.thread->process->id, 0, {}});
        // push_back may move the vector's storage, so the iterator is taken again.
        found = icons.end() - 1;
        break;
    case proto::NotifyAction::Modify:
        if (found == icons.end()) return s.Fail<proto::NotifyIcon>(c, 87);
        break;
    case proto::NotifyAction::Delete:
        if (found == icons.end()) return s.Fail<proto::NotifyIcon>(c, 87);
        // The erase invalidates the iterator, so this case logs from the request and replies here
        // instead of going on to the field updates.
        icons.erase(found);
        s.Log("notification icon " + std::to_string(request.id) + " of window " + std::to_string(request.window) +
              " removed");
        return s.Reply<proto::NotifyIcon>(c, 0);
    default: return s.Fail<proto::NotifyIcon>(c, 87);
    }
    // Only flagged fields change: a Modify with flags 4 replaces the tip and leaves callback and
    // icon. The stored flags accumulate, so 1 followed by 4 gives 5.
    if (request.flags & kNifMessage) found->callback = request.callback;
    if (request.flags & kNifIcon) found->icon = request.icon;
    if (request.flags & kNifTip) found->tip = tip;
    found->flags |= request.flags;
    if (request.action == proto::NotifyAction::Add)
        s.Log("notification icon " + std::to_string(request.id) + " of window " + std::to_string(request.window) +
              " added: \"" + found->tip + "\"");
    s.Reply<proto::NotifyIcon>(c, 0);
}

void On(Connection& c, const proto::ListTray&, wire::Bytes, std::vector<int>&) {
    std::ostringstream text;
    for (const TrayIcon& i : Icons())
        text << i.window << " " << i.id << " callback " << i.callback << " icon " << i.icon << " process "
             << i.process << " tip " << i.tip << "\n";
    TheServer().Reply<proto::ListTray>(c, 0, {}, wire::AsBytes(text.str()));
}

void On(Connection& c, const proto::MenuShown& request, wire::Bytes data, std::vector<int>&) {
    // A thread has at most one entry, so a newly shown menu replaces the one it reported before.
    std::erase_if(Menus(), [&](const OpenMenu& m) { return m.thread == c.thread->id; });
    Menus().push_back({request.window, request.token, c.thread->id, c.thread->process->id,
                       std::string(reinterpret_cast<const char*>(data.data()), data.size())});
    TheServer().Reply<proto::MenuShown>(c, 0);
}

void On(Connection& c, const proto::MenuGone& request, wire::Bytes, std::vector<int>&) {
    // Both must match, so a late notice with a different, older token leaves the thread's newer
    // menu listed. The reply is 0 even when nothing matched.
    std::erase_if(Menus(), [&](const OpenMenu& m) { return m.token == request.token && m.thread == c.thread->id; });
    TheServer().Reply<proto::MenuGone>(c, 0);
}

void On(Connection& c, const proto::ListMenu&, wire::Bytes, std::vector<int>&) {
    std::string text;
    // When several threads have menus, the one shown last is reported; with none, the text is
    // empty.
    if (!Menus().empty()) {
        const OpenMenu& m = Menus().back();
        text = "menu " + std::to_string(m.window) + " " + std::to_string(m.token) + " " + std::to_string(m.thread) +
               " " + m.text;
    }
    TheServer().Reply<proto::ListMenu>(c, 0, {}, wire::AsBytes(text));
}

}  // namespace server
