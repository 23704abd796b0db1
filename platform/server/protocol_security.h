// Requests about access tokens; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

// OpenProcessToken: a token of the process the handle names (NT only).
struct OpenToken {
    std::uint32_t process_handle;
    std::uint32_t access;
    struct Reply {
        std::uint32_t handle;
    };
};

// Who the token stands for: its account and whether it holds the
// administrators group.
struct QueryToken {
    std::uint32_t handle;
    struct Reply {
        Account account;
        std::uint32_t administrator;
    };
};

}  // namespace proto

#define PROTOCOL_SECURITY(X) X(OpenToken) X(QueryToken)
