// Message queues: posted messages, sent messages, WM_QUIT and timers.
//
// A send is a SendOp that visits its windows one by one: for each it queues
// a Sent at the window's thread and waits for that thread's answer. Threads
// wait for messages and for their sends' answers in a message WaitBlock; a
// sender is handed the messages sent to its own windows while it waits, so
// two threads sending to each other both go on.
#include <algorithm>
#include <cstdio>

#include "window.h"
#include "system_page.h"
#include "../shared/win32_errors.h"

namespace server {

namespace windows {

namespace {

// PostTo refuses a message once the queue already holds this many, so the 10000th is accepted and
// the 10001st gets kErrorQuota. Sent messages and timers do not count, nor do posted messages a
// thread has already taken ahead.
constexpr std::size_t kMaxPosted = 10000;        // per queue, as the real platform
// Used at both ends of a WM_GETTEXT send: DataFits refuses a wParam above it when the send starts,
// and TakeAnswer cuts the receiver's answer to it.
constexpr std::uint32_t kMaxBuffer = 0x10000;    // out data of one message
constexpr std::uint32_t kMinimumTimer = 10;      // USER_TIMER_MINIMUM
constexpr std::uint32_t kWaitTimeout = 0x102;
using namespace win32_errors;

// Sent messages and sends draw from one counter, so no live number stands for both. Zero is
// skipped when the counter wraps because it means "none" in Answer::call_id, Sent::op and
// SendOp::current.
std::uint32_t NewMessageId() {
    Station& st = TheStation();
    do ++st.next_id;
    while (st.next_id == 0 || st.sent.count(st.next_id) != 0 || st.ops.count(st.next_id) != 0);
    return st.next_id;
}

std::uint32_t Now() { return static_cast<std::uint32_t>(TheServer().clock().Now()); }

// A linear search over the threads of all processes. Ended threads are passed over, which keeps
// QueueOf from making a fresh queue for one.
Thread* FindThread(std::uint32_t id) {
    for (const auto& [pid, process] : TheServer().processes())
        for (const auto& thread : process->threads)
            if (thread->id == id && !thread->ended) return thread.get();
    return nullptr;
}

Origin OriginOfProcess(const Process& process) {
    Origin from;
    from.process = process.id;
    from.account = process.account;
    // Outside NT everyone counts as administrator; on NT it takes the system account or the
    // configuration's user_is_admin.
    from.administrator = !TheServer().IsNt() || from.account == proto::Account::System ||
                         TheServer().config().user_is_admin;
    from.outside = false;
    return from;
}

// The sender of a message a process posts or sends now.
Origin OriginOf(const Connection& c) {
    Origin from = OriginOfProcess(*c.thread->process);
    from.thread = c.thread->id;
    return from;
}

std::uint32_t RightsOf(const Origin& from, const Thread* receiver) {
    // The account is compared only for senders inside the machine and only when the receiver is
    // known. A system process on NT sending to another system process gets 2 | 1 | 4 = 7; with a
    // null receiver the same call gives 3.
    std::uint32_t rights = 0;
    if (from.outside) rights |= proto::kFromOutside;
    if (from.administrator) rights |= proto::kFromAdministrator;
    if (!from.outside && from.account == proto::Account::System) rights |= proto::kFromSystemAccount;
    if (!from.outside && receiver != nullptr && receiver->process->account == from.account)
        rights |= proto::kFromSameAccount;
    return rights;
}

// Tells the receiving thread who the message came from.
void Stamp(proto::MessageReply& out, const Origin& from, std::uint32_t receiver_thread) {
    out.from_process = from.process;
    out.from_thread = from.thread;
    // The receiver is looked up by id at the moment of delivery. If it is no longer alive,
    // FindThread gives null and the same-account bit is left out.
    out.from_rights = RightsOf(from, FindThread(receiver_thread));
}

// Timers, wait blocks and Sent records hold a send's id and come through here each time, because
// the SendOp may have been erased since; null means it has gone.
SendOp* FindOp(std::uint32_t id) {
    auto& ops = TheStation().ops;
    auto it = ops.find(id);
    return it == ops.end() ? nullptr : it->second.get();
}

// Messages whose lParam points into the sender: only sends copy their data.
bool CarriesPointer(std::uint32_t message) { return message == kWmSetText || message == kWmGetText; }

// What a posted message may not be: one that points into the sender,
// WM_DEVICECHANGE's DBT_ events with a structure (bit 8000h) among them.
bool PostsPointer(std::uint32_t message, std::uint32_t wparam) {
    return CarriesPointer(message) || (message == kWmDeviceChange && (wparam & 0x8000) != 0);
}

void NotifySender(SendOp& op);
// FinishSent and OnSendTimeout both end in Advance, which may end in NotifySender. That can erase
// the SendOp, so no caller may touch its reference once Advance has returned.
void Advance(SendOp& op);

// A sent message was answered (or can no longer be): its send goes on.
void FinishSent(Sent& message, std::uint32_t result, std::string out) {
    SendOp* op = FindOp(message.op);
    // A message cut loose by a time-out has op 0, which matches no send. The second test drops an
    // answer to anything but the message the send is waiting for now, so a late one cannot move
    // the send on twice.
    if (op == nullptr || op->current != message.id) return;
    op->current = 0;
    if (op->timer != 0) {
        TheServer().clock().Cancel(op->timer);
        op->timer = 0;
    }
    ++op->reached;
    // Each answer overwrites the one before, so a broadcast ends with the result, and any buffer,
    // of the last window that answered. Only a tool's send keeps a line for every window.
    op->result = result;
    if (op->data_kind == proto::MessageData::Buffer) {
        // The sender gave a buffer of wParam bytes: for wParam 16, an answer of 40 bytes is cut to
        // 16 before it is passed back.
        if (out.size() > op->wparam) out.resize(op->wparam);
        op->out = std::move(out);
    }
    if (op->tool != nullptr) {
        char line[32];
        std::snprintf(line, sizeof line, "%08X %08X\n", message.window, result);
        op->answers += line;
    }
    Advance(*op);
}

std::unique_ptr<Sent> TakeSentRecord(std::uint32_t id) {
    auto& sent = TheStation().sent;
    auto it = sent.find(id);
    if (it == sent.end()) return nullptr;
    // The record leaves the table before its send goes on, so a message can be finished only once:
    // a second attempt gets null. Callers working through a list of ids rely on that, as finishing
    // one message can remove others.
    std::unique_ptr<Sent> message = std::move(it->second);
    sent.erase(it);
    return message;
}

void OnSendTimeout(std::uint32_t op_id) {
    SendOp* op = FindOp(op_id);
    if (op == nullptr) return;
    // The timer has just fired, so its id is cleared first; otherwise a later step would try to
    // cancel it.
    op->timer = 0;
    if (auto it = TheStation().sent.find(op->current); it != TheStation().sent.end()) {
        Sent& message = *it->second;
        // A delivered message is already running in the receiver, so its record stays for
        // TakeAnswer to find and discard. One that is still queued is taken out of both the queue
        // and the table, and the receiver never sees it.
        if (message.delivered) {
            message.op = 0;  // its answer now goes nowhere
        } else {
            if (Queue* queue = QueueOf(message.target_thread)) std::erase(queue->sent, message.id);
            TheStation().sent.erase(it);
        }
    }
    op->current = 0;
    op->result = 0;
    // Only a send to a single window fails with a time-out. In a broadcast the silent window is
    // passed over without being counted as reached, and the send moves on to the next.
    if (op->targets.size() == 1) op->error = kErrorTimeout;
    Advance(*op);
}

void Advance(SendOp& op) {
    Station& st = TheStation();
    // Each pass queues a message for one window and returns if it has to be answered; FinishSent
    // or OnSendTimeout then calls again for the next. With kSendNotify the loop runs on through
    // other threads' windows and stops only at the sender's own. An orphaned send skips its
    // remaining windows and goes straight to its end.
    while (!op.orphan && op.next < op.targets.size()) {
        std::uint32_t handle = op.targets[op.next++];
        Window* window = FindWindowRecord(handle);
        Queue* queue = window != nullptr ? QueueOf(window->thread_id) : nullptr;
        // The target list was taken when the send began, so a window may have gone since. It is
        // skipped and not counted as reached.
        if (queue == nullptr) continue;
        auto message = std::make_unique<Sent>();
        message->id = NewMessageId();
        message->window = handle;
        message->message = op.message;
        message->wparam = op.wparam;
        message->lparam = op.lparam;
        message->data_kind = op.data_kind;
        message->data = op.data;
        message->from = op.from;
        message->target_thread = window->thread_id;
        std::uint32_t id = message->id;
        bool own = window->thread_id == op.sender_thread;
        // A window of the sending thread is waited for even with kSendNotify, since the sender
        // itself has to run that message.
        bool wait = own || (op.flags & proto::kSendNotify) == 0;
        if (wait) {
            message->op = op.id;
            op.current = id;
        } else {
            // Nobody waits for this message, so it counts as reached as soon as it is queued. It
            // carries no send id, and its answer is dropped in FinishSent.
            ++op.reached;
        }
        st.sent[id] = std::move(message);
        // A send to the sender's own window runs before anything else it has.
        if (own) queue->sent.push_front(id);
        else queue->sent.push_back(id);
        // A thread holding posted messages it took ahead asks for this one first.
        arena::BumpSentSequence(arena::System(), window->thread_id);
        // A message to the sender's own window is not reported as new input, because the sender
        // fetches it as part of the same send.
        if (!own) queue->changed |= kQsSendMessage;
        if (wait && (op.flags & proto::kSendTimeout) != 0)
            op.timer = TheServer().clock().Add(TheServer().clock().Now() + op.timeout_ms,
                                               [op_id = op.id] { OnSendTimeout(op_id); });
        // Waking comes last because it may complete the receiver's wait, which reads the queue.
        // The record, the queue entry and the timer must be in place by then. The timer is set per
        // window, so three silent windows at 5000 ms can hold a send for 15 seconds.
        Wake(*queue);
        if (wait) return;
    }
    op.done = true;
    NotifySender(op);
}

void NotifySender(SendOp& op) {
    Server& s = TheServer();
    if (op.tool != nullptr) {
        // The tool may have disconnected while windows were answering, and its descriptor number
        // may belong to another connection by now. The stored pointer is therefore only compared
        // with the live connection found for that number, never followed.
        Connection* tool = s.FindConnection(op.tool_fd);
        if (tool == op.tool) {
            proto::ToolMessage::Reply reply{op.reached, op.result};
            s.Reply<proto::ToolMessage>(*tool, op.error, reply, wire::AsBytes(op.answers));
        }
        TheStation().ops.erase(op.id);
        return;
    }
    if (op.orphan) {
        TheStation().ops.erase(op.id);
        return;
    }
    // A thread's finished send stays in the table: ServeSend picks up the result and erases it
    // when the thread wakes or next asks.
    if (Queue* queue = QueueOf(op.sender_thread)) Wake(*queue);
}

// Answers for sent messages whose window went: 0, and their sends go on.
void PurgeDeadSent(Queue& queue) {
    // Covers messages not yet delivered; ForgetWindows handles those already running. The id
    // leaves the queue before its send goes on, and the scan restarts at 0 because that send may
    // push its next message into this same queue and shift the positions.
    for (std::size_t i = 0; i < queue.sent.size();) {
        std::uint32_t id = queue.sent[i];
        auto it = TheStation().sent.find(id);
        if (it != TheStation().sent.end() && FindWindowRecord(it->second->window) != nullptr) {
            ++i;
            continue;
        }
        queue.sent.erase(queue.sent.begin() + static_cast<std::ptrdiff_t>(i));
        if (auto message = TakeSentRecord(id)) FinishSent(*message, 0, {});
        i = 0;  // finishing may have changed the queue
    }
}

// Hands the first queued sent message to its thread.
bool DeliverSent(Queue& queue, proto::MessageReply& out, std::string& data) {
    // Purging first guarantees that the front id has both a record and a window, which the
    // unchecked `at` and `window->window_proc` below depend on.
    PurgeDeadSent(queue);
    if (queue.sent.empty()) return false;
    Sent& message = *TheStation().sent.at(queue.sent.front());
    queue.sent.pop_front();
    // The record stays in the table after delivery, since TakeAnswer needs it to match the answer.
    // The flag also tells OnSendTimeout and DropThreadQueue that the id is no longer in a queue.
    message.delivered = true;
    const Window* window = FindWindowRecord(message.window);
    out = {};
    out.kind = proto::MessageKind::Call;
    out.call_id = message.id;
    out.window = message.window;
    out.message = message.message;
    out.wparam = message.wparam;
    out.lparam = message.lparam;
    out.window_proc = window->window_proc;
    out.time = Now();
    out.data_kind = message.data_kind;
    Stamp(out, message.from, message.target_thread);
    data = message.data;
    return true;
}

bool Matches(const proto::QueueGet& filter, std::uint32_t window, std::uint32_t message) {
    // WM_QUIT ends a loop whatever it filters on.
    if (message == kWmQuit) return true;
    if (filter.window == 0xFFFFFFFFu) {
        if (window != 0) return false;
    } else if (filter.window != 0 && !IsWithin(window, filter.window)) {
        return false;
    }
    // Both bounds zero means no range. With 0x100 to 0x108, message 0x100 passes and 0x113 does
    // not; with first 5 and last 0 nothing passes, as no number is both at least 5 and at most 0.
    return (filter.first == 0 && filter.last == 0) || (message >= filter.first && message <= filter.last);
}

// The next posted message, WM_QUIT or timer for a filter; `take` removes it.
bool NextPosted(Queue& queue, const proto::QueueGet& filter, bool take, proto::MessageReply* out,
                std::uint32_t queue_thread = 0) {
    // The order is fixed: matching posted messages, then WM_QUIT, then due timers. A null `out`
    // with `take` false only tests whether something is there, which is how a waiting thread's
    // ready check uses it.
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!Matches(filter, it->window, it->message)) continue;
        if (out != nullptr) {
            *out = {};
            out->kind = proto::MessageKind::Posted;
            out->window = it->window;
            out->message = it->message;
            out->wparam = it->wparam;
            out->lparam = it->lparam;
            out->time = it->time;
            Stamp(*out, it->from, queue_thread);
        }
        if (take) queue.posted.erase(it);
        return true;
    }
    // WM_QUIT is a flag, not a queue entry, so it comes after every matching posted message but
    // ahead of those the filter leaves behind. Asking to quit twice yields one WM_QUIT with the
    // later exit code.
    if (queue.quit) {
        if (out != nullptr) {
            *out = {};
            out->kind = proto::MessageKind::Posted;
            out->message = kWmQuit;
            out->wparam = queue.quit_code;
            out->time = Now();
        }
        if (take) queue.quit = false;
        return true;
    }
    for (Timer& timer : queue.timers) {
        if (!timer.due || !Matches(filter, timer.window, kWmTimer)) continue;
        if (out != nullptr) {
            *out = {};
            out->kind = proto::MessageKind::Posted;
            out->window = timer.window;
            out->message = kWmTimer;
            out->wparam = timer.id;
            out->lparam = timer.proc;
            out->time = Now();
        }
        // Due is a flag too, so missed periods collapse: a 10 ms timer that fires five times while
        // its thread is busy still gives one WM_TIMER.
        if (take) timer.due = false;
        return true;
    }
    return false;
}

bool HasSent(const Queue& queue) { return !queue.sent.empty(); }

// The QS_ bits of what the queue holds now.
std::uint32_t CurrentBits(const Queue& queue) {
    std::uint32_t bits = 0;
    if (!queue.posted.empty() || queue.quit) bits |= kQsPosted;
    if (std::any_of(queue.timers.begin(), queue.timers.end(), [](const Timer& t) { return t.due; })) bits |= kQsTimer;
    if (HasSent(queue)) bits |= kQsSendMessage;
    return bits;
}

// A sent message that a thread ran: its answer, if it is one of the
// thread's own deliveries (anything else is stale and ignored).
void TakeAnswer(Connection& c, const proto::Answer& answer, wire::Bytes data) {
    if (answer.call_id == 0) return;
    auto it = TheStation().sent.find(answer.call_id);
    // The message must have been handed to this very thread. Once QueueReply has answered a
    // message its record is gone, so the answer the thread sends when the procedure returns finds
    // nothing and is ignored.
    if (it == TheStation().sent.end() || !it->second->delivered || it->second->target_thread != c.thread->id)
        return;
    std::unique_ptr<Sent> message = TakeSentRecord(answer.call_id);
    std::string out;
    if (message->data_kind == proto::MessageData::Buffer)
        out.assign(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), kMaxBuffer));
    FinishSent(*message, answer.result, std::move(out));
}

