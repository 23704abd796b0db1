// `machine screenshot FILE.png`: the server tells which windows are visible,
// where, in which order, and what each control shows (a check, a progress
// bar's position, a list's items), as the controls published it: a window
// whose thread is busy or hung is pictured all the same.
#include "screenshot.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connect.h"
#include "protocol.h"
#include "tray_verbs.h"
#include "wire.h"

namespace screenshot {

namespace {

// The tool's one connection to the machine for the picture.
class Session {
public:
    // Connects and greets at once: HelloTool goes out, and its answer is read, before any other
    // request uses the connection. Nothing is thrown on failure; the reason stays in error_, and
    // both request methods then give up before sending, so a caller may go straight to Request and
    // look at error() afterwards.
    explicit Session(const std::string& dir) {
        std::string error;
        fd_ = machine::Connect(dir, false, "", error);
        wire::Message reply;
        if (fd_ < 0) {
            error_ = error;
        } else if (!wire::Send(fd_, proto::Code::HelloTool, proto::kRequest, {}) || !wire::Receive(fd_, reply)) {
            error_ = "the server did not answer";
        }
    }
    ~Session() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& error() const { return error_; }

    // A request's fixed reply after its status and the text of the file
    // that came with it; false when it failed.
    bool Request(proto::Code code, std::string& fixed, std::string& file) {
        // The reply starts with a 4-byte status, so a shorter payload counts as no answer. A
        // failed exchange sets error_, which makes later requests on this session fail at once; a
        // nonzero status does not, so error() can be empty although Request returned false.
        wire::Message message;
        if (!error_.empty() || !wire::Send(fd_, code, proto::kRequest, {}) || !wire::Receive(fd_, message) ||
            message.payload.size() < 4) {
            if (error_.empty()) error_ = "the server did not answer";
            wire::CloseAll(message.fds);
            return false;
        }
        std::uint32_t status = 0;
        std::memcpy(&status, message.payload.data(), 4);
        fixed.assign(reinterpret_cast<const char*>(message.payload.data()) + 4, message.payload.size() - 4);
        // The text counts only if the status is 0 and exactly one descriptor came with it.
        // Otherwise the read loop is skipped and `file` stays as it was.
        bool read = status == 0 && message.fds.size() == 1;
        char buffer[65536];
        ssize_t n = 0;
        while (read && (n = ::read(message.fds[0], buffer, sizeof buffer)) > 0) file.append(buffer, static_cast<std::size_t>(n));
        wire::CloseAll(message.fds);
        // n is 0 only when the loop reached the end of the file; a read error leaves -1, so a text
        // cut short is reported as a failure.
        return read && n == 0;
    }

