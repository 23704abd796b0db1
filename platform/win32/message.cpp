// Message queues: getting, posting and sending messages, timers and
// registered messages. The queues are the server's; a thread that waits
// there for a message or for a send's answer is handed the messages other
// threads send to its windows, runs them here and answers in its next
// request.
#include <cctype>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "named_handles.h"
#include "user.h"
#include "win32_sender.h"
#include "window_cache.h"

using win32::Call;
using win32::Succeeded;

namespace {

std::uint32_t Value(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Timer procedures set in this process: only these are called by
// DispatchMessage. Any thread may set a timer of the process's windows, so
// the table is the process's; a thread timer is its thread's (window NULL).
struct TimerKey {
    HWND hwnd;
    UINT_PTR id;
    DWORD thread;  // 0 for a window's timer
    auto operator<=>(const TimerKey&) const = default;
};

struct TimerProcs {
    std::mutex lock;
    std::map<TimerKey, TIMERPROC> procs;
};

TimerProcs& Procs() {
    static TimerProcs procs;
    return procs;
}

TimerKey KeyOf(HWND hwnd, UINT_PTR id) { return {hwnd, id, hwnd == nullptr ? win32::ThreadId() : 0}; }

void SetTimerProc(HWND hwnd, UINT_PTR id, TIMERPROC proc) {
    std::lock_guard guard(Procs().lock);
    if (proc != nullptr) Procs().procs[KeyOf(hwnd, id)] = proc;
    else Procs().procs.erase(KeyOf(hwnd, id));
}

TIMERPROC FindTimerProc(HWND hwnd, UINT_PTR id) {
    std::lock_guard guard(Procs().lock);
    auto it = Procs().procs.find(KeyOf(hwnd, id));
    return it == Procs().procs.end() ? nullptr : it->second;
}

// The sent message this thread's window procedure runs (InSendMessage,
// ReplyMessage); the one it interrupted is kept by the RunSent below it.
struct CurrentSent {
    std::uint32_t call_id = 0;
    bool other_thread = false;  // sent by another thread (or the tool)
    bool replied = false;       // ReplyMessage answered it already
    const std::vector<char>* buffer = nullptr;  // a WM_GETTEXT's buffer
    std::uint32_t buffer_size = 0;
};
thread_local CurrentSent* t_current_sent = nullptr;

// What a WM_GETTEXT's receiver answers: the text up to the buffer's size, with its zero.
std::string BufferAnswer(const std::vector<char>& buffer, std::uint32_t size) {
    std::string answer(buffer.data(), ::strnlen(buffer.data(), size));
    answer += '\0';
    return answer;
}

// The sender of the message this thread's window procedure runs (none
// outside one), and of the last posted message GetMessage handed it.
thread_local const MESSAGE_SENDER* t_sender = nullptr;
thread_local MSG t_last_posted{};
thread_local MESSAGE_SENDER t_last_posted_sender{};

MESSAGE_SENDER SenderOf(const proto::MessageReply& reply) {
    return {reply.from_process, reply.from_thread, reply.from_rights};
}

// Makes `sender` current for a window procedure's run.
class SenderScope {
public:
    explicit SenderScope(const MESSAGE_SENDER* sender) : previous_(t_sender) { t_sender = sender; }
    ~SenderScope() { t_sender = previous_; }
    SenderScope(const SenderScope&) = delete;
    SenderScope& operator=(const SenderScope&) = delete;

private:
    const MESSAGE_SENDER* previous_;
};

MESSAGE_SENDER OwnSender() {
    return {win32::ProcessId(), win32::ThreadId(), SENDER_SAME_ACCOUNT | SENDER_ADMINISTRATOR};
}

// Runs a message sent to one of this thread's windows; `answer` gets the
// data to copy back to the sender, and `call_id` 0 when ReplyMessage has
// answered it already.
LRESULT RunSent(const proto::MessageReply& call, const std::string& data, std::string& answer,
                std::uint32_t& call_id) {
    answer.clear();
    call_id = call.call_id;
    auto proc = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(call.window_proc));
    if (proc == nullptr) return 0;
    HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(call.window));
    LPARAM lparam = static_cast<LPARAM>(call.lparam);
    std::string text;
    std::vector<char> buffer;
    if (call.data_kind == proto::MessageData::Text) {
        text.assign(data.c_str());  // up to its first zero byte
        lparam = reinterpret_cast<LPARAM>(text.c_str());
    } else if (call.data_kind == proto::MessageData::Buffer) {
        buffer.assign(call.wparam + 1, '\0');
        lparam = reinterpret_cast<LPARAM>(buffer.data());
    }
    CurrentSent current{call.call_id, call.from_thread != win32::ThreadId(), false,
                        call.data_kind == proto::MessageData::Buffer ? &buffer : nullptr, call.wparam};
    CurrentSent* interrupted = std::exchange(t_current_sent, &current);
    LRESULT result = 0;
    MESSAGE_SENDER sender = SenderOf(call);
    SenderScope scope(&sender);
    try {
        result = proc(hwnd, call.message, call.wparam, lparam);
    } catch (...) {
        // The sender still gets its answer; the failure stays with this thread.
        result = 0;
    }
    t_current_sent = interrupted;
    if (current.replied) {
        call_id = 0;
        return result;
    }
    if (call.data_kind == proto::MessageData::Buffer) {
        buffer[call.wparam] = '\0';
        answer = BufferAnswer(buffer, call.wparam);
    }
    return result;
}