void ServeGet(Connection& c, const proto::QueueGet& request) {
    Server& s = TheServer();
    Thread& thread = *c.thread;
    Queue* queue = QueueOf(thread.id);
    if (queue == nullptr) return s.Fail<proto::QueueGet>(c, kErrorInvalidThread);
    proto::MessageReply out{};
    std::string data;
    // This look returns before `changed` is touched, so input that has arrived still counts as new
    // for QueueStatus and QueueWait.
    if ((request.flags & proto::kSentOnly) != 0) {
        DeliverSent(*queue, out, data);
        return s.Reply<proto::QueueGet>(c, 0, out, wire::AsBytes(data));
    }
    // The thread has looked: what came is no longer new. A filtered look
    // leaves QS_ALLPOSTMESSAGE.
    bool filtered = request.window != 0 || request.first != 0 || request.last != 0;
    queue->changed &= filtered ? kQsAllPostMessage : 0;
    // Sent messages come before anything posted, whatever the filter says.
    if (DeliverSent(*queue, out, data)) return s.Reply<proto::QueueGet>(c, 0, out, wire::AsBytes(data));
    // This must be worked out before NextPosted removes anything. Without a filter and with a
    // posted message present, the first one returned is sure to come from `posted`, so what
    // follows it in the queue is next in order. With `posted` empty the result is WM_QUIT or a
    // timer, and nothing may be added.
    bool ahead = !filtered && (request.flags & proto::kRemove) != 0 && (request.flags & proto::kTakeAhead) != 0 &&
                 !queue->posted.empty();
    if (NextPosted(*queue, request, (request.flags & proto::kRemove) != 0, &out, thread.id)) {
        if (const Window* window = FindWindowRecord(out.window)) out.window_proc = window->window_proc;
        // What follows the first posted message goes with it; WM_QUIT and
        // timers stay behind them, as they would.
        for (std::uint32_t n = 1; ahead && n < proto::kMostTakenAhead && !queue->posted.empty(); ++n) {
            // The count starts at 1 for the message already in `out`, so at most 63 more follow,
            // 63 * 32 = 2016 bytes. The entry is copied into `next` before pop_front ends the life
            // of `p`.
            const Posted& p = queue->posted.front();
            proto::MessageReply stamped{};
            Stamp(stamped, p.from, thread.id);
            proto::PostedMessage next{p.window, p.message,           p.wparam,           p.lparam,
                                      p.time,   stamped.from_process, stamped.from_thread, stamped.from_rights};
            data.append(reinterpret_cast<const char*>(&next), sizeof next);
            queue->posted.pop_front();
        }
        return s.Reply<proto::QueueGet>(c, 0, out, wire::AsBytes(data));
    }
    if ((request.flags & proto::kWait) == 0) return s.Reply<proto::QueueGet>(c, 0, out);
    auto block = std::make_unique<WaitBlock>();
    block->kind = WaitBlock::Kind::Message;
    std::uint32_t thread_id = thread.id;
    // The callbacks capture the thread id and a copy of the request, not the queue, because the
    // queue can be dropped while the thread waits.
    block->ready = [thread_id, request] {
        Queue* queue = QueueOf(thread_id);
        return queue != nullptr && (HasSent(*queue) || NextPosted(*queue, request, false, nullptr));
    };
    block->finish = [request](Connection& c, std::uint32_t, std::uint32_t error) {
        if (error != 0) return TheServer().Fail<proto::QueueGet>(c, error);
        // Ready only tests, so the whole lookup runs again here to remove and return the message.
        // It enters below the request handler, so the answer carried by the request is not taken a
        // second time.
        ServeGet(c, request);
    };
    s.Block(thread, std::move(block), 0xFFFFFFFFu);
}

