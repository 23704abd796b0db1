// The client side of the machine protocol: one connection for the process,
// one per thread, and the stub that sends a request and waits for its reply.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol.h"
#include "system_page.h"
#include "wire.h"

namespace win32 {

// Connects the process (and so maps the arena) if it is not yet; false when
// the machine cannot be reached.
bool EnsureProcess();

// Whether this process is already connected to its machine.
bool ProcessConnected();

std::uint32_t ProcessId();
const std::string& MachineDir();
arena::SystemPage* Page();

// Machine time in milliseconds since the server started, as its clock says.
std::uint64_t MachineMs(arena::SystemPage* page);
bool IsNt();

// A number for the process's present stay on its machine, 0 while it is on
// none: what a thread keeps of the machine is good while this stays.
std::uint32_t JoinGeneration();

// The GetMessageSender rights of a message a thread sends to its own windows.
std::uint32_t OwnSenderRights();

// This thread's id on the machine (connects the thread if needed).
std::uint32_t ThreadId();

// Sends one request on this thread's connection and waits for its reply.
// Returns the reply's Win32 error, ERROR_GEN_FAILURE when the machine is
// unreachable. A thread that TerminateThread ended does not return.
DWORD CallRaw(proto::Code code, wire::Bytes fixed, wire::Bytes data, void* reply,
              std::size_t reply_size, std::string* out, std::vector<int>* fds);

template <class R>
DWORD Call(const R& request, wire::Bytes data = {}, typename R::Reply* reply = nullptr,
           std::string* out = nullptr, std::vector<int>* fds = nullptr) {
    wire::Bytes fixed;
    if constexpr (!std::is_empty_v<R>) fixed = wire::AsBytes(request);
    void* reply_ptr = nullptr;
    std::size_t reply_size = 0;
    if constexpr (!std::is_empty_v<typename R::Reply>) {
        reply_ptr = reply;
        reply_size = sizeof(typename R::Reply);
    }
    return CallRaw(proto::CodeOf<R>::value, fixed, data, reply_ptr, reply_size, out, fds);
}

// Serves a callback message of the server (a driver reaching this
// process's memory during a request); false when it is not one.
bool ServeCallback(int fd, const wire::Message& message);

// Sets the last error from a call's result; true when it succeeded.
inline bool Succeeded(DWORD error) {
    if (error != 0) ::SetLastError(error);
    return error == 0;
}

inline std::uint32_t HandleValue(HANDLE handle) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

inline HANDLE MakeHandle(std::uint32_t value) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

inline wire::Bytes NameBytes(LPCSTR name) {
    if (name == nullptr) return {};
    return {reinterpret_cast<const std::uint8_t*>(name), std::strlen(name)};
}

// The attributes every named-object creation sends.
proto::ObjectAttributes Attributes(const SECURITY_ATTRIBUTES* attributes, DWORD access);

// Ends the calling thread after the server has let it go.
[[noreturn]] void EndThisThread(DWORD exit_code);

}  // namespace win32