// A send to one of this thread's own windows: its procedure runs at once, as
// the server would have it run, with the same data copies, sender and
// answers (InSendMessage is FALSE, ReplyMessage has nothing to answer).
LRESULT SendDirect(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD* error_out) {
    constexpr std::size_t kMostText = 32768;
    constexpr WPARAM kMostBuffer = 0x10000;
    std::string text;
    std::vector<char> buffer;
    LPARAM given = lparam;
    if (msg == WM_SETTEXT) {
        if (lparam != 0) text = reinterpret_cast<LPCSTR>(lparam);
        if (text.size() + 1 > kMostText) {
            *error_out = ERROR_INVALID_PARAMETER;
            return 0;
        }
        given = reinterpret_cast<LPARAM>(text.c_str());
    } else if (msg == WM_GETTEXT) {
        if (wparam > kMostBuffer) {
            *error_out = ERROR_INVALID_PARAMETER;
            return 0;
        }
        buffer.assign(wparam + 1, '\0');
        given = reinterpret_cast<LPARAM>(buffer.data());
    }
    *error_out = 0;
    if (proc == nullptr) return 0;
    CurrentSent current{0, false, false, nullptr, 0};
    CurrentSent* interrupted = std::exchange(t_current_sent, &current);
    MESSAGE_SENDER sender{win32::ProcessId(), win32::ThreadId(), win32::OwnSenderRights()};
    SenderScope scope(&sender);
    LRESULT result = 0;
    try {
        result = proc(hwnd, msg, wparam, given);
    } catch (...) {
        result = 0;  // as for a message sent through the machine
    }
    t_current_sent = interrupted;
    if (msg == WM_GETTEXT && lparam != 0 && wparam > 0) {
        buffer[wparam] = '\0';
        std::size_t n = std::min<std::size_t>(::strnlen(buffer.data(), wparam), wparam - 1);
        std::memcpy(reinterpret_cast<char*>(lparam), buffer.data(), n);
        reinterpret_cast<char*>(lparam)[n] = '\0';
    }
    return result;
}

// Posted messages the server handed this thread with an earlier one, in
// their order: the thread's queue goes on with them before what the server
// still holds. Only sent messages come before them, so the thread asks for
// those first whenever its bucket of the sent sequence moved.
struct TakenAhead {
    std::uint32_t join = 0;
    std::uint32_t sent_seen = 0;  // the bucket's sequence before the thread last asked
    std::deque<proto::PostedMessage> messages;
};
thread_local TakenAhead t_ahead;