template <class R>
void ServeSend(Connection& c, std::uint32_t op_id) {
    Server& s = TheServer();
    Thread& thread = *c.thread;
    Queue* queue = QueueOf(thread.id);
    SendOp* op = FindOp(op_id);
    // A thread may wait only for its own sends; naming another thread's send, or one already
    // collected, gives error 87.
    if (queue == nullptr || op == nullptr || op->sender_thread != thread.id) return s.Fail<R>(c, 87);
    proto::MessageReply out{};
    std::string data;
    PurgeDeadSent(*queue);
    // A finished send is reported before any message still queued for the thread; those stay for
    // its next request. Data and error are taken out first because erasing the entry destroys the
    // SendOp.
    if (op->done) {
        out.kind = proto::MessageKind::Done;
        out.op = op_id;
        out.result = op->result;
        std::string result_data = std::move(op->out);
        std::uint32_t error = op->error;
        TheStation().ops.erase(op_id);
        return s.Reply<R>(c, error, out, wire::AsBytes(result_data));
    }
    if (DeliverSent(*queue, out, data)) {
        // The client runs the message and then names this send in QueueSendWait to go on waiting
        // for it.
        out.op = op_id;
        return s.Reply<R>(c, 0, out, wire::AsBytes(data));
    }
    auto block = std::make_unique<WaitBlock>();
    block->kind = WaitBlock::Kind::Message;
    std::uint32_t thread_id = thread.id;
    block->ready = [thread_id, op_id] {
        SendOp* op = FindOp(op_id);
        Queue* queue = QueueOf(thread_id);
        // A send that has vanished counts as ready, so the thread is let go with error 87 and does
        // not wait for an answer that cannot come.
        return op == nullptr || op->done || (queue != nullptr && HasSent(*queue));
    };
    block->finish = [op_id](Connection& c, std::uint32_t, std::uint32_t error) {
        if (error != 0) return TheServer().Fail<R>(c, error);
        ServeSend<R>(c, op_id);
    };
    s.Block(thread, std::move(block), 0xFFFFFFFFu);
}

