// The tool's view of one window and its controls (`machine dialog`): read
// from the records alone, so a window whose thread sits in a modal loop or
// hangs is shown all the same.
#include <cstdio>

#include "window.h"

namespace server {

using namespace windows;

namespace {

// A text on one line: line feeds, returns, tabs, quotes and backslashes escaped.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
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
    s.Reply<proto::DescribeWindow>(c, 0, {}, wire::AsBytes(text));
}

}  // namespace server
