// Requests about windows, message queues and registered messages; part of protocol.h.
//
// Window procedures live in the owning process: the server keeps the window
// records and the queues and routes every message to the owning thread.
// A thread that gets or sends a message waits in the server; while it waits
// it is handed the messages other threads send to its windows (kind Call),
// runs them and names the one it answers in its next request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace proto {

inline constexpr std::uint32_t kBroadcastWindow = 0xFFFF;  // HWND_BROADCAST

// ---- registered messages ----------------------------------------------------

// Data: the text. One number per text, whatever its case, from C000h.
struct RegisterMessageName {
    struct Reply {
        std::uint32_t message;
    };
};

// ---- windows ----------------------------------------------------------------

// Data: the class name, a zero byte, the title.
struct NewWindow {
    std::uint32_t style;
    std::uint32_t ex_style;
    std::uint32_t parent;  // the parent of a child, else the owner (0: none)
    std::uint32_t id;      // a child's id or a top-level window's menu
    std::uint32_t instance;
    std::uint32_t window_proc;
    std::uint32_t extra_bytes;
    // The window's rectangle: in its parent's client area (a child) or on the screen.
    std::int32_t x, y, width, height;
    struct Reply {
        std::uint32_t window;
    };
};

// Windows made one after the other in one request, as NewWindow each (a
// dialog's controls). Data: for each, its NewWindow, the length of its names
// (std::uint32_t) and the names. The first that fails ends the request with
// its error; data of the reply: the windows made before it (std::uint32_t each).
inline constexpr std::uint32_t kMostNewWindows = 1024;
struct NewWindows {
    std::uint32_t count;
    struct Reply {
        std::uint32_t made;
    };
};

// Takes the window and its descendants off the machine once the owning
// thread has sent them their last messages.
struct EndWindow {
    std::uint32_t window;
    using Reply = Empty;
};

// Data of the reply: the class name, a zero byte, the title.
struct WindowInfo {
    std::uint32_t window;
    struct Reply {
        std::uint32_t style;
        std::uint32_t ex_style;
        std::uint32_t parent;
        std::uint32_t owner;
        std::uint32_t thread_id;
        std::uint32_t process_id;
        std::uint32_t window_proc;
        std::uint32_t visible;
        std::uint32_t enabled;
        std::uint32_t id;
        std::int32_t left, top, right, bottom;  // as PlaceWindow set them
    };
};

// MoveWindow / SetWindowPos: the new rectangle, in the parent's client area
// (a child) or on the screen. Only the owning thread moves its windows.
struct PlaceWindow {
    std::uint32_t window;
    std::int32_t left, top, right, bottom;
    using Reply = Empty;
};

// GetWindowLongA / SetWindowLongA (set: the value replaces the old one).
struct WindowLong {
    std::uint32_t window;
    std::int32_t index;
    std::uint32_t set;
    std::uint32_t value;
    struct Reply {
        std::uint32_t previous;
    };
};

// State: what a control shows beyond its text (a check, a selection, a
// position), as a line the tool prints; data: the text.
enum class WindowField : std::uint32_t { Visible = 1, Enabled, Text, Foreground, State };

// Data: the title (for Text).
struct ChangeWindow {
    std::uint32_t window;
    WindowField what;
    std::uint32_t value;
    struct Reply {
        std::uint32_t previous;
    };
};

enum class WindowList : std::uint32_t { TopLevel = 1, Children, Owned };

// Data of the reply: the windows (std::uint32_t each), first to last.
struct ListWindows {
    WindowList which;
    std::uint32_t window;
    using Reply = Empty;
};

// Data: the class name, a zero byte, the title; with_class / with_title
// say which of the two to match (without case).
struct FindWindowByName {
    std::uint32_t with_class;
    std::uint32_t with_title;
    struct Reply {
        std::uint32_t window;
    };
};

// ---- messages ---------------------------------------------------------------

// What lParam points to, for the messages whose data must be copied to
// another process.
enum class MessageData : std::uint32_t {
    None = 0,
    Text = 1,    // in: a text, ended by a zero byte (WM_SETTEXT)
    Buffer = 2,  // out: a buffer of wParam bytes (WM_GETTEXT)
};

enum class MessageKind : std::uint32_t {
    None = 0,  // PeekMessage found nothing
    Posted,    // a posted message, a timer or WM_QUIT: returned to the caller
    Call,      // a sent message: run it and answer it in the next request
    Done,      // the send finished with `result`
};

// The reply of QueueGet, QueueSend and QueueSendWait. Data: the message's
// data (Call), or the data its receiver answered (Done).
struct MessageReply {
    MessageKind kind;
    std::uint32_t call_id;  // the sent message to answer
    std::uint32_t op;       // the send to wait for (SendMessage)
    std::uint32_t window;
    std::uint32_t message;
    std::uint32_t wparam;
    std::uint32_t lparam;
    std::uint32_t window_proc;
    std::uint32_t time;
    std::uint32_t result;
    MessageData data_kind;
    std::uint32_t from_process;  // 0: from outside the machine
    std::uint32_t from_thread;   // 0: the tool
    std::uint32_t from_rights;   // kFrom* bits
};

// The sender's rights, as the receiver sees them.
inline constexpr std::uint32_t kFromSystemAccount = 1;
inline constexpr std::uint32_t kFromAdministrator = 2;  // also the system account and, on 9x, everyone
inline constexpr std::uint32_t kFromSameAccount = 4;    // the receiver's own account
inline constexpr std::uint32_t kFromOutside = 8;        // the machine tool

// The answer to a sent message that a thread ran, carried by its next
// QueueGet or QueueSendWait (call_id 0: none). Data: the out data.
struct Answer {
    std::uint32_t call_id;
    std::uint32_t result;
};