TakenAhead& Ahead() {
    std::uint32_t join = win32::JoinGeneration();
    if (t_ahead.join != join) {
        t_ahead.messages.clear();
        t_ahead.join = join;
    }
    return t_ahead;
}

std::uint32_t SentSequence() { return arena::LoadSentSequence(win32::Page(), win32::ThreadId()); }

// Whether `window` is `filter` or within it, as the server matches a filter.
bool WithinFilter(HWND window, HWND filter) {
    if (filter == nullptr) return true;
    if (Value(filter) == 0xFFFFFFFFu) return window == nullptr;
    for (int depth = 0; window != nullptr && depth < 1000; ++depth) {
        if (window == filter) return true;
        proto::WindowInfo::Reply info{};
        if (win32::cache::Record(window, info) != 0) return false;
        window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(info.parent));
    }
    return false;
}

void Hand(const proto::MessageReply& reply, LPMSG msg, std::uint32_t flags) {
    if (msg == nullptr) return;
    msg->hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(reply.window));
    msg->message = reply.message;
    msg->wParam = reply.wparam;
    msg->lParam = static_cast<LPARAM>(reply.lparam);
    msg->time = reply.time;
    msg->pt = {0, 0};
    if ((flags & proto::kRemove) != 0) {
        t_last_posted = *msg;
        t_last_posted_sender = SenderOf(reply);
    }
}

// Asks the server (running what is sent meanwhile) until it answers with
// something other than a sent message.
DWORD Ask(proto::QueueGet request, proto::MessageReply& reply, std::string& data, std::uint32_t* sent_seen) {
    std::string answer;
    for (;;) {
        reply = {};
        data.clear();
        if (sent_seen != nullptr) *sent_seen = SentSequence();
        DWORD error = Call(request, wire::AsBytes(answer), &reply, &data);
        if (error != 0 || reply.kind != proto::MessageKind::Call) return error;
        std::uint32_t call_id = 0;
        LRESULT result = RunSent(reply, data, answer, call_id);
        request.answer = {call_id, static_cast<std::uint32_t>(result)};
    }
}

// The first message taken ahead that the filter takes, after the sent
// messages that came meanwhile; false when none does.
bool FromAhead(LPMSG msg, HWND hwnd, UINT first, UINT last, std::uint32_t flags) {
    TakenAhead& ahead = Ahead();
    if (ahead.messages.empty()) return false;
    if (SentSequence() != ahead.sent_seen) {
        proto::QueueGet request{};
        request.flags = proto::kSentOnly;
        proto::MessageReply reply{};
        std::string data;
        std::uint32_t seen = 0;
        if (Ask(request, reply, data, &seen) == 0) ahead.sent_seen = seen;
        if (ahead.messages.empty()) return false;  // a procedure run meanwhile took them
    }
    for (auto it = ahead.messages.begin(); it != ahead.messages.end(); ++it) {
        HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(it->window));
        // WM_QUIT ends a loop whatever it filters on.
        bool in_range = (first == 0 && last == 0) || (it->message >= first && it->message <= last);
        if (it->message != WM_QUIT && (!in_range || !WithinFilter(window, hwnd))) continue;
        proto::MessageReply reply{};
        reply.kind = proto::MessageKind::Posted;
        reply.window = it->window;
        reply.message = it->message;
        reply.wparam = it->wparam;
        reply.lparam = it->lparam;
        reply.time = it->time;
        reply.from_process = it->from_process;
        reply.from_thread = it->from_thread;
        reply.from_rights = it->from_rights;
        if ((flags & proto::kRemove) != 0) ahead.messages.erase(it);
        Hand(reply, msg, flags);
        return true;
    }
    return false;
}