// Queues a posted message at the thread of `window` (0: `thread_id`).
std::uint32_t PostTo(std::uint32_t window, std::uint32_t thread_id, std::uint32_t message, std::uint32_t wparam,
                     std::uint32_t lparam, const Origin& from) {
    if (window != 0) {
        const Window* record = FindWindowRecord(window);
        if (record == nullptr) return kErrorInvalidWindow;
        // A window decides the thread, and the caller's `thread_id` is ignored; it matters only
        // when `window` is 0.
        thread_id = record->thread_id;
    }
    Queue* queue = QueueOf(thread_id);
    if (queue == nullptr) return kErrorInvalidThread;
    if (queue->posted.size() >= kMaxPosted) return kErrorQuota;
    queue->posted.push_back({window, message, wparam, lparam, Now(), from});
    queue->changed |= kQsPosted;
    Wake(*queue);
    return 0;
}

std::uint32_t Post(std::uint32_t window, std::uint32_t thread_id, std::uint32_t message, std::uint32_t wparam,
                   std::uint32_t lparam, std::uint32_t* reached, const Origin& from = {}) {
    if (PostsPointer(message, wparam)) return kErrorSyncOnly;
    if (window != proto::kBroadcastWindow) {
        std::uint32_t error = PostTo(window, thread_id, message, wparam, lparam, from);
        if (reached != nullptr) *reached = error == 0 ? 1 : 0;
        return error;
    }
    // A broadcast succeeds even when some queues are full or no window exists; `reached` is the
    // only sign of how many got the message.
    std::uint32_t count = 0;
    for (std::uint32_t target : TopLevelWindows())
        if (PostTo(target, 0, message, wparam, lparam, from) == 0) ++count;
    if (reached != nullptr) *reached = count;
    return 0;
}

