// What a thread knows of its own windows, so that reading them needs no
// request: the data only it changes (styles, ids, window longs and extra
// bytes, procedures, the child list), learned when it makes a window or from
// a first request, and changed here by its own calls. The server stays the
// one truth: when anyone else changes a window (another thread or process,
// another thread's end), it moves the window epoch on the system page, and
// a thread that sees it move forgets everything it kept. Windows of other
// threads are never kept; a handle is remembered as another thread's (a
// window's thread never changes and handles are not reused).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

namespace win32::cache {

// The epoch before a request whose answer may be kept: a change that came
// meanwhile makes the answer too old to keep.
std::uint32_t Begin();

// Answers of the server, kept when the window is this thread's.
// `names`, when given: the class name, a zero byte and the title.
void KeepInfo(std::uint32_t begun, HWND hwnd, const proto::WindowInfo::Reply& info, const std::string* names);
void KeepLong(std::uint32_t begun, HWND hwnd, int index, std::uint32_t value);
void KeepChildren(std::uint32_t begun, HWND hwnd, const std::vector<HWND>& children);

bool Info(HWND hwnd, proto::WindowInfo::Reply& info);
// The record with the class name and title (a zero byte between them).
bool Names(HWND hwnd, proto::WindowInfo::Reply& info, std::string& names);
// A window's record, kept or asked for (and kept); the request's error.
DWORD Record(HWND hwnd, proto::WindowInfo::Reply& info);
bool Long(HWND hwnd, int index, std::uint32_t& value);
bool Children(HWND hwnd, std::vector<HWND>& children);
// Whether the window is one of this thread's, as far as it knows.
bool Own(HWND hwnd);
// Whether the window is known to be another thread's.
bool Foreign(HWND hwnd);
// The procedure of one of this thread's windows (kept, or asked once).
bool OwnProcedure(HWND hwnd, WNDPROC& proc);

// This thread's own changes, after the server took them.
void Created(std::uint32_t begun, HWND hwnd, const proto::NewWindow& request, const std::string& names);
void Ended();
void LongSet(HWND hwnd, int index, std::uint32_t value);
void Shown(HWND hwnd, bool visible);
void Enabled(HWND hwnd, bool enabled);
void Placed(HWND hwnd, const proto::PlaceWindow& place);
void TitleSet(HWND hwnd, const char* title);
// Whether `state` is what this thread last published of its window.
bool StateIs(HWND hwnd, const std::string& state);
void StateSet(HWND hwnd, const std::string& state);

// The machine this thread kept windows of is left.
void Reset();

}  // namespace win32::cache