// GetMessage (wait) and PeekMessage: -1 on error, 0 when nothing came.
int FromQueue(LPMSG msg, HWND hwnd, UINT first, UINT last, std::uint32_t flags) {
    if (FromAhead(msg, hwnd, first, last, flags)) return 1;
    proto::QueueGet request{};
    request.window = Value(hwnd);
    request.first = first;
    request.last = last;
    request.flags = flags;
    // A look at the whole queue that takes its message takes those behind it too.
    bool whole = hwnd == nullptr && first == 0 && last == 0 && (flags & proto::kRemove) != 0;
    if (whole) request.flags |= proto::kTakeAhead;
    proto::MessageReply reply{};
    std::string data;
    std::uint32_t seen = 0;
    if (!Succeeded(Ask(request, reply, data, &seen))) return -1;
    if (reply.kind != proto::MessageKind::Posted) return 0;
    if (whole && data.size() >= sizeof(proto::PostedMessage)) {
        TakenAhead& ahead = Ahead();
        if (ahead.messages.empty()) ahead.sent_seen = seen;
        for (std::size_t at = 0; at + sizeof(proto::PostedMessage) <= data.size(); at += sizeof(proto::PostedMessage)) {
            proto::PostedMessage next;
            std::memcpy(&next, data.data() + at, sizeof next);
            ahead.messages.push_back(next);
        }
    }
    Hand(reply, msg, flags);
    return 1;
}

// WM_PAINT comes when the queue holds nothing else for the filter; it
// stays until what wants painting is taken.
int GetCore(LPMSG msg, HWND hwnd, UINT first, UINT last, std::uint32_t flags) {
    if (!win32::user::PendingPaint(hwnd, first, last, nullptr)) return FromQueue(msg, hwnd, first, last, flags);
    if (int got = FromQueue(msg, hwnd, first, last, flags & ~proto::kWait); got != 0) return got;
    MSG paint{};
    if (!win32::user::PendingPaint(hwnd, first, last, &paint)) return FromQueue(msg, hwnd, first, last, flags);
    if (msg != nullptr) *msg = paint;
    return 1;
}

}  // namespace

