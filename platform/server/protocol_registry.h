// Requests about the registry; part of protocol.h.
//
// Keys are the handles of the calling process's key table (predefined keys
// such as 0x80000002 pass as they are). Every reply's error is the Win32
// code the registry call returns. Buffers stay in the client: a request says
// which of the caller's pointers are given and how big its buffers are, the
// server answers as the call would into buffers of those sizes, and the
// client copies the answer out.
#pragma once

#include <cstdint>

namespace proto {

// The largest value data one call moves: what fits one message beside the
// longest value name.
inline constexpr std::uint32_t kMaxRegistryData = 96 * 1024;
// Longest value name (characters) and longest key path a request carries.
inline constexpr std::uint32_t kMaxRegistryName = 16383;
inline constexpr std::uint32_t kMaxRegistryPath = 8192;

// Which of the caller's pointers a request stands for.
inline constexpr std::uint32_t kRegType = 0x1;   // lpType
inline constexpr std::uint32_t kRegData = 0x2;   // lpData
inline constexpr std::uint32_t kRegSize = 0x4;   // lpcbData
inline constexpr std::uint32_t kRegClass = 0x8;  // lpClass
inline constexpr std::uint32_t kRegClassLen = 0x10;

// Data: the subkey (subkey_len bytes), then the class name.
struct RegistryCreateKey {
    std::uint32_t parent;
    std::uint32_t subkey_len;
    std::uint32_t options;
    std::uint32_t access;
    struct Reply {
        std::uint32_t key;
        std::uint32_t disposition;
    };
};

// Data: the subkey.
struct RegistryOpenKey {
    std::uint32_t parent;
    std::uint32_t access;
    struct Reply {
        std::uint32_t key;
    };
};

struct RegistryCloseKey {
    std::uint32_t key;
    using Reply = Empty;
};

// Reply data: the class name (on success).
struct RegistryQueryInfo {
    std::uint32_t key;
    std::uint32_t given;      // kRegClass, kRegClassLen
    std::uint32_t class_len;  // the class buffer's size in characters
    struct Reply {
        std::uint32_t class_len;
        std::uint32_t subkeys;
        std::uint32_t max_subkey_len;
        std::uint32_t max_class_len;
        std::uint32_t values;
        std::uint32_t max_value_name_len;
        std::uint32_t max_value_len;
        std::uint32_t security_len;
        std::uint64_t last_write;
    };
};

// RegEnumKeyA and RegEnumKeyExA. Reply data: the name, a zero byte, the
// class name.
struct RegistryEnumKey {
    std::uint32_t key;
    std::uint32_t index;
    std::uint32_t name_len;  // the name buffer's size in characters
    std::uint32_t given;     // kRegClass, kRegClassLen
    std::uint32_t class_len;
    struct Reply {
        std::uint32_t name_len;
        std::uint32_t class_len;
        std::uint64_t last_write;
    };
};

// Reply data: the name, a zero byte, the value's data.
struct RegistryEnumValue {
    std::uint32_t key;
    std::uint32_t index;
    std::uint32_t name_len;
    std::uint32_t given;     // kRegType, kRegData, kRegSize
    std::uint32_t data_len;  // the data buffer's size in bytes
    struct Reply {
        std::uint32_t name_len;
        std::uint32_t type;
        std::uint32_t data_len;
    };
};

// Data: the value name. Reply data: the value's data.
struct RegistryQueryValue {
    std::uint32_t key;
    std::uint32_t given;  // kRegType, kRegData, kRegSize
    std::uint32_t data_len;
    struct Reply {
        std::uint32_t type;
        std::uint32_t data_len;
    };
};

// Data: the value name (name_len bytes), then the value's data.
struct RegistrySetValue {
    std::uint32_t key;
    std::uint32_t name_len;
    std::uint32_t type;
    using Reply = Empty;
};

// Data: the subkey.
struct RegistryDeleteKey {
    std::uint32_t key;
    using Reply = Empty;
};

// Data: the value name.
struct RegistryDeleteValue {
    std::uint32_t key;
    using Reply = Empty;
};

struct RegistryFlushKey {
    std::uint32_t key;
    using Reply = Empty;
};

// ---- the tool ----

// Data: a key's full name, or nothing for the whole registry. The reply
// passes a descriptor holding the text (it may exceed one message).
struct RegistryExport {
    using Reply = Empty;
};

// The request passes a descriptor holding the text: a file (the tool reads
// the user's into one) of at most kMaxRegistryText bytes. Reply data: what
// was wrong with it, when something was.
inline constexpr std::uint32_t kMaxRegistryText = 32u << 20;
struct RegistryImport {
    using Reply = Empty;
};

// Data: a key's full name. The reply passes a descriptor holding the text.
struct RegistryShow {
    using Reply = Empty;
};

}  // namespace proto

#define PROTOCOL_REGISTRY(X)                                                   \
    X(RegistryCreateKey) X(RegistryOpenKey) X(RegistryCloseKey)                \
    X(RegistryQueryInfo) X(RegistryEnumKey) X(RegistryEnumValue)               \
    X(RegistryQueryValue) X(RegistrySetValue) X(RegistryDeleteKey)             \
    X(RegistryDeleteValue) X(RegistryFlushKey)                                 \
    X(RegistryExport) X(RegistryImport) X(RegistryShow)
