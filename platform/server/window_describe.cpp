// The tool's view of the windows (`machine windows`) and of one window and
// its controls (`machine dialog`): read from the records alone, so a window
// whose thread sits in a modal loop or hangs is shown all the same. Texts
// are in the machine's code page; the tool shows them in UTF-8.
#include <cstdio>

#include "code_page_text.h"
#include "window.h"

namespace server {

using namespace windows;

namespace {

constexpr std::uint32_t kWsExTopmost = 0x00000008;

// A text in UTF-8 on one line: line feeds, returns, tabs, quotes and
// backslashes escaped (after the conversion: a trail byte of a double-byte
// character may be a backslash's byte, and is none).
std::string Quoted(const std::string& raw) {
    std::string out = "\"";
    for (char ch : text::ToUtf8(raw, text::AnsiCodePageOf(static_cast<unsigned short>(TheServer().config().language)))) {
        switch (ch) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += ch;
        }
    }
    return out + "\"";
}

std::string Line(const Window& w, bool top) {
    char head[200];
    std::snprintf(head, sizeof head, "%08X id %d class ", w.handle, top ? 0 : static_cast<int>(w.id));
    std::string line = head + Quoted(w.class_name) + " text " + Quoted(w.title);
    std::snprintf(head, sizeof head, " %s %s rect %d,%d,%d,%d", (w.style & kWsVisible) != 0 ? "visible" : "hidden",
                  (w.style & kWsDisabled) != 0 ? "disabled" : "enabled", w.left, w.top, w.right, w.bottom);
    line += head;
    // Where a top-level window stands among the others.
    if (top && (w.ex_style & kWsExTopmost) != 0) line += " topmost";
    if (top && TheStation().foreground == w.handle) line += " foreground";
    if (!w.state.empty()) line += " " + w.state;
    return line + "\n";
}

}  // namespace

void On(Connection& c, const proto::DescribeWindow& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    const Window* w = FindWindowRecord(request.window);
    if (w == nullptr) return s.Fail<proto::DescribeWindow>(c, kErrorInvalidWindow);
    std::string text = Line(*w, true);
    for (const auto& [handle, child] : TheStation().windows)
        if (child.parent == request.window) text += "  " + Line(child, false);
    ReplyListing<proto::DescribeWindow>(c, text);
}

void On(Connection& c, const proto::ListAllWindows&, wire::Bytes, std::vector<int>&) {
    std::string text;
    // Top-level windows, each followed by its children, indented.
    auto add = [&](auto& self, std::uint32_t h, int depth) -> void {
        const Window& w = *FindWindowRecord(h);
        char line[160];
        std::snprintf(line, sizeof line, "%*s%08X process %u thread %u %s%s class ", depth * 2, "", h,
                      w.process_id, w.thread_id, (w.style & kWsVisible) != 0 ? "visible" : "hidden",
                      (w.style & kWsDisabled) != 0 ? " disabled" : "");
        text += line;
        text += Quoted(w.class_name) + " title " + Quoted(w.title);
        if (w.owner != 0) {
            std::snprintf(line, sizeof line, " owner %08X", w.owner);
            text += line;
        }
        text += "\n";
        for (const auto& [child, record] : TheStation().windows)
            if (record.parent == h) self(self, child, depth + 1);
    };
    for (std::uint32_t h : TopLevelWindows()) add(add, h, 0);
    ReplyListing<proto::ListAllWindows>(c, text);
}

}  // namespace server