namespace win32::user {

LRESULT Send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::uint32_t flags, std::uint32_t timeout_ms,
             DWORD* error_out) {
    DWORD ignored = 0;
    if (error_out == nullptr) error_out = &ignored;
    WNDPROC proc = nullptr;
    if (Value(hwnd) != proto::kBroadcastWindow && win32::cache::OwnProcedure(hwnd, proc))
        return SendDirect(proc, hwnd, msg, wparam, lparam, error_out);
    proto::QueueSend request{};
    request.window = Value(hwnd);
    request.message = msg;
    request.wparam = wparam;
    request.lparam = static_cast<std::uint32_t>(lparam);
    request.flags = flags;
    request.timeout_ms = timeout_ms;
    std::string in;
    if (msg == WM_SETTEXT) {
        request.data_kind = proto::MessageData::Text;
        if (lparam != 0) in = reinterpret_cast<LPCSTR>(lparam);
        in += '\0';
    } else if (msg == WM_GETTEXT) {
        request.data_kind = proto::MessageData::Buffer;
    }
    proto::MessageReply reply{};
    std::string data;
    DWORD error = Call(request, wire::AsBytes(in), &reply, &data);
    std::uint32_t op = reply.op;
    std::string answer;
    while (error == 0 && reply.kind == proto::MessageKind::Call) {
        std::uint32_t call_id = 0;
        LRESULT result = RunSent(reply, data, answer, call_id);
        proto::QueueSendWait next{{call_id, static_cast<std::uint32_t>(result)}, op};
        reply = {};
        data.clear();
        error = Call(next, wire::AsBytes(answer), &reply, &data);
    }
    if (error_out != nullptr) *error_out = error;
    if (error != 0 && reply.kind != proto::MessageKind::Done) return 0;
    if (msg == WM_GETTEXT && lparam != 0 && wparam > 0) {
        auto* buffer = reinterpret_cast<char*>(lparam);
        std::size_t n = std::min<std::size_t>(::strnlen(data.c_str(), data.size()), wparam - 1);
        std::memcpy(buffer, data.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<LRESULT>(reply.result);
}

void ForgetPosted(HWND hwnd) {
    // As in the server's queue: a WM_QUIT posted to the window stays, for no window.
    std::erase_if(Ahead().messages, [&](proto::PostedMessage& m) {
        if (m.window != Value(hwnd)) return false;
        if (m.message != WM_QUIT) return true;
        m.window = 0;
        return false;
    });
}

void ForgetTimers(HWND hwnd) {
    std::lock_guard guard(Procs().lock);
    std::erase_if(Procs().procs, [&](const auto& entry) { return entry.first.hwnd == hwnd; });
}

}  // namespace win32::user

extern "C" {

UINT WINAPI RegisterWindowMessageA(LPCSTR lpString) {
    if (lpString == nullptr || *lpString == '\0') {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A text's number never changes on its machine: the process keeps them.
    static std::mutex lock;
    static std::map<std::string, UINT>* known = new std::map<std::string, UINT>;  // lives until the process ends
    static std::uint32_t known_join = 0;
    std::string key = lpString;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    {
        std::lock_guard guard(lock);
        if (known_join != win32::JoinGeneration()) known->clear();
        if (auto it = known->find(key); it != known->end() && known_join != 0) return it->second;
    }
    proto::RegisterMessageName::Reply reply{};
    if (!Succeeded(Call(proto::RegisterMessageName{}, win32::NameBytes(lpString), &reply))) return 0;
    std::lock_guard guard(lock);
    if (known_join != win32::JoinGeneration()) {
        known->clear();
        known_join = win32::JoinGeneration();
    }
    (*known)[key] = reply.message;
    return reply.message;
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    int got = GetCore(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, proto::kRemove | proto::kWait);
    if (got < 0) return -1;
    return lpMsg->message != WM_QUIT;
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    return GetCore(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) ? proto::kRemove : 0) > 0;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    if (lpMsg == nullptr || (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_KEYUP)) return FALSE;
    // A key down posts its character; there is no keyboard whose Shift or
    // Ctrl could be down, so letters come small.
    WPARAM key = lpMsg->wParam;
    char ch = 0;
    if (key == VK_BACK || key == VK_TAB || key == VK_RETURN || key == VK_ESCAPE || key == VK_SPACE ||
        (key >= '0' && key <= '9'))
        ch = static_cast<char>(key);
    else if (key >= 'A' && key <= 'Z')
        ch = static_cast<char>(key - 'A' + 'a');
    if (lpMsg->message == WM_KEYDOWN && ch != 0) PostMessageA(lpMsg->hwnd, WM_CHAR, static_cast<WPARAM>(ch), lpMsg->lParam);
    return TRUE;
}

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr) return 0;
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        TIMERPROC proc = FindTimerProc(lpMsg->hwnd, lpMsg->wParam);
        if (proc != nullptr && reinterpret_cast<LPARAM>(proc) == lpMsg->lParam) {
            proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
            return 0;
        }
    }
    if (lpMsg->hwnd == nullptr) return 0;
    proto::WindowInfo::Reply info{};
    if (!Succeeded(win32::cache::Record(lpMsg->hwnd, info))) return 0;
    if (info.thread_id != win32::ThreadId()) {
        // Only the owning thread runs a window's procedure.
        ::SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    auto proc = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(info.window_proc));
    if (proc == nullptr) return 0;
    // A message this thread made up itself is its own.
    const MSG& last = t_last_posted;
    bool taken = lpMsg->hwnd == last.hwnd && lpMsg->message == last.message && lpMsg->wParam == last.wParam &&
                 lpMsg->lParam == last.lParam && lpMsg->time == last.time;
    MESSAGE_SENDER sender = taken ? t_last_posted_sender : OwnSender();
    SenderScope scope(&sender);
    return proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI GetMessageSender(LPMESSAGE_SENDER lpSender) {
    if (lpSender == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (t_sender == nullptr) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    *lpSender = *t_sender;
    return TRUE;
}

void WINAPI PostQuitMessage(int nExitCode) { Call(proto::QueueQuit{static_cast<std::uint32_t>(nExitCode)}); }

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return Succeeded(Call(proto::QueuePost{Value(hWnd), 0, Msg, wParam, static_cast<std::uint32_t>(lParam)}));
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (idThread == 0) {
        ::SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return Succeeded(Call(proto::QueuePost{0, idThread, Msg, wParam, static_cast<std::uint32_t>(lParam)}));
}

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    DWORD error = 0;
    LRESULT result = win32::user::Send(hWnd, Msg, wParam, lParam, 0, 0, &error);
    Succeeded(error);
    return result;
}

LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                                   PDWORD_PTR lpdwResult) {
    DWORD error = 0;
    LRESULT result = win32::user::Send(hWnd, Msg, wParam, lParam, proto::kSendTimeout, uTimeout, &error);
    if (!Succeeded(error)) return 0;
    if (lpdwResult != nullptr) *lpdwResult = static_cast<DWORD_PTR>(result);
    return 1;
}

BOOL WINAPI SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Its text or structure would outlive the call: the real platform refuses it too.
    if (Msg == WM_SETTEXT || Msg == WM_GETTEXT || (Msg == WM_DEVICECHANGE && (wParam & 0x8000) != 0)) {
        ::SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    DWORD error = 0;
    win32::user::Send(hWnd, Msg, wParam, lParam, proto::kSendNotify, 0, &error);
    return Succeeded(error);
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    proto::TimerSet::Reply reply{};
    if (!Succeeded(Call(proto::TimerSet{Value(hWnd), nIDEvent, uElapse, Value(reinterpret_cast<void*>(lpTimerFunc))},
                        {}, &reply)))
        return 0;
    SetTimerProc(hWnd, reply.id, lpTimerFunc);
    return hWnd != nullptr && reply.id == 0 ? 1 : reply.id;
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                         DWORD dwFlags) {
    if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount != 0 && pHandles == nullptr)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::uint32_t values[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) values[i] = win32::named::ServerValue(pHandles[i]);
    wire::Bytes data(reinterpret_cast<const std::uint8_t*>(values), nCount * sizeof values[0]);
    // Posted messages taken ahead are in the queue, seen: they count only
    // when seen input is asked for, after the objects.
    bool ahead = (dwFlags & MWMO_INPUTAVAILABLE) != 0 && (dwFlags & MWMO_WAITALL) == 0 &&
                 (dwWakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0 && !Ahead().messages.empty();
    proto::QueueWait::Reply reply{};
    if (!Succeeded(Call(proto::QueueWait{ahead ? 0 : dwMilliseconds, dwWakeMask, dwFlags}, data, &reply)))
        return WAIT_FAILED;
    if (ahead && reply.result == WAIT_TIMEOUT) return WAIT_OBJECT_0 + nCount;
    return reply.result;
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

DWORD WINAPI GetQueueStatus(UINT flags) {
    proto::QueueStatus::Reply reply{};
    if (!Succeeded(Call(proto::QueueStatus{flags}, {}, &reply))) return 0;
    // Posted messages taken ahead are still in the queue, no longer new.
    if (!Ahead().messages.empty()) reply.status |= (flags & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) << 16;
    return reply.status;
}

BOOL WINAPI InSendMessage(void) { return t_current_sent != nullptr && t_current_sent->other_thread; }

BOOL WINAPI ReplyMessage(LRESULT lResult) {
    CurrentSent* current = t_current_sent;
    // Nothing to answer: no message of another thread, or answered already.
    if (current == nullptr || !current->other_thread || current->replied) return FALSE;
    current->replied = true;
    std::string out = current->buffer != nullptr ? BufferAnswer(*current->buffer, current->buffer_size) : std::string();
    Call(proto::QueueReply{{current->call_id, static_cast<std::uint32_t>(lResult)}}, wire::AsBytes(out));
    return TRUE;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    SetTimerProc(hWnd, uIDEvent, nullptr);
    return Succeeded(Call(proto::TimerKill{Value(hWnd), uIDEvent}));
}

}  // extern "C"