inline constexpr std::uint32_t kRemove = 1;  // PM_REMOVE
inline constexpr std::uint32_t kWait = 2;    // GetMessage, not PeekMessage
// With kRemove and no filter: a posted message comes with the posted
// messages queued behind it (PostedMessage each, in the reply's data), taken
// off the queue too; the thread hands them out in turn without asking.
inline constexpr std::uint32_t kTakeAhead = 4;
// Only a sent message, never a posted one, and no waiting: Call or None.
inline constexpr std::uint32_t kSentOnly = 8;
inline constexpr std::uint32_t kMostTakenAhead = 64;

#pragma pack(push, 1)
struct PostedMessage {
    std::uint32_t window;
    std::uint32_t message;
    std::uint32_t wparam;
    std::uint32_t lparam;
    std::uint32_t time;
    std::uint32_t from_process;
    std::uint32_t from_thread;
    std::uint32_t from_rights;
};
#pragma pack(pop)
static_assert(sizeof(PostedMessage) == 32);
static_assert(offsetof(PostedMessage, lparam) == 12 && offsetof(PostedMessage, from_rights) == 28);

struct QueueGet {
    Answer answer;
    std::uint32_t window;  // 0: any; 0xFFFFFFFF: thread messages only
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t flags;
    using Reply = MessageReply;
};

// PostMessageA and, with window 0, PostThreadMessageA to `thread`.
struct QueuePost {
    std::uint32_t window;
    std::uint32_t thread;
    std::uint32_t message;
    std::uint32_t wparam;
    std::uint32_t lparam;
    using Reply = Empty;
};

inline constexpr std::uint32_t kSendNotify = 1;   // do not wait for other threads
inline constexpr std::uint32_t kSendTimeout = 2;  // give each window timeout_ms

// Data: the in data. Starts a send; the reply is Call (run it, then
// QueueSendWait) or Done.
struct QueueSend {
    std::uint32_t window;
    std::uint32_t message;
    std::uint32_t wparam;
    std::uint32_t lparam;
    std::uint32_t flags;
    std::uint32_t timeout_ms;
    MessageData data_kind;
    using Reply = MessageReply;
};

// Goes on waiting for send `op`, first answering a message it was handed.
struct QueueSendWait {
    Answer answer;
    std::uint32_t op;
    using Reply = MessageReply;
};

struct QueueQuit {
    std::uint32_t exit_code;
    using Reply = Empty;
};

// MsgWaitForMultipleObjectsEx. Data: the handles (std::uint32_t each, at
// most kMaxWaitObjects - 1). Ends with WAIT_OBJECT_0 + n for an object,
// WAIT_OBJECT_0 + the count for input of `wake_mask` (new since the thread
// last looked at its queue, or any with kInputAvailable), or WAIT_TIMEOUT.
inline constexpr std::uint32_t kWaitAllInput = 0x1;     // MWMO_WAITALL
inline constexpr std::uint32_t kAlertable = 0x2;        // MWMO_ALERTABLE
inline constexpr std::uint32_t kInputAvailable = 0x4;   // MWMO_INPUTAVAILABLE
struct QueueWait {
    std::uint32_t timeout_ms;
    std::uint32_t wake_mask;  // QS_ bits
    std::uint32_t flags;
    struct Reply {
        std::uint32_t result;
    };
};

// GetQueueStatus: high word the QS_ bits of what is in the queue, low word
// those of it added since the thread last looked.
struct QueueStatus {
    std::uint32_t flags;
    struct Reply {
        std::uint32_t status;
    };
};

// ReplyMessage: answers a sent message the thread is running before its
// procedure returns. Data: the out data.
struct QueueReply {
    Answer answer;
    using Reply = Empty;
};

struct TimerSet {
    std::uint32_t window;
    std::uint32_t id;
    std::uint32_t elapse_ms;
    std::uint32_t timer_proc;
    struct Reply {
        std::uint32_t id;
    };
};

struct TimerKill {
    std::uint32_t window;
    std::uint32_t id;
    using Reply = Empty;
};

// ---- the tool ---------------------------------------------------------------

// Data of the reply: the window, then each of its children, one line each:
// handle, id, class, text, visible/hidden, enabled/disabled, rectangle in
// the window's client area (the window's own on the screen), state.
struct DescribeWindow {
    std::uint32_t window;
    using Reply = Empty;
};

// Data of the reply: one line per window.
struct ListAllWindows {
    using Reply = Empty;
};

// The tool posts or sends a message (window kBroadcastWindow: every
// top-level window). A send gives each window `timeout_ms`. Data of the
// reply: one line per window that answered, "HWND RESULT".
struct ToolMessage {
    std::uint32_t window;
    std::uint32_t message;
    std::uint32_t wparam;
    std::uint32_t lparam;
    std::uint32_t send;
    std::uint32_t timeout_ms;
    struct Reply {
        std::uint32_t windows;  // how many were reached
        std::uint32_t result;   // of a send to one window
    };
};

}  // namespace proto

#define PROTOCOL_WINDOWS(X)                                                    \
    X(RegisterMessageName) X(NewWindow) X(EndWindow) X(WindowInfo)             \
    X(WindowLong) X(ChangeWindow) X(ListWindows) X(FindWindowByName)           \
    X(QueueGet) X(QueuePost) X(QueueSend) X(QueueSendWait) X(QueueQuit)        \
    X(QueueWait) X(QueueStatus) X(QueueReply)                                  \
    X(TimerSet) X(TimerKill) X(ListAllWindows) X(ToolMessage)        \
    X(PlaceWindow) X(DescribeWindow) X(NewWindows)