// A new send's windows; 0 or the error.
std::uint32_t Targets(std::uint32_t window, std::vector<std::uint32_t>& targets) {
    if (window == proto::kBroadcastWindow) {
        // The list is fixed here, so windows created during the send are not visited. It may be
        // empty, in which case the send finishes at once with result 0.
        targets = TopLevelWindows();
        return 0;
    }
    if (FindWindowRecord(window) == nullptr) return kErrorInvalidWindow;
    targets = {window};
    return 0;
}

void OnTimerDue(std::uint32_t thread_id, std::uint32_t window, std::uint32_t id) {
    Queue* queue = QueueOf(thread_id);
    if (queue == nullptr) return;
    for (Timer& timer : queue->timers) {
        if (timer.window != window || timer.id != id) continue;
        timer.due = true;
        queue->changed |= kQsTimer;
        Clock& clock = TheServer().clock();
        // The next period counts from now, not from when this one was due. The new clock id must
        // be stored, or removing the timer would cancel an entry that has already fired and leave
        // this one running.
        timer.clock_id = clock.Add(clock.Now() + timer.elapse_ms,
                                   [thread_id, window, id] { OnTimerDue(thread_id, window, id); });
        Wake(*queue);
        return;
    }
}

}  // namespace

std::uint32_t OwnSenderRights(const Process& process) {
    // With no receiver given, RightsOf cannot set the same-account bit, so it is added here. An
    // ordinary NT user without administrator rights gets 4, a system process 7.
    return RightsOf(OriginOfProcess(process), nullptr) | proto::kFromSameAccount;
}

