// Requests about named pipes; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

// CreateNamedPipeA. Data: the name after "\\.\pipe\".
struct CreatePipe {
    ObjectAttributes attributes;
    std::uint32_t open_mode;
    std::uint32_t pipe_mode;
    std::uint32_t max_instances;
    std::uint32_t out_size;
    std::uint32_t in_size;
    struct Reply {
        std::uint32_t handle;
    };
};

// CreateFileA of "\\.\pipe\NAME" (the client end). Data: the name.
struct OpenPipe {
    std::uint32_t access;
    std::uint32_t inherit;
    struct Reply {
        std::uint32_t handle;
    };
};

// Error a pipe request answers when it would have to wait and was told not to.
inline constexpr std::uint32_t kPipeWouldBlock = 997;  // ERROR_IO_PENDING

// ConnectNamedPipe; `wait` 0 answers kPipeWouldBlock instead of waiting.
struct ConnectPipe {
    std::uint32_t handle;
    std::uint32_t wait;
    using Reply = Empty;
};

struct DisconnectPipe {
    std::uint32_t handle;
    using Reply = Empty;
};

// ReadFile of a pipe end: at most `size` bytes. Data of the reply: the bytes.
struct PipeRead {
    std::uint32_t handle;
    std::uint32_t size;
    std::uint32_t wait;
    using Reply = Empty;
};

// WriteFile of a pipe end. Data: the bytes.
struct PipeWrite {
    std::uint32_t handle;
    std::uint32_t wait;
    struct Reply {
        std::uint32_t written;
    };
};

// PeekNamedPipe: at most `size` bytes, left in the pipe. Data of the reply: the bytes.
struct PipePeek {
    std::uint32_t handle;
    std::uint32_t size;
    struct Reply {
        std::uint32_t available;
    };
};

// FlushFileBuffers of a pipe end: waits until the other end has read all.
struct PipeFlush {
    std::uint32_t handle;
    using Reply = Empty;
};

// Ends the waiting requests this process made through the handle (995).
struct PipeCancel {
    std::uint32_t handle;
    using Reply = Empty;
};

}  // namespace proto

#define PROTOCOL_PIPES(X) \
    X(CreatePipe) X(OpenPipe) X(ConnectPipe) X(DisconnectPipe) X(PipeRead) X(PipeWrite) X(PipePeek) X(PipeFlush) X(PipeCancel)
