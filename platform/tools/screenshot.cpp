// `machine screenshot FILE.png`: the server tells which windows are visible,
// where, in which order; each control is asked for its state (a check, a
// progress bar's position) as a user's eye would see it.
#include "screenshot.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "connect.h"
#include "protocol.h"
#include "wire.h"

namespace screenshot {

namespace {

// Messages a control answers with its state.
constexpr std::uint32_t kBmGetCheck = 0x00F0;
constexpr std::uint32_t kPbmGetRange = 0x0407;
constexpr std::uint32_t kPbmGetPos = 0x0408;
// A program that does not answer leaves its controls as they were drawn.
constexpr std::uint32_t kAnswerMs = 1000;

// The tool's one connection to the machine for the picture.
class Session {
public:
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
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& error() const { return error_; }

    // A request's reply after its status; false when it failed.
    bool Request(proto::Code code, wire::Bytes fixed, std::string& reply) {
        wire::Message message;
        if (!error_.empty() || !wire::Send(fd_, code, proto::kRequest, {fixed}) || !wire::Receive(fd_, message) ||
            message.payload.size() < 4) {
            if (error_.empty()) error_ = "the server did not answer";
            return false;
        }
        std::uint32_t status = 0;
        std::memcpy(&status, message.payload.data(), 4);
        reply.assign(reinterpret_cast<const char*>(message.payload.data()) + 4, message.payload.size() - 4);
        return status == 0;
    }

    // A message sent to one window; false when it did not answer.
    bool Send(std::uint32_t window, std::uint32_t msg, std::uint32_t wparam, std::uint32_t& result) {
        proto::ToolMessage request{window, msg, wparam, 0, 1, kAnswerMs};
        std::string reply;
        proto::ToolMessage::Reply answer{};
        if (!Request(proto::Code::ToolMessage, wire::AsBytes(request), reply) || reply.size() < sizeof answer)
            return false;
        std::memcpy(&answer, reply.data(), sizeof answer);
        result = answer.result;
        return answer.windows == 1;
    }

private:
    int fd_ = -1;
    std::string error_;
};

Rect RectOf(const std::int32_t (&r)[4]) { return {r[0], r[1], r[2], r[3]}; }

bool ClassIs(const Window& w, const char* name) { return strcasecmp(w.class_name.c_str(), name) == 0; }

void AskState(Session& session, Window& w) {
    std::uint32_t value = 0;
    if (ClassIs(w, "Button")) {
        if (session.Send(w.handle, kBmGetCheck, 0, value)) w.check = static_cast<int>(value);
    } else if (ClassIs(w, "msctls_progress32")) {
        if (session.Send(w.handle, kPbmGetPos, 0, value)) w.position = static_cast<int>(value);
        std::uint32_t low = 0, high = 0;
        if (session.Send(w.handle, kPbmGetRange, 1, low) && session.Send(w.handle, kPbmGetRange, 0, high)) {
            w.range_low = static_cast<int>(low);
            w.range_high = static_cast<int>(high);
        }
    }
    for (Window& child : w.children) AskState(session, child);
}

// The records as a tree: top-level windows in order, children below their
// parents.
bool Parse(const std::string& data, std::vector<Window>& out) {
    std::vector<std::pair<std::uint32_t, Window>> flat;
    for (std::size_t at = 0; at < data.size();) {
        proto::ScreenWindowRecord r{};
        if (data.size() - at < sizeof r) return false;
        std::memcpy(&r, data.data() + at, sizeof r);
        at += sizeof r;
        if (data.size() - at < static_cast<std::size_t>(r.class_length) + r.title_length) return false;
        Window w;
        w.handle = r.handle;
        w.class_name = data.substr(at, r.class_length);
        w.text = data.substr(at + r.class_length, r.title_length);
        at += r.class_length + r.title_length;
        w.style = r.style;
        w.ex_style = r.ex_style;
        w.id = r.id;
        w.enabled = (r.style & 0x08000000) == 0;  // WS_DISABLED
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
        if (parent != 0 && path.empty()) continue;  // a child whose parent is not shown
        siblings.push_back(std::move(w));
        path.push_back(&siblings.back());
    }
    return true;
}

}  // namespace

int Command(const std::string& dir, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs("usage: machine screenshot FILE.png\n", stderr);
        return 2;
    }
    Session session(dir);
    std::string data;
    std::vector<Window> windows;
    if (!session.Request(proto::Code::ScreenWindows, {}, data) || !Parse(data, windows)) {
        std::fprintf(stderr, "machine: %s\n",
                     session.error().empty() ? "the window list could not be read" : session.error().c_str());
        return 1;
    }
    for (Window& w : windows) AskState(session, w);
    std::string error;
    if (!Draw(windows, args[0], error)) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace screenshot