Queue* QueueOf(std::uint32_t thread_id) {
    auto& queues = TheStation().queues;
    auto it = queues.find(thread_id);
    if (it != queues.end()) return &it->second;
    // Queues are made on first use, so null means the thread has no queue and is not alive. The
    // queue keeps a plain pointer to its thread, so DropThreadQueue has to run before the Thread
    // object goes.
    Thread* thread = FindThread(thread_id);
    if (thread == nullptr) return nullptr;
    Queue& queue = queues[thread_id];
    queue.thread = thread;
    return &queue;
}

void Wake(Queue& queue) {
    Thread* thread = queue.thread;
    if (thread == nullptr || thread->wait == nullptr || thread->wait->kind != WaitBlock::Kind::Message) return;
    // kWaitTimeout here means the wait is still not satisfied, and the thread keeps waiting.
    // Threads blocked for anything but messages are left alone.
    std::uint32_t result = TheServer().TrySatisfy(*thread->wait);
    if (result != kWaitTimeout) TheServer().CompleteWait(*thread, result);
}

void ForgetWindows(const std::vector<std::uint32_t>& gone) {
    auto is_gone = [&](std::uint32_t h) { return std::find(gone.begin(), gone.end(), h) != gone.end(); };
    for (auto& [id, queue] : TheStation().queues) {
        // A WM_QUIT posted to the window stays, for no window.
        for (Posted& p : queue.posted)
            if (p.message == kWmQuit && is_gone(p.window)) p.window = 0;
        // This must follow the loop above, which moves WM_QUIT to window 0; in the other order a
        // quit posted to a vanished window would be lost with the rest.
        std::erase_if(queue.posted, [&](const Posted& p) { return is_gone(p.window); });
        std::erase_if(queue.timers, [&](const Timer& t) {
            if (!is_gone(t.window)) return false;
            TheServer().clock().Cancel(t.clock_id);
            return true;
        });
    }
    // Sends waiting on a window that went get 0 now.
    std::vector<std::uint32_t> dead;
    // Ids are collected first because finishing a message changes this table. Messages not yet
    // delivered are left to PurgeDeadSent, which runs when their thread next looks at its queue;
    // the Wake calls at the end set that off for threads already waiting.
    for (const auto& [id, message] : TheStation().sent)
        if (message->delivered && is_gone(message->window)) dead.push_back(id);
    for (std::uint32_t id : dead)
        if (auto message = TakeSentRecord(id)) FinishSent(*message, 0, {});
    std::vector<Queue*> queues;
    for (auto& [id, queue] : TheStation().queues) queues.push_back(&queue);
    for (Queue* queue : queues) Wake(*queue);
}

void BroadcastPosted(std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam) {
    std::uint32_t reached = 0;
    Post(proto::kBroadcastWindow, 0, message, wparam, lparam, &reached);
}

void DropThreadQueue(Thread& thread) {
    Station& st = TheStation();
    auto it = st.queues.find(thread.id);
    std::vector<std::uint32_t> pending;
    if (it != st.queues.end()) {
        for (const Timer& timer : it->second.timers) TheServer().clock().Cancel(timer.clock_id);
        // Two groups of senders may be waiting on this thread: those whose messages are still
        // queued, gathered here, and those whose messages it was running, added from the table
        // below.
        pending.assign(it->second.sent.begin(), it->second.sent.end());
        st.queues.erase(it);
    }
    for (const auto& [id, message] : st.sent)
        if (message->delivered && message->target_thread == thread.id) pending.push_back(id);
    // Its sends are read by nobody now.
    for (auto& [id, op] : st.ops)
        if (op->sender_thread == thread.id) op->orphan = true;
    // Whoever sent to it gets 0.
    for (std::uint32_t id : pending)
        if (auto message = TakeSentRecord(id)) FinishSent(*message, 0, {});
    // The sends are marked orphaned before `pending` is answered, so that Advance ends them
    // without visiting more windows. This sweep removes those with no message outstanding, such as
    // finished ones nobody collected; the others go when their last answer or time-out arrives.
    std::erase_if(st.ops, [](const auto& entry) { return entry.second->orphan && entry.second->current == 0; });
}

}  // namespace windows

using namespace windows;

void On(Connection& c, const proto::QueueGet& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    // The answer is taken before the filter is checked, so a bad window in the request does not
    // keep another thread's send waiting.
    TakeAnswer(c, request.answer, data);
    if (request.window != 0 && request.window != 0xFFFFFFFFu && FindWindowRecord(request.window) == nullptr)
        return s.Fail<proto::QueueGet>(c, kErrorInvalidWindow);
    ServeGet(c, request);
}

void On(Connection& c, const proto::QueuePost& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    // With neither window nor thread given, the message goes to the caller's own queue.
    std::uint32_t thread = request.window == 0 && request.thread == 0 ? c.thread->id : request.thread;
    s.Reply<proto::QueuePost>(
        c, Post(request.window, thread, request.message, request.wparam, request.lparam, nullptr, OriginOf(c)));
}