    // A request whose reply carries its text itself (no file).
    bool RequestText(proto::Code code, std::string& text) {
        // Unlike Request, a failure here leaves error_ alone, and `text` may already be filled
        // when a nonzero status makes the result false.
        wire::Message message;
        if (!error_.empty() || !wire::Send(fd_, code, proto::kRequest, {}) || !wire::Receive(fd_, message) ||
            message.payload.size() < 4) {
            wire::CloseAll(message.fds);
            return false;
        }
        std::uint32_t status = 0;
        std::memcpy(&status, message.payload.data(), 4);
        text.assign(reinterpret_cast<const char*>(message.payload.data()) + 4, message.payload.size() - 4);
        wire::CloseAll(message.fds);
        return status == 0;
    }

private:
    int fd_ = -1;
    std::string error_;
};

Rect RectOf(const std::int32_t (&r)[4]) { return {r[0], r[1], r[2], r[3]}; }

// The quoted texts of a list's state ("a","b\"c"), from `at` on; `at`
// ends past them.
std::vector<std::string> QuotedItems(const std::string& state, std::size_t& at) {
    // With `at` on the first quote, "a","b\"c" gives the two items a and b"c. The loop ends at the
    // first character that does not open another quoted text, which is where the caller's tail of
    // further words begins.
    std::vector<std::string> items;
    while (at < state.size() && state[at] == '"') {
        std::string item;
        for (++at; at < state.size() && state[at] != '"'; ++at) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // item. A lone backslash at the very end of the state is kept as itself.
            if (state[at] == '\\' && at + 1 < state.size()) ++at;
            item += state[at];
        }
        items.push_back(std::move(item));
        // If the closing quote is missing, this moves `at` to one past state.size(). Callers
        // therefore clamp it before substr, which would throw on such a start.
        ++at;  // the closing quote
        if (at < state.size() && state[at] == ',') ++at;
    }
    return items;
}

// The comma-separated words after " `name` " in `tail`.
std::vector<std::string> Words(const std::string& tail, const char* name) {
    // The spaces on both sides of the key keep a name from matching inside a longer word. In "
    // heights 16,20 checks 1,0" the name heights gives 16 and 20, since the list runs to the next
    // space or the end.
    std::vector<std::string> words;
    std::string key = std::string(" ") + name + " ";
    std::size_t at = tail.find(key);
    if (at == std::string::npos) return words;
    std::size_t end = tail.find(' ', at + key.size());
    std::string list = tail.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    // Empty words are kept, because callers match words to items by index: "1,,2" gives three
    // words, the middle one empty. The <= lets a trailing comma, or an empty list, still give its
    // last empty word.
    for (std::size_t from = 0; from <= list.size();) {
        std::size_t comma = std::min(list.find(',', from), list.size());
        words.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return words;
}

// A colour written red, green, blue ("808080"); -1 for anything else.
long Colour(const std::string& word) {
    // The digit check comes first because strtoul alone would also take signs, blanks and a 0x
    // prefix.
    if (word.size() != 6 || word.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return -1;
    unsigned long rgb = std::strtoul(word.c_str(), nullptr, 16);
    // Swaps red and blue, so that red ends in the low byte as in a Windows COLORREF: "FF8000"
    // becomes 0x0080FF.
    return static_cast<long>(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
}

// What an owner drew of each item of its list, from the state's words
// after the items.
std::vector<DrawnItem> Drawn(const std::string& tail, std::size_t count) {
    // One entry per item, at most 32767. A word list shorter than the items leaves the remaining
    // entries at their defaults, and surplus words are ignored.
    std::vector<DrawnItem> drawn(std::min<std::size_t>(count, 32767));
    std::vector<std::string> heights = Words(tail, "heights"), checks = Words(tail, "checks"),
                             colours = Words(tail, "colours"), fills = Words(tail, "fills");
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        DrawnItem& d = drawn[i];
        if (i < heights.size()) d.height = std::clamp(std::atoi(heights[i].c_str()), 0, 255);
        // The first character is the check state, 0 to 2, and a d anywhere in the word marks the
        // check as disabled: "1d" gives check 1 with check_enabled false. Any other word leaves
        // both fields at their defaults.
        if (i < checks.size() && !checks[i].empty() && checks[i][0] >= '0' && checks[i][0] <= '2') {
            d.check = checks[i][0] - '0';
            d.check_enabled = checks[i].find('d') == std::string::npos;
        }
        // A text colour that cannot be read becomes 0, black, while the fill below keeps the -1,
        // so an unreadable fill stays distinct from a black one.
        if (i < colours.size()) d.colour = static_cast<std::uint32_t>(std::max(Colour(colours[i]), 0L));
        if (i < fills.size()) d.fill = Colour(fills[i]);
    }
    return drawn;
}

// What a control's published state says it shows.
void ReadState(const std::string& state, Window& w) {
    auto has = [&](const char* word) { return state.find(word) != std::string::npos; };
    // The leading space in " checked" keeps "unchecked" from counting as a check.
    if (has("indeterminate")) w.check = 2;
    else if (has(" checked")) w.check = 1;
    int a = 0, b = 0, c = 0;
    // All three numbers must be read before any is stored: "progress 30 range 0..100" gives
    // position 30, low 0 and high 100.
    if (std::sscanf(state.c_str(), "progress %d range %d..%d", &a, &b, &c) == 3) {
        w.position = a;
        w.range_low = b;
        w.range_high = c;
    }
    unsigned count = 0;
    int used = 0;
    // sscanf returns 1 as soon as the number is read, even if the words after it differ; `used` is
    // set only when the whole prefix matched, so it must be tested too. It then holds the offset
    // of the first quoted item. The items come from the quoted texts themselves, not from `count`.
    if (std::sscanf(state.c_str(), "list %u item(s) %n", &count, &used) == 1 && used > 0) {
        std::size_t end = static_cast<std::size_t>(used);
        w.items = QuotedItems(state, end);
        // Searching from the end finds the selection written after the items even if an item's own
        // text contains the same word. The 10 is the length of " selected ".
        std::size_t selected = state.rfind(" selected ");
        if (selected != std::string::npos) w.selection = std::atoi(state.c_str() + selected + 10);
        // Only the part after the items is handed on, so an item's text cannot pass for one of the
        // word lists.
        w.drawn = Drawn(state.substr(std::min(end, state.size())), w.items.size());
    }
    if (std::sscanf(state.c_str(), "tabs %u item(s) %n", &count, &used) == 1 && used > 0) {
        std::size_t end = static_cast<std::size_t>(used);
        w.items = QuotedItems(state, end);
        std::size_t selected = state.rfind(" selected ");
        if (selected != std::string::npos) w.selection = std::atoi(state.c_str() + selected + 10);
        std::size_t edges = state.rfind(" edges ");
        // Reads numbers until something other than a digit follows: "40,85" gives 40 and 85.
        // Without an edges word the empty string ends the loop at once.
        for (const char* p = edges == std::string::npos ? "" : state.c_str() + edges + 7; *p >= '0' && *p <= '9';) {
            char* end = nullptr;
            w.edges.push_back(static_cast<int>(std::strtol(p, &end, 10)));
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (std::sscanf(state.c_str(), "tree %u item(s) %n", &count, &used) == 1 && used > 0) {
        std::size_t end = static_cast<std::size_t>(used);
        w.items = QuotedItems(state, end);
        std::size_t selected = state.rfind(" selected ");
        if (selected != std::string::npos) w.selection = std::atoi(state.c_str() + selected + 10);
        for (const std::string& level : Words(state.substr(std::min(end, state.size())), "levels"))
            w.levels.push_back(std::clamp(std::atoi(level.c_str()), 0, 64));
        // An empty word becomes '0', which keeps the entries in step with the items.
        for (const std::string& open : Words(state.substr(std::min(end, state.size())), "open"))
            w.open.push_back(open.empty() ? '0' : open[0]);
    }
    if (std::sscanf(state.c_str(), "icon %d", &a) == 1) w.icon = a;
    w.password = has("edit") && has(" password");
}

// The records as a tree: top-level windows in order, children below their
// parents.
bool Parse(const std::string& data, std::vector<Window>& out) {
    // The records are first read flat, each beside its parent's handle, and only then nested. Data
    // that breaks off midway thus returns false with `out` untouched; empty data is a valid list
    // of no windows.
    std::vector<std::pair<std::uint32_t, Window>> flat;
    for (std::size_t at = 0; at < data.size();) {
        proto::ScreenWindowRecord r{};
        if (data.size() - at < sizeof r) return false;
        // Records are followed by texts of varying length, so one may start at any offset; copying
        // avoids an unaligned access.
        std::memcpy(&r, data.data() + at, sizeof r);
        at += sizeof r;
        // The three lengths come from the data, so their sum is checked against what is left
        // before a text is cut out. The first is widened so that the sum is made in size_t.
        if (data.size() - at < static_cast<std::size_t>(r.class_length) + r.title_length + r.state_length)
            return false;
        Window w;
        w.handle = r.handle;
        w.class_name = data.substr(at, r.class_length);
        w.text = data.substr(at + r.class_length, r.title_length);
        ReadState(data.substr(at + r.class_length + r.title_length, r.state_length), w);
        at += r.class_length + r.title_length + r.state_length;
        w.style = r.style;
        w.ex_style = r.ex_style;
        w.id = r.id;
        w.enabled = (r.style & 0x08000000) == 0;  // WS_DISABLED
        // The low style bits mean different things to different window classes, so they are read
        // as list box styles only for that class. The size test makes the 7-character comparison
        // cover the whole name, in either case.
        w.owner_drawn = (r.style & 0x0030) != 0 && w.class_name.size() == 7 &&
                        strncasecmp(w.class_name.c_str(), "ListBox", 7) == 0;  // LBS_OWNERDRAWFIXED, _VARIABLE
        w.active = r.foreground != 0;
        w.window = RectOf(r.window);
        w.client = RectOf(r.client);
        flat.emplace_back(r.parent, std::move(w));
    }
    // Children follow their parent; a stack of open parents places them.
    std::vector<Window*> path;
    for (auto& [parent, w] : flat) {
        while (!path.empty() && path.back()->handle != parent) path.pop_back();
        std::vector<Window>& siblings = path.empty() ? out : path.back()->children;
        // The path is empty here because no open window has that handle. Its own children find no
        // open parent either, so the whole branch is left out.
        if (parent != 0 && path.empty()) continue;  // a child whose parent is not shown
        // Growing this vector may move the earlier siblings, but the loop above has already popped
        // them from the path. The path holds only ancestors, which live in other vectors, so its
        // pointers stay valid.
        siblings.push_back(std::move(w));
        path.push_back(&siblings.back());
    }
    return true;
}

}  // namespace

int Command(const std::string& dir, const std::vector<std::string>& args) {
    // Exit codes: 2 for wrong usage, 1 when the windows cannot be read or the picture cannot be
    // made, 0 on success.
    if (args.size() != 1) {
        std::fputs("usage: machine screenshot FILE.png\n", stderr);
        return 2;
    }
    Session session(dir);
    std::string fixed, data;
    std::vector<Window> windows;
    proto::ScreenWindows::Reply reply{};
    // The order matters: the reply's size is checked before it is copied into the struct, and the
    // records are parsed only after both.
    if (!session.Request(proto::Code::ScreenWindows, fixed, data) || fixed.size() != sizeof reply ||
        (std::memcpy(&reply, fixed.data(), sizeof reply), !Parse(data, windows))) {
        std::fprintf(stderr, "machine: %s\n",
                     session.error().empty() ? "the window list could not be read" : session.error().c_str());
        return 1;
    }
    // The task bar and a tracked menu, as the shell shows them.
    Shell shell;
    std::string tray, menu;
    // The tray and menu are optional: if either request fails, its part of `shell` keeps its
    // defaults and the picture is still drawn.
    if (session.RequestText(proto::Code::ListTray, tray))
        for (const tray_verbs::TrayIcon& icon : tray_verbs::ParseTray(tray)) shell.tips.push_back(icon.tip);
    if (session.RequestText(proto::Code::ListMenu, menu)) {
        tray_verbs::OpenMenu open = tray_verbs::ParseMenu(menu);
        shell.menu_open = open.open;
        shell.menu_x = open.x;
        shell.menu_y = open.y;
        for (const tray_verbs::MenuItem& item : open.items) shell.menu.push_back({item.id, item.flags, item.text});
    }
    std::string error;
    if (!Draw(windows, reply.code_page, args[0], error, shell)) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace screenshot
