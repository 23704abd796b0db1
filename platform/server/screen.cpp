// The tool's picture of the screen: what the window station knows of the
// visible windows, in the order they are drawn.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "window.h"

namespace server {

using windows::FindWindowRecord;
using windows::TheStation;
using windows::Window;

namespace {

constexpr std::uint32_t kWsExTopmost = 0x00000008;

// Where a window lies on the screen, and its client area.
void Geometry(const Window&, std::int32_t (&window)[4], std::int32_t (&client)[4]) {
    std::fill(std::begin(window), std::end(window), 0);
    std::fill(std::begin(client), std::end(client), 0);
}

void Add(std::string& out, const Window& w) {
    proto::ScreenWindowRecord record{};
    record.handle = w.handle;
    record.parent = w.parent;
    record.style = w.style;
    record.ex_style = w.ex_style;
    record.id = w.id;
    record.foreground = TheStation().foreground == w.handle ? 1 : 0;
    Geometry(w, record.window, record.client);
    record.class_length = static_cast<std::uint32_t>(w.class_name.size());
    record.title_length = static_cast<std::uint32_t>(w.title.size());
    out.append(reinterpret_cast<const char*>(&record), sizeof record);
    out += w.class_name;
    out += w.title;
    for (const auto& [child, c] : TheStation().windows)
        if (c.parent == w.handle && (c.style & windows::kWsVisible) != 0) Add(out, c);
}

// Bottom of the z-order first: ordinary windows below topmost ones, the
// foreground window on top of its band, else the newer above the older.
std::vector<const Window*> ZOrder() {
    std::vector<const Window*> order;
    for (std::uint32_t h : windows::TopLevelWindows()) {
        const Window* w = FindWindowRecord(h);
        if (w != nullptr && (w->style & windows::kWsVisible) != 0) order.push_back(w);
    }
    std::uint32_t foreground = TheStation().foreground;
    std::stable_sort(order.begin(), order.end(), [&](const Window* a, const Window* b) {
        auto band = [&](const Window* w) {
            return ((w->ex_style & kWsExTopmost) != 0 ? 2 : 0) + (w->handle == foreground ? 1 : 0);
        };
        return band(a) < band(b);
    });
    return order;
}

}  // namespace

void On(Connection& c, const proto::ScreenWindows&, wire::Bytes, std::vector<int>&) {
    std::string out;
    for (const Window* w : ZOrder()) Add(out, *w);
    TheServer().Reply<proto::ScreenWindows>(c, 0, {}, wire::AsBytes(out));
}

}  // namespace server