namespace {

// The data a send carries must be the one its message needs.
bool DataFits(std::uint32_t message, proto::MessageData kind, std::uint32_t wparam, std::size_t size) {
    // WM_GETTEXT with kind None is refused, as is a Buffer send with wParam 0x10001 (0x10000 is
    // the limit) or with any data coming in. The return after the switch catches a kind that is
    // none of the enumerators, since the value comes from the client.
    switch (kind) {
    case proto::MessageData::None: return !CarriesPointer(message);
    case proto::MessageData::Text: return message == kWmSetText && size <= 32768;
    case proto::MessageData::Buffer: return message == kWmGetText && wparam <= kMaxBuffer && size == 0;
    }
    return false;
}

SendOp& NewOp(std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam, std::uint32_t flags,
              std::uint32_t timeout_ms) {
    auto op = std::make_unique<SendOp>();
    op->id = NewMessageId();
    op->message = message;
    op->wparam = wparam;
    op->lparam = lparam;
    op->flags = flags;
    op->timeout_ms = timeout_ms;
    // The reference points to the heap object, which the move into the table does not relocate.
    // The caller must fill in the sender, the targets and the data before calling Advance.
    SendOp& ref = *op;
    TheStation().ops[op->id] = std::move(op);
    return ref;
}

}  // namespace

void On(Connection& c, const proto::QueueSend& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    if (!DataFits(request.message, request.data_kind, request.wparam, data.size()))
        return s.Fail<proto::QueueSend>(c, 87);
    std::vector<std::uint32_t> targets;
    if (std::uint32_t error = Targets(request.window, targets)) return s.Fail<proto::QueueSend>(c, error);
    // Every check comes before NewOp, so a refused request leaves no entry behind in the table.
    if (QueueOf(c.thread->id) == nullptr) return s.Fail<proto::QueueSend>(c, kErrorInvalidThread);
    SendOp& op = NewOp(request.message, request.wparam, request.lparam, request.flags, request.timeout_ms);
    op.sender_thread = c.thread->id;
    op.targets = std::move(targets);
    op.data_kind = request.data_kind;
    op.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    op.from = OriginOf(c);
    // The id is copied because `op` may be gone after Advance; ServeSend looks it up afresh and
    // then replies or blocks.
    std::uint32_t id = op.id;
    Advance(op);
    ServeSend<proto::QueueSend>(c, id);
}

void On(Connection& c, const proto::QueueSendWait& request, wire::Bytes data, std::vector<int>&) {
    TakeAnswer(c, request.answer, data);
    ServeSend<proto::QueueSendWait>(c, request.op);
}

void On(Connection& c, const proto::QueueQuit& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Queue* queue = QueueOf(c.thread->id);
    if (queue == nullptr) return s.Fail<proto::QueueQuit>(c, kErrorInvalidThread);
    queue->quit = true;
    queue->quit_code = request.exit_code;
    // No Wake is needed: the thread is the one making this request, so it cannot be waiting for
    // messages at the same time.
    queue->changed |= kQsPosted;
    s.Reply<proto::QueueQuit>(c, 0);
}

void On(Connection& c, const proto::QueueWait& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    constexpr std::uint32_t kFlags = proto::kWaitAllInput | proto::kAlertable | proto::kInputAvailable;
    if ((request.flags & ~kFlags) != 0 || (request.wake_mask & ~kQsAll) != 0)
        return s.Fail<proto::QueueWait>(c, 87);
    if (QueueOf(c.thread->id) == nullptr) return s.Fail<proto::QueueWait>(c, kErrorInvalidThread);
    auto block = std::make_unique<WaitBlock>();
    block->kind = WaitBlock::Kind::Message;
    block->thread = c.thread.get();
    block->wait_all = (request.flags & proto::kWaitAllInput) != 0;
    // One object fewer than the usual maximum is allowed, leaving a result number free for input:
    // with three handles, input answers WAIT_OBJECT_0 + 3.
    if (std::uint32_t error = s.CollectWaitObjects(c, data, proto::kMaxWaitObjects - 1, *block))
        return s.Fail<proto::QueueWait>(c, error);
    // Input the thread has seen and left in the queue counts only when asked.
    std::uint32_t thread_id = c.thread->id, mask = request.wake_mask;
    bool seen_counts = (request.flags & proto::kInputAvailable) != 0;
    block->ready = [thread_id, mask, seen_counts] {
        Queue* queue = QueueOf(thread_id);
        if (queue == nullptr) return false;
        std::uint32_t there = CurrentBits(*queue);
        // Say a posted message was already seen and a timer is new. A mask asking only for posted
        // messages does not wake on `there & changed`, but does with kInputAvailable. The test
        // clears nothing, so a second wait still sees the same input.
        return ((seen_counts ? there : there & queue->changed) & mask) != 0;
    };
    block->finish = [](Connection& c, std::uint32_t result, std::uint32_t error) {
        if (error != 0) return TheServer().Fail<proto::QueueWait>(c, error);
        TheServer().Reply<proto::QueueWait>(c, 0, {result});
    };
    std::uint32_t result = s.TrySatisfy(*block);
    if (result != kWaitTimeout || request.timeout_ms == 0) return s.Reply<proto::QueueWait>(c, 0, {result});
    s.Block(*c.thread, std::move(block), request.timeout_ms);
}

void On(Connection& c, const proto::QueueStatus& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    if ((request.flags & ~kQsAll) != 0) return s.Fail<proto::QueueStatus>(c, 1004);  // ERROR_INVALID_FLAGS
    Queue* queue = QueueOf(c.thread->id);
    if (queue == nullptr) return s.Fail<proto::QueueStatus>(c, kErrorInvalidThread);
    std::uint32_t now = CurrentBits(*queue) & request.flags;
    // If a timer (10h) and a sent message (40h) are present and only the timer is new, the status
    // is 00500010h. Only the bits asked about are then marked as seen; the others stay new.
    std::uint32_t status = now << 16 | (queue->changed & now);
    queue->changed &= ~request.flags;
    s.Reply<proto::QueueStatus>(c, 0, {status});
}

