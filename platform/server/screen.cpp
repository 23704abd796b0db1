// The tool's picture of the screen: what the window station knows of the
// visible windows, in the order they are drawn.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "code_page_text.h"
#include "window.h"

namespace server {

using windows::FindWindowRecord;
using windows::TheStation;
using windows::Window;

namespace {

constexpr std::uint32_t kWsExTopmost = 0x00000008;
constexpr std::uint32_t kWsExDlgModalFrame = 0x00000001;
constexpr std::uint32_t kWsExClientEdge = 0x00000200;
constexpr std::uint32_t kWsExStaticEdge = 0x00020000;
constexpr std::uint32_t kWsCaption = 0x00C00000;
constexpr std::uint32_t kWsBorder = 0x00800000;
constexpr std::uint32_t kWsDlgFrame = 0x00400000;
constexpr std::uint32_t kWsThickFrame = 0x00040000;
constexpr std::uint32_t kDsModalFrame = 0x00000080;  // a top-level dialog's style only
constexpr int kCaptionHeight = 18;

struct Frame {
    int side = 0, top = 0;
};

// The frame around a window's client area, as the client library's
// geometry works it out.
Frame FrameOf(const Window& w) {
    int side = 0;
    bool child = (w.style & windows::kWsChild) != 0;
    if ((w.style & kWsThickFrame) != 0) side = 4;
    else if ((w.style & kWsDlgFrame) != 0 || (!child && (w.style & kDsModalFrame) != 0) ||
             (w.ex_style & kWsExDlgModalFrame) != 0)
        side = 3;
    else if ((w.style & kWsBorder) != 0) side = 1;
    if ((w.ex_style & kWsExClientEdge) != 0) side += 2;
    if ((w.ex_style & kWsExStaticEdge) != 0) side += 1;
    return {side, side + ((w.style & kWsCaption) == kWsCaption ? kCaptionHeight : 0)};
}

// A window's record, then its visible children's; (x, y) is where its
// parent's client area starts on the screen.
void Add(std::string& out, const Window& w, int x, int y) {
    proto::ScreenWindowRecord record{};
    record.handle = w.handle;
    record.parent = w.parent;
    record.style = w.style;
    record.ex_style = w.ex_style;
    record.id = w.id;
    record.foreground = TheStation().foreground == w.handle ? 1 : 0;
    Frame frame = FrameOf(w);
    std::int32_t rect[4] = {x + w.left, y + w.top, x + w.right, y + w.bottom};
    std::copy(std::begin(rect), std::end(rect), record.window);
    record.client[0] = rect[0] + frame.side;
    record.client[1] = rect[1] + frame.top;
    record.client[2] = std::max(record.client[0], rect[2] - frame.side);
    record.client[3] = std::max(record.client[1], rect[3] - frame.side);
    record.class_length = static_cast<std::uint32_t>(w.class_name.size());
    record.title_length = static_cast<std::uint32_t>(w.title.size());
    record.state_length = static_cast<std::uint32_t>(w.state.size());
    out.append(reinterpret_cast<const char*>(&record), sizeof record);
    out += w.class_name;
    out += w.title;
    out += w.state;
    for (const auto& [child, c] : TheStation().windows)
        if (c.parent == w.handle && (c.style & windows::kWsVisible) != 0) Add(out, c, record.client[0], record.client[1]);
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
    for (const Window* w : ZOrder()) Add(out, *w, 0, 0);
    auto language = static_cast<unsigned short>(TheServer().config().language);
    ReplyListing<proto::ScreenWindows>(c, out, {text::AnsiCodePageOf(language)});
}

}  // namespace server
