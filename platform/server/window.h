// The window station: window records, the message queue of each thread,
// sent messages in flight and registered messages. Shared by window.cpp
// (records) and queue.cpp (messages).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server.h"
#include "../shared/win32_errors.h"

namespace server::windows {

inline constexpr std::uint32_t kWmSetText = 0x000C;
inline constexpr std::uint32_t kWmGetText = 0x000D;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmDeviceChange = 0x0219;
inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsDisabled = 0x08000000;

using win32_errors::kErrorInvalidThread;
using win32_errors::kErrorInvalidWindow;
using win32_errors::kErrorTimeout;

struct Window {
    std::uint32_t handle = 0;
    std::string class_name;
    std::string title;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    std::uint32_t parent = 0;  // children only
    std::uint32_t owner = 0;   // top-level windows only
    std::uint32_t id = 0;
    std::uint32_t instance = 0;
    std::uint32_t window_proc = 0;
    std::uint32_t user_data = 0;
    std::vector<std::uint8_t> extra;
    std::uint32_t thread_id = 0;
    std::uint32_t process_id = 0;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::string state;  // a control's state as the tool shows it
};

// Who a message came from, as its receiver may ask (GetMessageSender).
struct Origin {
    std::uint32_t process = 0;  // 0: the machine tool, from outside the machine
    std::uint32_t thread = 0;
    proto::Account account = proto::Account::System;
    bool administrator = true;
    bool outside = true;
};

struct Posted {
    std::uint32_t window, message, wparam, lparam, time;
    Origin from;
};

// A message sent to a window, queued at its thread until that thread runs
// it (delivered) and answers.
struct Sent {
    std::uint32_t id = 0;
    std::uint32_t op = 0;  // the send it belongs to; 0: nobody waits
    std::uint32_t window = 0, message = 0, wparam = 0, lparam = 0;
    proto::MessageData data_kind = proto::MessageData::None;
    std::string data;
    Origin from;
    std::uint32_t target_thread = 0;
    bool delivered = false;
};

// One SendMessage: its windows are served one after the other.
struct SendOp {
    std::uint32_t id = 0;
    std::uint32_t sender_thread = 0;  // 0: the tool, or a sender that ended
    Connection* tool = nullptr;       // a send of the tool
    int tool_fd = -1;
    bool orphan = false;              // the sender ended: nobody reads the result
    std::vector<std::uint32_t> targets;
    std::size_t next = 0;
    std::uint32_t message = 0, wparam = 0, lparam = 0, flags = 0, timeout_ms = 0;
    proto::MessageData data_kind = proto::MessageData::None;
    std::string data;
    Origin from;
    std::uint32_t current = 0;  // the Sent being served
    Clock::TimerId timer = 0;
    bool done = false;
    std::uint32_t result = 0;
    std::uint32_t error = 0;
    std::string out;
    std::uint32_t reached = 0;
    std::string answers;  // the tool's "HWND RESULT" lines
};

struct Timer {
    std::uint32_t window = 0, id = 0, elapse_ms = 0, proc = 0;
    bool due = false;
    Clock::TimerId clock_id = 0;
};

struct Queue {
    Thread* thread = nullptr;  // valid until the thread's end hook drops the queue
    std::deque<Posted> posted;
    std::deque<std::uint32_t> sent;  // ids of queued Sent messages
    bool quit = false;
    std::uint32_t quit_code = 0;
    std::vector<Timer> timers;
    std::uint32_t next_timer_id = 1;
    std::uint32_t changed = 0;  // QS_ bits of what came since the thread last looked
};

// The queue status bits (QS_) the platform has messages for.
inline constexpr std::uint32_t kQsPostMessage = 0x0008;
inline constexpr std::uint32_t kQsTimer = 0x0010;
inline constexpr std::uint32_t kQsSendMessage = 0x0040;
inline constexpr std::uint32_t kQsAllPostMessage = 0x0100;
inline constexpr std::uint32_t kQsPosted = kQsPostMessage | kQsAllPostMessage;
inline constexpr std::uint32_t kQsAll = 0x01FF;  // QS_ALLINPUT | QS_ALLPOSTMESSAGE

struct Station {
    std::map<std::string, std::uint32_t> atoms;  // lower-case text -> number
    std::uint32_t next_atom = 0xC000;
    std::map<std::uint32_t, Window> windows;
    std::uint32_t next_handle = 0x0001001C;
    std::map<std::uint32_t, Queue> queues;  // by thread id
    std::map<std::uint32_t, std::unique_ptr<Sent>> sent;
    std::map<std::uint32_t, std::unique_ptr<SendOp>> ops;
    std::uint32_t next_id = 0;
    std::uint32_t foreground = 0;
};

Station& TheStation();

Window* FindWindowRecord(std::uint32_t handle);
// The queue of a live thread, made on first use; null for no such thread.
Queue* QueueOf(std::uint32_t thread_id);
// Every top-level window, oldest first.
std::vector<std::uint32_t> TopLevelWindows();
// Whether `window` is `ancestor` or lies below it.
bool IsWithin(std::uint32_t window, std::uint32_t ancestor);

// A window changed by `by_thread`: when that is not its own thread, the
// threads that keep their windows' data are told to look again.
void Touched(std::uint32_t by_thread, const Window& window);
// The sender rights of a message a process's thread sends to its own windows.
std::uint32_t OwnSenderRights(const Process& process);

// Ends a thread's message wait when it can now go on.
void Wake(Queue& queue);
// Drops what the queues hold for windows that are gone.
void ForgetWindows(const std::vector<std::uint32_t>& gone);
// A thread ended: its sends, the messages sent to it, its timers and queue.
void DropThreadQueue(Thread& thread);
// Posts a message of the system's own to every top-level window.
void BroadcastPosted(std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam);

}  // namespace server::windows