void On(Connection& c, const proto::QueueReply& request, wire::Bytes data, std::vector<int>&) {
    TakeAnswer(c, request.answer, data);
    TheServer().Reply<proto::QueueReply>(c, 0);
}

namespace {

// The queue a timer call acts on: the window's thread's (a window of the
// caller's process, whichever thread calls), or the caller's for no window.
std::uint32_t TimerQueue(Connection& c, std::uint32_t window, Queue** queue) {
    std::uint32_t thread_id = c.thread->id;
    if (window != 0) {
        const Window* record = FindWindowRecord(window);
        if (record == nullptr) return kErrorInvalidWindow;
        // A timer may be set from any thread of the window's process, and it then fires in the
        // queue of the window's thread, not the caller's.
        if (record->process_id != c.thread->process->id) return 5;  // ERROR_ACCESS_DENIED
        thread_id = record->thread_id;
    }
    *queue = QueueOf(thread_id);
    return *queue == nullptr ? kErrorInvalidThread : 0;
}

bool HasTimer(const Queue& queue, std::uint32_t window, std::uint32_t id) {
    return std::any_of(queue.timers.begin(), queue.timers.end(),
                       [&](const Timer& t) { return t.window == window && t.id == id; });
}

std::size_t RemoveTimer(Queue& queue, std::uint32_t window, std::uint32_t id) {
    return std::erase_if(queue.timers, [&](const Timer& t) {
        if (t.window != window || t.id != id) return false;
        // The clock entry is cancelled before its id is lost. Left running, it would fire for a
        // new timer with the same window and id and start a second chain of periods.
        TheServer().clock().Cancel(t.clock_id);
        return true;
    });
}

}  // namespace

void On(Connection& c, const proto::TimerSet& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Queue* queue = nullptr;
    if (std::uint32_t error = TimerQueue(c, request.window, &queue)) return s.Fail<proto::TimerSet>(c, error);
    std::uint32_t id = request.id;
    // A thread timer keeps the id of the one it replaces, else gets one of its own.
    if (request.window == 0 && (id == 0 || !HasTimer(*queue, 0, id))) {
        do id = queue->next_timer_id++;
        while (id == 0 || HasTimer(*queue, 0, id));
    }
    // Removing the old timer first keeps each window and id pair unique in the queue, which
    // OnTimerDue relies on when it stops at the first match.
    RemoveTimer(*queue, request.window, id);
    Timer timer;
    timer.window = request.window;
    timer.id = id;
    // An interval of 0 becomes 10 ms, which also keeps OnTimerDue from rearming itself for the
    // same instant.
    timer.elapse_ms = std::max(request.elapse_ms, kMinimumTimer);
    timer.proc = request.timer_proc;
    std::uint32_t thread_id = queue->thread->id, window = request.window;
    timer.clock_id = s.clock().Add(s.clock().Now() + timer.elapse_ms,
                                   [thread_id, window, id] { OnTimerDue(thread_id, window, id); });
    queue->timers.push_back(timer);
    s.Reply<proto::TimerSet>(c, 0, {id});
}

void On(Connection& c, const proto::TimerKill& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Queue* queue = nullptr;
    if (std::uint32_t error = TimerQueue(c, request.window, &queue)) return s.Fail<proto::TimerKill>(c, error);
    s.Reply<proto::TimerKill>(c, RemoveTimer(*queue, request.window, request.id) != 0 ? 0 : 87);
}

void On(Connection& c, const proto::ToolMessage& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    if (c.kind != Connection::Kind::Tool) return s.Fail<proto::ToolMessage>(c, 5);
    if (request.send == 0) {
        std::uint32_t reached = 0;
        std::uint32_t error = Post(request.window, 0, request.message, request.wparam, request.lparam, &reached);
        return s.Reply<proto::ToolMessage>(c, error, {reached, 0});
    }
    // The tool has no memory of its own to point into.
    if (CarriesPointer(request.message)) return s.Fail<proto::ToolMessage>(c, 87);
    std::vector<std::uint32_t> targets;
    if (std::uint32_t error = Targets(request.window, targets)) return s.Fail<proto::ToolMessage>(c, error);
    // A time-out is always set for the tool, 5000 ms per window when it names none, so a window
    // that never answers cannot hold the send for good.
    SendOp& op = NewOp(request.message, request.wparam, request.lparam, proto::kSendTimeout,
                       request.timeout_ms == 0 ? 5000 : request.timeout_ms);
    op.tool = &c;
    op.tool_fd = c.fd;
    op.targets = std::move(targets);
    s.Log("tool sends message " + std::to_string(request.message) + " to " +
          (request.window == proto::kBroadcastWindow ? std::string("every top-level window")
                                                     : std::to_string(request.window)));
    // No reply is sent here: NotifySender answers the tool once the last window has answered or
    // timed out. With no windows to visit, that happens inside this call.
    Advance(op);
}

}  // namespace server
